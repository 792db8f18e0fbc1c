-- match: its results, the starting position in every form, argument errors,
-- the limit of pending choices and calls, zero bytes in subjects and rule
-- references met outside a grammar.
local T = require "support"
local lu = T.lu
local q = T.quarn
local P, S, V, match = q.P, q.S, q.V, q.match

local rep = string.rep

local ENV = T.env()
local show = T.show

local function check_matches(cases) T.check_matches(cases, ENV) end
local function check_errors(cases) T.check_errors(cases, ENV) end

-- Results --------------------------------------------------------------------------

TestMatchResults = {}

function TestMatchResults:test_position_after_the_match_or_nil()
  check_matches {
    { "P'a'", "ab", 2 },
    { "P'a'", "b", nil },
    { "P'a'", "", nil },
    { "P(true)", "", 1 },
    { "P(false)", "", nil },
    { "P'ab'", "ab", 3 },
    { "P(2)", "abc", 3 },
    { "P'b'", "ab", 3, 2 },
    { "P'b'", "ab", nil, 1 },
    -- A number subject is read as its string.
    { "P'12'", 12, 3 },
    { "P'1.5'", 1.5, 4 },
  }
end

function TestMatchResults:test_exactly_one_result()
  lu.assertEquals(select("#", match(P'a', 'a')), 1)
  lu.assertEquals(select("#", match(P'a', 'b')), 1)
  lu.assertEquals(select("#", match(P'a', 'a', 1, 'extra', 'values')), 1)
end

function TestMatchResults:test_method_form()
  local p = P'ab'
  lu.assertEquals(p:match('abc'), 3)
  lu.assertEquals(p:match('xab', 2), 4)
  lu.assertNil(p:match('xab', 1))
end

-- Starting positions --------------------------------------------------------------

TestStartingPositions = {}

-- On 'abc', each init and the 1-based position at which matching starts.
local STARTS = {
  { nil, 1 }, { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 }, { 5, 4 }, { 10, 4 },
  { 0, 4 }, { -1, 3 }, { -2, 2 }, { -3, 1 }, { -4, 1 }, { -10, 1 },
  -- Numeric strings are numbers.
  { "2", 2 }, { "-1", 3 }, { " 3 ", 3 },
  -- Numbers far beyond any subject: never narrowed to 32 bits, saturated
  -- beyond the integer range, NaN read as 0.
  { 2^31 - 1, 4 }, { 2^31, 4 }, { 2^32 - 1, 4 }, { 2^32, 4 }, { 2^32 + 1, 4 },
  { 2^32 + 2, 4 }, { 2^53, 4 }, { 2^63, 4 }, { 2^64 + 1, 4 }, { 1e300, 4 },
  { 1 / 0, 4 }, { 0 / 0, 4 },
  { -(2^31), 1 }, { -(2^32) + 1, 1 }, { -(2^32) - 1, 1 }, { -(2^32) - 3, 1 },
  { -(2^53), 1 }, { -(2^63), 1 }, { -(2^64), 1 }, { -1e300, 1 }, { -1 / 0, 1 },
}

function TestStartingPositions:test_every_rule()
  local failures = {}
  local subject = "abc"
  for _, c in ipairs(STARTS) do
    local init, start = c[1], c[2]
    local probes = {
      -- the empty match reports the starting position itself
      { "P(true)", P(true), start },
      -- one character is there unless the start is the end
      { "P(1)", P(1), start <= 3 and start + 1 or nil },
      -- the character at the start
      { "S'abc'", S'abc', start <= 3 and start + 1 or nil },
      { "P(-1)", P(-1), start == 4 and 4 or nil },
    }
    for _, pr in ipairs(probes) do
      local ok, got = pcall(match, pr[2], subject, init)
      if not ok then got = "error: " .. tostring(got) end
      if got ~= pr[3] then
        failures[#failures + 1] = string.format("match(%s, 'abc', %s): expected %s, got %s",
          pr[1], show(init), show(pr[3]), show(got))
      end
    end
    -- The character found at the start is the one at that position.
    if start <= 3 then
      local ch = subject:sub(start, start)
      local got = match(P(ch), subject, init)
      if got ~= start + 1 then
        failures[#failures + 1] = string.format("match(P%q, 'abc', %s): expected %d, got %s",
          ch, show(init), start + 1, show(got))
      end
    end
  end
  if #failures > 0 then lu.fail(table.concat(failures, "\n")) end
end

function TestStartingPositions:test_empty_subject()
  for _, init in ipairs { 1, 0, -1, 2, 2^32 + 1, -(2^32) - 1, 1e300, -1e300 } do
    lu.assertEquals(match(P(true), "", init), 1, "init " .. tostring(init))
    lu.assertNil(match(P(1), "", init), "init " .. tostring(init))
  end
end

function TestStartingPositions:test_explicit_nil_init_with_more_arguments()
  lu.assertEquals(match(P'a', 'abc', nil, 'x', 'y'), 2)
  lu.assertEquals(match(P(true), 'abc', nil, 'x'), 1)
end

-- Argument errors ------------------------------------------------------------------

TestArgumentErrors = {}

function TestArgumentErrors:test_messages()
  check_errors {
    { "match(P'a')", "bad argument #2" },
    { "match(P'a')", "string expected" },
    { "match(P'a', nil)", "string expected" },
    { "match(P'a', {})", "string expected" },
    { "match(P'a', true)", "string expected" },
    { "match(P'a', 'a', 'x')", "bad argument #3" },
    { "match(P'a', 'a', 'x')", "number expected" },
    { "match(P'a', 'a', {})", "number expected" },
    { "match(P'a', 'a', true)", "number expected" },
    { "match(nil, 'a')", "bad argument #1" },
    { "match(nil, 'a')", "pattern expected" },
    { "match()", "pattern expected" },
    { "match(io.stdout, 'a')", "pattern expected" },
    { "match(coroutine.create(function() end), 'a')", "pattern expected" },
  }
end

-- Pending choices and calls ---------------------------------------------------------

TestPendingLimit = {}

-- k and-predicates around 'a': k choices pending while 'a' is matched.
local function nested_predicates(k)
  local p = P'a'
  for _ = 1, k do p = #p end
  return p
end

-- k levels of ('a' * inner) + 'a': the choice of each level is pending while
-- the levels inside it run.
local function nested_choices(k)
  local p = P'a'
  for _ = 1, k do p = P'a' * p + 'a' end
  return p
end

-- k not-predicates of not-predicates: -(-(...)), each a pending choice.
local function nested_negations(k)
  local p = P'ab'
  for _ = 1, k do p = -p end
  return p
end

function TestPendingLimit:test_399_pending_run_and_400_raise()
  local subject = rep("a", 500)
  lu.assertEquals(match(nested_predicates(399), subject), 1)
  lu.assertEquals(match(nested_choices(399), subject), 401)
  -- 399 negations of 'ab' on 'ab': an odd number of negations fails.
  lu.assertNil(match(nested_negations(399), "ab"))
  lu.assertEquals(match(nested_negations(398), "ab"), 1)
  for name, p in pairs {
    predicates = nested_predicates(400),
    choices = nested_choices(400),
    negations = nested_negations(400),
  } do
    local ok, err = pcall(match, p, subject)
    lu.assertFalse(ok, name)
    lu.assertStrContains(tostring(err), "too many pending calls/choices", false, name)
  end
end

function TestPendingLimit:test_the_limit_counts_pending_entries_only()
  -- A pattern whose choices are pushed only as far as the subject reaches.
  local p = nested_choices(450)
  lu.assertEquals(match(p, rep("a", 100)), 101)
  lu.assertEquals(match(p, rep("a", 399) .. "b"), 400)
  -- Many choices one after another, each resolved before the next.
  local seq = P(true)
  for _ = 1, 1000 do seq = seq * (P'ab' + 'a') end
  lu.assertEquals(match(seq, rep("a", 1000)), 1001)
  -- After the error the library keeps working.
  lu.assertFalse(pcall(match, nested_predicates(400), "a"))
  lu.assertEquals(match(nested_predicates(10), "a"), 1)
end

-- Subject bytes ------------------------------------------------------------------------

TestSubjectBytes = {}

function TestSubjectBytes:test_zero_bytes_are_ordinary_characters()
  check_matches {
    { [[P'a\0b']], "a\0b", 4 },
    { [[P'a\0b']], "a\0c", nil },
    { [[P'a\0b']], "a", nil },
    { [[P'\0']], "", nil },
    { [[P'\0']], "\0", 2 },
    { [[P'\0\0']], "\0", nil },
    { "P(3)", "\0\0\0", 4 },
    { "P(3)", "\0\0", nil },
    { "P(-1)", "\0", nil },
    { [[S'\0x']], "\0", 2 },
    { [[P'x' * '\0' * 'y']], "x\0y\0", 4 },
    { [[P'\0']], "x\0", 3, 2 },
    { [[P'\0' + 'x']], "\0", 2 },
  }
end

function TestSubjectBytes:test_bytes_above_127()
  check_matches {
    { [[P'\233']], "\233", 2 },
    { [[P'\255\128']], "\255\128", 3 },
    { [[P'\255']], "\127", nil },
    { "P(2)", "\200\201", 3 },
    { [[S'\200\255']], "\255", 2 },
  }
end

-- Rule references outside a grammar ----------------------------------------------------

TestRuleReferenceOutsideGrammar = {}

function TestRuleReferenceOutsideGrammar:test_messages()
  check_errors {
    { "match(V'x', '')", "reference to rule 'x' outside a grammar" },
    { "match(V(5), 'abc')", "reference to rule '5' outside a grammar" },
    { "match(V(1.5), 'abc')", "reference to rule '1.5' outside a grammar" },
    { "match(V(true), 'abc')", "reference to rule <a boolean> outside a grammar" },
    { "match(V({}), 'abc')", "reference to rule <a table> outside a grammar" },
    { "match(P'a' * V'y', 'a')", "reference to rule 'y' outside a grammar" },
    -- After a merge the reference names its own key.
    { "match(V'x' * V'y', '')", "reference to rule 'x' outside a grammar" },
    { "match((P'a' * V'x') + (P'b' * V'y'), 'b')", "reference to rule 'y' outside a grammar" },
    { "match(V'y' - V'x', '')", "reference to rule 'x' outside a grammar" },
    { "match(V'x' - (P'z' * V'y'), '')", "reference to rule 'x' outside a grammar" },
  }
  -- Never reached: no error.
  check_matches {
    { "P'a' * V'y'", "b", nil },
    { "P'b' + P'a' * V'y'", "b", 2 },
  }
end

-- Cases that need later parts of the library -------------------------------------------

TestWithRepetition = {}

function TestWithRepetition:test_repetition_does_not_accumulate_entries()
  check_matches {
    { "P'ab'^0", rep("ab", 1000), 2001 },
    { "(P'ab' + 'ac')^0", rep("abac", 600) .. "x", 2401 },
    { "(P'a' * P(-1) + P'a')^0", rep("a", 1000), 1001 },
  }
end

TestWithCaptures = {}

function TestWithCaptures:test_extra_arguments_reach_argument_captures()
  lu.assertEquals(match(q.Carg(1), "x", 1, "first", "second"), "first")
  lu.assertEquals(match(q.Carg(2), "x", nil, "first", "second"), "second")
  lu.assertEquals({ match(q.Carg(2) * q.Carg(1), "x", 1, 10, 20) }, { 20, 10 })
end

T.run()
