-- quarn.limits.memoize: grammars whose chosen rules the machine memoises.
-- The exponential grammar in linear time; results equal to the unmemoised
-- grammar's with captures of every kind inside memoised rules; the marks kept
-- by the operators (the backtracks a budget counts are the witness: no
-- timing); refusals with their messages; the memory bound; errors that leave
-- nothing behind; the listing; the budget and the stack at their limits.
-- Every test leaves the limits at their defaults.
local T = require "support"
local quarn = T.quarn
local lu = T.lu
local limits = require "quarn.limits"
local diagnose = require "quarn.diagnose"

local P, R, S, V, C, Cc, Cmt, Cp, Ct, Cg, Cb, Cf, Cs, Carg =
  quarn.P, quarn.R, quarn.S, quarn.V, quarn.C, quarn.Cc, quarn.Cmt, quarn.Cp, quarn.Ct,
  quarn.Cg, quarn.Cb, quarn.Cf, quarn.Cs, quarn.Carg
local match, memoize = quarn.match, limits.memoize
local unpack = unpack or table.unpack

local DEFAULT_MEMO = 64 * 2 ^ 20
local BUDGET = "match budget exceeded"
local PENDING = "too many pending calls/choices"

local function restore_defaults()
  limits.setmaxstack(400)
  limits.setbudget(nil)
  limits.setmaxmemo(DEFAULT_MEMO)
end

-- The grammar that retries its rule at the same position: each level tries
-- S twice before giving up on both (2^n calls unmemoised).
local function exponential()
  return { "S", S = P"a" * V"S" * "b" + P"a" * V"S" * "c" + P"" }
end

-- Every string over `letters` of length 0 to n.
local function subjects(letters, n)
  local out, level = { "" }, { "" }
  for _ = 1, n do
    local next_level = {}
    for _, s in ipairs(level) do
      for i = 1, #letters do next_level[#next_level + 1] = s .. letters:sub(i, i) end
    end
    for _, s in ipairs(next_level) do out[#out + 1] = s end
    level = next_level
  end
  return out
end

-- match's results, or its error as { error = message }.
local function outcome(p, ...)
  local r = T.pack(pcall(match, p, ...))
  if not r[1] then return { error = tostring(r[2]) } end
  return T.pack(unpack(r, 2, r.n))
end

-- The least budget under which p matches s without raising (the backtracks
-- the match makes, or 1 for none: a budget of 0 is none), searched up to
-- `most`; nil past it.
local function backtracks(p, s, most)
  local lo, hi = 1, most
  limits.setbudget(hi)
  local ok = pcall(match, p, s)
  limits.setbudget(nil)
  if not ok then return nil end
  while lo < hi do
    local mid = math.floor((lo + hi) / 2)
    limits.setbudget(mid)
    ok = pcall(match, p, s)
    limits.setbudget(nil)
    if ok then hi = mid else lo = mid + 1 end
  end
  return lo
end

-- -- The exponential grammar ---------------------------------------------------

TestExponential = {}
TestExponential.tearDown = restore_defaults

function TestExponential:test_long_subjects_match()
  -- Three entries a level: the choice, the call, and the first check's
  -- choice below it.
  limits.setmaxstack(10000)
  local g = memoize(exponential())
  local cases = {
    { ("a"):rep(1000), 1 }, { ("a"):rep(1000) .. ("b"):rep(1000), 2001 },
    { ("a"):rep(1000) .. ("c"):rep(1000), 2001 }, { ("a"):rep(1000) .. ("bc"):rep(500), 2001 },
  }
  for _, c in ipairs(cases) do lu.assertEquals(match(g, c[1]), c[2], #c[1] .. " bytes") end
end

-- Linear: two backtracks a level (each rule's first check fails once at the
-- end, then each level's retry finds its rule's failure), where the
-- grammar unmemoised needs millions for 22 a's.
function TestExponential:test_backtracks_grow_linearly()
  local g, plain = memoize(exponential()), P(exponential())
  limits.setmaxstack(100000)
  local counts = {}
  for _, n in ipairs({ 10, 20, 30, 2000 }) do counts[n] = backtracks(g, ("a"):rep(n), 100 * n) end
  for n, count in pairs(counts) do lu.assertEquals(count, 2 * n, n .. " a's") end
  limits.setbudget(100000)
  T.assert_error("unmemoised", BUDGET, match, plain, ("a"):rep(22))
  lu.assertEquals(match(g, ("a"):rep(22)), 1)
end

function TestExponential:test_results_equal_the_unmemoised_grammar()
  local g, plain = memoize(exponential()), P(exponential())
  local failures = {}
  for _, s in ipairs(subjects("abc", 7)) do
    for _, init in ipairs({ 1, 2 }) do
      local want, got = outcome(plain, s, init), outcome(g, s, init)
      if not T.deep_equal(want, got) then
        failures[#failures + 1] = string.format("%q at %d: %s, memoised %s", s, init,
                                                T.show(want), T.show(got))
      end
    end
  end
  T.report(failures)
end

-- -- Captures inside memoised rules ------------------------------------------------

local function add(a, b) return a + b end
local function join(...) return table.concat({ ... }, ",") end

-- Grammars (as functions making the table afresh) and the rules to memoise
-- (nil: all).  In each the memoised rules are tried again at positions where
-- they ran before, so that their records are copied back.
local CAPTURE_GRAMMARS = {
  { "simple and positions", function()
      return { "S", S = V"X" * "b" + V"X" * "c" + V"X" * Cp(), X = C(P"a" ^ 0) * Cp() }
    end },
  { "nested simple (close records)", function()
      return { "S", S = V"X" * "b" + V"X", X = C(C(P"a") * C(P"a" ^ 0)) }
    end },
  { "long simple (no merge past 254)", function()
      return { "S", S = V"X" * "c" + V"X" * "b" + V"X", X = C(P"a" ^ 0) }
    end, long = true },
  { "capture around a call without records", function()
      return { "S", S = C(V"X") * "b" + C(V"X") * "c" + C(V"X"), X = P"a" ^ 0 * P"b" ^ -1 }
    end, { "X" } },
  { "tables", function()
      return { "S", S = Ct(V"I" * "+" * V"S") + Ct(V"I" * "-" * V"S") + V"I",
               I = Ct(C(R"ab" ^ 1) * Cp()) }
    end },
  { "named groups and back-references", function()
      return { "S", S = V"G" * "c" * Cb"n" + V"G" * "b" * Cb"n" * Cb"n" + V"G",
               G = Cg(C(P"a" ^ 1), "n") * Cg(Cc(1, 2), "m") * Cb"m" }
    end },
  { "anonymous groups", function()
      return { "S", S = Ct(V"G" * "b") + Ct(V"G"), G = Cg(C"a" * C(P"a" ^ 0)) }
    end },
  { "folds", function()
      return { "S", S = Cf(V"N", add) * "c" + Cf(V"N", add),
               N = Cc(0) * (P"a" * Cc(1) + P"b" * Cc(10)) ^ 0 }
    end },
  { "substitutions and strings", function()
      return { "S", S = Cs(V"W" * "c") + Cs(V"W") * Cp(),
               W = (P"a" / "x" + (C"b" / "<%1%0>")) ^ 0 }
    end },
  { "functions and queries", function()
      return { "S", S = V"F" * "c" + V"F" * (C(1) / { a = "A", b = "B" }) + V"F",
               F = (C(P"a" ^ 1) / join) ^ -1 * (C(P"b") / { b = "bee" }) ^ -1 }
    end },
  { "constants and arguments", function()
      return { "S", S = V"K" * "c" + V"K" * "b" + V"K", K = Cc("k", nil) * Carg(1) * C(P"a" ^ 0) }
    end },
  { "predicates", function()
      return { "S", S = #V"X" * V"X" * "c" + -V"X" * C(1) + V"X", X = C(P"a" ^ 1) * Cp() }
    end },
  { "recursion", function()
      return { "S", S = C(P"a" * V"S" * "b") + C(P"a" * V"S" * "c") + Cp() }
    end },
  { "some rules only", function()
      return { "S", S = V"A" * "c" + V"A" * V"B" + V"B",
               A = C(P"a" ^ 0) * V"B", B = Ct(C(P"b" ^ 0)) * Cp() }
    end, { "B" } },
  { "a rule called by a match-time capture's pattern", function()
      return { "S",
               S = Cmt(V"X", function(_, i, ...) return i, select("#", ...) end) * "b" + V"X",
               X = C(P"a" ^ 0) * Cp() }
    end, { "X" } },
}

TestCaptures = {}
TestCaptures.tearDown = restore_defaults

function TestCaptures:test_results_equal_the_unmemoised_grammar()
  local failures = {}
  for _, c in ipairs(CAPTURE_GRAMMARS) do
    local plain, memo = P(c[2]()), memoize(c[2](), c[3])
    local cases = subjects("abc", 6)
    if c.long then
      cases[#cases + 1] = ("a"):rep(300) .. "c"
      cases[#cases + 1] = ("a"):rep(254) .. "b"
      cases[#cases + 1] = ("a"):rep(255)
    end
    for _, s in ipairs(cases) do
      for _, init in ipairs({ 1, 2, -1 }) do
        local want, got = outcome(plain, s, init, "arg"), outcome(memo, s, init, "arg")
        if not T.deep_equal(want, got) then
          failures[#failures + 1] = string.format("%s: %q at %d: %s, memoised %s", c[1], s, init,
                                                  T.show(want), T.show(got))
        end
      end
    end
  end
  T.report(failures)
end

-- A match of a memoised grammar from a match-time capture of another has a
-- memo of its own.
function TestCaptures:test_matches_within_matches()
  local inner = memoize(exponential())
  local function build(g)
    return { "S", S = Cmt(V"X", function(_, i, x) return match(g, x) ~= nil and i, match(g, x) end)
                      * "b" + V"X" * Cp(), X = C(P"a" ^ 0) }
  end
  local memo, plain = memoize(build(inner), { "X" }), P(build(P(exponential())))
  for _, s in ipairs(subjects("ab", 6)) do
    lu.assertEquals(outcome(memo, s), outcome(plain, s), s)
  end
end

-- -- The marks and the operators -----------------------------------------------------

-- The operators on the memoised grammar keep its marks: under a budget the
-- unmemoised form runs out on 22 a's, the memoised one does not.
function TestCaptures:test_operators_keep_the_marks()
  local builders = {
    { "itself", function(g) return g end },
    { "g * -1", function(g) return g * -1 end },
    { "'x' + g", function(g) return "x" + g end },
    { "g^1", function(g) return (g * "d") ^ 1 end },
    { "-g", function(g) return -(g * "d") end },
    { "#g", function(g) return #g * 1 end },
    { "C(g)", function(g) return C(g) end },
    { "g / f", function(g) return g / function() return "f" end end },
    { "g - 'b'", function(g) return g - "b" end },
    { "a rule of a grammar", function(g) return P{ "T", T = V"U" * V"U" + "x", U = g } end },
    { "inside a grammar of its own", function(g) return P{ "T", T = g * "d" + g } end },
  }
  local failures = {}
  limits.setmaxstack(10000)
  for _, b in ipairs(builders) do
    local memo, plain = b[2](memoize(exponential())), b[2](P(exponential()))
    local s = ("a"):rep(22)
    local want = outcome(plain, s)
    limits.setbudget(5000)
    local got, over = outcome(memo, s), outcome(plain, s)
    limits.setbudget(nil)
    if not T.deep_equal(got, want) then
      failures[#failures + 1] = b[1] .. ": " .. T.show(want) .. ", memoised " .. T.show(got)
    end
    if not (over.error and over.error:find(BUDGET, 1, true)) then
      failures[#failures + 1] = b[1] .. ": unmemoised under the budget gave " .. T.show(over)
    end
  end
  T.report(failures)
end

-- Only the named rules: a rule left out runs as often as unmemoised.
function TestCaptures:test_only_the_named_rules()
  local function t()
    return { "S", S = V"E" * -1, E = P"a" * V"E" * "b" + P"a" * V"E" * "c" + P"" }
  end
  local s = ("a"):rep(20)
  local plain = backtracks(P(t()), s, 10 ^ 7)
  lu.assertEquals(backtracks(memoize(t(), { "S" }), s, 10 ^ 7), plain)
  lu.assertTrue(backtracks(memoize(t(), { "E" }), s, 10 ^ 7) < 100)
  lu.assertTrue(backtracks(memoize(t()), s, 10 ^ 7) < 100)
  lu.assertEquals(backtracks(memoize(t(), {}), s, 10 ^ 7), plain)
  -- rules by number: the first entry of the table is then a rule itself
  local function numbered() return { V(2) * -1, P"a" * V(2) * "b" + P"a" * V(2) * "c" + P"" } end
  lu.assertEquals(backtracks(P(numbered()), s, 10 ^ 7), plain)
  lu.assertTrue(backtracks(memoize(numbered(), { 2 }), s, 10 ^ 7) < 100)
  lu.assertEquals(backtracks(memoize(numbered(), { 1 }), s, 10 ^ 7), plain)
end

-- -- Refusals ----------------------------------------------------------------------

TestRefusals = {}
TestRefusals.tearDown = restore_defaults

function TestRefusals:test_messages()
  local function mt() return true end
  local cases = {
    { "memoize{ 'S', S = Cmt(P'a', mt) }", "cannot memoize rule 'S': it holds a match-time capture" },
    { "memoize{ 'S', S = P'a' * P(mt) }", "cannot memoize rule 'S': it holds a match-time capture" },
    { "memoize({ 'S', S = V'A' * 'x', A = Cmt(P'a', mt) }, { 'S' })",
      "cannot memoize rule 'S': it calls rule 'A', which holds a match-time capture" },
    -- a tail call is a jump
    { "memoize({ 'S', S = 'x' * V'A', A = 'y' * V'B', B = Cmt(P'a', mt) }, { 'S' })",
      "cannot memoize rule 'S': it calls rule 'B', which holds a match-time capture" },
    { "memoize({ 'S', S = V'A' * 'x', A = P'a', B = Cmt(P'a', mt) * V'S' })",
      "cannot memoize rule 'B': it holds a match-time capture" },
    { "memoize({ 'S', S = V'A' * 'x', A = P'a' }, { 'Q' })",
      "bad argument #2 to 'memoize' (no rule 'Q' in the grammar)" },
    { "memoize({ 'S', S = V'A' * 'x', A = P'a' }, { 'A', 1 })",
      "bad argument #2 to 'memoize' (no rule '1' in the grammar)" },
    { "memoize({ 'S', S = V'A' * 'x', A = P'a' }, { {} })",
      "bad argument #2 to 'memoize' (no rule <a table> in the grammar)" },
    { "memoize('S')", "bad argument #1 to 'memoize' (table expected, got string)" },
    { "memoize(P'a')", "bad argument #1 to 'memoize' (table expected, got userdata)" },
    { "memoize()", "bad argument #1 to 'memoize' (table expected, got no value)" },
    { "memoize({ 'S', S = P'a' }, 'S')", "bad argument #2 to 'memoize' (table expected, got string)" },
    -- the grammar's own errors, as P gives them
    { "memoize{}", "empty grammar" },
    { "memoize{ 'S', S = V'S' * 'a' }", "rule 'S' is left recursive" },
    { "memoize{ 'S', S = V'T' }", "rule 'T' is not defined in given grammar" },
    { "limits.setmaxmemo(-1)", "bad argument #1 to 'setmaxmemo' (bound out of range (0 to 2^53))" },
    { "limits.setmaxmemo(0/0)", "bad argument #1 to 'setmaxmemo' (bound out of range (0 to 2^53))" },
    { "limits.setmaxmemo(2^53 + 2)", "bad argument #1 to 'setmaxmemo' (bound out of range" },
    { "limits.setmaxmemo('x')", "bad argument #1 to 'setmaxmemo' (number expected, got string)" },
  }
  local env = T.env({ limits = limits, memoize = memoize, P = P, V = V, Cmt = Cmt, mt = mt })
  local failures = {}
  for _, c in ipairs(cases) do
    T.expect_error(failures, c[1], c[2], T.eval,
                   "(function() local r = " .. c[1] .. " return r end)()", env)
  end
  T.report(failures)
  lu.assertEquals(limits.getmaxmemo(), DEFAULT_MEMO)
end

-- A match-time capture outside the chosen rules is left alone.
function TestRefusals:test_match_time_captures_elsewhere()
  local function t()
    return { "S", S = Cmt(V"A", function(_, i) return i end) * "b" + V"A" * "c",
             A = C(P"a" ^ 0) }
  end
  local g = memoize(t(), { "A" })
  for _, s in ipairs({ "aab", "aac", "b", "" }) do
    lu.assertEquals(outcome(g, s), outcome(P(t()), s), s)
  end
end

-- -- The memory bound --------------------------------------------------------------

TestMemory = {}
TestMemory.tearDown = restore_defaults

function TestMemory:test_bound()
  lu.assertEquals(limits.getmaxmemo(), DEFAULT_MEMO)
  lu.assertEquals(limits.setmaxmemo(4096), DEFAULT_MEMO)
  lu.assertEquals(limits.getmaxmemo(), 4096)
  limits.setmaxstack(10000)
  local g = memoize(exponential())
  -- The arrays a memo starts with fit; a thousand positions do not.
  lu.assertEquals(match(g, "aabb"), 5)
  T.assert_error("1000 positions", "memo table too large (more than 4096 bytes)", match, g,
                 ("a"):rep(1000))
  -- Records count: each level keeps those of the levels inside it.
  limits.setmaxmemo(2 ^ 20)
  local t = { "S", S = C(P"a" * V"S" * "b") + C(P"a" * V"S" * "c") + P"" }
  local s100 = ("a"):rep(100) .. ("b"):rep(100)
  lu.assertEquals(outcome(memoize(t), s100), outcome(P(t), s100))
  lu.assertEquals(outcome(memoize(t), s100).n, 100)
  T.assert_error("records", "memo table too large (more than 1048576 bytes)", match, memoize(t),
                 ("a"):rep(2000) .. ("b"):rep(2000))
  limits.setmaxmemo(0)
  T.assert_error("no memo at all", "memo table too large (more than 0 bytes)", match, g, "a")
  -- unmemoised matches are not bounded
  lu.assertEquals(match(P(exponential()), "aabc"), 5)
  limits.setmaxmemo(DEFAULT_MEMO)
  lu.assertEquals(match(g, ("a"):rep(1000)), 1)
end

-- Errors inside a memoised match (the bound, a full stack, a function
-- capture's, an error in a coroutine) leave nothing behind: the next match
-- is as before, and the memory goes back to the collector.
function TestMemory:test_errors_leave_nothing_behind()
  local g = memoize(exponential())
  local boom = memoize{ "S", S = (V"X" / function() error("boom") end) * "b" + V"X",
                        X = C(P"a" ^ 1) }
  local ways = {
    { "bound", "memo table too large", function()
        limits.setmaxmemo(8192)
        limits.setmaxstack(10000)
        return match(g, ("a"):rep(300))
      end },
    { "stack", PENDING, function() return match(g, ("a"):rep(300)) end },
    { "function capture", "boom", function() return match(boom, "aab") end },
    { "in a coroutine", "boom", function()
        local co = coroutine.create(function() return match(boom, "aab") end)
        local ok, err = coroutine.resume(co)
        if not ok then error(err, 0) end
      end },
  }
  collectgarbage("collect")
  local before = collectgarbage("count")
  for _, w in ipairs(ways) do
    for _ = 1, 50 do
      T.assert_error(w[1], w[2], w[3])
      restore_defaults()
      lu.assertEquals(match(g, "aaabbb"), 7, w[1])
      lu.assertEquals({ match(boom, "aa") }, { "aa" }, w[1])
    end
  end
  collectgarbage("collect")
  lu.assertTrue(collectgarbage("count") < before + 64, collectgarbage("count") - before)
end

-- -- The listing ---------------------------------------------------------------------

function TestCaptures:test_listing_is_the_grammar_s()
  local out = T.listing([[
    local q = quarn
    local limits = require "quarn.limits"
    local P, V, C, Cp = q.P, q.V, q.C, q.Cp
    local function grammars()
      return {
        { "S", S = P"a" * V"S" * "b" + P"a" * V"S" * "c" + P"" },
        { "S", S = C(V"X") * "b" + V"X" * Cp(), X = P"x" ^ 0 * V"Y", Y = P"y" + "z" },
      }
    end
    for i, t in ipairs(grammars()) do
      for _, p in ipairs({ P(t), limits.memoize(t), P(t) * "b", limits.memoize(t) * "b" }) do
        q.print(p)
        io.write("--\n")
      end
    end
  ]])
  local parts = {}
  for part in out:gmatch("(.-)%-%-\n") do parts[#parts + 1] = part end
  lu.assertEquals(#parts, 8)
  for i = 1, 8, 2 do
    lu.assertStrContains(parts[i], "call")
    lu.assertEquals(parts[i + 1], parts[i])
  end
end

-- -- Limits: the budget, the stack, diagnostic runs ---------------------------------

TestLimits = {}
TestLimits.tearDown = restore_defaults

-- A memoised run makes no more backtracks than the unmemoised one, so every
-- budget the unmemoised run keeps within gives the same results; the same
-- for the stack (a memoised call holds one entry, as a call does).
function TestLimits:test_never_more_than_unmemoised()
  local grammars = {
    exponential,
    function() return { "S", S = V"X" * "b" + V"X" * "c", X = P"a" ^ 0 * P"b" ^ -1 } end,
    function() return { "S", S = (V"X" * "c") ^ 0 * V"X", X = C(S"ab" ^ 1) + Cp() } end,
    -- rules that fail once each, never tried again at their position
    function()
      return { "S", S = V"X" * "b" + V"Y" * "c" + "d", X = "a" * P"b" ^ -1 * "a", Y = "c" * P"d" }
    end,
  }
  local failures = {}
  for i, t in ipairs(grammars) do
    local plain, memo = P(t()), memoize(t())
    for _, s in ipairs(subjects("abcd", 5)) do
      local want = outcome(plain, s)
      local n = backtracks(plain, s, 10 ^ 6)
      limits.setbudget(n)
      local got = outcome(memo, s)
      limits.setbudget(nil)
      if not T.deep_equal(got, want) then
        failures[#failures + 1] = string.format("grammar %d, %q under a budget of %d: %s, memoised %s",
                                                i, s, n, T.show(want), T.show(got))
      end
    end
  end
  T.report(failures)
end

-- The deepest subject the default stack takes unmemoised is taken memoised,
-- and one more level overflows both.
function TestLimits:test_stack_at_its_limit()
  local t = { "S", S = "(" * V"S" * ")" + "(" * V"S" * "]" + "x" }
  local plain, memo = P(t), memoize(t)
  local deepest
  for n = 100, 400 do
    local s = ("("):rep(n) .. "x" .. (")"):rep(n)
    if outcome(plain, s).error then
      deepest = n - 1
      break
    end
  end
  lu.assertNotNil(deepest)
  for _, n in ipairs({ deepest, deepest + 1 }) do
    local s = ("("):rep(n) .. "x" .. (")"):rep(n)
    lu.assertEquals(outcome(memo, s), outcome(plain, s), n)
  end
  lu.assertStrContains(outcome(memo, ("("):rep(deepest + 1) .. "x").error, PENDING)
end

-- Diagnostic runs run the marked calls as calls: the reports are the same.
function TestLimits:test_diagnostic_runs()
  local function t() return { "S", S = V"N" * "+" * V"S" + V"N" * "-" * V"S" + V"N", N = R"09" ^ 1 } end
  for _, s in ipairs({ "1+2-", "12+x", "1-2+3", "+", "" }) do
    lu.assertEquals({ diagnose.failure(memoize(t()), s) }, { diagnose.failure(P(t()), s) }, s)
  end
end

T.run()
