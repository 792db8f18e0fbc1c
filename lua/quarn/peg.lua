-- quarn.peg: grammars written as text.  `compile` reads a grammar in
-- parsing-expression notation and builds it with the library's own
-- constructors, so the result is an ordinary pattern with the same program
-- as the equivalent library calls.  `parse` matches like quarn.match and,
-- when the match fails, reports the furthest position where a terminal
-- failed and what was expected there; `trace` lists the rules entered and
-- left.  Reports and traces run a second, instrumented form of the grammar,
-- built from the same syntax tree on first need and cached, so a match that
-- succeeds costs what quarn.match costs.
-- Tested by tests/peg_notation_test.lua, tests/peg_errors_test.lua,
-- tests/peg_reports_test.lua and tests/peg_roundtrip_test.lua.

local quarn = package.loaded.quarn
  or (rawget(_G, "quarn_stuff") and quarn_stuff.luaopen_quarn())
  or require "quarn"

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

-- -- Lexer -------------------------------------------------------------------
-- Tokens: {kind, value, pos, stop, text}; kinds are "name", "string",
-- "number", "class", "pclass", "eof" and the punctuation itself.

local PUNCT2 = { ["<-"] = true, ["->"] = true, ["=>"] = true, ["~>"] = true, ["<~"] = true }
local PUNCT1 = {}
for c in ("/-<>{}()*+?^&!.:=$@,"):gmatch(".") do PUNCT1[c] = true end

local ESCAPES = { a = "\a", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t", v = "\v",
                  ["\\"] = "\\", ['"'] = '"', ["'"] = "'", ["\n"] = "\n", ["["] = "[",
                  ["]"] = "]", ["-"] = "-", ["^"] = "^" }

-- Reads the escape after the backslash at `i`; returns the character and
-- the index after the escape.
local function read_escape(src, i)
  local c = ssub(src, i + 1, i + 1)
  if c == "" then grammar_error(src, i, "unfinished escape") end
  local digits = smatch(src, "^%d%d?%d?", i + 1)
  if digits then
    local n = tonumber(digits)
    if n > 255 then grammar_error(src, i, "escape too large " .. shown("\\" .. digits)) end
    return schar(n), i + 1 + #digits
  end
  if c == "x" then
    local hex = smatch(src, "^%x%x", i + 2)
    if not hex then grammar_error(src, i, "expected two hexadecimal digits after '\\x'") end
    return schar(tonumber(hex, 16)), i + 4
  end
  local e = ESCAPES[c]
  if e == nil then grammar_error(src, i, "invalid escape " .. shown("\\" .. c)) end
  return e, i + 2
end

local function read_string(src, i)
  local quote = ssub(src, i, i)
  local parts, j = {}, i + 1
  while true do
    local c = ssub(src, j, j)
    if c == "" or c == "\n" then grammar_error(src, i, "unfinished string") end
    if c == quote then return concat(parts), j + 1 end
    if c == "\\" then
      local e
      e, j = read_escape(src, j)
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

-- Reads a class `[...]`; its value is {negated, items} where an item is a
-- character, {lo, hi} for a range, or {class = letter}.
local function read_class(src, i)
  local j = i + 1
  local negated = false
  if ssub(src, j, j) == "^" then negated, j = true, j + 1 end
  local items = {}
  local first = true
  local function char_at(k)
    local c = ssub(src, k, k)
    if c == "\\" then return read_escape(src, k) end
    if c == "%" then
      local l = ssub(src, k + 1, k + 1)
      if CLASS_FIELDS[l:lower()] then return { class = l }, k + 2 end
      if l == "" or smatch(l, "%w") then
        grammar_error(src, k, "expected a class letter or a punctuation character after '%', found "
                      .. (l == "" and "the end of the text" or shown(l)))
      end
      return l, k + 2
    end
    return c, k + 1
  end
  while true do
    local c = ssub(src, j, j)
    -- a class stays on one line: a newline inside one is a missing ']'
    if c == "" or c == "\n" then
      local hint = sfind(ssub(src, i, j), "%]", 1, true) and " ('%]' stands for the character ']')" or ""
      grammar_error(src, i, "unfinished class '['" .. hint)
    end
    if c == "]" and not first then break end
    first = false
    local item, k = char_at(j)
    if type(item) == "string" and ssub(src, k, k) == "-" and ssub(src, k + 1, k + 1) ~= "]"
       and ssub(src, k + 1, k + 1) ~= "" then
      local hi, k2 = char_at(k + 1)
      if type(hi) ~= "string" then grammar_error(src, k + 1, "a range cannot end in a class") end
      if sbyte(hi) < sbyte(item) then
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
  return { negated = negated, items = items }, j + 1
end

local function lex(src)
  local toks = {}
  local i, n = 1, #src
  while true do
    -- blanks and comments
    while true do
      local s, e = sfind(src, "^[ \t\r\n\f\v]+", i)
      if s then i = e + 1 end
      if ssub(src, i, i + 1) == "--" then
        local nl = sfind(src, "\n", i, true)
        i = nl and nl + 1 or n + 1
      elseif not s then
        break
      end
    end
    if i > n then
      toks[#toks + 1] = { kind = "eof", pos = i, stop = i, text = "" }
      return toks
    end
    local c = ssub(src, i, i)
    local tok = { pos = i }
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
      tok.value, i = read_string(src, i)
    elseif c == "[" then
      tok.kind = "class"
      tok.value, i = read_class(src, i)
    elseif c == "%" then
      local l = ssub(src, i + 1, i + 1)
      if not CLASS_FIELDS[l:lower()] then
        grammar_error(src, i, "expected a class letter after '%', found "
                      .. (l == "" and "the end of the text" or shown(l)))
      end
      tok.kind, tok.value, i = "pclass", l, i + 2
    elseif PUNCT2[ssub(src, i, i + 1)] then
      tok.kind, i = ssub(src, i, i + 1), i + 2
    elseif PUNCT1[c] then
      tok.kind, i = c, i + 1
    else
      grammar_error(src, i, "unexpected character " .. shown(c))
    end
    tok.stop = i
    tok.text = ssub(src, tok.pos, i - 1)
    toks[#toks + 1] = tok
  end
end

-- -- Parser ------------------------------------------------------------------
-- Syntax tree nodes are tables {tag, pos = byte offset, ...}:
--   lit s | class value text | pclass letter | any | count n | ref name
--   seq list | choice list | diff list | and e | not e | rep e n
--   C e | Cs e | Ct e | Cg e name|nil | Cb name | Cp | Cc values | Carg n
--   apply e target | fold e name | mt e name

local Parser = {}
Parser.__index = Parser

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

-- Whether a rule definition starts at the current token.
function Parser:at_rule()
  local t0, t1 = self:peek(), self:peek(1)
  if t0.kind == "name" and t1.kind == "<-" then return true end
  if t0.kind == "@" and t1.kind == "name" and self:peek(2).kind == "<-" then return true end
  return false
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
  if not self:starts_item() then self:expected("an expression", after) end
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

function Parser:primary()
  local tok = self:next()
  local k = tok.kind
  if k == "string" then return { "lit", pos = tok.pos, s = tok.value, text = tok.text } end
  if k == "class" then return { "class", pos = tok.pos, value = tok.value, text = tok.text } end
  if k == "pclass" then return { "pclass", pos = tok.pos, letter = tok.value, text = tok.text } end
  if k == "." then return { "any", pos = tok.pos, text = tok.text } end
  if k == "number" then
    if tok.value % 1 ~= 0 then self:fail(tok, "a count of characters must be a whole number") end
    return { "count", pos = tok.pos, n = tok.value, text = tok.text }
  end
  if k == "name" then return { "ref", pos = tok.pos, name = tok.value } end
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

-- Parses a whole text: a list of rules, or one expression.
local function parse_text(src)
  local p = setmetatable({ src = src, toks = lex(src), i = 1, depth = 0 }, Parser)
  if not p:at_rule() then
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
  while p:peek().kind ~= "eof" do
    if not p:at_rule() then p:expected("a new rule or the end of the text") end
    local token = p:accept("@") ~= nil
    local name_tok = p:next()
    local arrow = p:next()
    local prev = by_name[name_tok.value]
    if prev then
      local line, col = line_column(src, prev.pos)
      p:fail(name_tok, sformat("rule '%s' is defined twice (first at %d:%d)",
                               name_tok.value, line, col))
    end
    local rule = { name = name_tok.value, pos = name_tok.pos, token = token,
                   body = p:expression(arrow) }
    check_depth(src, rule.body)
    rules[#rules + 1] = rule
    by_name[rule.name] = rule
  end
  return { rules = rules, by_name = by_name }
end

-- -- Building patterns -------------------------------------------------------

local locale_sets

local function class_set(letter)
  locale_sets = locale_sets or quarn.locale()
  local set = locale_sets[CLASS_FIELDS[letter:lower()]]
  if letter:match("%u") then return P(1) - set end
  return set
end

-- The set pattern of a bracket class: its single characters as one S, its
-- ranges as one R, its named classes, joined by choice (a union of sets is
-- one set).
local function bracket_set(value)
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

local TERMINALS = { lit = true, class = true, pclass = true, any = true, count = true }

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

function Builder:build(node)
  local tag = node[1]
  local p
  if TERMINALS[tag] then
    p = self:terminal(node)
    if (tag == "lit" and node.s == "") or (tag == "count" and node.n == 0) then return p end
    return self:instrumented(node, p)
  elseif tag == "ref" then
    return self:reference(node)
  elseif tag == "seq" or tag == "choice" or tag == "diff" then
    local parts = {}
    for i, e in ipairs(node.list) do
      if tag == "diff" and i > 1 then parts[i] = self:quiet(e) else parts[i] = self:build(e) end
    end
    return self:lib(node, COMBINE[tag], parts)
  elseif tag == "and" then
    return self:lib(node, lookahead, self:quiet(node.e))
  elseif tag == "not" then
    p = self:lib(node, negation, self:quiet(node.e))
    if self.hooks and self.hooks.record and node.e[1] == "any" then
      -- !. fails only where the text goes on: it stands for the end of input
      p = p + P(self.hooks.record({ "eof", pos = node.pos }, self.rule))
    end
    return p
  elseif tag == "rep" then
    return self:lib(node, power, self:build(node.e), node.n)
  elseif tag == "C" then return self:lib(node, C, self:build(node.e))
  elseif tag == "Cs" then return self:lib(node, Cs, self:build(node.e))
  elseif tag == "Ct" then return self:lib(node, Ct, self:build(node.e))
  elseif tag == "Cg" then
    if node.name == nil then return self:lib(node, Cg, self:build(node.e)) end
    return self:lib(node, Cg, self:build(node.e), node.name)
  elseif tag == "Cb" then return Cb(node.name)
  elseif tag == "Cp" then return Cp()
  elseif tag == "Carg" then return self:lib(node, Carg, node.n)
  elseif tag == "Cc" then
    local values, n = {}, #node.values
    for i, v in ipairs(node.values) do
      if v.name then values[i] = self:def(node, v.name, v.pos) else values[i] = v.literal end
    end
    return self:lib(node, Cc, unpack(values, 1, n))
  elseif tag == "apply" then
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
  elseif tag == "fold" or tag == "mt" then
    local body = self:build(node.e)
    local f = self:def(node, node.name, node.name_pos)
    if type(f) ~= "function" then
      self:fail(node, sformat("'%s' needs a function, and '%s' in defs is a %s",
                              tag == "fold" and "~>" or "=>", node.name, type(f)))
    end
    return self:lib(node, tag == "fold" and Cf or Cmt, body, f)
  end
  error("quarn.peg: unknown node " .. tostring(tag))
end

-- Terminals are made anew for each form: the syntax tree is kept with the
-- pattern, and must not hold the pattern itself (a plain terminal may be
-- the whole pattern) lest the pattern never be collected.
function Builder:terminal(node)
  local tag = node[1]
  if tag == "lit" then return P(node.s)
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

function Builder:reference(node)
  local name = node.name
  local rule = self.rules and self.rules[name]
  if rule then
    local ref = V(name)
    local hooks = self.hooks
    if hooks and hooks.token_in and rule.token then
      ref = P(hooks.token_in) * (ref * P(hooks.token_ok)
                                 + P(hooks.token_fail(rule.name, self.rule)))
    end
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

-- Wraps a rule body for tracing.
function Builder:traced(rule, body)
  local hooks = self.hooks
  if not (hooks and hooks.enter) then return body end
  return P(hooks.enter(rule.name)) * (body * P(hooks.leave(rule.name))
                                     + P(hooks.leave_fail(rule.name)))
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
  if tag == "lit" then return node.s == "" end
  if tag == "count" then return node.n == 0 end
  if TERMINALS[tag] then return false end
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

local function build_tree(src, tree, defs, hooks)
  local b = setmetatable({ src = src, defs = defs, hooks = hooks }, Builder)
  if tree.expression then return b:build(tree.expression) end
  b.rules = tree.by_name
  local first = tree.rules[1].name
  local t = {}
  t[1] = first
  for _, rule in ipairs(tree.rules) do
    b.rule = rule
    t[rule.name] = b:traced(rule, b:build(rule.body))
  end
  b.rule = nil
  local ok, g = pcall(P, t)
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

function M.compile(text, defs)
  if type(text) ~= "string" then
    error("bad argument #1 to 'compile' (string expected, got " .. type(text) .. ")", 2)
  end
  if defs ~= nil and type(defs) ~= "table" then
    error("bad argument #2 to 'compile' (table expected, got " .. type(defs) .. ")", 2)
  end
  local tree = parse_text(text)
  local p = build_tree(text, tree, defs, nil)
  compiled[p] = { text = text, tree = tree, defs = defs }
  return p
end

-- The pattern given to parse or trace (compiled when it is text) and what
-- compile knows about it.
local function grammar_of(p, fname)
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
    error("bad argument #1 to '" .. fname .. "' (grammar text or a pattern made by "
          .. "quarn.peg.compile expected)", 3)
  end
  return p, info
end

-- -- Failure reports ---------------------------------------------------------

-- The state of one instrumented run: the furthest failure `far`, the list
-- of what was expected there (each {what = text, rule = name}), the depth
-- of predicates, and the snapshots of the tokens being matched.
-- The list holds pairs: what was expected, then the name of its rule.
local function new_state()
  return { far = 0, list = {}, quiet = 0, ntokens = 0,
           -- the token snapshots, one entry of each array per open token
           tpos = {}, tfar = {}, tlist = {}, tcount = {},
           -- a list to reuse for each depth of open tokens
           scratch = {} }
end

local function expected_text(node)
  local tag = node[1]
  if tag == "lit" then return shown(node.s) end
  if tag == "any" then return "any character" end
  if tag == "eof" then return "end of input" end
  if tag == "count" then return sformat("%d characters", node.n) end
  return node.text
end

-- Most failures happen inside tokens that then match, which forget them:
-- a new list made inside a token is the token depth's scratch list, cleared
-- and reused, unless a token that failed handed it on (see token_fail).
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
  end
  local n = #list
  for i = 1, n, 2 do if list[i] == what then return end end
  list[n + 1], list[n + 2] = what, rule or false
end

-- The hooks of the report form, closed over `box.state`.
local function report_hooks(box)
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
  function hooks.quiet_in() local st = box.state st.quiet = st.quiet + 1 return true end
  function hooks.quiet_out() local st = box.state st.quiet = st.quiet - 1 return true end
  function hooks.quiet_out_fail() local st = box.state st.quiet = st.quiet - 1 return false end
  -- A token is one thing to its caller: what failed inside a token that
  -- matched is forgotten, and a token that failed where it began is
  -- expected by its name.
  function hooks.token_in(_, pos)
    local st = box.state
    local n = st.ntokens + 1
    st.ntokens = n
    st.tpos[n], st.tfar[n], st.tlist[n], st.tcount[n] = pos, st.far, st.list, #st.list
    return true
  end
  -- Drops what was noted since snapshot n was taken.
  local function restore(st, n)
    local list, count = st.tlist[n], st.tcount[n]
    st.far, st.list = st.tfar[n], list
    for i = #list, count + 1, -1 do list[i] = nil end
  end
  function hooks.token_ok()
    local st = box.state
    local n = st.ntokens
    st.ntokens = n - 1
    restore(st, n)
    return true
  end
  function hooks.token_fail(name, caller)
    local cname = caller and caller.name
    return function()
      local st = box.state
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
      local body = build_tree(info.text, info.tree, info.defs, hooks_of(box))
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
  local ch = smatch(subject, "^[\194-\244][\128-\191]+", pos) or ssub(subject, pos, pos)
  return shown(ch)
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
  if #list > 0 then rule = list[#list] or nil end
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


-- The forms that can report a failure, the finest first.  The report form
-- holds more choices than the plain form, so a subject nested close to the
-- machine's limit of pending entries can stop it where the plain form
-- simply failed, and more cells, so that a grammar close to the limit of a
-- pattern's size may not have one.
local REPORT_FORMS = { { kind = "report", hooks = report_hooks },
                       { kind = "coarse", hooks = reach_hooks } }

-- After the plain form failed (or gave a single nil): nil and a report, or
-- the values of a match.  When no form can finish, the report is of what
-- the report form saw before it stopped, or of the starting position.
local function run_report(info, subject, init, args)
  local tree = info.tree
  local start_rule = tree.rules and tree.rules[1].name
  local incomplete, partial
  for _, f in ipairs(REPORT_FORMS) do
    local form = form_of(info, f.kind, f.hooks)
    local problem = form.error
    if form.pattern then
      local state = new_state()
      local r = run_form(form, state, subject, init, args)
      if r[1] then
        if state.matched then return unpack(r, 2, r.n) end
        return nil, make_report(state, subject, init, start_rule, incomplete)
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
local function check_subject(fname, subject, init)
  local t = type(subject)
  if t ~= "string" and t ~= "number" then
    error(sformat("bad argument #2 to '%s' (string expected, got %s)", fname, t), 3)
  end
  if init ~= nil and tonumber(init) == nil then
    error(sformat("bad argument #3 to '%s' (number expected, got %s)", fname, type(init)), 3)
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
    local n = #st.lines + 1
    if n > st.limit then error(TRACE_STOP, 0) end
    st.lines[n] = srep("  ", st.depth) .. sformat(fmt, ...)
  end
  function hooks.enter(name)
    return function(_, pos)
      local st = box.state
      line("%s @%d", name, pos)
      st.depth = st.depth + 1
      st.starts[st.depth] = pos
      return true
    end
  end
  function hooks.leave(name)
    return function(_, pos)
      local st = box.state
      local start = st.starts[st.depth]
      st.depth = st.depth - 1
      line("%s @%d-%d matched", name, start, pos)
      return true
    end
  end
  function hooks.leave_fail(name)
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

local function trace_text(lines, stopped)
  if stopped then lines[#lines + 1] = "trace stopped: " .. stopped end
  return concat(lines, "\n") .. (#lines > 0 and "\n" or "")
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
  local limit = M.trace_limit
  if type(limit) ~= "number" or limit < 0 or limit % 1 ~= 0 then
    error("quarn.peg.trace_limit must be a whole number of lines, got " .. tostring(limit), 2)
  end
  local form = form_of(info, "trace", trace_hooks)
  local state = { lines = {}, depth = 0, starts = {}, limit = limit }
  local args = pack(...)
  local stopped = form.error
  if form.pattern then
    local r = run_form(form, state, subject, init, args)
    if r[1] then return trace_text(state.lines), unpack(r, 2, r.n) end
    if r[2] == TRACE_STOP then
      stopped = sformat("more than %d lines (quarn.peg.trace_limit)", limit)
    else
      stopped = tostring(r[2])
    end
  end
  local r = pack(pcall(match, pattern, subject, init, ...))
  if not r[1] then match_error(r[2]) end
  return trace_text(state.lines, stopped), unpack(r, 2, r.n)
end

return M
