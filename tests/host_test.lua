-- The host stand-in (build/quarn-host): its command line, its error
-- reporting, the interface object it hands to the module, and the module's
-- life after gmod_close.  Every case runs the stand-in as a child process, so
-- this file works from any interpreter.
local T = require "support"
local lu = T.lu

local HOST = T.build .. "/quarn-host"

local function exists(path)
  local f = io.open(path, "rb")
  if f == nil then return false end
  f:close()
  return true
end

local function temp_script(code)
  local path = os.tmpname()
  T.write_file(path, code)
  return path
end

-- Runs the stand-in with the given argument words; opts.env is a prefix of
-- VAR=value assignments, opts.stdin the standard input.
local function host(words, opts)
  opts = opts or {}
  assert(exists(HOST), "the host stand-in is missing: " .. HOST)
  local parts = {}
  for _, w in ipairs(words) do parts[#parts + 1] = T.shell_quote(w) end
  local command = (opts.env or "") .. " " .. T.shell_quote(HOST) .. " " .. table.concat(parts, " ")
  local out, err, status = T.shell(command, opts.stdin)
  return out, err, status, command
end

local function expect_run(words, opts, expected_out)
  local out, err, status, command = host(words, opts)
  local where = "\ncommand: " .. command .. "\nstderr:\n" .. err
  lu.assertEquals(status, 0, "exit status" .. where)
  lu.assertEquals(out, expected_out, "stdout" .. where)
end

TestHostCommandLine = {}

function TestHostCommandLine:test_e_runs_code_with_the_library_published()
  expect_run({ "-e", "print(type(quarn_stuff), type(quarn_stuff.luaopen_quarn))" }, nil,
             "table\tfunction\n")
end

function TestHostCommandLine:test_e_chunks_run_in_order_before_the_script()
  local script = temp_script("print(x, ...)\n")
  expect_run({ "-e", "x = 'a'", "-e", "x = x .. 'b'", "-ex = x .. 'c'", script, "one", "two" },
             nil, "abc\tone\ttwo\n")
  os.remove(script)
end

function TestHostCommandLine:test_script_sees_its_arguments_in_arg()
  local script = temp_script([[
    print(#arg, arg[0] == SCRIPT, arg[1], arg[2], arg[3])
    print(arg[-1]:sub(1, 8), arg[-2], arg[-3] == HOST, arg[-4])
  ]])
  -- A Windows program's argv[0] is its own Windows path, not the command
  -- that started it (under Wine, the wrapper script build/quarn-host).
  local host_argv0 = HOST
  if T.windows then host_argv0 = "Z:" .. HOST:gsub("/", "\\") .. ".exe" end
  local setup = string.format("SCRIPT = %q; HOST = %q", script, host_argv0)
  expect_run({ "-e", setup, script, "a", "b c", "" }, nil,
             "3\ttrue\ta\tb c\t\n" .. "SCRIPT =\t-e\ttrue\tnil\n")
  os.remove(script)
end

function TestHostCommandLine:test_arg_without_a_script()
  expect_run({ "-e", "print(arg[0], arg[-1] ~= nil, arg[-2], #arg)" }, nil,
             "nil\ttrue\t-e\t0\n")
end

function TestHostCommandLine:test_dash_reads_the_script_from_stdin()
  expect_run({ "-", "x", "y" }, { stdin = "print('stdin', arg[0], ...)\n" },
             "stdin\t-\tx\ty\n")
end

function TestHostCommandLine:test_no_arguments_read_stdin()
  expect_run({}, { stdin = "io.write(quarn_stuff.luaopen_quarn().version(), '\\n')" },
             "0.9\n")
end

function TestHostCommandLine:test_double_dash_ends_options()
  local script = temp_script("print(...)\n")
  expect_run({ "--", script, "-e" }, nil, "-e\n")
  os.remove(script)
end

TestHostErrors = {}

local error_cases = {
  { what = "error raised by a script",
    script = "local function inner() error('boom 42') end\ninner()\n",
    message = "boom 42", traceback_mentions = "inner" },
  { what = "error raised by -e code",
    words = { "-e", "local t = nil; return t.field" },
    message = "attempt to index", traceback_mentions = "command line" },
  { what = "syntax error in a script",
    script = "x = = 1\n", message = "unexpected symbol" },
  { what = "missing script file",
    words = { "/nonexistent/dir/none.lua" }, message = "cannot open" },
  { what = "unknown option",
    words = { "-Q" }, message = "usage" },
}

function TestHostErrors:test_errors_exit_nonzero_with_message_and_traceback()
  for _, case in ipairs(error_cases) do
    local words = case.words
    local script
    if case.script then
      script = temp_script(case.script)
      words = { script }
    end
    local out, err, status, command = host(words)
    if script then os.remove(script) end
    local where = case.what .. "\ncommand: " .. command .. "\nstdout:\n" .. out .. "\nstderr:\n" .. err
    lu.assertEquals(status, 1, "exit status of " .. where)
    lu.assertStrContains(err, case.message, false, "message of " .. where)
    if case.traceback_mentions then
      lu.assertStrContains(err, "stack traceback", false, "traceback of " .. where)
      lu.assertStrContains(err, case.traceback_mentions, false, "traceback of " .. where)
    end
  end
end

function TestHostErrors:test_missing_module_fails_cleanly()
  local out, err, status = host({ "-e", "print('ran')" },
                                { env = "QUARN_MODULE=/nonexistent/quarn.so" })
  lu.assertEquals(status, 1, "stderr:\n" .. err)
  lu.assertEquals(out, "")
  lu.assertStrContains(err, "cannot load module")
end

function TestHostErrors:test_module_path_can_be_given()
  expect_run({ "-e", "print(quarn_stuff.luaopen_quarn().version())" },
             { env = "QUARN_MODULE=" .. T.shell_quote(T.module) }, "0.9\n")
end

TestHostInterface = {}

-- The interface object aborts on every operation but the fifth, which is
-- what makes a clean run prove that the module used only that one.
function TestHostInterface:test_operations_other_than_the_fifth_abort()
  for slot = 0, 3 do
    local out, err, status = host({ "-e", "print('ran')" },
                                  { env = "QUARN_HOST_PROBE_SLOT=" .. slot })
    local where = "slot " .. slot .. "\nstdout:\n" .. out .. "\nstderr:\n" .. err
    lu.assertNotEquals(status, 0, where)
    lu.assertNotEquals(status, 1, "abort, not an ordinary error: " .. where)
    lu.assertEquals(out, "", where)
    lu.assertStrContains(err, "operation " .. slot .. " of the host interface", false, where)
  end
end

function TestHostInterface:test_fifth_operation_returns_the_state()
  expect_run({ "-e", "print(quarn_stuff.luaopen_quarn().version())" },
             { env = "QUARN_HOST_PROBE_SLOT=4" },
             "slot 4 gives the host's state\n0.9\n")
end

TestHostClose = {}

-- A finaliser runs during lua_close, after the stand-in has called
-- gmod_close: patterns made while the module was open still match there,
-- and new ones can still be built from them.
function TestHostClose:test_patterns_made_before_gmod_close_work_after_it()
  local script = temp_script([[
    local q = quarn_stuff.luaopen_quarn()
    local p = q.P("ab")
    print("open", p:match("abc"), q.match(p, "xab"))
    local guard = newproxy(true)
    getmetatable(guard).__gc = function()
      local both = p * q.P(1)
      print("closed", p:match("abc"), q.type(p), both:match("abc"), both:match("ab"))
    end
    KEEP = guard
  ]])
  expect_run({ script }, nil, "open\t3\tnil\nclosed\t3\tpattern\t4\tnil\n")
  os.remove(script)
end

function TestHostClose:test_library_opens_and_works_with_the_module_closed()
  expect_run({ "-e", [[
    local q = quarn_stuff.luaopen_quarn()
    local p = q.P("a") * q.P(2)
    print(q.version(), q.type(p), p:match("abc"), p:match("ab"), quarn == q)
  ]] }, { env = "QUARN_HOST_CLOSE_EARLY=1" }, "0.9\tpattern\t4\tnil\ttrue\n")
end

TestHostPreload = {}

-- Both stand-ins, when built: the preload entry is the stand-in's own code.
local function stand_ins()
  local list = { HOST }
  if exists(T.build .. "/quarn-host-jit") then list[#list + 1] = T.build .. "/quarn-host-jit" end
  return list
end

-- LUA_CPATH points nowhere, so that no C loader can find a quarn.so: only
-- the preload entry can answer require.
local NO_CPATH = "LUA_CPATH=/nonexistent/?.so"

local function run_in(exe, code)
  local command = NO_CPATH .. " " .. T.shell_quote(exe) .. " -e " .. T.shell_quote(code)
  local out, err, status = T.shell(command)
  return out, err, status, command
end

function TestHostPreload:test_require_returns_the_published_library()
  for _, exe in ipairs(stand_ins()) do
    local out, err, status, command = run_in(exe, [[
      local q = require "quarn"
      local fields = {}
      for k in pairs(quarn_stuff) do fields[#fields + 1] = k end
      table.sort(fields)
      print(q == quarn_stuff.luaopen_quarn(), q == package.loaded.quarn, require "quarn" == q,
            q.match(q.C(q.P"a"^1), "aab"), table.concat(fields, ","))
    ]])
    local where = "\ncommand: " .. command .. "\nstderr:\n" .. err
    lu.assertEquals(status, 0, where)
    lu.assertEquals(out, "true\ttrue\ttrue\taa\tluaopen_quarn,luaopen_quarn_diagnose,luaopen_quarn_limits\n", where)
  end
end

-- The companion quarn.limits: published beside the library's opener, and
-- required through its own preload entry, once per state.
function TestHostPreload:test_require_returns_the_published_limits()
  for _, exe in ipairs(stand_ins()) do
    local out, err, status, command = run_in(exe, [[
      local limits = require "quarn.limits"
      print(limits == package.loaded["quarn.limits"], require "quarn.limits" == limits,
            type(quarn_stuff.luaopen_quarn_limits), limits.getmaxstack(),
            limits.size(quarn_stuff.luaopen_quarn().P"abc"), rawget(_G, "quarn") and quarn.limits)
    ]])
    local where = "\ncommand: " .. command .. "\nstderr:\n" .. err
    lu.assertEquals(status, 0, where)
    lu.assertEquals(out, "true\ttrue\tfunction\t400\t3\tnil\n", where)
  end
end

function TestHostPreload:test_require_without_the_opener_raises_a_clear_error()
  for _, exe in ipairs(stand_ins()) do
    local out, err, status, command = run_in(exe, [[
      quarn_stuff = nil
      local ok, message = pcall(require, "quarn")
      print(ok, message)
    ]])
    local where = "\ncommand: " .. command .. "\nstderr:\n" .. err
    lu.assertEquals(status, 0, where)
    lu.assertStrContains(out, "false\t", false, where)
    lu.assertStrContains(out, "quarn_stuff is not a table", false, where)
  end
end

T.run()
