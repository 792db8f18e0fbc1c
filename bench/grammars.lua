-- The quarn grammars of the tokenizer and expression workloads, shared by
-- the side-by-side suite (bench/workloads.lua) and the instruction counts
-- (bench/instructions.lua), so that both measure the same patterns.  Each
-- function takes the library and returns the whole-subject pattern.
--
-- Beside each tuned grammar stands a plain one (the `_plain` functions), the
-- same job written the first way that comes to mind: strings as a loop of a
-- choice between one character and an escape, an ordered choice of every
-- operator literal, token kinds as one ordered choice, numbers through
-- `/ tonumber`.  Both give the same results; the rows of the two show what
-- the machine makes of a grammar nobody has tuned.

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

-- The tokenizer as first written: blanks and comments in one loop, every
-- operator as a literal (the longest first) and then a set of the one-byte
-- ones, the kinds as one ordered choice, a string as a loop of a character
-- or an escape.
function grammars.tokens_plain(q)
  local P, S, R, C, Cc, Ct = q.P, q.S, q.R, q.C, q.Cc, q.Ct
  local letter = R("az", "AZ")
  local digit = R"09"
  local comment = "//" * (1 - P"\n")^0 + "/*" * (1 - P"*/")^0 * "*/"
  local skip = (S" \t\r\n" + comment)^0
  local ident = (letter + "_") * (letter + digit + "_")^0
  local number = "0" * S"xX" * R("09", "af", "AF")^1 + digit^1 * ("." * digit^1)^-1
  local str = '"' * ((1 - S'"\\\n') + "\\" * P(1))^0 * '"'
  local chr = "'" * ((1 - S"'\\\n") + "\\" * P(1))^1 * "'"
  local op = P"<<=" + ">>=" + "->" + "++" + "--" + "<<" + ">>" + "<=" + ">=" + "==" + "!="
           + "&&" + "||" + "+=" + "-=" + "*=" + "/=" + "|=" + "&="
           + S"+-*/%<>=!&|^~?:;,.()[]{}#"
  local token = Cc"id" * C(ident) + Cc"num" * C(number) + Cc"str" * C(str)
              + Cc"chr" * C(chr) + Cc"op" * C(op) + Cc"bad" * C(1)
  return Ct((skip * token)^0) * skip * -1
end

-- The expression evaluator as first written: the operator captured as a
-- string, one fold function for all four, numbers through tonumber.
function grammars.expression_plain(q)
  local P, S, R, V, C, Cf, Cg = q.P, q.S, q.R, q.V, q.C, q.Cf, q.Cg
  local function apply(a, op, b)
    if op == "+" then return a + b
    elseif op == "-" then return a - b
    elseif op == "*" then return a * b
    end
    return a / b
  end
  local sp = P" "^0
  local number = R"09"^1 / tonumber * sp
  local g = P{ "Exp",
    Exp = Cf(V"Term" * Cg(C(S"+-") * sp * V"Term")^0, apply),
    Term = Cf(V"Factor" * Cg(C(S"*/") * sp * V"Factor")^0, apply),
    Factor = number + "(" * sp * V"Exp" * ")" * sp,
  }
  return sp * g * -1
end

-- A JSON decoder as first written (the decoding of examples/json.lua
-- without its error reports and its fast path for strings without
-- escapes): a string is a substitution of a loop of one character or an
-- escape; returns the pattern and the value standing for null.
function grammars.json_plain(q)
  local P, S, R, V, C, Cc, Cf, Cg, Cs, Ct = q.P, q.S, q.R, q.V, q.C, q.Cc, q.Cf, q.Cg, q.Cs,
                                            q.Ct
  local null = setmetatable({}, { __tostring = function() return "null" end })
  local ws = S" \t\r\n"^0
  local hex = R("09", "af", "AF")
  local function utf8(code)
    if code < 0x80 then
      return string.char(code)
    elseif code < 0x800 then
      return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
    elseif code < 0x10000 then
      return string.char(0xE0 + math.floor(code / 0x1000),
                         0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
    end
    return string.char(0xF0 + math.floor(code / 0x40000),
                       0x80 + math.floor(code / 0x1000) % 0x40,
                       0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
  end
  local function code_of(h) return tonumber(h, 16) end
  local u4 = "\\u" * C(hex * hex * hex * hex) / code_of
  local high = "\\u" * C(S"dD" * S"89abAB" * hex * hex) / code_of
  local low = "\\u" * C(S"dD" * R("cf", "CF") * hex * hex) / code_of
  local pair = (high * low) / function(h, l)
    return utf8(0x10000 + (h - 0xD800) * 0x400 + (l - 0xDC00))
  end
  local escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f",
                    n = "\n", r = "\r", t = "\t" }
  local escape = pair + u4 / utf8 + ("\\" * C(S'"\\/bfnrt')) / escapes
  local str = '"' * Cs(((1 - S'"\\' - R"\0\31") + escape)^0) * '"'
  local number = (P"-"^-1 * (P"0" + R"19" * R"09"^0) * ("." * R"09"^1)^-1
                  * (S"eE" * S"+-"^-1 * R"09"^1)^-1) / tonumber
  local json = P{ "document",
    document = ws * V"value" * ws * -1,
    value = V"object" + V"array" + str + number
          + P"true" * Cc(true) + P"false" * Cc(false) + P"null" * Cc(null),
    member = Cg(ws * str * ws * ":" * ws * V"value" * ws),
    object = "{" * ws * Cf(Ct"" * (V"member" * ("," * V"member")^0)^-1, rawset) * "}",
    array = "[" * ws * Ct((V"value" * ws * ("," * ws * V"value" * ws)^0)^-1) * "]",
  }
  return json, null
end

-- CSV as first written: a quoted field one character or doubled quote at a
-- time, a plain one as everything up to a comma, a quote or a line break.
function grammars.csv_plain(q)
  local P, S, C, Cs, Ct = q.P, q.S, q.C, q.Cs, q.Ct
  local newline = P"\r\n" + "\n"
  local quoted = '"' * Cs(((1 - P'"') + P'""' / '"')^0) * '"'
  local plain = C((1 - S',"\r\n')^0)
  local field = quoted + plain
  local record = Ct(field * ("," * field)^0)
  return Ct(record * (newline * #P(1) * record)^0) * newline^-1 * -1
end

return grammars
