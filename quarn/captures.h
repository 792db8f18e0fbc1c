// The capture constructors, which wrap patterns in capture instructions.
#pragma once

extern "C" {
#include <lua.h>
}

namespace quarn {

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
