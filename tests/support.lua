-- Shared helpers of the Lua test files.
--
--   local T = require "support"
--   ... Test classes as globals ...
--   T.run()
--
-- T.quarn    the library table (from the host's quarn_stuff when running
--            inside a host, else require "quarn" from QUARN_BUILD)
-- T.lu       LuaUnit
-- T.listing  runs a chunk in a child interpreter and returns its stdout
-- T.run      runs the test classes and exits 0 (all passed) or 1
--
-- Environment (set by CTest; defaults let a file run by hand from the
-- project root):
--   QUARN_BUILD   the build directory holding quarn.so and quarn-host
--   QUARN_INTERP  the interpreter command for child processes
--   LUA_PATH      so that children find this file and LuaUnit

local T = {}

local unpack = unpack or table.unpack

-- The project root is the parent of the directory holding this file.
local function project_root()
  local source = debug.getinfo(1, "S").source
  local dir = source:match("^@(.*)/tests/[^/]*$")
  if dir == nil or dir == "" then
    dir = source:match("^@(.*)/[^/]*$")
    if dir ~= nil then dir = dir .. "/.." end
  end
  return dir or "."
end

local function absolute(path)
  if path:sub(1, 1) == "/" then return path end
  local pwd = os.getenv("PWD")
  if pwd == nil then return path end
  return pwd .. "/" .. path
end

local root = absolute(project_root())

T.build = os.getenv("QUARN_BUILD") or (root .. "/build")
T.lua_path = os.getenv("LUA_PATH") or (root .. "/tests/?.lua;/usr/share/lua/5.1/?.lua;;")

-- The interpreter of this run: QUARN_INTERP, else the command this script was
-- started with (the lowest index of `arg`), else lua5.1.
local function current_interpreter()
  local env = os.getenv("QUARN_INTERP")
  if env ~= nil and env ~= "" then return env end
  if type(arg) == "table" then
    local low
    for k in pairs(arg) do
      if type(k) == "number" and (low == nil or k < low) then low = k end
    end
    if low ~= nil and low < 0 then return arg[low] end
  end
  return "lua5.1"
end
T.interp = current_interpreter()

-- The library, loaded the way the running interpreter offers it.
if rawget(_G, "quarn_stuff") ~= nil then
  T.quarn = quarn_stuff.luaopen_quarn()
else
  package.cpath = T.build .. "/?.so"
  T.quarn = require "quarn"
end

T.lu = require "luaunit"

-- Quotes a string as one word for /bin/sh.
function T.shell_quote(s)
  return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

local function read_file(path)
  local f = io.open(path, "rb")
  if f == nil then return "" end
  local data = f:read("*a")
  f:close()
  return data or ""
end

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  assert(f:write(data))
  f:close()
end

local RC_MARK = "\n__quarn_child_status="

-- Runs a shell command line; returns its stdout, stderr and exit status.
-- `stdin` is an optional string fed to the command's standard input.
function T.shell(command, stdin)
  local errfile = os.tmpname()
  local infile
  -- The shell's own stderr goes to the file as well, so that its report of
  -- a child killed by a signal ("Aborted") lands there too.
  local full = "exec 2>" .. T.shell_quote(errfile) .. "; ( " .. command .. " )"
  if stdin ~= nil then
    infile = os.tmpname()
    write_file(infile, stdin)
    full = full .. " <" .. T.shell_quote(infile)
  else
    full = full .. " </dev/null"
  end
  full = full .. "; printf '" .. RC_MARK:gsub("\n", "\\n") .. "%d\\n' $?"
  local pipe = assert(io.popen(full, "r"))
  local out = pipe:read("*a") or ""
  pipe:close()
  local err = read_file(errfile)
  os.remove(errfile)
  if infile ~= nil then os.remove(infile) end
  local body, status = out:match("^(.*)" .. RC_MARK:gsub("%p", "%%%0") .. "(%d+)\n$")
  if body == nil then
    error("cannot read the exit status of: " .. command .. "\noutput:\n" .. out, 2)
  end
  return body, err, tonumber(status)
end

-- Command prefix that gives a child the environment of this run.
local function child_env()
  return "QUARN_BUILD=" .. T.shell_quote(T.build)
      .. " QUARN_INTERP=" .. T.shell_quote(T.interp)
      .. " LUA_PATH=" .. T.shell_quote(T.lua_path)
end

-- Runs the Lua chunk `code` in a child process of the current interpreter,
-- with the global `quarn` holding the library, and returns its standard
-- output.  Raises an error (showing the code, the exit status and the
-- child's stderr) when the child exits with a non-zero status.
function T.listing(code)
  local chunk = os.tmpname()
  write_file(chunk, code)
  local command = child_env() .. " " .. T.shell_quote(T.interp)
      .. " -e " .. T.shell_quote('quarn = require("support").quarn')
      .. " " .. T.shell_quote(chunk)
  local ok, out, err, status = pcall(T.shell, command)
  os.remove(chunk)
  if not ok then error(out, 2) end
  if status ~= 0 then
    error(string.format("child %s exited with status %d\ncode:\n%s\nstderr:\n%s",
                        T.interp, status, code, err), 2)
  end
  return out
end

-- Runs every global Test... class with LuaUnit (command-line arguments such
-- as -v or a test name are passed on) and exits: 0 when tests ran and all
-- passed, 1 otherwise.
function T.run()
  local args = {}
  if type(arg) == "table" then
    for i = 1, #arg do args[i] = arg[i] end
  end
  local runner = T.lu.LuaUnit.new()
  runner:runSuite(unpack(args))
  local result = runner.result
  local ok = result ~= nil and result.runCount > 0 and result.notSuccessCount == 0
  if result ~= nil and result.runCount == 0 then
    io.stderr:write("no test ran\n")
  end
  io.stdout:flush()
  os.exit(ok and 0 or 1)
end

return T
