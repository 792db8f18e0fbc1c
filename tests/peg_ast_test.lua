-- quarn.peg trees: the ast option of compile, under which every rule yields
-- a node {rule = name, s = start, e = position after it, children...},
-- tokens their text, hidden rules (~) their children alone; and
-- peg.tree_text, which prints such a tree.
local T = require "support"
local lu = T.lu
local q = T.quarn
local peg = require "quarn.peg"

local AST = { ast = true }

-- A node as the cases write it: rule name, start, stop, then children.
local function N(rule, s, e, ...) return { rule = rule, s = s, e = e, ... } end

-- { text, subject, the tree match gives (nil for a failure) [, defs =,
-- options = more options] }
local CASES = {
  { "S <- A B\nA <- 'a'\nB <- 'b'", "ab", N("S", 1, 3, N("A", 1, 2), N("B", 2, 3)) },
  -- tokens are their text; literals, classes and . give nothing
  { "S <- 'x' num '+' num\n@num <- [0-9]+", "x12+3", N("S", 1, 6, "12", "3") },
  -- a token's text holds all it matched, the rules it calls give nothing
  { "S <- word\n@word <- L L\nL <- [a-z]", "ab", N("S", 1, 3, "ab") },
  -- hidden rules give their children alone
  { "S <- item+\n~item <- A / B\nA <- 'a'\nB <- 'b'", "ab",
    N("S", 1, 3, N("A", 1, 2), N("B", 2, 3)) },
  { "~S <- A\nA <- 'a'", "a", N("A", 1, 2) },
  -- a display name keeps the node
  { "S <- pair\npair \"a pair\" <- num ',' num\n@num <- [0-9]", "1,2",
    N("S", 1, 4, N("pair", 1, 4, "1", "2")) },
  -- captures written in the grammar are kept among the children
  { "S <- <'a'> () $7\n", "a", N("S", 1, 2, "a", 2, 7) },
  -- the whitespace of automatic whitespace gives nothing
  { "S <- 'a' T\n@T <- [0-9]+\n%whitespace <- ' '*", " a 12 ", N("S", 2, 7, "12"),
    options = { port = true } },
  -- rules with parameters: one node for each instance, named by the call
  { "S <- L(num)\nL(X) <- X (',' X)*\n@num <- [0-9]", "1,2",
    N("S", 1, 4, N("L(num)", 1, 4, "1", "2")) },
  -- left recursion: nodes nest as the recursion makes them
  { "E <- E '+' T / E '-' T / T\n@T <- [0-9]", "1+2-3",
    N("E", 1, 6, N("E", 1, 4, N("E", 1, 2, "1"), "2"), "3") },
  { "E <- (E '*' T) -> pair / T\n@T <- [0-9]", "1*2*3",
    "((E:1,2),3)", defs = { pair = function(a, b)
      return "(" .. (type(a) == "table" and "E:" .. a[1] or a) .. "," .. b .. ")"
    end } },
  -- values that are nil or false keep their places (see also test_nil_values)
  { "S <- $nil A $nil\nA <- 'a'", "a", N("S", 1, 2, nil, N("A", 1, 2), nil) },
  { "S <- $no A $no\nA <- 'a'", "a", N("S", 1, 2, false, N("A", 1, 2), false),
    defs = { no = false } },
  -- a token's text drops the values of its body, also those it writes
  { "S <- T\n@T <- <'a'> 'b'", "ab", N("S", 1, 3, "ab") },
  { "S <- T\n@T <- H 'b'\n~H <- () 'a'", "ab", N("S", 1, 3, "ab") },
  { "S <- T\n@T <- p 'b'", "ab", N("S", 1, 3, "ab"), defs = { p = q.C("a") } },
  -- named groups give nothing to a node
  { "S <- k: <'a'> A\nA <- 'b'", "ab", N("S", 1, 3, N("A", 2, 3)) },
  -- failures
  { "S <- A B\nA <- 'a'\nB <- 'b'", "ac", nil },
}

TestTrees = {}

function TestTrees:test_nodes()
  local failures = {}
  for _, c in ipairs(CASES) do
    local options = { ast = true }
    for k, v in pairs(c.options or {}) do options[k] = v end
    local ok, p = pcall(peg.compile, c[1], c.defs, options)
    local got
    if ok then got = q.match(p, c[2]) else got = "error: " .. tostring(p) end
    if not T.deep_equal(got, c[3]) then
      failures[#failures + 1] = string.format("%q on %q:\n  expected %s\n  got      %s", c[1],
                                              c[2], T.show(c[3]), T.show(got))
    end
  end
  T.report(failures)
end

-- A nil among many values keeps its place, from whatever yields it: four
-- nodes, the nil (written as X, which matches "x"), a fifth node.
function TestTrees:test_nil_values()
  local none = function() return nil end
  local sources = {
    { "$nil 'x'" },
    { "'x' -> none", defs = { none = none } },
    { "H\n~H <- 'x' $nil" },
    { "p", defs = { p = q.P("x") * q.Cc(nil) } },
    { "n: $nil 'x' =n" },
    { "E\nE <- (E 'x') -> none / &'x'", defs = { none = none } },
    { "H\n~H <- H 'y' / 'x' $nil" },
    { "'x' $f", defs = { f = false }, value = false },
  }
  local failures = {}
  for _, c in ipairs(sources) do
    local text = "S <- A A A A " .. c[1] .. "\nA <- 'a'"
    local want = N("S", 1, 7, N("A", 1, 2), N("A", 2, 3), N("A", 3, 4), N("A", 4, 5), c.value)
    local ok, p = pcall(peg.compile, text:gsub("\n", " A\n", 1), c.defs, AST)
    local got = ok and q.match(p, "aaaaxa") or "error: " .. tostring(p)
    want[6] = N("A", 6, 7)
    if not T.deep_equal(got, want) then
      failures[#failures + 1] = string.format("%q:\n  expected %s\n  got      %s", text,
                                              T.show(want), T.show(got))
    end
  end
  -- automatic whitespace that yields nil
  local g = peg.compile("S <- A A A A 'x' A\nA <- 'a'\n%whitespace <- (' ' $nil)?", nil,
                        { ast = true, port = true })
  local want = N("S", 1, 8, N("A", 1, 2), N("A", 2, 3), N("A", 3, 4), N("A", 4, 5), nil,
                 N("A", 7, 8))
  local got = q.match(g, "aaaax a")
  if not T.deep_equal(got, want) then
    failures[#failures + 1] = "whitespace: expected " .. T.show(want) .. ", got " .. T.show(got)
  end
  T.report(failures)
end

-- Nodes of any number of children: each holds all its children, in order,
-- and its stop after them.
function TestTrees:test_children_counts()
  local g = peg.compile("S <- A*\nA <- <'a'> / 'b'", nil, AST)
  local failures = {}
  for n = 0, 7 do
    local subject = ("ab"):rep(n)
    local want = N("S", 1, 2 * n + 1)
    for i = 1, n do
      want[2 * i - 1] = N("A", 2 * i - 1, 2 * i, "a")
      want[2 * i] = N("A", 2 * i, 2 * i + 1)
    end
    local got = q.match(g, subject)
    if not T.deep_equal(got, want) then
      failures[#failures + 1] = string.format("%q: expected %s, got %s", subject, T.show(want),
                                              T.show(got))
    end
  end
  T.report(failures)
end

-- parse returns what match returns, and reports failures as without trees.
function TestTrees:test_parse()
  local g = peg.compile("S <- A (',' A)* !.\n@A <- [a-z]+", nil, AST)
  lu.assertEquals(peg.parse(g, "ab,c"), N("S", 1, 5, "ab", "c"))
  local _, report = peg.parse(g, "ab,")
  lu.assertEquals(report.message, "line 1, column 4: expected A in S, found end of input")
end

function TestTrees:test_tree_text()
  local g = peg.compile([[
    list  <- item (',' item)*
    item  <- pair / word
    pair  <- word '=' word
    @word <- [a-z]+
  ]], nil, AST)
  lu.assertEquals(peg.tree_text(q.match(g, "a=b,c")), table.concat({
    "list @1-6",
    "  item @1-4",
    "    pair @1-4",
    "      'a'",
    "      'b'",
    "  item @5-6",
    "    'c'",
    "" }, "\n"))
  -- values that are no nodes
  local cyclic = { "x" }
  cyclic[2] = cyclic
  lu.assertEquals(peg.tree_text(cyclic), "{}\n  'x'\n  {...}\n")
  lu.assertEquals(peg.tree_text("it's"), "'it\\'s'\n")
  lu.assertEquals(peg.tree_text(12), "12\n")
end

-- Without the option nothing changes: the same listing as before trees.
function TestTrees:test_without_the_option()
  local g = peg.compile("S <- A\nA <- 'a'")
  lu.assertEquals(q.match(g, "a"), 2)
  lu.assertEquals(q.match(peg.compile("S <- A\nA <- 'a'", nil, { ast = false }), "a"), 2)
end

T.run()
