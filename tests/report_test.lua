-- quarn.diagnose and the reports and traces of quarn.peg for patterns built
-- with the constructors: what a failed match expected and where (literals,
-- classes, the end, predicates looked at but not expected), the rules named
-- by quarn.diagnose.grammar, the same verdict as the plain match on every
-- small pattern and subject, a report that stops on the stack limit, and
-- the traced rules with their spans.
local T = require "support"
local quarn = T.quarn
local lu = T.lu
local diagnose = require "quarn.diagnose"
local limits = require "quarn.limits"
local peg = require "quarn.peg"

local P, R, S, V, C, Cc, Cmt, Ct = quarn.P, quarn.R, quarn.S, quarn.V, quarn.C, quarn.Cc,
  quarn.Cmt, quarn.Ct
local match, show = quarn.match, T.show

local function names(list)
  local t = {}
  for i, v in ipairs(list) do t[i] = tostring(v) end
  return table.concat(t, " | ")
end

-- A grammar in the style of a log line: "LEVEL key=value ...".
local log = diagnose.grammar{
  "line",
  line = V"level" * (" " * V"pair")^0 * -1,
  level = P"INFO" + "WARN" + "ERROR",
  pair = V"key" * "=" * V"value",
  key = R"az"^1,
  value = R"09"^1 + '"' * (P(1) - '"')^0 * '"',
}

-- -- What a failure expected ------------------------------------------------------

-- {label, pattern, subject, position, expected, rules}
local FAILURES = {
  { "a literal from its start", P"select" + "insert", "update", 1, "'select' | 'insert'", "false | false" },
  { "a literal broken inside", P"abc", "abx", 3, "'c'", "false" },
  { "an optional byte, then another", P"a"^-1 * "b", "c", 1, "'a' | 'b'", "false | false" },
  { "a class", R"09"^1, "x", 1, "[0-9]", "false" },
  { "a class of single bytes", S"+-*", "x", 1, "[*+%-]", "false" },
  { "the complement of a class", (P(1) - R"09")^1, "1", 1, "[^0-9]", "false" },
  { "escaped members", S"\n]", "x", 1, "[\\n%]]", "false" },
  { "any byte at the end", P"ab" * 1, "ab", 3, "any character", "false" },
  { "bytes past the end", P"a" * 3, "abc", 2, "3 characters", "false" },
  { "the end", R"az"^1 * -1, "abc1", 4, "end of input", "false" },
  { "a not-predicate is looked at", (P(1) - ",")^1 * ";", "ab,", 3, "';'", "false" },
  { "an and-predicate is looked at", #P"ab" * "a" + "x", "ac", 1, "'x'", "false" },
  { "a not-predicate of a literal", -P"ab" * R"az" + "1", "ab", 1, "'1'", "false" },
  { "a failure ahead of the last", P"ab" + "a" * P"c", "ad", 2, "'b' | 'c'", "false | false" },
  -- (a span tests nothing: it never fails)
  { "rules of the grammar", log, "INFO a=1 b", 11, "'='", "pair" },
  { "a rule's first test", log, "INFO a=1 =", 10, "[a-z]", "key" },
  { "the start rule", log, "DEBUG x", 1, "'INFO' | 'WARN' | 'ERROR'", "level | level | level" },
  { "a value", log, 'WARN a="x', 10, "'\"'", "value" },
  { "nothing tested", P(false), "abc", nil, "", "" },
}

TestFailure = {}

function TestFailure:test_expected()
  local failures = {}
  for _, c in ipairs(FAILURES) do
    local label, p, subject, position, expected, rules = unpack(c, 1, 6)
    local ok, f = diagnose.failure(p, subject)
    local got = ok and "a match" or show(f.position) .. " " .. names(f.expected) .. " in " .. names(f.rules)
    local want = show(position) .. " " .. expected .. " in " .. rules
    if got ~= want then
      failures[#failures + 1] = label .. " on " .. show(subject) .. ": got " .. got .. ", want " .. want
    end
  end
  T.report(failures)
end

-- A match gives true and the match's values; arguments as match takes them.
function TestFailure:test_match_and_arguments()
  lu.assertEquals({ diagnose.failure(C(P"a"^1) * Cc(nil), "aab") }, { true, "aa", nil })
  lu.assertEquals({ diagnose.failure(P"b", "ab", 2) }, { true, 3 })
  lu.assertEquals({ diagnose.failure(quarn.Carg(1) * "b", "b", 1, "x") }, { true, "x" })
  local ok, f = diagnose.failure("c", "ab", -1)
  lu.assertEquals({ ok, f.position, f.expected }, { false, 2, { "'c'" } })
  lu.assertFalse((diagnose.failure({ P"a" }, "b")))
  -- (the function's name in the message is what Lua finds from the caller)
  T.assert_error("no subject", "(string expected, got no value)", diagnose.failure, P"a")
  T.assert_error("a grammar of nothing", "#1 to '", diagnose.grammar, "a")
  T.assert_error("a grammar of nothing", "(table expected, got string)", diagnose.grammar, "a")
  T.assert_error("trace without a function", "(function expected, got nil)",
                 diagnose.trace, nil, P"a", "a")
end

-- Rules by the keys of the table: strings, numbers as strings, others unnamed.
function TestFailure:test_rule_names()
  local cases = {
    { { V(2) * "x", P"a" }, "b", "a", "2" },
    { { "S", S = V"T", T = P"t" }, "u", "t", "T" },
    { { [true] = P"b", [1] = V(true) + "c" }, "d", "b | c", "false | 1" },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local g = diagnose.grammar(c[1])
    lu.assertEquals(match(g, c[2]), match(P(c[1]), c[2]))
    local _, f = diagnose.failure(g, c[2])
    local got = (names(f.expected):gsub("'", "")) .. " in " .. names(f.rules)
    if got ~= c[3] .. " in " .. c[4] then failures[#failures + 1] = show(c[2]) .. ": " .. got end
  end
  T.report(failures)
  -- the same grammar from P names nothing; a grammar as a part names nothing
  local _, f = diagnose.failure(P{ "S", S = P"s" }, "x")
  lu.assertEquals(f.rules, { false })
  _, f = diagnose.failure(log * "!", "DEBUG")
  lu.assertEquals(f.rules, { false, false, false })
end

-- The diagnostic run gives the plain match's verdict on every small
-- pattern and subject (captures and predicates included).
function TestFailure:test_same_verdict()
  local atoms = { P"a", P"ab", S"ab", P(1), -P"a", #P"b", P"a"^0, C(P"b"), P(-1), P(true) }
  local subjects = { "", "a", "b", "ab", "ba", "aab", "abb" }
  local failures = {}
  for i, x in ipairs(atoms) do
    for j, y in ipairs(atoms) do
      for _, p in ipairs({ x * y, x + y, x - y, (x * y)^-1 * x, P{ "a" * V(1) * x + y } }) do
        for _, s in ipairs(subjects) do
          local plain = T.pack(match(p, s))
          local r = T.pack(diagnose.failure(p, s))
          local same = (plain[1] == nil and r[1] == false)
            or (r[1] == true and T.deep_equal({ unpack(r, 2, r.n) }, { unpack(plain, 1, plain.n) }))
          if not same then
            failures[#failures + 1] = ("atoms %d, %d on %s: match %s, failure %s"):format(
              i, j, show(s), T.show_list(plain), T.show_list(r))
          end
        end
      end
    end
  end
  T.report(failures)
end

-- A diagnostic run that meets the stack limit where the plain one did not
-- (a match-time capture answers otherwise the second time) gives what it
-- noted until then, with the error: never an error.
function TestFailure:test_stack_limit_gives_a_coarser_report()
  local calls = 0
  local second = Cmt(P(true), function() calls = calls + 1 return calls > 1 end)
  local deep = P{ "(" * V(1) * ")" + "1" }
  local p = second * deep + "x"
  local subject = ("("):rep(500) .. "1" .. (")"):rep(500)
  lu.assertNil(match(p, subject))
  local ok, f = diagnose.failure(p, subject)
  lu.assertFalse(ok)
  -- every test there matched until the stack was full: nothing failed yet
  lu.assertEquals({ f.incomplete, f.position, f.expected }, { "too many pending calls/choices", nil, {} })
  calls = 0
  local _, report = peg.parse(p, subject)
  lu.assertEquals(report.message, "line 1, column 1: no match, found '(' "
                                  .. "(report incomplete: too many pending calls/choices)")
  -- quarn.limits applies: with more room the run finishes and matches
  limits.setmaxstack(2000)
  calls = 1
  local results = { diagnose.failure(p, subject) }
  limits.setmaxstack(400)
  lu.assertEquals(results, { true, #subject + 1 })
end

-- -- Reports of quarn.peg ---------------------------------------------------------

TestPegReport = {}

function TestPegReport:test_report_of_a_constructed_grammar()
  local ok, report = peg.parse(log, "INFO a=1 b")
  lu.assertNil(ok)
  lu.assertEquals(report.message, "line 1, column 11: expected '=' in pair, found end of input")
  lu.assertEquals(tostring(report), report.message .. "\nINFO a=1 b\n          ^")
  lu.assertEquals({ report.position, report.line, report.column, report.rule, report.found },
                  { 11, 1, 11, "pair", "end of input" })
  lu.assertEquals(report.expected, { "'='" })
  _, report = peg.parse(log, "INFO a=1 b=")
  lu.assertEquals(report.expected, { "[0-9]", "'\"'" })
  lu.assertEquals({ peg.parse(log, "INFO a=1") }, { 9 })
  -- lines and columns of a later line; no rule names: no rule in the message
  local _, r = peg.parse(P"ab\n" * "cd", "ab\ncx")
  lu.assertEquals({ r.message, r.text }, { "line 2, column 2: expected 'd', found 'x'", "cx" })
  _, r = peg.parse(P(false), "q", 1)
  lu.assertEquals(r.message, "line 1, column 1: no match, found 'q'")
  _, r = peg.parse(P{ "(" * V(1) * ")" + "a" }, ("("):rep(199) .. "a" .. (")"):rep(198) .. "]")
  lu.assertEquals(r.message, "line 1, column 399: expected ')', found ']'")
end

-- -- Traces -----------------------------------------------------------------------

TestTrace = {}

local function events(p, subject, ...)
  local list = {}
  local results = T.pack(diagnose.trace(function(e, name, pos)
    list[#list + 1] = e .. " " .. tostring(name) .. " " .. pos
  end, p, subject, ...))
  return table.concat(list, ", "), results
end

function TestTrace:test_events()
  local g = diagnose.grammar{ "list", list = V"item" * ("," * V"item")^0,
                              item = V"num" + V"name", num = R"09"^1, name = R"az"^1 }
  local cases = {
    { g, "1", "enter list 1, enter item 1, enter num 1, matched nil 2, matched nil 2, matched nil 2", 2 },
    -- a failed call, then a tail call that leaves with its caller
    { g, "x", "enter list 1, enter item 1, enter num 1, failed nil 0, enter name 1, matched nil 2, "
              .. "matched nil 2, matched nil 2", 2 },
    { g, "!", "enter list 1, enter item 1, enter num 1, failed nil 0, enter name 1, failed nil 0, "
              .. "failed nil 0, failed nil 0", nil },
    -- a pattern without names traces nothing
    { P{ "S", S = V"T", T = P"t" }, "t", "", 2 },
  }
  local failures = {}
  for i, c in ipairs(cases) do
    local got, results = events(c[1], c[2])
    if got ~= c[3] or results[1] ~= c[4] then
      failures[#failures + 1] = ("case %d on %s: %s -> %s"):format(i, show(c[2]), got, T.show_list(results))
    end
  end
  T.report(failures)
end

function TestTrace:test_peg_trace_of_a_constructed_grammar()
  local text, result = peg.trace(log, "INFO a=1")
  lu.assertEquals(result, 9)
  lu.assertEquals(text, table.concat({
    "line @1", "  level @1", "  level @1-5 matched", "  pair @6",
    "    key @6", "    key @6-7 matched", "    value @8", "    value @8-9 matched",
    "  pair @6-9 matched", "line @1-9 matched", "" }, "\n"))
end

function TestTrace:test_limit_and_function()
  local lines = {}
  local result = peg.trace_to(function(l) lines[#lines + 1] = l end, log, "WARN k=2")
  lu.assertEquals(result, 9)
  lu.assertEquals(lines[1], "line @1")
  lu.assertEquals(lines[#lines], "line @1-9 matched")
  local saved = peg.trace_limit
  peg.trace_limit = 3
  local text, r = peg.trace(log, "WARN k=2")
  lines = {}
  local r2 = peg.trace_to(function(l) lines[#lines + 1] = l end, log, "WARN k=")
  peg.trace_limit = saved
  lu.assertEquals({ text, r }, { "line @1\n  level @1\n  level @1-5 matched\n"
                                  .. "trace stopped: more than 3 lines (quarn.peg.trace_limit)\n", 9 })
  lu.assertEquals(#lines, 4)
  lu.assertEquals(lines[4], "trace stopped: more than 3 lines (quarn.peg.trace_limit)")
  lu.assertNil(r2)
end

T.run()
