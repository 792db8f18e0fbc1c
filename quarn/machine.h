// The matching machine: match, the backtracking interpreter of programs, the
// capture list it records and the match-time capture protocol.
#pragma once

extern "C" {
#include <lua.h>
}

namespace quarn {

int lib_match(lua_State *L);

}  // namespace quarn
