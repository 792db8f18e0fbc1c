-- Character patterns: S, R, span and locale, with bytes read as unsigned
-- values 0 to 255 everywhere.
local T = require "support"
local lu = T.lu
local q = T.quarn
local P, S, R, span, match = q.P, q.S, q.R, q.span, q.match

local rep = string.rep

local lines = T.lines
local show = T.show
local set_listing = T.set_listing

local ENV = T.env()

local PRELUDE = [[
local q = quarn
local P, S, R, span = q.P, q.S, q.R, q.span
if os and os.setlocale then os.setlocale("C", "ctype") end
]]

local function check_listings(cases) T.check_listings(cases, PRELUDE) end
local function check_matches(cases) T.check_matches(cases, ENV) end
local function check_errors(cases) T.check_errors(cases, ENV) end

-- Checks a one-byte pattern against every byte value; member(c) tells
-- whether byte c should match.
local function check_members(expr, member)
  local p = T.eval(expr, ENV)
  local wrong = {}
  for c = 0, 255 do
    local got = match(p, string.char(c) .. "z")
    local want = member(c) and 2 or nil
    if got ~= want then
      wrong[#wrong + 1] = string.format("%d: expected %s, got %s", c, show(want), show(got))
    end
  end
  if #wrong > 0 then lu.fail(expr .. " on single bytes:\n" .. table.concat(wrong, "\n")) end
end

-- S ------------------------------------------------------------------------------------

TestS = {}

function TestS:test_listings()
  check_listings {
    { "S'a'", lines { "[]", "00: char 'a'-> FAIL", "01: end " } },
    { "S(5)", lines { "[]", "00: char '5'-> FAIL", "01: end " } },
    { "S'aa'", set_listing "[(61)]" },
    { "S'abca'", set_listing "[(61-63)]" },
    { "S''", set_listing "[]" },
    { "S(12)", set_listing "[(31-32)]" },
    { [[S'a\0']], set_listing "[(00)(61)]" },
    { [[S'\200\255']], set_listing "[(c8)(ff)]" },
    { [[S'\128\255\127']], set_listing "[(7f-80)(ff)]" },
  }
end

function TestS:test_matching()
  check_matches {
    { "S''", "a", nil },
    { "S''", "", nil },
    { "S'abc'", "b", 2 },
    { "S'abc'", "d", nil },
    { "S'abc'", "", nil },
    { "S'abc'", "xc", 3, 2 },
    { "S(12)", "2", 2 },
    { "S(12)", "3", nil },
    { [[S'a\0']], "\0", 2 },
    { [[S'a\0']], "b", nil },
  }
  local all = {}
  for c = 0, 255 do all[#all + 1] = string.char(c) end
  ENV.all_bytes = table.concat(all)
  check_members("S(all_bytes)", function() return true end)
  check_members([[S'\0\1\127\128\254\255']], function(c)
    return c == 0 or c == 1 or c == 127 or c == 128 or c == 254 or c == 255
  end)
end

function TestS:test_errors()
  check_errors {
    { "S()", "string expected" },
    { "S({})", "string expected" },
    { "S(true)", "bad argument #1" },
  }
end

-- R ------------------------------------------------------------------------------------

TestR = {}

function TestR:test_listings()
  check_listings {
    { "R('az', 'AZ')", set_listing "[(41-5a)(61-7a)]" },
    { "R'za'", set_listing "[]" },
    { "R()", set_listing "[]" },
    -- One range of one byte is still a set.
    { "R'aa'", set_listing "[(61)]" },
    { "R(12)", set_listing "[(31-32)]" },
    { "R('ac', 'bd')", set_listing "[(61-64)]" },
  }
end

function TestR:test_matching()
  check_members("R('az', 'AZ')", function(c)
    return (c >= 65 and c <= 90) or (c >= 97 and c <= 122)
  end)
  check_members([[R'\0\255']], function() return true end)
  check_members([[R'\128\255']], function(c) return c >= 128 end)
  check_members([[R'\255\0']], function() return false end)
  check_members("R'za'", function() return false end)
  check_members("R()", function() return false end)
  check_members([[R('\200\210', '\0\3')]], function(c)
    return (c >= 200 and c <= 210) or c <= 3
  end)
end

function TestR:test_errors()
  check_errors {
    { "R'a'", "bad argument #1" },
    { "R'a'", "range must have two characters" },
    { "R''", "range must have two characters" },
    { "R('az', 'b')", "bad argument #2" },
    { "R('az', 'b')", "range must have two characters" },
    { "R('az', 'abc')", "bad argument #2" },
    { "R('az', 'AZ', 'x')", "bad argument #3" },
    { "R({})", "string expected" },
    { "R('az', nil)", "bad argument #2" },
  }
end

-- span ----------------------------------------------------------------------------------

TestSpan = {}

function TestSpan:test_matching()
  check_matches {
    { "span'ab'", "abba!", 5 },
    { "span'ab'", "!", 1 },
    { "span'ab'", "", 1 },
    { "span'ab'", "xabba", 6, 2 },
    { "span'ab'", "xabba", 1 },
    -- Runs stop at a zero byte of the subject.
    { "span'ab'", "ab\0ab", 3 },
    { "span''", "abc", 1 },
    { "span''", "\0", 1 },
    -- The set ends at its first zero byte.
    { [[span'a\0b']], "aab", 3 },
    { [[span'a\0b']], "b", 1 },
    { "span(12)", "1221x", 5 },
    { [[span'\200']], "\200\200", 3 },
    { [[span'\255\1']], "\1\255\254", 3 },
    { "span'ab' * 'c'", "abac", 5 },
    { "span'ab' * 'b'", "abab", nil },
  }
end

function TestSpan:test_size_limit()
  lu.assertEquals(match(span(rep("a", 131011)), "aaab"), 4)
  lu.assertEquals(match(span(rep("a", 131011) .. "\0" .. rep("b", 1000)), "ab"), 2)
  check_errors {
    { "span(string.rep('a', 131012))", "pattern too big" },
    { "span(string.rep('a', 200000))", "pattern too big" },
  }
end

function TestSpan:test_errors()
  check_errors {
    { "span()", "string expected" },
    { "span({})", "string expected" },
  }
end

-- locale --------------------------------------------------------------------------------

TestLocale = {}

local CLASSES = { "alnum", "alpha", "cntrl", "digit", "graph", "lower", "print",
                  "punct", "space", "upper", "xdigit" }

function TestLocale:test_new_table_of_eleven_sets()
  for _, t in ipairs { q.locale(), q.locale(nil) } do
    local n = 0
    for k, v in pairs(t) do
      n = n + 1
      lu.assertEquals(q.type(v), "pattern", tostring(k))
    end
    lu.assertEquals(n, 11)
    for _, name in ipairs(CLASSES) do lu.assertNotNil(t[name], name) end
  end
  lu.assertFalse(rawequal(q.locale(), q.locale()))
end

function TestLocale:test_given_table_is_filled()
  local t = { alpha = 1, other = "kept" }
  lu.assertTrue(rawequal(q.locale(t), t))
  lu.assertEquals(q.type(t.alpha), "pattern")
  lu.assertEquals(t.other, "kept")
  for _, name in ipairs(CLASSES) do lu.assertEquals(q.type(t[name]), "pattern", name) end
  -- Ordinary assignments: the table's metamethods take part.
  local seen = {}
  local proxy = setmetatable({}, { __newindex = function(tab, k, v)
    seen[#seen + 1] = k
    rawset(tab, k:upper(), v)
  end })
  q.locale(proxy)
  lu.assertEquals(seen, CLASSES)
  lu.assertNil(rawget(proxy, "digit"))
  lu.assertEquals(match(proxy.DIGIT, "7"), 2)
end

function TestLocale:test_argument_that_is_no_table()
  check_errors {
    { "q.locale(5)", "table expected" },
    { "q.locale('x')", "table expected" },
  }
end

function TestLocale:test_classes_under_the_C_locale()
  check_listings {
    { "q.locale().alnum", set_listing "[(30-39)(41-5a)(61-7a)]" },
    { "q.locale().alpha", set_listing "[(41-5a)(61-7a)]" },
    { "q.locale().cntrl", set_listing "[(00-1f)]" },
    { "q.locale().digit", set_listing "[(30-39)]" },
    { "q.locale().graph", set_listing "[(21-7e)]" },
    { "q.locale().lower", set_listing "[(61-7a)]" },
    { "q.locale().print", set_listing "[(20-7e)]" },
    { "q.locale().punct", set_listing "[(21-2f)(3a-40)(5b-60)(7b-7e)]" },
    { "q.locale().space", set_listing "[(09-0d)(20)]" },
    { "q.locale().upper", set_listing "[(41-5a)]" },
    { "q.locale().xdigit", set_listing "[(30-39)(41-46)(61-66)]" },
  }
end

function TestLocale:test_classes_agree_with_the_C_classifiers_below_127()
  -- Lua's own character classes use the same classifiers; graph and print
  -- are written as they are under the C locale.
  if os.setlocale then os.setlocale("C", "ctype") end
  local lua_class = { alnum = "%w", alpha = "%a", cntrl = "%c", digit = "%d",
                      lower = "%l", punct = "%p", space = "%s", upper = "%u",
                      xdigit = "%x" }
  local t = q.locale()
  for name, cls in pairs(lua_class) do
    ENV.class_set = t[name]
    check_members("class_set", function(c)
      return c < 127 and string.char(c):find("^" .. cls) ~= nil
    end)
  end
  ENV.class_set = t.graph
  check_members("class_set", function(c)
    return c < 127 and string.char(c):find("^[%w%p]") ~= nil
  end)
  ENV.class_set = t.print
  check_members("class_set", function(c)
    return c < 127 and string.char(c):find("^[%w%p ]") ~= nil
  end)
end

-- Unsigned bytes ------------------------------------------------------------------------

TestUnsignedBytes = {}

function TestUnsignedBytes:test_bytes_above_127()
  check_matches {
    { [[S'\200\255']], "\255", 2 },
    { [[S'\200\255']], "\200", 2 },
    { [[S'\200\255']], "\201", nil },
    { [[S'\200\255']], "\127", nil },
    { [[R('\0\255')]], "\233", 2 },
    { [[R('\200\210')]], "\205", 2 },
    { [[R('\200\210')]], "\100", nil },
    { [[R('\200\210')]], "\211", nil },
    { [[P'\233']], "\233", 2 },
    { [[P'\233']], "\232", nil },
    { [[span'\200']], "\200\200", 3 },
    { [[span'\200\201']], "\201\200\202", 3 },
    { [[S'\200' + '\255']], "\255", 2 },
    { [[R('\128\255') - '\200']], "\200", nil },
    { [[R('\128\255') - '\200']], "\201", 2 },
  }
end

T.run()
