// Captures: the constructors that wrap patterns in capture instructions and
// the evaluation of a match's capture list into Lua values.
#pragma once

extern "C" {
#include <lua.h>
}

#include "capture_list.h"

namespace quarn {

int push_nested(CaptureCursor *cs, bool add_whole);
int push_match_results(lua_State *L, const char *subject, const char *end,
                       int argtop);

int lib_C(lua_State *L);
int lib_Ct(lua_State *L);
int lib_Cs(lua_State *L);
int lib_Cf(lua_State *L);
int lib_Cg(lua_State *L);
int lib_Cp(lua_State *L);
int lib_Cb(lua_State *L);
int lib_Carg(lua_State *L);
int lib_Cmt(lua_State *L);
int lib_Cc(lua_State *L);
int op_div(lua_State *L);

}  // namespace quarn
