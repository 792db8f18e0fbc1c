// The native stack guard: the machine and capture evaluation recurse on the C
// stack (re-entrant matches from match-time captures, nested capture levels),
// and ask here before each level whether room for one more remains.
#pragma once

extern "C" {
#include <lua.h>
}

namespace quarn {

// Raises a Lua error when a new level of nesting below the caller's frame
// could run out of native stack.  Returns whether the level was counted, on
// a stack of unknown bounds.
bool check_native_stack(lua_State *L);

// Called by a match whose level was counted when it returns normally:
// forgets the levels it and its evaluation entered (after a Lua error they
// are forgotten later, on their own).
void leave_native_levels();

}  // namespace quarn
