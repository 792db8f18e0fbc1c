-- Regression tests for faults found by fuzzing (tests/fuzz/fuzz_calls.cpp)
-- and by the sanitizer and valgrind runs of the test suite.  Each test
-- names the fault it guards against.  Some faults are reads of memory that
-- no one wrote: a normal build usually gets away with them, and the test
-- then fails under `make test-asan` or `make test-valgrind`, which is where
-- it has to pass too.
local T = require "support"
local quarn = T.quarn
local lu = T.lu

local P, V = quarn.P, quarn.V

local show = T.show

-- Runs match(pattern, subject) for every case; `results` lists
-- {subject, expected} pairs, expected being nil when the match fails.
-- `build` makes the pattern, so that an error while building is reported
-- with the case.
local function check_matches(cases)
  for _, case in ipairs(cases) do
    local ok, pattern = pcall(case.build)
    if not ok then
      lu.fail(string.format("%s: building failed: %s", case.name, tostring(pattern)))
    end
    for _, pair in ipairs(case.results) do
      local subject, expected = pair[1], pair[2]
      local got = quarn.match(pattern, subject)
      if got ~= expected then
        lu.fail(string.format("%s: match(p, %s) gave %s, expected %s",
                              case.name, show(subject), show(got), show(expected)))
      end
    end
  end
end

TestRegressions = {}

-- The grammar verifier, on reaching a failing instruction of a rule, checks
-- whether the cell before it is the back commit of a predicate, which takes
-- a walk of the program from cell 0.  Cell 0 of the grammar (the call of the initial
-- rule) used to be written only after verification, so the walk read an
-- unwritten cell: under the sanitizers "index 190 out of bounds for type
-- 'const uint8_t[23]'" in cell_count (0xbe is ASan's fill byte for new
-- memory), under valgrind "use of uninitialised value" in
-- begins_instruction; a garbage cell whose cell count is 0 or negative would
-- have hung the verifier.  Found by the fuzzer within seconds; the minimized
-- input was quarn.C{a = quarn.P(false)} (a grammar without an initial rule:
-- the rules are verified before that is noticed).
--   quarn.P{quarn.P(false)}
function TestRegressions:test_verifier_does_not_read_the_unwritten_first_cell()
  check_matches {
    { name = "P{P(false)}", build = function() return P{ P(false) } end,
      results = { { "", nil }, { "a", nil } } },
    { name = "P{P'a' * false}", build = function() return P{ P"a" * false } end,
      results = { { "a", nil }, { "ab", nil } } },
    { name = "P{#P'a' * 1}", build = function() return P{ #P"a" * 1 } end,
      results = { { "a", 2 }, { "ab", 2 }, { "b", nil } } },
    { name = "P{'s', s = V't' + false, t = 'y'}",
      build = function() return P{ "s", s = V"t" + false, t = P"y" } end,
      results = { { "y", 2 }, { "x", nil } } },
  }
  local ok, err = pcall(quarn.C, { a = P(false) })
  lu.assertFalse(ok, "C{a = P(false)} has no initial rule but was accepted")
  lu.assertStrContains(tostring(err), "initial rule not defined in given grammar")
end

T.run()
