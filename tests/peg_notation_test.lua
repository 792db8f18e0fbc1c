-- quarn.peg notation: every form of the grammar text against the library
-- calls it stands for.  Each row gives a text, the equal pattern written with
-- the library, and subjects; the two must print the same listing and give
-- the same results on every subject.
local T = require "support"
local lu = T.lu
local q = T.quarn
local peg = require "quarn.peg"

-- Names shared by the texts (as defs) and the library expressions.  The
-- child process that prints the listings evaluates the same code.
local SHARED = [[
  local q = ...
  local L = q.locale()
  local d = {}
  d.L = L
  d.K = { "a constant table" }
  d.tonumber = tonumber
  d.upper = string.upper
  d.names = { a = "first", b = "second" }
  d.cat = function(acc, v) return acc .. v end
  d.even = function(s, i) if i % 2 == 1 then return true, "odd at " .. i end end
  d.word = q.R("az")^1
  d.digits = "0123"
  d.i = q.P"!"
  d.utf8 = require "quarn.utf8"
  return d
]]

local function shared_names(quarn)
  return assert(loadstring(SHARED, "=shared"))(quarn)
end

local defs = shared_names(q)
local env = T.env(defs)

-- { text, library expression, subjects... }
local CASES = {
  -- terminals
  { [['abc']], [[P"abc"]], "abc", "abd", "" },
  { [["a\n\65\x42\\"]], [[P"a\nAB\\"]], "a\nAB\\", "a\nAB" },
  { [['']], [[P""]], "", "x" },
  { [[.]], [[P(1)]], "x", "" },
  { [[3]], [[P(3)]], "abc", "ab" },
  { [[300]], [[P(300)]], ("x"):rep(300), ("x"):rep(299) },
  { [[[abc] ]], [[S"abc"]], "b", "d" },
  { [=[[a-z_]]=], [[R"az" + S"_"]], "q", "_", "A" },
  { [=[[]a] ]=], [[S"]a"]], "]", "a", "b" },
  { [=[[^0-9] ]=], [[P(1) - R"09"]], "5", "x", "" },
  { [=[[\0-\31\127] ]=], [[R"\0\31" + S"\127"]], "\0", "\127", " " },
  { [=[[a\-z] ]=], [[S"a-z"]], "-", "b" },
  { [=[[%a_] ]=], [[L.alpha + S"_"]], "Q", "_", "1" },
  { [=[[%D%%] ]=], [[(P(1) - L.digit) + S"%"]], "%", "x", "4" },
  { [[%d]], [[L.digit]], "7", "x" },
  { [[%s %w %x %p %c %l %u %g]],
    [[L.space * L.alnum * L.xdigit * L.punct * L.cntrl * L.lower * L.upper * L.graph]],
    " aF,\1bC!", " aF,\1bc!" },
  { [[%S]], [[P(1) - L.space]], "x", " " },
  -- combinations
  { [['a' 'b' / 'c']], [[P"a" * "b" + "c"]], "ab", "c", "ac" },
  { [['a' / 'b' 'c' / 'd']], [[P"a" + P"b" * "c" + "d"]], "bc", "d", "b" },
  { [[[a-z]+ - 'if']], [[R"az"^1 - "if"]], "iffy", "x", "if" },
  { [['a' / . - 'b']], [[P"a" + (P(1) - "b")]], "a", "b", "c" },
  { [[. - 'a' - 'b']], [[P(1) - "a" - "b"]], "a", "b", "c" },
  { [['x' ('a' / 'b')]], [[P"x" * (P"a" + "b")]], "xb", "xc" },
  { [[&'a' .]], [[#P"a" * 1]], "a", "b" },
  { [[!'a' .]], [[-P"a" * 1]], "a", "b" },
  { [[!.]], [[-P(1)]], "", "x" },
  { [[!&'a' .]], [[-#P"a" * 1]], "a", "b" },
  -- repetition
  { [['a'*]], [[P"a"^0]], "aaab", "b" },
  { [['a'+]], [[P"a"^1]], "aaab", "b" },
  { [['a'?]], [[P"a"^-1]], "aa", "b" },
  { [['ab'^3]], [[P"ab"^3]], "ababab", "abab" },
  { [['ab'^-2]], [[P"ab"^-2]], "ababab", "x" },
  { [['ab'^2. 1.5e1 $1.5]], [[P"ab"^2 * 1 * P(15) * Cc(1.5)]], "abab" .. ("x"):rep(16), "ababx" },
  { [[('a' 'b'?)+]], [[(P"a" * P"b"^-1)^1]], "aaba", "b" },
  { [[!'a'*]], [[-(P"a"^0)]], "", "b" },
  -- captures
  { [[<'a'+>]], [[C(P"a"^1)]], "aab", "b" },
  { [[< <.> . >]], [[C(C(1) * 1)]], "ab" },
  { [[<>]], [[C(P"")]], "x" },
  { [[<~ ('a' -> 'A' / .)* >]], [[Cs((P"a" / "A" + 1)^0)]], "banana" },
  { [[{ <.>* }]], [[Ct(C(1)^0)]], "abc", "" },
  { [[{}]], [[Ct(P"")]], "" },
  { [[{ key: <%a+> '=' value: <%d+> }]],
    [[Ct(Cg(C(L.alpha^1), "key") * "=" * Cg(C(L.digit^1), "value"))]], "size=10", "x=" },
  { [[{ 'my key': <.> "5": <.> }]], [[Ct(Cg(C(1), "my key") * Cg(C(1), "5"))]], "ab" },
  { [[{ 7: <.> }]], [[Ct(Cg(C(1), 7))]], "a" },
  { [[_: (<.> <.>)]], [[Cg(C(1) * C(1))]], "ab" },
  { [[g: <.> =g]], [[Cg(C(1), "g") * Cb("g")]], "a" },
  { [[_: <.> =_]], [[Cg(C(1)) * Cb(nil)]], "a" },
  { [[(g: <.>) ='g' =5]], [[Cg(C(1), "g") * Cb("g") * Cb(5)]] },
  { [[() . ()]], [[Cp() * 1 * Cp()]], "ab" },
  { [[$1 $'two' $true $false $nil $-2.5]],
    [[Cc(1) * Cc("two") * Cc(true) * Cc(false) * Cc(nil) * Cc(-2.5)]], "" },
  { [[$(1, nil, 'x') $()]], [[Cc(1, nil, "x") * Cc()]], "" },
  { [[$K $(K, names)]], [[Cc(K) * Cc(K, names)]], "" },
  { [[@1 @2]], [[Carg(1) * Carg(2)]] },
  { [[<%d+> -> tonumber]], [[C(L.digit^1) / tonumber]], "42", "x" },
  { [[<%a> -> names]], [[C(L.alpha) / names]], "a", "c" },
  { [[(<.> <.>) -> '%2%1']], [[(C(1) * C(1)) / "%2%1"]], "ab" },
  { [[<.> -> upper -> names]], [[C(1) / upper / names]], "a" },
  { [[(<.> <.>*) ~> cat]], [[Cf(C(1) * C(1)^0, cat)]], "abc" },
  { [[(. => even)*]], [[Cmt(1, even)^0]], "abc" },
  { [['x'* <.> -> upper]], [[P"x"^0 * (C(1) / upper)]], "xxa" },
  -- names given in defs
  { [[word]], [[word]], "abc1", "1" },
  { [[word (',' word)*]], [[word * ("," * word)^0]], "a,bc", "a," },
  { [[digits]], [[P(digits)]], "0123x", "012" },
  -- grammars
  { [[S <- 'a' S / '']], [[P{ "S", S = "a" * V"S" + "" }]], "aaa", "b" },
  { [[
      list   <- item (',' item)*
      item   <- <[a-z]+> / number
      number <- <[0-9]+> -> tonumber
    ]], [[P{ "list", list = V"item" * ("," * V"item")^0, item = C(R"az"^1) + V"number",
             number = C(R"09"^1) / tonumber }]], "ab,12,c", "ab,", "" },
  { [[
      -- a comment before the first rule
      S <- '(' S* ')'   -- and one after a rule
    ]], [[P{ "S", S = "(" * V"S"^0 * ")" }]], "(()())", "(()" },
  { [[
      S      <- ws value
      @value <- [0-9]+ / word
      @ws    <- ' '*
    ]], [[P{ "S", S = V"ws" * V"value", value = R"09"^1 + word, ws = P" "^0 }]], "  12", "x1" },
  { [[S <- A B  A <- 'a'  B <- 'b']], [[P{ "S", S = V"A" * V"B", A = P"a", B = P"b" }]],
    "ab", "a" },
  -- the forms of other notations, as the library calls they stand for
  { "S ← 'a' # one\n  / 'b' // two\nT <- 'c' /", [[P{ "S", S = P"a" + "b", T = P"c" + "" }]],
    "b", "c" },
  { [[[a-f]{2,3} 'x'{2,} 'y'{,2} 'z'{1,1}]],
    [[R"af" * R"af" * R"af"^-1 * P"x"^2 * P"y"^-2 * P"z"]], "abxxz", "abcdxxyyyz" },
  { [['\u00e9' [\u00e0-\u00ff] [^\u00e9] ]],
    [[P"\195\169" * utf8.range(0xE0, 0xFF) * (utf8.char - utf8.range(0xE9, 0xE9))]],
    "\195\169\195\160a", "\195\169\195\169\195\169" },
  { [=[[+\-*/%]]=], [[S"+-*/%"]], "%", "a" },
  { [=[ S <- [a-c_] /* two\n lines */ 'x' ]=], [[P{ "S", S = (S"_" + R"ac") * "x" }]],
    "bx", "_x", "Bx" },
  { [[ S <- L('a') L(<'b'>)  L(X) <- X X ]],
    [[P{ "S", S = V"L('a')" * V"L(<'b'>)", ["L('a')"] = P"a" * "a", ["L(<'b'>)"] = C"b" * C"b" }]],
    "aabb", "aab" },
  { [[E <- E '+' <'x'> / E '-' <'y'> / <'z'>]],
    [[P{ "E", E = C"z" * ("+" * C"x" + "-" * C"y")^0 }]], "z+x-y", "x" },
  -- forms that compiled before the porting forms keep their meaning
  { [=[[a-f] {2}]=], [[R"af" * Ct(P(2))]], "abc", "a" },
  { [['x'i]], [[P"x" * i]], "x!", "X!" },
  { [=[[a-c]i]=], [[R"ac" * i]], "b!", "B!" },
  { [[ S <- 'x'i  i <- 'y' ]], [[P{ "S", S = P"x" * V"i", i = P"y" }]], "xy", "X" },
  { [['\101']], [[P"e"]], "e", "A" },
  { [[ S <- 'a' %whitespace  hitespace <- 'w' ]],
    [[P{ "S", S = P"a" * L.alnum * V"hitespace", hitespace = P"w" }]], "aww", "a w" },
  { [[ S <- 'a' Paren ('x')  Paren <- 'p' ]], [[P{ "S", S = P"a" * V"Paren" * "x", Paren = P"p" }]],
    "apx", "ax" },
}

-- The listing of every row, as the text and as the library calls, in one
-- child process.
local function listings(cases)
  local code = { "local T = require 'support'\nlocal peg = require 'quarn.peg'\n",
                 "local defs = assert(loadstring(", string.format("%q", SHARED),
                 "))(quarn)\nlocal env = T.env(defs)\n" }
  for i, c in ipairs(cases) do
    code[#code + 1] = string.format(
      "io.write('@@text %d\\n') io.stdout:flush() quarn.print(peg.compile(%q, defs)) "
      .. "io.write('@@calls %d\\n') io.stdout:flush() quarn.print(T.eval(%q, env)) io.stdout:flush()\n",
      i, c[1], i, c[2])
  end
  code[#code + 1] = "io.write('@@end\\n')\n"
  local out = T.listing(table.concat(code))
  local got = {}
  for i = 1, #cases do
    local a = out:match("@@text " .. i .. "\n(.-)@@calls " .. i .. "\n")
    local b = out:match("@@calls " .. i .. "\n(.-)@@")
    got[i] = { a, b }
  end
  return got
end

TestNotation = {}

function TestNotation:test_same_listing_as_the_library_calls()
  local got = listings(CASES)
  local failures = {}
  for i, c in ipairs(CASES) do
    local a, b = got[i][1], got[i][2]
    if a == nil or a ~= b then
      failures[#failures + 1] = string.format("%s\n  versus %s\ntext:\n%s\ncalls:\n%s",
        c[1], c[2], T.visible(a or "(none)"), T.visible(b or "(none)"))
    end
  end
  T.report(failures, "\n\n")
end

function TestNotation:test_same_results_as_the_library_calls()
  local failures = {}
  for _, c in ipairs(CASES) do
    local from_text = peg.compile(c[1], defs)
    local from_calls = T.eval(c[2], env)
    local subjects = { unpack(c, 3) }
    if #subjects == 0 then subjects = { "ab" } end
    for _, s in ipairs(subjects) do
      local want = T.pack(pcall(q.match, from_calls, s, 1, "A1", "A2"))
      local got = T.pack(pcall(q.match, from_text, s, 1, "A1", "A2"))
      if not T.same_list(got, want) then
        failures[#failures + 1] = string.format("%s on %s: text gives %s, calls give %s",
          c[1], T.show(s), T.show_list(got), T.show_list(want))
      end
      -- parse returns what match returns whenever the match succeeds
      if want[1] and want[2] ~= nil then
        local parsed = T.pack(pcall(peg.parse, from_text, s, 1, "A1", "A2"))
        if not T.same_list(parsed, want) then
          failures[#failures + 1] = string.format("parse(%s, %s) gives %s, match gives %s",
            c[1], T.show(s), T.show_list(parsed), T.show_list(want))
        end
      end
    end
  end
  T.report(failures)
end

-- A real grammar: the JSON decoder written with the library and the same
-- decoder written as text print the same program.
function TestNotation:test_json_grammar_text_is_the_hand_built_program()
  local out = T.listing([[
    package.path = "bench/?.lua;" .. package.path
    local peg = require "quarn.peg"
    quarn.print((require("json_grammar")()))
    io.write("@@text\n")
    quarn.print((require("peg_json_grammar")(quarn, peg)))
  ]])
  local hand, text = out:match("^(.-)@@text\n(.*)$")
  lu.assertNotNil(hand)
  lu.assertTrue(#hand > 2000, "listing too short:\n" .. hand)
  if hand ~= text then
    lu.fail("listings differ\nhand-built:\n" .. hand .. "\ntext:\n" .. text)
  end
  -- and they decode alike
  package.path = "bench/?.lua;" .. package.path
  local a, null_a = require("json_grammar")()
  local b, null_b = require("peg_json_grammar")(q, peg)
  local doc = '{"a": [1, -2.5e1, "x\\u00e9\\n", true, null], "b": {}}'
  local va, vb = q.match(a, doc), q.match(b, doc)
  lu.assertEquals(va.a[5], null_a)
  lu.assertEquals(vb.a[5], null_b)
  va.a[5], vb.a[5] = nil, nil
  lu.assertEquals(vb, va)
  T.assert_error("a broken document", "expected ':' at 1:6", q.match, b, '{"a" 1}')
end

-- Rows whose texts hold no rules compile to plain patterns, with rules to
-- grammars; both are ordinary patterns that match anywhere a pattern goes.
function TestNotation:test_results_are_ordinary_patterns()
  local number = peg.compile("[0-9]+ ('.' [0-9]+)?")
  lu.assertEquals(q.type(number), "pattern")
  lu.assertEquals(q.match(number, "12.5x"), 5)
  lu.assertEquals(q.match(number * -1, "12."), nil)
  local list = peg.compile("S <- n (',' n)*  n <- num", { num = number })
  lu.assertEquals(q.match(q.C(list), "1,2.5,3;"), "1,2.5,3")
  lu.assertEquals(q.match(q.Ct(q.C(number) * ("+" * q.C(number))^0), "1+2"), { "1", "2" })
end

-- A rule of the text wins over a name of defs; a name that is neither is
-- refused.
function TestNotation:test_rules_come_before_defs()
  local g = peg.compile("S <- x  x <- 'rule'", { x = q.P"defs" })
  lu.assertEquals(q.match(g, "rule"), 5)
  lu.assertNil(q.match(g, "defs"))
end

T.run()
