// quarn: ordered-choice parsing patterns for Lua 5.1 and LuaJIT.
#pragma once

// The module's entry points: the only symbols it exports, with C linkage.
// A DLL's export table lists what is marked dllexport; an ELF module's
// dynamic symbols are those of default visibility.
#ifdef _WIN32
#define QUARN_EXPORT __declspec(dllexport)
#else
#define QUARN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
#include <lua.h>

// Opens the library: returns the library table, also stored as the global
// `quarn`.  Arguments are ignored, so it serves as a `require` opener too.
QUARN_EXPORT int luaopen_quarn(lua_State *L);
}
