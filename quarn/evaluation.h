// Capture evaluation: the values of a match's capture list.
#pragma once

extern "C" {
#include <lua.h>
}

#include "capture_list.h"

namespace quarn {

// Pushes the values of the captures nested in the open record at cs->cur,
// or, when they yield none and add_whole is set, the capture's text; returns
// how many.
int push_nested(CaptureCursor *cs, bool add_whole);
// Pushes the values of a successful match's captures (the position after the
// match, end, when there are none); returns how many.
int push_match_results(lua_State *L, const char *subject, const char *end, int argtop);

}  // namespace quarn
