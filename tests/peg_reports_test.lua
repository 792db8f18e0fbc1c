-- quarn.peg failure reports and traces: the furthest failure, its line and
-- column, the expected set, the rule, the message and the caret display, on
-- the JSON, calculator and INI grammars of examples/ and on small grammars
-- that show one rule each; on success parse returns what match returns.
local T = require "support"
local unpack = unpack or table.unpack
local lu = T.lu
local q = T.quarn
local peg = require "quarn.peg"

local function example(name)
  return assert(loadfile("examples/peg_" .. name .. ".lua"))("grammar")
end

local json, json_null = example("json")
local calc = example("calc")
local ini, ini_build = example("ini")

-- rows: { subject, position, line, column, expected list [, rule] }
local function check_reports(grammar, rows)
  local failures = {}
  for _, row in ipairs(rows) do
    local subject = row[1]
    local value, report = peg.parse(grammar, subject)
    if value ~= nil or type(report) ~= "table" then
      failures[#failures + 1] = string.format("%s: parse gave %s, %s", T.show(subject),
                                              T.show(value), T.show(report))
    else
      local got = { report.position, report.line, report.column, report.expected, report.rule }
      local want = { row[2], row[3], row[4], row[5], row[6] or report.rule }
      if not T.deep_equal(got, want) then
        failures[#failures + 1] = string.format("%s:\n  expected %s\n  got      %s (%s)",
          T.show(subject), T.show(want), T.show(got), report.message)
      end
    end
  end
  T.report(failures)
end

-- Subjects that match: parse gives exactly what match gives.
local function check_successes(grammar, subjects)
  local failures = {}
  for _, s in ipairs(subjects) do
    local want = T.pack(q.match(grammar, s))
    local got = T.pack(peg.parse(grammar, s))
    if want[1] == nil or not T.same_list(got, want) then
      failures[#failures + 1] = string.format("%s: match %s, parse %s", T.show(s),
                                              T.show_list(want), T.show_list(got))
    end
  end
  T.report(failures)
end

TestJsonReports = {}

function TestJsonReports:test_broken_documents()
  local value_start = { "'{'", "'['", "string", "number", "'true'", "'false'", "'null'" }
  check_reports(json, {
    { '{"a": 1,}', 9, 1, 9, { "string" }, "member" },
    { '[1, 2', 6, 1, 6, { "','", "']'" }, "array" },
    { '{"a" 1}', 6, 1, 6, { "':'" }, "member" },
    { '"bad \\q escape"', 7, 1, 7, { '["\\\\/bfnrt]' }, "escape" },
    { '[1, 2] 3', 8, 1, 8, { "end of input" }, "document" },
    { '{\n  "key": tru\n}', 12, 2, 10, value_start, "value" },
    { '', 1, 1, 1, value_start },
    { '[1 2]', 4, 1, 4, { "','", "']'" }, "array" },
    { '{"a": 1 "b": 2}', 9, 1, 9, { "','", "'}'" }, "object" },
    { '[\n  1,\n  2,\n  x\n]', 15, 4, 3, value_start, "value" },
    { '{"a": "open', 12, 1, 12, { '[^"\\\\\\0-\\31]', "escape", "'\"'" }, "string" },
    { '"tab\there"', 5, 1, 5, { '[^"\\\\\\0-\\31]', "escape", "'\"'" }, "string" },
    { '[1.]', 3, 1, 3, { "','", "']'" }, "array" },
    { '-', 2, 1, 2, { "'0'", "[1-9]" }, "number" },
  })
end

function TestJsonReports:test_good_documents_give_the_values_of_match()
  check_successes(json, { '{"a": [1, 2.5, "x", null, true]}', '  []  ', '"\\u00e9\\ud83d\\ude00"',
                          '{"nested": {"deep": [[], {}]}}', '-0.5e+3' })
  local value = peg.parse(json, '{"k": [null, "\\n"]}')
  lu.assertEquals(value.k[1], json_null)
  lu.assertEquals(value.k[2], "\n")
end

function TestJsonReports:test_message_and_caret()
  local _, report = peg.parse(json, '{\n  "a": 1,\n  "b" 2\n}')
  lu.assertEquals(report.message, "line 3, column 7: expected ':' in member, found '2'")
  lu.assertEquals(report.found, "'2'")
  lu.assertEquals(report.text, '  "b" 2')
  lu.assertEquals(tostring(report),
    "line 3, column 7: expected ':' in member, found '2'\n" .. '  "b" 2\n' .. "      ^")
  -- a tab in the line keeps the caret under the character
  _, report = peg.parse(json, '[\t1\tx]')
  lu.assertEquals(tostring(report),
    "line 1, column 5: expected ',' or ']' in array, found 'x'\n[\t1\tx]\n \t \t^")
  -- a multibyte character is shown whole
  _, report = peg.parse(json, '[1, \195\169]')
  lu.assertEquals(report.found, "'\195\169'")
end

TestCalcReports = {}

function TestCalcReports:test_broken_expressions()
  local ops = { "'^'", "'*'", "'/'", "'%'", "'+'", "'-'" }
  local function after_operand(last)
    local t = { unpack(ops) }
    t[#t + 1] = last
    return t
  end
  local operand = { "'-'", "number", "'('" }
  check_reports(calc, {
    { "1 +", 4, 1, 4, operand, "unary" },
    { "(1 + 2", 7, 1, 7, after_operand("')'"), "operand" },
    { "2 * (3 + 4)) - 1", 12, 1, 12, after_operand("end of input"), "line" },
    { "1 + x", 5, 1, 5, operand, "unary" },
    { "", 1, 1, 1, operand, "unary" },
    { "2 * (3 + 4", 11, 1, 11, after_operand("')'"), "operand" },
    { "3 4", 3, 1, 3, after_operand("end of input"), "line" },
    { "1 +\t2 x", 7, 1, 7, after_operand("end of input"), "line" },
    { "((1)", 5, 1, 5, after_operand("')'"), "operand" },
    { "2 ^", 4, 1, 4, operand, "unary" },
    -- a token that matched hides the fraction it could not finish
    { "1.", 2, 1, 2, after_operand("end of input"), "line" },
  })
end

function TestCalcReports:test_good_expressions()
  check_successes(calc, { "1 + 2 * 3", "(1 + 2) * 3", "-(4) / 8", " 7 ", "2 ^ 3 ^ 2" })
  lu.assertEquals(peg.parse(calc, "2 * (3 + 4) - -1"), 15)
  lu.assertEquals(peg.parse(calc, "-2 ^ 2"), -4)
  -- an error raised by a capture function passes through parse
  T.assert_error("division by zero", "division by zero at column 3", peg.parse, calc, "4 / (2 - 2)")
end

TestIniReports = {}

function TestIniReports:test_broken_files()
  local line_end = { "comment", "nl", "end of input" }
  check_reports(ini, {
    { "[server\nport = 1", 8, 1, 8, { "'.'", "']'" }, "header" },
    { "a = 1\nb 2", 9, 2, 3, { "'='" }, "pair" },
    { "a = 1\n\n= 2", 8, 3, 1, { "'['", "name", "comment", "nl", "end of input" }, "file" },
    { "[a] b", 5, 1, 5, line_end, "file" },
    { 'a = "open\nb = 2', 10, 1, 10, { '[^"\\\\%c]', "escape", "'\"'" }, "quoted" },
    { 'a = "\\q"', 7, 1, 7, { '["\\\\nt]' }, "escape" },
    { 'a = 1 ; fine\r\nb = "x" y\r\n', 23, 2, 9, line_end, "file" },
    { "[a.]", 4, 1, 4, { "name" }, "header" },
  })
  -- the line of a CRLF file is shown without its carriage return
  local _, report = peg.parse(ini, 'a = 1\r\nb = "x" y\r\n')
  lu.assertEquals(tostring(report), "line 2, column 9: expected comment, nl or end of input "
                  .. "in file, found 'y'\n" .. 'b = "x" y\n        ^')
end

function TestIniReports:test_good_files()
  check_successes(ini, { "", "[a]\n", "; c\n[a]\nk = v ; c\n\n[b]\nx=1", "[a]\r\nb = 1\r\n\r\n" })
  local items = peg.parse(ini, 'top = 1\n[a.b]\nk = v w  \nq = "x\\ty"\n[c]\nx=true')
  lu.assertEquals(ini_build(items),
                  { top = 1, a = { b = { k = "v w", q = "x\ty" } }, c = { x = true } })
end

-- -- Reports on small grammars ------------------------------------------------

TestReportRules = {}

-- Terminals inside predicates and on the right of a difference are not
-- expected; !. is expected as the end of input.
function TestReportRules:test_predicates_add_nothing()
  local g = peg.compile([[
    S <- !'ab' &'a' [a-z] ([a-z] - 'q')* ';' !.
  ]])
  check_reports(g, {
    { "ab;", 1, 1, 1, {}, "S" },
    { "b", 1, 1, 1, {}, "S" },
    { "1", 1, 1, 1, {}, "S" },
    { "ax", 3, 1, 3, { "[a-z]", "';'" }, "S" },
    { "axq", 3, 1, 3, { "';'" }, "S" },
    { "ax;y", 4, 1, 4, { "end of input" }, "S" },
  })
  local _, report = peg.parse(g, "ab;")
  lu.assertEquals(report.message, "line 1, column 1: no match in S, found 'a'")
end

-- A token that matched hides what failed inside it; one that failed where
-- it began is expected by its name; one that failed further on reports
-- from inside.
function TestReportRules:test_tokens()
  local g = peg.compile([[
    S       <- (item sp)+ '.'
    item    <- word / quoted
    @word   <- [a-z]+
    @quoted <- '"' [a-z]* '"'
    @sp     <- ' '*
  ]])
  check_reports(g, {
    { "ab cd!", 6, 1, 6, { "word", "quoted", "'.'" }, "S" },
    { 'ab "cd', 7, 1, 7, { "[a-z]", "'\"'" }, "quoted" },
    { "1", 1, 1, 1, { "word", "quoted" }, "item" },
  })
  -- the same grammar without tokens expects what the rules hold
  local plain = peg.compile([[
    S       <- (item sp)+ '.'
    item    <- word / quoted
    word    <- [a-z]+
    quoted  <- '"' [a-z]* '"'
    sp      <- ' '*
  ]])
  check_reports(plain, {
    { "ab cd!", 6, 1, 6, { "[a-z]", "' '", "'\"'", "'.'" }, "S" },
    { "1", 1, 1, 1, { "[a-z]", "'\"'" }, "item" },
  })
end

-- A report names the innermost rule running at the furthest failure whose
-- alternatives gave every item expected there, not the rule of the last
-- item: a rule given a display name by that name.
function TestReportRules:test_the_rule_whose_alternatives_were_tried()
  local value = peg.compile([[
    value  <- 'true' / object / array
    object <- '{' (pair (',' pair)*)? '}'
    pair   <- [a-z]+ ':' value
    array  <- '[' value ']'
  ]])
  check_reports(value, {
    { "{a:tru}", 4, 1, 4, { "'true'", "'{'", "'['" }, "value" },
    { "{a:[x]}", 5, 1, 5, { "'true'", "'{'", "'['" }, "value" },
    { "{a:true,}", 9, 1, 9, { "[a-z]" }, "pair" },
    { "{a:true", 8, 1, 8, { "','", "'}'" }, "object" },
  })
  local named = peg.compile([[
    sum                 <- number ('+' number)* !.
    number "a number"   <- [0-9]+ '.' digits
    digits "the digits" <- [0-9]+
  ]])
  check_reports(named, {
    { "1.0+x", 5, 1, 5, { "a number" }, "sum" },
    { "1.0+2.x", 7, 1, 7, { "the digits" }, "a number" },
    { "1.0 2", 4, 1, 4, { "'+'", "end of input" }, "sum" },
  })
  lu.assertEquals(select(2, peg.parse(named, "1.0+2.x")).message,
                  "line 1, column 7: expected the digits in a number, found 'x'")
end

-- Literals are shown as Lua writes them, and so is what was found; a
-- character of several bytes is shown whole.
function TestReportRules:test_literals_and_characters_as_lua_writes_them()
  local cases = {
    { [[S <- "'" / "\\x" / "a\tb"]], "y",
      [[line 1, column 1: expected '\'', '\\x' or 'a\tb' in S, found 'y']] },
    { [[S <- 'a' ']']], "a\\", [[line 1, column 2: expected ']' in S, found '\\']] },
    { [[S <- 'a' 'b']], "a'", [[line 1, column 2: expected 'b' in S, found '\'']] },
    { [[S <- 'sel'i]], "x", [[line 1, column 1: expected 'sel'i in S, found 'x']] },
    { [[S <- '\u00e9']], "\226\134\144", "line 1, column 1: expected '\195\169' in S, found '\226\134\144'" },
    { [[S <- 'a' 'b']], "a\200", [[line 1, column 2: expected 'b' in S, found '\200']] },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local _, report = peg.parse(peg.compile(c[1]), c[2])
    if report.message ~= c[3] then
      failures[#failures + 1] = string.format("%s on %q:\n  expected %s\n  got      %s", c[1],
                                              c[2], c[3], report.message)
    end
  end
  T.report(failures)
end

-- Under whole-input matching a prefix match fails, at the first byte not
-- consumed, where the end of input was expected.
function TestReportRules:test_whole_input()
  local g = peg.compile("S <- [0-9]+", nil, { whole = true })
  check_reports(g, {
    { "12x", 3, 1, 3, { "[0-9]", "end of input" }, "S" },
    { "x", 1, 1, 1, { "[0-9]" }, "S" },
  })
  check_successes(g, { "12", "7" })
  local plain = peg.compile("S <- [0-9]+")
  lu.assertEquals({ peg.parse(plain, "12x") }, { 3 })
  local ws = peg.compile("S <- 'a' 'b'\n%whitespace <- ' '*", nil, { port = true })
  check_reports(ws, {
    { " a b c", 6, 1, 6, { "' '", "end of input" }, "S" },
    { " a c", 4, 1, 4, { "' '", "'b'" }, "S" },
  })
  local expr = peg.compile("'a'+", nil, { whole = true })
  check_reports(expr, { { "aab", 3, 1, 3, { "'a'", "end of input" } } })
end

-- What a token that failed further on left behind survives a later token
-- that looked further still and matched after all.
function TestReportRules:test_a_later_token_keeps_what_an_earlier_one_left()
  local g = peg.compile([[
    S  <- (A / 'a') B '!'
    @A <- 'a' 'b'
    @B <- ('c' 'd' 'e')?
  ]])
  check_reports(g, { { "acd", 2, 1, 2, { "'b'", "'!'" }, "S" } })
end

-- A pattern given in defs is expected by its name, and nothing inside it
-- is seen.
function TestReportRules:test_patterns_of_defs()
  local g = peg.compile("S <- word (',' word)* !.", { word = q.R"az"^1 * q.P"!"^-1 })
  check_reports(g, {
    { "ab,1", 4, 1, 4, { "word" }, "S" },
    { "ab!x", 4, 1, 4, { "','", "end of input" }, "S" },
    { "", 1, 1, 1, { "word" }, "S" },
  })
end

function TestReportRules:test_positions_and_arguments()
  local g = peg.compile("'a' @1 'b'")
  -- a starting position, counted from the start of the subject
  local _, report = peg.parse(g, "xxaa", 3, "arg")
  lu.assertEquals({ report.position, report.column, report.expected }, { 4, 4, { "'b'" } })
  _, report = peg.parse(g, "xxaa", -2, "arg")
  lu.assertEquals(report.position, 4)
  -- an initial position that match reads as a number
  _, report = peg.parse(peg.compile("'a' 'b'"), "xxaa", "3")
  lu.assertEquals(report.position, 4)
  _, report = peg.parse(peg.compile("!."), "xxaa", "2")
  lu.assertEquals(report.position, 2)
  -- extra arguments reach the argument captures
  lu.assertEquals(T.pack(peg.parse(g, "ab", 1, "arg")), T.pack("arg"))
  -- a failing expression without terminals reports where it started
  _, report = peg.parse(peg.compile("!.", {}), "x\ny", 3)
  lu.assertEquals({ report.line, report.column, report.expected, report.rule },
                  { 2, 1, { "end of input" }, nil })
end

-- A match whose only value is nil is a success, not a failure.
function TestReportRules:test_a_nil_value_is_a_success()
  local g = peg.compile("'a' $nil")
  lu.assertEquals(T.pack(peg.parse(g, "a")), T.pack(nil))
  local v, report = peg.parse(g, "b")
  lu.assertNil(v)
  lu.assertEquals(report.expected, { "'a'" })
end

-- Success runs the grammar once; a failure runs it once more, in the
-- report form.
function TestReportRules:test_runs()
  local calls = 0
  local g = peg.compile("S <- ([a-w] => count)* 'x'", { count = function() calls = calls + 1 return true end })
  lu.assertEquals(peg.parse(g, "abx"), 4)
  lu.assertEquals(calls, 2)
  calls = 0
  lu.assertNil((peg.parse(g, "ab")))
  lu.assertEquals(calls, 4)
  calls = 0
  lu.assertNil((peg.parse(g, "ab")))
  lu.assertEquals(calls, 4)
end

-- The report form is built from the syntax tree when a match first fails,
-- once, and kept; a grammar that never fails never builds it.  Every build
-- looks up the names of defs, which a counting defs table shows.
function TestReportRules:test_report_form_is_built_once_and_only_on_failure()
  local lookups = 0
  local defs = setmetatable({}, { __index = function(_, k)
    lookups = lookups + 1
    if k == "digit" then return q.R"09" end
  end })
  local g = peg.compile("S <- digit+ !.", defs)
  local after_compile = lookups
  lu.assertTrue(after_compile > 0)
  for _ = 1, 3 do lu.assertEquals(peg.parse(g, "123"), 4) end
  lu.assertEquals(lookups, after_compile)
  lu.assertNil((peg.parse(g, "12x")))
  local after_failure = lookups
  lu.assertTrue(after_failure > after_compile)
  for _ = 1, 3 do
    local _, report = peg.parse(g, "1x")
    lu.assertEquals(report.expected, { "digit", "end of input" })
  end
  lu.assertEquals(lookups, after_failure)
  -- the trace form is a third, built on the first trace
  peg.trace(g, "1")
  lu.assertTrue(lookups > after_failure)
end

-- A function of the grammar that parses with the same grammar while a
-- report is made leaves that report as it was.
function TestReportRules:test_a_parse_inside_a_parse()
  local inner = {}
  local g
  g = peg.compile("S <- ('(' (. => nested) / [a-z])+ ';'", { nested = function(s, i)
    inner[#inner + 1] = select(2, peg.parse(g, "1"))
    return i
  end })
  local _, report = peg.parse(g, "ab(c1")
  lu.assertEquals({ report.position, report.expected }, { 5, { "'('", "[a-z]", "';'" } })
  lu.assertTrue(#inner >= 2)
  for _, r in ipairs(inner) do lu.assertEquals(r.position, 1) end
  -- and the same for traces
  local traced, busy = nil, false
  local h
  h = peg.compile("S <- A+  A <- (. => nested)", { nested = function()
    if not busy then
      busy = true
      traced = (peg.trace(h, "z"))
    end
    return true
  end })
  local lines = { "S @1", "  A @1", "  A @1-2 matched", "  A @2" }
  lu.assertEquals(peg.trace(h, "xy"), table.concat(lines, "\n") .. "\n  A @2-3 matched\n  A @3\n"
                  .. "  A @3 failed\nS @1-3 matched\n")
  lu.assertEquals(traced, table.concat(lines, "\n") .. "\n  A @2 failed\nS @1-2 matched\n")
end

-- Errors of match pass through parse unchanged.
function TestReportRules:test_errors_pass_through()
  local g = peg.compile("'a' @2")
  -- as a protected call of match gives them, without a place in quarn.peg
  lu.assertEquals(select(2, pcall(peg.parse, g, "a", 1, "x")), "reference to absent argument #2")
  lu.assertEquals(select(2, pcall(peg.trace, g, "a", 1, "x")), "reference to absent argument #2")
  T.assert_error("parse of a table", "string expected, got table", peg.parse, g, {})
  -- a number is a subject as match takes it
  local _, report = peg.parse(g, 5)
  lu.assertEquals(report.found, "'5'")
end

-- Grammar text given to parse is compiled once and reused.
function TestReportRules:test_text_given_to_parse()
  lu.assertEquals(peg.parse("<[0-9]+>", "123"), "123")
  local _, report = peg.parse("<[0-9]+>", "x")
  lu.assertEquals(report.expected, { "[0-9]" })
end

-- -- Reports where the report form cannot be used ---------------------------

TestReportLimits = {}

-- parse gives match's verdict on every subject: its error where match
-- raises, nil and a report where match fails, even when the report form,
-- which nests deeper and is bigger, cannot run or cannot be built.
function TestReportLimits:test_parse_agrees_with_match()
  local nested = peg.compile("S <- '(' S ')' / 'a'")
  local long = "'" .. ("x"):rep(32750) .. "'"
  local cases = {
    -- { grammar, subject, position of the report, incomplete }
    { nested, ("("):rep(199) .. "a" .. (")"):rep(198) .. "]", 399,
      "too many pending calls/choices" },
    { nested, ("("):rep(150) .. "a" .. (")"):rep(149) .. "]", 301 },
    { peg.compile(long), "xxy", 1, "pattern too big" },
    -- the coarse form notes how far terminals reached
    { peg.compile("'" .. ("x"):rep(32740) .. "' / 'y' 'z'"), "yy", 2, "pattern too big" },
    { peg.compile([['aP"a" * 1 '+++++++++++]]), "aP", 1, "pattern too big" },
  }
  local failures = {}
  for i, c in ipairs(cases) do
    local want = T.pack(pcall(q.match, c[1], c[2]))
    local got = T.pack(pcall(peg.parse, c[1], c[2]))
    local report = got[3]
    if not (want[1] and want[2] == nil and got[1] and got[2] == nil and type(report) == "table")
       or report.position ~= c[3] or report.incomplete ~= c[4] then
      failures[#failures + 1] = string.format("case %d: match %s, parse %s (%s)", i,
        T.show_list(want), T.show_list(got), type(report) == "table" and report.message or "")
    end
  end
  T.report(failures)
  -- a report that could not be made in full says so
  local _, report = peg.parse(nested, cases[1][2])
  lu.assertEquals(report.message, "line 1, column 399: no match in S, found ']' "
                  .. "(report incomplete: too many pending calls/choices)")
  -- where match raises, so does parse, with the same message
  local deep = ("("):rep(400) .. "a" .. (")"):rep(400)
  local ok, err = pcall(q.match, nested, deep)
  lu.assertFalse(ok)
  lu.assertEquals(select(2, pcall(peg.parse, nested, deep)), err)
  -- and what matches gives what match gives
  check_successes(nested, { ("("):rep(199) .. "a" .. (")"):rep(199) })
  check_successes(peg.compile(long), { ("x"):rep(32750) })
end

-- What compile keeps about a pattern goes with the pattern.
function TestReportLimits:test_a_dropped_pattern_is_collected()
  local kept = setmetatable({}, { __mode = "v" })
  -- in a function of its own, so that no register of this one holds it
  local function compile_and_parse()
    kept[1] = peg.compile("'a'", { big = ("x"):rep(1e6) })
    lu.assertEquals(select(2, peg.parse(kept[1], "b")).expected, { "'a'" })
  end
  compile_and_parse()
  collectgarbage()
  collectgarbage()
  lu.assertNil(kept[1])
  -- one that is kept keeps working
  local g = peg.compile("'a'")
  collectgarbage()
  collectgarbage()
  lu.assertEquals(select(2, peg.parse(g, "b")).expected, { "'a'" })
end

-- Columns count characters where the line is well-formed UTF-8, bytes
-- where it is not; the position stays a byte position.
function TestReportLimits:test_columns_count_characters()
  local g = peg.compile("S <- (!'X' .)* 'Y'")
  local cases = {
    -- { subject, position, line, column, caret line }
    { "caf\195\169 ab X", 10, 1, 9, "        ^" },
    { "caf\233 ab X", 9, 1, 9, "        ^" },
    { "\195\169\t\226\130\172 X", 8, 1, 5, " \t  ^" },
    { "ab\n  \240\159\152\128 X\r\n", 11, 2, 5, "    ^" },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local _, r = peg.parse(g, c[1])
    local got = { r.position, r.line, r.column, (tostring(r):match("\n([^\n]*)$")) }
    local want = { c[2], c[3], c[4], c[5] }
    if not T.deep_equal(got, want) then
      failures[#failures + 1] = string.format("%s: expected %s, got %s", T.show(c[1]),
                                              T.show(want), T.show(got))
    end
  end
  T.report(failures)
  -- a report inside a character stands for the character
  local _, r = peg.parse(peg.compile("'ab' . 'c'"), "ab\195\169")
  lu.assertEquals({ r.position, r.column }, { 4, 3 })
  -- so do the columns of mistakes in grammar text
  T.assert_error("grammar text", "grammar:1:8: expected an expression after '/'",
                 peg.compile, "'\195\169\195\169' / /")
end

-- -- Traces -------------------------------------------------------------------

TestTrace = {}

function TestTrace:test_rules_entered_and_left()
  local g = peg.compile([[
    list <- item (',' item)*
    item <- num / name
    num  <- [0-9]+
    name <- [a-z]+
  ]])
  local text, r = peg.trace(g, "1,x;")
  lu.assertEquals(r, 4)
  lu.assertEquals(text, table.concat({
    "list @1",
    "  item @1",
    "    num @1",
    "    num @1-2 matched",
    "  item @1-2 matched",
    "  item @3",
    "    num @3",
    "    num @3 failed",
    "    name @3",
    "    name @3-4 matched",
    "  item @3-4 matched",
    "list @1-4 matched",
    "" }, "\n"))
  text, r = peg.trace(g, ";")
  lu.assertNil(r)
  lu.assertStrContains(text, "    name @1 failed\n  item @1 failed\nlist @1 failed\n")
  -- captures come through as match gives them
  local caps = peg.compile("S <- {<.>*}")
  local _, t = peg.trace(caps, "ab")
  lu.assertEquals(t, { "a", "b" })
end

-- A trace ends at quarn.peg.trace_limit lines, or where its traced form,
-- which nests deeper than the grammar, cannot go on; the results are still
-- what match gives.
function TestTrace:test_limits()
  local exponential = peg.compile("S <- 'a' S 'a' S / 'b' S / 'b'")
  local subject = ("ab"):rep(38)
  local text, r = peg.trace(exponential, subject)
  local lines = select(2, text:gsub("\n", ""))
  lu.assertEquals(lines, peg.trace_limit + 1)
  lu.assertEquals(text:match("[^\n]*\n$"), "trace stopped: more than 100000 lines (quarn.peg.trace_limit)\n")
  lu.assertEquals(r, q.match(exponential, subject))
  local saved = peg.trace_limit
  peg.trace_limit = 3
  local ok, short, r2 = pcall(peg.trace, exponential, "b")
  peg.trace_limit = saved
  lu.assertTrue(ok, tostring(short))
  lu.assertEquals(short, "S @1\n  S @2\n  S @2 failed\ntrace stopped: more than 3 lines "
                  .. "(quarn.peg.trace_limit)\n")
  lu.assertEquals(r2, 2)
  peg.trace_limit = 2.5
  ok, short = pcall(peg.trace, exponential, "ab")
  peg.trace_limit = saved
  lu.assertFalse(ok)
  lu.assertStrContains(short, "quarn.peg.trace_limit must be a whole number of lines, got 2.5")
  -- nested as deeply as the grammar allows
  local nested = peg.compile("S <- '(' S ')' / 'a'")
  local deep = ("("):rep(199) .. "a" .. (")"):rep(199)
  text, r = peg.trace(nested, deep)
  lu.assertEquals(text:match("[^\n]*\n$"), "trace stopped: too many pending calls/choices\n")
  lu.assertEquals(r, #deep + 1)
  -- and a grammar whose traced form is too big to build
  text, r = peg.trace(peg.compile("'" .. ("x"):rep(32754) .. "'"), "y")
  lu.assertEquals(text, "trace stopped: pattern too big\n")
  lu.assertNil(r)
end

T.run()
