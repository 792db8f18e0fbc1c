-- The JSON decoder of examples/json.lua (built for the benchmarks by
-- bench/json_grammar.lua) written as quarn.peg grammar text: the same program,
-- as tests/peg_notation_test.lua checks by comparing the listings.
-- `build(quarn, peg)` returns the decoding pattern and the value standing
-- for null.  Keep it in step with examples/json.lua.

local function build(quarn, peg)
  local json_null = setmetatable({}, { __tostring = function() return "null" end })

  local function fail_at(subject, position, what)
    local before = subject:sub(1, position - 1)
    local line = select(2, before:gsub("\n", "")) + 1
    local column = position - (before:match(".*\n()") or 1) + 1
    error(string.format("expected %s at %d:%d", what, line, column), 0)
  end
  local function fail(what)
    return quarn.P(function(subject, position) fail_at(subject, position, what) end)
  end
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

  local d = {
    utf8 = utf8, rawset = rawset, tonumber = tonumber, null = json_null,
    code_of = function(h) return tonumber(h, 16) end,
    pair = function(h, l) return utf8(0x10000 + (h - 0xD800) * 0x400 + (l - 0xDC00)) end,
    escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f",
                n = "\n", r = "\r", t = "\t" },
    fail_escape = fail"an escape", fail_quote = fail"'\"'", fail_end = fail"the end of the text",
    fail_value = fail"a value", fail_key = fail"a string key", fail_colon = fail"':'",
    fail_brace = fail"'}'", fail_bracket = fail"']'",
  }
  -- The hand-built grammar keeps strings and numbers as patterns, not
  -- rules: they are compiled here as expressions and given to the grammar
  -- through defs.
  local function def(name, text) d[name] = peg.compile(text, d) end
  def("ws", [[ [ \t\r\n]* ]])
  def("hex", [[ [0-9a-fA-F] ]])
  def("u4", [[ ('\\u' <hex hex hex hex>) -> code_of ]])
  def("high", [[ ('\\u' <[dD] [89abAB] hex hex>) -> code_of ]])
  def("low", [[ ('\\u' <[dD] [c-fC-F] hex hex>) -> code_of ]])
  def("escape", [[ (high low) -> pair / u4 -> utf8 / ('\\' <["\\/bfnrt]>) -> escapes
                   / &'\\' fail_escape ]])
  def("plain", [[ (. - ["\\] - [\0-\31])+ ]])
  def("string", [[ '"' (<plain?> &'"' / <~ (plain / escape)* >) ('"' / fail_quote) ]])
  def("digits", [[ [0-9]+ ]])
  def("number", [[ ('-'? ('0' / [1-9] [0-9]*) ('.' digits)? ([eE] [-+]? digits)?) -> tonumber ]])
  local json = peg.compile([[
    document <- ws value ws (!. / fail_end)
    value    <- object / array / string / number
              / 'true' $true / 'false' $false / 'null' $null / fail_value
    member   <- _: (ws (string / fail_key) ws (':' / fail_colon) ws value ws)
    object   <- '{' ws ({} (!'}' member (',' member)*)?) ~> rawset ('}' / fail_brace)
    array    <- '[' ws {(!']' value ws (',' ws value ws)*)?} (']' / fail_bracket)
  ]], d)
  return json, json_null
end

return build
