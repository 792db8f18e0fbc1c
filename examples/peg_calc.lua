-- A calculator written as grammar text: sums and products of numbers, with
-- parentheses and unary minus, evaluated while matching by fold captures.
--   lua5.1 examples/peg_calc.lua / luajit examples/peg_calc.lua   (from the project root)
--   build/quarn-host examples/peg_calc.lua
-- Loaded with the argument "grammar" the file returns the grammar.

local mode = ...
package.cpath = "build/?.so;" .. package.cpath
package.path = "lua/?.lua;" .. package.path
local peg = require "quarn.peg"

local ops = {
  ["+"] = function(a, b) return a + b end, ["-"] = function(a, b) return a - b end,
  ["*"] = function(a, b) return a * b end, ["/"] = function(a, b) return a / b end,
}

local calc = peg.compile([[
  input   <- ws sum !.
  sum     <- (term plus*) ~> apply
  plus    <- _: (<'+' / '-'> ws term)
  term    <- (factor times*) ~> apply
  times   <- _: (<'*' / '/'> ws factor)
  factor  <- number / '(' ws sum ')' ws / '-' ws factor -> negate
  @number <- <[0-9]+ ('.' [0-9]+)?> -> tonumber ws
  @ws     <- [ \t]*
]], {
  apply = function(acc, op, b) return ops[op](acc, b) end,
  negate = function(x) return -x end,
  tonumber = tonumber,
})

if mode == "grammar" then return calc end

for _, text in ipairs { "1 + 2 * 3", "(1 + 2) * 3", "2 * (3 + 4) - -1", "10 / 4 / 5",
                        "2 * (3 + 4", "1 + * 2", "3 4", "", "(1 + 2)) * 3", "1 +\t2 x" } do
  local value, report = peg.parse(calc, text)
  if value ~= nil then
    print(string.format("%-20s = %s", text, tostring(value)))
  else
    print(string.format("%-20s ! %s", text, report.message))
  end
end
