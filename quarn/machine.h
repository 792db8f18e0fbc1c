// The matching machine: match, the backtracking interpreter of programs, the
// capture list it records and the match-time capture protocol; and the
// diagnostic runs of quarn.diagnose (diagnose.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "instructions.h"

extern "C" {
#include <lua.h>
}

namespace quarn {

int lib_match(lua_State *L);

// What the diagnostic run knows of each cell of the program (mark_program).
enum CellMark : uint8_t {
  MarkStart = 1,      // an instruction starts here (not a set's or a routine's data)
  MarkPredicate = 2,  // a choice that opens a predicate: failures inside are looked at,
                      // not expected
  MarkQuietTest = 4,  // a test whose failure is a predicate's success
  MarkEndTest = 8,    // the one-byte test of "not any byte": the end is expected there
  MarkRule = 16,      // the first cell of a named rule (traced runs)
};

// The record of one diagnostic run, a userdata that the function that asked
// for it holds, so that it survives an error that stops the run, and that
// the run's closure holds, so that a closure a script gets hold of (through
// the debug library) never writes to memory that is gone.
struct Diagnosis {
  const uint8_t *marks;    // a mark per cell
  const char *far;         // the furthest failed test, null before any
  int count;               // tests noted at far
  int cells[MAXEXPECTED];  // their cells; the end expected by cell c is -1 - c
  int quiet_floor;         // the stack index of the outermost open predicate, or -1
  bool matched;
  bool started;  // the closure has run: it runs once, while the marks are held
};

// match run as a diagnostic or traced run: a C closure whose upvalues are the
// patterns' metatable, the userdata of the Diagnosis, the table of rule
// names by first cell (or nil) and the trace function (nil for a diagnostic
// run).  Returns what match returns; raises when called again.
int diagnostic_match(lua_State *L);

}  // namespace quarn
