// Pattern algebra: character-set constructors and the operators that combine
// patterns.
#pragma once

extern "C" {
#include <lua.h>
}

namespace quarn {

int lib_S(lua_State *L);
int lib_R(lua_State *L);
int lib_span(lua_State *L);
int lib_locale(lua_State *L);

int op_mul(lua_State *L);
int op_add(lua_State *L);
int op_sub(lua_State *L);
int op_unm(lua_State *L);
int op_len(lua_State *L);
int op_pow(lua_State *L);

}  // namespace quarn
