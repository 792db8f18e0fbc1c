-- Repetition p^n: the span layout for one-character sets, the test loop for
-- bodies that can fail only at their head, the choice loop for all others,
-- the test run and the choice run for bounded repetition; the empty-loop
-- check, the size limit for exponents of any size, and the optimizer passes
-- that run over the loops.

local T = require "support"
local q = T.quarn
local P, V, S, R, C, Cp = q.P, q.V, q.S, q.R, q.C, q.Cp
local match = q.match

-- -- Helpers ------------------------------------------------------------------

local env = T.env()

-- rows: { pattern code, subject, expected... }: every value match returns.
local function check_matches(rows) T.check_results(rows, env) end
-- rows: { code, text the error message must contain }.
local function check_errors(rows) T.check_errors(rows, env) end

local PRELUDE = "local P, V, S, R, C, Cp = quarn.P, quarn.V, quarn.S, quarn.R, quarn.C, quarn.Cp\n"

-- rows: { expression, expected listing lines }.
local function check_listings(rows) T.check_listings(rows, PRELUDE) end

-- -- Layouts ----------------------------------------------------------------

TestRepetitionListing = {}

-- One-character sets repeat through one span.
function TestRepetitionListing:test_span()
  check_listings {
    { "P'a'^3", { "[]", "00: char 'a'-> FAIL", "01: char 'a'-> FAIL", "02: char 'a'-> FAIL",
      "03: span [(61)]", "12: end " } },
    { "P'a'^0", { "[]", "00: span [(61)]", "09: end " } },
    { "P(1)^0", { "[]", "00: span [(00-ff)]", "09: end " } },
    { "S'ab'^1", { "[]", "00: set [(61-62)]-> FAIL", "09: span [(61-62)]", "18: end " } },
  }
end

-- Bodies that can fail only at their head loop through a test.
function TestRepetitionListing:test_test_loop()
  check_listings {
    { "C(P'a')^0", { "[]", "00: char 'a'-> 3", "01: fullcapture simple(n = 1)  (off = 0)",
      "02: jmp -> 0", "03: end " } },
    { "(P'a' * P'b'^0)^2", { "[]",
      "00: char 'a'-> FAIL", "01: span [(62)]",
      "10: char 'a'-> FAIL", "11: span [(62)]",
      "20: char 'a'-> 31", "21: span [(62)]",
      "30: jmp -> 20", "31: end " } },
    { "P(2)^1", { "[]", "00: any * 2-> FAIL", "01: any * 2-> 3", "02: jmp -> 1", "03: end " } },
    -- the first copy's capture moves behind the second copy's check; the
    -- second copy's capture stays in front of the loop's test
    { "(P'a' * Cp())^2", { "[]",
      "00: char 'a'-> FAIL", "01: char 'a'-> FAIL",
      "02: emptycapture position(n = 1)  (off = 0)",
      "03: emptycapture position(n = 0)  (off = 0)",
      "04: char 'a'-> 7",
      "05: emptycapture position(n = 0)  (off = 0)",
      "06: jmp -> 4", "07: end " } },
  }
end

function TestRepetitionListing:test_choice_loop()
  check_listings {
    { "P'ab'^0", { "[]", "00: choice -> 4 (0)", "01: char 'a'-> FAIL", "02: char 'b'-> FAIL",
      "03: partial_commit -> 1", "04: end " } },
    { "P'ab'^2", { "[]", "00: char 'a'-> FAIL", "01: char 'b'-> FAIL",
      "02: char 'a'-> FAIL", "03: char 'b'-> FAIL", "04: choice -> 8 (0)",
      "05: char 'a'-> FAIL", "06: char 'b'-> FAIL", "07: partial_commit -> 5", "08: end " } },
    { "P(false)^0", { "[]", "00: choice -> 3 (0)", "01: fail ", "02: partial_commit -> 1",
      "03: end " } },
    -- a reference fails outside a grammar, so the body is accepted
    { "V'x'^0", { "[1 = x  ]", "00: choice -> 3 (0)", "01: open_call -> 1",
      "02: partial_commit -> 1", "03: end " } },
    -- the jump that closes the first alternative lands on the jump that
    -- closes the choice, and is threaded to the loop's back edge
    { "((P'x' * (P'ab' + 'cd')) + 'zz')^0", { "[]",
      "00: choice -> 11 (0)", "01: char 'x'-> 8", "02: char 'a'-> 5", "03: char 'b'-> FAIL",
      "04: jmp -> 10", "05: char 'c'-> FAIL", "06: char 'd'-> FAIL", "07: jmp -> 10",
      "08: char 'z'-> FAIL", "09: char 'z'-> FAIL", "10: partial_commit -> 1", "11: end " } },
  }
end

function TestRepetitionListing:test_test_run()
  check_listings {
    { "P'a'^-2", { "[]", "00: char 'a'-> 2", "01: char 'a'-> 2", "02: end " } },
    { "P(1)^-2", { "[]", "00: any * 1-> 2", "01: any * 1-> 2", "02: end " } },
    { "P'a'^-1", { "[]", "00: char 'a'-> 1", "01: end " } },
  }
end

function TestRepetitionListing:test_choice_run()
  check_listings {
    { "P'ab'^-2", { "[]", "00: char 'a'-> 7", "01: choice -> 7 (1)", "02: char 'b'-> FAIL",
      "03: partial_commit -> 4", "04: char 'a'-> FAIL", "05: char 'b'-> FAIL",
      "06: commit -> 7", "07: end " } },
    { "P'ab'^-1", { "[]", "00: char 'a'-> 4", "01: choice -> 4 (1)", "02: char 'b'-> FAIL",
      "03: commit -> 4", "04: end " } },
    -- a set head: the choice lies 9 cells further on
    { "(S'xy' * 'z')^-1", { "[]", "00: set [(78-79)]-> 12", "09: choice -> 12 (1)",
      "10: char 'z'-> FAIL", "11: commit -> 12", "12: end " } },
    -- an any head of count 3: the choice backs up 3 characters
    { "(P(3) * 'x')^-1", { "[]", "00: any * 3-> 4", "01: choice -> 4 (3)",
      "02: char 'x'-> FAIL", "03: commit -> 4", "04: end " } },
    { "P(true)^-1", { "[]", "00: choice -> 2 (0)", "01: commit -> 2", "02: end " } },
    { "P(true)^-3", { "[]", "00: choice -> 4 (0)", "01: partial_commit -> 2",
      "02: partial_commit -> 3", "03: commit -> 4", "04: end " } },
    -- no jump threading for bounded repetition
    { "((P'x' * (P'ab' + 'cd')) + 'zz')^-1", { "[]",
      "00: choice -> 11 (0)", "01: char 'x'-> 8", "02: char 'a'-> 5", "03: char 'b'-> FAIL",
      "04: jmp -> 7", "05: char 'c'-> FAIL", "06: char 'd'-> FAIL", "07: jmp -> 10",
      "08: char 'z'-> FAIL", "09: char 'z'-> FAIL", "10: commit -> 11", "11: end " } },
  }
end

-- -- Matching ---------------------------------------------------------------

TestRepetitionMatch = {}

function TestRepetitionMatch:test_at_least_n()
  check_matches {
    { "P'a'^3", "aa", nil },
    { "P'a'^3", "aaa", 4 },
    { "P'a'^3", "aaaaab", 6 },
    { "P'a'^0", "", 1 },
    { "P'a'^0", "baa", 1 },
    { "P'a'^0", "aab", 3 },
    { "P(1)^0", "hello", 6 },
    { "S'ab'^1", "abbac", 5 },
    { "S'ab'^1", "c", nil },
    { "P'ab'^0", "ababa", 5 },
    { "P'ab'^0", "x", 1 },
    { "P'ab'^2", "ab", nil },
    { "P'ab'^2", "ababa", 5 },
    { "P'ab'^2", "ababab", 7 },
    { "P(2)^1", "abcde", 5 },
    { "P(2)^1", "a", nil },
    { "(P'a' * P'b'^0)^2", "abbaab", 7 },
    { "(P'a' * P'b'^0)^2", "abb", nil },
    { "P(false)^0", "x", 1 },
    { "P(false)^1", "x", nil },
    { "((P'x' * (P'ab' + 'cd')) + 'zz')^0", "xabzzxcdq", 9 },
    { "((P'x' * (P'ab' + 'cd')) + 'zz')^0", "xazz", 1 },
    -- repetitions are never given back
    { "P'a'^0 * 'a'", "aaa", nil },
    { "P'ab'^0 * 'ab'", "abab", nil },
    -- an exponent given as a numeric string
    { "P'a'^'2'", "aaa", 4 },
    -- loops hold one backtrack entry, however many times they run
    { "P'ab'^0", ("ab"):rep(5000), 10001 },
    { "(P'a' + 'bc')^0", ("abc"):rep(5000), 15001 },
  }
end

function TestRepetitionMatch:test_at_most_n()
  check_matches {
    { "P'a'^-2", "aaa", 3 },
    { "P'a'^-2", "b", 1 },
    { "P'a'^-1", "", 1 },
    { "P(1)^-2", "abc", 3 },
    { "P(1)^-2", "", 1 },
    { "P'ab'^-2", "abac", 3 },
    { "P'ab'^-2", "ababab", 5 },
    { "P'ab'^-2", "a", 1 },
    { "P(true)^-1", "x", 1 },
    { "(P(3) * 'x')^-1", "abcx", 5 },
    { "(P(3) * 'x')^-1", "abcy", 1 },
    { "(P(3) * 'x')^-1", "ab", 1 },
    { "(S'xy' * 'z')^-1", "yz", 3 },
    { "(S'xy' * 'z')^-1", "xa", 1 },
    { "((P'x' * (P'ab' + 'cd')) + 'zz')^-1", "xcdxab", 4 },
  }
end

-- Captures in repeated bodies are kept for every complete repetition.
function TestRepetitionMatch:test_captures_in_loops()
  check_matches {
    { "(P'a' * Cp())^2", "aaab", 2, 3, 4 },
    { "(P'a' * Cp())^2", "a", nil },
    { "C(P'a')^0", "aab", "a", "a" },
    { "C(P'ab')^0", "ababa", "ab", "ab" },
    { "C(P'ab')^-2", "ababab", "ab", "ab" },
    { "(Cp() * 'ab')^1 * 'c'", "ababc", 1, 3 },
  }
end

-- -- Errors and size limits -------------------------------------------------

TestRepetitionErrors = {}

function TestRepetitionErrors:test_empty_loop()
  check_errors {
    { "P(true)^0", "loop body may accept empty string" },
    { "P(true)^5", "loop body may accept empty string" },
    { "(P'a' + P(true))^0", "loop body may accept empty string" },
    { "(P'a' + P'b'^0)^0", "loop body may accept empty string" },
    { "(P'a'^-1)^0", "loop body may accept empty string" },
    { "(P'a'^0)^0", "loop body may accept empty string" },
    { "(P'ab'^0)^1", "loop body may accept empty string" },
    { "(-P'a')^0", "loop body may accept empty string" },
    { "(-P'ab')^0", "loop body may accept empty string" },
    { "(#P'a')^0", "loop body may accept empty string" },
    { "P(-1)^0", "loop body may accept empty string" },
    { "span('ab')^0", "loop body may accept empty string" },
    { "span('')^2", "loop body may accept empty string" },
  }
  -- bounded repetition cannot loop
  check_matches {
    { "P(true)^-5", "", 1 },
    { "(P'a' + P(true))^-2", "aaa", 3 },
    { "(-P'a')^-1", "b", 1 },
  }
end

function TestRepetitionErrors:test_bad_operands()
  check_errors {
    { "P'a'^'x'", "number expected" },
    { "P'a'^{}", "number expected" },
    { "2^P'a'", "number expected" },
    -- the exponent is read before the pattern is converted
    { "getmetatable(P'a').__pow(nil, 'x')", "number expected" },
    { "getmetatable(P'a').__pow(nil, 2)", "pattern expected" },
  }
end

-- The largest layouts hold 32755 cells.
function TestRepetitionErrors:test_size_boundaries()
  check_matches {
    { "P'a'^32746", ("a"):rep(32746), 32747 },
    { "P'a'^32746", ("a"):rep(32745), nil },
    { "P'ab'^16375", ("ab"):rep(16376), 32753 },
    { "P'ab'^16375", ("ab"):rep(16374), nil },
    { "(P'a' * P'b'^0)^3274", ("a"):rep(3275), 3276 },
    { "P'a'^-32755", ("a"):rep(40000), 32756 },
    { "P'ab'^-10918", ("ab"):rep(11000), 21837 },
    { "P(true)^-32754", "x", 1 },
  }
  check_errors {
    { "P'a'^32747", "pattern too big" },
    { "P'ab'^16376", "pattern too big" },
    { "(P'a' * P'b'^0)^3275", "pattern too big" },
    { "P'a'^-32756", "pattern too big" },
    { "P'ab'^-10919", "pattern too big" },
    { "P(true)^-32755", "pattern too big" },
    -- the size is checked before the empty-loop check
    { "(P'a' + P(true))^16375", "loop body may accept empty string" },
    { "(P'a' + P(true))^16376", "pattern too big" },
  }
end

-- No exponent makes a layout wrap around to a size that fits.
function TestRepetitionErrors:test_huge_exponents()
  local bases = { "P'a'", "P'ab'", "(P'a' * P'b'^0)", "P(false)", "(P'a' + P(true))", "S'xy'" }
  local exponents = {
    "(2^31 - 1)", "2^31", "(2^32 + 1)", "(2^32 + 2)", "2^53", "2^62",
    "-(2^31 - 1)", "-2^31", "-(2^32 + 1)", "-(2^32 + 2)", "-2^53", "-2^62", "-2^63",
  }
  local rows = {}
  for _, b in ipairs(bases) do
    for _, e in ipairs(exponents) do rows[#rows + 1] = { b .. "^" .. e, "pattern too big" } end
  end
  -- an empty body takes two cells for any count: the loop check refuses it
  for _, e in ipairs { "(2^31 - 1)", "2^31", "2^62" } do
    rows[#rows + 1] = { "P(true)^" .. e, "loop body may accept empty string" }
  end
  for _, e in ipairs { "-(2^31 - 1)", "-2^31", "-(2^32 + 1)", "-2^62", "-2^63" } do
    rows[#rows + 1] = { "P(true)^" .. e, "pattern too big" }
  end
  check_errors(rows)
end

T.run()
