# The Windows build: quarn.dll cross-compiled with MinGW-w64 (one of
# cmake/toolchains/mingw-*.cmake), and its tests run under Wine.
#
# On Windows the host application exports the Lua 5.1 C API from
# lua_shared.dll, so the module imports every Lua function from there,
# through an import library made at build time from cmake/lua51.def.  The
# C++ and C runtimes are linked in statically: quarn.dll needs nothing but
# lua_shared.dll and the system's DLLs.
#
# scripts/win-lua builds, once per build directory, under lua-win/: Lua 5.1
# as lua_shared.dll with a lua.exe linked to it, a stock Lua 5.1 and LuaJIT
# (lua51.dll), the Lua headers, and the Wine prefix the tests run in.
#
# Included by CMakeLists.txt, which calls quarn_windows_module() for the
# module target and quarn_windows_host_and_tests() after it.

if(NOT QUARN_MINGW_ARCH)
  message(FATAL_ERROR "quarn: a Windows build is configured with one of "
                      "cmake/toolchains/mingw-*.cmake as CMAKE_TOOLCHAIN_FILE")
endif()

set(QUARN_WIN_DEPS "${CMAKE_BINARY_DIR}/lua-win")
message(STATUS "quarn: Windows Lua builds and Wine prefix in ${QUARN_WIN_DEPS}")
execute_process(
  COMMAND sh "${CMAKE_SOURCE_DIR}/scripts/win-lua" "${QUARN_MINGW_ARCH}" "${QUARN_WIN_DEPS}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quarn: scripts/win-lua failed (status ${status})")
endif()
set(QUARN_LUA51_INCLUDE "${QUARN_WIN_DEPS}/include")
set(QUARN_HAVE_LUAJIT FALSE)
if(EXISTS "${QUARN_WIN_DEPS}/luajit/luajit.exe")
  set(QUARN_HAVE_LUAJIT TRUE)
endif()

# Programs of this build run under Wine, in the prefix scripts/win-lua made:
# build/wine-run PROGRAM ARGS... is the emulator CTest puts before each
# Windows executable, and the interpreters' wrappers below go through it.
set(QUARN_WINE_RUN "${CMAKE_BINARY_DIR}/wine-run")
file(WRITE "${QUARN_WINE_RUN}"
  "#!/bin/sh\n# Runs a Windows program of this build under Wine (made by cmake/windows.cmake).\n"
  "WINEPREFIX='${QUARN_WIN_DEPS}/wine' WINEDEBUG=-all DISPLAY= exec wine \"$@\"\n")
file(CHMOD "${QUARN_WINE_RUN}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUARN_WINE_RUN}")

# Windows 8 is the oldest the module runs on: the stack guard asks
# GetCurrentThreadStackLimits for the thread's stack.
add_compile_definitions(_WIN32_WINNT=0x0602 WIN32_LEAN_AND_MEAN NOMINMAX)

# -- The module ---------------------------------------------------------------

# The import library of the host's lua_shared.dll, from the list of the Lua
# API functions the module calls (the module:imports test holds the list to
# what the module imports).
set(QUARN_LUA_DEF "${CMAKE_SOURCE_DIR}/cmake/lua51.def")
set(QUARN_LUA_IMPLIB "${CMAKE_BINARY_DIR}/liblua_shared.a")
add_custom_command(
  OUTPUT "${QUARN_LUA_IMPLIB}"
  COMMAND "${CMAKE_DLLTOOL}" --input-def "${QUARN_LUA_DEF}" --dllname lua_shared.dll
          --output-lib "${QUARN_LUA_IMPLIB}"
  DEPENDS "${QUARN_LUA_DEF}"
  COMMENT "Import library of lua_shared.dll")
add_custom_target(quarn_lua_implib DEPENDS "${QUARN_LUA_IMPLIB}")

function(quarn_windows_module target)
  add_dependencies(${target} quarn_lua_implib)
  # -static takes libstdc++, libgcc and libwinpthread (the posix thread
  # variant's) from their archives; --exclude-all-symbols keeps anything of
  # theirs out of the export table, which holds the three entry points marked
  # dllexport.
  target_link_options(${target} PRIVATE
    -static -static-libgcc -static-libstdc++ "-Wl,--exclude-all-symbols")
  target_link_libraries(${target} PRIVATE "${QUARN_LUA_IMPLIB}")
endfunction()

# -- Host stand-in, interpreters, tests ----------------------------------------

function(quarn_windows_host_and_tests)
  # quarn-host.exe: the host application's stand-in, linked to the Lua 5.1
  # build's lua_shared.dll as a host is.
  add_executable(quarn-host "${CMAKE_SOURCE_DIR}/tools/quarn-host/main.cpp")
  target_include_directories(quarn-host PRIVATE "${QUARN_LUA51_INCLUDE}")
  target_compile_options(quarn-host PRIVATE ${QUARN_WARNINGS})
  # The stack: as the interpreters' (scripts/win-lua).
  target_link_options(quarn-host PRIVATE -static -static-libgcc -static-libstdc++
                      "-Wl,--stack,8388608")
  target_link_libraries(quarn-host PRIVATE "${QUARN_WIN_DEPS}/host/lua_shared.dll.a")
  # In the build tree, the stand-in puts the source's lua/ on package.path,
  # as on Linux (cmake/install.cmake).
  target_compile_definitions(quarn-host PRIVATE "QUARN_HOST_TREE_LUA=\"${CMAKE_SOURCE_DIR}/lua\""
                             "QUARN_HOST_MODULE_FILE=\"${QUARN_MODULE_NAME}\"")
  set_target_properties(quarn-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

  # lua_shared.dll for a stock interpreter: every function forwarded to
  # lua51.dll, so that quarn.dll and the interpreter share one Lua.
  file(STRINGS "${QUARN_LUA_DEF}" def_lines)
  set(forward "LIBRARY lua_shared.dll\nEXPORTS\n")
  foreach(line IN LISTS def_lines)
    if(line MATCHES "^[ \t]*(lua[A-Za-z_0-9]*)[ \t]*$")
      string(APPEND forward "  ${CMAKE_MATCH_1}=lua51.${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  file(WRITE "${CMAKE_BINARY_DIR}/lua_shared_forward.def" "${forward}")
  add_library(quarn_forward SHARED "${CMAKE_SOURCE_DIR}/tools/quarn-host/forward.c"
                                   "${CMAKE_BINARY_DIR}/lua_shared_forward.def")
  target_link_options(quarn_forward PRIVATE -static-libgcc)
  set_target_properties(quarn_forward PROPERTIES
    PREFIX "" OUTPUT_NAME lua_shared
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/stock"
    ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/stock")

  # The interpreters, each in the directory Windows looks in first for the
  # DLLs of a program: its own.  build/: lua.exe and the host stand-in with
  # the host's lua_shared.dll; build/stock/ and build/luajit/: a stock
  # interpreter with its lua51.dll and the forwarding lua_shared.dll.
  file(COPY "${QUARN_WIN_DEPS}/host/lua.exe" "${QUARN_WIN_DEPS}/host/lua_shared.dll"
       DESTINATION "${CMAKE_BINARY_DIR}")
  file(COPY "${QUARN_WIN_DEPS}/stock/lua.exe" "${QUARN_WIN_DEPS}/stock/lua51.dll"
       DESTINATION "${CMAKE_BINARY_DIR}/stock")
  set(interpreters "lua5.1|lua.exe" "host|quarn-host.exe" "stock|stock/lua.exe")
  if(QUARN_HAVE_LUAJIT)
    file(COPY "${QUARN_WIN_DEPS}/luajit/luajit.exe" "${QUARN_WIN_DEPS}/luajit/lua51.dll"
         DESTINATION "${CMAKE_BINARY_DIR}/luajit")
    add_custom_command(TARGET quarn_forward POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:quarn_forward>" "${CMAKE_BINARY_DIR}/luajit/"
      COMMENT "lua_shared.dll beside luajit.exe")
    list(APPEND interpreters "luajit|luajit/luajit.exe")
  endif()

  if(NOT QUARN_TESTS)
    return()
  endif()

  # Each interpreter as the tests start it: a shell script that runs it
  # under Wine, named as on Linux where the tests look for one
  # (build/quarn-host).  build/sh.exe: the shell the tests' children run
  # under (tests/support.lua).
  file(CREATE_LINK /bin/sh "${CMAKE_BINARY_DIR}/sh.exe" SYMBOLIC)
  set(QUARN_WIN_INTERPRETERS "")
  foreach(entry IN LISTS interpreters)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 kind)
    list(GET entry 1 exe)
    if(kind STREQUAL "host")
      set(wrapper "${CMAKE_BINARY_DIR}/quarn-host")
    else()
      set(wrapper "${CMAKE_BINARY_DIR}/run-${kind}")
    endif()
    file(WRITE "${wrapper}" "#!/bin/sh\nexec '${QUARN_WINE_RUN}' '${CMAKE_BINARY_DIR}/${exe}' \"$@\"\n")
    file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND QUARN_WIN_INTERPRETERS "${kind}|${wrapper}")
  endforeach()

  find_file(QUARN_LUAUNIT luaunit.lua PATHS /usr/share/lua/5.1 /usr/local/share/lua/5.1 NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QUARN_LUAUNIT)
    message(FATAL_ERROR "quarn: the Windows tests need LuaUnit (lua-unit): run scripts/setup windows")
  endif()
  get_filename_component(luaunit_dir "${QUARN_LUAUNIT}" DIRECTORY)
  set(lua_path "${CMAKE_SOURCE_DIR}/tests/?.lua;${CMAKE_SOURCE_DIR}/lua/?.lua;${luaunit_dir}/?.lua;;")
  string(REPLACE ";" "\\;" lua_path "${lua_path}")

  # tests/<name>_test.lua under each interpreter, as on Linux.  The script's
  # path is absolute, so that the tests know the project root without $PWD
  # (which Wine does not pass on).
  # bench_test drives bench/run.lua, which starts its runs with io.popen and
  # POSIX command lines: a Windows interpreter cannot run it.
  file(GLOB test_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/*_test.lua")
  list(FILTER test_files EXCLUDE REGEX "/bench_test\\.lua$")
  foreach(test_file IN LISTS test_files)
    get_filename_component(stem "${test_file}" NAME_WE)
    string(REGEX REPLACE "_test$" "" name "${stem}")
    foreach(entry IN LISTS QUARN_WIN_INTERPRETERS)
      string(REPLACE "|" ";" entry "${entry}")
      list(GET entry 0 kind)
      list(GET entry 1 wrapper)
      add_test(NAME "${kind}:${name}"
               COMMAND sh "${CMAKE_SOURCE_DIR}/tests/wine_test.sh" "${wrapper}" "${test_file}"
               WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
      set_tests_properties("${kind}:${name}" PROPERTIES
        TIMEOUT 900
        ENVIRONMENT "QUARN_BUILD=${CMAKE_BINARY_DIR};QUARN_INTERP=${wrapper};QUARN_SH=${CMAKE_BINARY_DIR}/sh.exe;LUA_PATH=${lua_path}")
      if(name IN_LIST QUARN_SLOW_TESTS)
        set_tests_properties("${kind}:${name}" PROPERTIES LABELS slow)
      endif()
    endforeach()
  endforeach()

  # The stand-in reaches the module only through slot 4 of its interface
  # object (CTest runs quarn-host.exe through build/wine-run).
  add_test(NAME "host:interface" COMMAND quarn-host -e "${QUARN_INTERFACE_CHECK}"
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")

  # A host whose interface object is laid out as an MSVC-compiled class's,
  # by hand: the fifth slot a thiscall on x86 (tools/quarn-host/msvc_layout.c).
  add_executable(quarn-host-msvc "${CMAKE_SOURCE_DIR}/tools/quarn-host/msvc_layout.c")
  target_include_directories(quarn-host-msvc PRIVATE "${QUARN_LUA51_INCLUDE}")
  target_compile_options(quarn-host-msvc PRIVATE ${QUARN_WARNINGS})
  target_link_options(quarn-host-msvc PRIVATE -static-libgcc)
  target_link_libraries(quarn-host-msvc PRIVATE "${QUARN_WIN_DEPS}/host/lua_shared.dll.a")
  set_target_properties(quarn-host-msvc PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  add_test(NAME "host:msvc-layout" COMMAND quarn-host-msvc)
  set_tests_properties("host:msvc-layout" PROPERTIES TIMEOUT 600
                       PASS_REGULAR_EXPRESSION "\nserved\r?\n")

  # The DLL's export and import tables: the three entry points, undecorated;
  # nothing imported but lua_shared.dll's functions of cmake/lua51.def and the
  # system's DLLs.
  add_test(NAME "module:exports"
           COMMAND sh "${CMAKE_SOURCE_DIR}/tests/check_dll.sh" "$<TARGET_FILE:quarn>"
                   "${CMAKE_OBJDUMP}" "${QUARN_LUA_DEF}")
  set_tests_properties("host:interface" "module:exports" PROPERTIES TIMEOUT 600)

  quarn_windows_native_stacks()
  quarn_windows_unit_tests()
endfunction()

# The native stack guard on small thread stacks and on fibers
# (tests/native_stacks_win.c): a C host program linked with the library's
# objects and the host's lua_shared.dll, and again with LuaJIT's lua51.dll
# (built beside it, where Windows finds the DLL).
function(quarn_windows_native_stacks)
  set(variants "quarn_native_stacks|host:native_stacks|${CMAKE_BINARY_DIR}|${QUARN_WIN_DEPS}/host/lua_shared.dll.a")
  if(QUARN_HAVE_LUAJIT)
    list(APPEND variants
      "quarn_native_stacks_jit|host-jit:native_stacks|${CMAKE_BINARY_DIR}/luajit|${QUARN_WIN_DEPS}/luajit/lua51.dll")
  endif()
  foreach(variant IN LISTS variants)
    string(REPLACE "|" ";" variant "${variant}")
    list(GET variant 0 target)
    list(GET variant 1 test)
    list(GET variant 2 dir)
    list(GET variant 3 lib)
    add_executable(${target} "${CMAKE_SOURCE_DIR}/tests/native_stacks_win.c"
                   $<TARGET_OBJECTS:quarn_objects>)
    target_include_directories(${target} PRIVATE "${QUARN_LUA51_INCLUDE}")
    target_compile_options(${target} PRIVATE ${QUARN_WARNINGS})
    # The main thread's stack as the interpreters' (scripts/win-lua).
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
                        "-Wl,--stack,8388608")
    target_link_libraries(${target} PRIVATE "${lib}")
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX RUNTIME_OUTPUT_DIRECTORY "${dir}")
    add_test(NAME "${test}" COMMAND ${target})
    # The closing line, not the exit status: Wine 8 ends a 64-bit program
    # that overflows its stack with status 0.
    set_tests_properties("${test}" PROPERTIES TIMEOUT 600
                         PASS_REGULAR_EXPRESSION "\nevery stack passed\r?\n")
  endforeach()
endfunction()

# The C++ unit tests (tests/unit/*.cpp) with a GoogleTest built here by the
# cross compiler from Debian's source (libgtest-dev's /usr/src/googletest),
# once per build directory; linked with the host's lua_shared.dll, run
# under Wine one GoogleTest test per CTest test.
function(quarn_windows_unit_tests)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/unit/*.cpp")
  if(NOT sources)
    return()
  endif()
  # Debian has no MinGW GoogleTest; QUARN_GTEST_SOURCE names another source.
  set(gtest_source "${QUARN_GTEST_SOURCE}")
  if(NOT gtest_source)
    set(gtest_source /usr/src/googletest/googletest)
  endif()
  if(NOT EXISTS "${gtest_source}/CMakeLists.txt")
    message(FATAL_ERROR "quarn: the Windows unit tests build GoogleTest from its source, "
                        "not found at '${gtest_source}' (QUARN_GTEST_SOURCE): "
                        "install libgtest-dev (scripts/setup)")
  endif()
  # Windows threads, not winpthread: the test programs need no DLL of it.
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${gtest_source}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  include(GoogleTest)
  add_executable(quarn_unit ${sources} $<TARGET_OBJECTS:quarn_objects>)
  target_include_directories(quarn_unit PRIVATE
    "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/quarn" "${QUARN_LUA51_INCLUDE}")
  target_compile_options(quarn_unit PRIVATE ${QUARN_WARNINGS})
  target_link_options(quarn_unit PRIVATE -static -static-libgcc -static-libstdc++)
  target_link_libraries(quarn_unit PRIVATE gtest gtest_main "${QUARN_WIN_DEPS}/host/lua_shared.dll.a")
  set_target_properties(quarn_unit PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  # The list of tests is read when CTest runs (under Wine, through the
  # emulator), not at build time.
  gtest_discover_tests(quarn_unit
    TEST_PREFIX "unit:"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600)
endfunction()
