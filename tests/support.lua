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
-- T.shell    runs a shell command line: stdout, stderr, exit status
-- T.root     the project root, an absolute path
-- T.windows  true under a Windows interpreter (the cross build's tests)
-- T.module   the module file in QUARN_BUILD (quarn.so, or quarn.dll)
-- T.read_file, T.write_file   a whole file, read or written in binary mode
-- T.utf8_char the UTF-8 encoding of one code point
--
-- Shared by the test files:
--   values      T.pack, T.deep_equal, T.identical, T.same_list
--   display     T.show, T.brief, T.show_list, T.show_args, T.lines,
--               T.visible, T.set_listing
--   expressions T.env, T.eval (Lua expressions written as text, so that a
--               failure can show them)
--   failures    T.report, T.error_of, T.expect_error, T.assert_error,
--               T.expect_results, T.assert_values
--   case tables T.check_listings, T.check_matches, T.check_results,
--               T.check_errors, T.check_match_errors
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
T.root = root

T.build = os.getenv("QUARN_BUILD") or (root .. "/build")
T.lua_path = os.getenv("LUA_PATH") or (root .. "/tests/?.lua;" .. root .. "/lua/?.lua;/usr/share/lua/5.1/?.lua;;")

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

-- A Windows interpreter (the cross build's tests, run under Wine) names its
-- modules .dll and starts its children through cmd.exe; see T.shell.
T.windows = package.config:sub(1, 1) == "\\"
T.module = T.build .. (T.windows and "/quarn.dll" or "/quarn.so")

-- The library, loaded the way the running interpreter offers it.
if rawget(_G, "quarn_stuff") ~= nil then
  T.quarn = quarn_stuff.luaopen_quarn()
else
  package.cpath = T.build .. (T.windows and "/?.dll" or "/?.so")
  T.quarn = require "quarn"
end

T.lu = require "luaunit"

-- Quotes a string as one word for /bin/sh.
function T.shell_quote(s)
  return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data or ""
end
T.read_file = read_file

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  assert(f:write(data))
  f:close()
end
T.write_file = write_file

-- The encoding of one code point, written out here rather than taken from
-- the library, so that a fault in its encoder cannot hide one in a pattern.
function T.utf8_char(cp)
  local f, c = math.floor, string.char
  if cp < 0x80 then return c(cp) end
  if cp < 0x800 then return c(0xC0 + f(cp / 64), 0x80 + cp % 64) end
  if cp < 0x10000 then
    return c(0xE0 + f(cp / 4096), 0x80 + f(cp / 64) % 64, 0x80 + cp % 64)
  end
  return c(0xF0 + f(cp / 262144), 0x80 + f(cp / 4096) % 64, 0x80 + f(cp / 64) % 64,
           0x80 + cp % 64)
end

local RC_MARK = "\n__quarn_child_status="

-- Under Wine the children still run under the POSIX shell: QUARN_SH names
-- a link to it ending in .exe, which cmd.exe starts as a program (Wine runs
-- a program that is not a Windows one as a native one), and the command
-- lines are the same as elsewhere.  Wine neither connects such a program to
-- a Windows pipe nor says when it ends: its output goes to files, read back
-- with the line ends of Windows text output ("\r\n") made "\n", and its
-- exit status comes as a line on this process's standard input, the FIFO
-- QUARN_SHELL_REPLY that tests/wine_test.sh set up.  The files' names come
-- from here, not from os.tmpname, whose names lie in the root of the
-- current drive and mean another file to the shell.
-- The names start with the FIFO's, which is this process's own (tests running
-- side by side must not share a name).
local windows_temp_count = 0
local function windows_tmpname()
  windows_temp_count = windows_temp_count + 1
  local base = os.getenv("QUARN_SHELL_REPLY")
  if base == nil then
    base = string.format("%s/quarn-%d-%d", os.getenv("TMPDIR") or "/tmp", os.time(), math.random(1e9))
  end
  return string.format("%s-%d", base, windows_temp_count)
end
if T.windows then
  math.randomseed(os.time() + math.floor(os.clock() * 1e6))
  os.tmpname = windows_tmpname
end

local function shell_on_windows(command, stdin)
  local sh = assert(os.getenv("QUARN_SH"), "QUARN_SH is not set (the shell for child processes)")
  local reply = assert(os.getenv("QUARN_SHELL_REPLY"),
                       "QUARN_SHELL_REPLY is not set (run the test through tests/wine_test.sh)")
  local base = windows_tmpname()
  local script, out_file, err_file, status_file = base .. ".sh", base .. ".out", base .. ".err", base .. ".status"
  local in_file = "/dev/null"
  if stdin ~= nil then
    in_file = base .. ".in"
    write_file(in_file, stdin)
  end
  write_file(script, "exec >" .. T.shell_quote(out_file) .. " 2>" .. T.shell_quote(err_file)
      .. "\n( " .. command .. "\n) <" .. T.shell_quote(in_file)
      .. "\necho $? >" .. T.shell_quote(status_file)
      .. "\necho done >" .. T.shell_quote(reply) .. "\n")
  os.execute(sh .. " " .. script)
  if io.read("*l") ~= "done" then error("no reply from the shell running: " .. command, 3) end
  local function take(path)
    local f = io.open(path, "rb")
    local data = f and f:read("*a") or ""
    if f then f:close() end
    os.remove(path)
    return (data:gsub("\r\n", "\n"))
  end
  local out, err, status = take(out_file), take(err_file), tonumber(take(status_file))
  os.remove(script)
  if stdin ~= nil then os.remove(in_file) end
  if status == nil then error("cannot read the exit status of: " .. command, 3) end
  return out, err, status
end

-- Runs a shell command line; returns its stdout, stderr and exit status.
-- `stdin` is an optional string fed to the command's standard input.
function T.shell(command, stdin)
  if T.windows then return shell_on_windows(command, stdin) end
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
-- with the global `quarn` holding the library; returns its stdout, stderr
-- and exit status.
local function run_chunk(code)
  local chunk = os.tmpname()
  write_file(chunk, code)
  local command = child_env() .. " " .. T.shell_quote(T.interp)
      .. " -e " .. T.shell_quote('quarn = require("support").quarn')
      .. " " .. T.shell_quote(chunk)
  local ok, out, err, status = pcall(T.shell, command)
  os.remove(chunk)
  if not ok then error(out, 3) end
  return out, err, status
end

-- Runs the Lua chunk `code` in a child process of the current interpreter,
-- with the global `quarn` holding the library, and returns its standard
-- output.  Raises an error (showing the code, the exit status and the
-- child's stderr) when the child exits with a non-zero status.
function T.listing(code)
  local out, err, status = run_chunk(code)
  if status ~= 0 then
    error(string.format("child %s exited with status %d\ncode:\n%s\nstderr:\n%s",
                        T.interp, status, code, err), 2)
  end
  return out
end

-- Values ------------------------------------------------------------------------

-- The arguments as a list that keeps its length, nils included, in `n`.
function T.pack(...) return { n = select("#", ...), ... } end

-- Equal values, or tables with deeply equal contents.
function T.deep_equal(a, b)
  if a == b then return true end
  if type(a) ~= "table" or type(b) ~= "table" then return false end
  for k, v in pairs(a) do if not T.deep_equal(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end

-- Equal values: tables only when they are the same table.
function T.identical(a, b) return a == b end

-- Two packed lists of the same length whose elements are equal by `equal`
-- (default T.deep_equal).
function T.same_list(a, b, equal)
  equal = equal or T.deep_equal
  if a.n ~= b.n then return false end
  for i = 1, a.n do
    if not equal(a[i], b[i]) then return false end
  end
  return true
end

-- Display -----------------------------------------------------------------------

local function key_order(a, b)
  local ta, tb = type(a), type(b)
  if ta ~= tb then return ta < tb end
  if ta == "number" or ta == "string" then return a < b end
  return tostring(a) < tostring(b)
end

local function show(v, seen)
  local t = type(v)
  if t == "string" then return string.format("%q", v) end
  if t ~= "table" then return tostring(v) end
  if seen[v] then return "<cycle " .. tostring(v) .. ">" end
  seen[v] = true
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, key_order)
  local parts = {}
  for _, k in ipairs(keys) do
    parts[#parts + 1] = "[" .. show(k, seen) .. "]=" .. show(v[k], seen)
  end
  seen[v] = nil
  return "{" .. table.concat(parts, ", ") .. "}"
end

-- A value as text: strings quoted, tables with their keys in order.
function T.show(v) return show(v, {}) end

-- Like T.show, but a string longer than 40 bytes shows its first 40 bytes
-- and its length (for subjects).
function T.brief(v)
  if type(v) == "string" and #v > 40 then
    return string.format("%q..(%d bytes)", v:sub(1, 40), #v)
  end
  return T.show(v)
end

-- A packed list as "(v1, v2, ...)".
function T.show_list(r)
  local parts = {}
  for i = 1, r.n do parts[i] = T.show(r[i]) end
  return "(" .. table.concat(parts, ", ") .. ")"
end

-- A packed argument list as "a1, a2, ...", long strings shortened.
function T.show_args(r)
  local parts = {}
  for i = 1, r.n do parts[i] = T.brief(r[i]) end
  return table.concat(parts, ", ")
end

-- The text of a listing given as its lines.
function T.lines(t) return table.concat(t, "\n") .. "\n" end

-- A listing line by line with a bar at each line end, so that trailing
-- spaces are visible.
function T.visible(text)
  return "  " .. (text:gsub("\n", "|\n  "))
end

-- The listing of a pattern that is one set check.
function T.set_listing(runs)
  return T.lines { "[]", "00: set " .. runs .. "-> FAIL", "09: end " }
end

-- Expressions written as text ---------------------------------------------------

local LIBRARY_NAMES = { "P", "S", "R", "V", "C", "Cb", "Cc", "Cf", "Cg", "Cmt", "Cp",
                        "Cs", "Ct", "Carg", "match", "span" }

-- An environment for T.eval: the library as `q` and `quarn`, its
-- constructors and match under their own names, the entries of `extra`, and
-- the globals.
function T.env(extra)
  local env = { q = T.quarn, quarn = T.quarn }
  for _, name in ipairs(LIBRARY_NAMES) do env[name] = T.quarn[name] end
  for k, v in pairs(extra or {}) do env[k] = v end
  return setmetatable(env, { __index = _G })
end

-- The value of the Lua expression `expr` evaluated in `env`.
function T.eval(expr, env)
  local fn = assert(loadstring("return " .. expr, "=" .. expr))
  setfenv(fn, env)
  return fn()
end

-- Failures ----------------------------------------------------------------------

-- Fails with all the messages in `failures`, one a line (or separated by
-- `separator`), when there are any.
function T.report(failures, separator)
  if #failures > 0 then
    T.lu.fail("\n" .. table.concat(failures, separator or "\n"))
  end
end

-- Runs f(...); returns its error message, or nil and its results packed.
function T.error_of(f, ...)
  local r = T.pack(pcall(f, ...))
  if r[1] then return nil, T.pack(unpack(r, 2, r.n)) end
  return tostring(r[2])
end

-- Adds a failure to `failures` unless f(...) raises an error whose message
-- contains `want` (plain text); returns the message.
function T.expect_error(failures, label, want, f, ...)
  local msg, results = T.error_of(f, ...)
  if msg == nil then
    failures[#failures + 1] = string.format("%s: expected an error containing %q, got %s",
                                            label, want, T.show_list(results))
  elseif not string.find(msg, want, 1, true) then
    failures[#failures + 1] = string.format("%s: expected an error containing %q, got %q",
                                            label, want, msg)
  end
  return msg
end

-- Fails unless f(...) raises an error whose message contains `want`.
function T.assert_error(label, want, f, ...)
  local failures = {}
  T.expect_error(failures, label, want, f, ...)
  T.report(failures)
end

-- Adds a failure to `failures` unless f(...) returns the packed list `want`
-- (same length, elements equal by `equal`, nil for T.deep_equal).
function T.expect_results(failures, label, want, equal, f, ...)
  local r = T.pack(pcall(f, ...))
  if not r[1] then
    failures[#failures + 1] = string.format("%s: raised %s, expected %s",
                                            label, tostring(r[2]), T.show_list(want))
    return
  end
  local got = T.pack(unpack(r, 2, r.n))
  if not T.same_list(got, want, equal) then
    failures[#failures + 1] = string.format("%s: expected %s, got %s",
                                            label, T.show_list(want), T.show_list(got))
  end
end

-- Fails unless the packed lists `got` and `want` are the same (elements
-- equal by `equal`, default T.deep_equal).
function T.assert_values(label, got, want, equal)
  if not T.same_list(got, want, equal) then
    T.lu.fail(string.format("%s: expected %s, got %s", label, T.show_list(want),
                            T.show_list(got)))
  end
end

-- Tables of cases ---------------------------------------------------------------

local MARK = "\n@@quarn-case-"

-- cases: { {expression, expected listing [, setup = code]} ... }; the
-- expected listing is its text or the list of its lines.  One child process
-- runs `prelude` and then prints every expression (after its `setup`
-- code); each listing must be exactly the expected one.  A failure shows
-- both listings with a bar at each line end.
function T.check_listings(cases, prelude)
  local code = { prelude or "", "\n" }
  for i, c in ipairs(cases) do
    code[#code + 1] = string.format(
      "do %s io.write(%q) io.stdout:flush() "
      .. "local ok, err = pcall(function() quarn.print(%s) end) "
      .. "if not ok then io.write('error: ', tostring(err), '\\n') end io.stdout:flush() end\n",
      c.setup or "", MARK .. i .. "@@\n", c[1])
  end
  local out, err, status = run_chunk(table.concat(code))
  local failures = {}
  for i, c in ipairs(cases) do
    local want = c[2]
    if type(want) == "table" then want = T.lines(want) end
    local s, e = out:find(MARK .. i .. "@@\n", 1, true)
    local got = "(no output)"
    if s then
      local nexts = out:find(MARK .. (i + 1) .. "@@\n", e + 1, true)
      got = out:sub(e + 1, (nexts or #out + 1) - 1)
    end
    if got ~= want then
      failures[#failures + 1] = string.format("print(%s)\nexpected:\n%s\nactual:\n%s",
                                              c[1], T.visible(want), T.visible(got))
    end
  end
  if status ~= 0 then
    failures[#failures + 1] = string.format("the child %s exited with status %d\nstderr:\n%s",
                                            T.interp, status, err)
  end
  T.report(failures, "\n\n")
end

-- cases: { {pattern expression, subject, expected [, init]} ... }; the first
-- result of match(pattern, subject [, init]) must equal `expected`.
function T.check_matches(cases, env)
  local failures = {}
  for _, c in ipairs(cases) do
    local subject, expected, init = c[2], c[3], c[4]
    local label = string.format("match(%s, %s%s)", c[1], T.brief(subject),
                                init ~= nil and (", " .. T.show(init)) or "")
    local ok, got = pcall(function()
      local p = T.eval(c[1], env)
      if init ~= nil then return T.quarn.match(p, subject, init) end
      return T.quarn.match(p, subject)
    end)
    if not ok then
      failures[#failures + 1] = string.format("%s: raised %s, expected %s",
                                              label, tostring(got), T.show(expected))
    elseif got ~= expected then
      failures[#failures + 1] = string.format("%s: expected %s, got %s",
                                              label, T.show(expected), T.show(got))
    end
  end
  T.report(failures)
end

-- The label, the pattern and the arguments of match of one case of
-- T.check_results or T.check_match_errors: the arguments are `args`, or the
-- subject and `init`.  A pattern expression that raises is a failure.
local function match_case(failures, c, env)
  local args = c.args
  if args == nil then
    if c.init ~= nil then args = T.pack(c[2], c.init) else args = T.pack(c[2]) end
  end
  local label = "match(" .. c[1] .. ", " .. T.show_args(args) .. ")"
  local ok, p = pcall(T.eval, c[1], env)
  if not ok then
    failures[#failures + 1] = string.format("%s: the pattern raised %s", label, tostring(p))
    return nil
  end
  return label, p, args
end

-- cases: { {pattern expression, subject, expected... [, init = n]} ... } or
-- { {pattern expression, args = T.pack(subject, init, extra...),
--    want = T.pack(expected...)} ... }; all results of match must be the
-- expected ones, as many (without `want`, at least one: none means nil) and
-- deeply equal.
function T.check_results(cases, env)
  local failures = {}
  for _, c in ipairs(cases) do
    local want = c.want
    if want == nil then
      local n = math.max(table.maxn(c) - 2, 1)
      want = { n = n, unpack(c, 3, n + 2) }
    end
    local label, p, args = match_case(failures, c, env)
    if label then
      T.expect_results(failures, label, want, nil, T.quarn.match, p, unpack(args, 1, args.n))
    end
  end
  T.report(failures)
end

-- cases: { {expression, text of the error} ... }; evaluating the expression
-- must raise an error whose message contains the text.
function T.check_errors(cases, env)
  local failures = {}
  for _, c in ipairs(cases) do
    T.expect_error(failures, c[1], c[2], T.eval, c[1], env)
  end
  T.report(failures)
end

-- cases: { {pattern expression, subject, text of the error} ... } or
-- { {pattern expression, args = T.pack(subject, init, extra...),
--    want = text of the error} ... }; match must raise an error whose
-- message contains the text.
function T.check_match_errors(cases, env)
  local failures = {}
  for _, c in ipairs(cases) do
    local label, p, args = match_case(failures, c, env)
    if label then
      T.expect_error(failures, label, c.want or c[3], T.quarn.match, p, unpack(args, 1, args.n))
    end
  end
  T.report(failures)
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
