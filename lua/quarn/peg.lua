-- quarn.peg: grammars written as text.  `compile` reads a grammar in
-- parsing-expression notation and builds it with the library's own
-- constructors, so the result is an ordinary pattern with the same program
-- as the equivalent library calls.  `parse` matches like quarn.match and,
-- when the match fails, reports the furthest position where a terminal
-- failed and what was expected there; `trace` lists the rules entered and
-- left.  Reports and traces run a second, instrumented form of the grammar,
-- built from the same syntax tree on first need and cached, so a match that
-- succeeds costs what quarn.match costs.  Patterns built with the
-- constructors are reported and traced by the diagnostic runs of
-- quarn.diagnose instead.
-- It also reads the forms of the notations grammars are ported from (some
-- only under the porting option of compile: see OPTIONS), builds trees
-- without captures (the ast option; tree_text prints them), and memoises
-- the rules that the directive %memo names (with quarn.limits.memoize).
-- Tested by tests/peg_notation_test.lua, tests/peg_errors_test.lua,
-- tests/peg_reports_test.lua, tests/peg_roundtrip_test.lua,
-- tests/peg_porting_test.lua, tests/peg_ast_test.lua, tests/peg_memo_test.lua
-- and tests/peg_es5_test.lua.

local companion = require "quarn.companion"
companion.enroll()
local quarn = companion.quarn
local argerror, typeerror = companion.argerror, companion.typeerror

local P, S, R, V = quarn.P, quarn.S, quarn.R, quarn.V
local C, Cb, Cc, Cf, Cg, Cmt, Cp, Cs, Ct, Carg =
  quarn.C, quarn.Cb, quarn.Cc, quarn.Cf, quarn.Cg, quarn.Cmt, quarn.Cp, quarn.Cs, quarn.Ct,
  quarn.Carg
local match = quarn.match

local type, tostring, tonumber, error, pcall, select, setmetatable, pairs, ipairs =
  type, tostring, tonumber, error, pcall, select, setmetatable, pairs, ipairs
local sfind, ssub, sbyte, schar, sformat, srep, sgsub, smatch =
  string.find, string.sub, string.byte, string.char, string.format, string.rep,
  string.gsub, string.match
local concat = table.concat
local unpack = unpack or table.unpack

local M = {}

-- -- Positions in a text -----------------------------------------------------

-- The checks of UTF-8 text, loaded when a column is first counted.
local utf8

-- Whether `line` is well-formed UTF-8: its columns then count characters.
local function counts_characters(line)
  utf8 = utf8 or require "quarn.utf8"
  return match(utf8.valid, line) ~= nil
end

-- The start of the character that holds byte `pos` of a well-formed text:
-- a position inside a character stands for the character.
local function character_start(text, pos)
  while pos > 1 and sfind(text, "^[\128-\191]", pos) do pos = pos - 1 end
  return pos
end

-- Line and column (both from 1) of byte `pos`, and the position where its
-- line starts.  The column counts characters when the line is well-formed
-- UTF-8, bytes otherwise, so that it matches what an editor shows.
local function line_column(text, pos)
  local line, start = 1, 1
  while true do
    local nl = sfind(text, "\n", start, true)
    if nl == nil or nl >= pos then break end
    line, start = line + 1, nl + 1
  end
  local stop = sfind(text, "\n", start, true) or #text + 1
  local text_of_line = ssub(text, start, stop - 1)
  if pos <= stop and counts_characters(text_of_line) then
    local before = character_start(text_of_line, pos - start + 1) - 1
    return line, (before > 0 and utf8.len(text_of_line, 1, before) or 0) + 1, start
  end
  return line, pos - start + 1, start
end

-- -- Grammar-text errors -----------------------------------------------------

local function grammar_error(src, pos, msg)
  local line, col = line_column(src, pos)
  error(sformat("grammar:%d:%d: %s", line, col, msg), 0)
end

-- A piece of grammar text as it appears in a message.
-- Control characters are written as escapes; everything else as it is.
local function shown(text)
  text = sgsub(text, "%c", function(c)
    if c == "\n" then return "\\n" elseif c == "\t" then return "\\t"
    elseif c == "\r" then return "\\r" end
    return sformat("\\%d", sbyte(c))
  end)
  return "'" .. text .. "'"
end

-- The character of the text at `i`: a whole UTF-8 sequence when one
-- starts there, so that a message never shows one byte of a character.
local one_character
local function character_at(text, i)
  local ch = smatch(text, "^[\194-\244][\128-\191]+", i)
  if ch then
    utf8 = utf8 or require "quarn.utf8"
    one_character = one_character or C(utf8.char)
    ch = match(one_character, ch)
  end
  return ch or ssub(text, i, i)
end

-- A string as Lua would write it between single quotes: the quote, the
-- backslash and control characters escaped, whole UTF-8 characters kept,
-- other bytes above 127 as decimal escapes.  Reports show literals so,
-- because a literal may hold a quote or a backslash.
local QUOTED = { ["\\"] = "\\\\", ["'"] = "\\'", ["\n"] = "\\n", ["\t"] = "\\t", ["\r"] = "\\r" }
local function quoted(s)
  local out, i = {}, 1
  while i <= #s do
    local ch = character_at(s, i)
    if #ch == 1 then
      ch = QUOTED[ch] or ((sfind(ch, "%c") or sbyte(ch) > 127) and sformat("\\%d", sbyte(ch))) or ch
      i = i + 1
    else
      i = i + #ch
    end
    out[#out + 1] = ch
  end
  return "'" .. concat(out) .. "'"
end

-- -- Lexer -------------------------------------------------------------------
-- Tokens: {kind, value, pos, stop, text}; kinds are "name", "string",
-- "number", "class", "pclass", "directive", "eof" and the punctuation
-- itself.  `tok.adjacent` tells that nothing separates the token from the
-- one before it (the suffix i of 'text'i and the parenthesis of a call
-- must touch what they follow).

local PUNCT2 = { ["<-"] = true, ["->"] = true, ["=>"] = true, ["~>"] = true, ["<~"] = true }
local PUNCT1 = {}
for c in ("/-<>{}()*+?^&!.:=$@,~"):gmatch(".") do PUNCT1[c] = true end
-- The arrow of Ford's notation, U+2190, is another spelling of <-.
local LEFT_ARROW = "\226\134\144"

local ESCAPES = { a = "\a", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t", v = "\v",
                  ["\\"] = "\\", ['"'] = '"', ["'"] = "'", ["\n"] = "\n", ["["] = "[",
                  ["]"] = "]", ["-"] = "-", ["^"] = "^" }

local MAX_CODE_POINT = 0x10FFFF

-- Reads \u{X...} or \uXXXX after the backslash at `i`: the code point and
-- the index after the escape.
local function read_code_point(src, i)
  local hex, after = smatch(src, "^{(%x+)}()", i + 2)
  if not hex then hex, after = smatch(src, "^(%x%x%x%x)()", i + 2) end
  if not hex then
    grammar_error(src, i, "expected four hexadecimal digits or {digits} after '\\u'")
  end
  local cp = tonumber(hex, 16)
  if #hex > 8 or cp > MAX_CODE_POINT or (cp >= 0xD800 and cp <= 0xDFFF) then
    grammar_error(src, i, "escape " .. shown(ssub(src, i, after - 1)) .. " is not a character")
  end
  return cp, after
end

-- Reads the escape after the backslash at `i`; returns the character (its
-- UTF-8 encoding for \u), the index after the escape, and for \u the code
-- point.  `\ddd` is decimal, as in Lua, unless `octal` (the porting
-- option: the notations grammars are ported from read it as octal).
local function read_escape(src, i, octal)
  local c = ssub(src, i + 1, i + 1)
  if c == "" then grammar_error(src, i, "unfinished escape") end
  local digits = smatch(src, octal and "^[0-7][0-7]?[0-7]?" or "^%d%d?%d?", i + 1)
  if digits then
    local n = tonumber(digits, octal and 8 or 10)
    if n > 255 then grammar_error(src, i, "escape too large " .. shown("\\" .. digits)) end
    return schar(n), i + 1 + #digits
  end
  if c == "x" then
    local hex = smatch(src, "^%x%x", i + 2)
    if not hex then grammar_error(src, i, "expected two hexadecimal digits after '\\x'") end
    return schar(tonumber(hex, 16)), i + 4
  end
  if c == "u" then
    utf8 = utf8 or require "quarn.utf8"
    local cp, after = read_code_point(src, i)
    return utf8.encode(cp), after, cp
  end
  local e = ESCAPES[c]
  if e == nil then
    grammar_error(src, i, "invalid escape " .. shown("\\" .. character_at(src, i + 1)))
  end
  return e, i + 2
end

local function read_string(src, i, octal)
  local quote = ssub(src, i, i)
  local parts, j = {}, i + 1
  while true do
    local c = ssub(src, j, j)
    if c == "" or c == "\n" then grammar_error(src, i, "unfinished string") end
    if c == quote then return concat(parts), j + 1 end
    if c == "\\" then
      local e
      e, j = read_escape(src, j, octal)
      parts[#parts + 1] = e
    else
      parts[#parts + 1] = c
      j = j + 1
    end
  end
end

-- The letters of the classes of Lua's string patterns, by the field of
-- quarn.locale() that holds each set.
local CLASS_FIELDS = { a = "alpha", c = "cntrl", d = "digit", g = "graph", l = "lower",
                       p = "punct", s = "space", u = "upper", w = "alnum", x = "xdigit" }

-- The code point of the UTF-8 character at `k` of a class that holds code
-- points, and the index after it; a byte that starts no character is
-- refused, since it would stand for no code point.
local function class_code_point(src, k)
  local ch = character_at(src, k)
  utf8 = utf8 or require "quarn.utf8"
  local cp = match(utf8.codepoint, ch)
  if cp == nil then grammar_error(src, k, "a class with \\u escapes holds characters, not bytes") end
  return cp, k + #ch
end

-- Reads a class `[...]`; its value is {negated, items, utf8} where an item
-- is a character, {lo, hi} for a range, or {class = letter}.  A class with
-- a \u escape holds code points (`utf8` is true): its characters and range
-- ends are then numbers.  `mode` is how a second reading goes:
-- mode.percent makes % stand for itself before ']' (when %] read as ']'
-- left the class open) and before letters that name no class,
-- mode.utf8 reads characters as code points.
local function read_class(src, i, octal, mode)
  mode = mode or {}
  local j = i + 1
  local negated = false
  if ssub(src, j, j) == "^" then negated, j = true, j + 1 end
  local items, has_code_point = {}, false
  local first = true
  local function char_at(k)
    local c = ssub(src, k, k)
    if c == "\\" then
      local e, after, cp = read_escape(src, k, octal)
      if cp then has_code_point = true return cp, after end
      if mode.utf8 then
        if sbyte(e) > 127 then
          grammar_error(src, k, "a class with \\u escapes holds characters, not bytes")
        end
        return sbyte(e), after
      end
      return e, after
    end
    if c == "%" then
      local l = ssub(src, k + 1, k + 1)
      if CLASS_FIELDS[l:lower()] then return { class = l }, k + 2 end
      if l == "" or l == "]" and mode.percent or smatch(l, "%w") then
        if mode.percent then return mode.utf8 and 37 or "%", k + 1 end
        -- a % before no class letter stands for itself: [%q] is % and q
        return nil
      end
      return mode.utf8 and sbyte(l) or l, k + 2
    end
    if mode.utf8 then return class_code_point(src, k) end
    return c, k + 1
  end
  local function again(more)
    for key, v in pairs(mode) do more[key] = more[key] or v end
    return read_class(src, i, octal, more)
  end
  while true do
    local c = ssub(src, j, j)
    -- a class stays on one line: a newline inside one is a missing ']'
    if c == "" or c == "\n" then
      -- %] read as ']' left the class open: the % stands for itself
      if not mode.percent and sfind(ssub(src, i, j), "%]", 1, true) then
        return again({ percent = true })
      end
      grammar_error(src, i, "unfinished class '['")
    end
    if c == "]" and not first then break end
    first = false
    local item, k = char_at(j)
    if item == nil then return again({ percent = true }) end
    local single = type(item) ~= "table"
    if single and ssub(src, k, k) == "-" and ssub(src, k + 1, k + 1) ~= "]"
       and ssub(src, k + 1, k + 1) ~= "" then
      local hi, k2 = char_at(k + 1)
      if hi == nil then return again({ percent = true }) end
      if type(hi) == "table" then grammar_error(src, k + 1, "a range cannot end in a class") end
      local lo_n = type(item) == "number" and item or sbyte(item)
      local hi_n = type(hi) == "number" and hi or sbyte(hi)
      if hi_n < lo_n then
        grammar_error(src, j, "empty range " .. shown(ssub(src, j, k2 - 1))
                      .. " (its ends are out of order)")
      end
      items[#items + 1] = { item, hi }
      j = k2
    else
      items[#items + 1] = item
      j = k
    end
  end
  if has_code_point and not mode.utf8 then return again({ utf8 = true }) end
  return { negated = negated, items = items, utf8 = mode.utf8 }, j + 1
end

-- Blanks and comments from `i` on: comments run from --, # or // to the end
-- of the line, or from /* to */.  (// and /* cannot be operators of the
-- grammar: no expression starts with / or *, and an empty alternative
-- between two slashes is written / /.)
local function skip_blanks(src, i)
  while true do
    local s, e = sfind(src, "^[ \t\r\n\f\v]+", i)
    if s then i = e + 1 end
    local two = ssub(src, i, i + 1)
    if two == "--" or two == "//" or ssub(src, i, i) == "#" then
      local nl = sfind(src, "\n", i, true)
      i = nl and nl + 1 or #src + 1
    elseif two == "/*" then
      local _, close = sfind(src, "*/", i + 2, true)
      if not close then grammar_error(src, i, "unfinished comment '/*'") end
      i = close + 1
    elseif not s then
      return i
    end
  end
end

-- `port` is the porting option: octal escapes, and %whitespace as the
-- directive of automatic whitespace.
local function lex(src, port)
  local toks = {}
  local i, n = 1, #src
  local last_stop = 0
  while true do
    i = skip_blanks(src, i)
    if i > n then
      toks[#toks + 1] = { kind = "eof", pos = i, stop = i, text = "" }
      return toks
    end
    local c = ssub(src, i, i)
    local tok = { pos = i, adjacent = i == last_stop }
    if smatch(c, "[%a_]") then
      local name = smatch(src, "^[%w_]+", i)
      tok.kind, tok.value, i = "name", name, i + #name
    elseif smatch(c, "%d") then
      -- a fraction needs a digit after its point: in 3. the dot is any byte
      local num = smatch(src, "^0[xX]%x+", i) or smatch(src, "^%d+%.%d+[eE][-+]?%d+", i)
        or smatch(src, "^%d+[eE][-+]?%d+", i) or smatch(src, "^%d+%.%d+", i)
        or smatch(src, "^%d+", i)
      tok.kind, tok.value, i = "number", tonumber(num), i + #num
    elseif c == "'" or c == '"' then
      tok.kind = "string"
      tok.value, i = read_string(src, i, port)
    elseif c == "[" then
      tok.kind = "class"
      tok.value, i = read_class(src, i, port)
    elseif port and smatch(src, "^%%whitespace%f[^%w_]", i) then
      tok.kind, tok.value, i = "directive", "whitespace", i + #"%whitespace"
    elseif smatch(src, "^%%memo%f[^%w_]", i) then
      -- %m is no class: the directive changes no text that compiled before
      tok.kind, i = "%memo", i + #"%memo"
    elseif c == "%" then
      local l = ssub(src, i + 1, i + 1)
      if not CLASS_FIELDS[l:lower()] then
        grammar_error(src, i, "expected a class letter after '%', found "
                      .. (l == "" and "the end of the text" or shown(character_at(src, i + 1))))
      end
      tok.kind, tok.value, i = "pclass", l, i + 2
    elseif ssub(src, i, i + 2) == LEFT_ARROW then
      tok.kind, i = "<-", i + 3
    elseif PUNCT2[ssub(src, i, i + 1)] then
      tok.kind, i = ssub(src, i, i + 1), i + 2
    elseif PUNCT1[c] then
      tok.kind, i = c, i + 1
    else
      grammar_error(src, i, "unexpected character " .. shown(character_at(src, i)))
    end
    tok.stop = i
    tok.text = ssub(src, tok.pos, i - 1)
    toks[#toks + 1] = tok
    last_stop = i
  end
end

-- -- Parser ------------------------------------------------------------------
-- Syntax tree nodes are tables {tag, pos = byte offset, ...}:
--   lit s | class value text | pclass letter | any | count n | ref name
--   seq list | choice list | diff list | and e | not e | rep e n
--   C e | Cs e | Ct e | Cg e name|nil | Cb name | Cp | Cc values | Carg n
--   apply e target | fold e name | mt e name
--   ilit s (a literal of either case) | call name args (of a rule with
--   parameters, replaced by a rule per instance before building)
--   lr base steps (a directly left-recursive rule rewritten as a loop)

local Parser = {}
Parser.__index = Parser

-- The byte of the other case of ASCII letter byte `b`, or nil.
local function other_case(b)
  if b > 127 then return nil end
  local c = schar(b)
  local other = c:lower() ~= c and c:lower() or c:upper()
  if other ~= c then return sbyte(other) end
end

-- The items of a class with the other case of each ASCII letter they hold
-- added (characters, or code points in a class that holds them).
local function either_case_items(items)
  local out = {}
  local function add(b, as_number)
    local o = other_case(b)
    if o then out[#out + 1] = as_number and o or schar(o) end
  end
  for _, item in ipairs(items) do
    out[#out + 1] = item
    if type(item) == "number" then add(item, true)
    elseif type(item) == "string" then add(sbyte(item), false)
    elseif not item.class then
      local numbers = type(item[1]) == "number"
      local lo = numbers and item[1] or sbyte(item[1])
      local hi = numbers and item[2] or sbyte(item[2])
      for b = lo, math.min(hi, 127) do add(b, numbers) end
    end
  end
  return out
end

-- The highest argument number of an argument capture.
local MAX_ARG = 32767
-- How deeply expressions may nest (parentheses, captures, prefixes and
-- suffixes each add a level): the parser and the builder recurse once per
-- level, and real grammars stay far below this.
local MAX_DEPTH = 200
local DEPTH_MESSAGE = sformat("expression nested more than %d levels deep", MAX_DEPTH)

local function describe_token(tok)
  if tok.kind == "eof" then return "the end of the text" end
  if tok.kind == "string" then return tok.text end
  return shown(tok.text)
end

function Parser:peek(k) return self.toks[self.i + (k or 0)] end

function Parser:next()
  local tok = self.toks[self.i]
  self.i = self.i + 1
  return tok
end

function Parser:fail(tok, msg)
  grammar_error(self.src, tok.pos, msg)
end

function Parser:expected(what, after)
  local tok = self:peek()
  local msg = "expected " .. what
  if after then msg = msg .. " after " .. shown(after.text) end
  self:fail(tok, msg .. ", found " .. describe_token(tok))
end

function Parser:accept(kind)
  if self:peek().kind == kind then return self:next() end
end

-- The index of the arrow of the rule definition that starts at token k,
-- if one does.  A definition starts with [@ or ~] name [(parameters)]
-- ["display name"] <-, or, under the porting option, %whitespace <-.
local function head_at(toks, k)
  local function kind(j) local t = toks[j] return t and t.kind end
  if kind(k) == "directive" then return kind(k + 1) == "<-" and k + 1 or nil end
  if kind(k) == "@" or kind(k) == "~" then k = k + 1 end
  if kind(k) ~= "name" then return nil end
  k = k + 1
  if kind(k) == "(" and toks[k].adjacent then
    repeat
      if kind(k + 1) ~= "name" then return nil end
      k = k + 2
    until kind(k) ~= ","
    if kind(k) ~= ")" then return nil end
    k = k + 1
  end
  if kind(k) == "string" then k = k + 1 end
  if kind(k) == "<-" then return k end
end

-- Whether a rule definition starts at the current token.
function Parser:at_rule()
  return head_at(self.toks, self.i) ~= nil
end

-- The rules a text defines, by name, with the number of their parameters
-- (0 for none): calls and the i of 'text'i are read by what is defined.
local function defined_rules(toks)
  local defined = {}
  for k = 1, #toks do
    local arrow = head_at(toks, k)
    if arrow and toks[k].kind == "name" then
      local params = 0
      for j = k + 1, arrow do if toks[j].kind == "name" then params = params + 1 end end
      defined[toks[k].value] = defined[toks[k].value] or params
    end
  end
  return defined
end

local STARTS = { name = true, string = true, number = true, class = true, pclass = true,
                 ["."] = true, ["("] = true, ["<"] = true, ["<~"] = true, ["{"] = true,
                 ["&"] = true, ["!"] = true, ["="] = true, ["$"] = true, ["@"] = true }

function Parser:starts_item()
  local t = self:peek()
  if not STARTS[t.kind] then return false end
  return not self:at_rule()
end

function Parser:expression(after)
  self.depth = self.depth + 1
  if self.depth > MAX_DEPTH then self:fail(self:peek(), DEPTH_MESSAGE) end
  local e = self:choice(after)
  self.depth = self.depth - 1
  return e
end

-- Operands read by `operand` between tokens of kind `op`: the operand alone,
-- or a node `tag` listing them.  Each operand after the first is expected
-- after its operator token.
function Parser:operands(after, op, tag, operand)
  local first = operand(self, after)
  if self:peek().kind ~= op then return first end
  local list = { first }
  while self:peek().kind == op do
    local t = self:next()
    list[#list + 1] = operand(self, t)
  end
  return { tag, pos = first.pos, list = list }
end

function Parser:choice(after)
  return self:operands(after, "/", "choice", Parser.difference)
end

function Parser:difference(after)
  return self:operands(after, "-", "diff", Parser.sequence)
end

function Parser:sequence(after)
  if not self:starts_item() then
    -- an empty alternative may end a rule: A <- 'a' / is A <- 'a' / ''
    local t = self:peek()
    if after and after.kind == "/" and self.in_rule and (t.kind == "eof" or self:at_rule()) then
      return { "lit", pos = after.pos, s = "", text = "''" }
    end
    self:expected("an expression", after)
  end
  local list = {}
  while self:starts_item() do list[#list + 1] = self:prefixed() end
  if #list == 1 then return list[1] end
  return { "seq", pos = list[1].pos, list = list }
end

-- A group name before ':' (a name, a string, a number, or _ for none).
function Parser:group_label()
  local t0, t1 = self:peek(), self:peek(1)
  if t1.kind ~= ":" then return nil end
  if t0.kind == "name" or t0.kind == "string" or t0.kind == "number" then
    self:next(); self:next()
    if t0.kind == "name" and t0.value == "_" then return t0, nil end
    return t0, t0.value
  end
end

-- A prefix's operand: one level deeper.
function Parser:operand_of_prefix(tok)
  self.depth = self.depth + 1
  if self.depth > MAX_DEPTH then self:fail(tok, DEPTH_MESSAGE) end
  local e = self:prefixed()
  self.depth = self.depth - 1
  return e
end

function Parser:prefixed()
  local tok = self:peek()
  if tok.kind == "&" or tok.kind == "!" then
    self:next()
    if not self:starts_item() then self:expected("an expression", tok) end
    local e = self:operand_of_prefix(tok)
    return { tok.kind == "&" and "and" or "not", pos = tok.pos, e = e }
  end
  local label, name = self:group_label()
  if label then
    if not self:starts_item() then self:expected("an expression", self.toks[self.i - 1]) end
    return { "Cg", pos = label.pos, e = self:operand_of_prefix(label), name = name }
  end
  return self:suffixed()
end

function Parser:integer(after, negative_ok)
  local sign = 1
  local minus = negative_ok and self:accept("-")
  if minus then sign = -1 end
  local tok = self:peek()
  if tok.kind ~= "number" or tok.value % 1 ~= 0 then
    self:expected("a whole number", minus or after)
  end
  self:next()
  return sign * tok.value
end

-- The most copies a bounded repetition e{n,m} writes out.
local MAX_BOUND = 1000

-- Whether the '{' at the current token bounds a repetition: {n,}, {n,m}
-- and {,m} always (they cannot be a table capture), {n} under the porting
-- option (without it, e {2} is e followed by a table capture of 2 bytes).
function Parser:at_bounds()
  local t1, t2 = self:peek(1), self:peek(2)
  if t1.kind == "," then return self:peek(2).kind == "number" end
  if t1.kind ~= "number" then return false end
  if t2.kind == "," then return true end
  return t2.kind == "}" and self.port
end

-- e{n} is n copies of e in sequence; e{n,} is e^n; e{n,m} is n copies then
-- e^-(m-n).
function Parser:bounded(e)
  local open = self:next()
  local function bound()
    local t = self:peek()
    if t.kind ~= "number" or t.value % 1 ~= 0 or t.value > MAX_BOUND then
      self:expected(sformat("a whole number from 0 to %d", MAX_BOUND), self.toks[self.i - 1])
    end
    return self:next().value
  end
  local lo = self:peek().kind == "," and 0 or bound()
  local hi = lo
  if self:accept(",") then
    if self:peek().kind == "}" then hi = false else hi = bound() end
  end
  self:closing(open, "}")
  if hi and hi < lo then
    self:fail(open, sformat("empty repetition {%d,%d} (its bounds are out of order)", lo, hi))
  end
  if not hi then return { "rep", pos = open.pos, e = e, n = lo } end
  local list = {}
  for i = 1, lo do list[i] = e end
  if hi > lo then list[#list + 1] = { "rep", pos = open.pos, e = e, n = lo - hi } end
  if #list == 0 then return { "lit", pos = open.pos, s = "", text = "''" } end
  if #list == 1 then return list[1] end
  return { "seq", pos = e.pos, list = list }
end

function Parser:suffixed()
  local e = self:primary()
  while true do
    local tok = self:peek()
    local k = tok.kind
    if k == "*" or k == "+" or k == "?" then
      self:next()
      e = { "rep", pos = tok.pos, e = e, n = (k == "*" and 0) or (k == "+" and 1) or -1 }
    elseif k == "^" then
      self:next()
      e = { "rep", pos = tok.pos, e = e, n = self:integer(tok, true) }
    elseif k == "{" and self:at_bounds() then
      e = self:bounded(e)
    elseif k == "->" then
      self:next()
      local t = self:peek()
      if t.kind == "string" then
        self:next()
        e = { "apply", pos = tok.pos, e = e, format = t.value }
      elseif t.kind == "name" then
        self:next()
        e = { "apply", pos = tok.pos, e = e, name = t.value, name_pos = t.pos }
      else
        self:expected("a name or a string", tok)
      end
    elseif k == "~>" or k == "=>" then
      self:next()
      local t = self:peek()
      if t.kind ~= "name" then self:expected("a name", tok) end
      self:next()
      e = { k == "~>" and "fold" or "mt", pos = tok.pos, e = e, name = t.value, name_pos = t.pos }
    else
      return e
    end
  end
end

-- A value after '$': a literal, true, false, nil or a name given in defs.
function Parser:value(after)
  local tok = self:peek()
  if tok.kind == "string" then self:next() return { literal = tok.value } end
  if tok.kind == "number" then self:next() return { literal = tok.value } end
  if tok.kind == "-" and self:peek(1).kind == "number" then
    self:next()
    return { literal = -self:next().value }
  end
  if tok.kind == "name" then
    self:next()
    if tok.value == "true" then return { literal = true } end
    if tok.value == "false" then return { literal = false } end
    if tok.value == "nil" then return { literal = nil, is_nil = true } end
    return { name = tok.value, pos = tok.pos }
  end
  self:expected("a value", after)
end

function Parser:closing(open, kind)
  if not self:accept(kind) then
    local line, col = line_column(self.src, open.pos)
    self:expected(sformat("'%s' to close '%s' at %d:%d", kind, open.text, line, col))
  end
end

-- Whether an i touching the literal or class just read makes it one of
-- either case ('text'i, [a-z]i), which it takes: not when i is a rule or a
-- name of defs (then 'text' i is the literal followed by i), unless under
-- the porting option.
function Parser:either_case()
  local t = self:peek()
  if t.kind == "name" and t.value == "i" and t.adjacent
     and (self.port or not (self.defined.i or (self.defs and self.defs.i ~= nil))) then
    self:next()
    return true
  end
  return false
end

-- A call of a rule with parameters: name(argument, ...), the parenthesis
-- touching the name.
function Parser:call(tok, params)
  local open = self:peek()
  if not (open.kind == "(" and open.adjacent) then
    self:fail(tok, sformat("rule '%s' takes %d argument%s: write %s(...)", tok.value, params,
                           params == 1 and "" or "s", tok.value))
  end
  self:next()
  local args = {}
  repeat args[#args + 1] = self:expression(self.toks[self.i - 1]) until not self:accept(",")
  self:closing(open, ")")
  if #args ~= params then
    self:fail(tok, sformat("rule '%s' takes %d argument%s, given %d", tok.value, params,
                           params == 1 and "" or "s", #args))
  end
  return { "call", pos = tok.pos, name = tok.value, args = args }
end

function Parser:primary()
  local tok = self:next()
  local k = tok.kind
  if k == "string" then
    if self:either_case() then
      return { "ilit", pos = tok.pos, s = tok.value, text = tok.text .. "i" }
    end
    return { "lit", pos = tok.pos, s = tok.value, text = tok.text }
  end
  if k == "class" then
    local value, text = tok.value, tok.text
    if self:either_case() then
      value, text = { negated = value.negated, items = either_case_items(value.items),
                      utf8 = value.utf8 }, text .. "i"
    end
    return { "class", pos = tok.pos, value = value, text = text }
  end
  if k == "pclass" then return { "pclass", pos = tok.pos, letter = tok.value, text = tok.text } end
  if k == "." then return { "any", pos = tok.pos, text = tok.text } end
  if k == "number" then
    if tok.value % 1 ~= 0 then self:fail(tok, "a count of characters must be a whole number") end
    return { "count", pos = tok.pos, n = tok.value, text = tok.text }
  end
  if k == "name" then
    local params = self.defined[tok.value]
    if params and params > 0 then return self:call(tok, params) end
    return { "ref", pos = tok.pos, name = tok.value }
  end
  if k == "(" then
    if self:accept(")") then return { "Cp", pos = tok.pos } end
    local e = self:expression(tok)
    self:closing(tok, ")")
    return e
  end
  if k == "<" or k == "<~" or k == "{" then
    local close = k == "{" and "}" or ">"
    local e
    if self:peek().kind == close then
      e = { "lit", pos = tok.pos, s = "", text = "''" }
    else
      e = self:expression(tok)
    end
    self:closing(tok, close)
    return { (k == "<" and "C") or (k == "<~" and "Cs") or "Ct", pos = tok.pos, e = e }
  end
  if k == "=" then
    local t = self:peek()
    if t.kind == "name" or t.kind == "string" or t.kind == "number" then
      self:next()
      if t.kind == "name" and t.value == "_" then return { "Cb", pos = tok.pos, name = nil } end
      return { "Cb", pos = tok.pos, name = t.value }
    end
    self:expected("a group name", tok)
  end
  if k == "$" then
    local values = {}
    if self:peek().kind == "(" then
      local open = self:next()
      if not self:accept(")") then
        repeat values[#values + 1] = self:value(self.toks[self.i - 1]) until not self:accept(",")
        self:closing(open, ")")
      end
    else
      values[1] = self:value(tok)
    end
    return { "Cc", pos = tok.pos, values = values }
  end
  if k == "@" then
    local t = self:peek()
    if t.kind ~= "number" or t.value % 1 ~= 0 or t.value < 1 or t.value > MAX_ARG then
      self:expected(sformat("an argument number from 1 to %d", MAX_ARG), tok)
    end
    self:next()
    return { "Carg", pos = tok.pos, n = t.value }
  end
  self.i = self.i - 1
  self:expected("an expression", self.toks[self.i - 1])
end

-- Refuses a tree deeper than MAX_DEPTH (chains of suffixes deepen it
-- without nesting in the text), walking it without recursion.
local function check_depth(src, root)
  local nodes, depths, n = { root }, { 1 }, 1
  while n > 0 do
    local node, d = nodes[n], depths[n]
    n = n - 1
    if d > MAX_DEPTH then grammar_error(src, node.pos, DEPTH_MESSAGE) end
    local kids = node.list or { node.e }
    for i = 1, #kids do
      n = n + 1
      nodes[n], depths[n] = kids[i], d + 1
    end
  end
end

-- The head of a rule definition, up to its arrow: the rule's record.
function Parser:rule_head()
  local rule = {}
  local mark = self:accept("@") or self:accept("~")
  rule.token, rule.hidden = mark and mark.kind == "@", mark and mark.kind == "~"
  -- in trees a rule marked @ is its text (a display name alone keeps a node)
  rule.text_only = rule.token
  local name_tok = self:next()
  rule.pos = name_tok.pos
  if name_tok.kind == "directive" then
    -- the rule skipped by automatic whitespace: a token, and no node of trees
    rule.name, rule.display, rule.token, rule.hidden = "%whitespace", "whitespace", true, true
  else
    rule.name = name_tok.value
  end
  if self:accept("(") then
    rule.params = {}
    repeat rule.params[#rule.params + 1] = self:next().value until not self:accept(",")
    self:next()
  end
  local display = self:accept("string")
  if display then rule.display, rule.token = display.value, true end
  return rule, self:next()
end

-- The directive %memo [name ...] between rules: the rules it names, or
-- all of them when it names none, are memoised (see memo_names).  Its names
-- run up to the next rule definition; they are checked once all rules are
-- known.
function Parser:memo_directive(tree)
  local tok = self:next()
  local memo = tree.memo or { pos = tok.pos, names = {} }
  tree.memo = memo
  local before = #memo.names
  while self:peek().kind == "name" and not self:at_rule() do
    memo.names[#memo.names + 1] = self:next()
  end
  if #memo.names == before then memo.all = true end
end

-- Marks the rules that %memo named (memo = true), refusing a name that is
-- no rule of the text.
local function mark_memo_rules(src, tree)
  local memo = tree.memo
  for _, tok in ipairs(memo.names) do
    local rule = tree.by_name[tok.value]
    if rule == nil then
      grammar_error(src, tok.pos, sformat("%%memo names '%s', which is not a rule of the grammar",
                                          tok.value))
    end
    rule.memo = true
  end
  if memo.all then
    for _, rule in ipairs(tree.rules) do rule.memo = true end
  end
end

-- Parses a whole text: a list of rules, or one expression.  `port` is the
-- porting option; `defs` tells whether a name i is given (for 'text'i).
local function parse_text(src, port, defs)
  local toks = lex(src, port)
  local p = setmetatable({ src = src, toks = toks, i = 1, depth = 0, port = port, defs = defs,
                           defined = defined_rules(toks) }, Parser)
  if not (p:at_rule() or p:peek().kind == "%memo") then
    local e = p:expression(nil)
    if p:peek().kind ~= "eof" then
      if p:at_rule() then
        p:fail(p:peek(), "a rule definition cannot follow an expression without rules")
      end
      p:expected("an operator or the end of the text")
    end
    check_depth(src, e)
    return { expression = e }
  end
  local rules, by_name = {}, {}
  local tree = { rules = rules, by_name = by_name }
  p.in_rule = true
  while p:peek().kind ~= "eof" do
    while p:peek().kind == "%memo" do p:memo_directive(tree) end
    if p:peek().kind == "eof" then break end
    if not p:at_rule() then p:expected("a new rule or the end of the text") end
    local rule, arrow = p:rule_head()
    local prev = by_name[rule.name]
    if prev then
      local line, col = line_column(src, prev.pos)
      grammar_error(src, rule.pos, sformat("rule '%s' is defined twice (first at %d:%d)",
                                           rule.name, line, col))
    end
    rule.body = p:expression(arrow)
    check_depth(src, rule.body)
    rules[#rules + 1] = rule
    by_name[rule.name] = rule
    if rule.name == "%whitespace" then tree.skip = rule.name
    elseif not rule.params and not tree.start then tree.start = rule.name end
  end
  if not tree.start then
    grammar_error(src, rules[1] and rules[1].pos or tree.memo.pos,
                  "a grammar needs a rule to start from (neither a rule with parameters nor %whitespace)")
  end
  if tree.memo then mark_memo_rules(src, tree) end
  return tree
end

-- -- Building patterns -------------------------------------------------------

local locale_sets

local function class_set(letter)
  locale_sets = locale_sets or quarn.locale()
  local set = locale_sets[CLASS_FIELDS[letter:lower()]]
  if letter:match("%u") then return P(1) - set end
  return set
end

-- The pattern of a class that holds code points: its characters and ranges
-- as one set of quarn.utf8, its named classes (bytes) beside it.
local function code_point_set(value)
  utf8 = utf8 or require "quarn.utf8"
  local ends, parts = {}, {}
  for _, item in ipairs(value.items) do
    if type(item) == "number" then ends[#ends + 1], ends[#ends + 2] = item, item
    elseif item.class then parts[#parts + 1] = class_set(item.class)
    else ends[#ends + 1], ends[#ends + 2] = item[1], item[2] end
  end
  local set = utf8.ranges(ends)
  for _, p in ipairs(parts) do set = set + p end
  if value.negated then return utf8.char - set end
  return set
end

-- The set pattern of a bracket class: its single characters as one S, its
-- ranges as one R, its named classes, joined by choice (a union of sets is
-- one set).
local function bracket_set(value)
  if value.utf8 then return code_point_set(value) end
  local singles, ranges, parts = {}, {}, {}
  for _, item in ipairs(value.items) do
    if type(item) == "string" then singles[#singles + 1] = item
    elseif item.class then parts[#parts + 1] = class_set(item.class)
    else ranges[#ranges + 1] = item[1] .. item[2] end
  end
  local set
  local function add(p) if set then set = set + p else set = p end end
  if #singles > 0 then add(S(concat(singles))) end
  if #ranges > 0 then add(R(unpack(ranges))) end
  for _, p in ipairs(parts) do add(p) end
  if value.negated then return P(1) - set end
  return set
end

-- A literal of either case: each ASCII letter matches in upper or lower
-- case, other bytes as they are.
local function either_case(s)
  local p = P""
  for c in s:gmatch(".") do
    local lower, upper = c:lower(), c:upper()
    p = p * (lower ~= upper and S(lower .. upper) or P(c))
  end
  return p
end

-- Compilation state: the source, defs, the rules (or nil), the rule being
-- built, and the instrumentation hooks (nil for the plain form).
local Builder = {}
Builder.__index = Builder

function Builder:fail(node, msg)
  if self.rule then msg = msg .. " (in rule '" .. self.rule.name .. "')" end
  grammar_error(self.src, node.pos, msg)
end

-- Calls a library constructor; a library error becomes a grammar error at
-- the node.
function Builder:lib(node, f, ...)
  local ok, result = pcall(f, ...)
  if ok then return result end
  self:fail(node, (sgsub(tostring(result), "^[^\n]-:%d+: ", "", 1)))
end

function Builder:def(node, name, name_pos)
  local v = self.defs and self.defs[name]
  if v == nil then
    self:fail({ pos = name_pos or node.pos }, "'" .. name .. "' is missing from defs")
  end
  return v
end

local TERMINALS = { lit = true, ilit = true, class = true, pclass = true, any = true,
                    count = true }

-- The operators as functions, for Builder:lib.
local function lookahead(p) return #p end
local function negation(p) return -p end
local function power(p, n) return p ^ n end
local function quotient(p, target) return p / target end

-- Left folds, as the operators associate in Lua: a b c is (a * b) * c.
local COMBINE = {
  seq = function(list) local p = list[1] for i = 2, #list do p = p * list[i] end return p end,
  choice = function(list) local p = list[1] for i = 2, #list do p = p + list[i] end return p end,
  diff = function(list) local p = list[1] for i = 2, #list do p = p - list[i] end return p end,
}

-- The builders of the syntax tree's nodes, by tag: each returns the
-- pattern of its node.
local BUILD = {}

function Builder:build(node)
  local build = BUILD[node[1]]
  if build == nil then error("quarn.peg: unknown node " .. tostring(node[1])) end
  return build(self, node)
end

local function build_terminal(self, node)
  local tag = node[1]
  local p = self:terminal(node)
  if (tag == "lit" and node.s == "") or (tag == "count" and node.n == 0) then return p end
  p = self:instrumented(node, p)
  if (tag == "lit" or tag == "ilit") and self:skips() then p = p * V(self.skip) end
  return p
end
for tag in pairs(TERMINALS) do BUILD[tag] = build_terminal end

function BUILD.ref(self, node) return self:reference(node) end

local function build_operands(self, node)
  local tag, parts = node[1], {}
  for i, e in ipairs(node.list) do
    if tag == "diff" and i > 1 then parts[i] = self:quiet(e) else parts[i] = self:build(e) end
  end
  return self:lib(node, COMBINE[tag], parts)
end
BUILD.seq, BUILD.choice, BUILD.diff = build_operands, build_operands, build_operands

BUILD["and"] = function(self, node) return self:lib(node, lookahead, self:quiet(node.e)) end

BUILD["not"] = function(self, node)
  local p = self:lib(node, negation, self:quiet(node.e))
  if self.hooks and self.hooks.record and node.e[1] == "any" then
    -- !. fails only where the text goes on: it stands for the end of input
    p = p + P(self.hooks.record({ "eof", pos = node.pos }, self.rule))
  end
  return p
end

function BUILD.rep(self, node) return self:lib(node, power, self:build(node.e), node.n) end

-- Captures of one operand, by the constructor of each.
for tag, f in pairs { C = C, Cs = Cs, Ct = Ct } do
  BUILD[tag] = function(self, node) return self:lib(node, f, self:build(node.e)) end
end

function BUILD.Cg(self, node)
  if node.name == nil then return self:lib(node, Cg, self:build(node.e)) end
  return self:lib(node, Cg, self:build(node.e), node.name)
end

function BUILD.Cb(_, node) return Cb(node.name) end
function BUILD.Cp() return Cp() end
function BUILD.Carg(self, node) return self:lib(node, Carg, node.n) end

function BUILD.Cc(self, node)
  local values, n = {}, #node.values
  for i, v in ipairs(node.values) do
    if v.name then values[i] = self:def(node, v.name, v.pos) else values[i] = v.literal end
  end
  return self:lib(node, Cc, unpack(values, 1, n))
end

function BUILD.apply(self, node)
  local body = self:build(node.e)
  local target = node.format
  if target == nil then
    target = self:def(node, node.name, node.name_pos)
    local t = type(target)
    if t ~= "function" and t ~= "table" and t ~= "string" then
      self:fail(node, "'->' needs a function, a table or a string, and '" .. node.name
                .. "' in defs is a " .. t)
    end
  end
  return self:lib(node, quotient, body, target)
end

function Builder:function_of(node, op)
  local f = self:def(node, node.name, node.name_pos)
  if type(f) ~= "function" then
    self:fail(node, sformat("'%s' needs a function, and '%s' in defs is a %s", op, node.name,
                            type(f)))
  end
  return f
end

function BUILD.fold(self, node)
  return self:lib(node, Cf, self:build(node.e), self:function_of(node, "~>"))
end

function BUILD.mt(self, node)
  return self:lib(node, Cmt, self:build(node.e), self:function_of(node, "=>"))
end

local function packed(...) return { n = select("#", ...), ... } end
local function unpacked(t) return unpack(t, 1, t.n) end

-- A left-recursive rule as a loop (see rewrite_left_recursion).  Without
-- functions the values of the base and the steps follow one another, as
-- the recursion yields them.  With functions the values so far are packed
-- into one, and each step, marked by its number, either applies its
-- function to them and its own values, or appends its values: a fold to
-- the left.
-- The loop of a left-recursive rule in trees: its nodes nest as the
-- recursion makes them, each step's node holding the node so far, then the
-- step's values; a step that applies a function gives what it returns.
function Builder:tree_loop(node, base, parts, fs)
  local name = self.rule.name
  local loop
  for i, p in ipairs(parts) do
    p = Cg(Cc(i) * p * Cp())
    loop = loop and loop + p or p
  end
  local function fold(acc, i, ...)
    local n = select("#", ...)
    local f = fs[i]
    if f then
      local args = { acc }
      for k = 1, n - 1 do args[k + 1] = (select(k, ...)) end
      return (f(unpack(args, 1, n)))
    end
    local t = { rule = name, s = type(acc) == "table" and acc.s or nil, e = (select(n, ...)), acc }
    for k = 1, n - 1 do t[k + 1] = (select(k, ...)) end
    return t
  end
  local first = Ct(Cg(Cc(name), "rule") * Cg(Cp(), "s") * base * Cg(Cp(), "e"))
  return self:lib(node, Cf, first * self:lib(node, power, loop, 0), fold)
end

function BUILD.lr(self, node)
  local base, loop = self:build(node.base), nil
  local parts, fs, folding = {}, {}, false
  for i, step in ipairs(node.steps) do
    parts[i] = self:build(step.e)
    fs[i] = step.apply and self:function_of(step.apply, "->") or false
    folding = folding or fs[i] ~= false
  end
  local rule = self.rule
  if self.ast and not (rule.hidden or rule.text_only) then
    return self:tree_loop(node, base, parts, fs)
  end
  for i, p in ipairs(parts) do
    if folding then p = Cg(Cc(i) * p) end
    loop = loop and loop + p or p
  end
  if not folding then return self:lib(node, COMBINE.seq, { base, self:lib(node, power, loop, 0) }) end
  local function fold(acc, i, ...)
    local n, m = acc.n, select("#", ...)
    local r = { n = n + m }
    for k = 1, n do r[k] = acc[k] end
    for k = 1, m do r[n + k] = (select(k, ...)) end
    local f = fs[i]
    if f then return packed(f(unpack(r, 1, r.n))) end
    return r
  end
  return self:lib(node, Cf, (base / packed) * self:lib(node, power, loop, 0), fold) / unpacked
end

-- Terminals are made anew for each form: the syntax tree is kept with the
-- pattern, and must not hold the pattern itself (a plain terminal may be
-- the whole pattern) lest the pattern never be collected.
function Builder:terminal(node)
  local tag = node[1]
  if tag == "lit" then return P(node.s)
  elseif tag == "ilit" then return either_case(node.s)
  elseif tag == "class" then return bracket_set(node.value)
  elseif tag == "pclass" then return class_set(node.letter)
  elseif tag == "any" then return P(1) end
  return self:lib(node, P, node.n)
end

-- The body of a predicate or the right side of a difference: its
-- terminals add nothing to the expected set.
function Builder:quiet(e)
  local body = self:build(e)
  local hooks = self.hooks
  if hooks and hooks.quiet_in then
    return P(hooks.quiet_in) * (body * P(hooks.quiet_out) + P(hooks.quiet_out_fail))
  end
  return body
end

-- Whether automatic whitespace follows the literals and tokens of the
-- rule being built: not inside tokens, nor in the rules they call.
function Builder:skips()
  return self.skip ~= nil and self.rule ~= nil and not self.in_tokens[self.rule.name]
end

function Builder:reference(node)
  local name = node.name
  local rule = self.rules and self.rules[name]
  if rule then
    local ref = V(name)
    local hooks = self.hooks
    if hooks and hooks.token_in and rule.token then
      local name = rule.display or rule.name
      ref = P(hooks.token_in(name)) * (ref * P(hooks.token_ok)
                                       + P(hooks.token_fail(name, self.rule)))
    end
    if rule.token and self:skips() then ref = ref * V(self.skip) end
    return ref
  end
  local v = self.defs and self.defs[name]
  if v == nil then
    if self.rules then
      self:fail(node, "undefined rule '" .. name .. "'")
    end
    self:fail(node, "undefined name '" .. name .. "' (not a rule, not in defs)")
  end
  local p = v
  if quarn.type(v) ~= "pattern" then
    local ok, made = pcall(P, v)
    if not ok then
      -- the reason without the library's argument wording
      local reason = sgsub(tostring(made), "^[^\n]-:%d+: ", "", 1)
      reason = smatch(reason, "^bad argument #1 to '[^']*' %((.*)%)$") or reason
      self:fail(node, sformat("'%s' in defs is not a pattern: %s", name, reason))
    end
    p = made
  end
  -- a pattern of defs is one thing to a report, expected by its name
  return self:instrumented({ "def", pos = node.pos, text = name }, p)
end

-- A terminal `p` of the syntax tree's `node` in the report forms: a
-- failure or how far it reached is noted.
function Builder:instrumented(node, p)
  local hooks = self.hooks
  if hooks and hooks.record then return p + P(hooks.record(node, self.rule)) end
  if hooks and hooks.reached then return p * P(hooks.reached(self.rule)) end
  return p
end

-- Wraps a rule body for the forms that follow the rules entered and left
-- (traces, and reports, which name the rule running at a failure).
function Builder:traced(rule, body)
  local hooks = self.hooks
  if not (hooks and hooks.enter) or (rule.token and hooks.token_in) then return body end
  return P(hooks.enter(rule)) * (body * P(hooks.leave(rule)) + P(hooks.leave_fail(rule)))
end

-- -- Grammars that nest too deeply --------------------------------------------
-- The library checks each rule of a grammar by walking it through what it
-- can reach without consuming input, calls of rules included, and refuses
-- a grammar when the walk holds more than MAX_PENDING calls and choices at
-- once.  Its message names no rule: the walk below finds, on the syntax
-- tree, the deepest chain of such calls and the rule where it runs out.

local MAX_PENDING = 400
local PENDING_MESSAGE = "too many pending calls/choices"

-- Whether `node` can match without consuming input, `empty` telling it of
-- the rules; with `calls`, also appends {rule name, pending} for each rule
-- it calls before consuming input, where pending counts the choices open
-- at the call (the alternatives of a choice but the last, loops, options
-- and predicates).
local function walk_empty(node, empty, pending, calls)
  local tag = node[1]
  if tag == "lit" or tag == "ilit" then return node.s == "" end
  if tag == "count" then return node.n == 0 end
  if TERMINALS[tag] then return false end
  if tag == "lr" then
    for _, step in ipairs(node.steps) do walk_empty(step.e, empty, pending + 1, calls) end
    return walk_empty(node.base, empty, pending, calls)
  end
  if tag == "ref" then
    if empty[node.name] == nil then return false end  -- a pattern of defs
    if calls then calls[#calls + 1] = { node.name, pending } end
    return empty[node.name]
  end
  if tag == "seq" then
    for _, e in ipairs(node.list) do
      if not walk_empty(e, empty, pending, calls) then return false end
    end
    return true
  end
  if tag == "choice" then
    local any, n = false, #node.list
    for i, e in ipairs(node.list) do
      any = walk_empty(e, empty, i < n and pending + 1 or pending, calls) or any
    end
    return any
  end
  if tag == "diff" then
    for i = 2, #node.list do walk_empty(node.list[i], empty, pending + 1, calls) end
    return walk_empty(node.list[1], empty, pending, calls)
  end
  if tag == "and" or tag == "not" or (tag == "rep" and node.n <= 0) then
    walk_empty(node.e, empty, pending + 1, calls)
    return true
  end
  if tag == "mt" then
    -- the walk goes into a match-time capture but not past it
    walk_empty(node.e, empty, pending, calls)
    return false
  end
  if node.e then return walk_empty(node.e, empty, pending, calls) end
  return true  -- Cb, Cp, Cc, Carg
end

-- The rules that can match empty, by name (true or false).
local function empty_rules(tree)
  local empty = {}
  for _, rule in ipairs(tree.rules) do empty[rule.name] = false end
  repeat
    local changed = false
    -- from the last rule up: chains of calls mostly run down the text
    for i = #tree.rules, 1, -1 do
      local rule = tree.rules[i]
      if not empty[rule.name] and walk_empty(rule.body, empty, 0) then
        empty[rule.name], changed = true, true
      end
    end
  until not changed
  return empty
end

-- How many calls and choices deep each rule calls rules before consuming
-- input, without recursion (chains run thousands of rules long).
local function call_depths(tree, calls)
  local depth, busy = {}, {}
  for _, root in ipairs(tree.rules) do
    local stack = { root.name }
    while #stack > 0 do
      local name = stack[#stack]
      if depth[name] then
        stack[#stack] = nil
      elseif busy[name] then
        -- every callee is done (or on a cycle, which the library reports)
        local d = 0
        for _, c in ipairs(calls[name]) do d = math.max(d, c[2] + 1 + (depth[c[1]] or 0)) end
        depth[name], busy[name], stack[#stack] = d, nil, nil
      else
        busy[name] = true
        for _, c in ipairs(calls[name]) do
          if not depth[c[1]] and not busy[c[1]] then stack[#stack + 1] = c[1] end
        end
      end
    end
  end
  return depth
end

-- The error for a grammar whose check ran out of pending entries: at the
-- rule where the deepest chain of calls passes the limit.
function Builder:nested_too_deeply()
  local tree = { rules = {} }
  for _, rule in pairs(self.rules) do tree.rules[#tree.rules + 1] = rule end
  table.sort(tree.rules, function(a, b) return a.pos < b.pos end)
  local empty, calls = empty_rules(tree), {}
  for _, rule in ipairs(tree.rules) do
    calls[rule.name] = {}
    walk_empty(rule.body, empty, 0, calls[rule.name])
  end
  local depth = call_depths(tree, calls)
  local start = tree.rules[1]
  for _, rule in ipairs(tree.rules) do
    if depth[rule.name] > depth[start.name] then start = rule end
  end
  -- follow the deepest chain until the calls and choices pass the limit
  local name, held = start.name, 0
  for _ = 1, #tree.rules do
    local best
    for _, c in ipairs(calls[name]) do
      if best == nil or c[2] + depth[c[1]] > best[2] + depth[best[1]] then best = c end
    end
    if best == nil or held + best[2] + 1 > MAX_PENDING then break end
    name, held = best[1], held + best[2] + 1
  end
  grammar_error(self.src, self.rules[name].pos, sformat(
    "grammar nests too deeply: rule '%s' calls rules %d deep before consuming input, "
    .. "and stops at rule '%s'", start.name, held, name))
end

-- Library errors raised while the rule table is compiled, with the rule
-- they name, become errors at that rule's definition.
function Builder:grammar_failure(msg)
  msg = sgsub(tostring(msg), "^[^\n]-:%d+: ", "", 1)
  if msg == PENDING_MESSAGE then self:nested_too_deeply() end
  local name = smatch(msg, "rule '([^']*)'")
  local rule = name and self.rules[name]
  self.rule = nil
  if rule then grammar_error(self.src, rule.pos, msg) end
  grammar_error(self.src, 1, msg)
end

-- -- Rewrites of the syntax tree --------------------------------------------
-- Rules with parameters become one rule per instance, and directly
-- left-recursive rules loops, before anything is built: the report and
-- trace forms are built from the same rewritten tree.

-- Expressions written back as notation, for the names of instances.
local PRECEDENCE = { choice = 1, diff = 2, seq = 3, ["and"] = 4, ["not"] = 4, Cg = 4,
                     rep = 5, apply = 5, fold = 5, mt = 5 }
local SEPARATORS = { seq = " ", choice = " / ", diff = " - " }
local CAPTURE_MARKS = { C = { "<", ">" }, Cs = { "<~", ">" }, Ct = { "{", "}" } }

local function written(node)
  local tag = node[1]
  local function inner(e, level)
    local w = written(e)
    if (PRECEDENCE[e[1]] or 9) < level then return "(" .. w .. ")" end
    return w
  end
  if tag == "lit" then return quoted(node.s) end
  if tag == "ilit" then return quoted(node.s) .. "i" end
  if tag == "ref" then return node.name end
  if SEPARATORS[tag] then
    local parts = {}
    for i, e in ipairs(node.list) do parts[i] = inner(e, PRECEDENCE[tag] + (i > 1 and 1 or 0)) end
    return concat(parts, SEPARATORS[tag])
  end
  if tag == "and" or tag == "not" then return (tag == "and" and "&" or "!") .. inner(node.e, 4) end
  if tag == "rep" then
    local n = node.n
    local mark = (n == 0 and "*") or (n == 1 and "+") or (n == -1 and "?") or ("^" .. n)
    return inner(node.e, 5) .. mark
  end
  if CAPTURE_MARKS[tag] then
    return CAPTURE_MARKS[tag][1] .. written(node.e) .. CAPTURE_MARKS[tag][2]
  end
  if tag == "Cg" then
    local label = node.name == nil and "_" or type(node.name) == "string" and quoted(node.name)
      or tostring(node.name)
    return label .. ": " .. inner(node.e, 4)
  end
  if tag == "Cb" then return "=" .. (node.name == nil and "_" or quoted(tostring(node.name))) end
  if tag == "Cp" then return "()" end
  if tag == "Carg" then return "@" .. node.n end
  if tag == "Cc" then
    local values = {}
    for i, v in ipairs(node.values) do
      values[i] = v.name or (type(v.literal) == "string" and quoted(v.literal)) or tostring(v.literal)
    end
    return "$(" .. concat(values, ", ") .. ")"
  end
  if tag == "apply" or tag == "fold" or tag == "mt" then
    local op = (tag == "apply" and " -> ") or (tag == "fold" and " ~> ") or " => "
    return inner(node.e, 5) .. op .. (node.name or quoted(node.format))
  end
  if tag == "call" then
    local args = {}
    for i, a in ipairs(node.args) do args[i] = written(a) end
    return node.name .. "(" .. concat(args, ", ") .. ")"
  end
  return node.text
end

-- A copy of `node` with the parameters in `args` (by name) replaced.
local function substitute(node, args)
  if node[1] == "ref" and args[node.name] then return args[node.name] end
  local copy = {}
  for k, v in pairs(node) do copy[k] = v end
  for _, field in ipairs { "list", "args" } do
    if node[field] then
      copy[field] = {}
      for i, e in ipairs(node[field]) do copy[field][i] = substitute(e, args) end
    end
  end
  if node.e then copy.e = substitute(node.e, args) end
  return copy
end

-- How many instances the rules with parameters may make, and how long the
-- name of one may be: a rule that calls itself with a bigger argument would
-- make them without end, and an argument used twice doubles at each step.
local MAX_INSTANCES = 1000
local MAX_INSTANCE_NAME = 10000

-- Replaces each call of a rule with parameters by a reference to the rule
-- of its instance, made on first need from the rule's body with the
-- arguments in place of the parameters, and named by the call as written
-- (List(item, ',')).  The rules with parameters are then dropped.
local function expand_calls(src, tree)
  local made, rules, by_name = 0, {}, {}
  local expand
  local function instance(node)
    for i, a in ipairs(node.args) do node.args[i] = expand(a) end
    local name = written(node)
    if not by_name[name] then
      made = made + 1
      if made > MAX_INSTANCES or #name > MAX_INSTANCE_NAME then
        grammar_error(src, node.pos, sformat("more than %d instances of rules with parameters "
                      .. "(a rule calls itself with ever new arguments?)", MAX_INSTANCES))
      end
      local def = tree.by_name[node.name]
      local args = {}
      for i, param in ipairs(def.params) do args[param] = node.args[i] end
      local rule = { name = name, pos = def.pos, token = def.token, hidden = def.hidden,
                     text_only = def.text_only, display = def.display, memo = def.memo,
                     body = substitute(def.body, args) }
      rules[#rules + 1], by_name[name] = rule, rule
    end
    return { "ref", pos = node.pos, name = name }
  end
  function expand(node)
    if node[1] == "call" then return instance(node) end
    if node.list then for i, e in ipairs(node.list) do node.list[i] = expand(e) end end
    if node.e then node.e = expand(node.e) end
    return node
  end
  for _, rule in ipairs(tree.rules) do
    if not rule.params then rules[#rules + 1], by_name[rule.name] = rule, rule end
  end
  local i = 1
  while rules[i] do
    rules[i].body = expand(rules[i].body)
    i = i + 1
  end
  tree.rules, tree.by_name = rules, by_name
end

-- The step of a left-recursive alternative `A x` or `(A x) -> f` of rule
-- A: {e = x, apply = the -> node or nil}.
local function left_step(src, alt, name)
  local apply = alt[1] == "apply" and alt or nil
  local body = apply and apply.e or alt
  if not (body[1] == "seq" and body.list[1][1] == "ref" and body.list[1].name == name) then
    return nil
  end
  if apply and apply.format then
    grammar_error(src, apply.pos, sformat("a left-recursive alternative of rule '%s' can apply "
                  .. "a function of defs, not a format", name))
  end
  local rest = {}
  for i = 2, #body.list do rest[#rest + 1] = body.list[i] end
  return { e = #rest == 1 and rest[1] or { "seq", pos = rest[1].pos, list = rest }, apply = apply }
end

-- A <- A x / A y / b / c becomes A <- (b / c) (x / y)*, whose values are
-- those the recursion yields: the values of b, then of each x and y in
-- turn; and where an alternative applies a function, (A x) -> f, the loop
-- folds to the left, f(f(b, x1), x2) (see the lr builder).  Returns
-- whether the rule was rewritten: not when every alternative starts with
-- the rule itself.
local function rewrite_left_recursion(src, rule)
  local body = rule.body
  local alts = body[1] == "choice" and body.list or { body }
  local bases, steps = {}, {}
  for _, alt in ipairs(alts) do
    local step = left_step(src, alt, rule.name)
    if step then steps[#steps + 1] = step else bases[#bases + 1] = alt end
  end
  if #steps == 0 or #bases == 0 then return false end
  local base = #bases == 1 and bases[1] or { "choice", pos = bases[1].pos, list = bases }
  local list = { base }
  for i, step in ipairs(steps) do list[i + 1] = step.e end
  rule.body = { "lr", pos = body.pos, base = base, steps = steps, list = list }
  return true
end

-- The library may name a rule that is left recursive only through a rule
-- it calls before consuming input, S <- E 'a' with E <- E 'x' / 'e': the
-- nearest such rule that calls itself first is rewritten.  Returns whether
-- one was.
local function rewrite_reached(src, tree, name)
  local empty, queue, seen, i = empty_rules(tree), { name }, { [name] = true }, 1
  while queue[i] do
    local calls = {}
    walk_empty(tree.by_name[queue[i]].body, empty, 0, calls)
    for _, c in ipairs(calls) do
      local callee = tree.by_name[c[1]]
      if callee and not seen[c[1]] then
        if rewrite_left_recursion(src, callee) then return true end
        seen[c[1]] = true
        queue[#queue + 1] = c[1]
      end
    end
    i = i + 1
  end
  return false
end

-- Left recursion through other rules is not rewritten: when the library
-- finds rule `name` left recursive and it calls itself through others, the
-- error names the cycle.
local function refuse_left_cycle(src, tree, name)
  local empty, calls = empty_rules(tree), {}
  for _, rule in ipairs(tree.rules) do
    calls[rule.name] = {}
    walk_empty(rule.body, empty, 0, calls[rule.name])
  end
  -- depth first from `name`, without recursion; `seen` stops revisits
  local path, next_call, seen = { name }, { 1 }, { [name] = true }
  while #path > 0 do
    local n = #path
    local c = calls[path[n]][next_call[n]]
    if c == nil then
      path[n], next_call[n] = nil, nil
    else
      next_call[n] = next_call[n] + 1
      local callee = c[1]
      if callee == name and n > 1 then
        -- the cycle from the rule defined first, whichever rule the
        -- library named (it visits the rules in no set order)
        local first = 1
        for j = 2, n do
          if tree.by_name[path[j]].pos < tree.by_name[path[first]].pos then first = j end
        end
        local cycle = {}
        for j = 0, n do cycle[j + 1] = path[(first - 1 + j) % n + 1] end
        grammar_error(src, tree.by_name[cycle[1]].pos, sformat(
          "rule '%s' is left recursive through other rules: %s (each calls the next "
          .. "before consuming input)", cycle[1], "'" .. concat(cycle, "' -> '") .. "'"))
      elseif not seen[callee] and calls[callee] then
        seen[callee] = true
        path[n + 1], next_call[n + 1] = callee, 1
      end
    end
  end
end

-- The rules that tokens call, themselves included: automatic whitespace
-- is never skipped inside them.
local function rules_inside_tokens(tree)
  local inside, names = {}, {}
  for _, rule in ipairs(tree.rules) do
    if rule.token then names[#names + 1] = rule.name end
  end
  while #names > 0 do
    local name = names[#names]
    names[#names] = nil
    local rule = tree.by_name[name]
    if rule and not inside[name] then
      inside[name] = true
      local nodes = { rule.body }
      while #nodes > 0 do
        local node = nodes[#nodes]
        nodes[#nodes] = nil
        if node[1] == "ref" then names[#names + 1] = node.name end
        for _, e in ipairs(node.list or {}) do nodes[#nodes + 1] = e end
        if node.e then nodes[#nodes + 1] = node.e end
      end
    end
  end
  return inside
end

-- The tags of the syntax tree that yield values of their own (captures).
local CAPTURES = { C = true, Cs = true, Ct = true, Cg = true, Cb = true, Cp = true, Cc = true,
                   Carg = true, apply = true, fold = true, mt = true, lr = true }

-- Whether a value of defs, as a pattern, may hold captures: strings,
-- numbers and booleans make patterns without any.
local function def_may_capture(v)
  local t = type(v)
  return not (t == "string" or t == "number" or t == "boolean")
end

-- Whether `node` may yield a value in trees, `rules` the grammar's rules
-- by name: a capture, a rule that is not hidden (it gives a node or a
-- text), a hidden rule whose body may, a value of defs that may hold
-- captures.  `seen` keeps hidden rules from being walked twice.
local function yields_values(node, rules, defs, seen)
  local tag = node[1]
  if CAPTURES[tag] then return true end
  if tag == "ref" then
    local rule = rules[node.name]
    if rule == nil then return def_may_capture(defs and defs[node.name]) end
    if not rule.hidden then return true end
    if seen[rule] then return false end
    seen[rule] = true
    return yields_values(rule.body, rules, defs, seen)
  end
  if tag == "not" then return false end
  for _, e in ipairs(node.list or {}) do
    if yields_values(e, rules, defs, seen) then return true end
  end
  return node.e ~= nil and yields_values(node.e, rules, defs, seen)
end

-- Whether `node` may yield nil among its values in trees (the arguments of
-- the maps and match-time functions it calls, a constant nil, an argument,
-- a group copied by a back reference, a pattern of defs, ...), as
-- yields_values walks it.  Nodes, texts, positions and tables never are.
local function may_yield_nil(node, rules, defs, seen)
  local tag = node[1]
  if tag == "Cc" then
    for _, v in ipairs(node.values) do
      if v.is_nil or (v.name and (defs == nil or defs[v.name] == nil)) then return true end
    end
    return false
  end
  if tag == "ref" then
    local rule = rules[node.name]
    if rule == nil then return def_may_capture(defs and defs[node.name]) end
    if rule.body[1] == "lr" then
      -- a loop that applies functions gives what they return
      if rule.hidden or rule.text_only then return true end
      for _, step in ipairs(rule.body.steps) do
        if step.apply then return true end
      end
      return false
    end
    if not rule.hidden then return false end
    if seen[rule] then return false end
    seen[rule] = true
    return may_yield_nil(rule.body, rules, defs, seen)
  end
  if tag == "apply" then
    return node.format == nil and type(defs and defs[node.name]) == "function"
  end
  if tag == "Cb" or tag == "Carg" or tag == "fold" or tag == "mt" or tag == "lr" then
    return true
  end
  if tag == "Cg" and node.name ~= nil then return false end
  if tag == "Ct" or tag == "Cs" or tag == "Cp" or tag == "not" then return false end
  for _, e in ipairs(node.list or {}) do
    if may_yield_nil(e, rules, defs, seen) then return true end
  end
  return node.e ~= nil and may_yield_nil(node.e, rules, defs, seen)
end

-- The function that makes the nodes of rule `name` from the start, the
-- values of its body and the stop.  Each node is made by one table
-- constructor with its fields, so that the table is not grown one field
-- at a time; with `no_nil` (the body never yields nil) the values end at
-- the first nil, and a node of up to three values is made in one piece.
local function node_maker(name, no_nil)
  if not no_nil then
    return function(s, ...)
      local t = { rule = name, s = s, e = false, ... }
      local n = select("#", ...)
      t.e, t[n] = t[n], nil
      return t
    end
  end
  return function(s, a, b, c, d, ...)
    if d == nil then
      if c ~= nil then return { a, b, rule = name, s = s, e = c } end
      if b ~= nil then return { a, rule = name, s = s, e = b } end
      return { rule = name, s = s, e = a }
    end
    if (...) == nil then return { a, b, c, rule = name, s = s, e = d } end
    -- without nil among the values, the length of the table is their number
    local t = { a, b, c, d, rule = name, s = s, e = false, ... }
    local n = #t
    t.e, t[n] = t[n], nil
    return t
  end
end

-- A rule's value in trees: a node {rule = name, s = start, e = the position
-- after it, children...} whose children are the values of its body (the
-- nodes of the rules it calls, the texts of tokens, what captures it
-- writes); for a token (@) its text; for a hidden rule (~), and the rule of
-- automatic whitespace, the values of its body alone.  `plain` tells that
-- the body yields no value: a token's text is then a simple capture, which
-- is cheaper than the whole match as a string capture that drops the
-- values; `no_nil` that none of the values is nil (see node_maker).
local function tree_node(rule, body, plain, no_nil)
  if rule.hidden then return body end
  if rule.text_only then
    if plain then return C(body) end
    return body / "%0"
  end
  return (Cp() * body * Cp()) / node_maker(rule.name, no_nil)
end

-- The rule that starts a grammar with automatic whitespace or whole-input
-- matching: it skips the whitespace, calls the first rule, and expects the
-- end of input.  Its name cannot be written as a rule's.
local START = "(start)"

-- The end of the input, for whole-input matching: !. of the start rule.
function Builder:end_of_input(pos)
  return self:build({ "not", pos = pos, e = { "any", pos = pos, text = "." } })
end

-- The function that builds a grammar with memoised rules: memoize of
-- quarn.limits, required when a grammar first asks for it.
local function memoize_of(src, memo)
  local ok, limits = pcall(require, "quarn.limits")
  local memoize = ok and type(limits) == "table" and limits.memoize
  if type(memoize) ~= "function" then
    grammar_error(src, memo.pos, "memoisation needs quarn.limits.memoize, which this quarn lacks")
  end
  return memoize
end

-- The names of the rules to memoise, for memoize: nil for all of them.
-- The report and trace forms are never memoised: their instruments are
-- match-time captures, which memoisation refuses.
local function memo_names(tree)
  if tree.memo.all then return nil end
  local names = {}
  for _, rule in ipairs(tree.rules) do
    if rule.memo then names[#names + 1] = rule.name end
  end
  return names
end

-- `options` are those of compile (whole: whole-input matching).
local function build_tree(src, tree, defs, hooks, options)
  local b = setmetatable({ src = src, defs = defs, hooks = hooks, ast = options.ast }, Builder)
  if tree.expression then
    local p = b:build(tree.expression)
    if options.whole then p = p * b:end_of_input(1) end
    return p
  end
  b.rules, b.skip, b.in_tokens = tree.by_name, tree.skip, tree.in_tokens
  local t = {}
  t[1] = tree.start
  -- automatic whitespace runs in most rules: whether it may yield nil is
  -- asked once for all
  local skip_nil = options.ast and tree.skip
    and may_yield_nil(tree.by_name[tree.skip].body, b.rules, defs, {})
  for _, rule in ipairs(tree.rules) do
    b.rule = rule
    local body = b:build(rule.body)
    -- a left-recursive rule's loop builds its nodes itself (BUILD.lr)
    if options.ast and rule.body[1] ~= "lr" then
      local plain = rule.text_only and not yields_values(rule.body, b.rules, defs, {})
      local no_nil = not (skip_nil or may_yield_nil(rule.body, b.rules, defs, {}))
      body = b:lib(rule, tree_node, rule, body, plain, no_nil)
    end
    t[rule.name] = b:traced(rule, body)
  end
  if tree.skip or options.whole then
    local start = tree.by_name[tree.start]
    b.rule = start
    local p = V(tree.start)
    if tree.skip then p = V(tree.skip) * p end
    if options.whole then p = p * b:end_of_input(start.pos) end
    t[1], t[START] = START, p
  end
  b.rule = nil
  local ok, g
  if tree.memo and not hooks then
    ok, g = pcall(memoize_of(src, tree.memo), t, memo_names(tree))
  else
    ok, g = pcall(P, t)
  end
  if not ok then b:grammar_failure(g) end
  return g
end

-- -- Compiled grammars -------------------------------------------------------

-- What compile knows about each pattern it made, for parse and trace.  The
-- pattern is the key and nothing in its entry may refer to it: a weak key
-- that its own value holds is never collected.
local compiled = setmetatable({}, { __mode = "k" })
-- Patterns compiled from texts given to parse and trace directly.
local by_text = setmetatable({}, { __mode = "v" })

-- The options of compile, with the type of each.
--   port   the forms of the notations grammars are ported from, where they
--          would mean something else here: e{n} (not e followed by a table
--          capture), 'text'i even where a rule i exists, octal \ddd,
--          %whitespace; whole-input matching unless whole is false
--   whole  the grammar matches only the whole subject
--   ast    every rule yields a node of a tree (see tree_node)
local OPTIONS = { port = "boolean", whole = "boolean", ast = "boolean" }

local function compile_options(options)
  if options == nil then return {} end
  if type(options) ~= "table" then
    typeerror("compile", 3, "table", options)
  end
  local o = {}
  for k, v in pairs(options) do
    if OPTIONS[k] == nil then
      argerror("compile", 3, sformat("unknown option '%s'", tostring(k)))
    end
    if type(v) ~= OPTIONS[k] then
      argerror("compile", 3, sformat("option '%s' must be a %s, got %s", k, OPTIONS[k], type(v)))
    end
    o[k] = v
  end
  if o.port and o.whole == nil then o.whole = true end
  return o
end

-- The syntax tree of a text, rewritten and checked, ready to build.
local function grammar_tree(text, defs, options)
  local tree = parse_text(text, options.port, defs)
  if tree.rules then
    expand_calls(text, tree)
    if tree.skip then tree.in_tokens = rules_inside_tokens(tree) end
  end
  return tree
end

-- The plain pattern of a tree.  A rule is rewritten for left recursion
-- only when the library refuses it as left recursive, so that no grammar
-- that the library accepts changes its meaning; the rewritten tree is the
-- one the report and trace forms are built from.
local function build_plain(text, tree, defs, options)
  while true do
    local ok, p = pcall(build_tree, text, tree, defs, nil, options)
    if ok then return p end
    local name = type(p) == "string" and smatch(p, "^grammar:%d+:%d+: rule '(.*)' is left recursive$")
    local rule = name and tree.by_name and tree.by_name[name]
    if not (rule and (rewrite_left_recursion(text, rule) or rewrite_reached(text, tree, name))) then
      if rule then refuse_left_cycle(text, tree, name) end
      error(p, 0)
    end
  end
end

function M.compile(text, defs, options)
  if type(text) ~= "string" then
    typeerror("compile", 1, "string", text)
  end
  if defs ~= nil and type(defs) ~= "table" then
    typeerror("compile", 2, "table", defs)
  end
  options = compile_options(options)
  local tree = grammar_tree(text, defs, options)
  local p = build_plain(text, tree, defs, options)
  compiled[p] = { text = text, tree = tree, defs = defs, options = options }
  return p
end

-- The pattern given to parse or trace (compiled when it is text) and what
-- compile knows about it.
local function grammar_of(p, fname, shift)
  if type(p) == "string" then
    local q = by_text[p]
    if q == nil then
      q = M.compile(p)
      by_text[p] = q
    end
    p = q
  end
  local info = compiled[p]
  if info == nil then
    if quarn.type(p) == "pattern" then return p, { constructed = p } end
    argerror(fname, 1 + (shift or 0), "grammar text or a pattern expected")
  end
  return p, info
end

-- -- Failure reports ---------------------------------------------------------

-- Reports and traces of patterns built with the constructors (below).
local constructed_report, constructed_trace

-- The state of one instrumented run: the furthest failure `far`, the list
-- of what was expected there (each {what = text, rule = name}), the depth
-- of predicates, and the snapshots of the tokens being matched.
-- The list holds pairs: what was expected, then the name of its rule.
local function new_state()
  return { far = 0, list = {}, quiet = 0, ntokens = 0,
           -- the token snapshots, one entry of each array per open token
           tpos = {}, tfar = {}, tlist = {}, tcount = {}, tcover = {},
           -- a list to reuse for each depth of open tokens
           scratch = {} }
end

local function expected_text(node)
  local tag = node[1]
  if tag == "lit" then return quoted(node.s) end
  if tag == "ilit" then return quoted(node.s) .. "i" end
  if tag == "any" then return "any character" end
  if tag == "eof" then return "end of input" end
  if tag == "count" then return sformat("%d characters", node.n) end
  return node.text
end

-- The innermost call of a rule that two calls of the running-rule chain
-- (below) are both inside, or nil.
local function common_call(a, b)
  if a == nil or b == nil then return nil end
  while a.depth > b.depth do a = a.up end
  while b.depth > a.depth do b = b.up end
  while a ~= b do a, b = a.up, b.up end
  return a
end

-- Most failures happen inside tokens that then match, which forget them:
-- a new list made inside a token is the token depth's scratch list, cleared
-- and reused, unless a token that failed handed it on (see token_fail).
-- Each list keeps in `cover` the innermost call of a rule that was running
-- at every one of its failures: the rule whose alternatives gave them.
local function note(state, pos, what, rule)
  if pos < state.far then return end
  local list = state.list
  if pos > state.far then
    local depth = state.ntokens
    if depth == 0 then
      list = {}
    else
      list = state.scratch[depth]
      if list == nil then
        list = {}
        state.scratch[depth] = list
      else
        for i = #list, 1, -1 do list[i] = nil end
      end
    end
    state.far, state.list = pos, list
    list.cover = state.calls
  else
    list.cover = common_call(list.cover, state.calls)
  end
  local n = #list
  for i = 1, n, 2 do if list[i] == what then return end end
  list[n + 1], list[n + 2] = what, rule or false
end

-- The hooks of the report form, closed over `box.state`.
local function report_hooks(box, follow_calls)
  local hooks = {}
  function hooks.record(node, rule)
    local what = expected_text(node)
    local rname = rule and rule.name
    return function(_, pos)
      local st = box.state
      if st.quiet == 0 and pos >= st.far then note(st, pos, what, rname) end
      return false
    end
  end
  -- The rules running, as a chain of calls {name, up = the caller's call,
  -- depth}: a new call for each rule entered, so that two failures in the
  -- same call of a rule share it.  A token's call is made by the hooks
  -- around its reference, which run anyway (see Builder:traced).
  local function push(st, name)
    local up = st.calls
    st.calls = { name = name, up = up, depth = up and up.depth + 1 or 1 }
  end
  if follow_calls then
    function hooks.enter(rule)
      local name = rule.display or rule.name
      return function() push(box.state, name) return true end
    end
    function hooks.leave() return function() local st = box.state st.calls = st.calls.up return true end end
    function hooks.leave_fail()
      return function() local st = box.state st.calls = st.calls.up return false end
    end
  end
  function hooks.quiet_in() local st = box.state st.quiet = st.quiet + 1 return true end
  function hooks.quiet_out() local st = box.state st.quiet = st.quiet - 1 return true end
  function hooks.quiet_out_fail() local st = box.state st.quiet = st.quiet - 1 return false end
  -- A token is one thing to its caller: what failed inside a token that
  -- matched is forgotten, and a token that failed where it began is
  -- expected by its name.
  function hooks.token_in(name)
    return function(_, pos)
      local st = box.state
      local n = st.ntokens + 1
      st.ntokens = n
      st.tpos[n], st.tfar[n], st.tlist[n], st.tcount[n] = pos, st.far, st.list, #st.list
      st.tcover[n] = st.list.cover
      if follow_calls then push(st, name) end
      return true
    end
  end
  -- Drops what was noted since snapshot n was taken.
  local function restore(st, n)
    local list, count = st.tlist[n], st.tcount[n]
    st.far, st.list = st.tfar[n], list
    list.cover = st.tcover[n]
    for i = #list, count + 1, -1 do list[i] = nil end
  end
  function hooks.token_ok()
    local st = box.state
    if follow_calls then st.calls = st.calls.up end
    local n = st.ntokens
    st.ntokens = n - 1
    restore(st, n)
    return true
  end
  function hooks.token_fail(name, caller)
    local cname = caller and caller.name
    return function()
      local st = box.state
      if follow_calls then st.calls = st.calls.up end
      local n = st.ntokens
      st.ntokens = n - 1
      local start = st.tpos[n]
      local grew = st.far > st.tfar[n] or (st.list == st.tlist[n] and #st.list > st.tcount[n])
      if not (grew and st.far > start) then
        restore(st, n)
        if st.quiet == 0 then note(st, start, name, cname) end
      elseif st.list == st.scratch[n] then
        -- what failed inside is the news now: the list is no scratch any more
        st.scratch[n] = nil
      end
      return false
    end
  end
  return hooks
end

local function report_hooks_with_calls(box) return report_hooks(box, true) end

-- The hooks of the coarse report form, for when the report form cannot be
-- built or cannot finish: each terminal that matches notes how far it
-- reached, and in which rule, without adding a choice (the form nests as
-- deeply as the grammar) and with a cell or two per terminal.
local function reach_hooks(box)
  local hooks = {}
  function hooks.reached(rule)
    local rname = rule and rule.name
    return function(_, pos)
      local st = box.state
      if pos > st.far then st.far, st.rule = pos, rname end
      return true
    end
  end
  return hooks
end

-- The instrumented forms of a grammar, each built from its syntax tree the
-- first time it is needed and kept in its info under `kind`: {pattern, box}
-- (the hooks read box.state, the state of the current run), or {error =
-- message} when the instruments make it too big to build.  A form marks a
-- match in state.matched: its results alone cannot tell a match whose only
-- value is nil from a failure.
local function form_of(info, kind, hooks_of)
  local form = info[kind]
  if form == nil then
    local box = {}
    local ok, p = pcall(function()
      local body = build_tree(info.text, info.tree, info.defs, hooks_of(box), info.options)
      return body * P(function() box.state.matched = true return true end)
    end)
    if ok then form = { pattern = p, box = box }
    else form = { error = (sgsub(tostring(p), "^[^\n]-:%d+: ", "", 1)) } end
    info[kind] = form
  end
  return form
end

local function pack(...) return { n = select("#", ...), ... } end

-- Runs a form with a new state.  A function of the grammar may run the same
-- form again while it runs: the state of this run comes back when that one
-- ends.
local function run_form(form, state, subject, init, args)
  local box = form.box
  local outer = box.state
  box.state = state
  local r = pack(pcall(match, form.pattern, subject, init, unpack(args, 1, args.n)))
  box.state = outer
  return r
end

-- A character of the subject as a message shows it: a whole UTF-8
-- sequence when one starts there.
local function found_at(subject, pos)
  if pos > #subject then return "end of input" end
  return quoted(character_at(subject, pos))
end

local function join_expected(list)
  local parts = {}
  for i = 1, #list, 2 do parts[#parts + 1] = list[i] end
  if #parts <= 1 then return parts[1] end
  return concat(parts, ", ", 1, #parts - 1) .. " or " .. parts[#parts]
end

local Report = {}
Report.__index = Report

-- The blanks that put a caret under column `column` of `line`: a tab for
-- a tab, a space for any other character (or byte, as the column counts).
local function caret_pad(line, column)
  local char = counts_characters(line) and "[%z\1-\127\194-\244][\128-\191]*" or "."
  local pad, n = {}, 0
  for c in string.gmatch(line, char) do
    if n == column - 1 then break end
    n = n + 1
    pad[n] = c == "\t" and "\t" or " "
  end
  return concat(pad)
end

function Report.__tostring(r)
  local pad = caret_pad(r.text, r.column)
  return r.message .. "\n" .. r.text .. "\n" .. pad .. "^"
end

local function start_of(subject, init)
  local len = #subject
  -- match took init already, so it reads as a number (perhaps "2")
  init = math.floor(tonumber(init) or 1)
  if init > 0 then return init <= len and init or len + 1 end
  if -init <= len then return len + init + 1 end
  return 1
end

-- The report of a run that failed.  `incomplete` is the error that kept the
-- report form from being built or from finishing, if one did.
local function make_report(state, subject, init, start_rule, incomplete)
  local pos = state.far
  if pos == 0 then pos = start_of(subject, init) end
  local line, col, line_start = line_column(subject, pos)
  local line_end = sfind(subject, "\n", line_start, true)
  -- the line without its break, also a CRLF one
  local text = sgsub(ssub(subject, line_start, (line_end or #subject + 1) - 1), "\r$", "")
  local expected, rule = {}, nil
  local list = state.list
  for i = 1, #list, 2 do expected[#expected + 1] = list[i] end
  if #list > 0 then rule = (list.cover and list.cover.name) or list[#list] or nil end
  if rule == nil then rule = state.rule or start_rule end
  local found = found_at(subject, pos)
  local message
  if #expected > 0 then
    message = sformat("line %d, column %d: expected %s", line, col, join_expected(state.list))
  else
    message = sformat("line %d, column %d: no match", line, col)
  end
  if rule then message = message .. " in " .. rule end
  message = message .. ", found " .. found
  if incomplete then message = message .. " (report incomplete: " .. incomplete .. ")" end
  return setmetatable({ position = pos, line = line, column = col, expected = expected,
                        rule = rule, found = found, message = message, text = text,
                        incomplete = incomplete }, Report)
end

-- Errors raised by match carry the place of its caller, which is this file:
-- that prefix is dropped, so that they read as they do from a protected
-- call of quarn.match.
local THIS_FILE = debug.getinfo(1, "S").short_src
local function match_error(msg)
  if type(msg) == "string" and ssub(msg, 1, #THIS_FILE + 1) == THIS_FILE .. ":" then
    msg = sgsub(msg, "^[^\n]-:%d+: ", "", 1)
  end
  error(msg, 0)
end


-- -- Patterns built with the constructors -------------------------------------

-- quarn.diagnose reruns a failed match of such a pattern as a diagnostic
-- run of the machine, and traces it; the rules of a grammar have names
-- when it was made by quarn.diagnose.grammar.
local diagnose
local function diagnose_module()
  diagnose = diagnose or package.loaded["quarn.diagnose"]
    or (rawget(_G, "quarn_stuff") and quarn_stuff.luaopen_quarn_diagnose
        and quarn_stuff.luaopen_quarn_diagnose())
    or require "quarn.diagnose"
  return diagnose
end

-- The report of a failed match of a constructed pattern, or the values of
-- a match when the diagnostic run matches.
function constructed_report(pattern, subject, init, args)
  local r = pack(diagnose_module().failure(pattern, subject, init, unpack(args, 1, args.n)))
  if r[1] then return unpack(r, 2, r.n) end
  local failure, state = r[2], new_state()
  for i, what in ipairs(failure.expected) do
    note(state, failure.position, what, failure.rules[i] or nil)
  end
  local incomplete = failure.incomplete
  if incomplete then incomplete = (sgsub(tostring(incomplete), "^[^\n]-:%d+: ", "", 1)) end
  return nil, make_report(state, subject, init, nil, incomplete)
end

-- The trace of a constructed pattern: emit(line) for each rule entered and
-- left, as the trace of a grammar text writes them.  Returns the result of
-- pcall of the traced run.
function constructed_trace(pattern, emit, subject, init, args)
  local depth, starts, names = 0, {}, {}
  local function event(kind, name, pos)
    if kind == "enter" then
      emit(depth, sformat("%s @%d", name, pos))
      depth = depth + 1
      starts[depth], names[depth] = pos, name
      return
    end
    local start, rule = starts[depth], names[depth]
    depth = depth - 1
    if kind == "matched" then
      emit(depth, sformat("%s @%d-%d matched", rule, start, pos))
    else
      emit(depth, sformat("%s @%d failed", rule, start))
    end
  end
  return pack(pcall(diagnose_module().trace, event, pattern, subject, init,
                    unpack(args, 1, args.n)))
end

-- The forms that can report a failure, the finest first.  The report form
-- holds more choices than the plain form, so a subject nested close to the
-- machine's limit of pending entries can stop it where the plain form
-- simply failed, and more cells, so that a grammar close to the limit of a
-- pattern's size may not have one.
-- The first follows the calls of rules, to name the rule whose
-- alternatives gave what was expected: a choice more for each rule being
-- run.  The second, without it, names the rule of the last test, and its
-- reports are complete otherwise.
local REPORT_FORMS = { { kind = "report", hooks = report_hooks_with_calls },
                       { kind = "report without calls", hooks = report_hooks,
                         complete = true },
                       { kind = "coarse", hooks = reach_hooks } }

-- After the plain form failed (or gave a single nil): nil and a report, or
-- the values of a match.  When no form can finish, the report is of what
-- the report form saw before it stopped, or of the starting position.
local function run_report(info, subject, init, args)
  if info.constructed then return constructed_report(info.constructed, subject, init, args) end
  local tree = info.tree
  local start = tree.rules and tree.by_name[tree.start]
  local start_rule = start and (start.display or start.name)
  local incomplete, partial
  for _, f in ipairs(REPORT_FORMS) do
    local form = form_of(info, f.kind, f.hooks)
    local problem = form.error
    if form.pattern then
      local state = new_state()
      local r = run_form(form, state, subject, init, args)
      if r[1] then
        if state.matched then return unpack(r, 2, r.n) end
        return nil, make_report(state, subject, init, start_rule, not f.complete and incomplete or nil)
      end
      problem = tostring(r[2])
      if state.far > 0 then partial = partial or state end
    end
    incomplete = incomplete or problem
  end
  return nil, make_report(partial or new_state(), subject, init, start_rule, incomplete)
end

local function after_plain(info, subject, init, args, ok, first, ...)
  if not ok then match_error(first) end
  if first ~= nil or select("#", ...) > 0 then return first, ... end
  -- a failure, or a match whose only value is nil: the report forms tell
  return run_report(info, subject, init, args)
end

-- The subject and starting position as match reads them, checked here so
-- that a mistake is raised at the caller of parse or trace.
local function check_subject(fname, subject, init, shift)
  local t = type(subject)
  shift = shift or 0
  if t ~= "string" and t ~= "number" then
    typeerror(fname, 2 + shift, "string", subject)
  end
  if init ~= nil and tonumber(init) == nil then
    typeerror(fname, 3 + shift, "number", init)
  end
end

local NO_ARGS = { n = 0 }

-- match(p, subject, init, ...) on success; nil and a report on failure.
-- The plain pattern runs first, and its results are handed on as they come.
function M.parse(p, subject, init, ...)
  local pattern, info = grammar_of(p, "parse")
  check_subject("parse", subject, init)
  if type(subject) == "number" then subject = tostring(subject) end
  if select("#", ...) == 0 then
    return after_plain(info, subject, init, NO_ARGS, pcall(match, pattern, subject, init))
  end
  return after_plain(info, subject, init, pack(...), pcall(match, pattern, subject, init, ...))
end

-- -- Trees -------------------------------------------------------------------

-- The text of a value made in the ast mode of compile: one line for each
-- node, "rule @s-e" (e being the position after it), with its children
-- below it, indented; a text quoted as Lua writes it, a table that is no
-- node as {} with its items below it (once: a table met again is shown as
-- "{...}"), anything else as tostring shows it.
function M.tree_text(value)
  local lines, seen = {}, {}
  local function walk(v, depth)
    local pad = srep("  ", depth)
    if type(v) == "table" and not seen[v] then
      seen[v] = true
      if v.rule ~= nil then
        lines[#lines + 1] = sformat("%s%s @%s-%s", pad, tostring(v.rule), tostring(v.s),
                                    tostring(v.e))
      else
        lines[#lines + 1] = pad .. "{}"
      end
      for _, child in ipairs(v) do walk(child, depth + 1) end
    elseif type(v) == "table" then
      lines[#lines + 1] = pad .. "{...}"
    elseif type(v) == "string" then
      lines[#lines + 1] = pad .. quoted(v)
    else
      lines[#lines + 1] = pad .. tostring(v)
    end
  end
  walk(value, 0)
  return concat(lines, "\n") .. "\n"
end

-- -- Tracing -----------------------------------------------------------------

-- How many lines a trace holds at most, unless the caller sets another
-- limit: a grammar that backtracks a lot enters rules exponentially often,
-- and a hundred thousand lines are a few megabytes of text.
M.trace_limit = 100000

-- What a trace hook raises to stop the traced run at the limit.
local TRACE_STOP = setmetatable({}, { __tostring = function() return "trace stopped" end })

local function trace_hooks(box)
  local hooks = {}
  local function line(fmt, ...)
    local st = box.state
    st.emit(st.depth, sformat(fmt, ...))
  end
  function hooks.enter(rule)
    local name = rule.name
    return function(_, pos)
      local st = box.state
      line("%s @%d", name, pos)
      st.depth = st.depth + 1
      st.starts[st.depth] = pos
      return true
    end
  end
  function hooks.leave(rule)
    local name = rule.name
    return function(_, pos)
      local st = box.state
      local start = st.starts[st.depth]
      st.depth = st.depth - 1
      line("%s @%d-%d matched", name, start, pos)
      return true
    end
  end
  function hooks.leave_fail(rule)
    local name = rule.name
    return function()
      local st = box.state
      local start = st.starts[st.depth]
      st.depth = st.depth - 1
      line("%s @%d failed", name, start)
      return false
    end
  end
  return hooks
end

-- The lines of a trace, indented by depth, counted against the limit and
-- handed to `out` (a function of the line) or kept in `lines`.
local function trace_emitter(limit, lines, out)
  local n = 0
  return function(depth, text)
    n = n + 1
    if n > limit then error(TRACE_STOP, 0) end
    local line = srep("  ", depth) .. text
    if out then out(line) else lines[n] = line end
  end
end

local function trace_text(lines, stopped)
  if stopped then lines[#lines + 1] = "trace stopped: " .. stopped end
  return concat(lines, "\n") .. (#lines > 0 and "\n" or "")
end

-- M.trace_limit, checked for the caller of trace or trace_to.
local function trace_limit()
  local limit = M.trace_limit
  if type(limit) ~= "number" or limit < 0 or limit % 1 ~= 0 then
    companion.raise("quarn.peg.trace_limit must be a whole number of lines, got " .. tostring(limit))
  end
  return limit
end

-- Traces a run of the pattern, emitting its lines; returns why the trace
-- stopped (nil when it did not) and the results of pcall of match.  A trace
-- that stops leaves the results to a run of the plain pattern.
local function run_trace(pattern, info, limit, emit, subject, init, args)
  local r, stopped
  if info.constructed then
    r = constructed_trace(pattern, emit, subject, init, args)
  else
    local form = form_of(info, "trace", trace_hooks)
    stopped = form.error
    if form.pattern then
      r = run_form(form, { depth = 0, starts = {}, emit = emit }, subject, init, args)
    end
  end
  if r then
    if r[1] then return nil, r end
    if r[2] == TRACE_STOP then
      stopped = sformat("more than %d lines (quarn.peg.trace_limit)", limit)
    else
      stopped = tostring(r[2])
    end
  end
  r = pack(pcall(match, pattern, subject, init, unpack(args, 1, args.n)))
  if not r[1] then match_error(r[2]) end
  return stopped, r
end

-- The rules entered and left while p matches subject, one a line, indented
-- by depth: "name @pos" on entry, then "name @start-stop matched" (stop is
-- the position after the match) or "name @start failed".  Returns the
-- trace text followed by what quarn.match returns.  A trace that would
-- pass M.trace_limit lines, or that its traced form cannot finish (it
-- nests deeper and is bigger than the grammar), ends in a line "trace
-- stopped: why", and the plain pattern gives the results.
function M.trace(p, subject, init, ...)
  local pattern, info = grammar_of(p, "trace")
  check_subject("trace", subject, init)
  local limit = trace_limit()
  local lines = {}
  local stopped, r = run_trace(pattern, info, limit, trace_emitter(limit, lines), subject,
                               init, pack(...))
  return trace_text(lines, stopped), unpack(r, 2, r.n)
end

-- The lines of trace handed to f one at a time, as they happen (without
-- their line breaks); returns what quarn.match returns.
function M.trace_to(f, p, subject, init, ...)
  if type(f) ~= "function" then
    typeerror("trace_to", 1, "function", f)
  end
  local pattern, info = grammar_of(p, "trace_to", 1)
  check_subject("trace_to", subject, init, 1)
  local limit = trace_limit()
  local stopped, r = run_trace(pattern, info, limit, trace_emitter(limit, nil, f), subject,
                               init, pack(...))
  if stopped then f("trace stopped: " .. stopped) end
  return unpack(r, 2, r.n)
end

return M
