-- Grammars: rule references (V), the compilation of rule tables into one
-- program, rule resolution and labels, the grammar size limits, tail calls,
-- nested grammars and the verifier that refuses left recursion and loops
-- that could run without consuming input.
--
-- The order in which lua_next visits a table differs between Lua 5.1 and
-- LuaJIT, and it decides where each rule lands in the program and which rule
-- an error names.  Listings are therefore taken of single-rule grammars, or
-- the child process reports its own traversal order and the expected listing
-- is built for that order; messages that name a rule are derived from the
-- traversal order of the very table that was compiled.

local T = require "support"
local lu = T.lu
local q = T.quarn
local P, V, S, R = q.P, q.V, q.S, q.R
local match = q.match

-- -- Helpers ------------------------------------------------------------------

local function big(n) return ("a"):rep(n) end

local env = T.env { big = big, K = {}, q_type = q.type }

local show = T.show
local error_of = T.error_of

-- rows: { code, expected value }; `code` is an expression.
local function check_values(rows)
  local failures = {}
  for _, row in ipairs(rows) do
    local code, expected = row[1], row[2]
    local ok, got = pcall(T.eval, code, env)
    if not ok then
      failures[#failures + 1] = string.format("%s: raised %s, expected %s",
        code, show(got), show(expected))
    elseif got ~= expected then
      failures[#failures + 1] = string.format("%s: got %s, expected %s",
        code, show(got), show(expected))
    end
  end
  T.report(failures)
end

-- rows: { pattern code, subject, expected result of match }.
local function check_matches(rows) T.check_matches(rows, env) end
-- rows: { code, text the error message must contain }.
local function check_errors(rows) T.check_errors(rows, env) end

local PRELUDE = "local P, V, S, R = quarn.P, quarn.V, quarn.S, quarn.R\n"

local lines = T.lines

-- rows: { expression, expected listing lines }.
local function check_listings(rows) T.check_listings(rows, PRELUDE) end

-- Numbered listing lines from a list of instruction texts.
local function numbered(texts)
  local out = {}
  for i, text in ipairs(texts) do out[i] = string.format("%02d: %s", i - 1, text) end
  return out
end

-- The first key, in the traversal order of t, whose value is a pattern: the
-- rule that the compiler verifies first.
local function first_rule_key(t)
  for k, v in next, t do
    if q.type(v) == "pattern" then return k end
  end
end

-- -- Rule references --------------------------------------------------------

TestRuleReference = {}

function TestRuleReference:test_v_makes_a_pattern()
  lu.assertEquals(q.type(V"x"), "pattern")
  lu.assertEquals(q.type(V(false)), "pattern")
  lu.assertEquals(q.type(V({})), "pattern")
end

function TestRuleReference:test_v_refuses_nil()
  check_errors {
    { "V()", "non-nil value expected" },
    { "V(nil)", "non-nil value expected" },
  }
end

function TestRuleReference:test_listing()
  check_listings {
    { "V'x'", { "[1 = x  ]", "00: open_call -> 1", "01: end " } },
    { "V(7)", { "[1 = 7  ]", "00: open_call -> 1", "01: end " } },
  }
end

-- A reference run outside a grammar fails at run time, naming the rule key
-- found through its (possibly shifted) environment index.
function TestRuleReference:test_outside_a_grammar()
  check_errors {
    { "match(V'x', '')", "reference to rule 'x' outside a grammar" },
    { "match(V(5), 'abc')", "reference to rule '5' outside a grammar" },
    { "match(V(true), '')", "reference to rule <a boolean> outside a grammar" },
    { "match(V(false), '')", "reference to rule <a boolean> outside a grammar" },
    { "match(V(K), '')", "reference to rule <a table> outside a grammar" },
    { "match(P'a' * V'x', 'a')", "reference to rule 'x' outside a grammar" },
    { "match(V'x'^0, 'a')", "reference to rule 'x' outside a grammar" },
    -- the grammar's environment holds 'S'; the reference's key moves to index 2
    { "match(P{'S', S = P'a' * V'S' + 'b'} * V'x', 'ab')",
      "reference to rule 'x' outside a grammar" },
  }
  -- a path that fails before the reference never reaches it
  check_values {
    { "match(P'a' * V'x', 'b')", nil },
  }
end

-- -- Compiling tables -------------------------------------------------------

TestGrammarCompile = {}

-- A table stands wherever a pattern is accepted.
function TestGrammarCompile:test_table_anywhere()
  check_values {
    { "match(P{P'a'}, 'ab')", 2 },
    { "match({P'a' * 'b'}, 'abc')", 3 },
    { "match({P'a'}, 'b')", nil },
    { "match(P'x' * {P'a'}, 'xa')", 3 },
    { "match({P'a'} * P'x', 'ax')", 3 },
    { "match(P'x' + {P'a'}, 'a')", 2 },
    { "match({P'a'} + P'x', 'x')", 2 },
    { "match(P(1) - {P'a'}, 'a')", nil },
    { "match(P(1) - {P'a'}, 'b')", 2 },
    { "q_type(P{P'a'})", "pattern" },
  }
end

function TestGrammarCompile:test_initial_rule_and_keys()
  check_matches {
    -- rule 1 is the initial rule by default
    { "P{P'a' * V(2), P'b'}", "ab", 3 },
    { "P{P'a' * V(2), P'b'}", "b", nil },
    -- a number in entry 1 names the initial rule
    { "P{2, P'x', P'y'}", "x", 2 },
    { "P{2, P'x', P'y'}", "y", nil },
    -- a string key '1' with a string value is the initial-rule entry too
    { "P{['1'] = 'S', S = P's'}", "s", 2 },
    -- the number 2 and the string '2' are different rules
    { "P{V(2), [2] = P'a', ['2'] = P'b'}", "a", 2 },
    { "P{V(2), [2] = P'a', ['2'] = P'b'}", "b", nil },
    { "P{V'2', [2] = P'a', ['2'] = P'b'}", "b", 2 },
    -- keys of any type
    { "P{V(true) * V(2.5) * V(K) * V(false), [true] = P'a', [2.5] = P'b', [K] = P'c', [false] = P'd'}",
      "abcd", 5 },
    { "P{5, [5] = P'n'}", "n", 2 },
    { "P{'S', S = V'A' * V'B', A = P'a', B = P'b'}", "ab", 3 },
    { "P{'S', S = V'A' * V'B', A = P'a', B = P'b'}", "ba", nil },
  }
end

-- With two initial-rule entries, the one visited last wins.
function TestGrammarCompile:test_last_initial_entry_wins()
  local t = { [1] = "A", ["1"] = "B", A = P"a", B = P"b" }
  local winner
  for k, v in next, t do
    if tonumber(k) == 1 and type(v) == "string" then winner = v end
  end
  local g = P(t)
  local loser = winner == "A" and "B" or "A"
  lu.assertEquals(match(g, winner:lower()), 2, "initial rule " .. winner)
  lu.assertNil(match(g, loser:lower()), "rule " .. loser .. " is not initial")
end

function TestGrammarCompile:test_grammar_is_not_changed()
  local rule = P"a" * V"S" + "b"
  local t = { "S", S = rule }
  local g = P(t)
  lu.assertEquals(t[1], "S")
  lu.assertIs(t.S, rule)
  lu.assertEquals(match(g, "aab"), 4)
  lu.assertEquals(match(P(t), "ab"), 3)
end

-- -- Listings ---------------------------------------------------------------

TestGrammarListing = {}

function TestGrammarListing:test_single_rule_grammars()
  check_listings {
    { "P{P'a'}", { "[]",
      "00: call -> 2", "01: jmp -> 4", "02: char 'a'-> FAIL", "03: ret ", "04: end " } },
    -- print converts a table itself
    { "{P'a'}", { "[]",
      "00: call -> 2", "01: jmp -> 4", "02: char 'a'-> FAIL", "03: ret ", "04: end " } },
    -- an empty rule is only its return
    { "P{P(true)}", { "[]",
      "00: call -> 2", "01: jmp -> 3", "02: ret ", "03: end " } },
    -- a reference that ends its rule becomes a jump (tail call)
    { "P{'S', S = P'a' * V'S'}", { "[1 = S  ]",
      "00: call -> 2", "01: jmp -> 5", "02: char 'a'-> FAIL", "03: jmp -> 2",
      "04: ret ", "05: end " } },
    -- the reference is followed by a jump to the return: still a tail call
    { "P{'S', S = P'a' * V'S' + 'b'}", { "[1 = S  ]",
      "00: call -> 2", "01: jmp -> 7", "02: char 'a'-> 5", "03: jmp -> 2",
      "04: jmp -> 6", "05: char 'b'-> FAIL", "06: ret ", "07: end " } },
    -- a reference followed by more code is a call
    { "P{'S', S = '(' * V'S' * ')' + P(true)}", { "[1 = S  ]",
      "00: call -> 2", "01: jmp -> 8", "02: char '('-> 7", "03: choice -> 7 (1)",
      "04: call -> 2", "05: char ')'-> FAIL", "06: commit -> 7", "07: ret ",
      "08: end " } },
    -- the jump that closes the first alternative lands on the tail call and
    -- is threaded to the rule's start
    { "P{'S', S = (P'ab' + 'cd') * V'S'}", { "[1 = S  ]",
      "00: call -> 2", "01: jmp -> 9", "02: char 'a'-> 5", "03: char 'b'-> FAIL",
      "04: jmp -> 2", "05: char 'c'-> FAIL", "06: char 'd'-> FAIL", "07: jmp -> 2",
      "08: ret ", "09: end " } },
  }
end

-- A compiled grammar is copied whole, as a rule or as an operand.
function TestGrammarListing:test_grammar_inside_patterns()
  check_listings {
    { "P{P{'S', S = P'a' * V'S' + 'b'}}", { "[1 = S  ]",
      "00: call -> 2", "01: jmp -> 10", "02: call -> 4", "03: jmp -> 9",
      "04: char 'a'-> 7", "05: jmp -> 4", "06: jmp -> 8", "07: char 'b'-> FAIL",
      "08: ret ", "09: ret ", "10: end " } },
    { "P{'S', S = P'a' * V'S' + 'b'} * V'x'", { "[1 = S  2 = x  ]",
      "00: call -> 2", "01: jmp -> 7", "02: char 'a'-> 5", "03: jmp -> 2",
      "04: jmp -> 6", "05: char 'b'-> FAIL", "06: ret ", "07: open_call -> 2",
      "08: end " } },
  }
end

-- Runs `tablecode` in a child, which reports the traversal order of its
-- rules and prints the grammar.  `layout(pos, total)` gives, from the rules'
-- start cells, the expected instruction texts in front of the rules and the
-- texts of each rule's body; the bodies follow in the traversal order, then
-- the end.
local function check_ordered_listing(tablecode, sizes, envline, layout)
  local code = PRELUDE .. "local t = " .. tablecode .. "\n" .. [[
local order = {}
for k, v in next, t do
  if quarn.type(v) == 'pattern' then order[#order + 1] = tostring(k) end
end
io.write(table.concat(order, ' '), '\n')
quarn.print(t)
]]
  local out = T.listing(code)
  local orderline, listing = out:match("^([^\n]*)\n(.*)$")
  lu.assertNotNil(orderline, "child output: " .. out)
  local pos, total = {}, 2
  local order = {}
  for name in orderline:gmatch("%S+") do
    order[#order + 1] = name
    pos[name] = total
    total = total + sizes[name]
  end
  local head, body = layout(pos, total)
  local texts = {}
  for _, t in ipairs(head) do texts[#texts + 1] = t end
  for _, name in ipairs(order) do
    for _, t in ipairs(body[name]) do texts[#texts + 1] = t end
  end
  texts[#texts + 1] = "end "
  local expected = lines({ envline, unpack(numbered(texts)) })
  lu.assertEquals(listing, expected,
    "print(" .. tablecode .. ") with rule order " .. orderline)
end

-- The example grammar: S is a call to A followed by a tail call to B.
function TestGrammarListing:test_three_rule_grammar()
  check_ordered_listing("{'S', S = V'A' * V'B', A = P'a', B = P'b'}",
    { S = 3, A = 2, B = 2 }, "[1 = A  2 = B  ]",
    function(pos, total)
      lu.assertEquals(total, 9)
      return { "call -> " .. pos.S, "jmp -> " .. total }, {
        S = { "call -> " .. pos.A, "jmp -> " .. pos.B, "ret " },
        A = { "char 'a'-> FAIL", "ret " },
        B = { "char 'b'-> FAIL", "ret " },
      }
    end)
end

-- The initial call is threaded through a rule that is only a tail call.
function TestGrammarListing:test_initial_call_threaded()
  check_ordered_listing("{'A', A = V'B', B = P'b'}",
    { A = 2, B = 2 }, "[1 = B  ]",
    function(pos, total)
      lu.assertEquals(total, 6)
      return { "call -> " .. pos.B, "jmp -> " .. total }, {
        A = { "jmp -> " .. pos.B, "ret " },
        B = { "char 'b'-> FAIL", "ret " },
      }
    end)
end

-- -- Errors and their order -------------------------------------------------

TestGrammarErrors = {}

function TestGrammarErrors:test_entry_errors()
  check_errors {
    { "P{P'a', x = 'abc'}", "invalid field in grammar" },
    { "P{x = 5}", "invalid field in grammar" },
    { "P{x = true}", "invalid field in grammar" },
    { "P{x = {P'a'}}", "invalid field in grammar" },
    { "P{x = print}", "invalid field in grammar" },
    { "P{P'a', 'b'}", "invalid field in grammar" },
    { "P{[2] = 'b'}", "invalid field in grammar" },
  }
end

function TestGrammarErrors:test_empty_grammar()
  check_errors {
    { "P{}", "empty grammar" },
    { "P{'S'}", "empty grammar" },
    { "P{1}", "empty grammar" },
    { "P{['1'] = 'S'}", "empty grammar" },
    { "match({}, '')", "empty grammar" },
    { "P'x' * {}", "empty grammar" },
    { "quarn.print({})", "empty grammar" },
  }
end

function TestGrammarErrors:test_initial_rule_not_defined()
  check_errors {
    { "P{'x', S = P'a'}", "initial rule not defined in given grammar" },
    { "P{S = P'a'}", "initial rule not defined in given grammar" },
    -- a rule under the string key '1' is not rule 1
    { "P{['1'] = P'a'}", "initial rule not defined in given grammar" },
    -- the string '5' does not name the rule with the number key 5
    { "P{'5', [5] = P'a'}", "initial rule not defined in given grammar" },
  }
end

function TestGrammarErrors:test_rule_not_defined()
  check_errors {
    -- found while the verifier follows the reference
    { "P{'S', S = V'x'}", "rule 'x' is not defined in given grammar" },
    { "P{V(5)}", "rule '5' is not defined in given grammar" },
    -- found when the references are resolved
    { "P{'S', S = 'a' * V'x'}", "rule 'x' is not defined in given grammar" },
    { "P{'S', S = 'a' * V(5)}", "rule '5' is not defined in given grammar" },
    { "P{'S', S = 'a' * V(true)}", "rule <a boolean> is not defined in given grammar" },
    { "P{'S', S = 'a' * V(K)}", "rule <a table> is not defined in given grammar" },
    -- the first unresolved reference in program order
    { "P{'S', S = 'a' * V'x' * V'y'}", "rule 'x' is not defined in given grammar" },
    { "P{'S', S = 'a' * V'y' + 'b' * V'x'}", "rule 'y' is not defined in given grammar" },
  }
end

-- Entry errors, then "empty grammar", then the verifier, then the initial
-- rule, then the resolution of references.
function TestGrammarErrors:test_order_of_checks()
  check_errors {
    { "P{'S', S = V'S', T = 'abc'}", "invalid field in grammar" },
    { "P{'x', S = V'S'}", "rule 'S' is left recursive" },
    { "P{'x', S = V'y'}", "rule 'y' is not defined in given grammar" },
    { "P{'x', S = 'a' * V'y'}", "initial rule not defined in given grammar" },
    { "P{'S', S = V'S', B = P(big(32752))}", "grammar too large" },
    { "P{'S', S = V'S', B = P(big(32751))}", "pattern too big" },
    { "P{'x', B = P(big(32751)), C = P'c'}", "pattern too big" },
  }
end

-- Two entry errors: the one met first in the traversal is reported.
function TestGrammarErrors:test_entry_errors_in_traversal_order()
  local t = { "S", S = P(big(32754)), T = "abc" }
  local expected
  for k in next, t do
    if k == "S" then expected = "grammar too large" break end
    if k == "T" then expected = "invalid field in grammar" break end
  end
  local err = error_of(function() return P(t) end)
  lu.assertNotNil(err, "no error")
  lu.assertStrContains(err, expected)
end

-- total = 2 + the cells of every rule with its end; 32756 is refused by the
-- allocation, more by the traversal.
function TestGrammarErrors:test_size_limits()
  check_errors {
    { "P{P(big(32753))}", "pattern too big" },
    { "P{P(big(32754))}", "grammar too large" },
    { "P{P(big(32755))}", "grammar too large" },
    { "P{'A', A = P(big(16000)), B = P(big(16752))}", "pattern too big" },
    { "P{'A', A = P(big(16000)), B = P(big(16753))}", "grammar too large" },
    { "P{'A', A = P(big(30000)), B = P(big(30000))}", "grammar too large" },
  }
  check_matches {
    { "P{P(big(32752))}", big(32752), 32753 },
    { "P{P(big(32752))}", big(32751), nil },
    { "P{'A', A = P(big(16000)) * V'B', B = P(big(16750))}", big(32750), 32751 },
  }
end

function TestGrammarErrors:test_too_many_rules()
  local t = { "r1" }
  for i = 1, 5000 do t["r" .. i] = P"a" end
  local err = error_of(function() return P(t) end)
  lu.assertNotNil(err, "a grammar of 5000 rules compiled")
  lu.assertStrContains(err, "grammar has too many rules")
  -- a thousand rules are fine
  local u = { "r1" }
  for i = 1, 999 do u["r" .. i] = P(string.char(97 + i % 26)) * V("r" .. (i + 1)) end
  u.r1000 = P"!"
  local s = {}
  for i = 1, 999 do s[i] = string.char(97 + i % 26) end
  lu.assertEquals(match(P(u), table.concat(s) .. "!"), 1001)
end

-- -- Verification -----------------------------------------------------------

TestGrammarVerifier = {}

function TestGrammarVerifier:test_left_recursive()
  check_errors {
    { "P{'S', S = V'S'}", "rule 'S' is left recursive" },
    { "P{'S', S = -P'x' * V'S'}", "rule 'S' is left recursive" },
    { "P{'S', S = #P'x' * V'S'}", "rule 'S' is left recursive" },
    { "P{'S', S = P'x'^-1 * V'S'}", "rule 'S' is left recursive" },
    { "P{'S', S = P'x'^0 * V'S'}", "rule 'S' is left recursive" },
    { "P{'S', S = P'xy'^0 * V'S'}", "rule 'S' is left recursive" },
    { "P{'S', S = (P'x' + P(true)) * V'S'}", "rule 'S' is left recursive" },
    { "P{'S', S = P'a' + V'S'}", "rule 'S' is left recursive" },
    { "P{'S', S = V'S' * 'x' + 'y'}", "rule 'S' is left recursive" },
    { "P{'S', S = -V'S' * 'x'}", "rule 'S' is left recursive" },
    { "P{'S', S = V'S'^-1}", "rule 'S' is left recursive" },
    { "P{'S', S = V'S'^0}", "rule 'S' is left recursive" },
    { "P{'S', S = quarn.span('ab') * V'S'}", "rule 'S' is left recursive" },
    -- labels of other key types
    { "P{P'a' * V(true), [true] = V(true)}", "rule <a boolean> is left recursive" },
    { "P{P'a' * V(5), [5] = V(5)}", "rule '5' is left recursive" },
    { "P{P'a' * V(5), [5] = P'b' + V(5)}", "rule '5' is left recursive" },
    -- through a rule that consumes nothing first
    { "P{P'a' * V'S', S = V'N' * V'S', N = P'n'^-1}", "rule 'S' is left recursive" },
  }
end

-- Mutual left recursion is reported for the rule verified first.
function TestGrammarVerifier:test_mutual_left_recursion()
  local cases = {
    function() return { "S", S = V"A", A = V"S" } end,
    function() return { "S", S = V"A" * "x", A = P"y"^0 * V"S" } end,
    function() return { "S", S = V"A" * "x", A = #P"y" * V"B", B = P"z"^-1 * V"S" } end,
  }
  for i, make in ipairs(cases) do
    local t = make()
    local key = first_rule_key(t)
    local expected = "rule '" .. key .. "' is left recursive"
    local err = error_of(function() return P(t) end)
    lu.assertNotNil(err, "case " .. i .. ": no error, expected " .. expected)
    lu.assertStrContains(err, expected, false, "case " .. i)
  end
end

function TestGrammarVerifier:test_possible_infinite_loop()
  check_errors {
    { "P{'S', S = V'A'^0, A = P'a'^-1}", "possible infinite loop in rule 'S'" },
    { "P{'S', S = V'A'^0, A = P(true)}", "possible infinite loop in rule 'S'" },
    { "P{'S', S = V'A'^1, A = P'a'^0}", "possible infinite loop in rule 'S'" },
    { "P{'S', S = V'A'^0, A = V'B', B = P'b'^0}", "possible infinite loop in rule 'S'" },
    { "P{'S', S = (V'A' + 'b')^0, A = P'a'^-1}", "possible infinite loop in rule 'S'" },
    { "P{'S', S = ('c' + V'A')^0, A = P'a'^-1}", "possible infinite loop in rule 'S'" },
    { "P{'S', S = P'x' * V'A'^0, A = P'a'^-1}", "possible infinite loop in rule 'S'" },
    { "P{'S', S = (P'x' * V'A'^0)^0, A = P'a'^-1}", "possible infinite loop in rule 'S'" },
    { "P{'S', S = V'A'^0, A = -P'a'}", "possible infinite loop in rule 'S'" },
    -- the loops are checked before the rule is walked for left recursion
    { "P{'S', S = V'A'^0 * V'S', A = P(true)}", "possible infinite loop in rule 'S'" },
    { "P{P'a' * V(true), [true] = V'n'^0, n = P(true)}",
      "possible infinite loop in rule <a boolean>" },
    { "P{P'a' * V(7), [7] = V'n'^0, n = P(true)}", "possible infinite loop in rule '7'" },
  }
end

-- Shapes the verifier must accept.
function TestGrammarVerifier:test_accepted_shapes()
  check_matches {
    { "P{'S', S = 'x' * V'S'}", "xxx", nil },
    { "P{'S', S = 'x' * V'S' + P(true)}", "xxxy", 4 },
    { "P{'S', S = 'a' * V'S'^0}", "aaab", 4 },
    { "P{'S', S = V'A'^0, A = P'a'}", "aaab", 4 },
    { "P{'S', S = V'A'^0, A = P'a' + P'bc'}", "abcab", 5 },
    { "P{'S', S = (V'A' * 'b')^0, A = P'a'^-1}", "abbabx", 6 },
    { "P{'S', S = V'A'^0, A = P'a' * V'B', B = P'b'^-1}", "aababb", 6 },
    { "P{'S', S = -V'A' * 'x', A = P'a'}", "x", 2 },
    { "P{'S', S = -V'A' * 'x', A = P'a'}", "a", nil },
    { "P{'S', S = #V'A' * P(1), A = P'a'}", "a", 2 },
    { "P{'S', S = #V'A' * P(1), A = P'a'}", "b", nil },
    { "P{'S', S = V'A' * V'S' + P(true), A = P'a'}", "aaab", 4 },
    -- a bounded repetition of a nullable rule cannot loop
    { "P{'S', S = V'A'^-3, A = P'a'^-1}", "aaaa", 4 },
  }
end

-- The pending stack holds 400 entries: R1 -> R2 -> ... -> R401 is 401
-- references deep when R1 is walked.
function TestGrammarVerifier:test_pending_stack()
  local function chain(refs)
    local t = { "R1" }
    for i = 1, refs do t["R" .. i] = V("R" .. (i + 1)) end
    t["R" .. (refs + 1)] = P"x"
    return t
  end
  local err = error_of(function() return P(chain(401)) end)
  lu.assertNotNil(err, "a chain of 401 references compiled")
  lu.assertStrContains(err, "too many pending calls/choices")
  local g = P(chain(400))
  lu.assertEquals(match(g, "x"), 2)
  lu.assertNil(match(g, "y"))
end

-- R_k = V(R_k+1) * 'x' + V(R_k+1): every rule reaches the next twice, so a
-- walk that went down each path anew would take 2^d steps.  A rule that
-- returned or failed once is not walked again.
local function choice_chain(g, d, last)
  for k = 1, d do
    local nxt = V("R" .. (k + 1))
    g["R" .. k] = nxt * "x" + nxt
  end
  g["R" .. (d + 1)] = last
  return g
end

-- k nested and-predicates around p: k more pending entries while p is walked.
local function nested_predicates(k, p)
  for _ = 1, k do p = #p end
  return p
end

function TestGrammarVerifier:test_rules_reached_on_many_paths()
  -- (matching such a grammar is exponential too unless every first
  -- alternative succeeds, so the subjects give each rule its 'x')
  local g = P(choice_chain({ "R1" }, 40, P"y"))
  lu.assertEquals(match(g, "y" .. ("x"):rep(40)), 42)
  lu.assertEquals(match(g, "y" .. ("x"):rep(41)), 42)
  -- a nullable end: every rule returns, on both paths
  g = P(choice_chain({ "R1" }, 40, P(true)))
  lu.assertEquals(match(g, ("x"):rep(45)), 41)
  -- errors below such a chain are still found, on the first path
  local err = error_of(function() return P(choice_chain({ "R1" }, 40, V"R1")) end)
  lu.assertStrContains(tostring(err), "is left recursive")
  err = error_of(function() return P(choice_chain({ "R1" }, 40, V"none")) end)
  lu.assertStrContains(tostring(err), "rule 'none' is not defined in given grammar")
  err = error_of(function()
    return P(choice_chain({ "R1" }, 40, (P(true) + V"R1")^0 * "y"))
  end)
  lu.assertNotNil(err, "a loop over a nullable rule was accepted")
end

-- A rule met again deep in the pending stack must still run out of entries
-- exactly where walking it anew would: D walks R1 first at the bottom of the
-- stack, then again under k predicates.  Without the first walk the verdict
-- for each k must be the same, and the sweep crosses the limit.  (Every walk
-- that goes deep meets R1 near the bottom first: D's own and S's.)
function TestGrammarVerifier:test_rule_met_again_deep_in_the_stack()
  local verdicts = {}
  for k = 320, 360 do
    local deep = nested_predicates(k, V"R1")
    local with_first = choice_chain({ "S", S = V"D", D = V"R1" * deep }, 30, P(true))
    local without = choice_chain({ "S", S = V"D", D = deep }, 30, P(true))
    local function verdict(g)
      local ok, err = pcall(P, g)
      return ok and "built" or tostring(err):gsub("^[^:]*:%d+: ", "")
    end
    local e1, e2 = verdict(with_first), verdict(without)
    lu.assertEquals(e1, e2, k .. " predicates")
    if e1 ~= "built" then lu.assertEquals(e1, "too many pending calls/choices") end
    verdicts[e1 == "built" and "built" or "refused"] = true
  end
  lu.assertTrue(verdicts.built and verdicts.refused, "the sweep does not cross the limit")
end

-- -- Tail calls and recursion -----------------------------------------------

TestGrammarRecursion = {}

function TestGrammarRecursion:test_tail_calls_need_no_stack()
  local g = P{ "S", S = P"a" * V"S" + "b" }
  lu.assertEquals(match(g, ("a"):rep(1000) .. "b"), 1002)
  lu.assertEquals(match(g, ("a"):rep(100000) .. "b"), 100002)
  lu.assertNil(match(g, ("a"):rep(1000)))
end

-- Each pending call takes one entry of the 400-entry backtrack stack, of
-- which the bottom entry and the initial call take two.
function TestGrammarRecursion:test_calls_are_bounded()
  local g = P{ "S", S = P"a" * V"S" * "c" + "b" }
  local function subject(n) return ("a"):rep(n) .. "b" .. ("c"):rep(n) end
  lu.assertEquals(match(g, subject(398)), 798)
  local err = error_of(function() return match(g, subject(399)) end)
  lu.assertNotNil(err, "399 pending calls did not fail")
  lu.assertStrContains(err, "too many pending calls/choices")
  err = error_of(function() return match(g, subject(100000)) end)
  lu.assertNotNil(err, "deep recursion did not fail")
  lu.assertStrContains(err, "too many pending calls/choices")
end

-- A compiled grammar used inside another keeps its own rules.
function TestGrammarRecursion:test_nested_grammars()
  env.inner = P{ "S", S = P"a" * V"S" + "b" }
  check_matches {
    { "P{'S', S = inner * V'T', T = P'c'}", "aabc", 5 },
    { "P{'S', S = inner * V'T', T = P'c'}", "aab", nil },
    { "P{'S', S = inner * V'T', T = P'c'}", "c", nil },
    { "P{'S', S = inner * inner}", "abb", 4 },
    { "P{'S', S = 'x' * inner * V'S' + 'y'}", "xabxby", 7 },
    { "P{P{P{inner}}}", "aaab", 5 },
  }
  check_errors {
    { "P{'T', T = inner * V'S'}", "rule 'S' is not defined in given grammar" },
  }
end

T.run()
