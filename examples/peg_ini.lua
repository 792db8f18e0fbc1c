-- An INI file reader written as grammar text: sections of key = value
-- lines, comments from ';' to the end of the line, blank lines anywhere.
-- The result is a table of sections, each a table of its keys.
--   lua5.1 examples/peg_ini.lua / luajit examples/peg_ini.lua   (from the project root)
--   build/quarn-host examples/peg_ini.lua
-- Loaded with the argument "grammar" the file returns the grammar.

local mode = ...
package.cpath = "build/?.so;" .. package.cpath
package.path = "lua/?.lua;" .. package.path
local peg = require "quarn.peg"

local ini = peg.compile([[
  ini      <- skip ({} section*) ~> rawset !.
  section  <- _: (ws '[' ws <name> ws ']' eol entries)
  entries  <- ({} entry*) ~> rawset
  entry    <- _: (ws <key> ws '=' ws <value> -> trim eol)
  @name    <- [%w_.]+
  @key     <- [%w_.]+
  @value   <- [^;\n]*
  @eol     <- ws (';' [^\n]*)? ('\n' / !.) skip
  @skip    <- ([ \t]* (';' [^\n]*)? '\n')*
  @ws      <- [ \t]*
]], {
  rawset = rawset,
  trim = function(s) return (s:gsub("[ \t]+$", "")) end,
})

if mode == "grammar" then return ini end

local text = [[
; settings of the demonstration
[server]
host = example.org   ; the public name
port = 8080

[paths]
root=/srv/www
logs = /var/log/site
]]

local config = assert(peg.parse(ini, text))
local names = {}
for name in pairs(config) do names[#names + 1] = name end
table.sort(names)
for _, name in ipairs(names) do
  local keys = {}
  for key in pairs(config[name]) do keys[#keys + 1] = key end
  table.sort(keys)
  for _, key in ipairs(keys) do print(name .. "." .. key .. " = " .. config[name][key]) end
end

print()
for _, broken in ipairs { "[server\nport = 1\n", "[a]\nport 80\n", "[a]\n= 1\n",
                          "x = 1\n", "[a] junk\n", "[a]\nk = v\n[b\n" } do
  local _, report = peg.parse(ini, broken)
  print(tostring(report))
end
