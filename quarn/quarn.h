// quarn: ordered-choice parsing patterns for Lua 5.1 and LuaJIT.
#pragma once

extern "C" {
#include <lua.h>

// Opens the library: returns the library table, also stored as the global
// `quarn`.  Arguments are ignored, so it serves as a `require` opener too.
__attribute__((visibility("default"))) int luaopen_quarn(lua_State *L);
}
