-- print: the environment line and the listing of every instruction, compared
-- exactly (trailing spaces included) with the standard output of a child.
local T = require "support"
local lu = T.lu
local q = T.quarn

local lines = T.lines

local PRELUDE = [[
local q = quarn
local P, S, R, V, span = q.P, q.S, q.R, q.V, q.span
local C, Cp, Cc, Cb, Carg, Ct, Cs, Cg, Cf, Cmt = q.C, q.Cp, q.Cc, q.Cb, q.Carg, q.Ct, q.Cs, q.Cg, q.Cf, q.Cmt
local function f() end
local rep = string.rep
]]

-- cases: { {expr, expected listing [, setup = code]} ... }, printed by one
-- child process and compared one by one.
local function check_listings(cases) T.check_listings(cases, PRELUDE) end

TestPrinterFormats = {}

function TestPrinterFormats:test_check_instructions()
  check_listings {
    { "P(3)", lines { "[]", "00: any * 3-> FAIL", "01: end " } },
    { "P(255)", lines { "[]", "00: any * 255-> FAIL", "01: end " } },
    { "P(-3)", lines { "[]", "00: any * 3-> 2", "01: fail ", "02: end " } },
    { "P'a'", lines { "[]", "00: char 'a'-> FAIL", "01: end " } },
    -- The character byte itself, whatever it is.
    { [[P'\0']], lines { "[]", "00: char '\0'-> FAIL", "01: end " } },
    { [[P'\n']], lines { "[]", "00: char '\n'-> FAIL", "01: end " } },
    { [[P'\233']], lines { "[]", "00: char '\233'-> FAIL", "01: end " } },
    { [[P'%']], lines { "[]", "00: char '%'-> FAIL", "01: end " } },
    { [[P"'"]], lines { "[]", "00: char '''-> FAIL", "01: end " } },
    { "S'abcx'", lines { "[]", "00: set [(61-63)(78)]-> FAIL", "09: end " } },
    -- A set with a failure jump.
    { "S'ab' + 'cd'", lines { "[]", "00: set [(61-62)]-> 10", "09: jmp -> 12",
                              "10: char 'c'-> FAIL", "11: char 'd'-> FAIL", "12: end " } },
  }
end

function TestPrinterFormats:test_set_runs()
  local set_listing = T.set_listing
  check_listings {
    { "S''", set_listing "[]" },
    { "S'ace'", set_listing "[(61)(63)(65)]" },
    { [[S'\0\1']], set_listing "[(00-01)]" },
    { [[S'\0\255']], set_listing "[(00)(ff)]" },
    { [[S'\254\255']], set_listing "[(fe-ff)]" },
    { [[R'\0\255']], set_listing "[(00-ff)]" },
    { "R('az', 'AZ', '09')", set_listing "[(30-39)(41-5a)(61-7a)]" },
    { [[R('\0\9', '\11\255')]], set_listing "[(00-09)(0b-ff)]" },
    { [[R('\127\128')]], set_listing "[(7f-80)]" },
  }
end

function TestPrinterFormats:test_control_instructions()
  check_listings {
    { "P(false)", lines { "[]", "00: fail ", "01: end " } },
    { "P(true)", lines { "[]", "00: end " } },
    { "'ab' + P'cd'", lines { "[]", "00: char 'a'-> 3", "01: char 'b'-> FAIL",
        "02: jmp -> 5", "03: char 'c'-> FAIL", "04: char 'd'-> FAIL", "05: end " } },
    { "P'ab' + 'ac'", lines { "[]", "00: char 'a'-> 4", "01: choice -> 4 (1)",
        "02: char 'b'-> FAIL", "03: commit -> 6", "04: char 'a'-> FAIL",
        "05: char 'c'-> FAIL", "06: end " } },
    -- The back-up of a choice is printed unsigned.
    { "P(-300)", lines { "[]", "00: any * 255-> 4", "01: choice -> 4 (255)",
        "02: any * 45-> FAIL", "03: failtwice ", "04: end " } },
    { "#P'a'", lines { "[]", "00: choice -> 3 (0)", "01: char 'a'-> FAIL",
        "02: back_commit -> 4", "03: fail ", "04: end " } },
    { "-P'ab'", lines { "[]", "00: char 'a'-> 4", "01: choice -> 4 (1)",
        "02: char 'b'-> FAIL", "03: failtwice ", "04: end " } },
    { "V'x'", lines { "[1 = x  ]", "00: open_call -> 1", "01: end " } },
    { "P'a' * V'x' * V'y'", lines { "[1 = x  2 = y  ]", "00: char 'a'-> FAIL",
        "01: open_call -> 1", "02: open_call -> 2", "03: end " } },
  }
end

function TestPrinterFormats:test_span_function()
  -- An IFunc prints its name only; the index steps over all its cells.
  check_listings {
    { "span''", lines { "[]", "00: func ", "03: end " } },
    { "span'abc'", lines { "[]", "00: func ", "03: end " } },
    { "span'abcd'", lines { "[]", "00: func ", "04: end " } },
    { "span'abcdefg'", lines { "[]", "00: func ", "04: end " } },
    { "span'abcdefgh'", lines { "[]", "00: func ", "05: end " } },
    { "span'ab' * 'c'", lines { "[]", "00: func ", "03: char 'c'-> FAIL", "04: end " } },
    { "P'c' * span'ab'", lines { "[]", "00: char 'c'-> FAIL", "01: func ", "04: end " } },
  }
end

function TestPrinterFormats:test_match_time_capture_of_a_function()
  local listing = lines { "[1 = function  ]", "00: opencapture runtime(n = 0)  (off = 1)",
                          "01: closeruntime close(n = 0)  (off = 0)", "02: end " }
  check_listings {
    { "P(f)", listing },
    -- print converts a function itself.
    { "f", listing },
  }
end

function TestPrinterFormats:test_environment_line()
  local function env_listing(line)
    return lines { line, "00: open_call -> 1", "01: end " }
  end
  check_listings {
    { "V'x'", env_listing "[1 = x  ]" },
    { "V'a b'", env_listing "[1 = a b  ]" },
    { "V''", env_listing "[1 =   ]" },
    -- printf "%s" ends at a zero byte.
    { [[V'a\0b']], env_listing "[1 = a  ]" },
    { "V(5)", env_listing "[1 = 5  ]" },
    { "V(-2)", env_listing "[1 = -2  ]" },
    { "V(1.5)", env_listing "[1 = 1.5  ]" },
    { "V(1e15)", env_listing "[1 = 1e+15  ]" },
    { "V{}", env_listing "[1 = table  ]" },
    { "V(true)", env_listing "[1 = boolean  ]" },
    { "V(f)", env_listing "[1 = function  ]" },
    { "V(io.stdout)", env_listing "[1 = userdata  ]" },
    { "V(coroutine.create(f))", env_listing "[1 = thread  ]" },
    { "V'x' * V(2) * V{}", lines { "[1 = x  2 = 2  3 = table  ]", "00: open_call -> 1",
        "01: open_call -> 2", "02: open_call -> 3", "03: end " } },
  }
end

function TestPrinterFormats:test_three_digit_indices()
  local long = { "[]" }
  for i = 0, 100 do long[#long + 1] = string.format("%02d: char 'a'-> FAIL", i) end
  long[#long + 1] = "101: end "
  local choice = { "[]", "00: char 'a'-> 102" }
  for i = 1, 100 do choice[#choice + 1] = string.format("%02d: char 'b'-> FAIL", i) end
  choice[#choice + 1] = "101: jmp -> 103"
  choice[#choice + 1] = "102: char 'c'-> FAIL"
  choice[#choice + 1] = "103: end "
  check_listings {
    { "P(rep('a', 101))", lines(long) },
    { "P'a' * rep('b', 100) + 'c'", lines(choice) },
  }
end

function TestPrinterFormats:test_print_converts_its_argument()
  check_listings {
    { "'ab'", lines { "[]", "00: char 'a'-> FAIL", "01: char 'b'-> FAIL", "02: end " } },
    { "''", lines { "[]", "00: end " } },
    { "3", lines { "[]", "00: any * 3-> FAIL", "01: end " } },
    { "-2", lines { "[]", "00: any * 2-> 2", "01: fail ", "02: end " } },
    { "true", lines { "[]", "00: end " } },
    { "false", lines { "[]", "00: fail ", "01: end " } },
  }
end

function TestPrinterFormats:test_print_returns_nothing()
  local out = T.listing(PRELUDE .. [[
    local n = select('#', q.print('a'))
    io.write('results: ', n, '\n')
  ]])
  lu.assertEquals(out, lines { "[]", "00: char 'a'-> FAIL", "01: end ", "results: 0" })
end

function TestPrinterFormats:test_print_refuses_what_is_no_pattern()
  for name, call in pairs {
    ["print(nil)"] = function() return q.print(nil) end,
    ["print()"] = function() return q.print() end,
    ["print(io.stdout)"] = function() return q.print(io.stdout) end,
    ["print(a thread)"] = function() return q.print(coroutine.create(function() end)) end,
  } do
    local ok, err = pcall(call)
    lu.assertFalse(ok, name)
    lu.assertStrContains(tostring(err), "pattern expected", false, name)
  end
end

-- Cases that need later parts of the library ---------------------------------------

TestNeedsRepetition = {}

function TestNeedsRepetition:test_span_and_partial_commit()
  check_listings {
    { "P'a'^0", lines { "[]", "00: span [(61)]", "09: end " } },
    { "P(1)^0", lines { "[]", "00: span [(00-ff)]", "09: end " } },
    { "P'a'^3", lines { "[]", "00: char 'a'-> FAIL", "01: char 'a'-> FAIL",
        "02: char 'a'-> FAIL", "03: span [(61)]", "12: end " } },
    { "P'ab'^0", lines { "[]", "00: choice -> 4 (0)", "01: char 'a'-> FAIL",
        "02: char 'b'-> FAIL", "03: partial_commit -> 1", "04: end " } },
    { "P'ab'^-2", lines { "[]", "00: char 'a'-> 7", "01: choice -> 7 (1)",
        "02: char 'b'-> FAIL", "03: partial_commit -> 4", "04: char 'a'-> FAIL",
        "05: char 'b'-> FAIL", "06: commit -> 7", "07: end " } },
  }
end

TestNeedsGrammar = {}

function TestNeedsGrammar:test_call_and_ret()
  check_listings {
    { "P{ V(2) * V(3), P'a', P'b' }", lines { "[1 = 2  2 = 3  ]", "00: call -> 2",
        "01: jmp -> 9", "02: call -> 5", "03: jmp -> 7", "04: ret ",
        "05: char 'a'-> FAIL", "06: ret ", "07: char 'b'-> FAIL", "08: ret ", "09: end " } },
    -- print compiles a table itself.
    { "{ P'a' }", lines { "[]", "00: call -> 2", "01: jmp -> 4", "02: char 'a'-> FAIL",
                          "03: ret ", "04: end " } },
  }
end

TestNeedsCaptures = {}

function TestNeedsCaptures:test_capture_instructions()
  local sixteen = { "[]" }
  for i = 0, 14 do sixteen[#sixteen + 1] = string.format("%02d: char 'a'-> FAIL", i) end
  sixteen[#sixteen + 1] = "15: opencapture simple(n = 15)  (off = 0)"
  sixteen[#sixteen + 1] = "16: char 'a'-> FAIL"
  sixteen[#sixteen + 1] = "17: closecapture close(n = 0)  (off = 0)"
  sixteen[#sixteen + 1] = "18: end "
  local function full(kind, env, off)
    return lines { env, "00: char 'a'-> FAIL",
                   "01: fullcapture " .. kind .. "(n = 1)  (off = " .. off .. ")", "02: end " }
  end
  check_listings {
    { "C'abc'", lines { "[]", "00: char 'a'-> FAIL", "01: char 'b'-> FAIL",
        "02: char 'c'-> FAIL", "03: fullcapture simple(n = 3)  (off = 0)", "04: end " } },
    { "C(true)", lines { "[]", "00: fullcapture simple(n = 0)  (off = 0)", "01: end " } },
    { "Ct'a'", full("table", "[]", 0) },
    { "Cs'a'", full("substitution", "[]", 0) },
    { "P'a' / 'x'", full("string", "[1 = x  ]", 1) },
    { "P'a' / {}", full("query", "[1 = table  ]", 1) },
    { "P'a' / f", full("function", "[1 = function  ]", 1) },
    { "Cf('a', f)", full("fold", "[1 = function  ]", 1) },
    { "Cg'a'", full("group", "[]", 0) },
    { "Cg('a', 'n')", full("group", "[1 = n  ]", 1) },
    { "Cg('a', 5)", full("group", "[1 = 5  ]", 1) },
    { "Cp()", lines { "[]", "00: emptycapture position(n = 0)  (off = 0)", "01: end " } },
    { "Carg(3)", lines { "[]", "00: emptycapture argument(n = 0)  (off = 3)", "01: end " } },
    { "Cb'n'", lines { "[1 = n  ]", "00: emptycaptureidx backref(n = 0)  (off = 1)",
        "01: end " } },
    { "Cc(7)", lines { "[1 = 7  ]", "00: emptycaptureidx constant(n = 0)  (off = 1)",
        "01: end " } },
    { "Cc(1, nil, 2)", lines { "[1 = 1  2 = 2  ]", "00: opencapture group(n = 0)  (off = 0)",
        "01: emptycaptureidx constant(n = 0)  (off = 1)",
        "02: emptycaptureidx constant(n = 0)  (off = 0)",
        "03: emptycaptureidx constant(n = 0)  (off = 2)",
        "04: closecapture close(n = 0)  (off = 0)", "05: end " } },
    { "C(span'a')", lines { "[]", "00: opencapture simple(n = 0)  (off = 0)", "01: func ",
        "04: closecapture close(n = 0)  (off = 0)", "05: end " } },
    { "Cmt('a', f)", lines { "[1 = function  ]", "00: char 'a'-> FAIL",
        "01: opencapture runtime(n = 1)  (off = 1)",
        "02: closeruntime close(n = 0)  (off = 0)", "03: end " } },
    { "C(rep('a', 16))", lines(sixteen) },
  }
end

T.run()
