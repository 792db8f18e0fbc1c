-- Small applications built from captures: a CSV-line splitter, an
-- arithmetic evaluator folding with Cf, a key=value parser filling tables
-- through named groups, replace-all with Cs, long-bracket strings whose
-- closing bracket must match the opening one, and a tokenizer driven by a
-- match-time capture.

local T = require "support"
local lu = T.lu
local q = T.quarn

local P, S, R, V = q.P, q.S, q.R, q.V
local C, Cb, Cc, Cf, Cg, Cmt, Cs, Ct = q.C, q.Cb, q.Cc, q.Cf, q.Cg, q.Cmt, q.Cs, q.Ct
local match = q.match

local show = T.show

-- Runs `parse` over each {input, expected} row; reports every mismatch.
local function check_rows(name, parse, rows)
  local bad = {}
  for _, row in ipairs(rows) do
    local ok, got = pcall(parse, row[1])
    if not ok then
      bad[#bad + 1] = string.format("%s(%q) raised %s", name, row[1], tostring(got))
    elseif not T.deep_equal(got, row[2]) then
      bad[#bad + 1] = string.format("%s(%q): expected %s, got %s", name, row[1],
                                    show(row[2]), show(got))
    end
  end
  T.report(bad)
end

-- -- CSV --------------------------------------------------------------------

-- A field is quoted (a doubled quote inside stands for one quote) or runs
-- up to the next comma; a line is its fields in a table.
local quoted = '"' * Cs(((P(1) - '"') + P'""' / '"')^0) * '"'
local bare = C((P(1) - S',\n"')^0)
local field = quoted + bare
local csv_line = Ct(field * (',' * field)^0) * (P"\n" + -1)

TestCsv = {}

function TestCsv:testLines()
  check_rows("csv", function(s) return match(csv_line, s) end, {
    { "a,b,c", { "a", "b", "c" } },
    { "a,b,c\n", { "a", "b", "c" } },
    { "", { "" } },
    { "a,,b", { "a", "", "b" } },
    { ",\"\",", { "", "", "" } },
    { '"a,b",c', { "a,b", "c" } },
    { '"say ""hi""",x', { 'say "hi"', "x" } },
    { '""""', { '"' } },
    { '"line\nbreak",2', { "line\nbreak", "2" } },
    { "one field", { "one field" } },
    { '"unterminated', nil },
    { 'a"b', nil },
    { '"a"b', nil },
  })
end

-- Lines one after another: the position after each line starts the next.
function TestCsv:testSeveralLines()
  local text = 'x,y\n"1,5",2\nlast'
  local rows, pos = {}, 1
  local with_end = csv_line * q.Cp()
  while pos <= #text do
    local t, after = match(with_end, text, pos)
    lu.assertNotNil(t, "no line at " .. pos)
    rows[#rows + 1] = t
    pos = after
  end
  lu.assertEquals(rows, { { "x", "y" }, { "1,5", "2" }, { "last" } })
end

-- -- Arithmetic -------------------------------------------------------------

local function apply(a, op, b)
  if op == "+" then return a + b
  elseif op == "-" then return a - b
  elseif op == "*" then return a * b
  else return a / b end
end

local space = S" \t"^0
local number = (R"09"^1 * ("." * R"09"^1)^-1) / tonumber * space
local function token(c) return P(c) * space end

local calculator = space * P{
  "Exp",
  Exp = Cf(V"Term" * Cg(C(S"+-") * space * V"Term")^0, apply),
  Term = Cf(V"Factor" * Cg(C(S"*/") * space * V"Factor")^0, apply),
  Factor = number + token"(" * V"Exp" * token")",
} * -1

TestArithmetic = {}

function TestArithmetic:testEvaluate()
  check_rows("calc", function(s) return match(calculator, s) end, {
    { "42", 42 },
    { "1+2*3", 7 },
    { "(1+2)*3", 9 },
    { "2*(3+4)-5", 9 },
    { " 10 / 4 ", 2.5 },
    { "8-3-2", 3 },
    { "2*3*4/6", 4 },
    { "((((7))))", 7 },
    { "1.5 + 1.25", 2.75 },
    { "3 - (4 - (5 - 6))", -2 },
    { "1+", nil },
    { "(1+2", nil },
    { "1 2", nil },
    { "", nil },
  })
end

-- -- key=value --------------------------------------------------------------

local blank = S" \t"^0
local name = (R("az", "AZ") + "_") * (R("az", "AZ", "09") + "_")^0
local value = (P(1) - S"; \t\n")^0

-- One setting: named groups become the fields of the table.  A setting
-- without a value takes its own name as value, through a back reference.
local setting = Ct(blank * Cg(C(name), "key") * blank
    * Cg("=" * blank * C(value) + Cb"key", "value") * blank)

-- A list of settings folded into one table.
local settings = Cf(Ct(true) * blank
    * (Cg(C(name) * blank * "=" * blank * C(value)) * blank
       * (";" * blank * Cg(C(name) * blank * "=" * blank * C(value)) * blank)^0)^-1,
    rawset) * -1

TestKeyValue = {}

function TestKeyValue:testOneSetting()
  check_rows("setting", function(s) return match(setting * -1, s) end, {
    { "a=1", { key = "a", value = "1" } },
    { "  size = 10 ", { key = "size", value = "10" } },
    { "empty=", { key = "empty", value = "" } },
    { "verbose", { key = "verbose", value = "verbose" } },
    { "x_1=y", { key = "x_1", value = "y" } },
    { "=1", nil },
    { "1a=1", nil },
  })
end

function TestKeyValue:testSettingsIntoOneTable()
  check_rows("settings", function(s) return match(settings, s) end, {
    { "", {} },
    { "a=1", { a = "1" } },
    { "a = 1; b = two;c=", { a = "1", b = "two", c = "" } },
    { "a=1;a=2", { a = "2" } },
    { "path=/usr/bin; mode=0755", { path = "/usr/bin", mode = "0755" } },
    { "a=1;", nil },
    { "a", nil },
  })
end

-- -- Replace-all ------------------------------------------------------------

local function gsub(s, patt, repl)
  return match(Cs((P(patt) / repl + 1)^0), s)
end

TestReplaceAll = {}

function TestReplaceAll:testReplace()
  local upper = string.upper
  local words = { cat = "dog", red = "blue" }
  local cases = {
    { "hello world", "o", "0", "hell0 w0rld" },
    { "abcabc", "bc", "X", "aXaX" },
    { "aaa", "a", "", "" },
    { "aaaa", "aa", "b", "bb" },
    { "nothing here", "z", "Z", "nothing here" },
    { "", "a", "b", "" },
    { "ab", "a", "[%0]", "[a]b" },
    { "50%", "%", "%%%%", "50%%" },
    { "a red cat", R"az"^1, words, "a blue dog" },
    { "to be or not", R"az"^1, upper, "TO BE OR NOT" },
    { "k1=v1 k2=v2", C(R("az", "09")^1) * "=" * C(R("az", "09")^1), "%2=%1", "v1=k1 v2=k2" },
  }
  local bad = {}
  for _, c in ipairs(cases) do
    local ok, got = pcall(gsub, c[1], c[2], c[3])
    if not ok or got ~= c[4] then
      bad[#bad + 1] = string.format("gsub(%q, %s, %s): expected %q, got %s", c[1],
                                    tostring(c[2]), tostring(c[3]), c[4], show(got))
    end
  end
  if #bad > 0 then lu.fail("\n" .. table.concat(bad, "\n")) end
end

-- -- Long brackets ----------------------------------------------------------

-- [==[ ... ]==]: the closing bracket must have as many '=' as the opening
-- one, which a match-time capture compares with a back reference.
local equals = P"="^0
local open = "[" * Cg(equals, "level") * "[" * P"\n"^-1
local close = Cmt("]" * C(equals) * "]" * Cb"level", function(s, i, a, b) return a == b end)
local long_string = open * C((P(1) - close)^0) * close

-- Tags: the closing tag repeats the opening name.  Each element is a table
-- whose field tag is its name and whose items are its contents; the back
-- reference finds the element's own name, since the inner elements' names
-- lie inside their complete table captures.
local tag_name = R("az", "AZ")^1
local element = P{
  "E",
  E = Ct("<" * Cg(C(tag_name), "tag") * ">"
      * (V"E" + C((P(1) - "<")^1))^0
      * "</" * Cmt(C(tag_name) * Cb"tag", function(s, i, a, b) return a == b end) * ">"),
}

TestLongBrackets = {}

function TestLongBrackets:testLongStrings()
  check_rows("long", function(s) return match(long_string, s) end, {
    { "[[abc]]", "abc" },
    { "[[]]", "" },
    { "[==[a]]b]=]c]==]", "a]]b]=]c" },
    { "[=[x]==]y]=]", "x]==]y" },
    { "[[\nline]]", "line" },
    { "[==[abc]=]", nil },
    { "[=[abc]]", nil },
    { "[[a]]tail", "a" },
  })
end

function TestLongBrackets:testMatchingTags()
  check_rows("element", function(s) return match(element * -1, s) end, {
    { "<a>text</a>", { tag = "a", "text" } },
    { "<a><b>x</b>y</a>", { tag = "a", { tag = "b", "x" }, "y" } },
    { "<a><b></b><b>y</b></a>", { tag = "a", { tag = "b" }, { tag = "b", "y" } } },
    { "<a></a>", { tag = "a" } },
    { "<a>x</b>", nil },
    { "<a><b>x</a></b>", nil },
  })
end

-- -- Tokenizer --------------------------------------------------------------

-- The lexer function finds the next token with Lua's own string functions
-- and tells the machine where it ends; the loop stops when it says no.
local function lex(s, i)
  local _, e = s:find("^%s*", i)
  i = e + 1
  if i > #s then return false end
  local text = s:match("^%d+", i)
  if text then return i + #text, { "number", text } end
  text = s:match("^[%a_][%w_]*", i)
  if text then return i + #text, { "name", text } end
  text = s:match("^[=+%-*/()]", i)
  if text then return i + 1, { "op", text } end
  return false
end

local tokens = Ct(Cmt(P(true), lex)^0) * S" \t\n"^0 * -1

TestTokenizer = {}

function TestTokenizer:testTokens()
  check_rows("tokens", function(s) return match(tokens, s) end, {
    { "x = 42 + y1", { { "name", "x" }, { "op", "=" }, { "number", "42" },
                        { "op", "+" }, { "name", "y1" } } },
    { "(1)", { { "op", "(" }, { "number", "1" }, { "op", ")" } } },
    { "  ", {} },
    { "", {} },
    { "a\n\tb ", { { "name", "a" }, { "name", "b" } } },
    { "12ab", { { "number", "12" }, { "name", "ab" } } },
    { "x $ y", nil },
  })
end

-- The same lexer with a count of tokens: the values of all iterations, in
-- order, and none from the attempt that failed.
function TestTokenizer:testCountOfTokens()
  local count = Cf(Cc(0) * Cmt(P(true), lex)^0, function(n) return n + 1 end)
  lu.assertEquals(match(count, "a b c 1 2 3"), 6)
  lu.assertEquals(match(count, ""), 0)
end

T.run()
