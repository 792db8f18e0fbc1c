-- A JSON decoder: a grammar whose captures build Lua values.
--   build/quarn-host examples/json.lua   (lua5.1, luajit: see examples/README.md)
--
-- Objects become tables with string keys, arrays become sequences, and null
-- becomes the unique value json_null, so that it can stand in arrays and
-- objects.  Strings are decoded with their escapes (\uXXXX and surrogate
-- pairs to UTF-8).  A syntax error reports the line and column where the
-- decoder found something unexpected.  Nesting is bounded by the matching
-- machine, which holds at most 399 pending calls and choices: each level of
-- an array keeps four pending and each level of an object five, so arrays
-- nest up to 99 levels and objects up to 78; deeper nesting raises "too many
-- pending calls/choices".
-- Loaded with the argument "grammar" (loadfile(path)("grammar")), the file
-- returns the decoding pattern and json_null instead of running the
-- demonstration.

local mode = ...

local quarn = require "quarn"

local P, S, R, V = quarn.P, quarn.S, quarn.R, quarn.V
local C, Cc, Cf, Cg, Cmt, Cs, Ct = quarn.C, quarn.Cc, quarn.Cf, quarn.Cg,
                                   quarn.Cmt, quarn.Cs, quarn.Ct

local json_null = setmetatable({}, { __tostring = function() return "null" end })

-- Raises a decoding error that names the position as line:column.
local function fail_at(subject, position, what)
  local before = subject:sub(1, position - 1)
  local line = select(2, before:gsub("\n", "")) + 1
  local column = position - (before:match(".*\n()") or 1) + 1
  error(string.format("expected %s at %d:%d", what, line, column), 0)
end

-- `expect(p, what)` is p, or else an error: a match-time capture of the
-- empty pattern that never returns.
local function expect(p, what)
  return p + P(function(subject, position) fail_at(subject, position, what) end)
end

local ws = S" \t\r\n"^0

-- Strings.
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
local plain = (1 - S'"\\' - R"\0\31")^1
-- A string without escapes is taken as it is; one with escapes is rebuilt
-- by a substitution.
local json_string = '"' * (C(plain^-1) * #P'"' + Cs((plain + escape)^0)) * expect('"', "'\"'")

-- Numbers.
local digits = R"09"^1
-- A function capture without nested captures receives the whole match.
local json_number = (P"-"^-1 * (P"0" + R"19" * R"09"^0) * ("." * digits)^-1
                     * (S"eE" * S"+-"^-1 * digits)^-1) / tonumber

-- The grammar.  Members are folded into the object's table; the values of an
-- array are collected by a table capture.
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

if mode == "grammar" then return json, json_null end

local function decode(text)
  local ok, value = pcall(quarn.match, json, text)
  if not ok then return nil, value end
  return value
end

-- Quotes a string for display: quotes, backslashes and control characters
-- escaped, other bytes as they are.
local function quote(text)
  local names = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\t"] = "\\t",
                  ["\r"] = "\\r" }
  return '"' .. text:gsub('[%c"\\]', function(c)
    return names[c] or string.format("\\%03d", c:byte())
  end) .. '"'
end

-- Renders a decoded value with sorted keys, so that output is deterministic.
local function render(v, indent)
  indent = indent or ""
  if type(v) == "table" and v ~= json_null then
    local inner = indent .. "  "
    local lines = {}
    if next(v) == nil then return "{}" end
    if #v > 0 then
      for i = 1, #v do lines[#lines + 1] = inner .. render(v[i], inner) end
      return "[\n" .. table.concat(lines, ",\n") .. "\n" .. indent .. "]"
    end
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys)
    for _, k in ipairs(keys) do
      lines[#lines + 1] = inner .. quote(k) .. ": " .. render(v[k], inner)
    end
    return "{\n" .. table.concat(lines, ",\n") .. "\n" .. indent .. "}"
  elseif type(v) == "string" then
    return quote(v)
  end
  return tostring(v)
end

local document = [[
{
  "name": "quarn",
  "version": 0.9,
  "tags": ["parsing", "grammars", "lua"],
  "nested": {"empty array": [], "empty object": {}, "list": [1, -2.5, 3e2, null]},
  "flags": [true, false],
  "text": "line\nbreak, tab\t, quote \" and \u00e9\u20ac\ud83d\ude00"
}
]]

local value = assert(decode(document))
print(render(value))
print("type of tags: " .. type(value.tags) .. ", length " .. #value.tags)
print("bytes of the last string: " .. #value.text)
print("null is json_null: " .. tostring(value.nested.list[4] == json_null))

print()
print("errors:")
for _, text in ipairs { '{"a": 1,}', '[1, 2', '{"a" 1}', '"bad \\q escape"',
                        '[1, 2] 3', '{\n  "key": tru\n}', '' } do
  local result, message = decode(text)
  print(string.format("%-22s %s", quote(text), message or render(result)))
end
