-- The rewrites applied while patterns are built, observed through listings
-- and matching: tests in front of choices, layouts chosen by the first
-- character of the operands, flattened chains of alternatives (also very long
-- ones), captures moved behind checks and threaded jumps.
local T = require "support"
local lu = T.lu
local q = T.quarn
local P, S, V, span, match = q.P, q.S, q.V, q.span, q.match

local rep = string.rep

local lines = T.lines
local show = T.show

local ENV = T.env()

local PRELUDE = [[
local q = quarn
local P, S, V, span = q.P, q.S, q.V, q.span
local C, Cp = q.C, q.Cp
local function f() end
local rep = string.rep
]]

local function check_listings(cases) T.check_listings(cases, PRELUDE) end
-- cases: { {pattern expr, subject, expected... [init = n]} ... }; several
-- expected values are compared with all results of match.
local function check_matches(cases) T.check_results(cases, ENV) end

-- Tests in front of choices ----------------------------------------------------------

TestLiftChoiceHead = {}

function TestLiftChoiceHead:test_listings()
  check_listings {
    -- IAny head: a test with the choice's target, then the choice backing
    -- up 3 characters with its offset one smaller.
    { "P(3) * 'x' + P(3) * 'y'", lines { "[]", "00: any * 3-> 4", "01: choice -> 4 (3)",
        "02: char 'x'-> FAIL", "03: commit -> 6", "04: any * 3-> FAIL",
        "05: char 'y'-> FAIL", "06: end " } },
    -- Set head: the choice's offset shrinks by 9.
    { "S'ab' * 'x' + S'ac' * 'y'", lines { "[]", "00: set [(61-62)]-> 12",
        "09: choice -> 12 (1)", "10: char 'x'-> FAIL", "11: commit -> 22",
        "12: set [(61)(63)]-> FAIL", "21: char 'y'-> FAIL", "22: end " } },
    -- Anything but a plain check after the choice: nothing changes.
    { "V'x' + V'y'", lines { "[1 = x  2 = y  ]", "00: choice -> 3 (0)",
        "01: open_call -> 1", "02: commit -> 4", "03: open_call -> 2", "04: end " } },
    { "P(f) + 'a'", lines { "[1 = function  ]", "00: choice -> 4 (0)",
        "01: opencapture runtime(n = 0)  (off = 1)",
        "02: closeruntime close(n = 0)  (off = 0)", "03: commit -> 5",
        "04: char 'a'-> FAIL", "05: end " } },
    { "P'x' - P(true)", lines { "[]", "00: choice -> 2 (0)", "01: failtwice ",
        "02: char 'x'-> FAIL", "03: end " } },
  }
end

function TestLiftChoiceHead:test_matching()
  check_matches {
    { "P(3) * 'x' + P(3) * 'y'", "abcy", 5 },
    { "P(3) * 'x' + P(3) * 'y'", "abcx", 5 },
    { "P(3) * 'x' + P(3) * 'y'", "abcz", nil },
    { "P(3) * 'x' + P(3) * 'y'", "ab", nil },
    { "P(3) * 'x' + P(3) * 'y'", "zabcy", 6, init = 2 },
    { "S'ab' * 'x' + S'ac' * 'y'", "ay", 3 },
    { "S'ab' * 'x' + S'ac' * 'y'", "bx", 3 },
    { "S'ab' * 'x' + S'ac' * 'y'", "cy", 3 },
    { "S'ab' * 'x' + S'ac' * 'y'", "by", nil },
  }
end

-- Layouts chosen by the first character ------------------------------------------------

TestHeadLayouts = {}

function TestHeadLayouts:test_listings()
  check_listings {
    -- An empty set is one character out of no set: disjoint from any head.
    { "S'' + 'ab'", lines { "[]", "00: set []-> 10", "09: jmp -> 12", "10: char 'a'-> FAIL",
        "11: char 'b'-> FAIL", "12: end " } },
    -- Overlapping heads, but the left operand fails only at its head.
    { "P(2) + 'a'", lines { "[]", "00: any * 2-> 2", "01: jmp -> 3", "02: char 'a'-> FAIL",
        "03: end " } },
    { "P'a' + P(2)", lines { "[]", "00: char 'a'-> 2", "01: jmp -> 3",
        "02: any * 2-> FAIL", "03: end " } },
    { "P(1) + P(2)", lines { "[]", "00: any * 1-> 2", "01: jmp -> 3",
        "02: any * 2-> FAIL", "03: end " } },
    -- A right operand that begins with a test: nothing is known of its head.
    { "P'xy' + (P'a' + 'bc')", lines { "[]", "00: char 'x'-> 4", "01: choice -> 4 (1)",
        "02: char 'y'-> FAIL", "03: commit -> 8", "04: char 'a'-> 6", "05: jmp -> 8",
        "06: char 'b'-> FAIL", "07: char 'c'-> FAIL", "08: end " } },
    { "P'xy' + 'ab'", lines { "[]", "00: char 'x'-> 3", "01: char 'y'-> FAIL",
        "02: jmp -> 5", "03: char 'a'-> FAIL", "04: char 'b'-> FAIL", "05: end " } },
    -- A span function may fail: the left operand can fail after its head.
    { "P'a' * span'b' + 'ac'", lines { "[]", "00: char 'a'-> 6", "01: choice -> 6 (1)",
        "02: func ", "05: commit -> 8", "06: char 'a'-> FAIL", "07: char 'c'-> FAIL",
        "08: end " } },
    -- So may a match-time capture.
    { "P'a' * P(f) + 'ab'", lines { "[1 = function  ]", "00: char 'a'-> 5",
        "01: choice -> 5 (1)", "02: opencapture runtime(n = 0)  (off = 1)",
        "03: closeruntime close(n = 0)  (off = 0)", "04: commit -> 7",
        "05: char 'a'-> FAIL", "06: char 'b'-> FAIL", "07: end " } },
    -- Choices do not thread jumps: the inner jump still lands on a jump.
    { "(P'x' * (P'a' + 'bc')) + 'd'", lines { "[]", "00: char 'x'-> 6", "01: char 'a'-> 3",
        "02: jmp -> 5", "03: char 'b'-> FAIL", "04: char 'c'-> FAIL", "05: jmp -> 7",
        "06: char 'd'-> FAIL", "07: end " } },
  }
end

function TestHeadLayouts:test_matching()
  check_matches {
    { "S'' + 'ab'", "ab", 3 },
    { "S'' + 'ab'", "a", nil },
    { "P(2) + 'a'", "a", 2 },
    { "P(2) + 'a'", "ab", 3 },
    { "P'a' + P(2)", "ab", 2 },
    { "P'a' + P(2)", "ba", 3 },
    { "P(1) + P(2)", "", nil },
    { "P'xy' + (P'a' + 'bc')", "xa", nil },
    { "P'xy' + (P'a' + 'bc')", "bc", 3 },
    { "P'a' * span'b' + 'ac'", "abbc", 4 },
    { "P'a' * span'b' + 'ac'", "ac", 2 },
    { "(P'x' * (P'a' + 'bc')) + 'd'", "xbc", 4 },
    { "(P'x' * (P'a' + 'bc')) + 'd'", "xb", nil },
    { "(P'x' * (P'a' + 'bc')) + 'd'", "d", 2 },
  }
end

-- Chains of alternatives --------------------------------------------------------------------

TestChainChoice = {}

-- X(0) = P(2); X(k) = X(k-1) + X(k-1): 2^k alternatives.
local function doubled(k)
  local x = P(2)
  for _ = 1, k do x = x + x end
  return x
end

function TestChainChoice:test_flattened_listings()
  local X1 = "(P(2) + P(2))"
  local X2 = "(" .. X1 .. " + " .. X1 .. ")"
  local X3 = X2 .. " + " .. X2
  local nested = lines { "[]", "00: char 'a'-> 4", "01: choice -> 4 (1)",
    "02: char 'b'-> FAIL", "03: commit -> 10", "04: char 'a'-> 8", "05: choice -> 8 (1)",
    "06: char 'c'-> FAIL", "07: commit -> 10", "08: char 'a'-> FAIL", "09: char 'd'-> FAIL",
    "10: end " }
  check_listings {
    -- A first alternative closed by a commit stays as it is, re-pointed at
    -- the new end; the same program as the right-nested choice.
    { "(P'ab' + 'ac') + 'ad'", nested },
    { "P'ab' + (P'ac' + 'ad')", nested },
    -- Doubling chains of P(2): every first alternative closed by a jump gets
    -- a choice inserted, since the right operand begins with a test.
    { X1, lines { "[]", "00: any * 2-> 2", "01: jmp -> 3", "02: any * 2-> FAIL", "03: end " } },
    { X2, lines { "[]", "00: any * 2-> 3", "01: choice -> 3 (2)",
        "02: commit -> 8", "03: any * 2-> 5", "04: jmp -> 8", "05: any * 2-> 7",
        "06: jmp -> 8", "07: any * 2-> FAIL", "08: end " } },
    { X3, lines { "[]",
        "00: any * 2-> 3", "01: choice -> 3 (2)", "02: commit -> 19",
        "03: any * 2-> 6", "04: choice -> 6 (2)", "05: commit -> 19",
        "06: any * 2-> 9", "07: choice -> 9 (2)", "08: commit -> 19",
        "09: any * 2-> 11", "10: jmp -> 19",
        "11: any * 2-> 14", "12: choice -> 14 (2)", "13: commit -> 19",
        "14: any * 2-> 16", "15: jmp -> 19",
        "16: any * 2-> 18", "17: jmp -> 19",
        "18: any * 2-> FAIL", "19: end " } },
  }
end

function TestChainChoice:test_long_chain_keeps_the_order_of_alternatives()
  local n = 2000
  local alts = {}
  for i = 1, n do alts[i] = "k" .. i end
  local p = P(alts[1])
  for i = 2, n do p = p + alts[i] end
  local failures = {}
  for _, s in ipairs { "k1", "k2", "k9", "k10", "k11", "k99", "k100", "k101", "k1999",
                       "k2000", "k2001", "k0", "k", "x", "", "k31x" } do
    local want
    for i = 1, n do
      if s:sub(1, #alts[i]) == alts[i] then want = #alts[i] + 1 break end
    end
    local got = match(p, s)
    if got ~= want then
      failures[#failures + 1] = string.format("on %q: expected %s, got %s", s, show(want), show(got))
    end
  end
  if #failures > 0 then lu.fail("chain of 'k1' + 'k2' + ... + 'k2000':\n" .. table.concat(failures, "\n")) end
end

function TestChainChoice:test_very_deep_chains()
  -- Each alternative takes 3 cells: about 10,900 alternatives fit, and adding
  -- to a chain recurses once for every alternative already in it.
  local x11 = doubled(11)
  local x13 = x11 + x11
  x13 = x13 + x13
  local y = x13 + x11        -- 10,240 alternatives
  local z = y + 'x'          -- built through 10,239 levels
  lu.assertEquals(match(x13, "ab"), 3)
  lu.assertNil(match(y, "x"))
  lu.assertEquals(match(y, "xy"), 3)
  lu.assertEquals(match(z, "x"), 2)
  lu.assertEquals(match(z, "xy"), 3)
  lu.assertNil(match(z, ""))
  lu.assertEquals(match(z, "zzx", 3), 4)
  -- A chain too long for the cell limit fails cleanly after the recursion.
  for _, op in ipairs { function() return y + y end, function() return z + z end,
                        function() return y + x11 end } do
    local ok, err = pcall(op)
    lu.assertFalse(ok)
    lu.assertStrContains(tostring(err), "pattern too big")
  end
  -- 10,240 alternatives of 3 cells, the last ones of 2, 1 and 1: exactly
  -- what the layouts add, nothing more.
  local out = T.listing(PRELUDE .. [[
    local x = P(2)
    for _ = 1, 11 do x = x + x end
    local x13 = (x + x) + (x + x)
    q.print((x13 + x) + 'x')
  ]])
  local tail = "\n30719: char 'x'-> FAIL\n30720: end \n"
  lu.assertEquals(out:sub(-#tail), tail)
  -- Left-nested to the end, one alternative at a time.
  local w = P'b'
  for _ = 1, 3000 do w = w + P(2) end
  w = w + 'a'
  lu.assertEquals(match(w, "b"), 2)
  lu.assertEquals(match(w, "a"), 2)
  lu.assertEquals(match(w, "aa"), 3)
  lu.assertNil(match(w, "c"))
end

function TestChainChoice:test_grouping_does_not_change_meaning()
  local pool = { "P'a'", "P'b'", "P'ab'", "P'aa'", "P'ba'", "P(1)", "P(2)", "S'ab'", "S''",
                 "P(true)", "P(false)", "-P'a'", "P'a' + 'ab'", "P'ab' + 'b'",
                 "P'b' * 'a' + 'aa'", "span'a'" }
  local subjects = { "" }
  local i = 1
  while i <= #subjects do
    if #subjects[i] < 4 then
      subjects[#subjects + 1] = subjects[i] .. "a"
      subjects[#subjects + 1] = subjects[i] .. "b"
    end
    i = i + 1
  end
  local res, pats = {}, {}
  for k, e in ipairs(pool) do
    local p = T.eval(e, ENV)
    pats[k] = p
    res[k] = {}
    for _, s in ipairs(subjects) do res[k][s] = match(p, s) or false end
  end
  local failures = {}
  for a = 1, #pool do
    for b = 1, #pool do
      for c = 1, #pool do
        local pa, pb, pc = pats[a], pats[b], pats[c]
        local left, right = (pa + pb) + pc, pa + (pb + pc)
        for _, s in ipairs(subjects) do
          local want = res[a][s] or res[b][s] or res[c][s]
          local gl, gr = match(left, s) or false, match(right, s) or false
          if (gl ~= want or gr ~= want) and #failures < 20 then
            failures[#failures + 1] = string.format(
              "a = %s, b = %s, c = %s on %q: expected %s, (a + b) + c gave %s, a + (b + c) gave %s",
              pool[a], pool[b], pool[c], s, show(want), show(gl), show(gr))
          end
        end
      end
    end
  end
  if #failures > 0 then lu.fail(table.concat(failures, "\n")) end
end

-- Cases that need later parts of the library -----------------------------------------------

TestNeedsRepetition = {}

function TestNeedsRepetition:test_thread_jumps()
  check_listings {
    { "((P'x' * (P'a' + 'bc')) + 'd')^0", lines { "[]", "00: choice -> 9 (0)",
        "01: char 'x'-> 7", "02: char 'a'-> 4", "03: jmp -> 8", "04: char 'b'-> FAIL",
        "05: char 'c'-> FAIL", "06: jmp -> 8", "07: char 'd'-> FAIL",
        "08: partial_commit -> 1", "09: end " } },
    -- A commit whose target is a jump to a jump.
    { "(P'w' * (P'x' * (P'ab' + 'ac') + 'd') + 'e')^0", lines { "[]",
        "00: choice -> 14 (0)", "01: char 'w'-> 12", "02: char 'x'-> 10",
        "03: char 'a'-> 7", "04: choice -> 7 (1)", "05: char 'b'-> FAIL",
        "06: commit -> 13", "07: char 'a'-> FAIL", "08: char 'c'-> FAIL",
        "09: jmp -> 13", "10: char 'd'-> FAIL", "11: jmp -> 13", "12: char 'e'-> FAIL",
        "13: partial_commit -> 1", "14: end " } },
  }
  check_matches {
    { "(P'w' * (P'x' * (P'ab' + 'ac') + 'd') + 'e')^0", "wxabwdewxacz", 12 },
  }
end

function TestNeedsRepetition:test_optional_operand_as_first_alternative()
  check_listings {
    { "P'ab'^-1 + 'x'", lines { "[]", "00: char 'a'-> 4", "01: choice -> 4 (1)",
        "02: char 'b'-> FAIL", "03: commit -> 7", "04: choice -> 6 (0)", "05: commit -> 7",
        "06: char 'x'-> FAIL", "07: end " } },
  }
  check_matches {
    { "P'ab'^-1 + 'x'", "x", 1 },
    { "P'ab'^-1 + 'x'", "ab", 3 },
    { "P'ab'^-1 + 'x'", "ax", 1 },
  }
end

function TestNeedsRepetition:test_span_cannot_fail()
  check_listings {
    { "P'a' * P'b'^0 + 'ac'", lines { "[]", "00: char 'a'-> 11", "01: span [(62)]",
        "10: jmp -> 13", "11: char 'a'-> FAIL", "12: char 'c'-> FAIL", "13: end " } },
  }
end

TestNeedsGrammar = {}

function TestNeedsGrammar:test_thread_jumps()
  check_listings {
    { "P{ (P'x' * (P'a' + 'bc')) + 'd' }", lines { "[]", "00: call -> 2", "01: jmp -> 10",
        "02: char 'x'-> 8", "03: char 'a'-> 5", "04: jmp -> 9", "05: char 'b'-> FAIL",
        "06: char 'c'-> FAIL", "07: jmp -> 9", "08: char 'd'-> FAIL", "09: ret ",
        "10: end " } },
  }
end

TestNeedsCaptures = {}

function TestNeedsCaptures:test_hoist_checks_listings()
  local fifteen = { "[]" }
  for k = 0, 14 do fifteen[#fifteen + 1] = string.format("%02d: char 'a'-> FAIL", k) end
  fifteen[#fifteen + 1] = "15: emptycapture position(n = 15)  (off = 0)"
  fifteen[#fifteen + 1] = "16: char 'b'-> FAIL"
  fifteen[#fifteen + 1] = "17: end "
  local twelve = { "[]" }
  for k = 0, 11 do
    twelve[#twelve + 1] = string.format("%02d: char '%s'-> FAIL", k, ("abcdefghijkl"):sub(k + 1, k + 1))
  end
  for _, l in ipairs { "12: char 'a'-> FAIL", "13: char 'b'-> FAIL", "14: char 'c'-> FAIL",
                       "15: emptycapture position(n = 15)  (off = 0)",
                       "16: emptycapture position(n = 3)  (off = 0)",
                       "17: char 'd'-> FAIL", "18: end " } do
    twelve[#twelve + 1] = l
  end
  check_listings {
    { "Cp() * 'abc'", lines { "[]", "00: char 'a'-> FAIL", "01: char 'b'-> FAIL",
        "02: char 'c'-> FAIL", "03: emptycapture position(n = 3)  (off = 0)", "04: end " } },
    { "Cp() * S'ab'", lines { "[]", "00: set [(61-62)]-> FAIL",
        "09: emptycapture position(n = 1)  (off = 0)", "10: end " } },
    { "Cp() * Cp() * 'ab'", lines { "[]", "00: char 'a'-> FAIL", "01: char 'b'-> FAIL",
        "02: emptycapture position(n = 2)  (off = 0)",
        "03: emptycapture position(n = 2)  (off = 0)", "04: end " } },
    -- The size limit 15.
    { "Cp() * rep('a', 15) * 'b'", lines(fifteen) },
    { "Cp() * 'abcdefghijkl' * Cp() * 'abcd'", lines(twelve) },
    { "Cp() * P(15)", lines { "[]", "00: any * 15-> FAIL",
        "01: emptycapture position(n = 15)  (off = 0)", "02: end " } },
    { "Cp() * P(16)", lines { "[]", "00: emptycapture position(n = 0)  (off = 0)",
        "01: any * 16-> FAIL", "02: end " } },
    { "Cp() * P(14) * 'ab'", lines { "[]", "00: any * 14-> FAIL", "01: char 'a'-> FAIL",
        "02: emptycapture position(n = 15)  (off = 0)", "03: char 'b'-> FAIL", "04: end " } },
    -- The barrier: a capture at or below the target of an earlier jump stays.
    { "(P'ab' + 'ac') * Cp() * 'd'", lines { "[]", "00: char 'a'-> 4",
        "01: choice -> 4 (1)", "02: char 'b'-> FAIL", "03: commit -> 6",
        "04: char 'a'-> FAIL", "05: char 'c'-> FAIL",
        "06: emptycapture position(n = 0)  (off = 0)", "07: char 'd'-> FAIL", "08: end " } },
    { "P'ab' * Cp() * 'd'", lines { "[]", "00: char 'a'-> FAIL", "01: char 'b'-> FAIL",
        "02: char 'd'-> FAIL", "03: emptycapture position(n = 1)  (off = 0)", "04: end " } },
    { "(P'a' * Cp())^-1 * 'b'", lines { "[]", "00: char 'a'-> 2",
        "01: emptycapture position(n = 0)  (off = 0)", "02: char 'b'-> FAIL", "03: end " } },
    -- Data cells that read like movable captures are never moved.
    { [[C(span'\20') * 'b']], lines { "[]", "00: opencapture simple(n = 0)  (off = 0)",
        "01: func ", "04: char 'b'-> FAIL", "05: closecapture close(n = 1)  (off = 0)",
        "06: end " } },
    { [[S'\226\228' * Cp() * 'b']], lines { "[]", "00: set [(e2)(e4)]-> FAIL",
        "09: char 'b'-> FAIL", "10: emptycapture position(n = 1)  (off = 0)", "11: end " } },
  }
end

function TestNeedsCaptures:test_moved_captures_record_the_same_positions()
  ENV.Cp, ENV.C = q.Cp, q.C
  check_matches {
    { "Cp() * 'abc'", "abc", 1 },
    { "P'x' * Cp() * 'abc'", "xabc", 2 },
    { "Cp() * Cp() * 'ab'", "ab", 1, 1 },
    { "Cp() * 'abcdefghijkl' * Cp() * 'abcd'", "abcdefghijklabcd", 1, 13 },
    { "Cp() * P(14) * 'ab'", rep("x", 14) .. "ab", 1 },
    { "(P'ab' + 'ac') * Cp() * 'd'", "acd", 3 },
    { "(P'a' * Cp())^-1 * 'b'", "c", nil },
    { "(P'a' * Cp())^-1 * 'b'", "b", 2 },
    { "(P'a' * Cp())^-1 * 'b'", "ab", 2 },
    { [[C(span'\20') * 'b']], "\20\20b", "\20\20" },
    { [[S'\226\228' * Cp() * 'b']], "\226b", 2 },
  }
end

T.run()
