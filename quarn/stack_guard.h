// The native stack guard: the machine and capture evaluation recurse on the C
// stack (re-entrant matches from match-time captures, nested capture levels),
// and ask here before each level whether room for one more remains.
#pragma once

extern "C" {
#include <lua.h>
}

namespace quarn {

// Raises a Lua error when less than the reserve of native stack remains
// below the caller's frame.
void check_native_stack(lua_State *L);

}  // namespace quarn
