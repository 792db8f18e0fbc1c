// Capture evaluation: the values of a match's capture list.
#pragma once

extern "C" {
#include <lua.h>
}

#include "capture_list.h"

namespace quarn {

// The upvalues of match beyond the patterns' metatable: the base library's
// tonumber and rawset as the library found them when it opened.  A function
// or fold capture whose function is the very object of one of them, a C
// function (LuaJIT's built-ins are), is applied without a Lua call.  They
// are read once per evaluation, from the C function that runs it: match,
// or a loop that calls match from a closure of fewer upvalues, where they
// read as none.  (quarn.diagnose's match holds no function in these
// upvalues: its runs call them.)
constexpr int TONUMBER_UPVALUE = 2;
constexpr int RAWSET_UPVALUE = 3;

// Pushes the values of the captures nested in the open record at cs->cur,
// or, when they yield none and add_whole is set, the capture's text; returns
// how many.
int push_nested(CaptureCursor *cs, bool add_whole);
// Pushes the values of a successful match's captures (the position after the
// match, end, when there are none); returns how many.
int push_match_results(lua_State *L, const char *subject, const char *end, int argtop);

}  // namespace quarn
