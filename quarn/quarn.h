// quarn: ordered-choice parsing patterns for Lua 5.1 and LuaJIT.
#pragma once

#include "visibility.h"

extern "C" {
#include <lua.h>

// Opens the library: returns the library table, also stored as the global
// `quarn`.  Arguments are ignored, so it serves as a `require` opener too.
QUARN_EXPORT int luaopen_quarn(lua_State *L);
}
