-- A calculator: arithmetic expressions evaluated while they are parsed.
--   build/quarn-host examples/calc.lua   (lua5.1, luajit: see examples/README.md)
--
-- Precedence as in Lua: ^ binds tightest and is right-associative, then unary
-- minus, then * / %, then + -; parentheses group.  So -2^2 is -4 and 2^3^2 is
-- 512.  Each binary level is a fold: the first operand is the accumulator,
-- and every group (operator, operand) after it is one more call of `apply`.
-- An error names the column where the parser found something it did not
-- expect, or the column of the operator that divided by zero.

local quarn = require "quarn"

local P, S, R, V = quarn.P, quarn.S, quarn.R, quarn.V
local C, Cf, Cg, Cp = quarn.C, quarn.Cf, quarn.Cg, quarn.Cp

-- Raises "what at column n" from inside the match: a match-time capture of
-- the empty pattern, tried only when every alternative before it failed.
local function expected(what)
  return P(function(_, position)
    error(string.format("expected %s at column %d", what, position), 0)
  end)
end

local ws = S" \t"^0
local digits = R"09"^1
local number = C(digits * ("." * digits)^-1 * (S"eE" * S"+-"^-1 * digits)^-1) / tonumber * ws

-- The operator with its column, so that evaluation can point at it.
local function op(set) return Cp() * C(S(set)) * ws end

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

local calc = P{ "line",
  line    = ws * V"sum" * (-1 + expected"an operator or the end"),
  sum     = Cf(V"product" * Cg(op"+-" * V"product")^0, apply),
  product = Cf(V"unary" * Cg(op"*/%" * V"unary")^0, apply),
  -- Unary minus applies to a whole power: -2^2 is -(2^2).
  unary   = "-" * ws * V"unary" / function(v) return -v end
          + V"power",
  -- The exponent is a unary again, which makes ^ right-associative and
  -- allows 2^-1.
  power   = Cf(V"operand" * Cg(op"^" * V"unary")^-1, apply),
  operand = number
          + "(" * ws * V"sum" * (")" * ws + expected"')'")
          + expected"a number or '('",
}

local function evaluate(text)
  local ok, value = pcall(quarn.match, calc, text)
  if ok then return value end
  return nil, value
end

local samples = {
  "1 + 2 * 3",
  "(1 + 2) * 3",
  "2 ^ 3 ^ 2",
  "-2 ^ 2",
  "2 ^ -1",
  "- - 4 - -4",
  "7 % 4 * 2 + 10 / 4",
  "1.5e2 / (3 - 1.5)",
  "1 +",
  "(1 + 2",
  "2 * (3 + 4)) - 1",
  "4 / (2 - 2)",
  "1 + x",
  "",
}

for _, text in ipairs(samples) do
  local value, message = evaluate(text)
  print(string.format("%-22s %s", text, value and ("= " .. value) or message))
end
