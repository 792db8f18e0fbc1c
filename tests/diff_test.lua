-- Differential test: the reference matcher of tests/oracle.lua against the
-- library, on a fixed-seed slice of random patterns and subjects (made by
-- tests/gen.lua), after the reference itself has been checked on cases with
-- known answers.
local T = require "support"
local lu = T.lu
local oracle = require "oracle"
local gen = require "gen"
local limits = require "quarn.limits"
gen.scan_idioms = true

local unpack = unpack or table.unpack

local SEED = 20240611
local PAIRS = 40000
local MEMO_PAIRS = 40000

-- -- Helpers to write trees and expected results compactly -----------------

local function P(v)
  local t = type(v)
  if t == "string" then return { "lit", v } end
  if t == "number" then return { "any", v } end
  if v == true then return { "true" } end
  if v == false then return { "false" } end
  return v
end
local function seq(a, b, ...)
  local t = { "seq", P(a), P(b) }
  if ... then return seq(t, ...) end
  return t
end
local function alt(a, b, ...)
  local t = { "choice", P(a), P(b) }
  if ... then return alt(t, ...) end
  return t
end
local function diff(a, b) return { "diff", P(a), P(b) } end
local function rep(a, n) return { "rep", P(a), n } end
local function S(s) return { "set", s } end
local function C(a) return { "C", P(a) } end
local function Ct(a) return { "Ct", P(a) } end
local function Cs(a) return { "Cs", P(a) } end
local function Cg(a, name) return { "Cg", P(a), name } end
local function Cb(name) return { "Cb", name } end
local function Cp() return { "Cp" } end
local function Cc(...) return { "Cc", n = select("#", ...), ... } end
local function Carg(n) return { "Carg", n } end
local function Cf(a, f) return { "Cf", P(a), f } end
local function Cmt(a, f) return { "Cmt", P(a), f } end
local function fmt(a, f) return { "div_string", P(a), f } end
local function query(a, t) return { "div_table", P(a), t } end
local function call(a, f) return { "div_func", P(a), f } end
local function V(name) return { "ref", name } end
local function G(rules, init) return { "grammar", rules, init or "S" } end

local function vals(...) return { ok = true, vals = { n = select("#", ...), ... } } end
local function fails(msg) return { ok = false, err = msg } end
local function refused(msg) return { ok = false, err = msg, at = "build" } end

-- {tree, subject, init, expected [, args]}
local known = {
  -- choices, and the back-up of a choice placed after a consumed check
  { alt("ab", "ac"), "ac", 1, vals(3) },
  { alt(seq(2, "x"), S"", "y"), "yaz", 1, vals(2) },
  { alt("a", "bc", "ad"), "ad", 1, vals(2) },
  { alt(rep(seq("a", "b"), -2), "x"), "x", 1, vals(1) },
  { P"a", "ab", 1, vals(2) },
  { P"a", "b", 1, vals(nil) },
  { P(true), "", 1, vals(1) },
  -- starting positions
  { P(true), "abc", 4, vals(4) },
  { P(true), "abc", 10, vals(4) },
  { P(true), "abc", 0, vals(4) },
  { P(1), "abc", 4, vals(nil) },
  { P(1), "abc", -1, vals(4) },
  { P(1), "abc", -3, vals(2) },
  { P(1), "abc", -10, vals(2) },
  { P"c", "abc", 3, vals(4) },
  -- negative counts
  { P(-1), "ab", 3, vals(3) },
  { P(-1), "ab", 1, vals(nil) },
  { P(-3), "ab", 1, vals(1) },
  { P(-3), "abc", 1, vals(nil) },
  { seq(2, rep(3, -1)), "bb", 1, vals(3) },
  { P(-300), string.rep("a", 299), 1, vals(1) },
  { P(-300), string.rep("a", 300), 1, vals(nil) },
  { P(256), string.rep("a", 256), 1, vals(257) },
  { P(256), string.rep("a", 255), 1, vals(nil) },
  -- sets, spans, differences, predicates, repetition
  { { "range", "az", "AZ" }, "Q", 1, vals(2) },
  { { "range", "za" }, "a", 1, vals(nil) },
  { { "span", "ab" }, "ab\0ab", 1, vals(3) },
  { { "span", "a\0b" }, "aab", 1, vals(3) },
  { diff("ab", "a"), "ab", 1, vals(nil) },
  { diff(S"abc", S"b"), "b", 1, vals(nil) },
  { diff(S"abc", S"b"), "c", 1, vals(2) },
  { diff(1, "\n"), "\n", 1, vals(nil) },
  { { "not", P"a" }, "b", 1, vals(1) },
  { { "not", P"a" }, "a", 1, vals(nil) },
  { { "and", P"a" }, "a", 1, vals(1) },
  { rep("a", 2), "a", 1, vals(nil) },
  { rep("a", 2), "aaab", 1, vals(4) },
  { rep("ab", -2), "abac", 1, vals(3) },
  { rep(true, -1), "x", 1, vals(1) },
  { rep(true, 0), "x", 1, refused("loop body may accept empty string") },
  { rep(alt("a", true), 0), "x", 1, refused("loop body may accept empty string") },
  { rep({ "span", "a" }, 0), "x", 1, refused("loop body may accept empty string") },
  { rep({ "not", P"a" }, 0), "x", 1, refused("loop body may accept empty string") },
  { rep(V"x", 0), "x", 1, fails("reference to rule 'x' outside a grammar") },
  -- simple, position, group and table captures
  { C(seq("a", C"b")), "ab", 1, vals("ab", "b") },
  { C(true), "x", 1, vals("") },
  { seq("a", Cp()), "xa", 2, vals(3) },
  { seq(Cp(), "abc"), "abc", 1, vals(1) },
  { rep(seq("a", Cp()), 2), "aaa", 1, vals(2, 3, 4) },
  { seq(rep(seq("a", Cp()), -1), "b"), "c", 1, vals(nil) },
  { seq(rep(seq("a", Cp()), -1), "b"), "b", 1, vals(2) },
  { seq(Cp(), Cc(1), P(12), "abcd", Cp()), "123456789012abcd", 1, vals(1, 1, 17) },
  { C(seq(Cp(), P(16))), "1234567890123456", 1, vals("1234567890123456", 1) },
  { C(rep(1, 0)), string.rep("a", 255), 1, vals(string.rep("a", 255)) },
  { Ct(seq(Cg(C"a", "x"), C"b")), "ab", 1, vals({ x = "a", "b" }) },
  { Ct(seq(Cg(C"a", "x"), Cg(C"b", "x"))), "ab", 1, vals({ x = "b" }) },
  { Ct("ab"), "ab", 1, vals({}) },
  { Cg("ab"), "ab", 1, vals("ab") },
  { Cg(C"a", "g"), "a", 1, vals(2) },
  { Cc(1, nil, 2), "", 1, vals(1, nil, 2) },
  { seq(Cc(), "a"), "a", 1, vals(2) },
  -- back references
  { seq(Cg(C"a", "g"), Cb"g"), "a", 1, vals("a") },
  { seq(Cg(C"a", "g"), Cg(C"b", "g"), Cb"g"), "ab", 1, vals("b") },
  { seq(C(Cg(C"a", "g")), Cb"g"), "a", 1, fails("back reference 'g' not found") },
  { Ct(Cg(seq("a", Cb"g"), "g")), "a", 1, fails("back reference 'g' not found") },
  { Cg(seq("a", Cb"g"), "g"), "a", 1, vals(2) },
  { seq(Cg(C"a", "g"), C(Cb"g")), "a", 1, vals("", "a") },
  { seq(Cg("ab"), Cb(nil)), "ab", 1, vals("ab", "ab") },
  { seq(Cg(C"a", 5), Cb(5)), "a", 1, fails("back reference '5' not found") },
  { seq(Cg(C"a", 5), Cb"5"), "a", 1, vals("a") },
  { Cb(nil), "", 1, fails("back reference '(a nil)' not found") },
  -- argument captures
  { Carg(1), "", 1, vals("z"), { n = 1, "z" } },
  { Carg(2), "", 1, fails("reference to absent argument #2"), { n = 1, "z" } },
  -- substitution and string captures
  { Cs(rep(alt(fmt("a", "A"), 1), 0)), "abca", 1, vals("AbcA") },
  { Cs(seq(Cp(), "a")), "a", 1, vals("1a") },
  { Cs(seq(Cg(C"a", "n"), "b")), "ab", 1, vals("ab") },
  { Cs(seq(query(C"a", "qe"), "b")), "ab", 1, vals("ab") },
  { Cs(Ct"a"), "a", 1, fails("invalid replacement value (a table)") },
  { fmt(seq(C"a", C"b"), "%2%1%0"), "ab", 1, vals("baab") },
  { fmt(C(seq("a", C"b")), "%1|%2|%0|%%|%x|%10"), "ab", 1, vals("ab|b|ab|%|x|ab0") },
  { fmt("a", "x%"), "a", 1, vals("x\0") },
  { fmt("a", "%1"), "a", 1, fails("invalid capture index (1)") },
  { fmt(Cg(C"a", "n"), "%1"), "a", 1, fails("no values in capture index 1") },
  { fmt(Ct(C"a"), "%1"), "a", 1, fails("invalid capture value (a table)") },
  { fmt(seq(Cp(), Cc(true)), "%1"), "", 1, vals("1") },
  { fmt(Cc(true), "%1"), "", 1, fails("invalid capture value (a boolean)") },
  -- fold, query and function captures
  { Cf(seq(C"a", C"b"), "fcat"), "ab", 1, vals('"a"+"b"') },
  { Cf(seq(C"a", Cg(C"b", "n")), "fsum"), "ab", 1, vals(100) },
  { Cf("a", "fsum"), "a", 1, fails("no initial value for fold capture") },
  { Cf(seq(Cg(C"a", "n"), C"b"), "fsum"), "ab", 1, fails("no initial value for fold capture") },
  { Cf(seq(Cc(1), C"a", C"b"), "fsum"), "ab", 1, vals(3) },
  { query(C"a", "qa"), "a", 1, vals("A") },
  { query("c", "qa"), "c", 1, vals(false) },
  { query("b", "qe"), "b", 1, vals(2) },
  { query(Cp(), "qa"), "", 1, vals("one") },
  { call(seq(C"a", C"b"), "cat"), "ab", 1, vals('("a","b")') },
  { call("ab", "count"), "ab", 1, vals(1) },
  { call("ab", "none"), "ab", 1, vals(3) },
  { call(Cc(1, 2), "twice"), "", 1, vals(1, 1, 2) },
  -- match-time captures
  { Cmt("a", "mtrue"), "ab", 1, vals(2) },
  { Cmt("a", "mvals"), "ab", 1, vals("a") },
  { Cmt("a", "mzero"), "ab", 1, fails("invalid position returned by match-time capture") },
  { Cmt("a", "mback"), "ab", 1, fails("invalid position returned by match-time capture") },
  { Cmt("a", "mtbl"), "ab", 1, fails("invalid position returned by match-time capture") },
  { Cmt("a", "mfalse"), "ab", 1, vals(nil) },
  { Cmt("a", "mnone"), "ab", 1, vals(nil) },
  { Cmt("a", "mend"), "abc", 1, vals(4) },
  { Cmt("a", "mstr"), "abc", 1, vals(2) },
  { Cmt("a", "mnilv"), "a", 1, vals(nil) },
  { Cmt(seq(C"a", C"b"), "mposv"), "ab", 1, vals('"a","b"', 2) },
  { seq(Cg(C"a", "g"), Cmt(Cb"g", "mvals")), "a", 1, vals("a") },
  { alt(seq(Cmt("a", "mvals"), "x"), C"ab"), "ab", 1, vals("ab") },
  { seq(Cmt("a", "mzero"), false), "a", 1, vals(nil) },
  { seq(C(Cmt(seq("a", Cc(1)), "mvals")), "b"), "ab", 1, vals("a", 1) },
  -- and-predicates keep their captures
  { seq({ "and", C"a" }, "a"), "a", 1, vals("a") },
  { seq({ "not", C"a" }, "b"), "b", 1, vals(2) },
  -- grammars
  { G({ { "S", V"S" } }), "", 1, refused("rule 'S' is left recursive") },
  { G({ { "S", seq(rep("x", -1), V"S") } }), "", 1, refused("rule 'S' is left recursive") },
  { G({ { "S", alt(seq("x", V"S"), "") } }), "xxy", 1, vals(3) },
  { G({ { "S", seq("(", rep(V"S", 0), ")") } }), "(()())", 1, vals(7) },
  { G({ { "S", rep(V"A", 0) }, { "A", P(true) } }), "", 1, refused("possible infinite loop in rule 'S'") },
  { G({ { "S", seq(V"A", V"B") }, { "A", P"a" }, { "B", P"b" } }), "ab", 1, vals(3) },
  { G({ { "S", V"Z" } }), "", 1, refused("rule 'Z' is not defined in given grammar") },
  { G({ { "S", P"a" } }, "Q"), "", 1, refused("initial rule not defined in given grammar") },
  { G({ { "S", seq(C(G({ { "S", seq("b", alt(V"S", "")) } })), V"A") }, { "A", P"a" } }),
    "bba", 1, vals("bb") },
  { V"x", "", 1, fails("reference to rule 'x' outside a grammar") },
}

-- A capture repeated a thousand times: the capture list outgrows its first
-- block.
do
  local subject = string.rep("ab", 500)
  local letters = {}
  for i = 1, 1000 do letters[i] = (i % 2 == 1) and "a" or "b" end
  known[#known + 1] = { rep(C(1), 0), subject, 1, vals(unpack(letters)) }
  known[#known + 1] = { Ct(rep(C(1), 0)), subject, 1, vals(letters) }
end

local function case_of(k)
  return { tree = k[1], subject = k[2], init = k[3], args = k[5] or { n = 0 } }
end

TestOracle = {}

function TestOracle:test_known_answers()
  local wrong = {}
  for _, k in ipairs(known) do
    local c = case_of(k)
    local got, why = oracle.expect(c.tree, c.subject, c.init, c.args)
    if not got or not oracle.same_result(got, k[4]) then
      wrong[#wrong + 1] = gen.show_case(c) .. "\n    expected " .. oracle.show_result(k[4])
        .. "\n    oracle   " .. (got and oracle.show_result(got) or ("undecided: " .. tostring(why)))
    end
  end
  if #wrong > 0 then lu.fail("oracle disagrees with known answers:\n  " .. table.concat(wrong, "\n  ")) end
end

function TestOracle:test_undecided_cases()
  -- a loop whose body succeeds without consuming through a match-time
  -- capture, and a substitution over a capture left behind by #p
  local cases = {
    case_of({ rep(Cmt(true, "mtrue"), 0), "a", 1 }),
    case_of({ Cs(seq({ "and", C"ab" }, "a")), "ab", 1 }),
  }
  for _, c in ipairs(cases) do
    local got = oracle.expect(c.tree, c.subject, c.init, c.args)
    lu.assertNil(got, gen.show_case(c))
  end
end

function TestOracle:test_generator_is_deterministic()
  local function first_cases(seed)
    local r = gen.rng(seed)
    local out = {}
    for i = 1, 30 do
      local tree = gen.tree(r)
      local s = gen.subject(r, tree)
      out[i] = oracle.show(tree) .. " @ " .. oracle.quote(s) .. " " .. gen.init(r, s)
    end
    return table.concat(out, "\n")
  end
  lu.assertEquals(first_cases(7), first_cases(7))
  lu.assertNotEquals(first_cases(7), first_cases(8))
end

function TestOracle:test_shrinker_keeps_a_difference()
  -- a fake library, run by the oracle itself, whose choice forgets its
  -- second alternative
  local mt = {}
  local function wrap(tree) return setmetatable({ tree = tree }, mt) end
  mt.__add = function(a) return wrap(a.tree) end
  mt.__mul = function(a, b) return wrap(seq(a.tree, b.tree)) end
  local fake = {
    P = function(v) return wrap(P(v)) end,
    match = function(p, subject, init, ...)
      local r = oracle.match(p.tree, subject, init, ...)
      return unpack(r, 1, r.n)
    end,
  }
  local tree = seq(alt("a", "b"), alt("c", seq("b", "c")))
  local c = { tree = tree, subject = "bbc", init = 1, args = { n = 0 } }
  lu.assertEquals((gen.compare(fake, c)), "differ")
  local small = gen.shrink(fake, c)
  lu.assertEquals((gen.compare(fake, small)), "differ")
  lu.assertTrue(gen.size(small.tree) < gen.size(tree), gen.show_case(small))
end

TestDifferential = {}

function TestDifferential:test_known_answers_on_the_library()
  local wrong = {}
  for _, k in ipairs(known) do
    local c = case_of(k)
    local verdict, expected, actual = gen.compare(T.quarn, c)
    if verdict == "differ" then
      wrong[#wrong + 1] = gen.show_case(c) .. "\n    expected " .. oracle.show_result(expected)
        .. "\n    library  " .. oracle.show_result(actual)
    end
  end
  if #wrong > 0 then lu.fail("library disagrees:\n  " .. table.concat(wrong, "\n  ")) end
end

-- After each character an and-predicate captures every character to the
-- end as a group: n(n-1)/2 values for n characters.  127 characters give 8001,
-- more than a Lua stack holds: the library rightly refuses them with the
-- stack's own error, the reference returns them all, and the two agree.
-- The allowance is that one error for that many values, nothing else.
function TestDifferential:test_results_beyond_the_lua_stack()
  local tree = rep(seq(1, { "and", rep(Cg(alt(S"\255bc", "a")), 0) }), 0)
  local long = ("abc\255"):rep(32):sub(1, 127)
  local c = { tree = tree, subject = long, init = 1, args = { n = 0 } }
  local verdict, expected, actual = gen.compare(T.quarn, c)
  lu.assertEquals(expected.vals.n, 8001)
  lu.assertFalse(actual.ok)
  lu.assertEquals(actual.err, oracle.STACK_OVERFLOW)
  lu.assertEquals(verdict, "same")
  -- 100 characters, 4950 values: the library returns them, and they are compared
  c.subject = long:sub(1, 100)
  verdict, expected, actual = gen.compare(T.quarn, c)
  lu.assertEquals(verdict, "same")
  lu.assertTrue(actual.ok)
  lu.assertEquals(actual.vals.n, 4950)
  -- what does not agree
  local many = { ok = true, vals = { n = oracle.MAXRESULTS + 1 } }
  local few = { ok = true, vals = { n = 10 } }
  local overflow = { ok = false, err = oracle.STACK_OVERFLOW, at = "match" }
  lu.assertTrue(oracle.same_result(many, overflow))
  lu.assertFalse(oracle.same_result(few, overflow), "a few values")
  lu.assertFalse(oracle.same_result(many, { ok = false, err = "too many captures", at = "match" }),
                 "another error")
  lu.assertFalse(oracle.same_result(many, { ok = false, err = oracle.STACK_OVERFLOW, at = "build" }),
                 "an error at construction")
  lu.assertFalse(oracle.same_result(overflow, many), "the library returning what the reference refuses")
end

-- A grammar that nests five pending entries per subject byte (a repetition,
-- a choice and a call in S, a choice and a call in A): 80 bytes need more
-- than the machine's 400, and the library's refusal agrees with the
-- reference's success; 60 bytes fit, and the two must give the same result.
function TestDifferential:test_results_beyond_the_pending_stack()
  local tree = { "grammar", {
    { "S", rep(alt({ "ref", "A" }, { "true" }), -1) },
    { "A", alt(seq(1, { "ref", "S" }), { "true" }) },
  }, "S" }
  local c = { tree = tree, subject = ("x"):rep(80), init = 1, args = { n = 0 } }
  local verdict, expected, actual = gen.compare(T.quarn, c)
  lu.assertTrue(expected.ok)
  lu.assertTrue(expected.vals.most_pending >= oracle.MAXPENDING)
  lu.assertFalse(actual.ok)
  lu.assertStrContains(actual.err, oracle.PENDING_OVERFLOW)
  lu.assertEquals(verdict, "same")
  c.subject = ("x"):rep(60)
  verdict, expected, actual = gen.compare(T.quarn, c)
  lu.assertEquals(verdict, "same")
  lu.assertTrue(actual.ok)
  lu.assertEquals(actual.vals[1], 61)
  -- the allowance needs the reference's bound to reach the stack
  local shallow = { ok = true, vals = { n = 1, 61, most_pending = 300 } }
  local overflow = { ok = false, err = oracle.PENDING_OVERFLOW, at = "match" }
  lu.assertFalse(oracle.same_result(shallow, overflow), "a bound below the stack's size")
  lu.assertTrue(oracle.same_result({ ok = true, vals = { n = 1, 61, most_pending = 400 } }, overflow))
  -- A reference that reaches the bound and then fails (here while
  -- evaluating "%1%2", which names a capture that is not there) agrees with
  -- the refusal too (seed 51002); the error alone, below the bound, does not.
  tree = G { { "S", rep(alt(seq(1, alt(fmt(rep(alt(V"S", true), -1), "%1%2"), Carg(3))), Cp()), -1) } }
  c = { tree = tree, subject = ("a"):rep(70), init = 1, args = { n = 2, "A1", 20 } }
  verdict, expected, actual = gen.compare(T.quarn, c)
  lu.assertFalse(expected.ok)
  lu.assertStrContains(expected.err, "invalid capture index")
  lu.assertTrue(expected.most_pending >= oracle.MAXPENDING)
  lu.assertStrContains(actual.err, oracle.PENDING_OVERFLOW)
  lu.assertEquals(verdict, "same")
  lu.assertFalse(oracle.same_result({ ok = false, err = "invalid capture index (2)", most_pending = 300 },
                                    overflow))
end

function TestDifferential:test_fixed_seed_slice()
  local stats = gen.run(T.quarn, SEED, PAIRS)
  if stats.failure then lu.fail("\n" .. gen.report(stats)) end
  -- the reference must decide nearly every case, or the slice proves little
  lu.assertTrue(stats.skipped * 100 <= stats.compared,
    gen.report(stats) .. ", too many undecided")
end

-- The same trees with random rules of their grammars memoised
-- (quarn.limits.memoize): the results stay the reference's.
function TestDifferential:test_fixed_seed_slice_memoised()
  local stats = gen.run(T.quarn, SEED, MEMO_PAIRS, { memoize = limits.memoize })
  if stats.failure then lu.fail("\n" .. gen.report(stats)) end
  lu.assertTrue(stats.skipped * 100 <= stats.compared,
    gen.report(stats) .. ", too many undecided")
  -- (about one tree in seven holds a grammar)
  lu.assertTrue(stats.memoised * 20 >= stats.trees, stats.memoised .. " of " .. stats.trees)
end

T.run()
