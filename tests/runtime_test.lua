-- Match-time captures: the functions given to P and to Cmt run while the
-- machine matches.  Their arguments, the meaning of their results, the
-- values they leave, backtracking over them, match called again from inside
-- them, the loop guard, and errors passing through unchanged.

local T = require "support"
local lu = T.lu
local q = T.quarn

local unpack = unpack or table.unpack
local P, C, Cc, Cg, Cmt, Cp, Ct, Cs, Cb = q.P, q.C, q.Cc, q.Cg, q.Cmt, q.Cp, q.Ct, q.Cs, q.Cb
local match = q.match

-- -- Helpers ----------------------------------------------------------------

local pack = T.pack
local show = T.show
local show_list = T.show_list
local report = T.report
local assert_error = T.assert_error

-- Lists of values that are the same: each element equal to the other (a
-- table only to the same table).
local function same_list(a, b) return T.same_list(a, b, T.identical) end

local function assert_values(label, got, want) T.assert_values(label, got, want, T.identical) end

-- -- Arguments --------------------------------------------------------------

TestRuntimeArguments = {}

-- The function receives the subject, the 1-based position after the match
-- of its pattern, and the values of the nested captures, or else the
-- matched text.
function TestRuntimeArguments:testArguments()
  local seen
  local function record(...) seen = pack(...); return true end
  local cases = {
    { "P'ab' * P(f)", P"ab" * P(record), pack("abc"), pack("abc", 3, "") },
    { "P(f)", P(record), pack("abc", 2), pack("abc", 2, "") },
    { "Cmt(P'ab', f)", Cmt(P"ab", record), pack("xabc", 2), pack("xabc", 4, "ab") },
    { "Cmt(P'ab' * P'c'^0, f)", Cmt(P"ab" * P"c"^0, record), pack("abccd"), pack("abccd", 5, "abcc") },
    { "Cmt(C'a' * C'b', f)", Cmt(C"a" * C"b", record), pack("ab"), pack("ab", 3, "a", "b") },
    { "Cmt(Cc(nil) * Cc(false), f)", Cmt(Cc(nil) * Cc(false), record), pack("z"), pack("z", 1, nil, false) },
    { "Cmt(C(P'a'^0) * Cp(), f)", Cmt(C(P"a"^0) * Cp(), record), pack("aa"), pack("aa", 3, "aa", 3) },
    { "Cmt(Cg(C'a', 'n'), f)", Cmt(Cg(C"a", "n"), record), pack("a"), pack("a", 2, "a") },
    { "Cmt(P'a' / function() end, f)", Cmt(P"a" / function() end, record), pack("a"), pack("a", 2, "a") },
    { "Cmt(Cmt(P'a', g), f)", Cmt(Cmt(P"a", function() return true, "inner" end), record),
      pack("a"), pack("a", 2, "inner") },
    { "Cg(C'a', 'x') * Cmt(P'b' * Cb'x', f)", Cg(C"a", "x") * Cmt(P"b" * Cb"x", record),
      pack("ab"), pack("ab", 3, "a") },
  }
  local bad = {}
  for _, c in ipairs(cases) do
    seen = nil
    match(c[2], unpack(c[3], 1, c[3].n))
    if seen == nil then
      bad[#bad + 1] = c[1] .. ": the function was not called"
    elseif not same_list(seen, c[4]) then
      bad[#bad + 1] = string.format("%s on %s: arguments %s, expected %s", c[1],
                                    show_list(c[3]), show_list(seen), show_list(c[4]))
    end
  end
  report(bad)
  -- a table capture nested inside arrives as the table itself
  local got
  match(Cmt(Ct(C"a" * C"b"), function(s, i, t) got = t; return true end), "ab")
  lu.assertEquals(got, { "a", "b" })
end

-- -- Results ----------------------------------------------------------------

TestRuntimeResults = {}

-- Cmt(P'ab', f) * C(P(1)^0) on 'abcd': the function runs at position 3, and
-- what follows shows where the match went on.
function TestRuntimeResults:testProtocol()
  local invalid = "invalid position returned by match-time capture"
  local cases = {
    { "nothing", pack(), pack(nil) },
    { "nil", pack(nil), pack(nil) },
    { "false", pack(false), pack(nil) },
    { "false, 'x'", pack(false, "x"), pack(nil) },
    { "nil, 'x'", pack(nil, "x"), pack(nil) },
    { "true", pack(true), pack("cd") },
    { "3", pack(3), pack("cd") },
    { "4", pack(4), pack("d") },
    { "5", pack(5), pack("") },
    { "'4'", pack("4"), pack("d") },
    { "true, 'x', nil, 'z'", pack(true, "x", nil, "z"), pack("x", nil, "z", "cd") },
    { "4, 'v'", pack(4, "v"), pack("v", "d") },
    { "5, false", pack(5, false), pack(false, "") },
    { "true, nil", pack(true, nil), pack(nil, "cd") },
    { "6", pack(6), err = invalid },
    { "2", pack(2), err = invalid },
    { "1", pack(1), err = invalid },
    { "0", pack(0), err = invalid },
    { "-1", pack(-1), err = invalid },
    { "{}", pack({}), err = invalid },
    { "'x'", pack("x"), err = invalid },
    { "function", pack(print), err = invalid },
    { "0, 'v'", pack(0, "v"), err = invalid },
  }
  local bad = {}
  for _, c in ipairs(cases) do
    local ret = c[2]
    local p = Cmt(P"ab", function() return unpack(ret, 1, ret.n) end) * C(P(1)^0)
    local label = "a function returning " .. c[1]
    if c.err then
      T.expect_error(bad, label, c.err, match, p, "abcd")
    else
      T.expect_results(bad, label, c[3], T.identical, match, p, "abcd")
    end
  end
  report(bad)
end

-- A numeric string is a position; P(f) alone runs at the current position.
function TestRuntimeResults:testPositionsFromP()
  lu.assertEquals(match(P(function() return "3" end) * C(1), "abc"), "c")
  lu.assertEquals(match(P(function(s, i) return i + 1 end) * C"b", "xb"), "b")
  lu.assertEquals(match(P(function(s) return #s + 1 end), "hello"), 6)
  lu.assertEquals(match(P"he" * P(function() return true end), "hello"), 3)
  assert_error("P(f) returning #s + 2", "invalid position returned by match-time capture",
               match, P(function(s) return #s + 2 end), "hello")
  assert_error("P(f) returning a position before the current one",
               "invalid position returned by match-time capture",
               match, P"a" * P(function(s, i) return i - 1 end), "ab")
end

-- The values returned after the first result replace the captures nested
-- in the match-time capture; a bare position leaves no value at all.
function TestRuntimeResults:testValuesReplaceNestedCaptures()
  assert_values("Cmt(C'a' * C'b', return i) * C(1)",
                pack(match(Cmt(C"a" * C"b", function(s, i) return i end) * C(1), "abc")),
                pack("c"))
  assert_values("Cmt(C'a', return true, upper)",
                pack(match(Cmt(C"a", function(s, i, a) return true, a:upper() end), "a")),
                pack("A"))
  assert_values("C(Cmt(P'ab', ...))",
                pack(match(C(Cmt(P"ab", function(s, i, m) return true, m:upper() end)), "ab")),
                pack("ab", "AB"))
  lu.assertEquals(match(Ct(Cmt(P"a", function() return true, 1, 2 end) * C(1)), "ab"),
                  { 1, 2, "b" })
  local t = match(Ct(Cmt(P"a", function() return true, 1, nil, 3 end) * C(1)), "ab")
  lu.assertEquals(t, { 1, nil, 3, "b" })
  -- values inside a substitution and a string capture
  lu.assertEquals(match(Cs(P"x" * Cmt(P"ab", function() return true, "AB" end) * P"y"), "xaby"),
                  "xABy")
  lu.assertEquals(match(Cmt(P"ab", function() return true, "v", "w" end) / "%1-%0", "ab"), "v-ab")
end

-- Functions run when the machine reaches them, before any capture value is
-- computed; function captures run afterwards.
function TestRuntimeResults:testRunsDuringTheMatch()
  local log = {}
  local p = (P"a" / function() log[#log + 1] = "function" end)
      * Cmt(P"b", function() log[#log + 1] = "match-time b"; return true end)
      * Cmt(P"c", function() log[#log + 1] = "match-time c"; return true end)
  match(p, "abc")
  lu.assertEquals(log, { "match-time b", "match-time c", "function" })
  -- a match-time capture that fails stops the match there: later ones never run
  log = {}
  p = Cmt(P"a", function() log[#log + 1] = "first"; return false end)
      * Cmt(P(true), function() log[#log + 1] = "second"; return true end)
  lu.assertNil(match(p, "a"))
  lu.assertEquals(log, { "first" })
end

-- -- Backtracking -----------------------------------------------------------

TestRuntimeBacktracking = {}

function TestRuntimeBacktracking:testDiscardedValuesNeverAppear()
  local calls = 0
  local gone = Cmt(P"a", function() calls = calls + 1; return true, "gone" end)
  assert_values("(Cmt * 'x') + C'ab'", pack(match(gone * "x" + C"ab", "ab")), pack("ab"))
  lu.assertEquals(calls, 1)
  -- the last, failing repetition drops its value
  calls = 0
  local step = Cmt(P"a", function(s, i) calls = calls + 1; return true, i end) * "b"
  assert_values("(Cmt * 'b')^0 on 'ababa'", pack(match(step^0, "ababa")), pack(2, 4))
  lu.assertEquals(calls, 3)
  -- a not-predicate drops everything; an and-predicate keeps the values
  assert_values("-(Cmt * 'x') * C(1)", pack(match(-(gone * "x") * C(1), "ab")), pack("a"))
  local kept = Cmt(P"a", function() return true, "kept" end)
  assert_values("#Cmt * C(1)", pack(match(#kept * C(1), "a")), pack("kept", "a"))
  -- values of a choice that failed later inside a table capture
  local t = match(Ct((Cmt(P(1), function(s, i) return true, i end) * P"!" + C(1))^0), "ab!c")
  lu.assertEquals(t, { "a", 3, "c" })
end

-- -- Many values and the capture list -----------------------------------------

TestRuntimeManyValues = {}

local function thousand()
  local t = {}
  for i = 1, 1000 do t[i] = i end
  return t
end

function TestRuntimeManyValues:testThousandValues()
  local values = thousand()
  local p = Cmt(P(true), function() return true, unpack(values) end)
  local r = pack(match(p, ""))
  lu.assertEquals(r.n, 1000)
  lu.assertEquals(r[1], 1)
  lu.assertEquals(r[1000], 1000)
  -- the list grows after the values, and more captures follow them
  local t = match(Ct(p * C(1)^0), ("a"):rep(700))
  lu.assertEquals(#t, 1700)
  lu.assertEquals(t[1000], 1000)
  lu.assertEquals(t[1001], "a")
  lu.assertEquals(t[1700], "a")
  -- captures before the values, too
  t = match(Ct(C(1)^0 * Cmt(P(true), function() return true, unpack(values) end)),
            ("b"):rep(300))
  lu.assertEquals(#t, 1300)
  lu.assertEquals(t[300], "b")
  lu.assertEquals(t[301], 1)
  lu.assertEquals(t[1300], 1000)
end

-- Values added when the list is just below, at or above its first size.
function TestRuntimeManyValues:testValuesAroundTheFirstGrowth()
  local p = Ct(C"a"^0 * Cmt(P"!", function() return true, "x", "y", "z" end) * C(1)^0)
  for _, n in ipairs { 594, 595, 596, 597, 598, 599, 600, 601, 1196, 1197, 1198 } do
    local t = match(p, ("a"):rep(n) .. "!bc")
    lu.assertEquals(#t, n + 5, "with " .. n .. " captures before")
    lu.assertEquals(t[n], "a")
    lu.assertEquals(t[n + 1], "x")
    lu.assertEquals(t[n + 3], "z")
    lu.assertEquals(t[n + 5], "c")
  end
end

-- Every match-time capture leaves its values on the Lua stack until match
-- returns; thousands of them fit, but the stack is not endless.
function TestRuntimeManyValues:testValuesPileUp()
  local each = Cmt(P(1), function(s, i) return true, i end)
  local t = match(Ct(each^0), ("a"):rep(2000))
  lu.assertEquals(#t, 2000)
  lu.assertEquals(t[2000], 2001)
  local ten = Cmt(P(1), function() return true, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 end)
  t = match(Ct(ten^0), ("a"):rep(100))
  lu.assertEquals(#t, 1000)
  assert_error("ten values per character over 2000 characters", "too many runtime captures",
               match, ten^0, ("a"):rep(2000))
  -- the library is fine afterwards
  lu.assertEquals(match(C(1), "z"), "z")
end

-- A function that returns nearly as many values as a C function may hold
-- leaves the machine at the edge of the Lua stack: growing the capture list
-- and naming a stray rule reference each need a slot more, and each must
-- say so instead of writing past the stack.
function TestRuntimeManyValues:testValuesAtTheEdgeOfTheLuaStack()
  local seen = {}
  for n = 7980, 7997 do
    local ret = { true }
    for i = 2, n + 1 do ret[i] = i end
    local p = Cmt(P"a", function() return unpack(ret, 1, n + 1) end) * q.V"x"
    local ok, err = pcall(match, p, "a")
    lu.assertFalse(ok, n .. " values")
    err = tostring(err)
    local kind = err:find("stack overflow (reference to a rule outside a grammar)", 1, true)
                   and "no room to name the rule"
                 or err:find("stack overflow (too many captures)", 1, true) and "no room to grow"
                 or err:find("reference to rule 'x' outside a grammar", 1, true) and "named"
                 or err:find("too many results to unpack", 1, true) and "unpack"
    lu.assertNotNil(kind, n .. " values: " .. err)
    seen[kind] = true
  end
  -- the sweep crosses every edge
  for _, kind in ipairs { "named", "no room to name the rule", "no room to grow", "unpack" } do
    lu.assertTrue(seen[kind], "no case ended with " .. kind)
  end
  lu.assertEquals(match(C(1), "z"), "z")
end

-- A capture record numbers the stack slot of a match-time value in 16 bits.
-- A function may still return more values than that (built here as
-- arguments of tail calls, which no C function limits): the records of the
-- values past slot 32767 are never read, because no capture can be
-- evaluated with the stack that high.  Dropped by backtracking they change
-- nothing; kept, evaluating them runs out of stack room.  LuaJIT's whole
-- stack (65,500 slots) does not reliably hold the two copies of the values
-- that building and returning them take, so there only Lua 5.1 reaches
-- those slots.
function TestRuntimeManyValues:testValuesPastSixteenBitSlots()
  lu.skipIf(rawget(_G, "jit") ~= nil, "LuaJIT cannot return 32,780 values")
  local function values(n, ...)
    if n == 0 then return true, ... end
    return values(n - 1, n, ...)
  end
  local more = Cmt(P(1), function() return values(32780) end)
  lu.assertEquals(match(more * false + P(1), "ab"), 2)
  assert_error("32780 values kept", "stack overflow (too many captures)", match, more, "ab")
  lu.assertEquals(match(C(1), "z"), "z")
end

-- -- Loops ------------------------------------------------------------------

TestRuntimeLoops = {}

-- A repetition whose body went through a match-time capture and got back to
-- where the iteration began would loop forever: it is refused at run time.
function TestRuntimeLoops:testLoopThatNeverAdvances()
  local always = function() return true end
  local ok, p = pcall(function() return P(always)^0 end)
  lu.assertTrue(ok, "building P(f)^0 raised " .. tostring(p))
  assert_error("match(P(f)^0, 'x')", "loop body may accept empty string", match, p, "x")
  assert_error("match(P(f)^0, '')", "loop body may accept empty string", match, p, "")
  -- the first repetition advances, the second does not
  assert_error("match((P(f) * P'a'^0)^0, 'aab')", "loop body may accept empty string",
               match, (P(always) * P"a"^0)^0, "aab")
  assert_error("match(Cmt(P'a'^0, f)^0, 'aab')", "loop body may accept empty string",
               match, Cmt(P"a"^0, always)^0, "aab")
end

function TestRuntimeLoops:testLoopsThatAdvanceOrStop()
  local step = function(s, i) if i <= #s then return i + 1 end return false end
  lu.assertEquals(match(P(step)^0, "abc"), 4)
  lu.assertEquals(match(P(function() return false end)^0, "x"), 1)
  lu.assertEquals(match(Cmt(P"a", function() return true end)^0, "aaab"), 4)
  lu.assertEquals(match((P(function() return true end) * "a")^0, "aab"), 3)
  lu.assertEquals(match(P(step)^2 * -1, "ab"), 3)
  lu.assertNil(match(P(step)^3, "ab"))
end

-- -- Re-entrance ------------------------------------------------------------

TestRuntimeReentrance = {}

function TestRuntimeReentrance:testMatchFromInsideAMatch()
  -- another pattern
  local digits = Ct(C(1)^0)
  local p = Cmt(C(q.R"09"^1), function(s, i, d) return true, #match(digits, d) end) * C(1)
  assert_values("Cmt calling match on another pattern", pack(match(p, "1234x")), pack(4, "x"))
  -- the same pattern, balancing parentheses
  local paren
  paren = P"(" * (P")" + Cmt(P(true), function(s, i)
    local e = match(paren, s, i)
    if e and s:sub(e, e) == ")" then return e + 1 end
    return false
  end))
  lu.assertEquals(match(paren, "((()))x"), 7)
  lu.assertEquals(match(paren, "()"), 3)
  lu.assertNil(match(paren, "(()"))
  -- the same pattern with captures pending in the outer run
  local rec
  rec = C"a" * Cmt(P(true), function(s, i)
    if i <= #s then return true, match(rec, s, i) end
    return true
  end)
  assert_values("C'a' * Cmt(match(same pattern))", pack(match(rec, "aaa")), pack("a", "a", "a"))
  -- fifty levels deep
  local depth = 0
  local deep
  deep = Cmt(P(true), function(s)
    depth = depth + 1
    if depth < 50 then return true, match(deep, s) end
    return true, depth
  end)
  assert_values("fifty nested matches", pack(match(deep, "x")), pack(50))
  -- from a function capture, while values are being computed
  local again
  again = C(1) / function(c)
    if c == "x" then return "X" end
    return match(again, "x"), c
  end
  assert_values("function capture calling match on its own pattern",
                pack(match(again, "a")), pack("X", "a"))
end

function TestRuntimeReentrance:testInnerErrorCaughtByTheOuterFunction()
  local inner = Cmt(P(true), function() error("inner failure", 0) end)
  local p = Cmt(P(true), function(s)
    local ok, err = pcall(match, inner, s)
    return true, ok, err
  end) * C(1)
  assert_values("outer match after an inner error", pack(match(p, "x")),
                pack(false, "inner failure", "x"))
end

-- A match-time capture that calls match on its own pattern without end
-- must end in a Lua error.  Run in a child so that a crash shows as one.
function TestRuntimeReentrance:testUnboundedReentrance()
  local out = T.listing [[
    local p
    p = quarn.Cmt(quarn.P(true), function(s, i) return quarn.match(p, s, i) ~= nil end)
    local ok, err = pcall(quarn.match, p, "x")
    io.write(tostring(ok), "\n", type(err), "\n", tostring(err))
  ]]
  local ok, kind = out:match("^(%a+)\n(%a+)\n")
  lu.assertEquals(ok, "false", "unbounded re-entrance: " .. out)
  lu.assertEquals(kind, "string", "unbounded re-entrance: " .. out)
  -- through P(f) as well, with a repetition in between
  out = T.listing [[
    local p
    p = quarn.P"a"^0 * quarn.P(function(s, i) return quarn.match(p, s) ~= nil end)
    local ok, err = pcall(quarn.match, p, "aaa")
    io.write(tostring(ok))
  ]]
  lu.assertEquals(out, "false")
end

-- -- Errors -----------------------------------------------------------------

TestRuntimeErrors = {}

-- Errors raised by the script's functions leave match unchanged: the same
-- value, not a copy or a text.
function TestRuntimeErrors:testErrorsPassThrough()
  local value = { "error value" }
  local function raise() error(value) end
  local called = false
  local cases = {
    { "Cmt(P'a', raise)", Cmt(P"a", raise), "a" },
    { "P(raise)", P"a" * P(raise), "a" },
    { "Cmt(P'a' / raise, f)", Cmt(P"a" / raise, function() called = true; return true end), "a" },
    { "P'a' / raise", P"a" / raise, "a" },
    { "Cf(C'a' * C'b', raise)", q.Cf(C"a" * C"b", raise), "ab" },
    { "P'a' / raising __index", P"a" / setmetatable({}, { __index = raise }), "a" },
    { "Cs(P'a' / raise)", Cs(P"a" / raise), "a" },
    { "(P'a' / raise) / '%1'", (P"a" / raise) / "%1", "a" },
    { "Cg(P'a' / raise, 'g') * Cb'g'", Cg(P"a" / raise, "g") * Cb"g", "a" },
    { "Ct(Cmt(P'a', raise)^0)", Ct(Cmt(P"a", raise)^0), "aaa" },
  }
  local bad = {}
  for _, c in ipairs(cases) do
    local ok, err = pcall(match, c[2], c[3])
    if ok then
      bad[#bad + 1] = c[1] .. ": no error"
    elseif not rawequal(err, value) then
      bad[#bad + 1] = c[1] .. ": the error value changed into " .. show(err)
    end
  end
  report(bad)
  lu.assertFalse(called, "the match-time function ran although its nested captures failed")
  -- a string error keeps its text exactly
  local ok, err = pcall(match, Cmt(P"a", function() error("plain text", 0) end), "a")
  lu.assertFalse(ok)
  lu.assertEquals(err, "plain text")
  -- the library keeps working after errors
  lu.assertEquals(match(Cmt(C"a", function(s, i, a) return true, a end), "a"), "a")
end

-- Errors of the library itself inside a match-time capture's nested
-- captures end the match too.
function TestRuntimeErrors:testLibraryErrorsInsideNestedCaptures()
  assert_error("Cmt(Cb'missing', f)", "back reference 'missing' not found",
               match, Cmt(Cb"missing", function() return true end), "")
  assert_error("Cmt(Carg(1), f)", "reference to absent argument #1",
               match, Cmt(q.Carg(1), function() return true end), "")
  assert_error("Cmt(P'a' / '%2', f)", "invalid capture index (2)",
               match, Cmt(P"a" / "%2", function() return true end), "a")
end

T.run()
