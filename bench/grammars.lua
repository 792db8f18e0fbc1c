-- The quarn grammars of the tokenizer and expression workloads, shared by
-- the side-by-side suite (bench/workloads.lua) and the instruction counts
-- (bench/instructions.lua), so that both measure the same patterns.  Each
-- function takes the library and returns the whole-subject pattern.

local grammars = {}

-- Tokens of C-like source into one table: a constant kind and the text of
-- each token.
function grammars.tokens(q)
  local P, S, R, C, Cc, Ct = q.P, q.S, q.R, q.C, q.Cc, q.Ct
  local letter = R("az", "AZ")
  -- White space first as one span; then comments, whose common '/' is one
  -- test that ends the loop where no comment follows.
  local ws = S" \t\r\n"^0
  local comment = "/" * ("/" * (1 - P"\n")^0 + "*" * (1 - P"*/")^0 * "*/")
  local skip = ws * (comment * ws)^0
  local ident = (letter + "_") * (letter + R"09" + "_")^0
  local number = P"0" * S"xX" * R("09", "af", "AF")^1 + R"09"^1 * ("." * R"09"^1)^-1
  local str = '"' * ("\\" * P(1) + (1 - S'"\\\n'))^0 * '"'
  local chr = "'" * ("\\" * P(1) + (1 - S"'\\\n"))^1 * "'"
  -- Operators grouped by their first character, longest first in each
  -- group: one test of the first byte picks the group, where a flat choice
  -- of 20 literals would try them one after the other.  The characters of
  -- the first set begin no longer operator.
  local op = S";,(){}[].?:~#^%" + "<" * (P"<=" + S"<=")^-1 + ">" * (P">=" + S">=")^-1
           + "-" * S">-="^-1 + "+" * S"+="^-1 + S"=!*/" * P"="^-1
           + "&" * S"&="^-1 + "|" * S"|="^-1
  -- The commonest kinds first: the alternatives are tried in order, and
  -- each one that fails on the first byte costs a test.
  local token = Cc"id" * C(ident) + Cc"op" * C(op) + Cc"str" * C(str)
              + Cc"chr" * C(chr) + Cc"num" * C(number) + Cc"bad" * C(1)
  return Ct((skip * token)^0) * skip * -1
end

-- An arithmetic expression evaluated by folds over groups of an operator
-- constant and an operand.  One fold function per level, so that each step
-- compares the operator once; the operator is a constant capture, which
-- makes no string per operator.
function grammars.expression(q)
  local P, R, V, Cc, Cf, Cg = q.P, q.R, q.V, q.Cc, q.Cf, q.Cg
  local function sum(a, op, b)
    if op == "+" then return a + b end
    return a - b
  end
  local function product(a, op, b)
    if op == "*" then return a * b end
    return a / b
  end
  local function op(c) return P(c) * Cc(c) end
  local sp = P" "^0
  local number = R"09"^1 / tonumber * sp
  local g = P{ "Exp",
    Exp = Cf(V"Term" * Cg((op"+" + op"-") * sp * V"Term")^0, sum),
    Term = Cf(V"Factor" * Cg((op"*" + op"/") * sp * V"Factor")^0, product),
    Factor = number + "(" * sp * V"Exp" * ")" * sp,
  }
  return sp * g * -1
end

return grammars
