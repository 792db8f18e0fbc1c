-- quarn.limits: the module itself (loading, arguments, size), the stack
-- limit a script sets (matches, fast loops and the grammar verifier at its
-- edge, entries past the frame's on every way out of a match) and the
-- match budget (adversarial grammars, match-time captures drawing from the
-- outer match's budget).  Every test leaves the defaults as it found them.
local T = require "support"
local quarn = T.quarn
local lu = T.lu
local limits = require "quarn.limits"

local P, R, S, V, C, Cc, Cmt, Cp, Ct = quarn.P, quarn.R, quarn.S, quarn.V, quarn.C, quarn.Cc,
  quarn.Cmt, quarn.Cp, quarn.Ct
local match, show = quarn.match, T.show

local grammars = dofile(T.root .. "/tests/fixtures/limits_grammars.lua")(quarn)

local PENDING = "too many pending calls/choices"
local BUDGET = "match budget exceeded"

local function restore_defaults()
  limits.setmaxstack(400)
  limits.setbudget(nil)
end

-- The error of f(...), or a failure naming what it returned.
local function error_of(label, f, ...)
  local msg, results = T.error_of(f, ...)
  if msg == nil then lu.fail(label .. ": no error, returned " .. T.show_list(results)) end
  return msg
end

-- Nested parentheses where each level costs one call: n levels hold n + 2
-- entries with the match's own and the call of the grammar's first rule.
local parens = P{ "(" * V(1) * ")" + "1" } * -1
local function nest(n) return ("("):rep(n) .. "1" .. (")"):rep(n) end

-- -- The module ---------------------------------------------------------------------

TestModule = {}
TestModule.tearDown = restore_defaults

function TestModule:test_require_gives_one_table_and_no_library_field()
  lu.assertIs(require "quarn.limits", limits)
  lu.assertIsNil(rawget(quarn, "limits"))
  local names = {}
  for k, v in pairs(limits) do
    lu.assertEquals(type(v), "function", k)
    names[#names + 1] = k
  end
  table.sort(names)
  lu.assertEquals(names, { "getbudget", "getmaxmemo", "getmaxstack", "memoize", "setbudget",
    "setmaxmemo", "setmaxstack", "size" })
end

function TestModule:test_defaults_and_previous_values()
  lu.assertEquals(limits.getmaxstack(), 400)
  lu.assertIsNil(limits.getbudget())
  lu.assertEquals(limits.setmaxstack(1000), 400)
  lu.assertEquals(limits.setmaxstack(2), 1000)
  lu.assertEquals(limits.getmaxstack(), 2)
  lu.assertIsNil(limits.setbudget(50))
  lu.assertEquals(limits.setbudget(0), 50)
  lu.assertIsNil(limits.getbudget())
  lu.assertIsNil(limits.setbudget(7.9))
  lu.assertEquals(limits.getbudget(), 7)
  lu.assertEquals(limits.setbudget(), 7)
  lu.assertIsNil(limits.getbudget())
end

-- Errors name the function, as Lua's own argument errors do.
function TestModule:test_argument_errors()
  local cases = {
    { "limits.setmaxstack()", "bad argument #1 to 'setmaxstack' (number expected, got no value)" },
    { "limits.setmaxstack('x')", "bad argument #1 to 'setmaxstack' (number expected, got string)" },
    { "limits.setmaxstack(1)", "bad argument #1 to 'setmaxstack' (size out of range (2 to 1000000))" },
    { "limits.setmaxstack(1000001)", "bad argument #1 to 'setmaxstack' (size out of range (2 to 1000000))" },
    { "limits.setmaxstack(0/0)", "bad argument #1 to 'setmaxstack' (size out of range" },
    { "limits.setmaxstack(1/0)", "bad argument #1 to 'setmaxstack' (size out of range" },
    { "limits.setbudget(-1)", "bad argument #1 to 'setbudget' (budget out of range (nil, or 0 to 2^53))" },
    { "limits.setbudget(2^53 + 2)", "bad argument #1 to 'setbudget' (budget out of range" },
    { "limits.setbudget(0/0)", "bad argument #1 to 'setbudget' (budget out of range" },
    { "limits.setbudget({})", "bad argument #1 to 'setbudget' (number expected, got table)" },
    { "limits.size()", "bad argument #1 to 'size' (pattern expected, got nil)" },
    { "limits.size(nil)", "bad argument #1 to 'size' (pattern expected, got nil)" },
    { "limits.size{ V'x' }", "rule 'x' is not defined in given grammar" },
  }
  local env = T.env({ limits = limits, V = V })
  local failures = {}
  for _, c in ipairs(cases) do
    -- Called (not tail-called) from a function of the chunk, so that Lua
    -- can name the callee.
    T.expect_error(failures, c[1], c[2], T.eval, "(function() local r = " .. c[1] .. " return r end)()", env)
  end
  T.report(failures)
  lu.assertEquals(limits.getmaxstack(), 400)
  lu.assertIsNil(limits.getbudget())
end

-- size counts the cells of a pattern, or of what P makes of a value, as
-- the cell limit counts them: a literal of the limit's length fits, and a
-- pattern of size n leaves room for a literal of 32,755 - n after it.
function TestModule:test_size()
  local cases = {
    { "P'abc'", 3 }, { "'abc'", 3 }, { "R'az'", 9 }, { "R'az'^1", 18 }, { "P'ab'^3", 10 },
    { "true", 0 }, { "false", 1 }, { "0", 0 }, { "255", 1 }, { "256", 2 },
    { "P(('x'):rep(32755))", 32755 },
  }
  local env = T.env({ P = P, R = R })
  local failures = {}
  for _, c in ipairs(cases) do
    local got = limits.size(T.eval(c[1], env))
    if got ~= c[2] then
      failures[#failures + 1] = string.format("size(%s): expected %d, got %s", c[1], c[2], show(got))
    end
  end
  T.report(failures)
  for _, p in ipairs({ P"abc", R"az"^1 * "x", P{ "a" * V(1) + "b" }, C(P"x"^0) / {} }) do
    local room = 32755 - limits.size(p)
    lu.assertEquals(limits.size(p * P(("x"):rep(room))), 32755)
    lu.assertErrorMsgContains("pattern too big", function() return p * P(("x"):rep(room + 1)) end)
  end
end

-- -- The stack limit -------------------------------------------------------------------

TestStackLimit = {}
TestStackLimit.tearDown = restore_defaults

-- The deepest nesting fills the stack to the limit, from the least limit
-- to past the frame's entries and past each doubling of the room.
function TestStackLimit:test_match_at_the_edge()
  for _, n in ipairs({ 2, 3, 50, 399, 400, 401, 799, 800, 801, 1600, 10000 }) do
    limits.setmaxstack(n)
    lu.assertEquals(match(parens, nest(n - 2)), 2 * n - 2, "limit " .. n)
    lu.assertStrContains(error_of("limit " .. n, match, parens, nest(n - 1)), PENDING)
  end
end

function TestStackLimit:test_nested_json_and_expressions()
  local cases = {
    { "100 nested arrays", grammars.json, grammars.arrays(100) },
    { "100 nested objects", grammars.json, grammars.objects(100) },
    { "500 nested parentheses", grammars.expr, grammars.parens(500) },
  }
  for _, c in ipairs(cases) do
    lu.assertStrContains(error_of(c[1], match, c[2], c[3]), PENDING)
  end
  limits.setmaxstack(10000)
  for _, c in ipairs(cases) do
    lu.assertEquals(match(c[2], c[3]), #c[3] + 1, c[1])
  end
end

-- The verifier walks with the same limit: a chain of n rules that only
-- call the next one holds n entries, and so do n - 1 and-predicates around
-- a reference (a grammar of thousands of rules would exhaust the Lua stack
-- first).
function TestStackLimit:test_grammar_verifier_at_the_edge()
  local function chain(n)
    local g = { "R1" }
    for i = 1, n do g["R" .. i] = V("R" .. (i + 1)) * "" end
    g["R" .. (n + 1)] = P"x"
    return g
  end
  local function predicates(n)
    local p = V"T"
    for _ = 1, n - 1 do p = #p end
    return { "S", S = p * "x", T = P"" }
  end
  for _, n in ipairs({ 2, 50, 300 }) do
    limits.setmaxstack(n)
    lu.assertEquals(quarn.type(P(chain(n))), "pattern", "chain of " .. n)
    lu.assertStrContains(error_of("chain of " .. (n + 1), P, chain(n + 1)), PENDING)
  end
  for _, n in ipairs({ 2, 50, 400, 401, 1000, 5000 }) do
    limits.setmaxstack(n)
    lu.assertEquals(quarn.type(P(predicates(n))), "pattern", n .. " entries")
    lu.assertStrContains(error_of((n + 1) .. " entries", P, predicates(n + 1)), PENDING)
  end
  -- A loop body's check outside a grammar: n and-predicates hold n entries.
  local function body(n)
    local p = P"a"
    for _ = 1, n do p = #p end
    return p * "b"
  end
  for _, n in ipairs({ 2, 400, 401, 5000 }) do
    limits.setmaxstack(n)
    lu.assertEquals(quarn.type(body(n)^0), "pattern", "loop body of " .. n)
    lu.assertStrContains(error_of("loop body of " .. (n + 1), function() return body(n + 1)^0 end), PENDING)
  end
end

-- Each fast loop and its twin that runs cell by cell give the same result
-- or error with the stack around the limit full, at limits in the frame's
-- entries and past them.  The grammar's "(" levels fill it; the depths
-- tried straddle the deepest at which the twin runs.
function TestStackLimit:test_fast_loops_at_the_edge()
  local w = P"ne" + "th"
  local one = #P(1) * 1
  local letter, digit = R("az", "AZ"), R"09"
  local nothing = quarn.Cg(Cc(true), "nothing")  -- no value, no entry: the twin runs cell by cell
  local loops = {
    { (1 - P"ne")^0, (1 - P"n" * S"ef")^0 },
    { (Cp() * w + 1)^0, (Cp() * w + one)^0 },
    { ((1 - w)^0 * Cp() * w)^0, ((one - w)^0 * Cp() * w)^0 },
    { (Cp() * w + (1 - S"nt"))^0, (Cp() * w + #P(1) * (1 - S"nt"))^0 },
    { (1 - digit^1 * ".")^0, ((1 - digit^1 * ".") * nothing)^0 },
    { ((1 - letter^1)^0 * Cp() * letter^1)^0, (((1 - letter^1) * nothing)^0 * Cp() * letter^1)^0 },
    { (1 - P"ab" - digit)^0, ((1 - P"ab" - digit) * nothing)^0 },
    -- (The twin's capture keeps its choice cell by cell; only errors compare.)
    { P{ "S", S = V"A" + "x", A = V"B", B = P"a" * "!" },
      P{ "S", S = V"A" + "x", A = V"B", B = Cc(1) * "a" * "!" }, errors_only = true },
  }
  -- Two entries for each "(" of the subject, and one more with extra.
  local function deep(p, extra)
    if extra then p = p * "!" + "?" end
    return P{ "(" * V(1) + p }
  end
  local x40 = ("x"):rep(40)
  local tails = { "", "x", "a!", "b", "nx", "xxnx", "ne", "-", "1.", x40, x40 .. "ne", "ne" .. x40,
                  ("-"):rep(40) .. "1." }
  -- Limits in the frame's entries, just past them, and past three doublings.
  for _, limit in ipairs({ 50, 401, 2000 }) do
    limits.setmaxstack(limit)
    for i, pair in ipairs(loops) do
      for _, extra in ipairs({ false, true }) do
        local fast, cells = deep(pair[1], extra), deep(pair[2], extra)
        local edge = math.floor(limit / 2)
        while edge > 0 and not pcall(match, cells, ("("):rep(edge)) do edge = edge - 1 end
        for depth = edge - 3, edge + 2 do
          for _, tail in ipairs(tails) do
            local subject = ("("):rep(depth) .. tail
            local f = { pcall(match, fast, subject) }
            local c = { pcall(match, cells, subject) }
            local where = string.format("limit %d, loop %d, depth %d%s, %s", limit, i, depth,
                                        extra and " and a choice" or "", show(tail))
            if pair.errors_only and f[1] and c[1] then f, c = { true }, { true } end
            lu.assertEquals(show(f), show(c), where)
          end
        end
      end
    end
  end
end

-- Entries past the frame's are garbage on every way out: an error, an
-- error inside a match-time capture's own deep match, a coroutine; later
-- matches start with a stack of their own.
function TestStackLimit:test_deep_matches_on_every_way_out()
  limits.setmaxstack(5000)
  local inner_calls = 0
  local reenter = P"<" * Cmt(P(true), function(s, i)
    inner_calls = inner_calls + 1
    local ok, r = pcall(match, parens, nest(4000))
    assert(ok and r == 8002, tostring(r))
    lu.assertStrContains(error_of("inner", match, parens, nest(5000)), PENDING)
    return true
  end)
  local outer = P{ "(" * V(1) * ")" + reenter } * -1
  for round = 1, 3 do
    lu.assertEquals(match(outer, ("("):rep(3000) .. "<" .. (")"):rep(3000)), 6002)
    lu.assertStrContains(error_of("round " .. round, match, parens, nest(6000)), PENDING)
    local co = coroutine.create(function(n) return match(parens, nest(n)) end)
    lu.assertEquals({ coroutine.resume(co, 4998) }, { true, 9998 })
    local ok, msg = coroutine.resume(coroutine.create(function() return match(parens, nest(4999)) end))
    lu.assertFalse(ok)
    lu.assertStrContains(msg, PENDING)
  end
  lu.assertEquals(inner_calls, 3)
  collectgarbage()
  lu.assertEquals(match(parens, nest(4998)), 9998)
end

-- Captures and the values of match-time captures above the working slots
-- stay right when the entries move.
function TestStackLimit:test_captures_across_growth()
  limits.setmaxstack(3000)
  local g = P{ "(" * V(1) * ")" + Ct(C"1" * Cmt(P(true), function() return true, "v", nil end)) } * -1
  local subject = nest(2500)
  local t = match(Ct(C(g) * Cp()), subject)
  lu.assertEquals(t[1], subject)
  lu.assertEquals(t[2], { "1", "v" })
  lu.assertEquals(t[3], #subject + 1)
end

-- -- The budget ------------------------------------------------------------------------

TestBudget = {}
TestBudget.tearDown = restore_defaults

local exponential = P{ "S", S = P"a" * V"S" * "b" + P"a" * V"S" * "c" + P"" }
local refuse = function() return false end

-- Backtracks are counted as failures that resume at a pending choice: a
-- match-time capture that fails before each byte makes one per byte, and
-- the loop two more at the end.
function TestBudget:test_count_of_backtracks()
  local p = (Cmt(P(true), refuse) + 1)^0
  for _, n in ipairs({ 0, 1, 10, 1000 }) do
    local subject = ("x"):rep(n)
    limits.setbudget(n + 2)
    lu.assertEquals(match(p, subject), n + 1, "budget " .. (n + 2))
    limits.setbudget(n + 1)
    lu.assertStrContains(error_of("budget " .. (n + 1), match, p, subject), BUDGET)
  end
  -- A match without backtracking runs under the smallest budget.
  limits.setbudget(1)
  lu.assertEquals(match(C(R"az"^1) * ";", ("word"):rep(1000) .. ";"), ("word"):rep(1000))
end

function TestBudget:test_message()
  limits.setbudget(100)
  local msg = error_of("expo", match, exponential, ("a"):rep(30))
  lu.assertStrContains(msg, "match budget exceeded (100 backtracks)")
end

-- Grammars whose work grows exponentially with the subject end with the
-- budget's error on a long subject and match a short one within it.
function TestBudget:test_adversarial_grammars()
  local inner = P{ "S", S = P"a" * V"S" * "b" + P"a" * V"S" * "c" + P"" }
  local cases = {
    { "two choices that share a prefix", exponential },
    { "three alternatives", P{ "S", S = P"a" * V"S" * "b" + P"a" * V"S" * "c" + P"a" * V"S" * "d" + P"" } },
    { "nested choices", P{ "S", S = V"A" * "x" + V"A" * "y" + P"", A = P"a" * V"S" * "b" + P"a" * V"S" } },
    { "nested repetitions with predicates", P{ "S", S = (#(P"a" * V"S" * "!") + P"a" * V"S" * "?")^-1 * (P"a"^1 * -P"b")^0 } },
    { "predicates that parse twice", P{ "S", S = P"a" * #(V"S" * "x") * V"S" + P"a" * V"S" + P"" } },
    { "match-time re-entrance", P{ "S", S = P"a" * Cmt(V"S", function(s, i) return match(inner, s, i) ~= nil and i end) * "b"
                                          + P"a" * V"S" * "c" + P"" } },
  }
  for _, c in ipairs(cases) do
    limits.setbudget(nil)
    local short = match(c[2], ("a"):rep(4))
    lu.assertNotIsNil(short, c[1] .. " matches a short subject")
    limits.setbudget(20000)
    lu.assertEquals(match(c[2], ("a"):rep(4)), short, c[1] .. " within the budget")
    -- (Subjects shallow enough for the default stack.)
    for _, n in ipairs({ 40, 60, 90 }) do
      lu.assertStrContains(error_of(c[1] .. " on " .. n, match, c[2], ("a"):rep(n)), BUDGET)
    end
  end
end

-- A match that a match-time capture runs draws from the outer match's
-- budget: each inner match fits, the sum does not.
function TestBudget:test_inner_matches_draw_from_the_outer_budget()
  local inner = ("a"):rep(8)  -- 510 backtracks
  local runs = 0
  local outer = (Cmt(1, function()
    runs = runs + 1
    return match(exponential, inner) ~= nil
  end))^0
  limits.setbudget(5000)
  lu.assertStrContains(error_of("outer", match, outer, ("x"):rep(100)), BUDGET)
  lu.assertEquals(runs, 10)
  -- An inner error that the capture's function catches leaves the outer
  -- match nothing either.
  local caught
  local catching = Cmt(1, function()
    caught = select(2, pcall(match, exponential, ("a"):rep(30)))
    return true
  end) * (Cmt(P(true), refuse) + 1)^0
  lu.assertStrContains(error_of("catching", match, catching, "xyz"), BUDGET)
  lu.assertStrContains(caught, BUDGET)
  -- Matches after those, and after an error raised by a capture's
  -- function, start with the whole budget again.
  local failing = Cmt(1, function() match(exponential, inner) error("stop") end)
  lu.assertStrContains(error_of("failing", match, failing, "x"), "stop")
  for _ = 1, 3 do lu.assertEquals(match(exponential, ("a"):rep(11)), 1) end
  -- Without a budget a capture's matches have none either.
  limits.setbudget(nil)
  runs = 0
  lu.assertEquals(match(outer, ("x"):rep(100)), 101)
  lu.assertEquals(runs, 100)
end

-- A match keeps the budget it opened with, and its error names that budget,
-- whatever a match-time capture sets meanwhile; the next match opens with the
-- new setting.
function TestBudget:test_a_match_keeps_the_budget_it_opened_with()
  local cases = {
    { "off", nil },
    { "smaller", 5 },
    { "larger", 1e6 },
  }
  for _, c in ipairs(cases) do
    limits.setbudget(1000)
    local p = Cmt(P"", function() limits.setbudget(c[2]) return true end) * exponential
    local msg = error_of(c[1], match, p, ("a"):rep(30))
    lu.assertStrContains(msg, "match budget exceeded (1000 backtracks)", false, c[1])
    lu.assertEquals(limits.getbudget(), c[2], c[1])
  end
  limits.setbudget(5)
  lu.assertStrContains(error_of("next", match, exponential, ("a"):rep(30)),
                       "match budget exceeded (5 backtracks)")
end

-- The budget belongs to the state: a coroutine's matches have it too, and
-- turning it off gives the ordinary results back.
function TestBudget:test_coroutines_and_off()
  limits.setbudget(1000)
  local co = coroutine.create(function() return match(exponential, ("a"):rep(20)) end)
  local ok, msg = coroutine.resume(co)
  lu.assertFalse(ok)
  lu.assertStrContains(msg, BUDGET)
  limits.setbudget(0)
  lu.assertEquals(match(exponential, ("a"):rep(12)), 1)
end

T.run()
