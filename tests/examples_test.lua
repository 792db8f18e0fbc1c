-- The examples in examples/: each script runs with the commands that
-- examples/README.md gives for the source tree, typed as the page shows
-- them, from the top of the source tree and with none of the test run's
-- Lua variables, and its complete standard output is compared with its
-- snapshot (tests/example_runs.lua keeps the snapshots and reads the
-- commands from the page).  The run under lua5.1 takes the page's lua5.1
-- command, the run under luajit its luajit one, the run under the host
-- stand-in those of both stand-ins.
local T = require "support"
local runs = require "example_runs"
local lu = T.lu

-- The directories as the shell resolves them, so that two spellings of one
-- compare equal.
local function resolved(dir)
  return (T.shell("cd " .. T.shell_quote(dir) .. " && pwd -P"):gsub("\n$", ""))
end
local ROOT = resolved(T.root)
local BUILD = resolved(T.build)

-- The page's commands that belong to the interpreter of this run.
local PROGRAMS = {
  ["lua5.1"] = { "lua5.1" },
  luajit = { "luajit" },
  ["quarn-host"] = { "quarn-host", "quarn-host-jit" },
}

-- The page says build/ for the build directory: another one (make BUILD=)
-- takes its place in the commands, relative to the source tree when it is
-- inside it.
local function with_build_dir(line)
  if BUILD == ROOT .. "/build" then return line end
  local inside = BUILD:sub(1, #ROOT + 1) == ROOT .. "/"
  local relative = inside and BUILD:sub(#ROOT + 2) or BUILD
  line = line:gsub("%$PWD/build/", inside and "$PWD/" .. relative .. "/" or BUILD .. "/")
  return (line:gsub("^build/", relative .. "/"))
end

-- Whether the program of a command exists (relative to the source tree).
local function program_exists(command)
  local program = command:match("^(%S+) ") or ""
  local path = program:sub(1, 1) == "/" and program or ROOT .. "/" .. program
  local f = io.open(path)
  if f then f:close() end
  return f ~= nil
end

-- The Windows build's tests (under Wine) run each Linux command of the page
-- with this run's own interpreter in the program's place (build/run-lua5.1
-- for lua5.1, and so on), and quarn.dll for quarn.so.
local WINDOWS_PROGRAMS = {
  ["run-lua5.1"] = "lua5.1", ["run-stock"] = "lua5.1", ["run-luajit"] = "luajit",
  ["quarn-host"] = "quarn-host",
}
local function for_windows(program, line)
  line = line:gsub("%?%.so", "?.dll")
  if program:match("^quarn%-host") then return line end
  return (line:gsub("(%s)" .. program:gsub("%p", "%%%0") .. " ", "%1" .. T.shell_quote(T.interp) .. " ", 1))
end

local function tree_commands()
  local kind = T.interp:match("([^/]+)$")
  local wanted = {}
  local programs = PROGRAMS[kind]
  if T.windows then programs = { WINDOWS_PROGRAMS[kind] } end
  for _, program in ipairs(assert(programs, "no commands for " .. kind)) do
    wanted[program] = true
  end
  local list = {}
  for _, run in ipairs(runs.commands("From the source tree").runs) do
    if wanted[run.program] then
      -- A stand-in that this build does not make (no LuaJIT) is left out.
      local command = with_build_dir(run.line)
      if T.windows then command = for_windows(run.program, command) end
      if not run.program:match("^quarn%-host") or program_exists(command) then
        list[#list + 1] = command
      end
    end
  end
  return list
end

TestExamples = {}

for _, name in ipairs(runs.names()) do
  TestExamples["test_" .. name] = function()
    local commands = tree_commands()
    lu.assertTrue(#commands > 0, "examples/README.md gives no command for " .. T.interp)
    local failures = {}
    for _, command in ipairs(commands) do
      failures[#failures + 1] = runs.check(command, name, ROOT)
    end
    T.report(failures, "\n\n")
  end
end

-- Every snapshot belongs to a script that exists.
function TestExamples.test_no_stale_snapshots()
  local present = {}
  for _, name in ipairs(runs.names()) do present[name] = true end
  local stale = {}
  for name in pairs(runs.EXPECTED) do
    if not present[name] then stale[#stale + 1] = name end
  end
  table.sort(stale)
  T.report(stale)
end

T.run()
