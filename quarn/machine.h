// The matching machine: match, the backtracking interpreter of programs, the
// capture list it records and the match-time capture protocol.
#pragma once

extern "C" {
#include <lua.h>
}

#include "capture_list.h"
#include "instructions.h"

namespace quarn {

// One pending alternative (s not null) or pending call (s null).
struct BacktrackEntry {
  const char *s;
  const Instruction *resume;
  int capture_count;
};

int lib_match(lua_State *L);

}  // namespace quarn
