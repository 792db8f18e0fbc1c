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
