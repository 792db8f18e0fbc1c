-- Pattern objects: what P makes of every kind of Lua value, type and version,
-- the library table and metatable, and the environment tables that patterns
-- carry and merge (observed through print listings and debug.getfenv).
local T = require "support"
local lu = T.lu
local q = T.quarn
local P, S, V, span, match = q.P, q.S, q.V, q.span, q.match

-- Helpers ----------------------------------------------------------------------

local lines = T.lines

local ENV = T.env { f = function() end, g = function() end }

local PRELUDE = [[
local q = quarn
local P, S, R, V, span = q.P, q.S, q.R, q.V, q.span
local C, Cp, Cc, Cb, Carg = q.C, q.Cp, q.Cc, q.Cb, q.Carg
local function f() end
local function g() end
]]

local function check_listings(cases) T.check_listings(cases, PRELUDE) end
local function check_matches(cases) T.check_matches(cases, ENV) end
local function check_errors(cases) T.check_errors(cases, ENV) end

local rep = string.rep

-- Conversions ----------------------------------------------------------------

TestConversions = {}

function TestConversions:test_listings_of_converted_values()
  check_listings {
    { "P'a'", lines { "[]", "00: char 'a'-> FAIL", "01: end " } },
    { "P'abc'", lines { "[]", "00: char 'a'-> FAIL", "01: char 'b'-> FAIL",
                        "02: char 'c'-> FAIL", "03: end " } },
    { "P''", lines { "[]", "00: end " } },
    { "P(true)", lines { "[]", "00: end " } },
    { "P(false)", lines { "[]", "00: fail ", "01: end " } },
    { "P(0)", lines { "[]", "00: end " } },
    { "P(3)", lines { "[]", "00: any * 3-> FAIL", "01: end " } },
    { "P(255)", lines { "[]", "00: any * 255-> FAIL", "01: end " } },
    { "P(256)", lines { "[]", "00: any * 255-> FAIL", "01: any * 1-> FAIL", "02: end " } },
    { "P(510)", lines { "[]", "00: any * 255-> FAIL", "01: any * 255-> FAIL", "02: end " } },
    { "P(511)", lines { "[]", "00: any * 255-> FAIL", "01: any * 255-> FAIL",
                        "02: any * 1-> FAIL", "03: end " } },
    { "P(-1)", lines { "[]", "00: any * 1-> 2", "01: fail ", "02: end " } },
    { "P(-3)", lines { "[]", "00: any * 3-> 2", "01: fail ", "02: end " } },
    { "P(-255)", lines { "[]", "00: any * 255-> 2", "01: fail ", "02: end " } },
    -- The long form: skip to the end when fewer than 255 characters remain,
    -- else a choice that resumes 255 characters back, the rest, failtwice.
    { "P(-256)", lines { "[]", "00: any * 255-> 4", "01: choice -> 4 (255)",
                         "02: any * 1-> FAIL", "03: failtwice ", "04: end " } },
    { "P(-300)", lines { "[]", "00: any * 255-> 4", "01: choice -> 4 (255)",
                         "02: any * 45-> FAIL", "03: failtwice ", "04: end " } },
    { "P(-510)", lines { "[]", "00: any * 255-> 4", "01: choice -> 4 (255)",
                         "02: any * 255-> FAIL", "03: failtwice ", "04: end " } },
    { "P(-511)", lines { "[]", "00: any * 255-> 5", "01: choice -> 5 (255)",
                         "02: any * 255-> FAIL", "03: any * 1-> FAIL",
                         "04: failtwice ", "05: end " } },
    -- NaN reads as 0: the empty pattern.
    { "P(0/0)", lines { "[]", "00: end " } },
    { "P(f)", lines { "[1 = function  ]", "00: opencapture runtime(n = 0)  (off = 1)",
                      "01: closeruntime close(n = 0)  (off = 0)", "02: end " } },
    { "V'x'", lines { "[1 = x  ]", "00: open_call -> 1", "01: end " } },
  }
end

function TestConversions:test_matching_converted_values()
  check_matches {
    { "P(true)", "", 1 },
    { "P(true)", "abc", 1 },
    { "P(true)", "abc", 3, 3 },
    { "P(false)", "", nil },
    { "P(false)", "a", nil },
    { "P(0)", "x", 1 },
    { "P(0/0)", "abc", 1 },
    { "P''", "abc", 1 },
    { "P'abc'", "abcd", 4 },
    { "P'abc'", "abd", nil },
    { "P'abc'", "ab", nil },
    { "P(3)", "ab", nil },
    { "P(3)", "abc", 4 },
    { "P(3)", "abcd", 4 },
    { "P(256)", rep("x", 255), nil },
    { "P(256)", rep("x", 256), 257 },
    { "P(511)", rep("x", 600), 512 },
    { "P(-1)", "", 1 },
    { "P(-1)", "a", nil },
    { "P(-1)", "abc", 4, 4 },
    { "P(-1)", "abc", nil, 3 },
    { "P(-3)", "ab", 1 },
    { "P(-3)", "abc", nil },
    { "P(-255)", rep("x", 254), 1 },
    { "P(-255)", rep("x", 255), nil },
    { "P(-256)", rep("x", 255), 1 },
    { "P(-256)", rep("x", 256), nil },
    { "P(-300)", rep("x", 299), 1 },
    { "P(-300)", rep("x", 300), nil },
    { "P(-300)", rep("x", 1000), nil },
    -- The choice of the long form resumes at the starting position, not at
    -- the start of the subject.
    { "P(-300)", rep("x", 400), nil, 101 },
    { "P(-300)", rep("x", 400), 102, 102 },
    { "P(-511)", rep("x", 510), 1 },
    { "P(-511)", rep("x", 511), nil },
    -- Strings, numbers and booleans are accepted wherever a pattern is.
    { "'ab'", "abc", 3 },
    { "3", "abc", 4 },
    { "true", "", 1 },
    { "false", "x", nil },
  }
end

function TestConversions:test_numbers_beyond_the_cell_limit()
  -- Numbers that no integer holds saturate; a count is never narrowed to 32
  -- bits before the limit is checked.
  check_errors {
    { "P(1e300)", "pattern too big" },
    { "P(-1e300)", "pattern too big" },
    { "P(1/0)", "pattern too big" },
    { "P(-1/0)", "pattern too big" },
    { "P(2^63)", "pattern too big" },
    { "P(-2^63)", "pattern too big" },
    { "P(2^64 + 2^60)", "pattern too big" },
    { "P(2^31)", "pattern too big" },
    { "P(2^32)", "pattern too big" },
    { "P(2^32 + 5)", "pattern too big" },
    { "P(-(2^32 + 5))", "pattern too big" },
    { "P(-(2^32) + 3)", "pattern too big" },
    { "P(8352526)", "pattern too big" },
    { "P(-8352016)", "pattern too big" },
    { "P(string.rep('a', 32756))", "pattern too big" },
  }
end

function TestConversions:test_largest_patterns_fit()
  -- 32,755 cells: 32,755 IAny cells of 255, the long negative form, or a
  -- string of 32,755 bytes.
  local big = P(8352525)
  lu.assertEquals(match(big, rep("x", 8352525)), 8352526)
  lu.assertNil(match(big, rep("x", 8352524)))
  local neg = P(-8352015)
  lu.assertEquals(match(neg, ""), 1)
  lu.assertEquals(match(neg, rep("x", 8352014)), 1)
  lu.assertNil(match(neg, rep("x", 8352015)))
  local s = rep("ab", 16377) .. "a"
  lu.assertEquals(match(P(s), s .. "z"), 32756)
end

function TestConversions:test_a_pattern_converts_to_itself()
  local p = P'ab' + 'c'
  lu.assertTrue(rawequal(P(p), p))
  lu.assertTrue(rawequal(P(p, 'ignored', 3), p))
end

function TestConversions:test_values_that_are_no_patterns()
  check_errors {
    { "P(nil)", "pattern expected" },
    { "P()", "pattern expected" },
    { "P(coroutine.create(function() end))", "pattern expected" },
    { "P(io.stdout)", "pattern expected" },
    { "P(newproxy(false))", "pattern expected" },
    { "P(newproxy(true))", "pattern expected" },
    { "P(nil)", "bad argument #1" },
    { "P'a' * io.stdout", "pattern expected" },
    { "match(nil, 'a')", "pattern expected" },
  }
end

-- type, version, library table ---------------------------------------------------

TestLibrary = {}

function TestLibrary:test_type()
  lu.assertEquals(q.type(P(1)), "pattern")
  lu.assertEquals(q.type(S'ab' + 'c'), "pattern")
  lu.assertEquals(q.type(V'x'), "pattern")
  for _, v in ipairs { {}, "a", 1, true, io.stdout, newproxy(true), print } do
    lu.assertNil(q.type(v), "type of " .. tostring(v))
  end
  lu.assertNil(q.type())
  lu.assertNil(q.type(nil))
end

function TestLibrary:test_version()
  lu.assertEquals(q.version(), "0.9")
end

function TestLibrary:test_library_table_and_metatable()
  for _, name in ipairs { "match", "print", "locale", "C", "Cf", "Cc", "Cg", "Cp",
                          "Cb", "Carg", "Cmt", "Cs", "Ct", "P", "R", "S", "V",
                          "span", "type", "version" } do
    lu.assertEquals(type(q[name]), "function", "quarn." .. name)
  end
  local mt = getmetatable(P'a')
  lu.assertEquals(type(mt), "table")
  lu.assertTrue(rawequal(mt, getmetatable(S'ab')))
  lu.assertTrue(rawequal(mt.__index, q))
  for _, name in ipairs { "__add", "__pow", "__sub", "__mul", "__div", "__unm", "__len" } do
    lu.assertEquals(type(mt[name]), "function", name)
  end
  -- Methods: the library functions are reached through patterns.
  lu.assertEquals(P'ab':match('abc'), 3)
  lu.assertNil(P'ab':match('b'))
  lu.assertEquals((P'a' + 'b'):match('xb', 2), 3)
end

-- Environment tables ---------------------------------------------------------------

TestValueTables = {}

function TestValueTables:test_merged_listings()
  check_listings {
    -- Two operands with values: the second one's indices are shifted.
    { "P(f) * P(g)", lines { "[1 = function  2 = function  ]",
        "00: opencapture runtime(n = 0)  (off = 1)",
        "01: closeruntime close(n = 0)  (off = 0)",
        "02: opencapture runtime(n = 0)  (off = 2)",
        "03: closeruntime close(n = 0)  (off = 0)", "04: end " } },
    -- The same pattern twice: one table, both refer to index 1.
    { "pf * pf", setup = "local pf = P(f)", lines { "[1 = function  ]",
        "00: opencapture runtime(n = 0)  (off = 1)",
        "01: closeruntime close(n = 0)  (off = 0)",
        "02: opencapture runtime(n = 0)  (off = 1)",
        "03: closeruntime close(n = 0)  (off = 0)", "04: end " } },
    { "P'a' * P(f)", lines { "[1 = function  ]", "00: char 'a'-> FAIL",
        "01: opencapture runtime(n = 0)  (off = 1)",
        "02: closeruntime close(n = 0)  (off = 0)", "03: end " } },
    { "P(f) * P'a'", lines { "[1 = function  ]",
        "00: opencapture runtime(n = 0)  (off = 1)",
        "01: closeruntime close(n = 0)  (off = 0)", "02: char 'a'-> FAIL", "03: end " } },
    { "V'x' * V'y'", lines { "[1 = x  2 = y  ]", "00: open_call -> 1",
        "01: open_call -> 2", "02: end " } },
    { "(V'x' * V'y') * (V'z' * V'x')", lines { "[1 = x  2 = y  3 = z  4 = x  ]",
        "00: open_call -> 1", "01: open_call -> 2", "02: open_call -> 3",
        "03: open_call -> 4", "04: end " } },
    { "xy * xy", setup = "local xy = V'x' * V'y'", lines { "[1 = x  2 = y  ]",
        "00: open_call -> 1", "01: open_call -> 2", "02: open_call -> 1",
        "03: open_call -> 2", "04: end " } },
    { "V'x' * (P'a' * (V'y' * V'z'))", lines { "[1 = x  2 = y  3 = z  ]",
        "00: open_call -> 1", "01: char 'a'-> FAIL", "02: open_call -> 2",
        "03: open_call -> 3", "04: end " } },
    -- Choice: the right operand is appended with its indices shifted.
    { "V'x' + V'y'", lines { "[1 = x  2 = y  ]", "00: choice -> 3 (0)",
        "01: open_call -> 1", "02: commit -> 4", "03: open_call -> 2", "04: end " } },
    { "v + v", setup = "local v = V'x'", lines { "[1 = x  ]", "00: choice -> 3 (0)",
        "01: open_call -> 1", "02: commit -> 4", "03: open_call -> 1", "04: end " } },
    -- Difference: the right operand comes first, in the program and in the table.
    { "V'x' - V'y'", lines { "[1 = y  2 = x  ]", "00: choice -> 3 (0)",
        "01: open_call -> 1", "02: failtwice ", "03: open_call -> 2", "04: end " } },
  }
end

function TestValueTables:test_operands_tables_are_shared_not_copied()
  local pf = P(function() end)
  local fenv = debug.getfenv(pf)
  lu.assertEquals(#fenv, 1)
  lu.assertTrue(rawequal(debug.getfenv(P'a' * pf), fenv))
  lu.assertTrue(rawequal(debug.getfenv(pf * P'a'), fenv))
  lu.assertTrue(rawequal(debug.getfenv(pf * pf), fenv))
  -- A pattern without values has the shared empty table.
  local e1, e2 = debug.getfenv(P'a'), debug.getfenv(S'xyz' * 3)
  lu.assertTrue(rawequal(e1, e2))
  lu.assertNil(next(e1))
  -- Merging two different tables makes a new one and changes neither.
  local pg = P(function() end)
  local both = debug.getfenv(pf * pg)
  lu.assertEquals(#both, 2)
  lu.assertTrue(rawequal(both[1], fenv[1]))
  lu.assertTrue(rawequal(both[2], debug.getfenv(pg)[1]))
  lu.assertEquals(#fenv, 1)
  lu.assertEquals(#debug.getfenv(pg), 1)
end

function TestValueTables:test_set_bitmaps_that_look_like_instructions()
  -- Each set's first bitmap cell reads as a value-referencing instruction
  -- (open_call, emptycaptureidx, closeruntime, opencapture) with offset 1;
  -- copying with a shift must skip the bitmap and leave the set unchanged.
  local sets = {
    { [[S'\0\3\16']], "[(00)(03)(10)]" },
    { [[S'\0\1\4\16']], "[(00-01)(04)(10)]" },
    { [[S'\1\2\4\16']], "[(01-02)(04)(10)]" },
    { [[S'\2\4\16']], "[(02)(04)(10)]" },
    { [[S'"$0']], "[(22)(24)(30)]" },
  }
  local cases = {}
  for _, s in ipairs(sets) do
    cases[#cases + 1] = { "V'x' * (V'y' * " .. s[1] .. ")", lines { "[1 = x  2 = y  ]",
        "00: open_call -> 1", "01: open_call -> 2", "02: set " .. s[2] .. "-> FAIL",
        "11: end " } }
    cases[#cases + 1] = { "P(f) * (P(g) * " .. s[1] .. ")", lines {
        "[1 = function  2 = function  ]",
        "00: opencapture runtime(n = 0)  (off = 1)",
        "01: closeruntime close(n = 0)  (off = 0)",
        "02: opencapture runtime(n = 0)  (off = 2)",
        "03: closeruntime close(n = 0)  (off = 0)",
        "04: set " .. s[2] .. "-> FAIL", "13: end " } }
    cases[#cases + 1] = { "V'x' + (V'y' * " .. s[1] .. ")", lines { "[1 = x  2 = y  ]",
        "00: choice -> 3 (0)", "01: open_call -> 1", "02: commit -> 13",
        "03: open_call -> 2", "04: set " .. s[2] .. "-> FAIL", "13: end " } }
  end
  check_listings(cases)
end

function TestValueTables:test_span_strings_that_look_like_instructions()
  -- The span's string "\20x\1" fills a cell that reads as an opencapture with
  -- offset 1.  The reference alternatives are never run: their heads 'w' and
  -- 'z' fail first.
  check_matches {
    { [[span'\20x\1']], "\1\1\20x", 5 },
    { [[(P'w' * V'b') + (P'z' * V'a' + span'\20x\1')]], "\1\1\20x", 5 },
    { [[(P'w' * V'b') + (P'z' * V'a' + span'\20x\1')]], "x\1\20\1y", 5 },
    -- "\7abc" fills a cell that reads as a jump, "\20y\1" one that reads as
    -- an opencapture with offset 1.
    { [[span'\7abc\20y\1']], "\1\1z", 3 },
    { [[(P'w' * V'b') * 'c' + (P'z' * V'a' + span'\7abc\20y\1')]], "\1\1z", 3 },
  }
end

function TestValueTables:test_table_of_too_many_values_is_refused()
  -- Within the cell limit no pattern can hold 32,767 values; one is given a
  -- table that large directly.
  local function with_values(n)
    local t = {}
    for i = 1, n do t[i] = i end
    local p = P'a'
    debug.setfenv(p, t)
    return p
  end
  local full = with_values(32767)
  for _, op in ipairs {
    function() return full * V'x' end,
    function() return full + V'x' end,
    function() return V'x' - full end,
  } do
    local ok, err = pcall(op)
    lu.assertFalse(ok)
    lu.assertStrContains(tostring(err), "values")
  end
  local r = with_values(32766) * V'x'
  local env = debug.getfenv(r)
  lu.assertEquals(#env, 32767)
  lu.assertEquals(env[32767], "x")
  lu.assertEquals(env[32766], 32766)
end

function TestValueTables:test_rule_reference_needs_a_value()
  check_errors {
    { "V()", "non-nil value expected" },
    { "V(nil)", "non-nil value expected" },
  }
end

-- Cases that need later parts of the library ----------------------------------------

TestWithCaptures = {}

function TestWithCaptures:test_argument_number_is_not_shifted()
  check_listings {
    { "P(f) * (P(g) * Carg(2))", lines { "[1 = function  2 = function  ]",
        "00: opencapture runtime(n = 0)  (off = 1)",
        "01: closeruntime close(n = 0)  (off = 0)",
        "02: opencapture runtime(n = 0)  (off = 2)",
        "03: closeruntime close(n = 0)  (off = 0)",
        "04: emptycapture argument(n = 0)  (off = 2)", "05: end " } },
    { "Cc('k') * (P(f) * Carg(1))", lines { "[1 = k  2 = function  ]",
        "00: emptycaptureidx constant(n = 0)  (off = 1)",
        "01: opencapture runtime(n = 0)  (off = 2)",
        "02: closeruntime close(n = 0)  (off = 0)",
        "03: emptycapture argument(n = 0)  (off = 1)", "04: end " } },
  }
end

function TestWithCaptures:test_function_patterns_run_at_match_time()
  local seen
  local p = P(function(s, i, m) seen = { s, i, m } return i end)
  lu.assertEquals(match(p, "abc", 2), 2)
  lu.assertEquals(seen, { "abc", 2, "" })
  lu.assertNil(match(P(function() return false end), "abc"))
  lu.assertEquals(match(P'a' * P(function() return true end) * 'b', "ab"), 3)
  -- After merging, each capture still calls its own function.
  local calls = {}
  local pf = P(function() calls[#calls + 1] = "f" return true end)
  local pg = P(function() calls[#calls + 1] = "g" return true end)
  lu.assertEquals(match(pf * 'a' * pg * pf, "a"), 2)
  lu.assertEquals(calls, { "f", "g", "f" })
end

TestWithGrammars = {}

function TestWithGrammars:test_tables_become_grammars()
  check_listings {
    { "P{ P'a' }", lines { "[]", "00: call -> 2", "01: jmp -> 4", "02: char 'a'-> FAIL",
                           "03: ret ", "04: end " } },
  }
  check_matches {
    { "P{ P'a' }", "ab", 2 },
    { "{ P'a' }", "b", nil },
  }
end

T.run()
