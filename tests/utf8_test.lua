-- quarn.utf8: char, valid, codepoint, len, range, set, encode and the
-- classes, at every boundary of the encoding.  The exhaustive sweeps over all
-- code points and the checks against the Unicode database are in
-- tests/utf8_exhaustive_test.lua.
local T = require "support"
local lu = T.lu
local q = T.quarn
local utf8 = require "quarn.utf8"
local match, Ct, C = q.match, q.Ct, q.C

local show, brief = T.show, T.brief

-- Written out in support rather than taken from the module, so that a fault
-- in utf8.encode cannot hide one in a pattern.
local enc = T.utf8_char

-- Byte strings for the table of cases: bytes "E0 A0 80".
local function bytes(hex)
  return (hex:gsub("%s*(%x%x)%s*", function(h) return string.char(tonumber(h, 16)) end))
end

-- Sequences at the boundaries of the encoding: the bytes, and the code point
-- they encode, or false for a malformed sequence.
local SEQUENCES = {
  { "00", 0x0 }, { "7F", 0x7F }, { "C2 80", 0x80 }, { "DF BF", 0x7FF },
  { "E0 A0 80", 0x800 }, { "ED 9F BF", 0xD7FF }, { "EE 80 80", 0xE000 },
  { "EF BF BF", 0xFFFF }, { "F0 90 80 80", 0x10000 }, { "F4 8F BF BF", 0x10FFFF },
  { "F3 BF BF BF", 0xFFFFF }, { "F4 80 80 80", 0x100000 }, { "E1 80 80", 0x1000 },
  -- above U+10FFFF, and lead bytes that never start a sequence
  { "F4 90 80 80", false }, { "F5 80 80 80", false }, { "F7 BF BF BF", false },
  { "F8 88 80 80 80", false }, { "FE", false }, { "FF", false },
  -- the surrogates, first and last of each half
  { "ED A0 80", false }, { "ED AF BF", false }, { "ED B0 80", false }, { "ED BF BF", false },
  -- overlong forms of U+0000, U+007F, U+07FF and U+FFFF
  { "C0 80", false }, { "C1 BF", false }, { "E0 80 80", false }, { "E0 9F BF", false },
  { "F0 80 80 80", false }, { "F0 8F BF BF", false },
  -- continuation bytes where a lead is expected, leads where a continuation is
  { "80", false }, { "BF", false }, { "C2 C2 80", false }, { "E2 82 41", false },
  { "E2 28 A1", false }, { "F0 9F 98 C0", false }, { "C2 7F", false },
  -- sequences cut short by the end of the subject
  { "C2", false }, { "DF", false }, { "E0 A0", false }, { "EF BF", false }, { "E1", false },
  { "F0 90 80", false }, { "F4 8F BF", false }, { "F1", false },
}

TestBoundaries = {}

function TestBoundaries:test_char_codepoint_valid_len()
  local failures = {}
  local function expect(label, got, want)
    if got ~= want then
      failures[#failures + 1] = ("%s: expected %s, got %s"):format(label, show(want), show(got))
    end
  end
  for _, case in ipairs(SEQUENCES) do
    local s, cp = bytes(case[1]), case[2]
    local ok = cp ~= false
    local n = ok and #enc(cp) or nil
    if ok then expect(case[1] .. " is the encoding", enc(cp), s) end
    expect("char on " .. case[1], match(utf8.char, s), ok and n + 1 or nil)
    expect("codepoint on " .. case[1], match(utf8.codepoint, s), ok and cp or nil)
    expect("valid on " .. case[1], match(utf8.valid, s), ok and #s + 1 or nil)
    expect("valid on " .. case[1] .. " after 'ab'", match(utf8.valid, "ab" .. s), ok and #s + 3 or nil)
    -- one character, then the text goes on
    expect("char on " .. case[1] .. " 'z'", match(utf8.char, s .. "z"), ok and n + 1 or nil)
    local count, pos = utf8.len("ab" .. s .. "c")
    expect("len of 'ab' " .. case[1] .. " 'c'", count, ok and 4 or nil)
    expect("len position of 'ab' " .. case[1] .. " 'c'", pos, not ok and 3 or nil)
    count, pos = utf8.len("ab" .. s)
    expect("len position of 'ab' " .. case[1], pos, not ok and 3 or nil)
    -- the classes never match what char rejects
    for _, name in ipairs { "letter", "upper", "lower", "digit", "space", "punct" } do
      if not ok then expect(name .. " on " .. case[1], match(utf8[name], s), nil) end
    end
  end
  T.report(failures)
end

-- Every range that has an encoding boundary or a continuation-byte boundary
-- at, just inside or just outside its ends.
function TestBoundaries:test_range_ends()
  local ENDS = { 0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFF, 0x1000, 0xD7FF, 0xE000, 0xFFFF,
                 0x10000, 0x3FFFF, 0x40000, 0x10FFFF, 0x3F, 0x40, 0x83F, 0x840 }
  local failures = {}
  for _, lo in ipairs(ENDS) do
    for _, hi in ipairs(ENDS) do
      local p = utf8.range(lo, hi)
      for _, cp in ipairs { lo - 1, lo, lo + 1, hi - 1, hi, hi + 1 } do
        if cp >= 0 and cp <= 0x10FFFF and (cp < 0xD800 or cp > 0xDFFF) then
          local s = enc(cp)
          local want = (cp >= lo and cp <= hi) and #s + 1 or nil
          local got = match(p, s .. "\128")
          if got ~= want then
            failures[#failures + 1] = ("range(0x%X, 0x%X) on U+%04X: expected %s, got %s")
              :format(lo, hi, cp, show(want), show(got))
          end
        end
      end
    end
  end
  T.report(failures)
end

TestLen = {}

function TestLen:test_counts_and_positions()
  local cases = {
    -- s, i, j, expected results
    { "", nil, nil, { 0 } },
    { "abc", nil, nil, { 3 } },
    { "h\195\169llo w\195\182rld", nil, nil, { 11 } },
    { "\240\159\152\128\226\130\172", nil, nil, { 2 } },
    { "ab\128cd", nil, nil, { nil, 3 } },
    { "ab\195", nil, nil, { nil, 3 } },
    { "\237\160\128", nil, nil, { nil, 1 } },
    -- characters that start between i and j (string.sub positions)
    { "a\195\169b", 2, nil, { 2 } },
    { "a\195\169b", 2, 2, { 1 } },          -- é starts at 2, ends after j
    { "a\195\169b", 1, -2, { 2 } },
    { "a\195\169b", -1, nil, { 1 } },
    { "a\195\169b", 3, nil, { nil, 3 } },   -- i inside a character
    { "a\195\169b", 5, nil, { 0 } },
    { "a\195\169b", 3, 2, { 0 } },
    { "a\195\169b", -100, 100, { 3 } },
    -- a malformed sequence after j does not count
    { "ab\255", 1, 2, { 2 } },
    { "ab\255", 1, 3, { nil, 3 } },
    { "ab\226\130", 1, 2, { 2 } },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local label = ("len(%s, %s, %s)"):format(brief(c[1]), show(c[2]), show(c[3]))
    T.expect_results(failures, label, T.pack(unpack(c[4], 1, 2)), nil, function()
      local count, pos = utf8.len(c[1], c[2], c[3])
      return count, pos
    end)
  end
  T.report(failures)
end

-- Random texts of runs of characters of every length, some with a malformed
-- sequence, and random i and j: against the character starts recorded while
-- the text was built.
function TestLen:test_random_texts()
  local rng = 4242
  local function random(n) rng = rng * 16807 % 2147483647; return math.floor(rng / 2147483647 * n) end
  local LENGTH_RANGES = { { 0x20, 0x7E }, { 0x80, 0x7FF }, { 0x800, 0xD7FF }, { 0x10000, 0x10FFFF } }
  local failures = {}
  for round = 1, 300 do
    local parts, starts, bad = {}, {}, nil
    local pos = 1
    for _ = 1, random(8) do
      local r = LENGTH_RANGES[random(4) + 1]
      for _ = 1, random(5) + 1 do
        local e = enc(r[1] + random(r[2] - r[1] + 1))
        parts[#parts + 1], starts[#starts + 1] = e, pos
        pos = pos + #e
      end
    end
    if round % 3 == 0 and #parts > 0 then
      -- one character loses its last byte, or gets a stray continuation
      -- byte in front of it
      local k = random(#parts) + 1
      if #parts[k] > 1 and round % 2 == 0 then
        parts[k] = parts[k]:sub(1, -2)
        bad = starts[k]
        for m = k + 1, #starts do starts[m] = starts[m] - 1 end
      else
        parts[k] = "\128" .. parts[k]
        bad = starts[k]
        for m = k, #starts do starts[m] = starts[m] + 1 end
      end
    end
    local text = table.concat(parts)
    local n = #text
    local i, j = random(n + 5) - 2, random(n + 5) - 2
    if round % 4 == 0 then i, j = nil, nil end
    -- the positions as string.sub reads them
    local lo, hi = i or 1, j or -1
    if lo < 0 then lo = n + lo + 1 end
    if hi < 0 then hi = n + hi + 1 end
    if lo < 1 then lo = 1 end
    if hi > n then hi = n end
    -- the first malformed sequence from lo on: lo itself when it is inside a
    -- character, else the one made above when it lies at or after lo
    local first_bad = (bad and bad >= lo) and bad or nil
    if lo <= n and text:byte(lo) >= 0x80 and text:byte(lo) <= 0xBF then first_bad = lo end
    local want, wpos = 0, nil
    if lo <= hi then
      if first_bad and first_bad <= hi then
        want, wpos = nil, first_bad
      else
        for _, st in ipairs(starts) do
          if st >= lo and st <= hi then want = want + 1 end
        end
      end
    end
    local label = ("len(%s, %s, %s)"):format(brief(text), show(i), show(j))
    T.expect_results(failures, label, T.pack(want, wpos), nil, function()
      local count, p = utf8.len(text, i, j)
      return count, p
    end)
    if #failures > 5 then break end
  end
  T.report(failures)
end

function TestLen:test_errors()
  local failures = {}
  T.expect_error(failures, "len(nil)", "bad argument #1 to 'len' (string expected, got nil)",
                 utf8.len, nil)
  T.expect_error(failures, "len('a', 'x')", "bad argument #2 to 'len' (number expected, got string)",
                 utf8.len, "a", "x")
  T.expect_error(failures, "len('a', 1, 1.5)",
                 "bad argument #3 to 'len' (number has no integer representation)", utf8.len, "a", 1, 1.5)
  T.report(failures)
end

TestCodepoint = {}

function TestCodepoint:test_in_captures()
  local s = "a\195\169\226\130\172\240\159\152\128z"
  local list = match(Ct(utf8.codepoint^0), s)
  lu.assertEquals(list, { 0x61, 0xE9, 0x20AC, 0x1F600, 0x7A })
  -- it is a capture like any other: it nests, and a malformed byte stops it
  lu.assertEquals({ match(C(utf8.codepoint * utf8.codepoint), "\195\169x") },
                  { "\195\169x", 0xE9, 0x78 })
  lu.assertEquals({ match(Ct(utf8.codepoint^0) * q.Cp(), "ab\192\128") }, { { 0x61, 0x62 }, 3 })
end

TestRange = {}

function TestRange:test_arguments()
  local cases = {
    -- from, to, members, non-members
    { 0x61, 0x7A, { "a", "m", "z" }, { "A", "{", "`" } },
    { "а", "я", { "а", "п", "я" }, { "ё", "А", "a" } },
    { "a", 0x7A, { "a", "z" }, { "A" } },
    { 0x20AC, 0x20AC, { "€" }, { "₫", "₭" } },
    { 0x7A, 0x61, {}, { "a", "m", "z" } },           -- from > to: nothing
    { 0xD800, 0xDFFF, {}, { "\237\160\128", "\237\191\191", "\237\159\191", "\238\128\128" } },
    { 0xD7FF, 0xE000, { "\237\159\191", "\238\128\128" }, { "\237\160\128", "\237\191\191" } },
    { 0, 0x10FFFF, { "\0", "\244\143\191\191" }, { "\244\144\128\128", "\128" } },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local p = utf8.range(c[1], c[2])
    local label = ("range(%s, %s)"):format(show(c[1]), show(c[2]))
    for _, s in ipairs(c[3]) do
      if match(p, s) ~= #s + 1 then failures[#failures + 1] = label .. " rejects " .. show(s) end
    end
    for _, s in ipairs(c[4]) do
      if match(p, s) ~= nil then failures[#failures + 1] = label .. " matches " .. show(s) end
    end
  end
  T.report(failures)
end

function TestRange:test_errors()
  local failures = {}
  local cases = {
    { "out of range", "bad argument #1 to 'range' (code point out of range)", -1, 5 },
    { "above the last", "bad argument #2 to 'range' (code point out of range)", 0, 0x110000 },
    { "not an integer", "bad argument #1 to 'range' (code point out of range)", 1.5, 5 },
    { "two characters", "bad argument #2 to 'range' (one UTF-8 character expected)", "a", "yz" },
    { "empty string", "bad argument #1 to 'range' (one UTF-8 character expected)", "", "z" },
    { "malformed", "bad argument #1 to 'range' (one UTF-8 character expected)", "\192\128", "z" },
    { "missing", "bad argument #2 to 'range' (number or string expected, got nil)", 1 },
    { "a table", "bad argument #1 to 'range' (number or string expected, got table)", {}, 1 },
  }
  for _, c in ipairs(cases) do
    T.expect_error(failures, c[1], c[2], utf8.range, c[3], c[4])
  end
  T.report(failures)
end

function TestRange:test_list_of_ranges()
  -- overlapping, touching, out of order, one backwards (nothing), ends given
  -- as numbers and as characters
  local p = utf8.ranges { 0x61, 0x7A, "α", "ω", 0x50, 0x60, 0x41, 0x5A, 0x7A, 0x61, 0x4E2D, 0x4E2D }
  local failures = {}
  for _, cp in ipairs { 0x41, 0x50, 0x5A, 0x5B, 0x60, 0x61, 0x7A, 0x3B1, 0x3C9, 0x4E2D } do
    if match(p, enc(cp)) ~= #enc(cp) + 1 then failures[#failures + 1] = ("rejects U+%04X"):format(cp) end
  end
  for _, cp in ipairs { 0x40, 0x7B, 0x3B0, 0x3CA, 0x4E2C, 0x4E2E } do
    if match(p, enc(cp)) ~= nil then failures[#failures + 1] = ("matches U+%04X"):format(cp) end
  end
  T.report(failures)
  lu.assertNil(match(utf8.ranges {}, "a"))
  lu.assertNil(match(utf8.ranges { 0xD800, 0xDFFF }, "\237\160\128"))
end

function TestRange:test_list_errors()
  local failures = {}
  local cases = {
    { "ranges(nil)", "bad argument #1 to 'ranges' (table expected, got nil)" },
    { "ranges{1}", "bad argument #1 to 'ranges' (an even number of ends expected)", { 1 } },
    { "ranges{1, -2}", "bad argument #1 to 'ranges' (entry 2: code point out of range)", { 1, -2 } },
    { "ranges{'ab', 1}", "bad argument #1 to 'ranges' (entry 1: one UTF-8 character expected)",
      { "ab", 1 } },
    { "ranges{1, true}", "(entry 2: number or string expected, got boolean)", { 1, true } },
  }
  for _, c in ipairs(cases) do T.expect_error(failures, c[1], c[2], utf8.ranges, c[3]) end
  T.report(failures)
end

-- Characters too far apart to share byte sets make a pattern too big for
-- the library: the argument is refused at the caller.
function TestRange:test_too_many_characters_for_one_pattern()
  local seed = 7
  local function next_code()
    local cp
    repeat
      seed = (seed * 16807) % 2147483647
      cp = seed % 0x110000
    until cp < 0xD800 or cp > 0xDFFF
    return cp
  end
  local chars, ends = {}, {}
  for i = 1, 100000 do chars[i] = T.utf8_char(next_code()) end
  for i = 1, 20001 do local cp = next_code() ends[2 * i - 1], ends[2 * i] = cp, cp end
  local here = debug.getinfo(1, "S").short_src
  local cases = {
    { "set", function() local p = utf8.set(table.concat(chars)) return p end },
    { "ranges", function() local p = utf8.ranges(ends) return p end },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local want = here:gsub("%p", "%%%0") .. ":%d+: bad argument #1 to '" .. c[1] .. "' %(too many characters "
      .. "apart for one pattern: pattern too big%)$"
    local ok, msg = pcall(c[2])
    if ok or not tostring(msg):find(want) then
      failures[#failures + 1] = c[1] .. ": " .. tostring(msg)
    end
  end
  T.report(failures)
end

TestSet = {}

function TestSet:test_members()
  local p = utf8.set("aé€😀z€")
  local failures = {}
  for _, s in ipairs { "a", "é", "€", "😀", "z" } do
    if match(p, s .. "!") ~= #s + 1 then failures[#failures + 1] = "rejects " .. show(s) end
  end
  for _, s in ipairs { "b", "e", "è", "₭", "😁", "\195", "\240\159\152", "" } do
    if match(p, s) ~= nil then failures[#failures + 1] = "matches " .. show(s) end
  end
  T.report(failures)
  lu.assertNil(match(utf8.set(""), "a"))
  lu.assertEquals(match(utf8.set("\0"), "\0"), 2)
end

function TestSet:test_errors()
  local failures = {}
  T.expect_error(failures, "set(nil)", "bad argument #1 to 'set' (string expected, got nil)",
                 utf8.set, nil)
  T.expect_error(failures, "set('ab\\255')", "bad argument #1 to 'set' (invalid UTF-8 at byte 3)",
                 utf8.set, "ab\255")
  T.expect_error(failures, "set of a surrogate", "(invalid UTF-8 at byte 2)",
                 utf8.set, "a\237\160\128")
  T.expect_error(failures, "set cut short", "(invalid UTF-8 at byte 1)", utf8.set, "\226\130")
  T.report(failures)
end

-- The compiled form: a range is a few byte sets.  The counts the tree
-- builder weighs its choices with must be the cells the operators lay down.
TestCells = {}

local PRELUDE = [[
local utf8 = require "quarn.utf8"
]]

function TestCells:test_listings()
  T.check_listings({
    -- two leading bytes, each with its own continuation bytes
    { "utf8.range(0x410, 0x44F)", T.lines {
      "[]",
      "00: char '\208'-> 11",
      "01: set [(90-bf)]-> FAIL",
      "10: jmp -> 21",
      "11: char '\209'-> FAIL",
      "12: set [(80-8f)]-> FAIL",
      "21: end ",
    } },
    -- a range across a continuation-byte boundary
    { "utf8.range(0x3FF, 0x401)", T.lines {
      "[]",
      "00: char '\207'-> 3",
      "01: char '\191'-> FAIL",
      "02: jmp -> 13",
      "03: char '\208'-> FAIL",
      "04: set [(80-81)]-> FAIL",
      "13: end ",
    } },
    -- the three-byte forms: no overlong E0 80..9F, no surrogates ED A0..BF,
    -- and the leads with the same continuations share one set
    { "utf8.range(0x800, 0xFFFF)", T.lines {
      "[]",
      "00: char '\224'-> 20",
      "01: set [(a0-bf)]-> FAIL",
      "10: set [(80-bf)]-> FAIL",
      "19: jmp -> 67",
      "20: set [(e1-ec)(ee-ef)]-> 48",
      "29: set [(80-bf)]-> FAIL",
      "38: set [(80-bf)]-> FAIL",
      "47: jmp -> 67",
      "48: char '\237'-> FAIL",
      "49: set [(80-9f)]-> FAIL",
      "58: set [(80-bf)]-> FAIL",
      "67: end ",
    } },
    -- characters of different lengths, one literal byte each
    { "utf8.set('a\195\169\226\130\172')", T.lines {
      "[]",
      "00: char 'a'-> 2",
      "01: jmp -> 8",
      "02: char '\195'-> 5",
      "03: char '\169'-> FAIL",
      "04: jmp -> 8",
      "05: char '\226'-> FAIL",
      "06: char '\130'-> FAIL",
      "07: char '\172'-> FAIL",
      "08: end ",
    } },
  }, PRELUDE)
end

-- The number of cells of each pattern expression, read from the last line
-- of its listing ("NN: end"), printed by one child process.
local function listed_cells(exprs)
  local code = { PRELUDE }
  for i, e in ipairs(exprs) do
    code[#code + 1] = ("io.write('@@%d\\n') io.stdout:flush() quarn.print(%s) io.stdout:flush()\n")
      :format(i, e)
  end
  local out = T.listing(table.concat(code, "\n"))
  local cells = {}
  for i = 1, #exprs do
    local _, e = out:find("@@" .. i .. "\n", 1, true)
    local s = out:find("@@" .. (i + 1) .. "\n", 1, true)
    if e then cells[i] = tonumber(out:sub(e + 1, (s or #out + 1) - 1):match("(%d+): end %s*$")) end
  end
  return cells
end

function TestCells:test_counts_are_the_cells_laid_down()
  local exprs, ranges = {}, {}
  local function add(expr, list)
    exprs[#exprs + 1], ranges[#ranges + 1] = expr, list
  end
  local classes = require "quarn.utf8_classes"
  for _, name in ipairs { "letter", "upper", "lower", "digit", "space", "punct" } do
    add("utf8." .. name, classes[name])
  end
  add("utf8.char", { 0, 0x10FFFF })
  local rng = 12345
  local function random(n) rng = rng * 16807 % 2147483647; return math.floor(rng / 2147483647 * n) end
  for _ = 1, 40 do
    local a = random(0x110000)
    local b = a + random(0x110000 - a)
    add(("utf8.range(%d, %d)"):format(a, b), { a, b })
  end
  local cells = listed_cells(exprs)
  local failures = {}
  for i, expr in ipairs(exprs) do
    local _, expected = utf8._ranges_pattern(ranges[i])
    if cells[i] ~= expected then
      failures[#failures + 1] = ("%s: the builder counts %d cells, the listing shows %s")
        :format(expr, expected, show(cells[i]))
    end
  end
  T.report(failures)
end

-- Ranges given together are one set: touching ranges cost what the range
-- they make up costs, and ranges under the same leading byte share it,
-- where the choice of the ranges one by one must back up to try the next.
function TestCells:test_list_of_ranges_is_one_set()
  local cells = listed_cells {
    "utf8.ranges { 0x400, 0x4FF, 0x500, 0x52F }",
    "utf8.range(0x400, 0x52F)",
    "utf8.ranges { 0x410, 0x41F, 0x430, 0x43F }",
    "utf8.range(0x410, 0x41F) + utf8.range(0x430, 0x43F)",
  }
  lu.assertEquals(cells[1], cells[2])
  lu.assertTrue(cells[3] < cells[4], ("%s cells, the choice %s"):format(show(cells[3]), show(cells[4])))
  T.check_listings({
    { "utf8.ranges { 0x410, 0x41F, 0x430, 0x43F }", T.lines {
      "[]",
      "00: char '\208'-> FAIL",
      "01: set [(90-9f)(b0-bf)]-> FAIL",
      "10: end ",
    } },
  }, PRELUDE)
end

-- A range is a handful of byte sets whatever its size: at most one partial
-- and one full block per level at each end.
function TestCells:test_ranges_are_small()
  local ENDS = { 0x0, 0x41, 0x7F, 0x80, 0x3C1, 0x7FF, 0x800, 0x801, 0xFFF, 0x1001,
                 0xD7FF, 0xE000, 0xED6DA, 0xFFFE, 0x10000, 0x10001, 0x40001,
                 0x10FEFE, 0x10FFBE, 0x10FFFE, 0x10FFFF }
  local worst, failures = 0, {}
  for _, a in ipairs(ENDS) do
    for _, b in ipairs(ENDS) do
      local _, cells = utf8._ranges_pattern({ a, b })
      if cells > worst then worst = cells end
      if cells > 250 then
        failures[#failures + 1] = ("range(0x%X, 0x%X) takes %d cells"):format(a, b, cells)
      end
    end
  end
  T.report(failures)
  -- the largest of them needs most of that room: the bound is not slack
  lu.assertTrue(worst > 200, "largest range takes " .. worst .. " cells")
end

TestClasses = {}

-- Characters on either side of each class's edge, by code point.
function TestClasses:test_members()
  local cases = {
    letter = { yes = { 0x41, 0x7A, 0xAA, 0xE9, 0x436, 0x4E2D, 0x1D538, 0x1F1, 0x2B0, 0x30000 },
               no = { 0x31, 0x20, 0x2D, 0x300, 0x2160, 0x24B6, 0xD7, 0x1F600 } },
    upper = { yes = { 0x41, 0x5A, 0xC0, 0x410, 0x2160, 0x24B6, 0x1D538 },
              no = { 0x61, 0x40, 0x5B, 0x1C5, 0x4E2D, 0xDF } },
    lower = { yes = { 0x61, 0x7A, 0xAA, 0xBA, 0xDF, 0x2B0, 0x2170, 0x24D0, 0x1D552 },
              no = { 0x41, 0x60, 0x7B, 0x1C5, 0x4E2D } },
    digit = { yes = { 0x30, 0x39, 0x663, 0x966, 0xFF10, 0x1D7D8 },
              no = { 0x2F, 0x3A, 0xB2, 0x2160, 0xBD, 0x4E00 } },
    space = { yes = { 0x9, 0xA, 0xD, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x3000 },
              no = { 0x8, 0xE, 0x200B, 0xFEFF, 0x41 } },
    punct = { yes = { 0x21, 0x2C, 0x5F, 0xBF, 0x2014, 0x300C, 0x10100 },
              no = { 0x24, 0x2B, 0x3C, 0x5E, 0x60, 0x7C, 0x41, 0x20AC } },
  }
  local failures = {}
  for name, c in pairs(cases) do
    for _, cp in ipairs(c.yes) do
      if match(utf8[name], enc(cp)) ~= #enc(cp) + 1 then
        failures[#failures + 1] = ("%s rejects U+%04X"):format(name, cp)
      end
    end
    for _, cp in ipairs(c.no) do
      if match(utf8[name], enc(cp)) ~= nil then
        failures[#failures + 1] = ("%s matches U+%04X"):format(name, cp)
      end
    end
  end
  T.report(failures)
end

-- Every function with every kind of value, in both argument places: a
-- result, or an argument error that names the function.  Never an error
-- from inside the module (comparing a table with a number, indexing nil).
TestOddArguments = {}

function TestOddArguments:test_results_or_argument_errors()
  local values = { n = 19, nil, true, false, 0, -1, 1.5, 0 / 0, math.huge, -math.huge, 2 ^ 53,
                   "", "a", "\255", "ab", {}, print, q.P "a", coroutine.create(function() end), { 1, 2, 3 } }
  local lists = { {}, { 0 / 0, 1 }, { 1, math.huge }, { "\192\128", 1 }, { 2, 1 }, { {}, {} } }
  local failures = {}
  local function try(label, fname, f, ...)
    local ok, err = pcall(f, ...)
    if not ok and not tostring(err):find("bad argument #%d to '" .. fname .. "'") then
      failures[#failures + 1] = label .. ": " .. tostring(err)
    end
  end
  for _, fname in ipairs { "range", "ranges", "set", "len", "encode" } do
    for a = 1, values.n do
      for b = 1, values.n do
        try(("%s(%s, %s)"):format(fname, show(values[a]), show(values[b])), fname, utf8[fname],
            values[a], values[b])
      end
    end
  end
  for _, list in ipairs(lists) do try("ranges(" .. show(list) .. ")", "ranges", utf8.ranges, list) end
  for _, v in ipairs { 0 / 0, math.huge, -math.huge, 2 ^ 53, -2 ^ 53 } do
    try("len('abc', " .. tostring(v) .. ")", "len", utf8.len, "abc", v, v)
    try("len('abc', 1, " .. tostring(v) .. ")", "len", utf8.len, "abc", 1, v)
  end
  T.report(failures)
end

-- Every argument error is placed at the line of the script that made the
-- call, however deep inside the module the check sits (the checks of len's
-- positions and of a set too big for one pattern are two calls down).
function TestOddArguments:test_argument_errors_name_the_callers_line()
  local here = debug.getinfo(1, "S").short_src
  local cases = {
    { "range", "bad argument #1 to 'range' (code point out of range)", -1, 5 },
    { "range", "bad argument #2 to 'range' (number or string expected, got nil)", 1 },
    { "ranges", "bad argument #1 to 'ranges' (table expected, got string)", "a" },
    { "ranges", "bad argument #1 to 'ranges' (an even number of ends expected)", { 1 } },
    { "ranges", "bad argument #1 to 'ranges' (entry 2: code point out of range)", { 1, -2 } },
    { "set", "bad argument #1 to 'set' (string expected, got nil)" },
    { "set", "bad argument #1 to 'set' (invalid UTF-8 at byte 2)", "a\255" },
    { "len", "bad argument #1 to 'len' (string expected, got table)", {} },
    { "len", "bad argument #2 to 'len' (number expected, got string)", "a", "x" },
    { "len", "bad argument #3 to 'len' (number has no integer representation)", "a", 1, 0.5 },
    { "encode", "bad argument #2 to 'encode' (code point expected, got 55296)", 65, 0xD800 },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local f, line = utf8[c[1]]
    local ok, err = pcall(function()
      line = debug.getinfo(1, "l").currentline; local r = f(c[3], c[4], c[5])
      return r
    end)
    local want = here .. ":" .. tostring(line) .. ": " .. c[2]
    if ok or err ~= want then
      failures[#failures + 1] = ("%s%s: expected the error %q, got %s")
        :format(c[1], T.show_list(T.pack(unpack(c, 3, 5))), want, ok and "no error" or show(err))
    end
  end
  T.report(failures)
end

T.run()
