-- The loops the machine runs in one step: spans scanned by vectors, the full
-- set, and loops that skip to the next stop byte (checking the bytes after a
-- word's first one); and choices whose first branch fails at its first
-- check, taken as the other branch at once.  Each case sits on an edge of such a step: a stop or a
-- run ending at the last byte, at a vector's edge, a starting position past
-- the first byte, captures and predicates around the loop.
local T = require "support"
local quarn = T.quarn
local lu = T.lu

local Cf = quarn.Cf
local P, R, S, V, C, Cc, Cg, Cp, Cs, Ct, Carg =
  quarn.P, quarn.R, quarn.S, quarn.V, quarn.C, quarn.Cc, quarn.Cg, quarn.Cp, quarn.Cs, quarn.Ct, quarn.Carg

local show = T.show

local function check(cases)
  for _, case in ipairs(cases) do
    local name, pattern, subject, init, expected = case[1], case[2], case[3], case[4], case[5]
    local got = { quarn.match(pattern, subject, init) }
    local want = type(expected) == "table" and expected or { expected }
    local same = #got == #want
    for i = 1, #want do
      if type(want[i]) == "table" then
        same = same and type(got[i]) == "table" and show(got[i]) == show(want[i])
      else
        same = same and got[i] == want[i]
      end
    end
    if not same then
      local shown = {}
      for i = 1, #got do shown[i] = show(got[i]) end
      lu.fail(string.format("%s: match(p, %s, %s) gave %s, expected %s", name, show(subject),
        tostring(init), table.concat(shown, ", "), show(expected)))
    end
  end
end

local x40 = ("x"):rep(40)

-- The twins that run cell by cell: an empty span is no check, and no fast
-- step of the machine begins with one or passes it, so a loop, a choice or
-- a set check placed behind it runs one cell at a time.
local nocheck = S""^0
local one = nocheck * 1

-- p inside `depth` nested choices, each pending while p runs: at a depth of
-- 399 the machine's 400-entry stack is full.
local function nested(p, depth)
  for _ = 1, depth do p = p * "!" + "?" end
  return p
end

-- Each fast loop and its twin that runs cell by cell give the same result,
-- or the same error, with 390 to 402 entries pending, on every subject.
local function same_with_a_full_stack(fast, cells, subjects)
  for depth = 390, 402 do
    for i = 1, #fast do
      for _, subject in ipairs(subjects) do
        local f = { pcall(quarn.match, nested(fast[i], depth), subject) }
        local c = { pcall(quarn.match, nested(cells[i], depth), subject) }
        local where = string.format("loop %d, depth %d, %s", i, depth, show(subject))
        lu.assertEquals(f[1], c[1], where)
        lu.assertEquals(show(f[2]), show(c[2]), where)
      end
    end
  end
end

-- A fast pattern and its twin that runs cell by cell give the same results
-- on every subject, a { subject, init } pair each.
local function same_as_cells(name, fast, cells, subjects)
  for _, subject in ipairs(subjects) do
    local want = { quarn.match(cells, subject[1], subject[2]) }
    local got = { quarn.match(fast, subject[1], subject[2]) }
    lu.assertEquals(show(got), show(want),
      string.format("%s: %s from %d", name, show(subject[1]), subject[2]))
  end
end

TestFastPaths = {}

function TestFastPaths:test_search_loops()
  local search = (1 - P"ne")^0 * Cp()
  local spelt = (-P"ne" * 1)^0 * Cp()
  local cases = {}
  for _, p in ipairs({ search, spelt }) do
    for _, c in ipairs({
      { "", 1, 1 }, { "ne", 1, 1 }, { "xne", 1, 2 }, { "nxne", 1, 3 },
      { "n", 1, 2 }, { "abcn", 1, 5 }, { "nnne", 1, 3 },
      { x40 .. "ne", 1, 41 }, { ("n"):rep(33), 1, 34 }, { x40 .. "n", 1, 42 },
      { "ne ne", 2, 4 }, { "ne ne", 4, 4 }, { "ne ne", 6, 6 }, { "abc", 10, 4 },
      { "ab\0ne", 1, 4 },
    }) do
      cases[#cases + 1] = { "search", p, c[1], c[2], c[3] }
    end
  end
  check(cases)
end

function TestFastPaths:test_word_alternations()
  local words = (P"ne" + "ha" + "th") + 1
  local found = Ct(((C"ne" + C"ha" + C"th") + 1)^0)
  check {
    { "all bytes", words^0, "the net has nothing", 1, 20 },
    { "words", found, "the net has nothing", 1, { { "th", "ne", "ha", "th" } } },
    { "word at the end", found, x40 .. "th", 1, { { "th" } } },
    { "first byte at the end", found, x40 .. "t", 1, { {} } },
    { "from the middle", found, "thin", 2, { {} } },
    { "second byte only", found, "hhhe", 1, { {} } },
    { "followed", words^0 * "!", "thanet!", 1, nil },
    { "positions", (((P"ne" + "ha" + "th") * Cp()) + 1)^0, "ahanet", 1, { 4, 6 } },
  }
end

-- The skip checks up to two bytes after a word's first one: words cut short
-- at the end of the subject, words sharing their first byte or two.
function TestFastPaths:test_words_cut_short()
  local found = Ct(((C"the" + C"has" + C"net") + 1)^0)
  local shared = Ct(((C"tha" + C"the" + C"t") + 1)^0)
  check {
    { "cut at the end", found, x40 .. "th", 1, { {} } },
    { "cut at the end", found, x40 .. "t", 1, { {} } },
    { "third byte differs", found, "thx hax nex", 1, { {} } },
    { "whole words", found, "thx the has ne net", 1, { { "the", "has", "net" } } },
    { "word at the end", found, x40 .. "the", 1, { { "the" } } },
    { "overlapping", found, "ththe nenet hhas", 1, { { "the", "net", "has" } } },
    { "shared first bytes", shared, "that the tt thx", 1,
      { { "tha", "t", "the", "t", "t", "t" } } },
    { "shared, from the middle", shared, "xthe", 3, { {} } },
  }
end

-- Loops whose rounds record empty captures before trying words, and
-- searches for words (a difference) followed by their position: both skip
-- to the next byte a word can start with.  Each fast loop is compared with
-- the same loop whose other branch begins with an empty span, which the
-- machine runs cell by cell; the results are the same.
function TestFastPaths:test_skips_through_leading_captures()
  local w = P"needle" + "hay" + "th"
  local loops = {
    { "positions", Ct((Cp() * w + 1)^0), Ct((Cp() * w + one)^0) },
    { "constants", Ct((Cc("a", "b") * w + 1)^0), Ct((Cc("a", "b") * w + one)^0) },
    { "two captures", Ct((Cp() * Cc(0) * w + 1)^0 * Cp()),
      Ct((Cp() * Cc(0) * w + one)^0 * Cp()) },
    { "argument", (Carg(1) * w + 1)^0 * Cp(), (Carg(1) * w + one)^0 * Cp() },
    { "search", Ct(((1 - w)^0 * Cp() * w)^0), Ct(((one - w)^0 * Cp() * w)^0) },
    { "search, no table", ((1 - w)^0 * Cp() * w)^0 * Cp(), ((one - w)^0 * Cp() * w)^0 * Cp() },
    { "search for a set", ((1 - S"xyz")^0 * Cp() * S"xyz")^0 * Cp(),
      ((one - S"xyz")^0 * Cp() * S"xyz")^0 * Cp() },
    { "outside a set", Ct((Cp() * w + (1 - S"nht\0"))^0 * Cp()),
      Ct((Cp() * w + nocheck * (1 - S"nht\0"))^0 * Cp()) },
    -- 'n' without its 'e' fails the round: the other branch refuses it
    { "other branch refuses a stop", Ct((Cp() * w + (1 - P"n"))^0 * Cp()),
      Ct((Cp() * w + nocheck * (1 - P"n"))^0 * Cp()) },
  }
  local subjects = {
    { "", 1 }, { "th", 1 }, { "t", 1 }, { "n", 1 }, { "ne", 1 }, { "need", 1 },
    { x40 .. "th", 1 }, { x40 .. "t", 1 }, { x40 .. "ne", 1 }, { x40 .. "needle", 1 },
    { "the needle in the hay, thread", 1 }, { "tt nn hh hhay thth", 1 },
    { "nneedle needl needle", 1 }, { x40 .. "hay" .. x40 .. "needle" .. x40, 1 },
    { "the th", 2 }, { "the th", 5 }, { "the th", 7 }, { "the th", 20 }, { "xthe", -3 },
    { "ab\0th\0needle", 1 }, { ("hay "):rep(20), 1 }, { "xyz" .. x40 .. "x", 1 },
    { x40 .. "z", 1 },
  }
  for _, loop in ipairs(loops) do
    local cases = {}
    for _, subject in ipairs(subjects) do
      local cells = { quarn.match(loop[3], subject[1], subject[2], "arg") }
      cases[#cases + 1] = { loop[1], loop[2], subject[1], subject[2], cells }
    end
    for _, case in ipairs(cases) do
      local got = { quarn.match(case[2], case[3], case[4], "arg") }
      lu.assertEquals(show(got), show(case[5]),
        string.format("%s: %s from %d", case[1], show(case[3]), case[4]))
    end
  end
  -- The results themselves, for one subject.
  check {
    { "positions", Ct((Cp() * w + 1)^0), "the needle, the hay", 1, { { 1, 5, 13, 17 } } },
    { "search", Ct(((1 - w)^0 * Cp() * w)^0), "the needle, the hay", 1, { { 1, 5, 13, 17 } } },
  }
end

-- While two more bytes follow a vector, the skip tests each word's first
-- byte together with the bytes after it, read from the vectors one and two
-- bytes further on.  A word of three, two and one bytes (two, one and no
-- bytes to follow), placed at every position of subjects across the edges of
-- a vector and of that phase, whole, cut short by the end, or with a wrong
-- next byte, and frequent first bytes that start no word; each fast loop is
-- compared with its twin that runs cell by cell.
function TestFastPaths:test_stops_tested_with_their_next_bytes()
  local words = { P"thr" + "ha" + "n", P"thr" + "ha", P"thr" }
  local pieces = { "thr", "th", "t", "ha", "h", "n", "tha", "tht", "hh" }
  for _, w in ipairs(words) do
    local fast = Ct(((1 - w)^0 * Cp() * w)^0 * Cp())
    local twin = Ct(((one - w)^0 * Cp() * w)^0 * Cp())
    for length = 14, 40 do
      for _, piece in ipairs(pieces) do
        for at = 1, length - #piece + 1 do
          local subject = ("x"):rep(at - 1) .. piece .. ("x"):rep(length - at - #piece + 1)
          subject = subject:sub(1, length)
          for _, init in ipairs({ 1, 2, 17 }) do
            lu.assertEquals(show(quarn.match(fast, subject, init)),
                            show(quarn.match(twin, subject, init)),
                            string.format("%s from %d", show(subject), init))
          end
        end
      end
    end
  end
  -- Frequent first bytes with the wrong bytes after them, then a word.
  local w = P"thr" + "ha" + "n"
  local text = ("the hat th tt hh "):rep(3) .. "thread"
  check {
    { "word after false stops", Ct(((1 - w)^0 * Cp() * w)^0), text, 1, { { 5, 22, 39, 52 } } },
  }
end

function TestFastPaths:test_replacements()
  local replace = Cs((P"the" / "THE" + 1)^0)
  check {
    { "replace", replace, "the thin then t th", 1, "THE thin THEn t th" },
    { "at the end", replace, x40 .. "the", 1, x40 .. "THE" },
    { "from the middle", replace, "the the", 2, "he THE" },
    { "none", replace, "", 1, "" },
    { "long", replace, ("the "):rep(100), 1, ("THE "):rep(100) },
  }
end

function TestFastPaths:test_loops_through_a_set()
  -- A first byte followed by a set check: no second-byte shortcut.
  local pair = ((P"b" * R("\0\255")) + (P(1) - R("ab", "\0\0")))^0
  -- Escapes, else any byte but a quote or a backslash (a skip through the
  -- set when it leaves out four bytes or more, to two stop bytes here).
  local quoted = ("\\" * P(1) + (1 - S'"\\'))^0 * Cp()
  local text = ("\\" * P(1) + (1 - S'"\\\1\2\3'))^0 * Cp()
  check {
    { "pair", pair, "b", 1, 1 }, { "pair", pair, "xb", 1, 2 }, { "pair", pair, "bx", 1, 3 },
    { "pair", pair, "xxbbx", 1, 6 }, { "pair", pair, "xxbax", 1, 6 }, { "pair", pair, "xxa", 1, 3 },
    { "quoted", quoted, [[ab\"cd"x]], 1, 7 }, { "quoted", quoted, x40 .. [["]], 1, 41 },
    { "quoted", quoted, x40 .. [[\]], 1, 41 }, { "quoted", quoted, x40 .. [[\"]], 1, 43 },
    { "text", text, x40 .. "\2", 1, 41 }, { "text", text, x40 .. "\\\2" .. x40, 1, 83 },
    { "text", text, x40 .. '"', 3, 41 },
  }
end

function TestFastPaths:test_spans()
  local letters = R("az", "AZ")^0
  local printable = (R" ~" + S"\n\t")^0
  check {
    { "letters", letters, ("ab"):rep(20) .. "1", 1, 41 },
    { "letters", letters, ("ab"):rep(20), 1, 41 },
    { "letters", letters, ("ab"):rep(20), 38, 41 },
    { "letters", letters, "ab1" .. ("ab"):rep(20), 4, 44 },
    { "not letters", (1 - R("az", "AZ"))^0, ("1 "):rep(17) .. "z", 1, 35 },
    { "printable", printable, ("a"):rep(36) .. "\0" .. x40, 1, 37 },
    { "every byte", P(1)^0, "abc", 2, 4 },
    { "every byte", P(1)^0, "abc", 10, 4 },
    { "every byte", P(1)^0 * -1, "a\0\255", 1, 4 },
    { "every byte, captured", C(P(1)^0), x40, 5, x40:sub(5) },
    { "no byte", S""^0, "abc", 1, 1 },
    { "and-predicate", #letters * Cp(), "abc1", 1, 1 },
  }
end

-- One or more bytes of a set: the check of the first byte and the span of
-- the others in one step when 16 bytes are left.  With a predicate that
-- always succeeds in between, the check and the span run one by one.
function TestFastPaths:test_one_or_more_of_a_set()
  local letter = R("az", "AZ")
  local fast = {
    { "plain", letter^1 * Cp() },
    { "test", (letter^1 + P"!")^0 * Cp() },
    { "not letters", (1 - letter)^1 * Cp() },
    { "words", ((1 - letter)^0 * letter^1)^0 * Cp() },
  }
  local function apart(set) return set * #(set^0) * set^0 end
  local spelt = {
    apart(letter) * Cp(),
    (nocheck * apart(letter) + P"!")^0 * Cp(),
    apart(1 - letter) * Cp(),
    ((1 - letter)^0 * apart(letter))^0 * Cp(),
  }
  local x15, x16 = ("x"):rep(15), ("x"):rep(16)
  local subjects = {
    { "", 1 }, { "1", 1 }, { "a", 1 }, { "1" .. x40, 1 }, { x40, 1 }, { x15 .. "1", 1 },
    { x16 .. "1", 1 }, { x16 .. "1" .. x16, 1 }, { "a1" .. x40, 1 }, { x40 .. "1", 1 },
    { x40, 26 }, { x40, 25 }, { x40, 40 }, { "!" .. x40 .. "!!" .. x40, 1 },
    { ("ab, "):rep(20), 1 }, { ("1 "):rep(20), 1 }, { ("1 "):rep(20), 2 }, { "\0" .. x40, 1 },
  }
  for i, case in ipairs(fast) do same_as_cells(case[1], case[2], spelt[i], subjects) end
  check {
    { "plain", letter^1 * Cp(), x16 .. "1", 1, 17 },
    { "first byte out", letter^1 * Cp(), "1" .. x40, 1, nil },
  }
end

function TestFastPaths:test_choices_failing_at_their_first_check()
  local value = P{ "value",
    value = V"object" + V"array" + C(R"09"^1) + Cc"other" * (1 - S"{}[]"),
    object = "{" * Ct(V"value"^0) * "}",
    array = "[" * Ct(V"value"^0) * "]",
  }
  check {
    { "number", value, "12", 1, "12" },
    { "object", value, "{1[2]}", 1, { { "1", { "2" } } } },
    { "other", value, "x", 1, "other" },
    { "empty", value, "", 1, nil },
    { "from the middle", value, "x[3]", 2, { { "3" } } },
    { "at the end", value, "[3]", 4, nil },
    { "literal choice", (P"ab" + P"b" + 1) * Cp(), "b", 1, 2 },
    { "literal choice", (P"ab" + P"b" + 1) * Cp(), "ab", 1, 3 },
    { "any choice", (P(2) + "c") * Cp(), "c", 1, 2 },
    { "any choice", (P(2) + "c") * Cp(), "cc", 1, 3 },
  }
end

-- A skip must not step over a failure the cells would have met: the choice a
-- word's first byte pushes raises when 399 entries are pending, whether or
-- not the byte after it can be checked at once.
function TestFastPaths:test_skip_with_a_full_backtrack_stack()
  same_with_a_full_stack({ (1 - P"ne")^0 }, { (one - P"ne")^0 }, { "nx", "xxnx", "ne", "x" })
end

-- Loops up to a pattern that begins with a set skip to the first byte that
-- a test of the loop takes or its consuming check refuses, by a scan of that
-- set.  Each fast loop is compared with its twin whose consuming check (and
-- the check of a word's first letter) comes behind an empty span, which the
-- machine runs cell by cell, on stops at
-- every position of the first vectors, at the last byte, loops that end
-- exactly at the subject's end, and starts past the first byte.
function TestFastPaths:test_skips_to_a_set()
  local letter, digit = R("az", "AZ"), R"09"
  local word = letter^1
  local cword = letter * nocheck * letter^0
  local ascii = R"\0\127"
  local loops = {
    -- name, fast loop, cell by cell
    { "to a word", (1 - word)^0 * Cp(), (one - cword)^0 * Cp() },
    { "to a letter and a digit", (1 - letter * digit)^0 * Cp(), (one - letter * digit)^0 * Cp() },
    -- a letter ends these loops at once: the spans after it cannot fail
    { "to a word and digits", (1 - word * digit^0)^0 * Cp(), (one - cword * digit^0)^0 * Cp() },
    { "to a word, digits, blanks", (1 - word * digit^0 * S" \t"^0)^0 * Cp(),
      (one - cword * digit^0 * S" \t"^0)^0 * Cp() },
    { "to a word, then a digit", (1 - word * digit)^0 * Cp(), (one - cword * digit)^0 * Cp() },
    { "to a number and a dot", (1 - digit^1 * ".")^0 * Cp(), (one - digit^1 * ".")^0 * Cp() },
    -- the stops are the tested set and byte: a plan of both
    { "to 'ab' or a digit", (1 - P"ab" - digit)^0 * Cp(), (one - P"ab" - digit)^0 * Cp() },
    -- and the bytes the consuming check refuses
    { "ascii up to a word", (ascii - word)^0 * Cp(), (nocheck * ascii - cword)^0 * Cp() },
    -- five ranges either way: a scan through the bitmap
    { "to a vowel", (1 - S"aeiou"^1)^0 * Cp(), (one - S"aeiou"^1)^0 * Cp() },
    -- five ranges with 'x': no bitmap holds them, so the cells run
    { "to a vowel or x", (1 - S"aeiou" - "x")^0 * Cp(), (one - S"aeiou" - "x")^0 * Cp() },
    { "words", ((1 - word)^0 * word)^0 * Cp(), ((one - cword)^0 * cword)^0 * Cp() },
    { "word positions", Ct(((1 - word)^0 * Cp() * word)^0),
      Ct(((one - cword)^0 * Cp() * cword)^0) },
    { "positions recorded first", Ct((Cp() * word + 1)^0), Ct((Cp() * cword + one)^0) },
    { "count", Ct(((1 - word)^0 * (word / ""))^0), Ct(((one - cword)^0 * (cword / ""))^0) },
    { "captured skip", C((1 - word)^0) * Cp(), C((one - cword)^0) * Cp() },
    { "and-predicate", #((1 - word)^0 * letter) * Cp(), #((one - cword)^0 * letter) * Cp() },
    { "not-predicate", -((1 - word)^0 * -1) * Cp(), -((one - cword)^0 * -1) * Cp() },
    { "then the end", (1 - word)^0 * -1, (one - cword)^0 * -1 },
  }
  local subjects = {
    { "", 1 }, { "a", 1 }, { " ", 1 }, { "  ", 1 }, { x40, 1 }, { ("-"):rep(40), 1 },
    { ("-"):rep(40), 20 }, { ("-"):rep(40), 41 }, { ("-"):rep(40), -3 }, { ("-"):rep(40) .. "a", 1 },
    { ("- "):rep(30) .. "3.", 1 }, { ("- "):rep(30) .. "3", 1 }, { "a1 " .. ("-"):rep(40) .. "b2", 2 },
    { ("-"):rep(33) .. "ab", 1 }, { ("-"):rep(33) .. "ab", 35 }, { "\0\255\128" .. ("a1 "):rep(10), 1 },
    { ("\200"):rep(20) .. "word", 1 }, { "one two, three 4. x", 1 }, { "one two", 4 },
    { ("y"):rep(20) .. "e" .. ("z"):rep(20) .. "x", 1 }, { ("."):rep(17) .. "9.", 1 },
  }
  -- A stop at every position of the first vectors, with a few bytes or more
  -- than a vector after it.
  for k = 0, 40 do
    subjects[#subjects + 1] = { ("-"):rep(k) .. "a1." .. ("-"):rep(k % 7), 1 }
    subjects[#subjects + 1] = { ("-"):rep(k) .. "a1." .. ("-"):rep(40), 1 }
    subjects[#subjects + 1] = { ("-"):rep(k) .. "ab", 1 }
    subjects[#subjects + 1] = { ("-"):rep(k) .. "\200", 1 }
  end
  for _, loop in ipairs(loops) do same_as_cells(loop[1], loop[2], loop[3], subjects) end
  -- The results themselves, for a few subjects.
  check {
    { "to a word", (1 - word)^0 * Cp(), ("- "):rep(20) .. "x", 1, 41 },
    { "to a word, none", (1 - word)^0 * Cp(), ("- "):rep(20), 1, 41 },
    { "to a number and a dot", (1 - digit^1 * ".")^0 * Cp(), "a 1 22 333.4", 1, 8 },
    { "to 'ab' or a digit", (1 - P"ab" - digit)^0 * Cp(), ("a"):rep(30) .. "b", 1, 30 },
    { "to 'ab' or a digit", (1 - P"ab" - digit)^0 * Cp(), ("-"):rep(30) .. "7", 1, 31 },
    { "ascii up to a word", (ascii - word)^0 * Cp(), ("-"):rep(30) .. "\200", 1, 31 },
    { "to a vowel", (1 - S"aeiou"^1)^0 * Cp(), ("xyz"):rep(10) .. "u", 1, 31 },
    { "word positions", Ct(((1 - word)^0 * Cp() * word)^0), "  ab, c " .. x40 .. "!", 1,
      { { 3, 7, 9 } } },
  }
end

-- A skip to a set moves the loop's entry, and the rounds it stands for push
-- nothing: with 399 entries pending the loop runs as the cells do, and the
-- first byte of a word (whose own choice is pushed) raises just the same.
-- The twins end each round with a named group, which yields no value here
-- and pushes no entry, but keeps the loop running cell by cell.
function TestFastPaths:test_skip_to_a_set_with_a_full_backtrack_stack()
  local letter, digit = R("az", "AZ"), R"09"
  local nothing = Cg(Cc(true), "nothing")
  local fast = { (1 - digit^1 * ".")^0, ((1 - letter^1)^0 * Cp() * letter^1)^0,
                 (1 - P"ab" - digit)^0 }
  local cells = { ((1 - digit^1 * ".") * nothing)^0,
                  (((1 - letter^1) * nothing)^0 * Cp() * letter * nocheck * letter^0)^0,
                  ((1 - P"ab" - digit) * nothing)^0 }
  same_with_a_full_stack(fast, cells, { "", "x", "-", x40, ("-"):rep(40), ("-"):rep(40) .. "1.",
                                        ("-"):rep(40) .. "ab", "12" })
end

-- A match whose captures produce no values, with fewer records than the
-- list holds in the frame, allocates nothing: not on the pattern's first
-- match (which prepares its side data in place) and not later.
function TestFastPaths:test_matches_without_values_allocate_nothing()
  local text = ("the needle and the thread, "):rep(10)
  local named = (Cg(C(R"az"^1), "w") + 1)^0
  local cases = {
    { P"ab", "abc" }, { (1 - P"needle")^0, text }, { ((P"needle" + "thread") + 1)^0, text },
    { R("az", "AZ")^0, ("word"):rep(50) }, { named, text }, { (Cc() * 1)^0, text },
  }
  local function run(p, subject)
    for _ = 1, 200 do quarn.match(p, subject) end
  end
  -- LuaJIT's compiler allocates the traces it records: interpret the loop.
  if rawget(_G, "jit") then jit.off(run) end
  for i, case in ipairs(cases) do
    local p, subject = case[1], case[2]
    collectgarbage("collect")
    collectgarbage("stop")
    local before = collectgarbage("count")
    run(p, subject)
    local after = collectgarbage("count")
    collectgarbage("restart")
    lu.assertEquals(after, before, "case " .. i .. " allocated")
  end
end

-- A program without a capture instruction runs without the working slots
-- on the stack: its results are exactly one value (the position or nil)
-- whatever the arguments after the subject, a rule reference still names its
-- rule from the pattern's own table, and the arguments are checked as for
-- any other match.
function TestFastPaths:test_matches_of_programs_without_captures()
  local cases = {
    -- pattern, arguments after the subject, subject, expected single result
    { P"ab", {}, "abc", 3 },
    { P"ab", {}, "xbc", nil },
    { P"ab", { 1, "extra", {} }, "abc", 3 },
    { P"ab", { nil, "extra" }, "abc", 3 },
    { P"b", { 2, "extra" }, "abc", 3 },
    { P"b", { -2 }, "abc", 3 },
    { R"09"^1, {}, 12345, 6 },
    { "ab", { 1, "extra" }, "abc", 3 },
    { 2, { 3 }, "abc", nil },
    { P(true), { 10 }, "abc", 4 },
  }
  for i, case in ipairs(cases) do
    local p, rest, subject, expected = case[1], case[2], case[3], case[4]
    local got = { n = 0 }
    local function keep(...) got = { n = select("#", ...), ... } end
    keep(quarn.match(p, subject, unpack(rest, 1, table.maxn(rest))))
    lu.assertEquals(got.n, 1, "case " .. i .. ": number of results")
    lu.assertEquals(got[1], expected, "case " .. i)
  end
  local errors = {
    { function() return quarn.match(P"a") end, "(string expected, got no value)" },
    { function() return quarn.match(P"a", {}) end, "string expected, got table" },
    { function() return quarn.match(P"a", "a", "x") end, "number expected, got string" },
    { function() return quarn.match(P"a" * V"rule", "ab") end, "reference to rule 'rule' outside a grammar" },
    { function() return quarn.match(P"a" + V(5), "b") end, "reference to rule '5' outside a grammar" },
    { function() return quarn.match(V{} * "a", "a", 1, "x", "y") end, "reference to rule <a table> outside a grammar" },
  }
  for i, case in ipairs(errors) do
    local ok, err = pcall(case[1])
    lu.assertFalse(ok, "error case " .. i)
    lu.assertStrContains(err, case[2], false, "error case " .. i)
  end
end

-- A skip headed by a choice pushes that choice in every round: with 399
-- entries pending the first round raises, skipped or not.
function TestFastPaths:test_choice_headed_skip_with_a_full_backtrack_stack()
  local w = P"ne" + "th"
  local fast = { (Cp() * w + 1)^0, ((1 - w)^0 * Cp() * w)^0, (Cp() * w + (1 - S"nt"))^0 }
  local cells = { (Cp() * w + one)^0, ((one - w)^0 * Cp() * w)^0,
                  (Cp() * w + nocheck * (1 - S"nt"))^0 }
  same_with_a_full_stack(fast, cells, { "", "x", x40, x40 .. "ne", "ne" .. x40 })
end

-- The same for a choice taken at once: its branch would push the choice and
-- its calls.  The second grammar begins its rule with an empty span, which
-- is no check, so its choice runs the cells one by one.  (A capture there
-- would not do: the optimizer moves it behind the check.)
function TestFastPaths:test_choice_with_a_full_backtrack_stack()
  local fast = P{ "S", S = V"A" + "x", A = V"B", B = P"a" * "!" }
  local cells = P{ "S", S = V"A" + "x", A = V"B", B = S""^0 * "a" * "!" }
  for depth = 390, 402 do
    for _, subject in ipairs({ "b", "x", "a!" }) do
      local f = { pcall(quarn.match, nested(fast, depth), subject) }
      local c = { pcall(quarn.match, nested(cells, depth), subject) }
      lu.assertEquals(f[1], c[1], "depth " .. depth .. ", " .. show(subject))
      if not f[1] then lu.assertEquals(f[2], c[2]) end
    end
  end
end

-- Sets of too many ranges for a plan of ranges go through nibble tables, 32
-- or 16 bytes at a time: spans, skips to such a set, and loops of a choice
-- headed by one ((set + x)^0), against twins that run cell by cell (a set
-- followed by an empty span is no loop of the set's span), on runs
-- broken at every position across the vectors and starting past the first
-- byte.
local SCATTERED = "abcdefghijklmnoprstuvwyABCDEFGHIJKLMNOPRSTUVWY0123456789.,;:!?'\"()-[]{}/&%#\200\255"

local function broken_runs(fill, stop)
  local subjects = {}
  for length = 0, 70 do
    for at = 0, length do
      local text = fill:rep(length)
      if at < length then text = text:sub(1, at) .. stop .. text:sub(at + 2) end
      for _, init in ipairs({ 1, 2, 17, 33, length }) do
        if init >= 1 and init <= length + 1 then subjects[#subjects + 1] = { text, init } end
      end
    end
  end
  return subjects
end

function TestFastPaths:test_spans_of_scattered_sets()
  local set = S(SCATTERED)
  local runs = broken_runs("a0\255#", "x")
  same_as_cells("span", set^0 * Cp(), (set * nocheck)^0 * Cp(), runs)
  same_as_cells("one or more", C(set^1), C(set * (set * nocheck)^0), runs)
  same_as_cells("span of the rest", (1 - set)^0 * Cp(), ((1 - set) * nocheck)^0 * Cp(),
                broken_runs("xz", "Q"))
  same_as_cells("skip to the set", (1 - set^1)^0 * Cp(), (nocheck * (1 - set^1))^0 * Cp(),
                broken_runs("xz\0", "e"))
  check {
    { "every byte of the set", set^0, SCATTERED, 1, #SCATTERED + 1 },
    { "stops at a letter left out", set^0, "abc0q", 1, 5 },
    { "high byte outside", set^0, "ab\254", 1, 3 },
  }
end

function TestFastPaths:test_loops_of_a_choice_headed_by_a_set()
  local plain = S"abc"
  local scattered = S(SCATTERED)
  local escape = "\\" * P(1)
  for _, first in ipairs({ plain, scattered, 1 - S'"\\', R("az", "09") }) do
    local fast = Cs((first + escape / "<%0>")^0) * Cp()
    local cells = Cs((first * nocheck + escape / "<%0>")^0) * Cp()
    same_as_cells("strings", fast, cells, broken_runs("ab0", "\\"))
    same_as_cells("strings, stops", fast, cells, broken_runs("ab0", "x"))
    local blanks = (first + "/*" * (1 - P"*/")^0 * "*/")^0 * Cp()
    local blank_cells = (first * nocheck + "/*" * (1 - P"*/")^0 * "*/")^0 * Cp()
    same_as_cells("comments", blanks, blank_cells, broken_runs("a0", "/*x*/"))
  end
  check {
    { "escapes replaced", Cs((plain + escape / "<%0>")^0), "ab\\xc\\", 1, "ab<\\x>c" },
    { "captures behind the span", Ct((plain + C"x")^0), "aaxbbxx", 1, { { "x", "x", "x" } } },
    { "the loop's entry moved", (plain + "d" * P"e")^0 * "d", "aaadecd", 1, 8 },
  }
end

-- A loop of a choice headed by a set, with the stack one entry short of
-- full and full: the span moves the loop's own entry, which is there.
function TestFastPaths:test_set_headed_loop_with_a_full_backtrack_stack()
  local fast = { (S"abc" + "\\" * P(1))^0 * Cp(), (S(SCATTERED) + "~~")^0 * Cp() }
  local cells = { (S"abc" * nocheck + "\\" * P(1))^0 * Cp(), (S(SCATTERED) * nocheck + "~~")^0 * Cp() }
  same_with_a_full_stack(fast, cells, { "", "abc", "ab\\xab!", "a~~b~~~" .. x40, x40 .. "!" })
end

-- The search rule the manual teaches, P{ p + 1 * V(1) }, skips as the loop
-- (1 - p)^0 does: to the next byte p can start with, by the same scans, with
-- no entry to move since the rule calls itself last.  Each rule is compared
-- with its twin whose step of one byte comes behind an empty span, which
-- the machine runs cell by cell: rules that find words (recording captures
-- before or after them), a run of a set, a set and a byte, a rule inside a
-- larger grammar, and rules that collect every match in a loop.
function TestFastPaths:test_search_rules()
  local letter, digit = R("az", "AZ"), R"09"
  local w = P"needle" + "hay" + "th"
  local function anywhere(p, step) return P{ p + (step or 1) * V(1) } end
  local function inside(p, step)
    return P{ "A", A = Cp() * (P"x" + "") * V"S", S = p + (step or P(1)) * V"S" }
  end
  local function all(p, step) return Ct(anywhere(p, step)^0) * Cp() end
  local searches = {
    { "a word", P"ne" * Cp() },
    { "three words", w * Cp() },
    { "position before words", Cp() * w },
    { "capture of a word", C"needle" },
    { "constants before words", Cc("a", "b") * w },
    { "argument before words", Carg(1) * w },
    { "a number", C(digit^1) },
    { "a number and a dot", digit^1 * "." * Cp() },
    { "'ab' or a digit", (P"ab" + digit) * Cp() },
    { "a byte of a set", S"xyz\0" * Cp() },
    { "a word, spelt with a predicate", -P"x" * C(letter^1) },
    { "a word then the end", w * -1 * Cp() },
  }
  local rules = {}
  for _, search in ipairs(searches) do
    local name, p = search[1], search[2]
    rules[#rules + 1] = { name, anywhere(p), anywhere(p, one) }
    rules[#rules + 1] = { name .. ", a rule inside", inside(p), inside(p, one) }
    rules[#rules + 1] = { name .. ", every match", all(p), all(p, one) }
  end
  rules[#rules + 1] = { "named rule", P{ "S", S = w * Cp() + P(1) * V"S" },
                        P{ "S", S = w * Cp() + one * V"S" } }
  local subjects = {
    { "", 1 }, { "th", 1 }, { "t", 1 }, { "n", 1 }, { "ne", 1 }, { "need", 1 }, { "x", 1 },
    { x40 .. "th", 1 }, { x40 .. "t", 1 }, { x40 .. "ne", 1 }, { x40 .. "needle", 1 },
    { "the needle in the hay, thread", 1 }, { "tt nn hh hhay thth", 1 },
    { "nneedle needl needle", 1 }, { x40 .. "hay" .. x40 .. "needle" .. x40, 1 },
    { "the th", 2 }, { "the th", 5 }, { "the th", 7 }, { "the th", 20 }, { "xthe", -3 },
    { "ab\0th\0needle", 1 }, { ("hay "):rep(20), 1 }, { "xyz" .. x40 .. "x", 1 },
    { ("-"):rep(40) .. "12.5 ab", 1 }, { ("-"):rep(33) .. "a", 1 }, { ("-"):rep(33) .. "7", 20 },
    { ("\200"):rep(20) .. "word", 1 }, { "one two, three 4. x", 1 }, { "\0", 1 },
  }
  for k = 0, 40, 3 do
    subjects[#subjects + 1] = { ("-"):rep(k) .. "ne1." .. ("-"):rep(k % 7), 1 }
    subjects[#subjects + 1] = { ("-"):rep(k) .. "z" .. ("-"):rep(40), 1 }
  end
  for _, rule in ipairs(rules) do
    for _, subject in ipairs(subjects) do
      local want = { quarn.match(rule[3], subject[1], subject[2], "arg") }
      local got = { quarn.match(rule[2], subject[1], subject[2], "arg") }
      lu.assertEquals(show(got), show(want),
        string.format("%s: %s from %d", rule[1], show(subject[1]), subject[2]))
    end
  end
  -- The results themselves, for a few subjects: the manual's.
  check {
    { "number", anywhere(C(digit^1)), "abc 123 x", 1, "123" },
    { "needle", anywhere(Cp() * "needle" * Cp()), "hay with a needle in it", 1, { 12, 18 } },
    { "none", anywhere(Cp() * "needle"), "hay with a needl", 1, nil },
    { "every word", Ct(anywhere(C(w))^0), "the needle, the hay", 1,
      { { "th", "needle", "th", "hay" } } },
    { "inside", inside(Cp() * w), "x-- th", 1, { 1, 5 } },
  }
end

-- A search rule's rounds push nothing, but its word's first byte pushes a
-- choice, and a rule whose head is a choice pushes it every round: with 390
-- to 402 entries pending the rule and its twin give the same result or the
-- same error.
function TestFastPaths:test_search_rules_with_a_full_backtrack_stack()
  local w = P"ne" + "th"
  local function anywhere(p, step) return P{ p + step * V(1) } end
  local searches = { P"ne", w, Cp() * w, C(R"09"^1), -P"x" * "ne" }
  local fast, cells = {}, {}
  for i, p in ipairs(searches) do
    fast[i], cells[i] = anywhere(p, 1), anywhere(p, one)
  end
  same_with_a_full_stack(fast, cells, { "", "x", "nx", "xxnx", "ne", x40, x40 .. "ne",
                                        "ne" .. x40, x40 .. "n" .. x40 .. "7" })
end

-- What the rule's word does is its own: a match-time capture in it runs at
-- every word, and the error it raises, or its refusal, is the twin's.
function TestFastPaths:test_search_rules_with_match_time_captures()
  local Cmt = quarn.Cmt
  local function anywhere(p, step) return P{ p + step * V(1) } end
  local text = "a ne b ne c ne d"
  local function counting(limit)
    local n = 0
    return Cmt(P"ne", function(_, i)
      n = n + 1
      if n == limit then error("word " .. n .. " at " .. i, 0) end
      return n >= 2 and i
    end)
  end
  for limit = 1, 4 do
    local f = { pcall(quarn.match, Ct(anywhere(counting(limit), 1)^0), text) }
    local c = { pcall(quarn.match, Ct(anywhere(counting(limit), one)^0), text) }
    lu.assertEquals(show(f), show(c), "limit " .. limit)
  end
  lu.assertEquals(show({ pcall(quarn.match, anywhere(counting(2), 1) * Cp(), text) }),
                  show({ false, "word 2 at 10" }))
  lu.assertEquals(show({ quarn.match(anywhere(counting(3), 1) * Cp(), text) }), show({ 10 }))
end

-- A loop whose rounds look ahead before they take a match, (#w * q + 1)^0,
-- skips to the next byte w can start with as the loop without the look-ahead
-- does: a round that fails at w's first check fails through the look-ahead
-- to the round's own entry.  Compared with twins that step behind an empty
-- span, on the subjects of the search rules, and with 390 to 402 entries
-- pending (the look-ahead pushes one more entry in every round).
function TestFastPaths:test_loops_that_look_ahead()
  local letter = R("az", "AZ")
  local w = P"needle" + "hay" + "th"
  local function loops(step)
    return {
      { "positions", Ct((#w * Cp() * w + step)^0) },
      { "word after a look", Ct((#P"ne" * C(letter^1) + step)^0) },
      { "look at a run", Ct((#letter^1 * Cp() * letter^1 + step)^0) },
      { "not a look", ((step - #w)^0 * Cp() * w)^0 * Cp() },
      { "a rule", P{ #w * Cp() * w + step * V(1) } },
      { "two looks", Ct((#P"n" * #w * Cp() * w + step)^0) },
    }
  end
  local fast, cells = loops(P(1)), loops(one)
  local subjects = {
    { "", 1 }, { "th", 1 }, { "t", 1 }, { "n", 1 }, { "ne", 1 }, { "need", 1 },
    { x40 .. "th", 1 }, { x40 .. "needle", 1 }, { "the needle in the hay, thread", 1 },
    { "tt nn hh hhay thth", 1 }, { "nneedle needl needle", 1 }, { "the th", 2 },
    { "the th", 7 }, { "ab\0th\0needle", 1 }, { ("hay "):rep(20), 1 }, { x40 .. "ne" .. x40, 1 },
    { ("-"):rep(33) .. "a", 1 }, { "one two, three 4. x", 1 },
  }
  for i = 1, #fast do same_as_cells(fast[i][1], fast[i][2], cells[i][2], subjects) end
  check {
    { "positions", fast[1][2], "the needle, the hay", 1, { { 1, 5, 13, 17 } } },
    { "word after a look", fast[2][2], "a nest, nine", 1, { { "nest", "ne" } } },
  }
  local full_fast, full_cells = {}, {}
  for i = 1, #fast do full_fast[i], full_cells[i] = fast[i][2], cells[i][2] end
  same_with_a_full_stack(full_fast, full_cells, { "", "x", "nx", x40, x40 .. "ne", "needle" .. x40 })
end

-- A loop or a search rule whose try is a call of another rule, (V"W" + 1)^0
-- and P{ "S", S = V"W" + 1 * V"S", W = w }, skips as the same loop with w in
-- place: a round that fails at w's first check drops the call entry on its
-- way to the round's own.  Compared with twins that step behind an empty
-- span, on the subjects of the search rules, and with 390 to 402 entries
-- pending (the call is one more entry in every round).  Two loops calling one
-- rule, stopped by different bytes, each keep their own stops.
function TestFastPaths:test_loops_that_call_a_rule()
  local letter, digit = R("az", "AZ"), R"09"
  local w = P"needle" + "hay" + "th"
  local targets = {
    { "words", Cp() * w }, { "a word", C"ne" }, { "a run", Cp() * letter^1 },
    { "a run or a digit", C(letter^1 + digit) }, { "a look", #w * Cp() * w },
  }
  local function grammars(target, step)
    return {
      { "loop", P{ "L", L = Ct((V"W" + step)^0) * Cp(), W = target } },
      { "search rule", P{ "S", S = V"W" + step * V"S", W = target } },
      { "collect", P{ "L", L = Ct(V"S"^0), S = V"W" + step * V"S", W = target } },
      { "through two rules", P{ "L", L = Ct((V"A" + step)^0), A = V"W", W = target } },
    }
  end
  local subjects = {
    { "", 1 }, { "th", 1 }, { "t", 1 }, { "n", 1 }, { "ne", 1 }, { "need", 1 }, { "7", 1 },
    { x40 .. "th", 1 }, { x40 .. "needle", 1 }, { "the needle in the hay, thread", 1 },
    { "tt nn hh hhay thth", 1 }, { "the th", 2 }, { "the th", 7 }, { "ab\0th\0needle", 1 },
    { ("-"):rep(33) .. "a", 1 }, { ("-"):rep(33) .. "7", 1 }, { "one two, three 4. x", 1 },
  }
  local fast_full, cells_full = {}, {}
  for _, target in ipairs(targets) do
    local fast, cells = grammars(target[2], P(1)), grammars(target[2], one)
    for i = 1, #fast do
      same_as_cells(target[1] .. ", " .. fast[i][1], fast[i][2], cells[i][2], subjects)
      fast_full[#fast_full + 1], cells_full[#cells_full + 1] = fast[i][2], cells[i][2]
    end
  end
  same_with_a_full_stack(fast_full, cells_full, { "", "x", "nx", x40 .. "ne", "needle" .. x40 })
  -- One rule, two loops: the first stops at a comma too.
  local function two(step, before)
    return P{ "S",
      S = #P"!" * Ct((V"W" * Cp() + before * (1 - P","))^0) * Cp()
          + Ct((V"W" * Cp() + step)^0) * Cp(),
      W = R"az"^1 + "7" }
  end
  local fast, cells = two(P(1), P(true)), two(one, nocheck)
  same_as_cells("two loops", fast, cells,
    { { "!" .. ("-"):rep(30) .. ",7", 1 }, { ("-"):rep(30) .. ",7", 1 }, { "--7--,--ab", 1 },
      { "!--7--,--ab", 1 }, { ("-"):rep(40), 1 } })
  check {
    { "two loops, the first", fast, "!" .. ("-"):rep(30) .. ",7", 1, { {}, 32 } },
    { "two loops, the second", fast, ("-"):rep(30) .. ",7", 1, { { 33 }, 33 } },
    { "search rule", grammars(Cp() * w, P(1))[2][2], "a needle", 1, 3 },
  }
end

-- -- Choices dispatched on the next byte ----------------------------------------

-- Long ordered choices (keywords, operators, token kinds) go straight to the
-- first alternative that can start with the next byte: the order decides as
-- before, an alternative whose first byte is not known (a match-time
-- capture, a predicate) is tried wherever it stands, and the end of the
-- subject fails every one that begins with a check.
local KEYWORDS = P"if" + "else" + "elseif" + "end" + "for" + "function" + "while" + "do" + "return"
local OPERATORS = P"<<=" + ">>=" + "->" + "++" + "--" + "<<" + ">>" + "<=" + ">=" + "==" + "!="
                + "&&" + "||" + S"+-*/%<>=!&|;,.()"
local KINDS = Cc"id" * C(R("az", "AZ", "__")^1) + Cc"num" * C(R"09"^1) + Cc"op" * C(OPERATORS)
            + Cc"bad" * C(1)

-- The same choices with an empty span in front of every alternative, which
-- is no check: they run cell by cell.
local KEYWORDS_CELLS = nocheck * "if" + nocheck * "else" + nocheck * "elseif" + nocheck * "end"
                     + nocheck * "for" + nocheck * "function" + nocheck * "while" + nocheck * "do"
                     + nocheck * "return"
local OPERATORS_CELLS = nocheck * "<<=" + nocheck * ">>=" + nocheck * "->" + nocheck * "++"
                      + nocheck * "--" + nocheck * "<<" + nocheck * ">>" + nocheck * "<="
                      + nocheck * ">=" + nocheck * "==" + nocheck * "!=" + nocheck * "&&"
                      + nocheck * "||" + nocheck * S"+-*/%<>=!&|;,.()"
local KINDS_CELLS = nocheck * Cc"id" * C(R("az", "AZ", "__")^1) + nocheck * Cc"num" * C(R"09"^1)
                  + nocheck * Cc"op" * C(OPERATORS_CELLS) + nocheck * Cc"bad" * C(1)

local SOURCE = { "", "x", "if", "elseif", "else if", "end;", "a<<=b", "a<b", "<", "<<", "<=", "->-",
                 "x1 = y2 >= 10; // x", "&|", "&&||!", "f(a,b)", "\255\0", "returned", "do\n" }

function TestFastPaths:test_choices_dispatched_on_the_next_byte()
  local tokens = Ct((KINDS * S" \n"^0)^0) * -1
  check {
    { "first keyword", C(KEYWORDS), "if", 1, "if" },
    { "an earlier alternative wins", C(KEYWORDS), "elseif", 1, "else" },
    { "a later alternative", C(KEYWORDS), "return", 1, "return" },
    { "a prefix of one", C(KEYWORDS), "retur", 1, nil },
    { "no alternative", C(KEYWORDS), "xyz", 1, nil },
    { "end of the subject", C(KEYWORDS), "if", 3, nil },
    { "the longest first", C(OPERATORS), "<<=", 1, "<<=" },
    { "back after the longest", C(OPERATORS), "<<x", 1, "<<" },
    { "back twice", C(OPERATORS), "<x", 1, "<" },
    { "cut by the end", C(OPERATORS), "a<", 2, "<" },
    { "the set last", C(OPERATORS), ";", 1, ";" },
    { "token kinds", tokens, "x1 >= 10;\n", 1, { { "id", "x", "num", "1", "op", ">=",
                                                   "num", "10", "op", ";" } } },
    { "the last kind", tokens, "a$", 1, { { "id", "a", "bad", "$" } } },
    { "no token", tokens, "", 1, { {} } },
  }
  for _, case in ipairs({ { "keywords", C(KEYWORDS), C(KEYWORDS_CELLS) },
                          { "operators", C(OPERATORS), C(OPERATORS_CELLS) },
                          { "tokens", tokens, Ct((KINDS_CELLS * S" \n"^0)^0) * -1 },
                          { "a loop", Ct((C(OPERATORS) + C(KEYWORDS) + 1)^0),
                            Ct((C(OPERATORS_CELLS) + C(KEYWORDS_CELLS) + one)^0) } }) do
    local subjects = {}
    for _, subject in ipairs(SOURCE) do
      for init = 1, #subject + 1 do subjects[#subjects + 1] = { subject, init } end
    end
    same_as_cells(case[1], case[2], case[3], subjects)
  end
end

-- An alternative that runs something before its first check is tried where
-- it stands: its function is called as often as in the cells.
function TestFastPaths:test_dispatch_stops_at_what_runs_before_a_check()
  local calls = 0
  local function no() calls = calls + 1; return false end
  local function counted(p, subject)
    calls = 0
    local r = quarn.match(p, subject)
    return r, calls
  end
  local ahead = P"a" + "b" + "c" + quarn.Cmt(P(true), no) + "d" + "e" + "f" + "g"
  local ahead_cells = nocheck * "a" + nocheck * "b" + nocheck * "c" + quarn.Cmt(P(true), no)
                    + nocheck * "d" + nocheck * "e" + nocheck * "f" + nocheck * "g"
  local predicate = P"a" + "b" + "c" + #P"xy" * 1 + -P"z" * "e" + "f" + "g" + "h"
  local predicate_cells = nocheck * "a" + nocheck * "b" + nocheck * "c" + nocheck * #P"xy" * 1
                        + nocheck * -P"z" * "e" + nocheck * "f" + nocheck * "g" + nocheck * "h"
  for _, subject in ipairs({ "a", "e", "g", "x", "", "z", "xy", "e!" }) do
    local r, n = counted(ahead, subject)
    local rc, nc = counted(ahead_cells, subject)
    lu.assertEquals({ r, n }, { rc, nc }, show(subject))
    -- Past "a", "b" and "c" the function runs once, whatever the byte.
    lu.assertEquals(n, subject:match("^[abc]") and 0 or 1, show(subject))
    lu.assertEquals(quarn.match(predicate, subject), quarn.match(predicate_cells, subject),
                    show(subject))
  end
end

-- Chains longer than one table's 32 alternatives go on in a second table;
-- the alternatives repeat first bytes, so the right one may be far on.
function TestFastPaths:test_chains_longer_than_a_table()
  local words, fast, cells = {}, P(false), P(false)
  for i = 1, 70 do
    words[i] = string.char(97 + i % 26) .. string.char(97 + i % 7) .. tostring(i % 10)
    fast = fast + words[i]
    cells = cells + nocheck * words[i]
  end
  local subjects = { { "", 1 }, { "zz", 1 } }
  for i = 1, 70 do
    subjects[#subjects + 1] = { words[i], 1 }
    subjects[#subjects + 1] = { words[i]:sub(1, 2), 1 }
    subjects[#subjects + 1] = { "." .. words[i] .. "!", 2 }
  end
  same_as_cells("70 words", C(fast) * Cp(), C(cells) * Cp(), subjects)
  check {
    { "the 70th word", C(fast), words[70], 1, words[70] },
    { "a word both tables have", C(fast), words[3], 1, words[3] },
  }
end

-- Passing a choice needs the room its push would have found: with the
-- stack full the choice raises, as in the cells.  The twins are the same
-- patterns matched under a budget, which passes no choice (see below) and
-- so pushes where the cells push; a chain's twin with empty spans in front
-- of its alternatives would push where the chain only tests.
function TestFastPaths:test_dispatch_with_a_full_backtrack_stack()
  local limits = require "quarn.limits"
  local patterns = { C(KEYWORDS), Ct(KINDS^0), C(OPERATORS), Ct((KINDS * S" "^0)^0) * -1 }
  local raised = 0
  for depth = 390, 402 do
    for i, p in ipairs(patterns) do
      for _, subject in ipairs({ "", "x", "do", "while", "a<<b", "$", ";;", "if 1 <= 2" }) do
        local f = { pcall(quarn.match, nested(p, depth), subject) }
        limits.setbudget(1000000)
        local c = { pcall(quarn.match, nested(p, depth), subject) }
        limits.setbudget(nil)
        local where = string.format("pattern %d, depth %d, %s", i, depth, show(subject))
        lu.assertEquals(show(f), show(c), where)
        if not f[1] then raised = raised + 1 end
      end
    end
  end
  -- The deepest runs do raise: the comparison reaches the full stack.
  lu.assertTrue(raised > 0)
end

-- Whatever a script does to the registry (the debug library reaches it),
-- between two matches of a long choice or from a match-time capture during
-- its first match, the matches go on reading only memory that is alive.
-- The registry's tables that hold a userdata keyed by a pattern (the
-- dispatch tables of long choices), and the entries emptied from them.
local registry = debug.getregistry()

-- The plain build (make test-plain) runs the cells one by one and makes no
-- tables: there the matches alone are compared.
local MAKES_TABLES = true
do
  local cache = io.open(T.build .. "/CMakeCache.txt", "rb")
  if cache then
    MAKES_TABLES = not cache:read("*a"):find("\nQUARN_PLAIN:BOOL=ON")
    cache:close()
  end
end

local function tables_entries()
  local found = {}
  for key, t in pairs(registry) do
    if type(t) == "table" then
      for k, v in pairs(t) do
        if quarn.type(k) == "pattern" and type(v) == "userdata" then
          found[#found + 1] = { registry_key = key, table = t }
          break
        end
      end
    end
  end
  return found
end

local function empty_tables_entries()
  local emptied = 0
  for _, entry in ipairs(tables_entries()) do
    for k, v in pairs(entry.table) do
      if quarn.type(k) == "pattern" and type(v) == "userdata" then
        entry.table[k] = nil
        emptied = emptied + 1
      end
    end
  end
  collectgarbage()
  collectgarbage()
  -- Blocks of every size, where the allocator may put what was freed.
  for i = 1, 200 do local _ = ("x"):rep(64 + i) .. tostring(i) end
  return emptied
end

-- The dispatch tables of pattern p, and the registry's table that holds them.
local function tables_of(p)
  for _, entry in ipairs(tables_entries()) do
    local v = rawget(entry.table, p)
    if v ~= nil then return v, entry.table, entry.registry_key end
  end
end

function TestFastPaths:test_long_choices_survive_an_emptied_registry()
  local choice = P"a0"
  for i = 1, 40 do choice = choice + P(string.char(96 + i % 26, 65 + i % 20)) end
  local tokens = C(choice)^0
  lu.assertEquals(quarn.match(tokens, "bC"), "bC")
  lu.assertEquals(empty_tables_entries() > 0, MAKES_TABLES)
  lu.assertEquals({ quarn.match(tokens, "bCa0") }, { "bC", "a0" })
  local first = quarn.Cmt(P(true), function() empty_tables_entries() return true end) * tokens
  lu.assertEquals({ quarn.match(first, "a0aB") }, { "a0", "aB" })
end

-- A match-time capture that empties the registry and matches the same
-- pattern again, which makes its tables anew, directly, in a coroutine,
-- and in a match that raises: each run reads tables that stay alive while
-- it runs, and later matches find the newest ones.
function TestFastPaths:test_dispatch_tables_made_again_inside_a_run()
  local depth, inner = 0, {}
  local p
  local function reenter(_, i)
    empty_tables_entries()
    if depth < 2 then
      depth = depth + 1
      inner[#inner + 1] = { 1, show({ quarn.match(p, "if x1") }) }
      local r = { coroutine.wrap(function() return quarn.match(p, ">= 2") end)() }
      inner[#inner + 1] = { 2, show(r) }
      local ok, err = pcall(quarn.match, p * quarn.Cmt(P(true), function() error("stop") end), "do")
      inner[#inner + 1] = { 3, show({ ok, tostring(err):match("stop") }) }
      depth = depth - 1
    end
    empty_tables_entries()
    return i
  end
  p = Ct((quarn.Cmt(P(true), reenter) * KINDS * S" "^0)^0) * -1
  local cells = Ct((KINDS_CELLS * S" "^0)^0) * -1
  for _, subject in ipairs({ "x1 = y2 >= 10;", "if a<<=b", "" }) do
    inner = {}
    lu.assertEquals(show({ quarn.match(p, subject) }), show({ quarn.match(cells, subject) }),
                    show(subject))
    local want = { show({ quarn.match(cells, "if x1") }), show({ quarn.match(cells, ">= 2") }),
                   show({ false, "stop" }) }
    for _, run in ipairs(inner) do lu.assertEquals(run[2], want[run[1]], show(subject)) end
    lu.assertTrue(#inner >= 3)
  end
  -- Left alone, the tables stay: a match finds the ones it made.
  local tokens = Ct((KINDS * S" "^0)^0)
  quarn.match(tokens, "a")
  local made = tables_of(tokens)
  lu.assertEquals(type(made), MAKES_TABLES and "userdata" or "nil")
  quarn.match(tokens, "b + 1")
  lu.assertTrue(rawequal(tables_of(tokens), made))
end

-- What a script puts where the tables were is never read as tables: a
-- userdata of another kind, another pattern's tables (those of the same
-- choice with other letters, whose table would send the match elsewhere), a
-- pattern, other values; nor a block the allocator placed where the freed
-- tables were, nor the tables of a pattern collected where the pattern now
-- stands (both tried where the allocator gives the block again).  The
-- registry's table itself may go too.
function TestFastPaths:test_dispatch_tables_not_taken_from_a_foreign_value()
  local function alternatives(words)
    local c = P(false)
    for w in words:gmatch("%S+") do c = c + w end
    return c
  end
  local function choice(words) return C(alternatives(words)) end
  local ours_words = "if else elseif end for function while do return"
  local other_words = ours_words:gsub("%a", function(c)
    return string.char((c:byte() - 97 + 13) % 26 + 97)
  end)
  local ours, cells = choice(ours_words), C(KEYWORDS_CELLS)
  local subjects = { "if", "elseif", "return", "do", "vs", "erghea", "", "z" }
  local function same_as_cells_for(p, where)
    for _, subject in ipairs(subjects) do
      lu.assertEquals(show({ quarn.match(p, subject) }), show({ quarn.match(cells, subject) }),
                      where .. ": " .. show(subject))
    end
  end
  local function same(where) same_as_cells_for(ours, where) end
  same("first")
  -- A diagnostic run of the pattern reads no tables.
  local diagnose = require "quarn.diagnose"
  empty_tables_entries()
  lu.assertEquals({ diagnose.failure(ours, "elseif") }, { true, "else" })
  same("tables made again")
  if not MAKES_TABLES then return end
  local other = choice(other_words)
  quarn.match(other, "xa")
  local other_tables = tables_of(other)
  lu.assertEquals(type(other_tables), "userdata")
  local foreign = { other_tables, other, io.stdout, newproxy(true), {}, "tables", 7, false }
  for k, value in ipairs(foreign) do
    local _, holder = tables_of(ours)
    holder[ours] = value
    same("foreign value " .. k)
    lu.assertTrue(rawequal(holder, select(2, tables_of(ours))))
    lu.assertFalse(rawequal(tables_of(ours), value))
  end
  -- Freed tables, and the tables of new patterns, of the same size, made
  -- at once after them, one of which the allocator may place there.
  for _ = 1, 10 do
    local twins = {}
    for i = 1, 8 do twins[i] = choice(other_words) end
    local freed, holder = tables_of(ours)
    local at = tostring(freed)
    holder[ours] = nil
    freed = nil
    collectgarbage()
    collectgarbage()
    for i = 1, 8 do
      quarn.match(twins[i], "vs")
      local placed = tables_of(twins[i])
      if tostring(placed) == at then
        holder[ours] = placed
        break
      end
    end
    same("a block where the tables were")
  end
  -- A collected pattern's tables, kept, and new patterns of its size, one of
  -- which may stand where it stood.
  for _ = 1, 10 do
    local gone = choice(other_words)
    quarn.match(gone, "vs")
    local left, at = tables_of(gone), tostring(gone)
    local body = alternatives(ours_words)
    gone = nil
    collectgarbage()
    collectgarbage()
    local made = {}
    for i = 1, 16 do
      made[i] = C(body)
      if tostring(made[i]) == at then
        quarn.match(made[i], "if")
        select(2, tables_of(made[i]))[made[i]] = left
        same_as_cells_for(made[i], "the tables of a pattern that stood where this one does")
        break
      end
    end
  end
  local _, _, key = tables_of(ours)
  registry[key] = 42
  same("no registry table")
  lu.assertEquals(type(registry[key]), "table")
end

-- A match under a budget passes no choice (it counts their failures), and
-- gives the same results.
function TestFastPaths:test_dispatch_under_a_budget()
  local limits = require "quarn.limits"
  local tokens = Ct((KINDS * S" \n"^0)^0) * -1
  local subject = "x1 = y2 >= 10; f(a, b) && c || d\n"
  local free = { quarn.match(tokens, subject) }
  limits.setbudget(100000)
  local ok, metered = pcall(function() return { quarn.match(tokens, subject) } end)
  limits.setbudget(nil)
  lu.assertTrue(ok, tostring(metered))
  lu.assertEquals(show(metered), show(free))
  lu.assertEquals(#free[1], 36)
end

-- -- Values without a Lua call ---------------------------------------------------

-- The calls of a function that a debug hook sees during f().
local function calls_of(fn, f)
  local n = 0
  debug.sethook(function() if debug.getinfo(2, "f").func == fn then n = n + 1 end end, "c")
  local ok, err = pcall(f)
  debug.sethook()
  assert(ok, err)
  return n
end

local function same_number(a, b)
  if a ~= a then return b ~= b end
  return a == b and (a ~= 0 or 1 / a == 1 / b)
end

-- p / tonumber converts with the VM's own conversion, without calling
-- tonumber, and gives what tonumber gives; a base, or a value that is not a
-- string or a number, takes the call.
function TestFastPaths:test_tonumber_applied_without_a_call()
  for _, text in ipairs({ "10", "0x10", " 1e2 ", "1e", "", "-0", "0", "nan", "inf", "1.5e300",
                          "1e999", "  ", "12a", "\0", "0x", "-0x1p4", ".5", "5." }) do
    local want = tonumber(text)
    for _, p in ipairs({ P(text) / tonumber, C(P(text)) / tonumber, Cs(P(text)) / tonumber }) do
      local got = quarn.match(p, text)
      lu.assertTrue(type(got) == type(want) and (want == nil or same_number(got, want)),
                    string.format("%s: %s, tonumber %s", show(text), tostring(got), tostring(want)))
    end
  end
  -- LuaJIT's tonumber, a built-in of its VM, is applied too.
  lu.assertEquals(calls_of(tonumber, function() return quarn.match(R"09"^1 / tonumber, "42") end), 0)
  lu.assertEquals(calls_of(tonumber, function() return quarn.match(R"09"^1 / tonumber, "4x2") end), 0)
  lu.assertEquals(quarn.match(Cp() / tonumber, "x"), 1)
  lu.assertEquals(quarn.match((C"ff" * Cc(16)) / tonumber, "ff"), 255)
  lu.assertEquals(calls_of(tonumber, function() return quarn.match((C"ff" * Cc(16)) / tonumber, "ff") end), 1)
  lu.assertEquals(calls_of(tonumber, function() return quarn.match(Cc(true) / tonumber, "") end), 1)
  lu.assertEquals(quarn.match(Cc(true) / tonumber, ""), nil)
  -- Another function, a C one too, is called.
  lu.assertEquals(quarn.match(P"abc" / string.upper, "abc"), "ABC")
  lu.assertEquals(quarn.match(P"12" / function(x) return tonumber(x) + 1 end, "12"), 13)
end

-- tonumber of a decimal's text is read from the subject, with no string
-- made, and gives the number tonumber gives, correctly rounded: the text as
-- the whole match (a full capture, or a pair over a loop), as a plain
-- string nested, or as a substitution's text.  Texts that are no such
-- decimal (a '+' sign, too many digits or too large an exponent, blanks, a
-- lone point) go to tonumber.
function TestFastPaths:test_tonumber_of_decimal_texts()
  local texts = { "0", "7", "-0", "-7", "007", "-007", "123456789012345", "-999999999999999",
                  "1234567890123456", "9007199254740993", "12345678901234567890", "0.1", "0.3",
                  "-0.0", "1.5", "3.14159265358979", "2.2250738585072014", "0.00000000000001",
                  "0.000000000000001", "99999999999999.9", "1.000000000000001", "1.", ".5",
                  "1.2.3", "-", "--1", "+1", "1e5", "1E-5", "12a", "a12", "", " 1", "1 ", "1\0",
                  "0x1F", "-.5", "5.-", "1e5", "1E-5", "-2.5e+3", "25e-1", "0e9", "-0e-9", "1e22",
                  "1e23", "1e-22", "1e-23", "123456789012345e7", "123456789012345e-22",
                  "9.99999999999999e22", "1e0007", "1e", "1e+", "1e-", "e5", "1ee5", "1e5.0",
                  "1e+-5", "1.e5", "1e5 ", "1e99999999999", "1e-99999999999" }
  -- Fractions of every length, exponents, random digits: each product or
  -- quotient rounds once.
  local seed = 7
  for _ = 1, 600 do
    local digits = {}
    for i = 1, (seed % 15) + 1 do
      seed = (seed * 1103515245 + 12345) % 2147483648
      digits[i] = tostring(math.floor(seed / 65536) % 10)
    end
    local text = table.concat(digits)
    local at = math.floor(seed / 16) % (#text + 1)
    if at > 0 and at < #text then text = text:sub(1, at) .. "." .. text:sub(at + 1) end
    if seed % 5 == 0 then text = text .. "e" .. (math.floor(seed / 64) % 50 - 25) end
    texts[#texts + 1] = (seed % 3 == 0 and "-" or "") .. text
  end
  local loop = P"\0"^0
  for _, text in ipairs(texts) do
    local want = tonumber(text)
    local forms = { P(text) / tonumber, (P(text) * loop) / tonumber, C(P(text)) / tonumber,
                    C(P(text) * loop) / tonumber, Cs(P(text) * loop) / tonumber,
                    Ct((P(text) * loop) / tonumber) }
    for i, p in ipairs(forms) do
      local got = quarn.match(p, text)
      if i == #forms then got = got[1] end
      lu.assertTrue(type(got) == type(want) and (want == nil or same_number(got, want)),
                    string.format("form %d of %s: %s, tonumber %s", i, show(text), tostring(got),
                                  tostring(want)))
    end
  end
  lu.assertEquals(calls_of(tonumber, function()
    return quarn.match(Ct((C(R"09"^1 * ("." * R"09"^1)^-1) / tonumber * P" "^-1)^0), "1 2.5 -3")
  end), 0)
  -- Another function is called with the text, a decimal or not.
  local seen = {}
  local p = (R"09"^1 * ("." * R"09"^1)^-1) / function(s) seen[#seen + 1] = s; return #s end
  lu.assertEquals(quarn.match(Ct((p * P" "^-1)^0), "12 3.25"), { 2, 4 })
  lu.assertEquals(seen, { "12", "3.25" })
end

-- A fold by rawset stores each key and value without calling rawset where
-- rawset would not raise; a nil or NaN key, fewer than two values or an
-- accumulator that is no table take the call, and its error.
function TestFastPaths:test_rawset_folds_without_a_call()
  local pairs_of = Cf(Ct"" * Cg(C(1) * C(1))^0, rawset)
  lu.assertEquals(quarn.match(pairs_of, "abcd"), { a = "b", c = "d" })
  lu.assertEquals(quarn.match(pairs_of, "aba!"), { a = "!" })
  lu.assertEquals(quarn.match(Cf(Ct"" * Cg(C(1) * C(1) * C(1))^0, rawset), "abc"), { a = "b" })
  lu.assertEquals(quarn.match(Cf(Ct"" * Cg(Cp() * C(1))^0, rawset), "xy"), { "x", "y" })
  lu.assertEquals(calls_of(rawset, function() return quarn.match(pairs_of, "abcdef") end), 0)
  -- rawset skips a table's metamethods, and so does the store.
  local seen = 0
  local proxy = setmetatable({}, { __newindex = function() seen = seen + 1 end })
  lu.assertIs(quarn.match(Cf(Cc(proxy) * Cg(C(1) * C(1))^0, rawset), "ab"), proxy)
  lu.assertEquals({ seen, proxy.a }, { 0, "b" })
  local raising = {
    { Cf(Ct"" * Cg(Cc(nil) * C(1)), rawset), "a", "table index is nil" },
    { Cf(Ct"" * Cg(Cc(0 / 0) * C(1)), rawset), "a", "table index is NaN" },
    { Cf(Ct"" * Cg(C(1)), rawset), "a", "value expected" },
    { Cf(Cc(1) * Cg(C(1) * C(1)), rawset), "ab", "table expected" },
  }
  for i, case in ipairs(raising) do
    local ok, err = pcall(quarn.match, case[1], case[2])
    lu.assertFalse(ok, "case " .. i)
    lu.assertStrContains(err, case[3])
    lu.assertEquals(calls_of(rawset, function() pcall(quarn.match, case[1], case[2]) end), 1)
  end
end

-- A substitution with nothing nested in it is its text, whatever its length.
function TestFastPaths:test_substitutions_without_nested_captures()
  local long = ("x"):rep(300)
  check {
    { "short", Cs(P"abc"), "abc", 1, "abc" },
    { "long", Cs(P(300)), long, 1, long },
    { "in a table", Ct(Cs(1)^0), "ab", 1, { { "a", "b" } } },
    { "as an argument", Cs(P"ab") / string.upper, "ab", 1, "AB" },
    { "nested replaced", Cs(P"a" / "b" * 1), "ac", 1, "bc" },
    { "empty", Cs(P""), "x", 1, "" },
  }
end

T.run()
