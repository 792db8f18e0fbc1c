-- The calculator of examples/calc.lua written as grammar text, with the
-- error reports of quarn.peg in place of hand-written error hooks.
--   build/quarn-host examples/peg_calc.lua   (lua5.1, luajit: see examples/README.md)
--
-- Precedence as in Lua: ^ binds tightest and is right-associative, then unary
-- minus, then * / %, then + -; parentheses group.  Each binary level is a
-- fold: the first operand is the accumulator, and every group (column,
-- operator, operand) after it is one more call of `apply`, which raises an
-- error naming the column of an operator that divides by zero.
-- Loaded with the argument "grammar" (loadfile(path)("grammar")), the file
-- returns the grammar instead of running the demonstration.

local mode = ...
local peg = require "quarn.peg"

local function apply(left, column, operator, right)
  if operator == "+" then return left + right
  elseif operator == "-" then return left - right
  elseif operator == "*" then return left * right
  elseif operator == "^" then return left ^ right
  end
  if right == 0 then
    error(string.format("division by zero at column %d", column), 0)
  end
  if operator == "/" then return left / right end
  return left % right
end

local calc = peg.compile([[
  line     <- ws sum !.
  sum      <- (product addition*) ~> apply
  addition <- _: (() <'+' / '-'> ws product)
  product  <- (unary multiply*) ~> apply
  multiply <- _: (() <'*' / '/' / '%'> ws unary)
  -- unary minus applies to a whole power: -2^2 is -(2^2)
  unary    <- ('-' ws unary) -> negate / power
  -- the exponent is a unary again: ^ is right-associative and 2^-1 works
  power    <- (operand raise?) ~> apply
  raise    <- _: (() <'^'> ws unary)
  operand  <- number / '(' ws sum ')' ws
  @number  <- <[0-9]+ ('.' [0-9]+)? ([eE] [-+]? [0-9]+)?> -> tonumber ws
  @ws      <- [ \t]*
]], { apply = apply, negate = function(v) return -v end, tonumber = tonumber })

if mode == "grammar" then return calc end

local samples = {
  "1 + 2 * 3", "(1 + 2) * 3", "2 ^ 3 ^ 2", "-2 ^ 2", "2 ^ -1", "- - 4 - -4",
  "7 % 4 * 2 + 10 / 4", "1.5e2 / (3 - 1.5)",
  "1 +", "(1 + 2", "2 * (3 + 4)) - 1", "4 / (2 - 2)", "1 + x", "", "2 * (3 + 4",
  "3 4", "1 +\t2 x",
}

for _, text in ipairs(samples) do
  local ok, value, report = pcall(peg.parse, calc, text)
  if not ok then
    print(string.format("%-22s %s", text, value))
  elseif value ~= nil then
    print(string.format("%-22s = %s", text, tostring(value)))
  else
    print(string.format("%-22s %s", text, report.message))
  end
end
