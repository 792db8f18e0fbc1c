// Loops of matches over one subject for quarn.strings, run in C so that a
// pattern that may match the empty string pays one machine run per match
// and no Lua call.
#pragma once

extern "C" {
#include <lua.h>
}

namespace quarn {

// Pushes a function that returns the table of the loops (quarn.strings
// fetches it from quarn.limits's metatable; not for scripts).
void push_verbs_opener(lua_State *L);

}  // namespace quarn
