-- The ES5 grammar of bench/es5.peg, a grammar of a real language that
-- backtracks: which texts are programs, and where a text that is none
-- fails.  Every verdict, line and column below is the one peggy gives with
-- the same grammar in its notation (bench/es5_peggy.lua writes it).  The
-- texts are short, as the grammar runs in exponential time on deep nesting
-- when its rules are not memoised.
local T = require "support"
local lu = T.lu
local q = T.quarn
local peg = require "quarn.peg"

local es5 = peg.compile(T.read_file(T.root .. "/bench/es5.peg"))

-- { what it shows, text [, line, column of the failure] }
local CASES = {
  { "empty", "" },
  { "var", "var a = 1, b, c = a + 2;" },
  { "func", "function f(x, y) { return x * y; }" },
  { "asi", "var a = 1\nvar b = a\na++\nb--" },
  { "if", "if (a) b(); else if (c) { d = 1 } else e()" },
  { "for", "for (var i = 0; i < 10; i++) { s += i; }" },
  { "forin", "for (var k in o) if (o.hasOwnProperty(k)) n++;\nfor (k in o) {}" },
  { "obj", "var o = { a: 1, 'b': [1, 2, , 3], 3: null, get x() { return 1; }, set x(v) {}, };" },
  { "regex", "var r = /ab+c\\/[/]d/gi, q = a / b / c;" },
  { "switch", "switch (x) { case 1: case 2: y(); break; default: z(); case 3: }" },
  { "try", "try { a() } catch (e) { b(e) } finally { c() }\ntry {} finally {}" },
  { "label", "outer: for (;;) { inner: while (1) { continue outer; break inner } }" },
  { "new", "var d = new Date(), e = new Foo, f = new new X()(), g = new a.b.C(1).d;" },
  { "cond", "x = a ? b : c ? d : e; y = (a, b, c);" },
  { "ops", "z = a >>> 2 | b << 1 & ~c ^ d >> 3; w = !a && b || c !== d === e; v = typeof a === 'undefined' && a instanceof B && 'k' in o; delete o.k; void 0;" },
  { "assign", "a += 1; b -= 2; c *= 3; d /= 4; e %= 5; f <<= 1; g >>= 1; h >>>= 1; i &= 1; j |= 1; k ^= 1;" },
  { "strings", "var s = \"a\\\"b\\n\\x41\\u0041\", t = 'it\\'s', u = 'line\\\ncontinued';" },
  { "numbers", "var n = [0, 12, 3.5, .5, 5., 1e3, 2E-2, 0x1F, 0XaB];" },
  { "comments", "/* block */ var a = 1; // line\n/* multi\nline */ a\n// end" },
  { "fexpr", "var f = function () {}, g = function named(a) { return function () { return a } }; (function () { })();" },
  { "dowhile", "do { i++ } while (i < 10)\ndo x(); while (y)" },
  { "with", "with (obj) { a = b }" },
  { "throw", "function f() { throw new Error('x') }" },
  { "return asi", "function f() { return\n1 }" },
  { "calls", "a.b(c).d[e](f)(g)[h].i;" },
  { "nested", "f(g(h(i(j(k(1))))));" },
  { "debugger", "debugger;" },
  { "keyword prop", "o.default = o.new + o['class'] + { if: 1, var: 2 }.if;" },
  { "unicode ws", "var\194\160a\226\128\168= 1;" },
  { "unclosed brace", "function f() { return 1;", 1, 25 },
  { "bad token", "var a = 1 @ 2;", 1, 11 },
  { "reserved", "var if = 1;", 1, 5 },
  { "missing paren", "if (a { b() }", 1, 7 },
  { "bad number", "var n = 3in;", 1, 10 },
  { "unterminated string", "var s = 'abc\n';", 1, 13 },
  { "two exprs", "a b", 1, 3 },
  { "postfix newline", "a\n++\n", 3, 1 },
  { "regex newline", "var r = /ab\nc/;", 1, 12 },
  { "catch missing", "try { a() }", 1, 12 },
  { "assign to call", "var = 3;", 1, 5 },
  { "unclosed comment", "a(); /* never closed", 1, 21 },
  { "bad escape start", "var \\u00 = 1;", 1, 9 },
  { "deep error", "function f() {\n  if (a) {\n    while (b) {\n      c(d, e,);\n    }\n  }\n}", 4, 14 },
  { "object missing colon", "var o = { a 1 };", 1, 13 },
  { "throw newline", "throw\nnew Error();", 1, 6 },
  { "future reserved", "var class = 1;", 1, 5 },
  { "dot dot", "a..b;", 1, 3 },
  { "else alone", "else { }", 1, 1 },
  { "for bad", "for (var i = 0, i < 3; i++) {}", 1, 19 },
}

TestES5 = {}

function TestES5:test_programs_and_where_the_others_fail()
  local failures = {}
  for _, c in ipairs(CASES) do
    local value, report = peg.parse(es5, c[2])
    local got, want
    if value ~= nil then got = "a program" else got = report.line .. ":" .. report.column end
    if c[3] == nil then want = "a program" else want = c[3] .. ":" .. c[4] end
    if got ~= want then
      failures[#failures + 1] = string.format("%s %q: expected %s, got %s%s", c[1], c[2], want,
        got, report and " (" .. report.message .. ")" or "")
    end
    -- match agrees with parse
    if (q.match(es5, c[2]) ~= nil) ~= (value ~= nil) then
      failures[#failures + 1] = c[1] .. ": match and parse disagree"
    end
  end
  T.report(failures)
end

-- Memoised, the grammar gives the same verdicts, and reads the whole
-- subject of the benchmarks (minutes unmemoised) within a small budget of
-- backtracks.
function TestES5:test_memoised()
  local memo = peg.compile("%memo\n" .. T.read_file(T.root .. "/bench/es5.peg"))
  local failures = {}
  for _, c in ipairs(CASES) do
    if (q.match(memo, c[2]) == nil) ~= (c[3] ~= nil) then failures[#failures + 1] = c[1] end
  end
  T.report(failures)
  local subject = T.read_file(T.root .. "/bench/es5_subject.js")
  local limits = require "quarn.limits"
  limits.setbudget(200000)
  local ok, r = pcall(q.match, memo, subject)
  limits.setbudget(nil)
  lu.assertEquals({ ok, r }, { true, #subject + 1 })
end

-- A report names the rule and what was expected where the text went wrong.
function TestES5:test_report_of_a_missing_parenthesis()
  local _, report = peg.parse(es5, "if (a { b() }")
  lu.assertEquals(report.rule, "IfStatement")
  lu.assertStrContains(report.message, "')' in IfStatement, found '{'")
end

-- The grammar in peggy's notation differs only in the arrows of its rules.
function TestES5:test_the_grammar_in_peggy_notation()
  local out, err, status = T.shell(T.shell_quote(T.interp) .. " bench/es5_peggy.lua")
  lu.assertEquals(status, 0, err)
  local text = T.read_file(T.root .. "/bench/es5.peg")
  local rules = select(2, text:gsub("\n[%w_]+ <%-", ""))
  lu.assertTrue(rules > 100)
  lu.assertEquals(select(2, out:gsub("\n[%w_]+ =", "")), rules)
  lu.assertEquals((out:gsub("\n([%w_]+) =", "\n%1 <-")), text)
end

T.run()
