-- A short tour of quarn.
--   make run, or build/quarn-host examples/demo.lua   (lua5.1, luajit: see examples/README.md)

local quarn = require "quarn"

local P, S, R, V = quarn.P, quarn.S, quarn.R, quarn.V
local C, Carg, Cb, Cc, Cf, Cg = quarn.C, quarn.Carg, quarn.Cb, quarn.Cc, quarn.Cf, quarn.Cg
local Cmt, Cp, Cs, Ct = quarn.Cmt, quarn.Cp, quarn.Cs, quarn.Ct

print("quarn " .. quarn.version())

-- Renders the results of a match: strings quoted, tables with their
-- array part first and then their other keys in sorted order.
local function render(v)
  if type(v) == "string" then
    return string.format("%q", v)
  elseif type(v) == "table" then
    local parts, n = {}, #v
    for i = 1, n do parts[#parts + 1] = render(v[i]) end
    local keys = {}
    for k in pairs(v) do
      if not (type(k) == "number" and k >= 1 and k <= n and k % 1 == 0) then
        keys[#keys + 1] = k
      end
    end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. " = " .. render(v[k]) end
    return "{" .. table.concat(parts, ", ") .. "}"
  end
  return tostring(v)
end

local function results(...)
  local n = select("#", ...)
  if n == 0 then return "(nothing)" end
  local parts = {}
  for i = 1, n do parts[i] = render((select(i, ...))) end
  return table.concat(parts, ", ")
end

local function show(description, pattern, subject, ...)
  print(string.format("%-36s %-14s -> %s", description, string.format("%q", subject),
                      results(quarn.match(pattern, subject, ...))))
end

local function section(title)
  print()
  print(title)
end

section("match returns the position after the matched prefix, or nil:")
show("P'hello'", P"hello", "hello world")
show("P'hello'", P"hello", "help")
show("P(3): any three characters", P(3), "abcd")
show("P(3)", P(3), "ab")
show("P(-1): only at the end", P(-1), "")
show("P(-1)", P(-1), "x")
show("P(true): always, consuming nothing", P(true), "anything")
show("P(false): never", P(false), "anything")

section("patterns are values of their own type:")
print("  quarn.type(P'a')  = " .. tostring(quarn.type(P"a")))
print("  quarn.type('a')   = " .. tostring(quarn.type("a")))
local p = P"ab"
print("  P(p) == p         = " .. tostring(P(p) == p))

section("sets and ranges match one character:")
show("S'+-*/'", S"+-*/", "*x")
show("R('az', 'AZ')^1", R("az", "AZ")^1, "Hello1")
show("R'09' - '5': a set difference", R"09" - "5", "5")
show("span'ab': the longest run", quarn.span"ab", "abba!")
show("locale().digit^1", quarn.locale().digit^1, "2024-01")

section("sequence, ordered choice and repetition:")
show("'a' * 'b'", P"a" * "b", "abc")
show("'ab' + 'cd'", P"ab" + "cd", "cdab")
show("('a' + 'ab') * -1: first wins", (P"a" + "ab") * -1, "ab")
show("('ab' + 'a') * -1", (P"ab" + "a") * -1, "ab")
show("'a'^0: as many as possible", P"a"^0, "aaab")
show("'a'^2: at least two", P"a"^2, "a")
show("'ab'^-2: at most two", P"ab"^-2, "ababab")
show("'a'^0 * 'a': never gives back", P"a"^0 * "a", "aaa")

section("predicates look ahead without consuming:")
show("#'ab' * 1", #P"ab" * 1, "abc")
show("-'ab' * 1", -P"ab" * 1, "abc")
show("(1 - ',')^0: up to a comma", (1 - P",")^0, "abc,def")

section("a grammar: nested parentheses, with rules named by V:")
local balanced = P{ "list",
  list  = V"group"^1 * -1,
  group = "(" * V"group"^0 * ")",
}
show("balanced", balanced, "(()(()))()")
show("balanced", balanced, "(()")
local ok, message = pcall(function() return P{ "S", S = V"S" * "x" } end)
print("  a left-recursive rule is refused: " .. tostring(ok) .. ", "
      .. tostring(message):gsub("^.-:%d+: ", ""))

section("captures of each kind:")
show("C: the matched text", C(R"az"^1) * " " * C(R"az"^1), "hello world")
show("Cp: positions", Cp() * "ab" * Cp(), "ab")
show("Cc: constants", P"yes" * Cc(true, 1), "yes")
show("Carg: extra arguments of match", Carg(1) * Carg(2), "", 1, "first", "second")
show("Cg + Cb: a back reference", Cg(C(R"az"), "first") * "-" * Cb"first", "x-")
show("Ct: a table", Ct(C(R"az"^1) * ("," * C(R"az"^1))^0), "a,bc,d")
show("Ct with named groups", Ct(Cg(C(R"az"^1), "key") * "=" * Cg(C(R"09"^1), "value")),
     "size=10")
local number = R"09"^1 / tonumber
show("Cf: a fold (sum)", Cf(number * ("+" * number)^0, function(a, b) return a + b end),
     "1+2+39")
show("p / 'format'", (C(R"az"^1) * "=" * C(R"09"^1)) / "%2 is %1", "x=5")
show("p / table: a lookup", C(R"az"^1) / { one = 1, two = 2 }, "two")
show("p / function", C(R"az"^1) / string.upper, "shout")

section("a substitution replaces captured text in place:")
local vowel = S"aeiou" / string.upper
show("Cs((vowel + 1)^0)", Cs((vowel + 1)^0), "substitution")
local names = { lang = "Lua", lib = "quarn" }
show("Cs with a table lookup", Cs((("$" * C(R"az"^1)) / names + 1)^0), "$lib for $lang")

section("a match-time capture decides while matching:")
local even = Cmt(C(R"09"^1), function(subject, position, digits)
  return tonumber(digits) % 2 == 0, "even " .. digits
end)
show("Cmt: an even number", even, "42")
show("Cmt: an even number", even, "43")
local open = "[" * Cg(P"="^0, "level") * "["
local close = "]" * C(P"="^0) * "]"
local closing = Cmt(close * Cb"level", function(s, i, here, opened) return here == opened end)
show("Cmt + Cb: a long bracket", open * C((1 - closing)^0) * closing, "[=[a]]b]=]")

section("the compiled program of P'ab', of P(300) and of 'ab' + 'ac':")
quarn.print(P"ab")
quarn.print(P(300))
quarn.print(P"ab" + "ac")
