-- Hostile input: every library function and operator called with values of
-- every type and with missing arguments, huge subjects and counts, and
-- match-time functions that misbehave.  Each call must end in a result or in
-- a Lua error with a message; a crash ends the whole run, which fails it.
local T = require "support"
local lu = T.lu
local q = T.quarn
local P, C, Cmt, match = q.P, q.C, q.Cmt, q.match

-- One value of every Lua type, and some awkward numbers.
local function samples()
  return {
    { "nil", nil }, { "true", true }, { "false", false },
    { "0", 0 }, { "-1", -1 }, { "2^53", 2 ^ 53 }, { "-2^63", -2 ^ 63 },
    { "1e300", 1e300 }, { "inf", math.huge }, { "nan", 0 / 0 }, { "0.5", 0.5 },
    { "''", "" }, { "'ab'", "ab" }, { "'\\0'", "\0" },
    { "{}", {} }, { "{'a'}", { P"a" } }, { "function", function() return true end },
    { "pattern", P"a" }, { "file", io.stdout }, { "thread", coroutine.create(function() end) },
  }
end

local functions = {
  "match", "print", "locale", "C", "Cf", "Cc", "Cg", "Cp", "Cb", "Carg", "Cmt",
  "Cs", "Ct", "P", "R", "S", "V", "span", "type", "version",
}

-- Calls f with the arguments and records what was wrong if the result is
-- neither a value nor an error with a non-empty message.
local function probe(failures, label, f, ...)
  local ok, err = pcall(f, ...)
  if not ok and (type(err) ~= "string" or err == "") then
    failures[#failures + 1] = label .. ": error without a message: " .. tostring(err)
  end
end

TestHostileArguments = {}

function TestHostileArguments:test_every_function_with_every_type()
  local failures = {}
  local values = samples()
  for _, name in ipairs(functions) do
    local f = q[name]
    -- print writes listings: it has a test of its own, in a child process.
    if name ~= "print" then
      probe(failures, name .. "()", f)
      for _, a in ipairs(values) do
        probe(failures, name .. "(" .. a[1] .. ")", f, a[2])
        for _, b in ipairs(values) do
          probe(failures, name .. "(" .. a[1] .. ", " .. b[1] .. ")", f, a[2], b[2])
        end
      end
    end
  end
  T.report(failures)
end

function TestHostileArguments:test_print_accepts_only_what_converts()
  -- print's output goes to a child process so that it cannot garble the
  -- test report.
  local out = T.listing([[
    local values = { true, false, 0, 3, -3, "", "ab", { quarn.P"a" }, function() end, quarn.P"x" }
    for i, v in ipairs(values) do assert(pcall(quarn.print, v), i) end
    for _, v in ipairs({ io.stdout, coroutine.create(function() end), {} }) do
      local ok, err = pcall(quarn.print, v)
      assert(not ok and type(err) == "string", tostring(v))
    end
    local ok = pcall(quarn.print)
    assert(not ok)
    io.write("done\n")
  ]])
  lu.assertStrContains(out, "done\n")
end

function TestHostileArguments:test_every_operator_with_every_type()
  local ops = {
    { "*", function(a, b) return a * b end }, { "+", function(a, b) return a + b end },
    { "-", function(a, b) return a - b end }, { "/", function(a, b) return a / b end },
    { "^", function(a, b) return a ^ b end },
  }
  local failures = {}
  local values = samples()
  local p = P"a"
  for _, op in ipairs(ops) do
    for _, v in ipairs(values) do
      probe(failures, "p " .. op[1] .. " " .. v[1], op[2], p, v[2])
      probe(failures, v[1] .. " " .. op[1] .. " p", op[2], v[2], p)
    end
  end
  local mt = getmetatable(p)
  for _, name in ipairs({ "__unm", "__len", "__add", "__mul", "__sub", "__pow", "__div" }) do
    for _, v in ipairs(values) do
      probe(failures, name .. "(" .. v[1] .. ")", mt[name], v[2])
      probe(failures, name .. "(" .. v[1] .. ", p)", mt[name], v[2], p)
    end
  end
  probe(failures, "-p", function() return -p end)
  probe(failures, "#p", function() return #p end)
  T.report(failures)
end

function TestHostileArguments:test_messages_name_the_problem()
  local cases = {
    { "P()", function() return P() end, "pattern expected" },
    { "P(io.stdout)", function() return P(io.stdout) end, "pattern expected" },
    { "match(P'a')", function() return match(P"a") end, "string expected" },
    { "match(P'a', {})", function() return match(P"a", {}) end, "string expected" },
    { "match(P'a', 'a', 'x')", function() return match(P"a", "a", "x") end, "number expected" },
    { "S()", function() return q.S() end, "string expected" },
    { "R('a')", function() return q.R("a") end, "range must have two characters" },
    { "span({})", function() return q.span({}) end, "string expected" },
    { "locale(1)", function() return q.locale(1) end, "table expected" },
    { "V()", function() return q.V() end, "non-nil value expected" },
    { "Cf(P'a', 1)", function() return q.Cf(P"a", 1) end, "function expected" },
    { "Cmt(P'a')", function() return Cmt(P"a") end, "function expected" },
    { "Cg(P'a', {})", function() return q.Cg(P"a", {}) end, "string expected" },
    { "Carg('x')", function() return q.Carg("x") end, "number expected" },
    { "Carg(0)", function() return q.Carg(0) end, "invalid argument index" },
    { "Carg(2^40)", function() return q.Carg(2 ^ 40) end, "invalid argument index" },
    { "P'a' / 1", function() return P"a" / 1 end, "invalid replacement value" },
    { "P'a' ^ 'x'", function() return P"a" ^ "x" end, "number expected" },
    { "P'a' ^ {}", function() return P"a" ^ {} end, "number expected" },
  }
  local failures = {}
  for _, c in ipairs(cases) do T.expect_error(failures, c[1], c[3], c[2]) end
  T.report(failures)
end

-- Userdata given the patterns' metatable with the debug library: a proxy of
-- no bytes and open files.  type still calls them patterns (it looks at the
-- metatable), but nothing reads them as programs: match, the operators,
-- the constructors and grammar rules refuse them as values that are no
-- pattern, and print (in a child, whose output cannot garble the report)
-- does the same.
local function forged_patterns()
  local mt = getmetatable(P"a")
  local forged = {}
  for _, u in ipairs({ newproxy(false), newproxy(true), io.tmpfile(), io.tmpfile() }) do
    debug.setmetatable(u, mt)
    forged[#forged + 1] = u
  end
  return forged
end

function TestHostileArguments:test_forged_patterns_are_refused()
  local failures = {}
  for i, u in ipairs(forged_patterns()) do
    lu.assertEquals(q.type(u), "pattern", "forged " .. i)
    local calls = {
      { "match(u, 'a')", function() return match(u, "a") end },
      { "match(u, 'a', 1, 'x')", function() return match(u, "a", 1, "x") end },
      { "match(u)", function() return match(u) end },
      { "u:match('a')", function() return u:match("a") end },
      { "P(u)", function() return P(u) end },
      { "C(u)", function() return C(u) end },
      { "Cmt(u, f)", function() return Cmt(u, function() return true end) end },
      { "u * 'a'", function() return u * "a" end },
      { "'a' * u", function() return "a" * u end },
      { "u + P'a'", function() return u + P"a" end },
      { "P'a' - u", function() return P"a" - u end },
      { "-u", function() return -u end },
      { "#u", function() return #u end },
      { "u ^ 0", function() return u ^ 0 end },
      { "u / 'x'", function() return u / "x" end },
    }
    for _, c in ipairs(calls) do
      T.expect_error(failures, "forged " .. i .. ": " .. c[1], "pattern expected", c[2])
    end
    T.expect_error(failures, "forged " .. i .. ": grammar", "invalid field in grammar",
                   function() return P{ u } end)
    T.expect_error(failures, "forged " .. i .. ": rule", "invalid field in grammar",
                   function() return P{ "S", S = P"a", T = u } end)
  end
  T.report(failures)
  local out = T.listing([[
    local mt = getmetatable(quarn.P"a")
    for i, u in ipairs({ newproxy(false), io.tmpfile() }) do
      debug.setmetatable(u, mt)
      local ok, err = pcall(quarn.print, u)
      assert(not ok and err:find("pattern expected", 1, true), tostring(err))
    end
    io.write("done\n")
  ]])
  lu.assertEquals(out, "done\n")
end

TestHostileSizes = {}

function TestHostileSizes:test_hundred_megabyte_subject()
  local big = string.rep("abcdefghij", 10 * 1024 * 1024)
  lu.assertEquals(match(q.R"aj"^0, big), #big + 1)
  lu.assertEquals(match((1 - P"x")^0 * -1, big), #big + 1)
  lu.assertEquals(match(P(-1), big, -1), nil)
  lu.assertEquals(match(P(-2), big, -1), #big)
  lu.assertEquals(match(C(P(5)), big, #big - 4), "fghij")
  lu.assertEquals(#match(C(q.span"abcdefghij"), big), #big)
  lu.assertEquals(match(P(1), big, 2 ^ 62), nil)
  lu.assertEquals(match(P(true), big, -2 ^ 62), 1)
  big = nil
  collectgarbage("collect")
end

function TestHostileSizes:test_patterns_at_the_cell_limit()
  local largest = P(string.rep("x", 32755))
  lu.assertEquals(match(largest, string.rep("x", 32755)), 32756)
  T.assert_error("largest * 'y'", "pattern too big", function() return largest * "y" end)
  T.assert_error("largest + 'y'", "pattern too big", function() return largest + "y" end)
  T.assert_error("C(largest)", "pattern too big", function() return C(largest) end)
  T.assert_error("#largest", "pattern too big", function() return #largest end)
  T.assert_error("-largest", "pattern too big", function() return -largest end)
  T.assert_error("largest^1", "pattern too big", function() return largest ^ 1 end)
  T.assert_error("Cmt(largest)", "pattern too big", function() return Cmt(largest, print) end)
  lu.assertEquals(match(largest * true, string.rep("x", 32755)), 32756)
end

function TestHostileSizes:test_zero_bytes_everywhere()
  local z = "\0a\0\0b\0"
  lu.assertEquals(match(P"\0a\0", z), 4)
  lu.assertEquals(match(q.S"\0b"^1, "\0b\0x"), 4)
  lu.assertEquals(match(C((1 - P"b")^0), z), "\0a\0\0")
  lu.assertEquals(match(q.Cs((P"\0" / "0" + 1)^0), z), "0a00b0")
  lu.assertEquals(match(P"a" / "%0\0%0", "a"), "a\0a")
end

TestHostileFunctions = {}

function TestHostileFunctions:test_match_time_functions_that_misbehave()
  local failures = {}
  local err_table = {}
  local ok, err = pcall(match, Cmt(P"a", function() error(err_table) end), "a")
  if ok or err ~= err_table then
    failures[#failures + 1] = "an error value raised by the function must pass unchanged"
  end
  local garbage = {
    { "a table", function() return {} end, "invalid position returned by match-time capture" },
    { "a string", function() return "x" end, "invalid position returned by match-time capture" },
    { "a huge number", function() return 2 ^ 70 end, "invalid position returned by match-time capture" },
    { "nan", function() return 0 / 0 end, "invalid position returned by match-time capture" },
    { "-inf", function() return -math.huge end, "invalid position returned by match-time capture" },
    { "a coroutine", function() return coroutine.create(function() end) end,
      "invalid position returned by match-time capture" },
  }
  for _, g in ipairs(garbage) do
    T.expect_error(failures, "match-time function returning " .. g[1], g[3],
                   match, Cmt(P"a", g[2]), "ab")
  end
  T.report(failures)
  -- The library is still usable after all of these.
  lu.assertEquals(match(C(P"ab"), "ab"), "ab")
end

function TestHostileFunctions:test_reentrant_and_unbounded_reentrant_match()
  local inner = C(P"b")
  local p = Cmt(P"a", function(s, i) return true, match(inner, s, i) end) * 1
  lu.assertEquals(match(p, "ab"), "b")
  -- Without end: a clean error from either Lua or the library's own guard.
  local out = T.listing([[
    local q = quarn
    local p
    p = q.P(function(s, i) return q.match(p, s, i) end)
    local ok, err = pcall(q.match, p, "abc")
    assert(not ok)
    io.write(tostring(err):find("stack", 1, true) and "stack error\n" or ("other: " .. tostring(err) .. "\n"))
    io.write(tostring(q.match(q.P"a", "a")), "\n")
  ]])
  lu.assertEquals(out, "stack error\n2\n")
end

function TestHostileFunctions:test_functions_that_never_advance()
  T.assert_error("P(f)^0 with f returning true", "loop body may accept empty string",
                 match, P(function() return true end)^0, "x")
  T.assert_error("(Cmt(P(true), f) * 'x'^-1)^1", "loop body may accept empty string",
                 match, (Cmt(P(true), function(_, i) return i end) * P"x"^-1)^1, "xx")
  -- One that stops accepting ends the loop normally.
  local n = 0
  local counted = (P(function() n = n + 1; return n < 5 end) * 1)^0
  lu.assertEquals(match(counted, "abcdefg"), 5)
end

-- The state's limits record in the registry, which a script with the debug
-- library can replace: what it puts there is never read or written as the
-- record.  The library makes a fresh record with the defaults in its place
-- (the script threw its settings away), and settings made then hold.
TestHostileRegistry = {}

local limits = require "quarn.limits"
local registry = debug.getregistry()

-- The registry key of the record: the one userdata under a light userdata.
local function limits_key()
  limits.setbudget(nil)
  local found = {}
  for k, v in pairs(registry) do
    if type(k) == "userdata" and type(v) == "userdata" then found[#found + 1] = k end
  end
  lu.assertEquals(#found, 1, "the limits record in the registry")
  return found[1]
end

-- A grammar that backtracks some 2^16 times on 16 a's.
local EXPONENTIAL = P{ "S", S = P"a" * q.V"S" * "b" + P"a" * q.V"S" * "c" + P"" }

-- Userdata of many sizes and kinds, and values of other types.
local function foreign_values()
  local values = { newproxy(false), newproxy(true), io.tmpfile(), {}, "record", 7, false }
  -- Patterns of every size around the record's (some 56 bytes).
  for n = 1, 40 do values[#values + 1] = P(("x"):rep(n)) end
  -- A pattern's dispatch tables, and the light userdata key of their table.
  local choice = P"a0"
  for i = 1, 40 do choice = choice + P(string.char(96 + i % 26, 65 + i % 20)) end
  match(choice, "bC")
  for k, t in pairs(registry) do
    if type(k) == "userdata" and type(t) == "table" then
      values[#values + 1] = k
      for pk, v in pairs(t) do
        if q.type(pk) == "pattern" and type(v) == "userdata" then values[#values + 1] = v end
      end
    end
  end
  -- A match's memo, taken from its stack by a match-time capture.
  local memoized = limits.memoize({ "S", S = q.V"A" * Cmt(P(true), function()
    for n = 1, 50 do
      local name, v = debug.getlocal(2, n)
      if name == nil then break end
      if type(v) == "userdata" and q.type(v) ~= "pattern" and type(debug.getfenv(v)) == "table"
         and type(debug.getfenv(v)[1]) == "userdata" then
        values[#values + 1] = v
      end
    end
    return true
  end), A = P"a" }, { "A" })
  match(memoized, "a")
  return values
end

function TestHostileRegistry:test_limits_record_not_taken_from_a_foreign_value()
  local key = limits_key()
  local failures = {}
  local probe = P"x" * P"y"^0
  for i, value in ipairs(foreign_values()) do
    local label = "foreign value " .. i .. " (" .. type(value) .. ")"
    registry[key] = value
    local got = { limits.getbudget(), limits.getmaxstack(), limits.getmaxmemo() }
    if got[1] ~= nil or got[2] ~= 400 or got[3] ~= 64 * 2 ^ 20 then
      failures[#failures + 1] = label .. ": settings " .. T.show(got)
    end
    if rawequal(registry[key], value) then failures[#failures + 1] = label .. ": kept" end
    registry[key] = value
    limits.setbudget(50)
    T.expect_error(failures, label .. ": budget", "match budget exceeded (50 backtracks)",
                   match, EXPONENTIAL, ("a"):rep(16))
    registry[key] = value
    limits.setmaxstack(500)
    if limits.getmaxstack() ~= 500 or limits.getbudget() ~= nil then
      failures[#failures + 1] = label .. ": settings made after it"
    end
    limits.setbudget(nil)
    limits.setmaxstack(400)
    -- The value itself was not written.
    if q.type(value) == "pattern" then
      local n = match(value, ("x"):rep(60))
      if n == nil then failures[#failures + 1] = label .. ": pattern changed" end
    end
    if match(probe, "xyy") ~= 4 then failures[#failures + 1] = label .. ": later match" end
  end
  T.report(failures)
end

-- A match under a budget whose match-time capture replaces the record: the
-- run's record may be freed by then, and the match ends with an error.
function TestHostileRegistry:test_limits_record_replaced_during_a_match()
  local key = limits_key()
  local failures = {}
  for i, value in ipairs({ newproxy(false), P(("x"):rep(10)), "record" }) do
    limits.setbudget(100000)
    local p = Cmt(P(true), function()
      registry[key] = value
      collectgarbage()
      collectgarbage()
      return true
    end) * EXPONENTIAL
    T.expect_error(failures, "value " .. i, "match state changed by a function it called",
                   match, p, ("a"):rep(10))
    lu.assertNil(limits.getbudget())
  end
  limits.setbudget(nil)
  T.report(failures)
end

-- The slots of match's frame, which a function that the match calls (a
-- match-time capture's, a function capture's, a fold's) can read and write
-- with debug.getlocal and debug.setlocal, at level 2: the pattern, the
-- subject, init, the argument, the value cache, the capture list, the
-- environment table, then what the run anchors above them (the dispatch
-- tables, the memo, the entries past the frame's, a string capture's
-- buffer, a table capture's table).  Each case's function replaces one slot
-- once, with each value below, and collects the garbage.  A slot that the
-- match reads through ends it with an error or leaves the result as it was
-- (the pattern and a list still in match's frame are not read after the
-- match); those that a running match reads through (the pattern, the
-- subject, the list, the environment) and every userdata or table above
-- them always end it with the error.  Any other slot (a value on its way to
-- a function) leaves a result or an error, never a crash (make test-asan
-- runs these too).
TestHostileSlots = {}

local STATE_CHANGED = "match state changed by a function it called"

local function replacement_values()
  return { { "nil", nil }, { "false", false }, { "proxy", newproxy(false) }, { "pattern", P"x" },
           { "string", "other" }, { "table", {} }, { "7", 7 } }
end

-- The cases: build(f) makes the pattern with f as the function called.
-- extra: the argument given to match after init.
local function slot_cases()
  local Cs, Ct, Cf, Cc, Cg, V = q.Cs, q.Ct, q.Cf, q.Cc, q.Cg, q.V
  local choice = P"a0"
  for i = 1, 40 do choice = choice + P(string.char(96 + i % 26, 65 + i % 20)) end
  local memo_rules = { "S", S = V"A" * V"A" * V"A", A = C(P"a") }
  return {
    { "match-time capture, list in the frame", running = true,
      build = function(f) return C(P"a") * Cmt(P"b", f) * C(P"c") end, subject = "abc" },
    { "match-time capture, grown list", running = true,
      build = function(f) return C(P(1))^700 * Cmt(P(true), f) * C(P(1))^100 end,
      subject = ("x"):rep(900) },
    { "match-time capture with an argument", running = true,
      build = function(f) return Cmt(P"a", f) * q.Carg(1) end, subject = "ab", extra = "arg" },
    { "match-time capture, dispatch tables", running = true,
      build = function(f) return C(choice) * Cmt(P(true), f) * C(choice) end, subject = "bCa0" },
    { "match-time capture after a memoised rule", running = true,
      build = function(f)
        local g = limits.memoize({ "S", S = V"A" * Cmt(P(true), f) * V"A", A = C(P"a") }, { "A" })
        return g
      end, subject = "aa" },
    { "match-time capture, entries past the frame's", running = true,
      setup = function() limits.setmaxstack(2000) end,
      build = function(f)
        return P{ "S", S = "(" * V"S" * ")" + Cmt(P"x", f) } * C(P(true))
      end, subject = ("("):rep(500) .. "x" .. (")"):rep(500) },
    { "match-time capture's nested function",
      build = function(f) return Cmt(C(P"a") / f, function(_, i, v) return i, v end) end,
      subject = "ab" },
    { "function capture",
      build = function(f) return C(P"a") / f * C(P"b") end, subject = "ab" },
    { "function capture in a table capture",
      build = function(f) return Ct(C(P"a") * (C(P"b") / f) * Cg(C(P"c"), "k")) end,
      subject = "abc" },
    { "function capture in a named group",
      build = function(f) return Ct(Cg(C(P"a") / f, "k") * C(P"b")) end, subject = "ab" },
    { "function capture in a substitution",
      build = function(f) return Cs(P(("x"):rep(300)) * (C(P"a") / f) * P"b") end,
      subject = ("x"):rep(300) .. "ab" },
    { "function capture in a string capture",
      build = function(f) return (C(P"a") * (C(P"b") / f)) / ("%2-%1-%0"):rep(2) end,
      subject = "ab" },
    { "fold",
      build = function(f) return Cf(C(P"a") * C(P"b") * C(P"c"), f) end, subject = "abc" },
    { "query with an __index function",
      build = function(f) return C(P"a") / setmetatable({}, { __index = f }) * C(P"b") end,
      subject = "ab" },
    { "constant after a function capture",
      build = function(f) return C(P"a") / f * Cc("k", 2) end, subject = "ab" },
  }
end

-- A function for the case that replaces slot n with value at its first call
-- (counted in calls) and then returns what a plain function would.
local function replacing(n, value, calls)
  return function(...)
    calls[1] = calls[1] + 1
    if calls[1] == 1 and n ~= nil then
      debug.setlocal(2, n, value)
      collectgarbage()
      collectgarbage()
      for i = 1, 50 do local _ = { ("y"):rep(i) } end
    end
    local a, b = ...
    if type(a) == "table" then return b end  -- an __index
    if type(a) == "string" and type(b) == "number" then return b end  -- a match-time capture
    if select("#", ...) == 2 and type(b) == "string" then return a .. b end  -- a fold
    return a
  end
end

-- The slots of match's frame seen from the case's function, at its first call.
local function frame_of(case)
  local seen = {}
  local p = case.build(function(...)
    if #seen == 0 then
      for n = 1, 200 do
        local name, v = debug.getlocal(2, n)
        if name == nil then break end
        seen[n] = { type = type(v), pattern = q.type(v) == "pattern" }
      end
    end
    return replacing(nil, nil, { 1 })(...)
  end)
  local r = { pcall(match, p, case.subject, 1, case.extra) }
  return seen, r
end

function TestHostileSlots:test_every_slot_replaced_from_a_function()
  local failures = {}
  for _, case in ipairs(slot_cases()) do
    if case.setup then case.setup() end
    local frame, first = frame_of(case)
    lu.assertTrue(#frame >= 6, case[1] .. ": slots seen")
    local want = T.show(first)
    -- The pattern, subject, init, argument, cache, list and environment,
    -- then what lies above them.
    local list, env = 6, 7
    for n = 1, #frame do
      local anchor = n > env and (frame[n].type == "userdata" or frame[n].type == "table")
      local must = anchor or n == 2 or n == env or (case.running and (n == 1 or n == list))
      local relied = must or n == 1 or n == list
      for _, r in ipairs(replacement_values()) do
        local label = case[1] .. ": slot " .. n .. " (" .. frame[n].type .. ") := " .. r[1]
        local calls = { 0 }
        local ok, got = pcall(function()
          return { pcall(match, case.build(replacing(n, r[2], calls)), case.subject, 1, case.extra) }
        end)
        lu.assertTrue(ok, label .. ": " .. tostring(got))
        local raised = got[1] == false and tostring(got[2]):find(STATE_CHANGED, 1, true) ~= nil
        if os.getenv("SLOTS_DEBUG") and not raised and T.show(got) ~= want then
          print(label, T.show(got), want)
        end
        if (must and not raised) or (relied and not raised and T.show(got) ~= want) then
          failures[#failures + 1] = label .. ": " .. T.show(got) .. ", not the error"
        elseif not raised and got[1] == false and type(got[2]) ~= "string" then
          failures[#failures + 1] = label .. ": an error without a message"
        end
      end
    end
    lu.assertEquals(T.show({ pcall(match, case.build(replacing(nil, nil, { 0 })), case.subject, 1,
                                    case.extra) }), want, case[1] .. ": again")
    limits.setmaxstack(400)
  end
  T.report(failures)
end

-- A function that empties the environment table of the pattern whose
-- string capture is being built, then collects: the format, read from that
-- table, may be gone, and the capture ends with an error.
function TestHostileSlots:test_format_taken_from_the_environment_table()
  local fmt = "%2" .. ("-%1"):rep(20)
  local function empty(v)
    local _, env = debug.getlocal(2, 5)
    for k in pairs(env) do env[k] = nil end
    debug.setlocal(2, 3, nil)
    collectgarbage()
    collectgarbage()
    for i = 1, 50 do local _ = { ("z"):rep(18 + i % 3) } end
    return v
  end
  local p = (C(P"a") * (C(P"b") / empty)) / fmt
  fmt = nil
  T.assert_error("emptied environment", STATE_CHANGED, match, p, "ab")
end

-- The verbs' loops run match in their own frame, or call it: a function the
-- match calls reaches the loop's slots at level 2 or 3.  The subject whose
-- bytes a loop copies, the text gsub copies and the table gmatch and split
-- fill are checked after each match of a pattern that calls the script.
function TestHostileSlots:test_verbs_loops_check_their_slots()
  local strings = require "quarn.strings"
  local subject = ("ab"):rep(40)
  local verbs = {
    { "gmatch", function(p) local n = 0 for _ in strings.gmatch(subject, p) do n = n + 1 end return n end,
      reads_subject = false, own = "table" },
    { "split", function(p) return #strings.split(subject, p) end, reads_subject = true, own = "table" },
    { "gsub by a text", function(p) return (strings.gsub(subject, p, "xy")) end,
      reads_subject = true, own = "text" },
  }
  local failures = {}
  for _, verb in ipairs(verbs) do
    for _, level in ipairs({ 2, 3 }) do
      for _, slot in ipairs({ 2, 4 }) do
        for _, r in ipairs(replacement_values()) do
          local label = string.format("%s: level %d slot %d := %s", verb[1], level, slot, r[1])
          local done = false
          local f = function(_, i)
            local info = debug.getinfo(level, "S")
            if not done and info and info.what == "C" and debug.getlocal(level, slot) then
              done = true
              debug.setlocal(level, slot, r[2])
              collectgarbage()
              collectgarbage()
              for k = 1, 50 do local _ = { ("y"):rep(k) } end
            end
            return i
          end
          -- An argument capture makes the loop call match rather than run
          -- it in its frame (level 3 is then the loop's).
          local p = P"a" * Cmt(P(true), f) * (level == 3 and #P"z" * q.Carg(1) + P"b" or P"b")
          local ok, err = pcall(verb[2], p)
          -- What the loop reads through must end in the error; any other
          -- slot changes results only (another table filled, another
          -- subject matched) or ends in an error with a message.
          local read = slot == 2 and (verb.reads_subject or level == 2)
          read = read or (slot == 4 and (verb.own == "text" or type(r[2]) ~= "table"))
          local raised = not ok and tostring(err):find(STATE_CHANGED, 1, true) ~= nil
          lu.assertTrue(done, label .. ": the slot was reached")
          if (read and not raised) or (not ok and type(err) ~= "string") then
            failures[#failures + 1] = label .. ": " .. tostring(ok) .. " " .. tostring(err)
          end
        end
      end
    end
  end
  T.report(failures)
end

T.run()
