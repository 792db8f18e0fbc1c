-- quarn.utf8 over every code point: char, valid, len and codepoint on a
-- subject holding all characters in order; ranges and sets compared with the
-- code points they should hold; every lead byte with continuation bytes at
-- their edges compared with a decoder; the classes compared with the data
-- file and with the Unicode database, and the data file with a fresh run of
-- its generator (when the database is installed).
local T = require "support"
local lu = T.lu
local q = T.quarn
local utf8 = require "quarn.utf8"
local classes = require "quarn.utf8_classes"
local match, Ct, Cp = q.match, q.Ct, q.Cp
local floor = math.floor

local UCD = os.getenv("QUARN_UCD") or "/usr/share/unicode"
local CLASS_NAMES = { "letter", "upper", "lower", "digit", "space", "punct" }
local CHARACTERS = 0x110000 - 0x800   -- all code points but the surrogates

-- -- The subject of all characters -------------------------------------------

local enc = T.utf8_char

local function is_char(cp) return cp >= 0 and cp <= 0x10FFFF and (cp < 0xD800 or cp > 0xDFFF) end

local ALL
do
  local parts = {}
  for cp = 0, 0x10FFFF do
    if is_char(cp) then parts[#parts + 1] = enc(cp) end
  end
  ALL = table.concat(parts)
end

-- Where each character starts in ALL, and back: the encodings are laid end
-- to end, 0x80 one-byte, 0x780 two-byte, 0xF000 three-byte (the surrogates
-- are left out) and the four-byte ones.
local START2, START3, START4 = 0x80 + 1, 0x80 + 2 * 0x780 + 1, 0x80 + 2 * 0x780 + 3 * 0xF000 + 1

local function position_of(cp)
  if cp < 0x80 then return cp + 1 end
  if cp < 0x800 then return START2 + 2 * (cp - 0x80) end
  if cp < 0xD800 then return START3 + 3 * (cp - 0x800) end
  if cp < 0x10000 then return START3 + 3 * (cp - 0x1000) end
  return START4 + 4 * (cp - 0x10000)
end

-- The code point starting at position pos of ALL, or nil when pos is inside
-- an encoding.
local function code_at(pos)
  local cp
  if pos < START2 then
    cp = pos - 1
  elseif pos < START3 then
    cp = 0x80 + (pos - START2) / 2
  elseif pos < START4 then
    cp = 0x800 + (pos - START3) / 3
    if cp >= 0xD800 then cp = cp + 0x800 end
  else
    cp = 0x10000 + (pos - START4) / 4
  end
  if cp ~= floor(cp) then return nil end
  return cp
end

-- The code point before cp in ALL.
local function previous(cp)
  if cp == 0xE000 then return 0xD7FF end
  return cp - 1
end

-- Code-point ranges as they appear in ALL: sorted, surrogates left out, and
-- merged where nothing lies between them in ALL (across the surrogates too).
local function runs_of(ranges)
  local list = {}
  for i = 1, #ranges, 2 do
    local a, b = ranges[i], ranges[i + 1]
    if a <= 0xDFFF and b >= 0xD800 then
      if a < 0xD800 then list[#list + 1] = { a, 0xD7FF } end
      if b > 0xDFFF then list[#list + 1] = { 0xE000, b } end
    elseif a <= b then
      list[#list + 1] = { a, b }
    end
  end
  table.sort(list, function(x, y) return x[1] < y[1] end)
  local out = {}
  for _, r in ipairs(list) do
    local n = #out
    if n > 0 and previous(r[1]) <= out[n] then
      if r[2] > out[n] then out[n] = r[2] end
    else
      out[n + 1], out[n + 2] = r[1], r[2]
    end
  end
  return out
end

-- The runs of ALL that p matches, as code-point ranges, from one match: p at
-- each character, and where it fails the character is skipped.  Returns nil
-- and a message when p stops the scan (it took part of a character, or
-- matched where char does not).
local function matched_runs(p)
  local scan = Ct((Cp() * p^1 * Cp() + utf8.char)^0) * Cp()
  local marks, stop = match(scan, ALL)
  if stop ~= #ALL + 1 then
    return nil, ("the scan stops at byte %d (after U+%04X)"):format(stop, code_at(stop) or -1)
  end
  local out = {}
  for i = 1, #marks, 2 do
    local first = code_at(marks[i])
    local after = marks[i + 1] == #ALL + 1 and 0x110000 or code_at(marks[i + 1])
    if first == nil or after == nil then
      return nil, ("a run ends inside a character, at byte %d or %d"):format(marks[i], marks[i + 1])
    end
    out[#out + 1], out[#out + 2] = first, previous(after)
  end
  return out
end

-- The first difference between two run lists, as text, or nil.
local function difference(want, got)
  for i = 1, math.max(#want, #got), 2 do
    if want[i] ~= got[i] or want[i + 1] ~= got[i + 1] then
      local function r(list, k)
        if list[k] == nil then return "nothing" end
        return ("U+%04X..U+%04X"):format(list[k], list[k + 1])
      end
      return ("run %d: expected %s, got %s"):format((i + 1) / 2, r(want, i), r(got, i))
    end
  end
end

local function check_runs(failures, label, p, ranges)
  local got, err = matched_runs(p)
  local diff = err or difference(runs_of(ranges), got)
  if diff then failures[#failures + 1] = label .. ": " .. diff end
end

-- -- Every character ---------------------------------------------------------

TestAllCharacters = {}

function TestAllCharacters:test_positions_agree_with_the_subject()
  lu.assertEquals(#ALL, position_of(0x10FFFF) + 3)
  for _, cp in ipairs { 0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF } do
    local pos = position_of(cp)
    lu.assertEquals(ALL:sub(pos, pos + #enc(cp) - 1), enc(cp))
    lu.assertEquals(code_at(pos), cp)
  end
end

function TestAllCharacters:test_char_valid_len()
  lu.assertEquals(match(utf8.char^0, ALL), #ALL + 1)
  lu.assertEquals(match(utf8.valid, ALL), #ALL + 1)
  lu.assertEquals(utf8.len(ALL), CHARACTERS)
  lu.assertEquals({ utf8.len(ALL .. "\128") }, { nil, #ALL + 1 })
  lu.assertNil(match(utf8.valid, ALL .. "\244\143\191"))
end

function TestAllCharacters:test_codepoint()
  local list = match(Ct(utf8.codepoint^0), ALL)
  lu.assertEquals(#list, CHARACTERS)
  local cp = 0
  for i = 1, #list do
    if list[i] ~= cp then
      lu.fail(("character %d: expected U+%04X, got %s"):format(i, cp, tostring(list[i])))
    end
    cp = cp == 0xD7FF and 0xE000 or cp + 1
  end
end

-- -- Ranges and sets -------------------------------------------------------

-- A small deterministic generator, so that a failure can be replayed.
local function generator(seed)
  local state = seed
  return function(n)
    state = state * 16807 % 2147483647
    return floor(state / 2147483647 * n)
  end
end

TestRanges = {}

function TestRanges:test_against_all_characters()
  local ranges = {
    { 0x0, 0x10FFFF }, { 0x0, 0x7F }, { 0x7F, 0x80 }, { 0x80, 0x7FF }, { 0x7FF, 0x800 },
    { 0x800, 0xFFFF }, { 0xD7FF, 0xE000 }, { 0xD800, 0xDFFF }, { 0xDFFF, 0xE000 },
    { 0xFFFF, 0x10000 }, { 0x10000, 0x10FFFF }, { 0x10FFFF, 0x10FFFF }, { 0x3F, 0x41 },
    { 0x7C0, 0x801 }, { 0xFFF, 0x1000 }, { 0x3FFFF, 0x40000 }, { 0x40, 0x10FFBF },
    { 0x3C1, 0xED6DA }, { 0x1001, 0xFFFE }, { 0x10001, 0x10FFFE }, { 0x61, 0x7A },
  }
  local random = generator(20261222)
  for _ = 1, 12 do
    local a = random(0x110000)
    ranges[#ranges + 1] = { a, a + random(0x110000 - a) }
    local b = random(0x10000)
    ranges[#ranges + 1] = { b, b + random(300) }
  end
  local failures = {}
  for _, r in ipairs(ranges) do
    check_runs(failures, ("range(0x%X, 0x%X)"):format(r[1], r[2]), utf8.range(r[1], r[2]), r)
  end
  T.report(failures)
end

function TestRanges:test_sets_against_all_characters()
  local random = generator(7)
  local failures = {}
  for round = 1, 6 do
    -- characters scattered over all lengths, and some runs of neighbours
    local chars, list = {}, {}
    for _ = 1, 40 * round do
      local cp = ({ random(0x80), random(0x800), random(0x10000), random(0x110000) })[random(4) + 1]
      if is_char(cp) then
        for k = cp, cp + random(3) do
          if is_char(k) then
            chars[#chars + 1] = enc(k)
            list[#list + 1], list[#list + 2] = k, k
          end
        end
      end
    end
    check_runs(failures, "set of round " .. round, utf8.set(table.concat(chars)), list)
  end
  T.report(failures)
end

-- -- Malformed input: every lead byte ---------------------------------------

-- The code point and length of the well-formed sequence at the start of s,
-- or nil: the rules of the encoding, written as plainly as possible.
local function decode(s)
  local b1 = s:byte(1)
  if b1 == nil then return nil end
  local n, cp, min
  if b1 < 0x80 then return b1, 1
  elseif b1 >= 0xC0 and b1 < 0xE0 then n, cp, min = 2, b1 - 0xC0, 0x80
  elseif b1 >= 0xE0 and b1 < 0xF0 then n, cp, min = 3, b1 - 0xE0, 0x800
  elseif b1 >= 0xF0 and b1 < 0xF8 then n, cp, min = 4, b1 - 0xF0, 0x10000
  else return nil end
  for k = 2, n do
    local b = s:byte(k)
    if b == nil or b < 0x80 or b > 0xBF then return nil end
    cp = cp * 64 + (b - 0x80)
  end
  if cp < min or not is_char(cp) then return nil end
  return cp, n
end

-- Every lead byte followed by up to three bytes drawn from the edges of the
-- continuation range and its neighbours, against the decoder: for char and
-- for ranges whose ends cut through the continuation bytes.
function TestRanges:test_every_lead_byte()
  local EDGES = { 0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF }
  local patterns = {
    { "char", utf8.char, 0, 0x10FFFF },
    { "range(0x90, 0x10FF8F)", utf8.range(0x90, 0x10FF8F), 0x90, 0x10FF8F },
    { "range(0x7FF, 0x10000)", utf8.range(0x7FF, 0x10000), 0x7FF, 0x10000 },
  }
  local failures = {}
  local c = string.char
  for b1 = 0, 255 do
    for _, b2 in ipairs(EDGES) do
      for _, b3 in ipairs(EDGES) do
        for _, b4 in ipairs(EDGES) do
          local s = c(b1, b2, b3, b4)
          local cp, n = decode(s)
          for _, pat in ipairs(patterns) do
            local want = cp and cp >= pat[3] and cp <= pat[4] and n + 1 or nil
            local got = match(pat[2], s)
            if got ~= want and #failures < 20 then
              failures[#failures + 1] = ("%s on %02X %02X %02X %02X: expected %s, got %s")
                :format(pat[1], b1, b2, b3, b4, tostring(want), tostring(got))
            end
          end
          -- the same bytes cut short by the end of the subject
          for len = 1, 3 do
            local short = s:sub(1, len)
            local scp, sn = decode(short)
            local want = scp and sn + 1 or nil
            local got = match(utf8.char, short)
            if got ~= want and #failures < 20 then
              failures[#failures + 1] = ("char on %q: expected %s, got %s")
                :format(short, tostring(want), tostring(got))
            end
          end
        end
      end
    end
  end
  T.report(failures)
end

-- -- The classes -------------------------------------------------------------

TestClasses = {}

function TestClasses:test_patterns_match_the_data_file()
  local failures = {}
  for _, name in ipairs(CLASS_NAMES) do
    check_runs(failures, name, utf8[name], classes[name])
  end
  T.report(failures)
end

local function readable(path)
  local f = io.open(path, "r")
  if f then f:close() return true end
  return false
end

-- Ranges of the entries "XXXX..YYYY ; value" of a database file whose value
-- is in `values`, within the section that starts with a line holding
-- `section` (nil: the whole file).
local function read_ranges(path, values, section)
  local list = {}
  local inside = section == nil
  for line in io.lines(path) do
    if section and line:find(section, 1, true) then inside = true
    elseif section and inside and line:find("^# Derived Property:") then inside = false end
    local a, b, value = line:match("^(%x+)%.?%.?(%x*)%s*;%s*([%w_]+)")
    if inside and a and values[value] then
      list[#list + 1] = tonumber(a, 16)
      list[#list + 1] = tonumber(b ~= "" and b or a, 16)
    end
  end
  return list
end

-- The classes against the database, code point by code point, through other
-- files than the generator reads: the general categories as the database
-- derives them, and the case properties it derives itself.
function TestClasses:test_patterns_match_the_database()
  local gc = UCD .. "/extracted/DerivedGeneralCategory.txt"
  local core = UCD .. "/DerivedCoreProperties.txt"
  local props = UCD .. "/PropList.txt"
  if not (readable(gc) and readable(core) and readable(props)) then
    lu.skip("the Unicode database is not installed in " .. UCD)
  end
  local sources = {
    letter = read_ranges(gc, { Lu = true, Ll = true, Lt = true, Lm = true, Lo = true }),
    upper = read_ranges(core, { Uppercase = true }, "# Derived Property: Uppercase"),
    lower = read_ranges(core, { Lowercase = true }, "# Derived Property: Lowercase"),
    digit = read_ranges(gc, { Nd = true }),
    space = read_ranges(props, { White_Space = true }),
    punct = read_ranges(gc, { Pc = true, Pd = true, Ps = true, Pe = true, Pi = true, Pf = true,
                              Po = true }),
  }
  local failures = {}
  for _, name in ipairs(CLASS_NAMES) do
    lu.assertTrue(#sources[name] > 0, name .. ": nothing read from the database")
    check_runs(failures, name, utf8[name], sources[name])
  end
  T.report(failures)
end

function TestClasses:test_generator_reproduces_the_data_file()
  if not readable(UCD .. "/UnicodeData.txt") then
    lu.skip("the Unicode database is not installed in " .. UCD)
  end
  local out, err, status = T.shell("lua5.1 scripts/gen-unicode-classes.lua "
                                   .. T.shell_quote(UCD) .. " -")
  lu.assertEquals(status, 0, err)
  local committed = T.read_file("lua/quarn/utf8_classes.lua")
  if out ~= committed then
    lu.fail("scripts/gen-unicode-classes.lua writes another file than lua/quarn/utf8_classes.lua:"
            .. " re-run it and commit the result")
  end
  lu.assertEquals(utf8.unicode_version, classes.unicode)
  lu.assertStrContains(committed, "Database " .. classes.unicode .. " ")
end

T.run()
