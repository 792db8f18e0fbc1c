// The matching machine: match, the backtracking interpreter of programs, the
// capture list it records and the match-time capture protocol.
#pragma once

#include <cassert>

extern "C" {
#include <lua.h>
}

#include "capture_list.h"
#include "instructions.h"

// Internal consistency checks: conditions that no script can bring about.
#define quarn_assert(cond, text) assert((cond) && text)

namespace quarn {

// One pending alternative (s not null) or pending call (s null).
struct BacktrackEntry {
  const char *s;
  const Instruction *resume;
  int capture_count;
};

// Raises a Lua error when less than the reserve of native stack remains
// below the caller's frame.
void check_native_stack(lua_State *L);

const char *run_machine(lua_State *L, const char *o, const char *start,
                        const char *e, const Instruction *program,
                        Capture *capture, int argtop);

int lib_match(lua_State *L);

}  // namespace quarn
