-- The INI reader of examples/ini.lua written as grammar text, with the
-- error reports of quarn.peg in place of hand-written error hooks.
--   build/quarn-host examples/peg_ini.lua   (lua5.1, luajit: see examples/README.md)
--
-- A file is lines of three kinds: "[section]" headers, "key = value" pairs,
-- and blank or comment lines (starting with ; or #, also after a value).
-- Keys before the first header go into the top level.  A dotted header
-- "[server.tls]" is the table tls inside the table server.  A value is the
-- rest of the line without surrounding blanks, or a "quoted string" with
-- \" \\ \n \t escapes; true, false and numbers become Lua values.
-- Loaded with the argument "grammar" (loadfile(path)("grammar")), the file
-- returns the grammar (which matches a list of headers and pairs) and the
-- function that builds the nested tables from that list.

local mode = ...
local peg = require "quarn.peg"

local ini = peg.compile([[
  file     <- { line (nl line)* } !.
  line     <- blank ((header / pair) blank comment? / comment?)
  header   <- { $'section' '[' blank <name ('.' name)*> blank ']' }
  pair     <- { $'pair' <name> blank '=' blank value }
  value    <- quoted / <bare> -> convert / $''
  @quoted  <- '"' <~ ([^"\\%c] / escape)* > '"'
  @escape  <- ('\\' <["\\nt]>) -> escapes
  -- a bare value goes on over blanks only when more of it follows them
  @bare    <- !'"' [^;#%s]+ ([ \t]+ [^;#%s]+)*
  @comment <- [;#] [^\r\n]*
  @name    <- [A-Za-z0-9_-]+
  @nl      <- '\r'? '\n'
  @blank   <- [ \t]*
]], {
  escapes = { ['"'] = '"', ["\\"] = "\\", n = "\n", t = "\t" },
  convert = function(text)
    if text == "true" then return true end
    if text == "false" then return false end
    return tonumber(text) or text
  end,
})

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

if mode == "grammar" then return ini, build end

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

show(build(assert(peg.parse(ini, sample))), "")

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
  local items, report = peg.parse(ini, text)
  print(quote(text))
  print(items and "read" or tostring(report))
end
