-- LuaRocks build of quarn for Lua 5.1 (and LuaJIT, which loads the same
-- module):  luarocks make --tree=DIR quarn-0.9-1.rockspec
-- builds from this checkout with CMake: the module and the companion
-- modules only (no stand-ins, no tests), so that only the Lua 5.1 headers
-- LuaRocks is configured with are needed.
rockspec_format = "3.0"
package = "quarn"
version = "0.9-1"

source = {
  -- The release archive (make dist); `luarocks make` builds the checkout
  -- it runs in and fetches nothing.
  url = "quarn-0.9.tar.gz",
  dir = "quarn-0.9",
}

description = {
  summary = "Parsing-grammar pattern matching for Lua 5.1 and LuaJIT 2.1",
  detailed = [[
quarn's patterns are ordered-choice parsing grammars (sequence, ordered
choice, greedy repetition, predicates and captures, combined with Lua
operators), compiled when they are built into programs for a small
backtracking machine.  A C++17 binary module, loaded by require or by a
host application.
]],
  license = "MIT",
  labels = { "parsing", "pattern-matching", "grammar" },
}

dependencies = {
  "lua >= 5.1, < 5.2",
}

build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    QUARN_TESTS = "OFF",
    QUARN_HOST = "OFF",
    QUARN_LUA51_INCLUDE = "$(LUA_INCDIR)",
    QUARN_INSTALL_CMOD = "$(LIBDIR)",
    QUARN_INSTALL_LMOD = "$(LUADIR)",
    QUARN_INSTALL_DOC = "$(PREFIX)/doc",
  },
  copy_directories = {},
}
