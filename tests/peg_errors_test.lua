-- quarn.peg: mistakes in grammar texts.  Every broken text raises one
-- error that names the line and column in the text, what was expected and
-- what was found there, or the rule or name concerned.
local T = require "support"
local lu = T.lu
local q = T.quarn
local peg = require "quarn.peg"

local defs = { five = 5, f = print, t = {}, p = q.P"x", empty = {}, lr = { q.V(1) } }

-- A literal one cell longer than a pattern may be.
local HUGE = "'" .. ("x"):rep(32755) .. "'"

-- A chain of n rules r1 .. rn, each written by `shape` from its number and
-- the next, and a rule r(n+1) that consumes a character.
local function chain(shape, n)
  local lines = {}
  for i = 1, n do lines[i] = shape:format(i, i + 1) end
  lines[n + 1] = ("r%d <- 'z'"):format(n + 1)
  return table.concat(lines, "\n")
end
local TOO_DEEP = "grammar:401:1: grammar nests too deeply: rule 'r1' calls rules 400 deep "
  .. "before consuming input, and stops at rule 'r401'"

-- { text, the whole message }
local CASES = {
  -- syntax
  { "S <- 'a'\n  / B\nB <- 'b' / )", "grammar:3:12: expected an expression after '/', found ')'" },
  { "S <- 'a' (", "grammar:1:11: expected an expression after '(', found the end of the text" },
  { "S <- ('a'", "grammar:1:10: expected ')' to close '(' at 1:6, found the end of the text" },
  { "S <- ('a' ]", "grammar:1:11: unexpected character ']'" },
  { "S <- <'a' }", "grammar:1:11: expected '>' to close '<' at 1:6, found '}'" },
  { "S <- <~'a'", "grammar:1:11: expected '>' to close '<~' at 1:6, found the end of the text" },
  { "S <- {'a'\n\n", "grammar:3:1: expected '}' to close '{' at 1:6, found the end of the text" },
  { "S <- $(1, 2", "grammar:1:12: expected ')' to close '(' at 1:7, found the end of the text" },
  { "S <- $(1,)", "grammar:1:10: expected a value after ',', found ')'" },
  { "S <- 'a' <-", "grammar:1:10: expected a new rule or the end of the text, found '<-'" },
  { "S <- 'a'\n  T <-", "grammar:2:7: expected an expression after '<-', found the end of the text" },
  { "S <-\nT <- 'x'", "grammar:2:1: expected an expression after '<-', found 'T'" },
  { "'a' / ", "grammar:1:7: expected an expression after '/', found the end of the text" },
  { "'a' - / 'b'", "grammar:1:7: expected an expression after '-', found '/'" },
  { "'a' )", "grammar:1:5: expected an operator or the end of the text, found ')'" },
  { "'a' S <- 'b'", "grammar:1:5: a rule definition cannot follow an expression without rules" },
  { "", "grammar:1:1: expected an expression, found the end of the text" },
  { "-- only a comment\n", "grammar:2:1: expected an expression, found the end of the text" },
  { "S <- &", "grammar:1:7: expected an expression after '&', found the end of the text" },
  { "S <- !!", "grammar:1:8: expected an expression after '!', found the end of the text" },
  { "S <- key:", "grammar:1:10: expected an expression after ':', found the end of the text" },
  { "S <- 'a'^", "grammar:1:10: expected a whole number after '^', found the end of the text" },
  { "S <- 'a'^x", "grammar:1:10: expected a whole number after '^', found 'x'" },
  { "S <- 'a'^-1.5", "grammar:1:11: expected a whole number after '-', found '1.5'" },
  { "S <- 'a' ->", "grammar:1:12: expected a name or a string after '->', found the end of the text" },
  { "S <- 'a' -> 3", "grammar:1:13: expected a name or a string after '->', found '3'" },
  { "S <- 'a' ~> 'x'", "grammar:1:13: expected a name after '~>', found 'x'" },
  { "S <- 'a' =>", "grammar:1:12: expected a name after '=>', found the end of the text" },
  { "S <- $", "grammar:1:7: expected a value after '$', found the end of the text" },
  { "S <- $/", "grammar:1:7: expected a value after '$', found '/'" },
  { "S <- =", "grammar:1:7: expected a group name after '=', found the end of the text" },
  { "S <- @", "grammar:1:7: expected an argument number from 1 to 32767 after '@', found the end of the text" },
  { "S <- @0", "grammar:1:7: expected an argument number from 1 to 32767 after '@', found '0'" },
  { "S <- @32768", "grammar:1:7: expected an argument number from 1 to 32767 after '@', found '32768'" },
  { "S <- 1.5", "grammar:1:6: a count of characters must be a whole number" },
  -- nesting: the parser and the builder recurse once per level
  { ("("):rep(201) .. "'a'" .. (")"):rep(201), "grammar:1:201: expression nested more than 200 levels deep" },
  { ("!"):rep(300) .. "'a'", "grammar:1:200: expression nested more than 200 levels deep" },
  { "'a'" .. ("?"):rep(300), "grammar:1:103: expression nested more than 200 levels deep" },
  { "S <- " .. ("<"):rep(250) .. "." .. (">"):rep(250), "grammar:1:206: expression nested more than 200 levels deep" },
  -- characters, literals and classes
  { "S <- `", "grammar:1:6: unexpected character '`'" },
  { "S <- 'a' \226\134\146 'b'", "grammar:1:10: unexpected character '\226\134\146'" },
  { "S <- # a comment", "grammar:1:17: expected an expression after '<-', found the end of the text" },
  { "S <- 'a' / // a comment\nT <- 'b' / )",
    "grammar:2:12: expected an expression after '/', found ')'" },
  { "S <- 'x\n'", "grammar:1:6: unfinished string" },
  { "S <- \"abc", "grammar:1:6: unfinished string" },
  { "S <- 'a\\q'", "grammar:1:8: invalid escape '\\q'" },
  { "S <- 'a\\300'", "grammar:1:8: escape too large '\\300'" },
  { "S <- '\\xg0'", "grammar:1:7: expected two hexadecimal digits after '\\x'" },
  { "S <- [abc", "grammar:1:6: unfinished class '['" },
  { "S <- [abc\n  T <- ']'", "grammar:1:6: unfinished class '['" },
  { "S <- [*/%] x\nT <- ']'", "grammar:1:12: undefined rule 'x' (in rule 'S')" },
  { "S <- [*/%", "grammar:1:6: unfinished class '['" },
  { "S <- [z-a]", "grammar:1:7: empty range 'z-a' (its ends are out of order)" },
  { "S <- [a-%d]", "grammar:1:9: a range cannot end in a class" },
  { "S <- [%q", "grammar:1:6: unfinished class '['" },
  { "S <- %", "grammar:1:6: expected a class letter after '%', found the end of the text" },
  { "S <- %z", "grammar:1:6: expected a class letter after '%', found 'z'" },
  -- rules and names
  { "S <- 'a' S\nS <- 'b'", "grammar:2:1: rule 'S' is defined twice (first at 1:1)" },
  { "S <- valu", "grammar:1:6: undefined rule 'valu' (in rule 'S')" },
  { "S <- A\nA <- 'a' B", "grammar:2:10: undefined rule 'B' (in rule 'A')" },
  { "'a' valu", "grammar:1:5: undefined name 'valu' (not a rule, not in defs)" },
  { "S <- 'a' -> g", "grammar:1:13: 'g' is missing from defs (in rule 'S')" },
  { "S <- 'a' ~> g", "grammar:1:13: 'g' is missing from defs (in rule 'S')" },
  { "S <- 'a' => g", "grammar:1:13: 'g' is missing from defs (in rule 'S')" },
  { "S <- $missing", "grammar:1:7: 'missing' is missing from defs (in rule 'S')" },
  { "S <- 'a' -> five",
    "grammar:1:10: '->' needs a function, a table or a string, and 'five' in defs is a number (in rule 'S')" },
  { "S <- 'a' ~> t", "grammar:1:10: '~>' needs a function, and 't' in defs is a table (in rule 'S')" },
  { "S <- 'a' => p", "grammar:1:10: '=>' needs a function, and 'p' in defs is a userdata (in rule 'S')" },
  -- what the library refuses, at the place in the text
  { "S <- ('a'?)*", "grammar:1:12: loop body may accept empty string (in rule 'S')" },
  { "('a'?)*", "grammar:1:7: loop body may accept empty string" },
  { "S <- 'x'\nT <- ('a' / !'b')+", "grammar:2:18: loop body may accept empty string (in rule 'T')" },
  { "S <- A*\nA <- 'a'?", "grammar:1:1: possible infinite loop in rule 'S'" },
  -- a pattern too big, at the expression that makes it so
  { "<" .. HUGE .. ">", "grammar:1:1: pattern too big" },
  { "S <- !" .. HUGE, "grammar:1:6: pattern too big (in rule 'S')" },
  { "S <- 'a' / &" .. HUGE, "grammar:1:12: pattern too big (in rule 'S')" },
  { "S <- 'a'\nT <- {" .. HUGE .. "}", "grammar:2:6: pattern too big (in rule 'T')" },
  { "S <- " .. HUGE .. " -> 'x'", "grammar:1:32764: pattern too big (in rule 'S')" },
  { "S <- k: " .. HUGE, "grammar:1:6: pattern too big (in rule 'S')" },
  { "S <- <~" .. HUGE .. ">", "grammar:1:6: pattern too big (in rule 'S')" },
  -- a value of defs that is no pattern, by its name
  { "S <- 'a' empty", "grammar:1:10: 'empty' in defs is not a pattern: empty grammar (in rule 'S')" },
  { "'a' / lr", "grammar:1:7: 'lr' in defs is not a pattern: rule '1' is left recursive" },
  -- rules that call one another deeper than the library checks
  { chain("r%d <- 'k' / r%d", 500), TOO_DEEP },
  { chain("r%d <- 'a'? r%d", 2000), TOO_DEEP },
  { chain("r%d <- r%d", 401), TOO_DEEP },
  { chain("r%d <- <r%d> $1", 700), TOO_DEEP },
}

TestGrammarErrors = {}

function TestGrammarErrors:test_broken_texts()
  local failures = {}
  for _, c in ipairs(CASES) do
    local ok, msg = pcall(peg.compile, c[1], defs)
    if ok then
      failures[#failures + 1] = string.format("%q compiled, expected %q", c[1], c[2])
    elseif msg ~= c[2] then
      failures[#failures + 1] = string.format("%q\n  expected %q\n  got      %q", c[1], c[2], msg)
    end
  end
  T.report(failures)
end

-- Which rule the library verifies first depends on the order in which Lua
-- visits the rule table, and the library names that rule: whichever it is,
-- the message points at its definition.
function TestGrammarErrors:test_library_errors_point_at_the_rule_they_name()
  local cases = {
    { "S <- A\nA <- S 'x'", "is left recursive" },
    { "S <- A / B\nA <- 'a'\nB <- C 'x'\nC <- B", "is left recursive" },
    { "S <- 'x' / A\n  A <- B\n  B <- A", "is left recursive" },
    { "S <- A B\nA <- 'a'\nB <- C*\nC <- 'c'?", "possible infinite loop in" },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local where, n = {}, 0
    for line in (c[1] .. "\n"):gmatch("(.-)\n") do
      n = n + 1
      local indent, name = line:match("^(%s*)(%u) <%-")
      if name then where[name] = n .. ":" .. (#indent + 1) end
    end
    local ok, msg = pcall(peg.compile, c[1])
    msg = tostring(msg)
    local rule = msg:match(c[2] .. " rule '(%u)'") or msg:match("rule '(%u)' " .. c[2])
    if ok or rule == nil or msg:sub(1, #("grammar:" .. where[rule] .. ":"))
                              ~= "grammar:" .. where[rule] .. ":" then
      failures[#failures + 1] = string.format("%q: got %s", c[1], tostring(msg))
    end
  end
  T.report(failures)
end

-- Texts put together at random from pieces of the notation: each one
-- compiles, or raises a grammar error at a line and column inside the text;
-- what compiles, parse runs to a result or to an error of the library
-- whose message does not point into quarn.peg.
function TestGrammarErrors:test_random_texts()
  local pieces = { "S", "A", "x", "_", "<-", "@", "@1", "@0", "'a'", '"b"', "''", "[a-z]",
    "[^a]", "%d", "%", ".", "3", "0", "1.5", "(", ")", "()", "<", ">", "<~", "{", "}", "/",
    "-", "->", "~>", "=>", "*", "+", "?", "^", "^2", "^-1", "&", "!", ":", "=", "$", "$(",
    ",", "nil", "true", "f", "t", "--c\n", "\n", " ", "k:", "=k", "'\\", "[", "]", "\\",
    "#", "1", "2", "S <-", "\nA <-", "@A <-", "!.", "'\\n'", "[%a_]" }
  local rdefs = { f = function(...) return ... end, t = {}, x = q.P"x" }
  local seed = 12345
  local function pick(n) seed = (seed * 16807) % 2147483647 return seed % n + 1 end
  local failures = {}
  for _ = 1, 20000 do
    local parts = {}
    for j = 1, pick(12) do parts[j] = pieces[pick(#pieces)] end
    local text = table.concat(parts, pick(2) == 1 and " " or "")
    local ok, p = pcall(peg.compile, text, rdefs)
    if not ok then
      local line, col = tostring(p):match("^grammar:(%d+):(%d+): ")
      local lines = select(2, text:gsub("\n", "")) + 1
      if not line or tonumber(line) > lines or tonumber(col) < 1 or p:find("peg.lua", 1, true) then
        failures[#failures + 1] = string.format("%q: %s", text, tostring(p))
      end
    else
      for _, subject in ipairs { "", "ab1x", "S" } do
        local good, err = pcall(peg.parse, p, subject)
        if not good and tostring(err):find("peg.lua", 1, true) then
          failures[#failures + 1] = string.format("parse(%q, %q): %s", text, subject, tostring(err))
        end
      end
    end
    if #failures >= 10 then break end
  end
  T.report(failures)
end

-- The same with the forms of other notations among the pieces, with and
-- without the porting option, and with trees: nothing a text can say
-- reaches an error inside quarn.peg.
function TestGrammarErrors:test_random_texts_with_ported_forms()
  local pieces = { "S", "A", "i", "x", "<-", "\226\134\144", "@", "~", "'a'", "'b'i", "''i",
    "[a-z]", "[\\u00e9-\\u00ff]", "'\\u{41}'", "'\\101'", "[%q%]", "%whitespace", "%d", ".",
    "(", ")", "{", "}", "{2}", "{2,}", "{,3}", "{1,2}", "{3,1}", "<", ">", "/", "-", "->",
    "*", "+", "?", "!", "&", ":", ",", "# c\n", "// c\n", "\n", " ", "L(", "L(X) <-",
    "L(X, Y) <-", "X", "'n' <-", "S \"s\" <-", "\nA <-", "@A <-", "~A <-", "!.", "f", "A A" }
  local rdefs = { f = function(...) return ... end, x = q.P"x" }
  local seed = 4242
  local function pick(n) seed = (seed * 16807) % 2147483647 return seed % n + 1 end
  local option_sets = { {}, { port = true }, { ast = true }, { port = true, ast = true, whole = false } }
  local failures = {}
  for _ = 1, 20000 do
    local parts = {}
    for j = 1, pick(12) do parts[j] = pieces[pick(#pieces)] end
    local text = table.concat(parts, pick(2) == 1 and " " or "")
    local options = option_sets[pick(#option_sets)]
    local ok, p = pcall(peg.compile, text, rdefs, options)
    if not ok then
      local line, col = tostring(p):match("^grammar:(%d+):(%d+): ")
      local lines = select(2, text:gsub("\n", "")) + 1
      if not line or tonumber(line) > lines or tonumber(col) < 1 or p:find("peg.lua", 1, true) then
        failures[#failures + 1] = string.format("%q: %s", text, tostring(p))
      end
    else
      for _, subject in ipairs { "", "ab1x", "S", "\195\169a" } do
        for _, run in ipairs { peg.parse, peg.trace } do
          local good, err = pcall(run, p, subject)
          if not good and tostring(err):find("peg.lua", 1, true) then
            failures[#failures + 1] = string.format("%q on %q: %s", text, subject, tostring(err))
          end
        end
      end
    end
    if #failures >= 10 then break end
  end
  T.report(failures)
end

-- A chain of calls one shorter than the limit compiles and matches.
function TestGrammarErrors:test_the_deepest_chain_that_compiles()
  lu.assertEquals(q.match(peg.compile(chain("r%d <- 'k' / r%d", 400)), "z"), 2)
  lu.assertEquals(q.match(peg.compile(chain("r%d <- r%d", 400)), "z"), 2)
end

-- Mistakes in the arguments of parse and trace are raised at their caller,
-- as quarn.match raises its own.
function TestGrammarErrors:test_argument_errors_name_the_function_and_the_caller()
  local g = peg.compile("'a'")
  local here = debug.getinfo(1, "S").short_src
  local cases = {
    { "parse", function() local r = peg.parse(g, {}) return r end,
      "bad argument #2 to 'parse' (string expected, got table)" },
    { "trace", function() local r = peg.trace(g, nil) return r end,
      "bad argument #2 to 'trace' (string expected, got nil)" },
    { "parse", function() local r = peg.parse(g, "a", {}) return r end,
      "bad argument #3 to 'parse' (number expected, got table)" },
    { "trace", function() local r = peg.trace(g, "a", "x") return r end,
      "bad argument #3 to 'trace' (number expected, got string)" },
    { "match", function() local r = q.match(g, {}) return r end,
      "bad argument #2 to 'match' (string expected, got table)" },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local ok, msg = pcall(c[2])
    local want = "^" .. here:gsub("%p", "%%%0") .. ":%d+: " .. c[3]:gsub("%p", "%%%0") .. "$"
    if ok or not tostring(msg):find(want) then
      failures[#failures + 1] = string.format("%s: expected %s at %s, got %s", c[1], c[3], here,
                                              tostring(msg))
    end
  end
  T.report(failures)
end

function TestGrammarErrors:test_bad_arguments()
  T.assert_error("compile(nil)", "bad argument #1 to 'compile' (string expected, got nil)",
                 peg.compile, nil)
  T.assert_error("compile(text, 5)", "bad argument #2 to 'compile' (table expected, got number)",
                 peg.compile, "'a'", 5)
  -- a pattern built with the constructors is reported too (tests/report_test.lua)
  T.assert_error("parse of a grammar table", "bad argument #1 to 'parse' (grammar text or a pattern expected)",
                 peg.parse, { q.P"a" }, "a")
  T.assert_error("trace of a number", "bad argument #1 to 'trace' (grammar text or a pattern expected)",
                 peg.trace, 5, "a")
  T.assert_error("trace_to without a function", "bad argument #1 to 'trace_to' (function expected, got string)",
                 peg.trace_to, "x", q.P"a", "a")
  T.assert_error("trace_to of a number", "bad argument #2 to 'trace_to' (grammar text or a pattern expected)",
                 peg.trace_to, print, 5, "a")
  T.assert_error("trace_to of a table subject", "bad argument #3 to 'trace_to' (string expected, got table)",
                 peg.trace_to, print, q.P"a", {})
  -- grammar text given to parse directly is compiled, and its mistakes
  -- raised like compile's
  T.assert_error("parse of broken text", "grammar:1:7: expected an expression after '/'",
                 peg.parse, "'a' / ", "a")
end

T.run()
