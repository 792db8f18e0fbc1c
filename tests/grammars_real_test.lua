-- Grammars as scripts write them: arithmetic expressions, balanced brackets
-- and a small JSON-shaped grammar.  Matching only: each must accept what it
-- should and refuse the rest, and nesting deeper than the 400-entry
-- backtrack stack allows must fail with a Lua error, never crash.

local T = require "support"
local lu = T.lu
local q = T.quarn
local P, V, S, R = q.P, q.V, q.S, q.R
local match = q.match

local show = T.brief

-- -- Grammars ---------------------------------------------------------------

local function arithmetic()
  local sp = S" \t"^0
  local digits = R"09"^1
  local number = digits * (P"." * digits)^-1
  local expr = P{ "Expr",
    Expr = V"Term" * (sp * S"+-" * sp * V"Term")^0,
    Term = V"Factor" * (sp * S"*/" * sp * V"Factor")^0,
    Factor = number
      + P"(" * sp * V"Expr" * sp * ")"
      + P"-" * sp * V"Factor",
  }
  return sp * expr * sp * -1
end

local function brackets()
  local other = 1 - S"()[]{}"
  local b = P{ "B",
    B = (P"(" * V"B" * ")" + P"[" * V"B" * "]" + P"{" * V"B" * "}" + other)^0,
  }
  return b * -1
end

local function json()
  local ws = S" \t\r\n"^0
  local hex = R("09", "af", "AF")
  local escape = P"\\" * (S'"\\/bfnrt' + P"u" * hex * hex * hex * hex)
  local str = P'"' * (escape + (1 - S'"\\'))^0 * P'"'
  local int = P"-"^-1 * (P"0" + R"19" * R"09"^0)
  local num = int * (P"." * R"09"^1)^-1 * (S"eE" * S"+-"^-1 * R"09"^1)^-1
  return P{ "Doc",
    Doc = ws * V"Value" * ws * -1,
    Value = str + num + V"Object" + V"Array" + P"true" + P"false" + P"null",
    Object = P"{" * ws * (V"Member" * (ws * "," * ws * V"Member")^0)^-1 * ws * "}",
    Member = str * ws * ":" * ws * V"Value",
    Array = P"[" * ws * (V"Value" * (ws * "," * ws * V"Value")^0)^-1 * ws * "]",
  }
end

-- -- Runners ----------------------------------------------------------------

-- accepted / rejected: lists of subjects; an accepted subject must match as
-- a whole (the grammars are anchored at the end).
local function check(name, g, accepted, rejected)
  local failures = {}
  for _, s in ipairs(accepted) do
    local ok, r = pcall(match, g, s)
    if not ok or r ~= #s + 1 then
      failures[#failures + 1] = string.format("%s on %s: got %s, expected %d",
        name, show(s), ok and tostring(r) or ("error " .. tostring(r)), #s + 1)
    end
  end
  for _, s in ipairs(rejected) do
    local ok, r = pcall(match, g, s)
    if not ok or r ~= nil then
      failures[#failures + 1] = string.format("%s on %s: got %s, expected nil",
        name, show(s), ok and tostring(r) or ("error " .. tostring(r)))
    end
  end
  T.report(failures)
end

-- Every subject nests deeper than the backtrack stack allows.
local function check_too_deep(name, g, subjects)
  local failures = {}
  for _, s in ipairs(subjects) do
    T.expect_error(failures, name .. " on " .. show(s), "too many pending calls/choices",
                   match, g, s)
  end
  T.report(failures)
end

local function nest(open, inner, close, n) return open:rep(n) .. inner .. close:rep(n) end

-- -- Tests ------------------------------------------------------------------

TestArithmetic = {}

function TestArithmetic:test_accepts_and_rejects()
  local flat = {}
  for i = 1, 3000 do flat[i] = tostring(i % 97) end
  check("arithmetic", arithmetic(), {
    "1", "42", "3.14", "1+2", "1 + 2 * 3", "(1+2)*3", "-(4 - 2) / 2",
    "((((7))))", " 2*(3+4) - -5 ", "1.5*2.25", "10/5/2", "--3",
    table.concat(flat, " + "),
    ("-"):rep(5000) .. "1",
    nest("(", "1", ")", 20),
  }, {
    "", "+", "1+", "(1", "1)", "1 2", "1..2", "()", "2*/3", "1.", ".5", "a",
    "(1+2", "1+(2*3))", "* 3",
  })
end

function TestArithmetic:test_deep_nesting()
  local g = arithmetic()
  check_too_deep("arithmetic", g, {
    nest("(", "1", ")", 200),
    nest("(", "1", ")", 100000),
    ("("):rep(1000),
  })
  -- the machine is still usable afterwards
  lu.assertEquals(match(g, "(1)"), 4)
end

TestBrackets = {}

function TestBrackets:test_accepts_and_rejects()
  check("brackets", brackets(), {
    "", "()", "([]{})", "a(b[c]{d}e)f", "((()))[]", "x", "{[()()]}",
    ("()"):rep(10000), ("([{}])"):rep(1000),
    nest("(", "", ")", 100), nest("[{", "x", "}]", 50),
  }, {
    "(", ")", "(]", "([)]", "{{}", "]", "a)", "(()", "[[]", "{(})",
    nest("(", "", ")", 100) .. ")",
  })
end

function TestBrackets:test_deep_nesting()
  local g = brackets()
  check_too_deep("brackets", g, {
    nest("(", "", ")", 1000),
    ("["):rep(100000),
  })
  lu.assertEquals(match(g, "[]"), 3)
end

TestJson = {}

function TestJson:test_accepts_and_rejects()
  local long = {}
  for i = 1, 3000 do long[i] = tostring(i) end
  check("json", json(), {
    "{}", "[]", "0", "-12.5e+3", "true", "null", [["a\"b"]], [[""]],
    [[{"a": [1, 2.5, -3e10, true, false, null], "b": {"c": "x\"y\u00e9"}, "d": []}]],
    "  [ 1 , [ 2 , [ 3 ] ] ]  ",
    "\n{\"k\":\t\"v\"}\r\n",
    "[" .. table.concat(long, ",") .. "]",
    nest("[", "1", "]", 20),
    nest('{"a":', "1", "}", 15),
  }, {
    "", "{", "[", "tru", "01", "1.", "-", "+1", "{a: 1}", '{"a": }', "[1,]",
    '{"a" 1}', '"unterminated', "[1 2]", '{"a":1,}', [["\x"]], [["\u12"]],
    "[1]]", "{}{}", "nul", "'a'",
  })
end

function TestJson:test_deep_nesting()
  local g = json()
  check_too_deep("json", g, {
    nest("[", "1", "]", 300),
    nest('{"a":', "1", "}", 300),
    ("["):rep(100000),
  })
  lu.assertEquals(match(g, "[[1]]"), 6)
end

T.run()
