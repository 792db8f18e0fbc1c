-- A JSON decoder written as grammar text, with error reports.
--   build/quarn-host examples/peg_json.lua   (lua5.1, luajit: see examples/README.md)
--
-- The grammar builds the same values as examples/json.lua: objects become
-- tables with string keys, arrays sequences, null the unique value
-- json_null.  It raises nothing itself: peg.parse returns nil and a report
-- when a document is broken.  string, number and ws are tokens (@): a
-- report names them instead of the characters inside them.
-- Loaded with the argument "grammar" (loadfile(path)("grammar")), the file
-- returns the grammar and json_null instead of running the demonstration.

local mode = ...

local quarn = require "quarn"
local peg = require "quarn.peg"

local json_null = setmetatable({}, { __tostring = function() return "null" end })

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

local json = peg.compile([[
  document <- ws value ws !.
  value    <- object / array / string / number
            / 'true' $true / 'false' $false / 'null' $null
  object   <- '{' ws ({} (member (',' ws member)*)?) ~> rawset '}'
  member   <- _: (string ws ':' ws value ws)
  array    <- '[' ws { (value ws (',' ws value ws)*)? } ']'
  @string  <- '"' <~ ([^"\\\0-\31]+ / escape)* > '"'
  @escape  <- (high low) -> pair / u4 -> utf8 / ('\\' <["\\/bfnrt]>) -> escapes
  u4       <- '\\u' <%x%x%x%x> -> hex
  high     <- '\\u' <[dD][89abAB]%x%x> -> hex
  low      <- '\\u' <[dD][c-fC-F]%x%x> -> hex
  @number  <- ('-'? ('0' / [1-9] [0-9]*) ('.' [0-9]+)? ([eE] [-+]? [0-9]+)?) -> tonumber
  @ws      <- [ \t\r\n]*
]], {
  null = json_null, rawset = rawset, tonumber = tonumber, utf8 = utf8,
  hex = function(h) return tonumber(h, 16) end,
  pair = function(h, l) return utf8(0x10000 + (h - 0xD800) * 0x400 + (l - 0xDC00)) end,
  escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f",
              n = "\n", r = "\r", t = "\t" },
})

if mode == "grammar" then return json, json_null end

-- Quotes a string for display.
local function quote(text)
  local names = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\t"] = "\\t",
                  ["\r"] = "\\r" }
  return '"' .. text:gsub('[%c"\\]', function(c)
    return names[c] or string.format("\\%03d", c:byte())
  end) .. '"'
end

-- Renders a decoded value with sorted keys.
local function render(v)
  if type(v) == "table" and v ~= json_null then
    local parts = {}
    if #v > 0 or next(v) == nil then
      for i = 1, #v do parts[i] = render(v[i]) end
      return "[" .. table.concat(parts, ", ") .. "]"
    end
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys)
    for i, k in ipairs(keys) do parts[i] = quote(k) .. ": " .. render(v[k]) end
    return "{" .. table.concat(parts, ", ") .. "}"
  elseif type(v) == "string" then
    return quote(v)
  end
  return tostring(v)
end

local document = [[
{
  "name": "quarn",
  "tags": ["parsing", "grammars"],
  "nested": {"list": [1, -2.5, 3e2, null], "empty": {}},
  "flags": [true, false],
  "text": "tab\t, quote \" and \u00e9\ud83d\ude00"
}
]]

print(render(peg.parse(json, document)))
print("the same values as quarn.match: "
      .. tostring(render(quarn.match(json, document)) == render(peg.parse(json, document))))

print()
print("broken documents:")
for _, text in ipairs { '{"a": 1,}', '[1, 2', '{"a" 1}', '"bad \\q escape"',
                        '[1, 2] 3', '{\n  "key": tru\n}', '', '[1 2]', '{"a": "open' } do
  local value, report = peg.parse(json, text)
  print(quote(text))
  print(value == nil and tostring(report) or render(value))
end
