-- quarn.peg on small grammars written in the notations of other tools:
-- Ford's, peg/leg's, cpp-peglib's, peggy's and pest's, read as they are
-- where quarn.peg reads that notation (under the porting option) and
-- ported as doc/peg.md's porting guide says where it does not.  Each row
-- gives a subject and the verdict: where the whole subject matches, or the
-- line and column of the failure that parse reports.  The verdicts of the
-- Ford and leg grammars are those of peg(1) and leg(1) on the fixtures
-- beside this file; the positions of the peggy grammar those that peggy
-- reports; the rest are worked out by hand from the grammars.
local T = require "support"
local q = T.quarn
local peg = require "quarn.peg"

local function fixture(name) return T.read_file(T.root .. "/tests/fixtures/peg_tools/" .. name) end

local GRAMMARS = {
  { name = "Ford's notation, read as it is", text = fixture("ford_expr.peg"),
    options = { port = true },
    cases = {
      { "1", 2 }, { " 1 + 2", 7 }, { "# c\n1", 6 }, { "((2))*3", 8 }, { "1 + # c\n 2", 11 },
      { "1+(2*3)-4 # note", { 1, 17 } }, { "(1", { 1, 3 } }, { "1 +", { 1, 4 } },
      { "", { 1, 1 } }, { "1 2", { 1, 3 } }, { "1+", { 1, 3 } }, { "x", { 1, 1 } },
    } },
  { name = "Ford's notation: the arrow and octal escapes",
    text = "S ← A ('\\054' A)* !.  # \\054 is a comma\nA ← [\\141-\\143]+ /",
    options = { port = true },
    cases = { { "ab,c", 5 }, { ",", 2 }, { "abd", { 1, 3 } }, { "a;", { 1, 2 } } } },
  { name = "leg (tests/fixtures/peg_tools/leg_csv.leg), ported",
    text = [[
      # file = record (eol record)* eol? !. ;  and so on: = for <-, | for /
      file   <- record (eol record)* eol? !.
      record <- field (',' field)*
      field  <- '"' ('\"\"' / !'"' .)* '"'
              / (![,"\r\n] .)*
      eol    <- '\r\n' / '\n'
    ]],
    cases = {
      { "a,b", 4 }, { 'a,"b,c"\nd,e', 12 }, { '"a""b"', 7 }, { "a,b\n", 5 }, { "", 1 },
      { ",,\n,", 5 }, { "a,b\n\nc", 7 },
      { '"ab', { 1, 4 } }, { 'a"b', { 1, 2 } }, { '"x"y', { 1, 4 } },
    } },
  { name = "peggy (tests/fixtures/peg_tools/peggy_pairs.pegjs), ported",
    text = [[
      // start = pair|1.., ","|
      start           <- pair (',' pair)*
      pair            <- [a-zA-Z]{1,8} _ '=' _ number
      number "number" <- [0-9]+
      _               <- [ \t]*
    ]],
    options = { port = true },
    cases = {
      { "a=1", 4 }, { "ab = 12,c=3", 12 }, { "A=1,Bc=22", 10 },
      { "a=1,", { 1, 5 } }, { "=1", { 1, 1 } }, { "a=", { 1, 3 } }, { "a=x", { 1, 3 } },
      { "abcdefghi=1", { 1, 9 } }, { "a 1", { 1, 3 } }, { "a=1 ", { 1, 4 } }, { "", { 1, 1 } },
    } },
  { name = "cpp-peglib, read as it is but for its token marks",
    text = [[
      # cpp-peglib writes NUMBER <- < [0-9]{1,9} >: here a token rule
      STATEMENTS  <- (STATEMENT ';')* !.
      STATEMENT   <- PRINT / ASSIGN
      ASSIGN      <- IDENT '=' EXPR
      PRINT       <- 'print'i EXPR
      EXPR        <- List(TERM, SIGN)
      TERM        <- NUMBER / IDENT / '(' EXPR ')'
      List(I, D)  <- I (D I)*
      @SIGN       <- [+-]
      @NUMBER     <- [0-9]{1,9}
      @IDENT      <- [a-z]+
      %whitespace <- [ \t\n]*
    ]],
    options = { port = true },
    cases = {
      { "x = 1;", 7 }, { " PRINT x + (2 - y) ;\n x=3;", 27 }, { "", 1 },
      { "x = ;", { 1, 5 } }, { "x = 1", { 1, 6 } }, { "x = 1234567890;", { 1, 14 } },
      { "print (1;", { 1, 9 } }, { "x = 1;\ny = +;", { 2, 5 } },
    } },
  { name = "pest, ported",
    text = [[
      // list = { SOI ~ item ~ ("," ~ item)* ~ EOI }   item = @{ ASCII_ALPHA ~ ASCII_ALPHANUMERIC* }
      // WHITESPACE = _{ " " }
      list        <- item (',' item)* !.
      @item       <- [a-zA-Z] [a-zA-Z0-9]*
      %whitespace <- ' '*
    ]],
    options = { port = true },
    cases = {
      { "a", 2 }, { " a1 , b ,c ", 12 },
      { "a b", { 1, 3 } }, { "a,", { 1, 3 } }, { "1a", { 1, 1 } }, { "a, ,b", { 1, 4 } },
    } },
}

-- The verdict of parse on a subject: where the match ends, or {line,
-- column} of the report.
local function verdict(p, subject)
  local r, report = peg.parse(p, subject)
  if r ~= nil then return r end
  return { report.line, report.column }
end

TestTools = {}

function TestTools:test_verdicts_and_positions()
  local failures = {}
  for _, g in ipairs(GRAMMARS) do
    local ok, p = pcall(peg.compile, g.text, nil, g.options)
    if not ok then
      failures[#failures + 1] = g.name .. ": " .. tostring(p)
    else
      for _, c in ipairs(g.cases) do
        local got = verdict(p, c[1])
        if not T.deep_equal(got, c[2]) then
          local _, report = peg.parse(p, c[1])
          failures[#failures + 1] = string.format("%s on %q: expected %s, got %s%s", g.name, c[1],
            T.show(c[2]), T.show(got), report and " (" .. report.message .. ")" or "")
        end
      end
    end
  end
  T.report(failures)
end

T.run()
