-- The operators: sequence (*), ordered choice (+), difference (-), the
-- not-predicate (unary -) and the and-predicate (#): their programs, the
-- operands they return unchanged, their size limits and their meaning,
-- checked against the meaning of the operands on every short subject.
local T = require "support"
local lu = T.lu
local q = T.quarn
local P, S, R, V, span, match = q.P, q.S, q.R, q.V, q.span, q.match

local rep = string.rep

local lines = T.lines
local show = T.show

local ENV = T.env { rep = string.rep }

local PRELUDE = [[
local q = quarn
local P, S, R, V, span = q.P, q.S, q.R, q.V, q.span
local C = q.C
local rep = string.rep
]]

local function check_listings(cases) T.check_listings(cases, PRELUDE) end
local function check_matches(cases) T.check_matches(cases, ENV) end
local function check_errors(cases) T.check_errors(cases, ENV) end

-- Operands for the checks of meaning, over the alphabet {a, b}.
local POOL = {
  "P'a'", "P'b'", "P'ab'", "P'ba'", "P'aa'", "P(1)", "P(2)", "P(-1)", "P(true)",
  "P(false)", "S'ab'", "S''", "-P'a'", "#P'b'", "P'a' + 'ab'", "P'ab' + 'a'",
  "P'a' * 'b' + 'b'", "P'a' - 'ab'", "span'a'", "P'ab' + 'aa' + 'b'",
}

-- Every string over {a, b} of length 0 to 4.
local SUBJECTS = { "" }
do
  local i = 1
  while i <= #SUBJECTS do
    local s = SUBJECTS[i]
    if #s < 4 then
      SUBJECTS[#SUBJECTS + 1] = s .. "a"
      SUBJECTS[#SUBJECTS + 1] = s .. "b"
    end
    i = i + 1
  end
end

-- The results of the pool's patterns at every subject and position.
local function results_of(exprs)
  local res = {}
  for k, e in ipairs(exprs) do
    local p = T.eval(e, ENV)
    res[k] = {}
    for _, s in ipairs(SUBJECTS) do
      res[k][s] = {}
      for i = 1, #s + 1 do res[k][s][i] = match(p, s, i) or false end
    end
  end
  return res
end

-- Compares match(combine(operands...), s, i) with model(results...) for
-- every pair (or single) of pool patterns, subject and position.
local function check_meaning(name, arity, combine, model)
  local res = results_of(POOL)
  local pats = {}
  for k, e in ipairs(POOL) do pats[k] = T.eval(e, ENV) end
  local failures = {}
  local function visit(idx)
    local ops = {}
    for k, j in ipairs(idx) do ops[k] = pats[j] end
    local combined = combine(unpack(ops))
    for _, s in ipairs(SUBJECTS) do
      for i = 1, #s + 1 do
        local want = model(s, i, function(k, pos) return res[idx[k]][s][pos] end)
        local got = match(combined, s, i) or false
        if got ~= want and #failures < 20 then
          local names = {}
          for k, j in ipairs(idx) do names[k] = POOL[j] end
          failures[#failures + 1] = string.format("%s of (%s) on %q at %d: expected %s, got %s",
            name, table.concat(names, ", "), s, i, show(want or nil), show(got or nil))
        end
      end
    end
  end
  for a = 1, #POOL do
    if arity == 1 then
      visit { a }
    else
      for b = 1, #POOL do visit { a, b } end
    end
  end
  if #failures > 0 then lu.fail(table.concat(failures, "\n")) end
end

-- Sequence -------------------------------------------------------------------------------

TestSequence = {}

function TestSequence:test_listings()
  check_listings {
    { "P'a' * 'b'", lines { "[]", "00: char 'a'-> FAIL", "01: char 'b'-> FAIL", "02: end " } },
    { "P(3) * P(4)", lines { "[]", "00: any * 7-> FAIL", "01: end " } },
    { "P(200) * P(100)", lines { "[]", "00: any * 255-> FAIL", "01: any * 45-> FAIL", "02: end " } },
    { "P(255) * P(1)", lines { "[]", "00: any * 255-> FAIL", "01: any * 1-> FAIL", "02: end " } },
    { "P(255) * 255", lines { "[]", "00: any * 255-> FAIL", "01: any * 255-> FAIL", "02: end " } },
    -- Only two single IAny cells are merged.
    { "P(300) * P(1)", lines { "[]", "00: any * 255-> FAIL", "01: any * 45-> FAIL",
                               "02: any * 1-> FAIL", "03: end " } },
    { "P(1) * P(300)", lines { "[]", "00: any * 1-> FAIL", "01: any * 255-> FAIL",
                               "02: any * 45-> FAIL", "03: end " } },
    { "P'ab' * P(2)", lines { "[]", "00: char 'a'-> FAIL", "01: char 'b'-> FAIL",
                              "02: any * 2-> FAIL", "03: end " } },
    -- A test keeps its relative target when copied.
    { "P(-1) * P(2)", lines { "[]", "00: any * 1-> 2", "01: fail ", "02: any * 2-> FAIL",
                              "03: end " } },
    { "P(2) * P(-3)", lines { "[]", "00: any * 2-> FAIL", "01: any * 3-> 3", "02: fail ",
                              "03: end " } },
    { "(P'a' + 'b') * 'c'", lines { "[]", "00: set [(61-62)]-> FAIL", "09: char 'c'-> FAIL",
                                    "10: end " } },
    { "(P'ab' + 'cd') * 'e'", lines { "[]", "00: char 'a'-> 3", "01: char 'b'-> FAIL",
        "02: jmp -> 5", "03: char 'c'-> FAIL", "04: char 'd'-> FAIL", "05: char 'e'-> FAIL",
        "06: end " } },
  }
end

function TestSequence:test_trivial_operands_are_returned()
  local fail, fail2, empty, empty2, p = P(false), P(false), P(true), P(true), P'ab'
  local cases = {
    { "fail * p", fail * p, fail },
    { "fail * 'x'", fail * 'x', fail },
    { "fail * fail2", fail * fail2, fail },
    { "fail * empty", fail * empty, fail },
    { "p * empty", p * empty, p },
    { "p * true", p * true, p },
    { "p * ''", p * '', p },
    { "empty * p", empty * p, p },
    { "true * p", true * p, p },
    { "empty * empty2", empty * empty2, empty },
    { "p * fail", p * fail, fail },
    { "'x' * fail", 'x' * fail, fail },
    { "empty * fail", empty * fail, fail },
  }
  for _, c in ipairs(cases) do
    lu.assertTrue(rawequal(c[2], c[3]), c[1] .. " is not the expected operand itself")
  end
end

function TestSequence:test_meaning()
  -- A sequence runs its second operand from where the first one ended.
  check_meaning("sequence", 2, function(a, b) return a * b end,
    function(s, i, r)
      local m = r(1, i)
      if not m then return false end
      return r(2, m)
    end)
end

function TestSequence:test_size_limit()
  lu.assertEquals(match(P(rep("a", 16378)) * rep("b", 16377), rep("a", 16378) .. rep("b", 16377)),
                  32756)
  check_errors {
    { "P(rep('a', 16378)) * rep('b', 16378)", "pattern too big" },
    { "P(8352525) * 'a'", "pattern too big" },
    { "P(8352525) * P(1)", "pattern too big" },
  }
end

-- Ordered choice -----------------------------------------------------------------------

TestChoice = {}

function TestChoice:test_listings()
  check_listings {
    { "P'a' + 'b'", lines { "[]", "00: set [(61-62)]-> FAIL", "09: end " } },
    { "P(1) + 'a'", lines { "[]", "00: set [(00-ff)]-> FAIL", "09: end " } },
    { "S'' + 'a'", lines { "[]", "00: set [(61)]-> FAIL", "09: end " } },
    { "P'ab' + 'cd'", lines { "[]", "00: char 'a'-> 3", "01: char 'b'-> FAIL",
        "02: jmp -> 5", "03: char 'c'-> FAIL", "04: char 'd'-> FAIL", "05: end " } },
    { "P'ab' + 'ac'", lines { "[]", "00: char 'a'-> 4", "01: choice -> 4 (1)",
        "02: char 'b'-> FAIL", "03: commit -> 6", "04: char 'a'-> FAIL",
        "05: char 'c'-> FAIL", "06: end " } },
    { "(P'a' + 'bc') + 'd'", lines { "[]", "00: char 'a'-> 2", "01: jmp -> 6",
        "02: char 'b'-> 5", "03: char 'c'-> FAIL", "04: jmp -> 6", "05: char 'd'-> FAIL",
        "06: end " } },
    { "(P'a' + 'bc') + 'ad'", lines { "[]", "00: char 'a'-> 3", "01: choice -> 3 (1)",
        "02: commit -> 8", "03: char 'b'-> 6", "04: char 'c'-> FAIL", "05: jmp -> 8",
        "06: char 'a'-> FAIL", "07: char 'd'-> FAIL", "08: end " } },
    { "(P(2) * 'x' + S'') + 'y'", lines { "[]", "00: any * 2-> 4", "01: choice -> 4 (2)",
        "02: char 'x'-> FAIL", "03: commit -> 13", "04: set [(79)]-> FAIL", "13: end " } },
    { "(P'ab' + 'cd') + 'ae'", lines { "[]", "00: char 'a'-> 4", "01: choice -> 4 (1)",
        "02: char 'b'-> FAIL", "03: commit -> 9", "04: char 'c'-> 7", "05: char 'd'-> FAIL",
        "06: jmp -> 9", "07: char 'a'-> FAIL", "08: char 'e'-> FAIL", "09: end " } },
    -- Unsigned bytes in the head tests decide the layouts as well.
    { [[(P'\200' + 'bc') + '\200d']], lines { "[]", "00: char '\200'-> 3",
        "01: choice -> 3 (1)", "02: commit -> 8", "03: char 'b'-> 6", "04: char 'c'-> FAIL",
        "05: jmp -> 8", "06: char '\200'-> FAIL", "07: char 'd'-> FAIL", "08: end " } },
    { [[S'\200\255' + '\1']], lines { "[]", "00: set [(01)(c8)(ff)]-> FAIL", "09: end " } },
  }
end

function TestChoice:test_trivial_operands_are_returned()
  local fail, empty, p = P(false), P(true), P'ab'
  local cases = {
    { "fail + p", fail + p, p },
    { "false + p", false + p, p },
    { "p + fail", p + fail, p },
    { "p + false", p + false, p },
    { "empty + p", empty + p, empty },
    { "empty + fail", empty + fail, empty },
    { "fail + empty", fail + empty, empty },
  }
  for _, c in ipairs(cases) do
    lu.assertTrue(rawequal(c[2], c[3]), c[1] .. " is not the expected operand itself")
  end
end

function TestChoice:test_first_alternative_that_matches_wins()
  check_matches {
    { "P'ab' + 'ac'", "ac", 3 },
    { "P'ab' + 'ac'", "ab", 3 },
    { "P'ab' + 'ac'", "ad", nil },
    { "(P(2) * 'x' + S'') + 'y'", "yaz", 2 },
    { "(P(2) * 'x' + S'') + 'y'", "yax", 4 },
    { "(P'ab' + 'cd') + 'ae'", "ae", 3 },
    { "(P'ab' + 'cd') + 'ae'", "cd", 3 },
    { "(P'ab' + 'cd') + 'ae'", "ce", nil },
    { "(P'a' + 'bc') + 'ad'", "ad", 2 },
    { "(P'a' + 'bc') + 'ad'", "bc", 3 },
    { "P'a' + 'ab'", "ab", 2 },
    { "P(3) * 'x' + P(3) * 'y'", "abcy", 5 },
    { [[(P'\200' + 'bc') + '\200d']], "\200d", 2 },
  }
end

function TestChoice:test_meaning()
  check_meaning("choice", 2, function(a, b) return a + b end,
    function(s, i, r) return r(1, i) or r(2, i) end)
end

function TestChoice:test_size_limit()
  -- Disjoint heads: c1 + c2 + 1 cells; overlapping heads: c1 + c2 + 2.
  local ok1 = P(rep("a", 16377)) + rep("b", 16377)
  lu.assertEquals(match(ok1, rep("b", 16377)), 16378)
  local ok2 = P("a" .. rep("b", 16375)) + ("a" .. rep("c", 16376))
  lu.assertEquals(match(ok2, "a" .. rep("c", 16376)), 16378)
  check_errors {
    { "P(rep('a', 16377)) + rep('b', 16378)", "pattern too big" },
    { "P('a' .. rep('b', 16376)) + ('a' .. rep('c', 16376))", "pattern too big" },
    { "P(8352525) + 'a'", "pattern too big" },
  }
end

-- Predicates ---------------------------------------------------------------------------

TestPredicates = {}

function TestPredicates:test_listings()
  check_listings {
    { "-P(false)", lines { "[]", "00: end " } },
    { "-P(true)", lines { "[]", "00: fail ", "01: end " } },
    { "-P'a'", lines { "[]", "00: char 'a'-> 2", "01: fail ", "02: end " } },
    { "-P(3)", lines { "[]", "00: any * 3-> 2", "01: fail ", "02: end " } },
    { "-S'ab'", lines { "[]", "00: set [(61-62)]-> 10", "09: fail ", "10: end " } },
    { "-P'ab'", lines { "[]", "00: char 'a'-> 4", "01: choice -> 4 (1)",
        "02: char 'b'-> FAIL", "03: failtwice ", "04: end " } },
    { "-(-P'a')", lines { "[]", "00: choice -> 4 (0)", "01: char 'a'-> 3", "02: fail ",
        "03: failtwice ", "04: end " } },
    { "#P'a'", lines { "[]", "00: choice -> 3 (0)", "01: char 'a'-> FAIL",
        "02: back_commit -> 4", "03: fail ", "04: end " } },
    -- No check is lifted in front of the and-predicate's choice.
    { "#P'ab'", lines { "[]", "00: choice -> 4 (0)", "01: char 'a'-> FAIL",
        "02: char 'b'-> FAIL", "03: back_commit -> 5", "04: fail ", "05: end " } },
    { "#(P'ab' + 'ac')", lines { "[]", "00: choice -> 8 (0)", "01: char 'a'-> 5",
        "02: choice -> 5 (1)", "03: char 'b'-> FAIL", "04: commit -> 7",
        "05: char 'a'-> FAIL", "06: char 'c'-> FAIL", "07: back_commit -> 9", "08: fail ",
        "09: end " } },
    { "#V'x'", lines { "[1 = x  ]", "00: choice -> 3 (0)", "01: open_call -> 1",
        "02: back_commit -> 4", "03: fail ", "04: end " } },
    -- Lua calls __unm with (p, p) and __len with (p, nil); direct calls with
    -- one operand give the same programs.
    { "getmetatable(P'a').__unm(P'ab')", lines { "[]", "00: char 'a'-> 4",
        "01: choice -> 4 (1)", "02: char 'b'-> FAIL", "03: failtwice ", "04: end " } },
    { "getmetatable(P'a').__unm(P'ab', P'ab')", lines { "[]", "00: char 'a'-> 4",
        "01: choice -> 4 (1)", "02: char 'b'-> FAIL", "03: failtwice ", "04: end " } },
    { "getmetatable(P'a').__len(P'a')", lines { "[]", "00: choice -> 3 (0)",
        "01: char 'a'-> FAIL", "02: back_commit -> 4", "03: fail ", "04: end " } },
    { "getmetatable(P'a').__len(P'a', nil)", lines { "[]", "00: choice -> 3 (0)",
        "01: char 'a'-> FAIL", "02: back_commit -> 4", "03: fail ", "04: end " } },
  }
end

function TestPredicates:test_trivial_operands()
  local fail, empty = P(false), P(true)
  lu.assertTrue(rawequal(#fail, fail))
  lu.assertTrue(rawequal(#empty, empty))
  -- The not-predicate makes new patterns even from trivial operands.
  lu.assertFalse(rawequal(-fail, fail))
  lu.assertEquals(match(-fail, "x"), 1)
  lu.assertNil(match(-empty, "x"))
  lu.assertNil(match(-empty, ""))
end

function TestPredicates:test_meaning()
  check_meaning("not-predicate", 1, function(a) return -a end,
    function(s, i, r) return (not r(1, i)) and i end)
  check_meaning("and-predicate", 1, function(a) return #a end,
    function(s, i, r) return r(1, i) and i end)
  -- -p and #p are complementary; at the end of the subject -S succeeds and
  -- #S fails.
  check_matches {
    { "-S'ab'", "ab", 3, 3 },
    { "#S'ab'", "ab", nil, 3 },
    { "-S'ab'", "ab", nil, 2 },
    { "#S'ab'", "ab", 2, 2 },
    { "#P'ab' * 'a'", "ab", 2 },
    { "-P'ab' * 'a'", "ac", 2 },
    { "-P'ab' * 'a'", "ab", nil },
  }
end

-- Difference -----------------------------------------------------------------------------

TestDifference = {}

function TestDifference:test_listings()
  local set_listing = T.set_listing
  check_listings {
    { "S'abc' - S'b'", set_listing "[(61)(63)]" },
    { "P'a' - 'a'", set_listing "[]" },
    { [[P(1) - '\n']], set_listing "[(00-09)(0b-ff)]" },
    { "S'abc' - P(1)", set_listing "[]" },
    { "P'a' - S''", set_listing "[(61)]" },
    { [[R('\128\255') - '\200']], set_listing "[(80-c7)(c9-ff)]" },
    { [[P(1) - S'\0\255']], set_listing "[(01-fe)]" },
    { "P'ab' - 'a'", lines { "[]", "00: char 'a'-> 2", "01: fail ", "02: char 'a'-> FAIL",
        "03: char 'b'-> FAIL", "04: end " } },
    { "P'x' - 'ab'", lines { "[]", "00: char 'a'-> 4", "01: choice -> 4 (1)",
        "02: char 'b'-> FAIL", "03: failtwice ", "04: char 'x'-> FAIL", "05: end " } },
    { "P'x' - P(true)", lines { "[]", "00: choice -> 2 (0)", "01: failtwice ",
        "02: char 'x'-> FAIL", "03: end " } },
    { "P'x' - P(false)", lines { "[]", "00: choice -> 3 (0)", "01: fail ", "02: failtwice ",
        "03: char 'x'-> FAIL", "04: end " } },
    { "P'xy' - S'ab'", lines { "[]", "00: set [(61-62)]-> 10", "09: fail ",
        "10: char 'x'-> FAIL", "11: char 'y'-> FAIL", "12: end " } },
    -- The right operand's values come first.
    { "(P'a' * V'x') - (P'b' * V'y')", lines { "[1 = y  2 = x  ]", "00: char 'b'-> 4",
        "01: choice -> 4 (1)", "02: open_call -> 1", "03: failtwice ", "04: char 'a'-> FAIL",
        "05: open_call -> 2", "06: end " } },
  }
end

function TestDifference:test_matching()
  check_matches {
    { "P'a' - 'a'", "a", nil },
    { "P'ab' - 'a'", "ab", nil },
    { "P'ab' - 'b'", "ab", 3 },
    { "P(1) - 'b'", "a", 2 },
    { "P(1) - 'b'", "b", nil },
    { "P'x' - P(true)", "x", nil },
    { "P'x' - P(false)", "x", 2 },
    { "P(2) - 'ab'", "ac", 3 },
    { "P(2) - 'ab'", "ab", nil },
  }
end

function TestDifference:test_meaning()
  check_meaning("difference", 2, function(a, b) return a - b end,
    function(s, i, r) return (not r(2, i)) and r(1, i) end)
end

function TestDifference:test_size_limit()
  -- A right operand that fails only at its head: c1 + c2 + 1 cells;
  -- otherwise c1 + c2 + 2.
  lu.assertEquals(match(P(rep("a", 32753)) - 'b', rep("a", 32753)), 32754)
  lu.assertEquals(match(P(rep("a", 16377)) - rep("b", 16376), rep("a", 16377)), 16378)
  check_errors {
    { "P(rep('a', 32754)) - 'b'", "pattern too big" },
    { "P(rep('a', 16377)) - rep('b', 16377)", "pattern too big" },
  }
end

-- Cases that need later parts of the library ----------------------------------------------

TestWithCaptures = {}

function TestWithCaptures:test_captures_through_predicates()
  lu.assertEquals(match(#q.C'a', 'a'), 'a')
  lu.assertEquals(match(#q.C'a' * 'a', 'a'), 'a')
  lu.assertEquals(match(-q.C'a', 'b'), 1)
  lu.assertEquals(match(-q.C'a' * q.C'b', 'b'), 'b')
  lu.assertNil(match(q.C'a' - 'a', 'a'))
end

T.run()
