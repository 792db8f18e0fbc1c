-- quarn.peg's directive %memo: which rules a grammar asks to memoise, how
-- the grammar is then built (by quarn.limits.memoize, given the grammar
-- table and the names), and the mistakes it refuses, watched through a
-- stand-in for quarn.limits that records its calls; then the grammars that
-- quarn.limits.memoize itself builds.
local T = require "support"
local lu = T.lu
local q = T.quarn
local peg = require "quarn.peg"
local unpack = unpack or table.unpack

-- Runs f with quarn.limits replaced by `stand_in`, restoring it after.
local function with_limits(stand_in, f)
  local saved = package.loaded["quarn.limits"]
  package.loaded["quarn.limits"] = stand_in
  local ok, err = pcall(f)
  package.loaded["quarn.limits"] = saved
  if not ok then error(err, 0) end
end

-- A stand-in whose memoize records the names it is given (or "all") and
-- builds the grammar as P does.
local function recorder()
  local calls = {}
  local stand_in = {
    memoize = function(t, names)
      lu.assertEquals(type(t), "table")
      calls[#calls + 1] = names and table.concat(names, " ") or "all"
      return q.P(t)
    end,
  }
  return stand_in, calls
end

TestMemo = {}

-- { text, subject, what memoize is given: "all", the names in the order of
-- the rules, or nil when it is not called }
local CASES = {
  { "%memo\nS <- A\nA <- 'a'", "a", "all" },
  { "%memo A\nS <- A\nA <- 'a'", "a", "A" },
  -- anywhere between rules, more than once, a name twice
  { "S <- A B\n%memo B\nA <- 'a'\n%memo A B\nB <- 'b'", "ab", "A B" },
  { "S <- 'a'\n%memo S\n%memo", "a", "all" },
  -- a rule with parameters: each of its instances
  { "S <- L('a') L('b')\nL(X) <- X X\n%memo L", "aabb", "L('a') L('b')" },
  -- automatic whitespace and whole-input matching add a start rule
  { "%memo S\nS <- 'a' 'b'\n%whitespace <- ' '*", " a b", "S", options = { port = true } },
  -- without the directive the grammar is built as always
  { "S <- A\nA <- 'a'", "a", nil },
  -- a name memo and a class %m are no directive
  { "S <- memo\nmemo <- 'a'", "a", nil },
}

function TestMemo:test_the_rules_given_to_memoize()
  local failures = {}
  for _, c in ipairs(CASES) do
    local stand_in, calls = recorder()
    with_limits(stand_in, function()
      local ok, p = pcall(peg.compile, c[1], nil, c.options)
      local got
      if not ok then
        got = "error: " .. tostring(p)
      else
        got = calls[1]
        local plain = peg.compile((c[1]:gsub("%%memo[^\n]*", "")), nil, c.options)
        if q.match(p, c[2]) ~= q.match(plain, c[2]) or q.match(p, c[2]) == nil then
          got = "a grammar that matches otherwise"
        end
      end
      if got ~= c[3] or #calls > 1 then
        failures[#failures + 1] = string.format("%q: expected %s, got %s (%d calls)", c[1],
                                                tostring(c[3]), tostring(got), #calls)
      end
    end)
  end
  T.report(failures)
end

-- The report and trace forms are built without memoisation.
function TestMemo:test_reports_are_made_without_it()
  local stand_in, calls = recorder()
  with_limits(stand_in, function()
    local g = peg.compile("%memo\nS <- A+ !.\nA <- 'a'")
    local _, report = peg.parse(g, "aab")
    lu.assertEquals(report.message,
                    "line 1, column 3: expected 'a' or end of input in S, found 'b'")
    lu.assertEquals(#calls, 1)
  end)
end

function TestMemo:test_mistakes()
  local cases = {
    { "%memo X\nS <- 'a'", "grammar:1:7: %memo names 'X', which is not a rule of the grammar" },
    { "S <- 'a'\n%memo S T", "grammar:2:9: %memo names 'T', which is not a rule of the grammar" },
    { "%memo", "grammar:1:1: a grammar needs a rule to start from" },
    { "'a' %memo", "grammar:1:5: expected an operator or the end of the text, found '%memo'" },
    { "S <- 'a' / %memo", "grammar:1:12: expected an expression after '/', found '%memo'" },
    { "S <- %mem", "grammar:1:6: expected a class letter after '%', found 'm'" },
  }
  local failures = {}
  local stand_in = recorder()
  with_limits(stand_in, function()
    for _, c in ipairs(cases) do
      local ok, msg = pcall(peg.compile, c[1])
      if ok or not tostring(msg):find(c[2], 1, true) then
        failures[#failures + 1] = string.format("%q: expected %q, got %s", c[1], c[2],
                                                ok and "a pattern" or tostring(msg))
      end
    end
  end)
  T.report(failures)
end

-- A quarn without memoize: the directive says what it needs.
function TestMemo:test_a_quarn_without_memoize()
  with_limits({}, function()
    T.assert_error("%memo", "grammar:2:1: memoisation needs quarn.limits.memoize, which this quarn lacks",
                   peg.compile, "S <- 'a'\n%memo")
    lu.assertEquals(q.match(peg.compile("S <- 'a'"), "a"), 2)
  end)
end

-- With quarn.limits.memoize itself: the same results, in linear time (a
-- budget of backtracks ends a match that would take exponential time).
TestMemoized = {}

local limits = require "quarn.limits"

local function within_budget(budget, f, ...)
  limits.setbudget(budget)
  local results = T.pack(pcall(f, ...))
  limits.setbudget(nil)
  if not results[1] then error(results[2], 0) end
  return unpack(results, 2, results.n)
end

function TestMemoized:test_the_same_matches_in_linear_time()
  local text = "S <- 'a' S 'b' / 'a' S 'c' / ''"
  local memo, plain = peg.compile("%memo\n" .. text), peg.compile(text)
  local failures = {}
  for n = 0, 10 do
    for _, tail in ipairs { "b", "c", "x" } do
      local subject = ("a"):rep(n) .. tail:rep(n)
      if q.match(memo, subject) ~= q.match(plain, subject) then
        failures[#failures + 1] = subject
      end
    end
  end
  T.report(failures)
  -- 2^100 steps unmemoised
  lu.assertEquals(within_budget(10000, q.match, memo, ("a"):rep(100) .. ("c"):rep(100)), 201)
  T.assert_error("unmemoised", "match budget exceeded", within_budget, 10000, q.match, plain,
                 ("a"):rep(100) .. ("c"):rep(100))
end

-- Captures, trees, left recursion, rules with parameters and automatic
-- whitespace are the same memoised.
function TestMemoized:test_the_same_values()
  local cases = {
    { "S <- L(<[a-z]+>) !.\nL(X) <- X (',' X)*", nil, "ab,c,d" },
    { "E <- E '+' T / E '-' T / T\n@T <- [0-9]+", { ast = true }, "1+22-3" },
    { "S <- {(item ',')* item}\n~item <- A / B\nA <- <'a'+> 'x'\nB <- <'a'+> 'y'", nil,
      "aay,ax,ay" },
    { "S <- 'a' T 'b'\n@T <- [0-9]+\n%whitespace <- ' '*", { port = true, ast = true },
      " a 12 b " },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local got = T.pack(q.match(peg.compile("%memo\n" .. c[1], nil, c[2]), c[3]))
    local want = T.pack(q.match(peg.compile(c[1], nil, c[2]), c[3]))
    if want[1] == nil or not T.deep_equal(got, want) then
      failures[#failures + 1] = string.format("%q: expected %s, got %s", c[1], T.show_list(want),
                                              T.show_list(got))
    end
  end
  T.report(failures)
end

-- A rule that is to be memoised may not hold a match-time capture: the
-- refusal names the rule, at its place in the text.
function TestMemoized:test_match_time_captures_refused()
  local defs = { f = function() return true end }
  local cases = {
    { "%memo\nS <- ('a' => f) 'b'", "grammar:2:1: cannot memoize rule 'S': it holds a match-time capture" },
    { "%memo S\nS <- A 'b'\nA <- 'a' => f",
      "grammar:2:1: cannot memoize rule 'S': it calls rule 'A', which holds a match-time capture" },
  }
  for _, c in ipairs(cases) do T.assert_error(c[1], c[2], peg.compile, c[1], defs) end
  -- the other rules may hold them
  local g = peg.compile("%memo A\nS <- A ('x' => f)\nA <- <'a'>", defs)
  lu.assertEquals(q.match(g, "ax"), "a")
end

T.run()
