# Finds the Lua 5.1 and LuaJIT 2.1 headers and static libraries.
#
# pkg-config (the distribution's .pc files) gives the directories; CMake's own
# FindLua51 module is the fallback for Lua 5.1.  Every result is a cache
# variable, so a system without either can name the paths directly:
#
#   QUARN_LUA51_INCLUDE   directory of Lua 5.1's lua.h (the module needs only
#                         these headers)
#   QUARN_LUA51_STATIC    liblua5.1.a (the host stand-in embeds it)
#   QUARN_LUAJIT_INCLUDE  directory of LuaJIT's lua.h
#   QUARN_LUAJIT_STATIC   libluajit-5.1.a
#
# Nothing here fails: CMakeLists.txt decides what a configuration needs and
# names whatever is missing in one message.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_search_module(QUARN_PC_LUA51 QUIET lua5.1 lua-5.1 lua51)
  pkg_search_module(QUARN_PC_LUAJIT QUIET luajit)
endif()

if(NOT QUARN_PC_LUA51_FOUND AND NOT QUARN_LUA51_INCLUDE)
  find_package(Lua51 QUIET)
  if(LUA51_FOUND)
    set(QUARN_FIND_LUA51_HINT "${LUA_INCLUDE_DIR}")
  endif()
endif()

# The distribution puts the headers of each Lua in a directory of its own;
# which one is checked by the version string, because /usr/include/lua.h
# may belong to a later Lua.
find_path(QUARN_LUA51_INCLUDE lua.h
  HINTS ${QUARN_PC_LUA51_INCLUDE_DIRS} ${QUARN_FIND_LUA51_HINT}
  PATH_SUFFIXES lua5.1 lua51 lua-5.1
  DOC "Lua 5.1 headers")
find_path(QUARN_LUAJIT_INCLUDE luajit.h
  HINTS ${QUARN_PC_LUAJIT_INCLUDE_DIRS}
  PATH_SUFFIXES luajit-2.1 luajit
  DOC "LuaJIT 2.1 headers")

find_library(QUARN_LUA51_STATIC
  NAMES liblua5.1.a liblua51.a liblua-5.1.a
  HINTS ${QUARN_PC_LUA51_LIBRARY_DIRS} ${QUARN_PC_LUA51_LIBDIR}
  DOC "Lua 5.1 static library")
find_library(QUARN_LUAJIT_STATIC
  NAMES libluajit-5.1.a
  HINTS ${QUARN_PC_LUAJIT_LIBRARY_DIRS} ${QUARN_PC_LUAJIT_LIBDIR}
  DOC "LuaJIT static library")

# TRUE in out_var when dir/lua.h declares the Lua 5.1 API.
function(quarn_is_lua51_headers dir out_var)
  set(result FALSE)
  if(dir AND EXISTS "${dir}/lua.h")
    file(STRINGS "${dir}/lua.h" line REGEX "^#define[ \t]+LUA_VERSION[ \t]+\"Lua 5\\.1")
    if(line)
      set(result TRUE)
    endif()
  endif()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

quarn_is_lua51_headers("${QUARN_LUA51_INCLUDE}" QUARN_HAVE_LUA51_HEADERS)
quarn_is_lua51_headers("${QUARN_LUAJIT_INCLUDE}" QUARN_HAVE_LUAJIT_HEADERS)

set(QUARN_HAVE_LUAJIT FALSE)
if(QUARN_HAVE_LUAJIT_HEADERS AND QUARN_LUAJIT_STATIC)
  set(QUARN_HAVE_LUAJIT TRUE)
endif()

# What to install for each missing piece, for the messages.
set(QUARN_LUA51_HEADERS_HINT "Lua 5.1 headers (liblua5.1-0-dev, or -DQUARN_LUA51_INCLUDE=DIR)")
set(QUARN_LUA51_STATIC_HINT "Lua 5.1 static library (liblua5.1-0-dev, or -DQUARN_LUA51_STATIC=FILE)")
set(QUARN_LUAJIT_HINT "LuaJIT 2.1 headers and static library (libluajit-5.1-dev, or -DQUARN_LUAJIT_INCLUDE=DIR -DQUARN_LUAJIT_STATIC=FILE)")
