// Grammars whose rules the machine memoises (memo.h): the function of
// quarn.limits that makes them.
#pragma once

extern "C" {
#include <lua.h>
}

namespace quarn {

// quarn.limits.memoize(t [, names]): P(t) with the calls of the named rules
// (all by default) marked.
int limits_memoize(lua_State *L);

}  // namespace quarn
