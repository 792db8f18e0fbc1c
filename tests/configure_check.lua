-- Configuring without some of the dependencies: a module-only build
-- (QUARN_TESTS=OFF) needs neither LuaJIT nor GoogleTest and makes a module
-- that a stock lua5.1 loads; a configuration that needs a missing piece
-- stops with one message naming every missing piece and its package.
-- Registered once (build:configure, label slow): each case configures a
-- fresh build directory of its own.
--
-- A piece is hidden by giving its cache variable a not-found value (LuaJIT,
-- the Lua headers or library) or by disabling its find_package and its
-- source build (GoogleTest).  Each configuration takes the toolchain file of
-- the build under test (QUARN_TOOLCHAIN), so that it is one of the same
-- platform, and its module is loaded by that platform's lua5.1
-- (QUARN_INTERP).
local T = require "support"
local lu = T.lu

local SOURCE = os.getenv("QUARN_SOURCE") or "."
local TOOLCHAIN = os.getenv("QUARN_TOOLCHAIN") or ""

local HIDE = {
  luajit = "-DQUARN_LUAJIT_INCLUDE=QUARN_LUAJIT_INCLUDE-NOTFOUND",
  gtest = "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DQUARN_GTEST_SOURCE=",
  lua51_static = "-DQUARN_LUA51_STATIC=QUARN_LUA51_STATIC-NOTFOUND",
}

local MISSING = {
  luajit = "LuaJIT 2.1 headers and static library (libluajit-5.1-dev",
  gtest = "GoogleTest (libgtest-dev)",
  lua51_static = "Lua 5.1 static library (liblua5.1-0-dev",
  lua51_headers = "Lua 5.1 headers (liblua5.1-0-dev",
}

local function temp_dir()
  local out, _, status = T.shell("mktemp -d")
  assert(status == 0, "mktemp -d failed")
  return (out:gsub("\n$", ""))
end

-- Configures SOURCE into a fresh directory; returns the directory, the
-- output (stdout and stderr, messages unwrapped) and the exit status.
local function configure(args)
  local dir = temp_dir()
  local toolchain = TOOLCHAIN ~= "" and "-DCMAKE_TOOLCHAIN_FILE=" .. T.shell_quote(TOOLCHAIN) .. " " or ""
  local out, err, status = T.shell("cmake -S " .. T.shell_quote(SOURCE) .. " -B "
                                   .. T.shell_quote(dir .. "/build") .. " " .. toolchain
                                   .. table.concat(args, " "))
  return dir, (out .. err):gsub("%s+", " "), status
end

local function remove(dir) T.shell("rm -rf " .. T.shell_quote(dir)) end

local refused = {
  { what = "the tests without LuaJIT", args = { HIDE.luajit }, missing = { "luajit" } },
  { what = "the tests without GoogleTest", args = { HIDE.gtest }, missing = { "gtest" } },
  { what = "the tests without either", args = { HIDE.luajit, HIDE.gtest },
    missing = { "luajit", "gtest" } },
  { what = "the stand-ins without the static Lua library",
    args = { "-DQUARN_TESTS=OFF", HIDE.lua51_static }, missing = { "lua51_static" } },
  { what = "a stand-in on LuaJIT without LuaJIT",
    args = { "-DQUARN_TESTS=OFF", "-DQUARN_HOST_LUAJIT=ON", HIDE.luajit }, missing = { "luajit" } },
}

TestConfigure = {}

function TestConfigure:test_missing_pieces_are_named_in_one_message()
  local failures = {}
  for _, case in ipairs(refused) do
    local dir, output, status = configure(case.args)
    remove(dir)
    if status == 0 then
      failures[#failures + 1] = case.what .. ": configured"
    end
    for _, key in ipairs(case.missing) do
      if not output:find(MISSING[key], 1, true) then
        failures[#failures + 1] = case.what .. ": no mention of " .. MISSING[key] .. "\n" .. output
      end
    end
    if status ~= 0 and not output:find("scripts/setup", 1, true) then
      failures[#failures + 1] = case.what .. ": no advice\n" .. output
    end
  end
  T.report(failures)
end

function TestConfigure:test_headers_of_another_lua_are_refused()
  -- A lua.h that is not Lua 5.1's must not pass for it.
  local fake = temp_dir()
  T.write_file(fake .. "/lua.h", '#define LUA_VERSION_MAJOR "5"\n#define LUA_VERSION "Lua 5.4"\n')
  local dir, output, status = configure({ "-DQUARN_TESTS=OFF", "-DQUARN_HOST=OFF",
                                          "-DQUARN_LUA51_INCLUDE=" .. T.shell_quote(fake) })
  remove(dir)
  remove(fake)
  lu.assertNotEquals(status, 0, output)
  lu.assertStrContains(output, MISSING.lua51_headers)
end

function TestConfigure:test_module_only_build_needs_neither_luajit_nor_googletest()
  local dir, output, status = configure({ "-DQUARN_TESTS=OFF", "-DQUARN_HOST=OFF",
                                          HIDE.luajit, HIDE.gtest, HIDE.lua51_static })
  lu.assertEquals(status, 0, output)
  local out, err, built = T.shell("cmake --build " .. T.shell_quote(dir .. "/build") .. " -j2")
  lu.assertEquals(built, 0, out .. err)
  -- The module loads in a clean lua5.1 and reports the project's version.
  local loaded = T.shell("cd " .. T.shell_quote(dir) .. " && env -i PATH=/usr/bin:/bin LUA_CPATH="
                         .. T.shell_quote(dir .. "/build/?.so")
                         .. " " .. T.shell_quote(T.interp)
                         .. " -e \"local q = require 'quarn'; print(q.version(), q.match(q.P'ab', 'abc'))\"")
  local _, _, stand_in = T.shell("test -e " .. T.shell_quote(dir .. "/build/quarn-host"))
  remove(dir)
  lu.assertEquals(loaded, T.quarn.version() .. "\t3\n")
  lu.assertNotEquals(stand_in, 0, "QUARN_HOST=OFF built a stand-in")
end

-- A release names the module as its host's loader expects; the stand-in
-- built beside it loads it by that name.  The tests need the default name,
-- which require "quarn" finds.
function TestConfigure:test_module_named_for_a_host()
  local name = "quarn_host_linux.dll"
  local dir, output, status = configure({ "-DQUARN_TESTS=OFF", "-DQUARN_MODULE_NAME=" .. name })
  lu.assertEquals(status, 0, output)
  local build = dir .. "/build"
  local out, err, built = T.shell("cmake --build " .. T.shell_quote(build) .. " -j2")
  lu.assertEquals(built, 0, out .. err)
  local _, _, named = T.shell("test -f " .. T.shell_quote(build .. "/" .. name))
  local _, _, default = T.shell("test -e " .. T.shell_quote(build .. "/quarn.so"))
  local loaded = T.shell("env -i PATH=/usr/bin:/bin " .. T.shell_quote(build .. "/quarn-host")
                         .. " -e \"print(quarn_stuff.luaopen_quarn().version())\"")
  remove(dir)
  lu.assertEquals(named, 0, "no " .. name)
  lu.assertNotEquals(default, 0, "a quarn.so beside " .. name)
  lu.assertEquals(loaded, T.quarn.version() .. "\n")

  dir, output, status = configure({ "-DQUARN_MODULE_NAME=" .. name })
  remove(dir)
  lu.assertNotEquals(status, 0, "the tests configured with a renamed module")
  lu.assertStrContains(output, "build a module named " .. name .. " with -DQUARN_TESTS=OFF")
end

T.run()
