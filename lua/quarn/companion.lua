-- quarn.companion: what the companion modules written in Lua (quarn.peg,
-- quarn.strings, quarn.utf8) share: the library table, found however the
-- library was loaded, and the errors they raise about their arguments,
-- placed at the script's line that called them as Lua's own functions place
-- theirs.  Not a module for scripts.  Tested by tests/strings_test.lua
-- (TestCompanion, and the verbs' errors), tests/utf8_test.lua and
-- tests/peg_errors_test.lua.

local type, error, format, getinfo = type, error, string.format, debug.getinfo

local M = {}

-- The library: already loaded, or published by a host application that
-- opened it (its opener returns the same table each time), or found by
-- require.
M.quarn = package.loaded.quarn
  or (rawget(_G, "quarn_stuff") and quarn_stuff.luaopen_quarn())
  or require "quarn"

-- The loops of matches that quarn.strings runs in C, from the library's own
-- companion quarn.limits (internal: the opener sits in its metatable).
local limits = package.loaded["quarn.limits"]
  or (rawget(_G, "quarn_stuff") and quarn_stuff.luaopen_quarn_limits())
  or require "quarn.limits"
M.loops = getmetatable(limits).verbs()

-- The sources whose frames an error passes over to reach the script: this
-- file's and those of the companions enrolled.
local inside = { [getinfo(1, "S").source] = true }

-- Marks the file of the caller as a companion: errors raised through this
-- module from its functions (and from this module's) are placed at the
-- first function on the stack outside them.
function M.enroll()
  inside[getinfo(2, "S").source] = true
end

-- The C functions of the companions that call back into their Lua
-- functions (a verb's short way in C that hands other calls on, an
-- iterator in C), held weakly.
local entries = setmetatable({}, { __mode = "k" })

-- Marks f, a companion's C function, as inside too.
function M.enroll_function(f)
  entries[f] = true
end

-- Raises msg at the script's line that called into the companions: the
-- first function on the stack outside them, passing over the marks that
-- Lua 5.1 leaves for tail calls.  Wherever the check that fails sits inside
-- a companion, the message points at the caller's line.
function M.raise(msg)
  local level = 2
  while true do
    local info = getinfo(level, "Sf")
    if info == nil then break end
    if not inside[info.source] and info.what ~= "tail" and not entries[info.func] then break end
    level = level + 1
  end
  error(msg, level)
end
local raise = M.raise

-- Argument n of the function named fname is wrong: msg says how.
function M.argerror(fname, n, msg)
  raise(format("bad argument #%d to '%s' (%s)", n, fname, msg))
end
local argerror = M.argerror

-- Argument n of fname, the value v, is not of the type `expected` names.
function M.typeerror(fname, n, expected, v)
  argerror(fname, n, expected .. " expected, got " .. type(v))
end

return M
