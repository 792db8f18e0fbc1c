-- A short tour of quarn.
--   make run                                  (inside the host stand-in)
--   lua5.1 examples/demo.lua / luajit examples/demo.lua   (from the project root)

local quarn
if rawget(_G, "quarn_stuff") ~= nil then
  quarn = quarn_stuff.luaopen_quarn()          -- loaded by a host
else
  package.cpath = "build/?.so;" .. package.cpath
  quarn = require "quarn"                      -- loaded as a Lua module
end

local P = quarn.P

print("quarn " .. quarn.version())

local function show(description, pattern, subject)
  print(string.format("%-36s %-14s -> %s", description, string.format("%q", subject),
                      tostring(quarn.match(pattern, subject))))
end

print()
print("match returns the position after the matched prefix, or nil:")
show("P'hello'", P"hello", "hello world")
show("P'hello'", P"hello", "help")
show("P(3): any three characters", P(3), "abcd")
show("P(3)", P(3), "ab")
show("P(-1): only at the end", P(-1), "")
show("P(-1)", P(-1), "x")
show("P(true): always, consuming nothing", P(true), "anything")
show("P(false): never", P(false), "anything")

print()
print("patterns are values of their own type:")
print("  quarn.type(P'a')  = " .. tostring(quarn.type(P"a")))
print("  quarn.type('a')   = " .. tostring(quarn.type("a")))
local p = P"ab"
print("  P(p) == p         = " .. tostring(P(p) == p))

print()
print("the compiled program of P'ab' and of P(300):")
quarn.print(P"ab")
quarn.print(P(300))
