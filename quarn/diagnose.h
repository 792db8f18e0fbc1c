// Failure diagnostics for any pattern (the companion quarn.diagnose): a
// second run of a failed match that notes the furthest position where a
// test failed and which tests failed there, and a traced run that reports
// the rules of a grammar entered and left.  Both are copies of the machine
// (machine.h: Diagnosis) that no ordinary match runs.
#pragma once

#include "visibility.h"

extern "C" {
#include <lua.h>

// Opens quarn.diagnose: returns its table of functions (no global is set).
QUARN_EXPORT int luaopen_quarn_diagnose(lua_State *L);
}
