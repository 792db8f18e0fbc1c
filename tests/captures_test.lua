-- Capture constructors and capture values: the programs that C, Ct, Cs, Cf,
-- Cg, Cp, Cb, Carg, Cmt, Cc and `/` build (full and open/close forms, the
-- moves of captures behind checks, the layouts of constant captures), their
-- argument checks in order, the values every capture kind yields, and the
-- errors that constructors and evaluation raise.

local T = require "support"
local lu = T.lu
local q = T.quarn

local unpack = unpack or table.unpack

-- -- Helpers ----------------------------------------------------------------

local pack = T.pack
local show_list = T.show_list
local same_list = T.same_list
local expect_error = T.expect_error

-- The library's names, and a few helpers, for expressions written as text.
local env = T.env {
  concat = function(a, b) return a .. b end,
  add = function(a, b) return a + b end,
}

local V = pack

-- -- Listings of the constructors --------------------------------------------

local prelude = "local P, S, R, V, C, Cb, Cc, Cf, Cg, Cmt, Cp, Cs, Ct, Carg = "
    .. "quarn.P, quarn.S, quarn.R, quarn.V, quarn.C, quarn.Cb, quarn.Cc, quarn.Cf, "
    .. "quarn.Cg, quarn.Cmt, quarn.Cp, quarn.Cs, quarn.Ct, quarn.Carg\n"

local function check_listings(cases) T.check_listings(cases, prelude) end

TestCaptureListings = {}

-- A run of plain checks of at most 15 characters is wrapped in one full
-- capture whose size is that length; anything else gets the open/close form.
function TestCaptureListings:testFullAndOpenCloseForms()
  check_listings {
    { "C'abc'", {
      "[]",
      "00: char 'a'-> FAIL",
      "01: char 'b'-> FAIL",
      "02: char 'c'-> FAIL",
      "03: fullcapture simple(n = 3)  (off = 0)",
      "04: end " } },
    { "C(true)", {
      "[]",
      "00: fullcapture simple(n = 0)  (off = 0)",
      "01: end " } },
    { "C(P(15))", {
      "[]",
      "00: any * 15-> FAIL",
      "01: fullcapture simple(n = 15)  (off = 0)",
      "02: end " } },
    { "C(P(5) * 'a')", {
      "[]",
      "00: any * 5-> FAIL",
      "01: char 'a'-> FAIL",
      "02: fullcapture simple(n = 6)  (off = 0)",
      "03: end " } },
    -- sixteen characters in one check: nothing fits, nothing moves
    { "C(P(16))", {
      "[]",
      "00: opencapture simple(n = 0)  (off = 0)",
      "01: any * 16-> FAIL",
      "02: closecapture close(n = 0)  (off = 0)",
      "03: end " } },
    { "Ct('ab')", {
      "[]",
      "00: char 'a'-> FAIL",
      "01: char 'b'-> FAIL",
      "02: fullcapture table(n = 2)  (off = 0)",
      "03: end " } },
    { "Cs(S'xy')", {
      "[]",
      "00: set [(78-79)]-> FAIL",
      "09: fullcapture substitution(n = 1)  (off = 0)",
      "10: end " } },
    { "C(P'a'^0)", {
      "[]",
      "00: opencapture simple(n = 0)  (off = 0)",
      "01: span [(61)]",
      "10: closecapture close(n = 0)  (off = 0)",
      "11: end " } },
  }
end

-- The opening capture of the open/close form moves behind the plain checks
-- that follow it (at most 15 characters), and so do closing captures
-- followed by checks in a sequence.
function TestCaptureListings:testCapturesMovedBehindChecks()
  check_listings {
    { "C('abcdefghijklmnop')", {
      "[]",
      "00: char 'a'-> FAIL",
      "01: char 'b'-> FAIL",
      "02: char 'c'-> FAIL",
      "03: char 'd'-> FAIL",
      "04: char 'e'-> FAIL",
      "05: char 'f'-> FAIL",
      "06: char 'g'-> FAIL",
      "07: char 'h'-> FAIL",
      "08: char 'i'-> FAIL",
      "09: char 'j'-> FAIL",
      "10: char 'k'-> FAIL",
      "11: char 'l'-> FAIL",
      "12: char 'm'-> FAIL",
      "13: char 'n'-> FAIL",
      "14: char 'o'-> FAIL",
      "15: opencapture simple(n = 15)  (off = 0)",
      "16: char 'p'-> FAIL",
      "17: closecapture close(n = 0)  (off = 0)",
      "18: end " } },
    { "C(P'ab' * P'c'^0)", {
      "[]",
      "00: char 'a'-> FAIL",
      "01: char 'b'-> FAIL",
      "02: opencapture simple(n = 2)  (off = 0)",
      "03: span [(63)]",
      "12: closecapture close(n = 0)  (off = 0)",
      "13: end " } },
    { "C(C'a' * 'b')", {
      "[]",
      "00: char 'a'-> FAIL",
      "01: opencapture simple(n = 1)  (off = 0)",
      "02: fullcapture simple(n = 1)  (off = 0)",
      "03: char 'b'-> FAIL",
      "04: closecapture close(n = 0)  (off = 0)",
      "05: end " } },
    -- a test in front: the opening capture is not followed by a plain check
    { "C(P'a'^-1 * 'b')", {
      "[]",
      "00: opencapture simple(n = 0)  (off = 0)",
      "01: char 'a'-> 2",
      "02: char 'b'-> FAIL",
      "03: closecapture close(n = 0)  (off = 0)",
      "04: end " } },
    { "C(P'a'^0) * 'bc'", {
      "[]",
      "00: opencapture simple(n = 0)  (off = 0)",
      "01: span [(61)]",
      "10: char 'b'-> FAIL",
      "11: char 'c'-> FAIL",
      "12: closecapture close(n = 2)  (off = 0)",
      "13: end " } },
    -- two closing captures move together; the span's data cells are not
    -- taken for captures
    { "C(C(P'a'^0)) * 'b'", {
      "[]",
      "00: opencapture simple(n = 0)  (off = 0)",
      "01: opencapture simple(n = 0)  (off = 0)",
      "02: span [(61)]",
      "11: char 'b'-> FAIL",
      "12: closecapture close(n = 1)  (off = 0)",
      "13: closecapture close(n = 1)  (off = 0)",
      "14: end " } },
    { "Cp() * 'abc'", {
      "[]",
      "00: char 'a'-> FAIL",
      "01: char 'b'-> FAIL",
      "02: char 'c'-> FAIL",
      "03: emptycapture position(n = 3)  (off = 0)",
      "04: end " } },
    -- sizes 12 and 0 followed by 'abcd': three checks fit (12 + 3 = 15)
    { "Cp() * P(12) * Cp() * 'abcd'", {
      "[]",
      "00: any * 12-> FAIL",
      "01: char 'a'-> FAIL",
      "02: char 'b'-> FAIL",
      "03: char 'c'-> FAIL",
      "04: emptycapture position(n = 15)  (off = 0)",
      "05: emptycapture position(n = 3)  (off = 0)",
      "06: char 'd'-> FAIL",
      "07: end " } },
    -- a capture of size 15 never moves
    { "Cp() * P(15) * 'a'", {
      "[]",
      "00: any * 15-> FAIL",
      "01: emptycapture position(n = 15)  (off = 0)",
      "02: char 'a'-> FAIL",
      "03: end " } },
    -- a capture at or below the target of an earlier test stays
    { "(P'a' * Cp())^-1 * 'b'", {
      "[]",
      "00: char 'a'-> 2",
      "01: emptycapture position(n = 0)  (off = 0)",
      "02: char 'b'-> FAIL",
      "03: end " } },
    { "Cc'x' * 'ab'", {
      "[1 = x  ]",
      "00: char 'a'-> FAIL",
      "01: char 'b'-> FAIL",
      "02: emptycaptureidx constant(n = 2)  (off = 1)",
      "03: end " } },
  }
end

-- Captures with a value of their own keep it at index 1; the operand's
-- values follow with their indices shifted.
function TestCaptureListings:testValuesAndEnvironments()
  check_listings {
    { "P'a' / 'x%0'", {
      "[1 = x%0  ]",
      "00: char 'a'-> FAIL",
      "01: fullcapture string(n = 1)  (off = 1)",
      "02: end " } },
    { "P'ab' / {}", {
      "[1 = table  ]",
      "00: char 'a'-> FAIL",
      "01: char 'b'-> FAIL",
      "02: fullcapture query(n = 2)  (off = 1)",
      "03: end " } },
    { "C'a' / function() end", {
      "[1 = function  ]",
      "00: char 'a'-> FAIL",
      "01: opencapture function(n = 1)  (off = 1)",
      "02: fullcapture simple(n = 1)  (off = 0)",
      "03: closecapture close(n = 0)  (off = 0)",
      "04: end " } },
    { "Cf(C(1) * C(1), function() end)", {
      "[1 = function  ]",
      "00: any * 1-> FAIL",
      "01: opencapture fold(n = 1)  (off = 1)",
      "02: fullcapture simple(n = 1)  (off = 0)",
      "03: any * 1-> FAIL",
      "04: fullcapture simple(n = 1)  (off = 0)",
      "05: closecapture close(n = 0)  (off = 0)",
      "06: end " } },
    { "Cg(P'a', 'name')", {
      "[1 = name  ]",
      "00: char 'a'-> FAIL",
      "01: fullcapture group(n = 1)  (off = 1)",
      "02: end " } },
    { "Cg(P'a')", {
      "[]",
      "00: char 'a'-> FAIL",
      "01: fullcapture group(n = 1)  (off = 0)",
      "02: end " } },
    { "Cg(P'a' / 'x', 'k')", {
      "[1 = k  2 = x  ]",
      "00: char 'a'-> FAIL",
      "01: opencapture group(n = 1)  (off = 1)",
      "02: fullcapture string(n = 1)  (off = 2)",
      "03: closecapture close(n = 0)  (off = 0)",
      "04: end " } },
    { "Cg(Cc'v', 'k')", {
      "[1 = k  2 = v  ]",
      "00: opencapture group(n = 0)  (off = 1)",
      "01: emptycaptureidx constant(n = 0)  (off = 2)",
      "02: closecapture close(n = 0)  (off = 0)",
      "03: end " } },
    { "Cp()", {
      "[]",
      "00: emptycapture position(n = 0)  (off = 0)",
      "01: end " } },
    { "Cb'x'", {
      "[1 = x  ]",
      "00: emptycaptureidx backref(n = 0)  (off = 1)",
      "01: end " } },
    { "Cb({})", {
      "[1 = table  ]",
      "00: emptycaptureidx backref(n = 0)  (off = 1)",
      "01: end " } },
    -- a nil name is no value at all; a missing name is the same
    { "Cb(nil)", {
      "[]",
      "00: emptycaptureidx backref(n = 0)  (off = 0)",
      "01: end " } },
    { "Cb()", {
      "[]",
      "00: emptycaptureidx backref(n = 0)  (off = 0)",
      "01: end " } },
    { "Carg(3)", {
      "[]",
      "00: emptycapture argument(n = 0)  (off = 3)",
      "01: end " } },
    { "Carg(32767)", {
      "[]",
      "00: emptycapture argument(n = 0)  (off = 32767)",
      "01: end " } },
    { "Cmt(P'a', function() end)", {
      "[1 = function  ]",
      "00: char 'a'-> FAIL",
      "01: opencapture runtime(n = 1)  (off = 1)",
      "02: closeruntime close(n = 0)  (off = 0)",
      "03: end " } },
    { "Cmt(Cc'v' * P(16), function() end)", {
      "[1 = function  2 = v  ]",
      "00: opencapture runtime(n = 0)  (off = 1)",
      "01: emptycaptureidx constant(n = 0)  (off = 2)",
      "02: any * 16-> FAIL",
      "03: closeruntime close(n = 0)  (off = 0)",
      "04: end " } },
  }
end

-- Constant captures: no cell for none, one cell for one, a group around
-- two or more; nil constants have index 0 and take no table entry.
function TestCaptureListings:testConstantLayouts()
  check_listings {
    { "Cc()", {
      "[]",
      "00: end " } },
    { "Cc'x'", {
      "[1 = x  ]",
      "00: emptycaptureidx constant(n = 0)  (off = 1)",
      "01: end " } },
    { "Cc(nil)", {
      "[]",
      "00: emptycaptureidx constant(n = 0)  (off = 0)",
      "01: end " } },
    { "Cc(1, nil, 2)", {
      "[1 = 1  2 = 2  ]",
      "00: opencapture group(n = 0)  (off = 0)",
      "01: emptycaptureidx constant(n = 0)  (off = 1)",
      "02: emptycaptureidx constant(n = 0)  (off = 0)",
      "03: emptycaptureidx constant(n = 0)  (off = 2)",
      "04: closecapture close(n = 0)  (off = 0)",
      "05: end " } },
    { "Cc(nil, nil)", {
      "[]",
      "00: opencapture group(n = 0)  (off = 0)",
      "01: emptycaptureidx constant(n = 0)  (off = 0)",
      "02: emptycaptureidx constant(n = 0)  (off = 0)",
      "03: closecapture close(n = 0)  (off = 0)",
      "04: end " } },
    { "Cc(true, {})", {
      "[1 = boolean  2 = table  ]",
      "00: opencapture group(n = 0)  (off = 0)",
      "01: emptycaptureidx constant(n = 0)  (off = 1)",
      "02: emptycaptureidx constant(n = 0)  (off = 2)",
      "03: closecapture close(n = 0)  (off = 0)",
      "04: end " } },
    { "Cc'a' * Cc(1, nil, 2)", {
      "[1 = a  2 = 1  3 = 2  ]",
      "00: emptycaptureidx constant(n = 0)  (off = 1)",
      "01: opencapture group(n = 0)  (off = 0)",
      "02: emptycaptureidx constant(n = 0)  (off = 2)",
      "03: emptycaptureidx constant(n = 0)  (off = 0)",
      "04: emptycaptureidx constant(n = 0)  (off = 3)",
      "05: closecapture close(n = 0)  (off = 0)",
      "06: end " } },
    -- the argument number is not an environment index: never shifted
    { "Cc'x' * (Cc'y' * Carg(2))", {
      "[1 = x  2 = y  ]",
      "00: emptycaptureidx constant(n = 0)  (off = 1)",
      "01: emptycaptureidx constant(n = 0)  (off = 2)",
      "02: emptycapture argument(n = 0)  (off = 2)",
      "03: end " } },
  }
end

-- -- Values of every capture kind --------------------------------------------

local sixteen = "abcdefghijklmnop"

local value_cases = {
  -- no captures: the position after the match
  { "P'ab'", "abc", V(3) },
  { "P'a' / {}", "a", V(2) },
  -- simple
  { "C'a'", "ab", V("a") },
  { "C(true)", "x", V("") },
  { "C(P'a'^0)", "aab", V("aa") },
  { "C'a' * C'b'", "abc", V("a", "b") },
  { "C(C'a' * C'b')", "ab", V("ab", "a", "b") },
  { "C(C(C'a'))", "a", V("a", "a", "a") },
  { "C(P'a' * Cg(C'b', 'n'))", "ab", V("ab") },
  { "C('" .. sixteen .. "')", sixteen .. "q", V(sixteen) },
  { "C(P(16))", sixteen .. "q", V(sixteen) },
  { "C(P'ab' * P'c'^0)", "abccd", V("abcc") },
  { "C(P'a'^-1 * 'b')", "ab", V("ab") },
  { "C(P'a'^-1 * 'b')", "b", V("b") },
  { "C(P'a'^0) * 'bc'", "aabc", V("aa") },
  { "C(C(P'a'^0)) * 'b'", "aab", V("aa", "aa") },
  -- position: counted from the subject's first character
  { "Cp()", "abc", V(1) },
  { "P'ab' * Cp()", "abc", V(3) },
  { "Cp() * 'abc' * Cp()", "abcd", V(1, 4) },
  { "Cp() * P(12) * Cp() * 'abcd'", ("x"):rep(12) .. "abcd", V(1, 13) },
  { "Cp()", args = V("abc", 3), want = V(3) },
  { "Cp()", args = V("abc", -1), want = V(3) },
  { "P'b' * Cp()", args = V("abc", 2), want = V(3) },
  { "(P'a' * Cp())^-1 * 'b'", "c", V(nil) },
  { "(P'a' * Cp())^-1 * 'b'", args = V("xab", 2), want = V(3) },
  -- constant
  { "Cc'x'", "", V("x") },
  { "Cc('x', 'y')", "", V("x", "y") },
  { "Cc(1, nil, 2)", "", V(1, nil, 2) },
  { "C'a' * Cc(nil)", "a", V("a", nil) },
  { "Cc(nil, nil)", "", V(nil, nil) },
  { "Cc()", "abc", V(1) },
  { "Cc(true, false)", "", V(true, false) },
  { "P'a' * Cc'x' * P'b'", "ab", V("x") },
  { "Cc'x' * 'ab'", "ab", V("x") },
  { "Cc'a' * Cc(1, nil, 2)", "", V("a", 1, nil, 2) },
  -- argument
  { "Carg(1)", args = V("a", 1, "v"), want = V("v") },
  { "Carg(2)", args = V("", 1, "a", "b"), want = V("b") },
  { "C'a' * Carg(1)", args = V("a", 1, nil), want = V("a", nil) },
  { "Carg(1)", args = V("a", nil, "x"), want = V("x") },
  { "Cc'x' * Carg(1)", args = V("a", 1, "y"), want = V("x", "y") },
  { "Cc'x' * (Cc'y' * Carg(2))", args = V("a", 1, "A", "B"), want = V("x", "y", "B") },
  -- group
  { "Cg(C'a' * C'b')", "ab", V("a", "b") },
  { "Cg(P'ab')", "ab", V("ab") },
  { "Cg(C'a', 'n')", "a", V(2) },
  { "Cg(C'a', 'n') * C'b'", "ab", V("b") },
  -- groups with nothing nested, named or not, in every place that takes
  -- values: their record is complete when they close
  { "Cg(R'az'^1)", "abc1", V("abc") },
  { "Cg(R'az'^1, 'n')", "abc1", V(4) },
  { "Cg(P'')", "a", V("") },
  { "Ct(Cg(R'az'^1) * Cg(P'-', 'k') * Cg(R'az'^1) * Cg(P''))", "ab-c", V({ "ab", "c", "", k = "-" }) },
  { "Ct((Cg(R'az'^1) * P' '^-1)^0)", ("ab "):rep(40), V((function()
      local t = {}
      for i = 1, 40 do t[i] = "ab" end
      return t
    end)()) },
  { "Cg(R'az'^1) / function(...) return select('#', ...), ... end", "abc", V(1, "abc") },
  { "Cg(R'az'^1) / '<%1|%0>'", "abc", V("<abc|abc>") },
  { "Cg(P'') / '[%1]'", "a", V("[]") },
  { "Cs(Cg(R'az'^1) * '=' * (Cg(R'09'^1) / '#') * Cg(P';', 'n'))", "ab=12;", V("ab=#;") },
  { "Cs((Cg(R'az'^1) / {ab = 'X'} + 1)^0)", "ab,cd,ab", V("X,cd,X") },
  { "Cf(Cg(R'az'^1) * (',' * Cg(R'az'^1))^0, concat)", "ab,c", V("abc") },
  { "Cmt(Cg(R'az'^1), function(s, i, v) return true, v .. '!' end)", "abc", V("abc!") },
  { "Cg(Cg(R'az'^1), 'k') * Cb'k'", "abc", V("abc") },
  { "Cg(Cc'v', 'k') * Cb'k'", "", V("v") },
  -- back reference
  { "Cg(C'a', 'x') * Cb'x'", "a", V("a") },
  { "Cg(C'a', 'x') * Cg(C'b', 'x') * Cb'x'", "ab", V("b") },
  { "Cg(C'a' * C'b', 'x') * Cb'x'", "ab", V("a", "b") },
  { "Cg(P'ab', 'x') * Cb'x'", "ab", V("ab") },
  { "Cg(C'a', 'x') * Cb'x' * Cb'x'", "a", V("a", "a") },
  { "Cg(C'a', 'x') * C(Cb'x')", "a", V("", "a") },
  { "Cg(C'a', 'x') * C(P'b' * Cb'x')", "ab", V("b", "a") },
  { "Cg(C'a', 'x') * C(Cg(C'b', 'x') * Cb'x')", "ab", V("b", "b") },
  { "Cg(C'a') * Cb(nil)", "a", V("a", "a") },
  { "Cg(C'a') * Cb()", "a", V("a", "a") },
  { "Cg(C'a', 'x') * Cg(C'b') * Cb(nil)", "ab", V("b", "b") },
  { "Cc('p', 'q') * Cb(nil)", "", V("p", "q", "p", "q") },
  { "Cg(C'a', 5) * Cb('5')", "a", V("a") },
  -- table
  { "Ct(C'a' * C'b')", "ab", V({ "a", "b" }) },
  { "Ct(P'ab')", "ab", V({}) },
  { "Ct(true)", "", V({}) },
  { "Ct(Cg(C'a' * C'b', 'k'))", "ab", V({ k = "a" }) },
  { "Ct(Cg(C'a', 'k') * Cg(C'b', 'k'))", "ab", V({ k = "b" }) },
  { "Ct(C'a' * Cg(C'b', 'k') * C'c')", "abc", V({ "a", "c", k = "b" }) },
  { "Ct(C(Cg(C'a', 'k')))", "a", V({ "a" }) },
  { "Ct(Cg(C'a', 5))", "a", V({ ["5"] = "a" }) },
  { "Ct(Cc(1, nil, 2))", "", V({ [1] = 1, [3] = 2 }) },
  { "Ct(C(C'a' * C'b'))", "ab", V({ "ab", "a", "b" }) },
  { "Ct(Ct(C'a') * C'b')", "ab", V({ { "a" }, "b" }) },
  { "Ct(C(1)^0)", ("a"):rep(1000), V((function()
      local t = {}
      for i = 1, 1000 do t[i] = "a" end
      return t
    end)()) },
  -- query
  { "C(1) / {a = 1}", "a", V(1) },
  { "C(1) / {a = 1}", "b", V(2) },
  { "P'a' / {a = false}", "a", V(false) },
  { "(C'a' * C'b') / {a = 'x', ab = 'y'}", "ab", V("x") },
  { "P'ab' / {ab = 'y'}", "ab", V("y") },
  { "P'a' / setmetatable({}, {__index = function(t, k) return k .. '!' end})", "a", V("a!") },
  { "(C(1) / {a = 'b'}) / {b = 'X'}", "a", V("X") },
  -- function
  { "P'ab' / function(s) return s .. '!' end", "ab", V("ab!") },
  { "(C'a' * C'b') / function(a, b) return b, a end", "ab", V("b", "a") },
  { "P'a' / function() end", "a", V(2) },
  { "P'a' / function() return nil end", "a", V(nil) },
  { "(Cg(C'a', 'n') * P'b') / function(...) return select('#', ...), ... end", "ab", V(1, "ab") },
  { "(C'a' * Cc(nil)) / function(...) return select('#', ...) end", "a", V(2) },
  -- fold
  { "Cf(C(1) * C(1)^0, concat)", "abc", V("abc") },
  { "Cf(C(1) / tonumber * (',' * C(1) / tonumber)^0, add)", "1,2,3", V(6) },
  { "Cf(C(1) * (C(1) / {['2'] = 'x'})^0, concat)", "122", V("1xx") },
  { "Cf(C'a' * Cg(C'b', 'n') * C'c', function(acc, ...) return acc .. '(' .. select('#', ...) .. ')' end)",
    "abc", V("a(0)(1)") },
  { "Cf(C'a' * C'b', function() end)", "ab", V(nil) },
  { "Cf(Cc(1, 2) * Cc(3), add)", "", V(4) },
  { "Cf(C'a' * Cg(C'b' * C'c'), function(acc, x, y) return acc .. x .. y end)", "abc", V("abc") },
  -- no step: the initial value, the function never called
  { "Cf(C(1) * C(1)^0, function() error('called') end)", "a", V("a") },
  { "Cf(Cc(1, 2) * P'x'^0, function() error('called') end)", "", V(1) },
  { "Ct(Cf(C(1) * (P'-' * C(1))^0, function(a, b) return a .. b end)^0)", "a-bcd", V({ "ab", "c", "d" }) },
  -- string and substitution
  { "P'ab' / '<%0>'", "ab", V("<ab>") },
  { "Cs((P'a' / 'b') * 'c')", "ac", V("bc") },
  -- match-time
  { "Cmt(P'a', function(s, i) return i, 'v' end)", "a", V("v") },
  { "Cmt(C'a', function(s, i, c) return true, c .. c end) * C'b'", "ab", V("aa", "b") },
}

TestCaptureValues = {}

function TestCaptureValues:testEveryKind()
  local cases = {}
  for i, c in ipairs(value_cases) do
    cases[i] = { c[1], args = c.args or pack(c[2]), want = c.want or c[3] }
  end
  T.check_results(cases, env)
end

-- A capture of up to 254 characters without nested captures becomes one
-- record; longer ones keep their close record; the value is the same.
function TestCaptureValues:testCloseMergeLimit()
  local p = q.C(q.P"a"^0)
  for _, n in ipairs { 1, 253, 254, 255, 256, 300 } do
    local s = ("a"):rep(n)
    local got = pack(q.match(p, s .. "b"))
    lu.assertEquals(got.n, 1, "C(P'a'^0) on " .. n .. " a's")
    lu.assertEquals(#got[1], n, "C(P'a'^0) on " .. n .. " a's")
    lu.assertEquals(got[1], s)
    local nested = pack(q.match(q.C(q.C(q.P"a"^0)), s))
    lu.assertEquals(nested.n, 2, "C(C(P'a'^0)) on " .. n .. " a's")
    lu.assertEquals(nested[1], s)
    lu.assertEquals(nested[2], s)
  end
end

-- The capture list starts with 600 records and doubles as needed.
function TestCaptureValues:testManyCaptures()
  for _, n in ipairs { 599, 600, 601, 1000, 1201, 100000 } do
    local t = q.match(q.Ct(q.C(1)^0), ("a"):rep(n))
    lu.assertEquals(#t, n, "Ct(C(1)^0) on " .. n .. " characters")
    lu.assertEquals(t[n], "a")
  end
  local r = pack(q.match(q.C(1)^0, ("ab"):rep(500)))
  lu.assertEquals(r.n, 1000)
  lu.assertEquals(r[999], "a")
  lu.assertEquals(r[1000], "b")
  -- positions recorded after a growth are still right
  local t = q.match(q.Ct((q.P(1) * q.Cp())^0), ("x"):rep(1500))
  lu.assertEquals(#t, 1500)
  lu.assertEquals(t[1], 2)
  lu.assertEquals(t[700], 701)
  lu.assertEquals(t[1500], 1501)
end

-- Groups and their functions are evaluated once for every reference; a
-- named group that nothing uses is never evaluated.
function TestCaptureValues:testGroupsEvaluatedPerReference()
  local calls = 0
  local function f(s) calls = calls + 1; return s:upper() end
  local r = pack(q.match(q.Cg(q.C"a" / f, "x") * q.Cb"x" * q.Cb"x", "a"))
  lu.assertEquals(r.n, 2)
  lu.assertEquals(r[1], "A")
  lu.assertEquals(r[2], "A")
  lu.assertEquals(calls, 2)
  calls = 0
  lu.assertEquals(q.match(q.Cg(q.P"a" / f, "unused") * q.C"b", "ab"), "b")
  lu.assertEquals(calls, 0)
end

-- Constants, queries and functions refer to their own values after being
-- combined with other patterns that have values.
function TestCaptureValues:testValuesSurviveMerges()
  local f = function() return "F" end
  local p = q.Cc"one" * (q.P"a" / { a = "query" }) * (q.P"b" / f) * q.Cc("two", "three")
      * q.Cg(q.C"c", "g") * q.Cb"g" * (q.C"d" / "%1%1")
  local r = pack(q.match(p, "abcd"))
  lu.assertTrue(same_list(r, V("one", "query", "F", "two", "three", "c", "dd")),
                "got " .. show_list(r))
  -- the same pattern on both sides of a sequence shares its values
  local x = q.Cc"x"
  r = pack(q.match(x * x * q.Cc"y" * x, ""))
  lu.assertTrue(same_list(r, V("x", "x", "y", "x")), "got " .. show_list(r))
end

-- -- Deep nesting -----------------------------------------------------------

-- These run in a child process, so that a crash shows as a failure instead
-- of ending this file.  The child writes "ok" and the values, or "error"
-- and the message.
local function nested_run(build, pattern, subject)
  return T.listing(build .. [[
    local r = { pcall(quarn.match, ]] .. pattern .. ", " .. subject .. [[) }
    if r[1] then
      local parts = {}
      for i = 2, #r do parts[#parts + 1] = tostring(r[i]) end
      io.write("ok ", select("#", unpack(r)) - 1, " ", table.concat(parts, ","))
    else
      io.write("error ", tostring(r[2]))
    end
  ]])
end

local nesting = [[
  local P, C, Cs = quarn.P, quarn.C, quarn.Cs
  local p = P"a"
  for i = 1, LEVELS do p = C(Cs(p)) end
]]

TestCaptureDepth = {}

-- 2000 times C(Cs(p)): 4000 levels of capture nesting still evaluate.
function TestCaptureDepth:testDeepNestingWorks()
  local out = nested_run((nesting:gsub("LEVELS", "2000")), "p", "'a'")
  lu.assertEquals(out, "ok 2 a,a")
end

-- 8000 times C(Cs(p)) (32000 cells, 16000 levels): values, or an error
-- that says the stack is too deep; never a crash.
function TestCaptureDepth:testVeryDeepNestingEndsCleanly()
  local out = nested_run((nesting:gsub("LEVELS", "8000")), "p", "'a'")
  if out:sub(1, 3) == "ok " then
    lu.assertEquals(out, "ok 2 a,a")
  else
    lu.assertStrContains(out, "error ")
    lu.assertStrContains(out, "stack")
  end
end

-- Each group refers to the one before it: evaluating the last reference
-- follows 200,000 references.
function TestCaptureDepth:testLongChainOfBackReferences()
  local build = [[
    local C, Cg, Cb = quarn.C, quarn.Cg, quarn.Cb
    local p = Cg(C"a", "x") * Cg(Cb"x" * "b", "x")^0 * Cb"x"
    local s = "a" .. ("b"):rep(200000)
  ]]
  local out = nested_run(build, "p", "s")
  if out:sub(1, 3) == "ok " then
    lu.assertEquals(out, "ok 1 a")
  else
    lu.assertStrMatches(out, "error .+")
  end
  -- a short chain gives its value in this process
  local p = q.Cg(q.C"a", "x") * q.Cg(q.Cb"x" * "b", "x")^0 * q.Cb"x"
  lu.assertEquals(pack(q.match(p, "abbb")).n, 1)
  lu.assertEquals(q.match(p, "abbb"), "a")
end

-- -- Errors -----------------------------------------------------------------

local function fail_fold() return "unused" end

local evaluation_errors = {
  { "Cb'x'", "a", "back reference 'x' not found" },
  { "Cg(C'a', 'x') * Cb'y'", "a", "back reference 'y' not found" },
  { "C(Cg(C'a', 'x')) * Cb'x'", "a", "back reference 'x' not found" },
  { "Ct(Cg(C'a' * Cb'x', 'x'))", "a", "back reference 'x' not found" },
  { "Cg(C'a', 5) * Cb(5)", "a", "back reference '5' not found" },
  { "Cg(C'a', 'x') * Cb(nil)", "a", "back reference '(a nil)' not found" },
  { "Cg(C'a', 'x') * Cb()", "a", "back reference '(a nil)' not found" },
  { "Cb({})", "", "back reference '(a table)' not found" },
  { "Cb(true)", "", "back reference '(a boolean)' not found" },
  { "Carg(1)", args = V("a"), want = "reference to absent argument #1" },
  { "Carg(1)", args = V("a", 1), want = "reference to absent argument #1" },
  { "Carg(3)", args = V("a", 1, "x", "y"), want = "reference to absent argument #3" },
  { "Cf(P'a', fail_fold)", "a", "no initial value for fold capture" },
  { "Cf(true, fail_fold)", "", "no initial value for fold capture" },
  { "Cf(Cg(C'a', 'n') * C'b', fail_fold)", "ab", "no initial value for fold capture" },
  { "Cf(P'a' / {} * C'b', fail_fold)", "ab", "no initial value for fold capture" },
  { "C(1)^0", ("a"):rep(10000), "too many captures" },
  { "P'a' / '%1'", "a", "invalid capture index (1)" },
  { "(C'a' * Cg(C'b', 'n')) / '%2'", "ab", "no values in capture index 2" },
  { "Ct(P'a') / '%1'", "a", "invalid capture value (a table)" },
  { "Cs(P'a' / function() return {} end)", "a", "invalid replacement value (a table)" },
  { "Cmt(P'a', function() return 0 end)", "a", "invalid position returned by match-time capture" },
  { "P(function() return true end)^0", "x", "loop body may accept empty string" },
}

TestCaptureErrors = {}

function TestCaptureErrors:testEvaluationErrors()
  env.fail_fold = fail_fold
  T.check_match_errors(evaluation_errors, env)
end

-- Conversion errors name argument 1; value errors name argument 2.  Cf, Cg
-- and `/` check argument 2 before they convert argument 1; Cmt converts
-- argument 1 and allocates the new pattern before it checks argument 2.
function TestCaptureErrors:testConstructorErrorsAndTheirOrder()
  local div = getmetatable(q.P"a").__div
  local f = function() end
  local big = q.P(("a"):rep(32754))      -- 32754 cells: no room for two more
  local fits = q.P(("a"):rep(32753))     -- 32753 cells: just room for two more
  local thread = coroutine.create(f)
  local cases = {
    { "C(nil)", { "bad argument #1", "pattern expected" }, q.C, nil },
    { "C(thread)", { "bad argument #1", "pattern expected" }, q.C, thread },
    { "Ct(nil)", { "bad argument #1", "pattern expected" }, q.Ct, nil },
    { "Cs(nil)", { "bad argument #1", "pattern expected" }, q.Cs, nil },
    { "C(big)", { "pattern too big" }, q.C, big },
    { "Cg(nil, {})", { "bad argument #2", "string expected" }, q.Cg, nil, {} },
    { "Cg(nil, 'x')", { "bad argument #1", "pattern expected" }, q.Cg, nil, "x" },
    { "Cg(nil, nil)", { "bad argument #1", "pattern expected" }, q.Cg, nil, nil },
    { "Cg(big, {})", { "bad argument #2", "string expected" }, q.Cg, big, {} },
    { "Cg(big, 'n')", { "pattern too big" }, q.Cg, big, "n" },
    { "Cf(nil, 1)", { "bad argument #2", "function expected" }, q.Cf, nil, 1 },
    { "Cf(P'a')", { "bad argument #2", "function expected" }, q.Cf, q.P"a" },
    { "Cf(nil, f)", { "bad argument #1", "pattern expected" }, q.Cf, nil, f },
    { "Cf(big, 1)", { "bad argument #2", "function expected" }, q.Cf, big, 1 },
    { "Cf(big, f)", { "pattern too big" }, q.Cf, big, f },
    { "__div(nil, 5)", { "bad argument #2", "invalid replacement value" }, div, nil, 5 },
    { "__div(P'a', true)", { "bad argument #2", "invalid replacement value" }, div, q.P"a", true },
    { "__div(nil, 'x')", { "bad argument #1", "pattern expected" }, div, nil, "x" },
    { "__div(big, 5)", { "invalid replacement value" }, div, big, 5 },
    { "__div(big, 'x')", { "pattern too big" }, div, big, "x" },
    { "Cmt(nil, 1)", { "bad argument #1", "pattern expected" }, q.Cmt, nil, 1 },
    { "Cmt(P'a', 1)", { "bad argument #2", "function expected" }, q.Cmt, q.P"a", 1 },
    { "Cmt(P'a')", { "bad argument #2", "function expected" }, q.Cmt, q.P"a" },
    { "Cmt(big, 1)", { "pattern too big" }, q.Cmt, big, 1 },
    { "Cmt(fits, 1)", { "bad argument #2", "function expected" }, q.Cmt, fits, 1 },
    { "Carg('x')", { "bad argument #1", "number expected" }, q.Carg, "x" },
    { "Carg()", { "bad argument #1", "number expected" }, q.Carg },
    { "Carg(0)", { "bad argument #1", "invalid argument index" }, q.Carg, 0 },
    { "Carg(-1)", { "bad argument #1", "invalid argument index" }, q.Carg, -1 },
    { "Carg(32768)", { "bad argument #1", "invalid argument index" }, q.Carg, 32768 },
  }
  local bad = {}
  for _, c in ipairs(cases) do
    local msg = expect_error(bad, c[1], c[2][1], c[3], unpack(c, 4, 5))
    if msg and c[2][2] and not string.find(msg, c[2][2], 1, true) then
      bad[#bad + 1] = string.format("%s: expected an error containing %q, got %q",
                                    c[1], c[2][2], msg)
    end
  end
  -- the operator itself
  expect_error(bad, "P'a' / 5", "invalid replacement value", function() return q.P"a" / 5 end)
  expect_error(bad, "P'a' / true", "invalid replacement value", function() return q.P"a" / true end)
  T.report(bad)
end

function TestCaptureErrors:testLimitsThatAreAccepted()
  local f = function(s, i) return i end
  local fits = q.P(("a"):rep(32753))
  local subject = ("a"):rep(32753)
  lu.assertEquals(#q.match(q.C(fits), subject), 32753)
  lu.assertEquals(q.match(q.Cmt(fits, f), subject), 32754)
  lu.assertEquals(q.match(q.Carg(1), "", 1, "one"), "one")
  local args = {}
  for i = 1, 40 do args[i] = i * 10 end
  lu.assertEquals(q.match(q.Carg(40), "", 1, unpack(args)), 400)
  lu.assertEquals(q.match(q.Carg("2"), "", 1, "a", "b"), "b")
  lu.assertEquals(q.type(q.Carg(32767)), "pattern")
  lu.assertEquals(q.type(q.Cb()), "pattern")
  lu.assertEquals(q.type(q.Cp()), "pattern")
end

T.run()
