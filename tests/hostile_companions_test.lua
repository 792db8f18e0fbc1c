-- Hostile scripts against the companions quarn.limits, quarn.diagnose and
-- quarn.peg's options: every Lua type in every argument, extreme numbers,
-- forged patterns, the closures of diagnostic runs taken out through the
-- debug library, trace functions and match-time captures that re-enter,
-- raise, yield or change the limits while a run goes on.  Each call must
-- end in a result or in a Lua error with a message; a crash ends the whole
-- run, which fails it.  Every test leaves the limits at their defaults.
local T = require "support"
local lu = T.lu
local q = T.quarn
local limits = require "quarn.limits"
local diagnose = require "quarn.diagnose"
local peg = require "quarn.peg"
local P, V, C, Cmt, match = q.P, q.V, q.C, q.Cmt, q.match

local function restore_defaults()
  limits.setmaxstack(400)
  limits.setbudget(nil)
  limits.setmaxmemo(64 * 2 ^ 20)
end

-- Userdata that carry the patterns' metatable without being patterns.
local function forged_patterns()
  local mt = getmetatable(P"a")
  local forged = { newproxy(false), newproxy(true), io.tmpfile() }
  for _, u in ipairs(forged) do debug.setmetatable(u, mt) end
  return forged
end

-- One value of every Lua type, forged patterns and awkward numbers.
local function samples()
  local values = {
    { "nil", nil }, { "true", true }, { "false", false },
    { "0", 0 }, { "-1", -1 }, { "2^31", 2 ^ 31 }, { "2^53", 2 ^ 53 }, { "-2^63", -2 ^ 63 },
    { "inf", 1 / 0 }, { "-inf", -1 / 0 }, { "nan", 0 / 0 }, { "0.5", 0.5 }, { "-0.5", -0.5 },
    { "''", "" }, { "'ab'", "ab" }, { "'\\0'", "\0" },
    { "{}", {} }, { "{P'a'}", { P"a" } }, { "grammar", { "S", S = P"a" } },
    { "function", function() return true end }, { "pattern", P"a" },
    { "file", io.stdout }, { "thread", coroutine.create(function() end) },
    { "proxy", newproxy(true) },
  }
  for i, u in ipairs(forged_patterns()) do values[#values + 1] = { "forged" .. i, u } end
  return values
end

-- Records what was wrong if f(...) neither returns nor raises an error with
-- a non-empty message.
local function probe(failures, label, f, ...)
  local ok, err = pcall(f, ...)
  if not ok and (type(err) ~= "string" or err == "") then
    failures[#failures + 1] = label .. ": error without a message: " .. tostring(err)
  end
end

local companions = {
  { "limits.setmaxstack", limits.setmaxstack }, { "limits.getmaxstack", limits.getmaxstack },
  { "limits.setbudget", limits.setbudget }, { "limits.getbudget", limits.getbudget },
  { "limits.size", limits.size }, { "limits.memoize", limits.memoize },
  { "limits.setmaxmemo", limits.setmaxmemo }, { "limits.getmaxmemo", limits.getmaxmemo },
  { "diagnose.grammar", diagnose.grammar }, { "diagnose.failure", diagnose.failure },
  { "diagnose.trace", diagnose.trace },
  { "peg.compile", peg.compile }, { "peg.tree_text", peg.tree_text },
  { "peg.parse", peg.parse }, { "peg.trace", peg.trace }, { "peg.trace_to", peg.trace_to },
}

TestCompanionArguments = {}

function TestCompanionArguments:tearDown() restore_defaults() end

function TestCompanionArguments:test_every_function_with_every_type()
  local failures = {}
  local values = samples()
  for _, f in ipairs(companions) do
    probe(failures, f[1] .. "()", f[2])
    for _, a in ipairs(values) do
      probe(failures, f[1] .. "(" .. a[1] .. ")", f[2], a[2])
      for _, b in ipairs(values) do
        probe(failures, f[1] .. "(" .. a[1] .. ", " .. b[1] .. ")", f[2], a[2], b[2])
        for _, c in ipairs(values) do
          probe(failures, f[1] .. "(" .. a[1] .. ", " .. b[1] .. ", " .. c[1] .. ")",
                f[2], a[2], b[2], c[2])
        end
      end
      restore_defaults()
    end
  end
  T.report(failures)
end

function TestCompanionArguments:test_extreme_numbers_for_the_limits()
  local SIZE = "size out of range (2 to 1000000)"
  local BUDGET = "budget out of range (nil, or 0 to 2^53)"
  local cases = {
    -- function, argument, the setting it leaves or the error it raises
    { "setmaxstack", 0, SIZE }, { "setmaxstack", -1, SIZE }, { "setmaxstack", 1, SIZE },
    { "setmaxstack", 1.99, SIZE }, { "setmaxstack", 2, 2 }, { "setmaxstack", 2.99, 2 },
    { "setmaxstack", 1000000, 1000000 }, { "setmaxstack", 1000000.5, 1000000 },
    { "setmaxstack", 1000001, SIZE }, { "setmaxstack", 2 ^ 31, SIZE },
    { "setmaxstack", 2 ^ 53, SIZE }, { "setmaxstack", 1 / 0, SIZE },
    { "setmaxstack", -1 / 0, SIZE }, { "setmaxstack", 0 / 0, SIZE },
    { "setmaxstack", "400", 400 }, { "setmaxstack", "x", "number expected" },
    { "setmaxstack", nil, "number expected" },
    { "setbudget", 0, nil }, { "setbudget", nil, nil }, { "setbudget", 0.5, nil },
    { "setbudget", 1, 1 }, { "setbudget", 1.5, 1 }, { "setbudget", 2 ^ 31, 2 ^ 31 },
    { "setbudget", 2 ^ 53, 2 ^ 53 }, { "setbudget", 2 ^ 53 + 2, BUDGET },
    { "setbudget", -1, BUDGET }, { "setbudget", -0.5, BUDGET }, { "setbudget", 1 / 0, BUDGET },
    { "setbudget", -1 / 0, BUDGET }, { "setbudget", 0 / 0, BUDGET },
    { "setbudget", false, "number expected" }, { "setbudget", {}, "number expected" },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local label = string.format("%s(%s)", c[1], tostring(c[2]))
    local get = c[1] == "setmaxstack" and limits.getmaxstack or limits.getbudget
    if type(c[3]) == "string" then
      local before = get()
      T.expect_error(failures, label, c[3], limits[c[1]], c[2])
      if get() ~= before then failures[#failures + 1] = label .. ": changed the setting" end
    else
      local ok, err = pcall(limits[c[1]], c[2])
      if not ok then
        failures[#failures + 1] = label .. ": " .. tostring(err)
      elseif get() ~= c[3] then
        failures[#failures + 1] = label .. ": left " .. tostring(get())
      end
    end
    restore_defaults()
  end
  T.report(failures)
end

function TestCompanionArguments:test_forged_patterns_are_refused()
  local failures = {}
  for i, u in ipairs(forged_patterns()) do
    local calls = {
      { "size(u)", limits.size, u },
      { "failure(u, 'a')", diagnose.failure, u, "a" },
      { "trace(f, u, 'a')", diagnose.trace, print, u, "a" },
      { "grammar{ u }", diagnose.grammar, { u } },
      { "grammar{ 'S', S = u }", diagnose.grammar, { "S", S = u } },
      { "parse(u, 'a')", peg.parse, u, "a" },
      { "trace_to(f, u, 'a')", peg.trace_to, print, u, "a" },
    }
    for _, c in ipairs(calls) do
      local msg = T.error_of(c[2], unpack(c, 3))
      if msg == nil or not (msg:find("pattern expected", 1, true)
                            or msg:find("invalid field in grammar", 1, true)) then
        failures[#failures + 1] = "forged " .. i .. ": " .. c[1] .. ": " .. tostring(msg)
      end
    end
  end
  T.report(failures)
end

function TestCompanionArguments:test_compile_options_of_every_type()
  local failures = {}
  for _, v in ipairs(samples()) do
    for _, name in ipairs({ "port", "whole", "ast", "other" }) do
      local label = string.format("compile('a', nil, {%s = %s})", name, v[1])
      local ok, err = pcall(peg.compile, "'a'", nil, { [name] = v[2] })
      if v[2] == nil or (name ~= "other" and type(v[2]) == "boolean") then
        if not ok then failures[#failures + 1] = label .. ": " .. tostring(err) end
      elseif ok or type(err) ~= "string" or not err:find("bad argument #3 to 'compile'", 1, true) then
        failures[#failures + 1] = label .. ": " .. tostring(err)
      end
    end
  end
  T.report(failures)
end

-- The closure that runs a diagnostic run is on the call stack while the run
-- goes on, where debug.getinfo finds it.
local function runner_of_stack()
  for level = 2, 20 do
    local info = debug.getinfo(level, "fS")
    if info == nil then break end
    if info.what == "C" and info.func ~= pcall and info.func ~= diagnose.failure
       and info.func ~= diagnose.trace then
      return info.func
    end
  end
end

TestDiagnosticRuns = {}

function TestDiagnosticRuns:tearDown() restore_defaults() end

function TestDiagnosticRuns:test_a_runner_taken_out_runs_no_more()
  local cases = {
    { "failure", function(grab)
        return diagnose.failure(Cmt(1, function() grab(); return false end), "x")
      end },
    { "trace", function(grab)
        local g = diagnose.grammar{ "S", S = P"a" }
        return diagnose.trace(function() grab() end, g, "a")
      end },
  }
  for _, c in ipairs(cases) do
    local runner, inside
    c[2](function()
      runner = runner or runner_of_stack()
      -- While the run goes on, its runner cannot run another.
      inside = inside or T.error_of(runner, P"abc" + "x", "abc")
    end)
    lu.assertEquals(type(runner), "function", c[1])
    lu.assertStrContains(inside, "diagnostic run already made", false, c[1])
    -- After the run, the runner writes to nothing: it raises, on every
    -- pattern and at every depth of the C stack.
    local function nested(n)
      if n > 0 then return nested(n - 1) end
      return T.error_of(runner, P"abcdefghijkl" + P"xyz" * q.R"09", ("x"):rep(100))
    end
    collectgarbage("collect")
    for depth = 0, 60, 10 do
      lu.assertStrContains(nested(depth), "diagnostic run already made", false, c[1])
    end
  end
end

function TestDiagnosticRuns:test_trace_functions_and_captures_that_misbehave()
  local deep = diagnose.grammar{ "A", A = "(" * V"A" * ")" + P"" }
  local again
  again = function() diagnose.trace(again, deep, "()") end
  local cases = {
    { "error", function() error("boom") end, "boom" },
    { "error table", function() error(setmetatable({}, { __tostring = function() return "t" end })) end, "t" },
    -- (C stack overflow under Lua 5.1, native stack exhausted elsewhere.)
    { "trace within trace", again, "stack" },
    { "failure within trace", function() diagnose.failure(deep * -1, "(()") end, nil },
    { "match within trace", function() match(deep, "((()))") end, nil },
    { "limits within trace", function() limits.setmaxstack(2); limits.setbudget(1) end, nil },
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(diagnose.trace, c[2], deep, "(())")
    if c[3] then
      lu.assertFalse(ok, c[1])
      lu.assertStrContains(tostring(err), c[3], false, c[1])
    else
      lu.assertTrue(ok, c[1] .. ": " .. tostring(err))
      lu.assertEquals(err, 5, c[1])
    end
    restore_defaults()
  end
  -- A trace function that yields: the run cannot be suspended.
  local co = coroutine.create(function()
    return diagnose.trace(function() coroutine.yield(1) end, deep, "()")
  end)
  local ok, err = coroutine.resume(co)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "yield across")
  -- A match-time capture that yields or raises stops a failure's run: the
  -- report says so.
  for _, f in ipairs({ function() coroutine.yield(1) end, function() error("x") end }) do
    co = coroutine.create(function() return diagnose.failure(Cmt(1, f), "a") end)
    local resumed, matched, report = coroutine.resume(co)
    lu.assertTrue(resumed)
    lu.assertFalse(matched)
    lu.assertEquals(type(report.incomplete), "string")
  end
end

function TestDiagnosticRuns:test_limits_changed_while_a_run_goes_on()
  local change = Cmt(1, function() limits.setmaxstack(2); limits.setbudget(1); return true end)
  local p = (change * (P"x" + "y" + "z"))^1 * "q"
  local ok, report = diagnose.failure(p, "azazaz")
  lu.assertFalse(ok)
  lu.assertEquals(report.position, 7)
  restore_defaults()
  lu.assertNil(diagnose.trace(print, p, "azazaz"))
  restore_defaults()
end

function TestDiagnosticRuns:test_deep_runs_at_the_largest_stack()
  limits.setmaxstack(1000000)
  local deep = diagnose.grammar{ "A", A = "(" * V"A" * ")" + P"" }
  local s = ("("):rep(100000) .. (")"):rep(100000)
  lu.assertEquals(match(deep, s), 200001)
  local ok, report = diagnose.failure(deep * -1, s .. ")")
  lu.assertFalse(ok)
  lu.assertEquals(report.position, 200001)
  local events = 0
  lu.assertEquals(diagnose.trace(function() events = events + 1 end, deep, s), 200001)
  lu.assertEquals(events, 200002)
  limits.setmaxstack(2)
  ok, report = diagnose.failure(deep, "(())")
  lu.assertFalse(ok)
  lu.assertStrContains(report.incomplete, "too many pending calls/choices")
end

-- A trace function's matches draw from the traced run's budget, as those
-- of a match-time capture do: a trace cannot give its run a fresh budget.
function TestDiagnosticRuns:test_trace_functions_cannot_refill_the_budget()
  local exponential = diagnose.grammar{ "S", S = P"a" * V"S" * "b" + P"a" * V"S" * "c" + P"" }
  local refills = {
    { "match", function() match(P"a" + "b", "b") end },
    { "failure", function() diagnose.failure(P"a" + "b", "b") end },
    { "trace", function() diagnose.trace(print, P"a" + "b", "b") end },
  }
  for _, r in ipairs(refills) do
    limits.setbudget(1000)
    local calls = 0
    local ok, err = pcall(diagnose.trace, function()
      calls = calls + 1
      r[2]()
    end, exponential, ("a"):rep(12))
    lu.assertFalse(ok, r[1])
    lu.assertStrContains(err, "match budget exceeded (1000 backtracks)", false, r[1])
    lu.assertTrue(calls < 5000, r[1] .. ": " .. calls .. " events")
    restore_defaults()
  end
end

T.run()
