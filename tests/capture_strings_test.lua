-- String captures (p / 'format') with their escapes %0 to %9 and %%, and
-- substitution captures (Cs): which text they copy, which nested values
-- replace it, which nested captures are evaluated, and their errors.

local T = require "support"
local q = T.quarn

local P, S, C, Cc, Cg, Cp, Cs, Ct, Cmt = q.P, q.S, q.C, q.Cc, q.Cg, q.Cp, q.Cs, q.Ct, q.Cmt

-- -- Helpers ----------------------------------------------------------------

local pack = T.pack
local show_list = T.show_list

local env = T.env()

-- Nine single-character captures in a row, built without a repetition.
env.nine = (function()
  local p = P(true)
  for _ = 1, 9 do p = p * C(1) end
  return p
end)()

-- Each case: expression, subject, the one expected string (or nil for no
-- match).  Each pattern must produce exactly one value.
local function check_strings(cases) T.check_results(cases, env) end

-- Each case: expression, subject, text of the error that match raises.
local function check_errors(cases) T.check_match_errors(cases, env) end

-- -- String captures --------------------------------------------------------

TestStringCaptures = {}

function TestStringCaptures:testEscapes()
  check_strings {
    { "P'abc' / 'x%0y'", "abcd", "xabcy" },
    { "P'abc' / ''", "abc", "" },
    { "P'abc' / 'plain'", "abc", "plain" },
    { "(C'a' * C'b') / '%2%1'", "ab", "ba" },
    { "(C'a' * C'b') / '%1%1%2%0'", "ab", "aabab" },
    { "P'a' / '%%'", "a", "%" },
    { "P'a' / '100%%'", "a", "100%" },
    { "P'a' / '%%0'", "a", "%0" },
    { "P'a' / '%x%y'", "a", "xy" },
    { "P'a' / '%'", "a", "\0" },
    { "P'a' / 'x%'", "a", "x\0" },
    { "C'a' / '%10'", "a", "a0" },
    { "C'a' / '%1%0%1'", "a", "aaa" },
    { "nine / '%9%8%7%6%5%4%3%2%1|%0'", "abcdefghi", "ihgfedcba|abcdefghi" },
    { "P'a\\0b' / '[%0]'", "a\0b", "[a\0b]" },
    { "(P'x' * C(P'a'^0) * P'y') / '%1'", "xaay", "aa" },
  }
end

-- Slots: %0 is the whole match; a simple capture takes a text slot and its
-- nested captures follow it; any other capture takes one slot, evaluated
-- into its first value.
function TestStringCaptures:testSlots()
  check_strings {
    { "C(C'a' * C'b') / '%1|%2|%3'", "ab", "ab|a|b" },
    { "(C(C'a' * C'b') * C'c') / '%1|%2|%3|%4'", "abc", "ab|a|b|c" },
    { "(Cg(C'a' * C'b') * C'c') / '%1%2'", "abc", "ac" },
    { "(Cc'k' * P'a') / '%1=%0'", "a", "k=a" },
    { "(P'ab' * Cp()) / '%1'", "abc", "3" },
    { "(P'a' / function() return 42 end) / '<%1>'", "a", "<42>" },
    { "(P'a' / function() return 'x', 'y' end) / '%1'", "a", "x" },
    { "((C'a' / '[%1]') * C'b') / '%1%2'", "ab", "[a]b" },
    { "(Cs(P'a' / 'b') * C'c') / '%2%1'", "ac", "cb" },
    { "(P'a' / {a = 'A'}) / '%1%0'", "a", "Aa" },
    { "Ct(C'a') / '%0'", "a", "a" },
    { "Cmt(P'ab', function() return true, 'v', 'w' end) / '%1-%0'", "ab", "v-ab" },
    { "(C'a' * Cg(C'b', 'n') * C'c') / '%1%3'", "abc", "ac" },
  }
end

-- A slot is evaluated once for every escape that names it, and not at all
-- when no escape names it; captures beyond the tenth slot are skipped.
function TestStringCaptures:testWhichSlotsAreEvaluated()
  local calls = 0
  env.count = function(s) calls = calls + 1; return s:upper() end
  local cases = {
    { "(P'a' / count) / '%1%1'", "a", "AA", 2 },
    { "(P'a' / count) / '%1'", "a", "A", 1 },
    { "(C'a' * (P'b' / count)) / '%1'", "ab", "a", 0 },
    { "C(P'a' / count) / '%1'", "a", "a", 0 },
    { "C(P'a' / count) / '%2%2'", "a", "AA", 2 },
    { "(nine * (P(1) / count)) / '%9'", "abcdefghij", "i", 0 },
    { "(nine * (P(1) / count)) / '%0'", "abcdefghij", "abcdefghij", 0 },
    { "(P'a' / count) / 'none'", "a", "none", 0 },
  }
  local bad = {}
  for _, c in ipairs(cases) do
    calls = 0
    local got = pack(q.match(T.eval(c[1], env), c[2]))
    if got.n ~= 1 or got[1] ~= c[3] or calls ~= c[4] then
      bad[#bad + 1] = string.format("match(%s, %q): expected %q with %d call(s), got %s with %d",
                                    c[1], c[2], c[3], c[4], show_list(got), calls)
    end
  end
  T.report(bad)
  -- a tenth nested capture gets no slot; the first nine keep theirs
  check_strings {
    { "(nine * C(1)) / '%9%1'", "abcdefghij", "ia" },
    { "(C(nine) * C(1)) / '%1|%9'", "abcdefghij", "abcdefghi|h" },
  }
end

function TestStringCaptures:testErrors()
  check_errors {
    { "P'a' / '%1'", "a", "invalid capture index (1)" },
    { "(C'a' * C'b') / '%3'", "ab", "invalid capture index (3)" },
    { "(Cg(C'a' * C'b') * C'c') / '%3'", "abc", "invalid capture index (3)" },
    { "(C'a' * Cg(C'b', 'n')) / '%2'", "ab", "no values in capture index 2" },
    { "(P'a' / {}) / '%1'", "a", "no values in capture index 1" },
    { "(P'a' / function() end) / '%1'", "a", "no values in capture index 1" },
    { "Ct(P'a') / '%1'", "a", "invalid capture value (a table)" },
    { "(P'a' / function() return nil end) / '%1'", "a", "invalid capture value (a nil)" },
    { "(P'a' / function() return true end) / '%1'", "a", "invalid capture value (a boolean)" },
  }
end

-- -- Substitution captures --------------------------------------------------

TestSubstitutionCaptures = {}

function TestSubstitutionCaptures:testSubstitutions()
  check_strings {
    { "Cs(P'a')", "ab", "a" },
    { "Cs(true)", "ab", "" },
    { "Cs(P'ab' * P'c'^0)", "abccd", "abcc" },
    { "Cs((P'a' / 'b' + 1)^0)", "banana", "bbnbnb" },
    { "Cs((P'a' / '<%0>' + 1)^0)", "bab", "b<a>b" },
    { "Cs(P'ab' * Cp() * P'cd')", "abcd", "ab3cd" },
    { "Cs(C'a' * 'b')", "ab", "ab" },
    { "Cs(C(C'a' * C'b') * 'c')", "abc", "abc" },
    { "Cs(Cs(P'a' / 'b') * 'c')", "ac", "bc" },
    { "Cs(P'x' * (P'a' / function() return 1.5 end) * P'y')", "xay", "x1.5y" },
    { "Cs(P'a' / function() return 7 end)", "a", "7" },
    { "Cs((P'a' / function() return 'x', 'y' end)^0)", "aa", "xx" },
    { "Cs((C(1) / {a = 'A', c = 'C'})^0)", "abcd", "AbCd" },
    { "Cs(P'a' * Cg(P'b' / 'X', 'n') * P'c')", "abc", "abc" },
    { "Cs(Cc'first' * P'ab')", "ab", "firstab" },
    { "Cs(P'ab' * Cc'last')", "ab", "ablast" },
    { "Cs((P' ' / '' + 1)^0)", " a b  c ", "abc" },
    { "Cs(P'(' * (Ct(P(1)) / function() return '' end) * P')')", "(x)", "()" },
  }
end

-- Captures kept by an and-predicate may start before the end of the
-- previous value: a stretch of text is copied only when it runs forward,
-- and nothing outside the subject is read.
function TestSubstitutionCaptures:testCapturesInsidePredicates()
  check_strings {
    { "Cs(#C'ab')", "ab", "ab" },
    { "Cs(#C'ab' * 'a')", "ab", "ab" },
    { "Cs(#C'ab' * C'a')", "ab", "aba" },
    { "Cs(#C'ab' * 'ab')", "ab", "ab" },
    { "Cs(#C'a' * 'ab')", "abc", "ab" },
    { "Cs(P'x' * #(P'y' / 'Y') * 'yz')", "xyz", "xYz" },
    { "Cs(#(P'abc' / 'Q'))", "abc", "Q" },
    { "Cs((#C(1) * 1)^0)", "abc", "abc" },
  }
end

-- Long substitutions against string.gsub, over texts of lengths around the
-- size of the first buffer and far beyond it: texts that shrink, that grow
-- many times over, that keep their length, with replacements dense or
-- sparse and substitutions nested in substitutions.
function TestSubstitutionCaptures:testLongTexts()
  local function text_of(n)
    local words = { "the ", "a ", "banana ", "  ", "thread, ", "x" }
    local out, len, i = {}, 0, 0
    while len < n do
      i = i + 1
      local w = words[i % #words + 1]
      out[#out + 1] = w
      len = len + #w
    end
    return table.concat(out):sub(1, n)
  end
  local word = (1 - S" ,")^1
  local cases = {
    { "deleting spaces", Cs((P" " / "" + 1)^0), function(s) return (s:gsub(" ", "")) end },
    { "every byte four times", Cs((C(1) / "%0%0%0%0")^0), function(s) return (s:gsub(".", "%0%0%0%0")) end },
    { "a rare word", Cs((P"thread" / "THREAD" + 1)^0), function(s) return (s:gsub("thread", "THREAD")) end },
    { "words doubled", Cs((word / "%0%0" + 1)^0), function(s) return (s:gsub("[^ ,]+", "%0%0")) end },
    { "substitutions in words", Cs((Cs((P"a" / "AA" + (1 - S" ,"))^1) + 1)^0),
      function(s) return (s:gsub("a", "AA")) end },
    { "positions of commas", Cs((P"," * Cp() / "<%1>" + 1)^0),
      function(s) return (s:gsub("(),", function(i) return "<" .. (i + 1) .. ">" end)) end },
  }
  for _, n in ipairs { 0, 1, 63, 64, 65, 255, 256, 257, 1000, 4099, 100000 } do
    local s = text_of(n)
    for _, case in ipairs(cases) do
      local got = q.match(case[2], s)
      local want = case[3](s)
      if got ~= want then
        T.lu.fail(string.format("%s over %d bytes: %d bytes, wanted %d", case[1], n, #tostring(got), #want))
      end
    end
  end
end

function TestSubstitutionCaptures:testErrors()
  check_errors {
    { "Cs(P'a' / function() return {} end)", "a", "invalid replacement value (a table)" },
    { "Cs(Ct(P'a'))", "a", "invalid replacement value (a table)" },
    { "Cs(P'a' / function() return false end)", "a", "invalid replacement value (a boolean)" },
    { "Cs(Cc(nil) * 'a')", "a", "invalid replacement value (a nil)" },
    { "Cs(P'a' / '%2')", "a", "invalid capture index (2)" },
  }
end

T.run()
