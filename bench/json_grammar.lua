-- The JSON decoder of examples/json.lua as a function that builds it, so
-- that the benchmarks can time both its construction and its matching.
-- `build(quarn)` returns the decoding pattern and the value standing for
-- null.  Keep the grammar in step with examples/json.lua.

local function build(quarn)
  local P, S, R, V = quarn.P, quarn.S, quarn.R, quarn.V
  local C, Cc, Cf, Cg, Cs, Ct = quarn.C, quarn.Cc, quarn.Cf, quarn.Cg, quarn.Cs, quarn.Ct

  local json_null = setmetatable({}, { __tostring = function() return "null" end })

  local function fail_at(subject, position, what)
    local before = subject:sub(1, position - 1)
    local line = select(2, before:gsub("\n", "")) + 1
    local column = position - (before:match(".*\n()") or 1) + 1
    error(string.format("expected %s at %d:%d", what, line, column), 0)
  end

  local function expect(p, what)
    return p + P(function(subject, position) fail_at(subject, position, what) end)
  end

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
    return string.char(0xF0 + math.floor(code / 0x40000), 0x80 + math.floor(code / 0x1000) % 0x40,
                       0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
  end
  local function code_of(h) return tonumber(h, 16) end
  local u4 = "\\u" * C(hex * hex * hex * hex) / code_of
  local high = "\\u" * C(S"dD" * S"89abAB" * hex * hex) / code_of
  local low = "\\u" * C(S"dD" * R("cf", "CF") * hex * hex) / code_of
  local surrogate_pair = (high * low) / function(h, l)
    return utf8(0x10000 + (h - 0xD800) * 0x400 + (l - 0xDC00))
  end
  local escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f",
                    n = "\n", r = "\r", t = "\t" }
  local escape = surrogate_pair
               + u4 / utf8
               + ("\\" * C(S'"\\/bfnrt')) / escapes
               + #P"\\" * P(function(s, i) fail_at(s, i, "an escape") end)
  local character = escape + (1 - S'"\\' - R"\0\31")
  local json_string = '"' * Cs(character^0) * expect('"', "'\"'")

  local digits = R"09"^1
  local json_number = C(P"-"^-1 * (P"0" + R"19" * R"09"^0) * ("." * digits)^-1
                        * (S"eE" * S"+-"^-1 * digits)^-1) / tonumber

  local json = P{ "document",
    document = ws * V"value" * ws * expect(-1, "the end of the text"),
    value    = V"object" + V"array" + json_string + json_number
             + P"true" * Cc(true) + P"false" * Cc(false) + P"null" * Cc(json_null)
             + P(function(s, i) fail_at(s, i, "a value") end),
    member   = Cg(ws * expect(json_string, "a string key") * ws * expect(":", "':'")
                  * ws * V"value" * ws),
    object   = "{" * ws * Cf(Ct"" * (-P"}" * V"member" * ("," * V"member")^0)^-1, rawset)
               * expect("}", "'}'"),
    array    = "[" * ws * Ct((-P"]" * V"value" * ws * ("," * ws * V"value" * ws)^0)^-1)
               * expect("]", "']'"),
  }
  return json, json_null
end

return build
