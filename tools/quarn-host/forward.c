/* lua_shared.dll for a stock Windows interpreter, whose Lua is lua51.dll:
 * the export table (lua_shared_forward.def, made by cmake/windows.cmake)
 * forwards every Lua function quarn.dll imports to lua51.dll, so the module
 * and the interpreter share one Lua.  The DLL has no code of its own; this
 * file only gives the linker something to build it from. */
typedef int quarn_forward_has_no_code;
