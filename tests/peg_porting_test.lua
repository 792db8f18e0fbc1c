-- quarn.peg: the forms of the notations grammars are ported from (comments
-- # and //, the arrow ←, empty alternatives, bounded repetition, 'text'i,
-- \u escapes, display names, automatic whitespace, rules with parameters,
-- left recursion) and the porting option, under which the forms that mean
-- something else here take their ported meaning.  Each case compiles a text
-- with options and checks all the results of match on a subject.
local T = require "support"
local lu = T.lu
local q = T.quarn
local peg = require "quarn.peg"

local PORT = { port = true }

local defs = {
  tonumber = tonumber,
  add = function(a, b) return a + b end,
  sub = function(a, b) return a - b end,
  pair = function(a, b) return "(" .. a .. "," .. b .. ")" end,
}

-- { text, options or false, subject, expected results... }: nil alone for
-- a failure.
local CASES = {
  -- comments: --, # and // to the end of the line
  { "S <- 'a' # one\n  / 'b' // two\n  / 'c' -- three", false, "c", 2 },
  { "# leading\nS <- 'a'", false, "a", 2 },
  { "'a' // 'b'", false, "ab", 2 },
  { "S <- [#/]+ # a class holds # and /", false, "#/#", 4 },
  { "S <- '#' '//'", false, "#//", 4 },
  { "S <- 'a' /* one\n two */ 'b' /**/", false, "ab", 3 },
  { "S <- '/*' [*/]", false, "/**", 4 },
  -- the arrow of Ford's notation
  { "S ← 'a' T\nT ← 'b'", false, "ab", 3 },
  -- an empty alternative ends a rule
  { "S <- 'a' /\nT <- 'b'", false, "x", 1 },
  { "S <- 'a' /", false, "a", 2 },
  { "S <- ('x' S /) 'y'", false, "xy", "error: expected an expression after '/', found ')'" },
  -- bounded repetition: {n,}, {n,m}, {,m} always
  { "S <- [a-f]{2,3}", false, "abcd", 4 },
  { "S <- [a-f]{2,3}", false, "a", nil },
  { "S <- 'x'{2,}", false, "xxxxx", 6 },
  { "S <- 'x'{2,}", false, "x", nil },
  { "S <- 'x'{,2} 'y'", false, "xxy", 4 },
  { "S <- 'x'{,2} 'y'", false, "xxxy", nil },
  { "S <- 'x'{0,0} 'y'", false, "y", 2 },
  { "S <- {<'x'>{1,2}}", false, "xxx", { "x", "x" } },
  -- {n} after an expression: a table capture without the porting option
  { "S <- [a-f] {2}", false, "abc", { } },
  { "S <- [a-f]{2}", PORT, "ab", 3 },
  { "S <- [a-f]{2}", PORT, "abc", nil },
  { "S <- {2}", PORT, "ab", { } },
  -- literals of either case, unless a rule or a name of defs is i
  { "S <- 'select'i ' ' 'FROM'i", false, "SeLeCt from", 12 },
  { "S <- 'a1-'i", false, "A1-", 4 },
  { "S <- 'a'i\ni <- 'q'", false, "aq", 3 },
  { "S <- 'a'i\ni <- 'q'", false, "A", nil },
  { "S <- 'a'i\ni <- 'q'", PORT, "A", 2 },
  { "S <- [a-c_]i+", false, "aBc_C", 6 },
  { "S <- [^a-c]i", false, "B", nil },
  { "S <- [^a-c]i", false, "d", 2 },
  { "S <- [x]i\ni <- 'q'", false, "xq", 3 },
  { "S <- [x]i\ni <- 'q'", PORT, "X", 2 },
  { [=[S <- [\u00e9a-b]i+]=], false, "aB\195\169A", 6 },
  -- \ddd is decimal; octal under the porting option
  { [[S <- '\101']], false, "e", 2 },
  { [[S <- '\101' '\0' [\60-\62]+]], PORT, "A\0001", 4 },
  { [[S <- '\377']], PORT, "\255", 2 },
  { [[S <- '\8']], PORT, "8", "error: invalid escape '\\8'" },
  -- \u escapes and classes of code points
  { [[S <- '\u00e9\u{1F600}']], false, "\195\169\240\159\152\128", 7 },
  { [[S <- [\u00C0-\u00FF]+ !.]], false, "\195\128\195\191", 5 },
  { [=[S <- [\u00C0-\u00FF]]=], false, "\195", nil },
  { [[S <- [a-z\u0400-\u04FF]+]], false, "a\208\180b", 5 },
  { [=[S <- [^\u00E9]]=], false, "\195\169", nil },
  { [=[S <- [^\u00E9]]=], false, "\195\168", 3 },
  { [=[S <- [\u00E9à]]=], false, "\195\160", 3 },
  -- a % in a class that is no class escape stands for itself
  { "S <- [+\\-*/%]+", false, "+-*/%", 6 },
  { "S <- [%q]+", false, "q%q", 4 },
  { "S <- [%]]", false, "]", 2 },
  -- display names
  { 'S <- num\nnum "number" <- [0-9]+', false, "42", 3 },
  -- automatic whitespace, skipped after literals and tokens and before the
  -- start, never inside a token
  { "S <- 'a' 'b' T\n@T <- [0-9]+ '.' [0-9]+\n%whitespace <- [ \\t]*", PORT,
    "  a  b 12.5  ", 14 },
  { "S <- 'a' 'b' T\n@T <- [0-9]+ '.' [0-9]+\n%whitespace <- [ \\t]*", PORT,
    " a b 12 .5", nil },
  { "S <- 'a' 'b'\n%whitespace <- ' '*", { port = true, whole = false }, " a b c", 6 },
  -- rules with parameters
  { "S <- List(<[a-z]+>, ',') !.\nList(I, D) <- I (D I)*", false, "ab,c,d", "ab", "c", "d" },
  { "S <- Paren(Paren('x'))\nParen(X) <- '(' X ')'", false, "((x))", 6 },
  { "S <- Pair(Word, Pair('<', '>'))\nPair(A, B) <- A B\nWord <- <[a-z]+>", false,
    "ab<>", "ab" },
  -- left recursion rewritten into loops
  { "E <- E '+' <[0-9]+> / E '-' <[0-9]+> / <[0-9]+>", false, "1+2-3", "1", "2", "3" },
  { "E <- (E '-' N) -> sub / (E '+' N) -> add / N\nN <- <[0-9]+> -> tonumber", false,
    "10-3-2+1", 6 },
  { "E <- (E ',' <[a-z]>) -> pair / <[a-z]>", false, "a,b,c", "((a,b),c)" },
  { "E <- (E '*' <'x'>) -> pair / E '+' <'y'> / <'z'>", false, "z*x+y*x",
    "((z,x),y)" },
  { "E <- E 'a' / 'b' / 'c'", false, "caa", 4 },
  -- ... also when the library names a rule that only calls one first
  { "S <- E ';'\nE <- E '+' <[0-9]> / <[0-9]>", false, "1+2;", "1", "2" },
  { "S <- '(' S ')' / L\nL <- M\nM <- M 'x' / 'y'", false, "((yxx))", 8 },
}

-- The results of compiling and matching a case, as a list, or {"error:
-- message"} when compile raises.
local function results_of(c)
  local ok, p = pcall(peg.compile, c[1], defs, c[2] or nil)
  if not ok then return { n = 1, "error: " .. tostring(p):gsub("^grammar:%d+:%d+: ", "") } end
  return T.pack(q.match(p, c[3]))
end

TestPorting = {}

function TestPorting:test_forms_and_their_matches()
  local failures = {}
  for _, c in ipairs(CASES) do
    local want = { n = math.max(table.maxn(c) - 3, 1), unpack(c, 4, table.maxn(c)) }
    local got = results_of(c)
    if not T.deep_equal(got, want) then
      failures[#failures + 1] = string.format("%q %s on %q:\n  expected %s\n  got      %s",
        c[1], c[2] and "(port)" or "", c[3], T.show_list(want), T.show_list(got))
    end
  end
  T.report(failures)
end

-- What the porting forms refuse, at the place in the text.
function TestPorting:test_mistakes()
  local cases = {
    { "S <- 'a' /* b", nil, "grammar:1:10: unfinished comment '/*'" },
    { "S <- 'x'{3,2}", nil, "grammar:1:9: empty repetition {3,2} (its bounds are out of order)" },
    { "S <- 'x'{2,1001}", nil, "grammar:1:12: expected a whole number from 0 to 1000 after ',', found '1001'" },
    { "S <- 'x'{2,", nil, "grammar:1:12: expected a whole number from 0 to 1000 after ',', found the end of the text" },
    { [[S <- '\u{D800}']], nil, [[grammar:1:7: escape '\u{D800}' is not a character]] },
    { [[S <- '\u{110000}']], nil, [[grammar:1:7: escape '\u{110000}' is not a character]] },
    { [[S <- '\u12']], nil, [[grammar:1:7: expected four hexadecimal digits or {digits} after '\u']] },
    { "S <- [\\u00e9\\200]", nil, "grammar:1:13: a class with \\u escapes holds characters, not bytes" },
    { "S <- L('a')\nL(X, Y) <- X Y", nil, "grammar:1:6: rule 'L' takes 2 arguments, given 1" },
    { "S <- L 'a'\nL(X) <- X", nil, "grammar:1:6: rule 'L' takes 1 argument: write L(...)" },
    { "L(X) <- X", nil, "grammar:1:1: a grammar needs a rule to start from (neither a rule with parameters nor %whitespace)" },
    { "%whitespace <- ' '*", PORT, "grammar:1:1: a grammar needs a rule to start from" },
    { "S <- L('a')\nL(X) <- X L(X X)", nil, "more than 1000 instances of rules with parameters" },
    { "S <- A 'x' / 'y'\nA <- B\nB <- S 'z'", nil,
      "grammar:1:1: rule 'S' is left recursive through other rules: 'S' -> 'A' -> 'B' -> 'S' (each calls the next before consuming input)" },
    { "S <- S 'x'", nil, "grammar:1:1: rule 'S' is left recursive" },
    { "S <- (S 'x') -> '%1' / 'y'", nil,
      "grammar:1:14: a left-recursive alternative of rule 'S' can apply a function of defs, not a format" },
    { "S <- S 'x'? / 'y'", nil, "loop body may accept empty string (in rule 'S')" },
    { "S <- 'a'", 5, "bad argument #3 to 'compile' (table expected, got number)" },
    { "S <- 'a'", { prot = true }, "bad argument #3 to 'compile' (unknown option 'prot')" },
    { "S <- 'a'", { whole = 1 }, "bad argument #3 to 'compile' (option 'whole' must be a boolean, got number)" },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local ok, msg = pcall(peg.compile, c[1], defs, c[2])
    if ok or not tostring(msg):find(c[3], 1, true) then
      failures[#failures + 1] = string.format("%q: expected %q, got %s", c[1], c[3],
                                              ok and "a pattern" or tostring(msg))
    end
  end
  T.report(failures)
end

T.run()
