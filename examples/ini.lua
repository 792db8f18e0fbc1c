-- Reading INI files into nested tables.
--   build/quarn-host examples/ini.lua   (lua5.1, luajit: see examples/README.md)
--
-- A file is lines of three kinds: "[section]" headers, "key = value" pairs,
-- and blank or comment lines (starting with ; or #, also after a value).
-- Keys before the first header go into the top level.  A dotted header
-- "[server.tls]" is the table tls inside the table server.  A value is the
-- rest of the line without surrounding blanks, or a "quoted string" with
-- \" \\ \n \t escapes; true, false and numbers become Lua values.  The first
-- malformed line stops the reading with its line number.

local quarn = require "quarn"

local P, S, R = quarn.P, quarn.S, quarn.R
local C, Cc, Cg, Cp, Cs, Ct = quarn.C, quarn.Cc, quarn.Cg, quarn.Cp, quarn.Cs, quarn.Ct

-- Line numbers are counted only when an error is reported: the position of
-- the error is enough to find them.
local function line_of(subject, position)
  return select(2, subject:sub(1, position - 1):gsub("\n", "")) + 1
end

-- A pattern that raises "line n: message" where it is tried.
local function fail(message)
  return P(function(subject, position)
    error(string.format("line %d: %s", line_of(subject, position), message), 0)
  end)
end

local blank = S" \t"^0
local nl = P"\r"^-1 * "\n"
local comment = S";#" * (1 - S"\r\n")^0
-- Where a line may end: before its line break, or at the end of the file.
local stop = #nl + -P(1)
local function ends(message) return blank * comment^-1 * (stop + fail(message)) end

local name = (R("az", "AZ", "09") + S"_-")^1

-- Values.  A quoted string is substituted in place; a bare value runs up to a
-- comment or the end of the line, and each repetition of its inner loop
-- starts with blanks only when more of the value follows them, so trailing
-- blanks are left out.
local escapes = { ['"'] = '"', ["\\"] = "\\", n = "\n", t = "\t" }
-- The query capture covers the backslash too, so that Cs replaces both.
local escape = ("\\" * C(S'"\\nt')) / escapes + "\\" * fail"unknown escape in a string"
local quoted = '"' * Cs(((1 - S'"\\\r\n')^1 + escape)^0) * ('"' + fail"unfinished string")
local bare_char = 1 - S";#\r\n \t"
local bare = C(bare_char^1 * (blank * bare_char^1)^0)
local function convert(text)
  if text == "true" then return true end
  if text == "false" then return false end
  return tonumber(text) or text
end
local value = quoted + bare / convert + Cc""

-- Each header or pair becomes a table { kind, ... }; blank and comment lines
-- produce nothing.
local header = Ct(Cc"section" * "[" * blank * C(name * ("." * name)^0) * blank
                  * ("]" + fail"expected ']' after the section name"))
local pair = Ct(Cc"pair" * C(name) * blank * ("=" + fail"expected '=' after the key")
                * blank * value)
local line = blank * ((header + pair) * ends"unexpected text at the end of the line"
                      + ends"expected a section, a key or a comment")
-- Lines are separated by line breaks: every repetition consumes one, so the
-- loop always advances, and an empty line is simply a line with nothing in it.
local file = Ct(line * (nl * line)^0) * -1

-- Builds the nested tables from the list of headers and pairs.
local function build(items)
  local root = {}
  local current = root
  for _, item in ipairs(items) do
    if item[1] == "section" then
      current = root
      for part in item[2]:gmatch("[^.]+") do
        current[part] = current[part] or {}
        current = current[part]
      end
    else
      current[item[2]] = item[3]
    end
  end
  return root
end

local function read_ini(text)
  local ok, items = pcall(quarn.match, file, text)
  if not ok then return nil, items end
  return build(items)
end

-- A string in double quotes, with line breaks, tabs, quotes and backslashes
-- written as escapes, so that every value shows on one line.
local function quote(text)
  local names = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\t"] = "\\t", ["\r"] = "\\r" }
  return '"' .. text:gsub('[\r\n\t"\\]', names) .. '"'
end

-- Prints a table with its keys sorted, nested tables indented.
local function show(t, indent)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  for _, k in ipairs(keys) do
    local v = t[k]
    if type(v) == "table" then
      print(indent .. "[" .. k .. "]")
      show(v, indent .. "  ")
    else
      print(string.format("%s%s = %s (%s)", indent, k, quote(tostring(v)), type(v)))
    end
  end
end

local sample = [[
; settings of a small service
name = quarn demo
debug = false

[server]
host = example.org   ; the public name
port = 8080
greeting = "Hello, \"world\"\n\tand welcome"

[server.tls]
enabled = true
ciphers =

# paths are plain text, inner spaces are kept
[paths]
data = /var/lib/quarn demo
logs = /var/log   # no trailing blanks]]

show(assert(read_ini(sample)), "")

print()
print("errors:")
for _, text in ipairs {
  "[server\nport = 1",
  "a = 1\nb 2",
  "a = 1\n\n= 2",
  "[a] b",
  'a = "open\nb = 2',
  'a = "\\q"',
  'a = 1 ; fine\r\nb = "x" y\r\n',
  "[a]\r\nb = 1\r\n\r\n",
} do
  local config, message = read_ini(text)
  print(string.format("%-34s %s", quote(text), message or "read"))
end
