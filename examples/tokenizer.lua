-- A tokenizer for Lua source text.
--   build/quarn-host examples/tokenizer.lua   (lua5.1, luajit: see examples/README.md)
--
-- One pattern recognises one token, with its kind as a constant capture.
-- Long strings and long comments ([[...]], [==[...]==]) need their closing
-- bracket to repeat the opening one: a match-time capture compares the two
-- with a back reference.  Whitespace and comments are skipped.  The whole
-- source is collected into a table of tokens, each {kind, text, line,
-- column}.

local quarn = require "quarn"

local P, S, R = quarn.P, quarn.S, quarn.R
local C, Cb, Cc, Cg, Cmt, Cp, Cs, Ct = quarn.C, quarn.Cb, quarn.Cc, quarn.Cg,
                                       quarn.Cmt, quarn.Cp, quarn.Cs, quarn.Ct

local KEYWORDS = {}
for word in ([[and break do else elseif end false for function if in local
               nil not or repeat return then true until while]]):gmatch("%a+") do
  KEYWORDS[word] = true
end

local digit = R"09"
local hex = R("09", "af", "AF")
local letter = R("az", "AZ") + "_"

-- Names and keywords: a match-time capture looks the word up and returns its kind.
local word = Cmt(C(letter * (letter + digit)^0), function(subject, position, text)
  return position, KEYWORDS[text] and "keyword" or "name", text
end)

-- Numbers: hexadecimal, or decimal with an optional fraction and exponent.
local exponent = S"eE" * S"+-"^-1 * digit^1
local decimal = (digit^1 * ("." * digit^0)^-1 + "." * digit^1) * exponent^-1
local number = Cc"number" * C(P"0" * S"xX" * hex^1 + decimal)

-- Long brackets: [ followed by any number of = and [, closed by ] with the
-- same number of = and ].  The opening level is a named group; the match-time
-- capture compares each candidate closing level with it.
local open = "[" * Cg(P"="^0, "level") * "[" * P"\n"^-1
local close = "]" * C(P"="^0) * "]"
local closing = Cmt(close * Cb"level", function(subject, position, here, opened)
  return here == opened
end)
local long_text = open * C((1 - closing)^0) * closing

-- Short strings, with their escapes decoded by a substitution.
local escapes = { n = "\n", t = "\t", r = "\r", a = "\a", b = "\b", f = "\f", v = "\v",
                  ["\\"] = "\\", ['"'] = '"', ["'"] = "'", ["\n"] = "\n" }
local escape = ("\\" * C(S"ntrabfv\\\"'\n")) / escapes
               + ("\\" * C(digit * digit^-2)) / function(d) return string.char(tonumber(d)) end
local function quoted(q)
  return q * Cs(((1 - S(q .. "\\\n"))^1 + escape)^0) * q
end
local string_token = Cc"string" * (quoted'"' + quoted"'" + long_text)

-- Comments and whitespace produce nothing.
local comment = "--" * (long_text / function() end + (1 - P"\n")^0)
local skip = (S" \t\r\n" + comment)^0

-- Operators, longest first.
local operator = Cc"op" * C(P"..." + ".." + "==" + "~=" + "<=" + ">="
                            + S"+-*/%^#<>=(){}[];:,.")

-- A character that starts no token is an error token.
local bad = Cc"error" * C(1)

-- A token is a table {position, kind, text}.
local token = Ct(Cp() * (word + number + string_token + operator + bad))

local function line_starts(source)
  local starts = { 1 }
  for position in source:gmatch("\n()") do starts[#starts + 1] = position end
  return starts
end

-- Returns the tokens of `source`: a list of {kind, text, line, column}.
local tokenize_pattern = Ct((skip * token)^0) * skip * -1
local function tokenize(source)
  local starts = line_starts(source)
  local tokens = {}
  for _, t in ipairs(quarn.match(tokenize_pattern, source)) do
    local position, line = t[1], 1
    while starts[line + 1] and starts[line + 1] <= position do line = line + 1 end
    tokens[#tokens + 1] = { kind = t[2], text = t[3], line = line,
                            column = position - starts[line] + 1 }
  end
  return tokens
end

-- Shows a text on one line, with control characters escaped.
local function visible(text)
  return (text:gsub("[%c\\]", function(c)
    local names = { ["\n"] = "\\n", ["\t"] = "\\t", ["\\"] = "\\\\" }
    return names[c] or string.format("\\%03d", c:byte())
  end))
end

local source = [==[
-- compute a factorial
local function fact(n)
  if n <= 1 then return 1 end
  return n * fact(n - 1)
end
local s = "tab\there" .. 'it\'s \65' --[[ a long
comment ]] .. [=[long ]] string]=]
print(fact(5), 0x1F, 3.5e-2, .5, s ~= nil, #s) @
]==]

print("tokens of the sample source:")
for _, t in ipairs(tokenize(source)) do
  print(string.format("%2d:%-3d %-8s %s", t.line, t.column, t.kind, visible(t.text)))
end

-- Counting kinds with the same tokenizer.
local counts = {}
for _, t in ipairs(tokenize(source)) do counts[t.kind] = (counts[t.kind] or 0) + 1 end
local kinds = {}
for kind, n in pairs(counts) do kinds[#kinds + 1] = kind .. "=" .. n end
table.sort(kinds)
print("counts: " .. table.concat(kinds, " "))

-- An unfinished string is not a string token: its quote becomes an error token.
print("unfinished string:")
for _, t in ipairs(tokenize('x = "abc')) do
  print(string.format("%2d:%-3d %-8s %s", t.line, t.column, t.kind, visible(t.text)))
end
