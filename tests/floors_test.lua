-- The floors of the library's files, as the table at the top of
-- quarn/quarn.cpp gives them: every quarn/ file is on a floor, includes only
-- files of lower floors (but for the one upward edge the table names, which
-- must still exist), and stands on the lowest floor its includes allow, so
-- that the table says what the includes do.
local T = require "support"
local lu = T.lu

local function module_of(file) return (file:gsub("%.[ch]p?p?$", "")) end

-- Every file of quarn/ and the modules it includes (its own header not
-- counted), by module: a header and its source are one module.
local function includes()
  local out, _, status = T.shell("ls " .. T.shell_quote(T.root .. "/quarn"))
  lu.assertEquals(status, 0)
  local by_module = {}
  for file in out:gmatch("[^\n]+") do
    if file:match("%.cpp$") or file:match("%.h$") then
      local m = module_of(file)
      by_module[m] = by_module[m] or {}
      for inc in T.read_file(T.root .. "/quarn/" .. file):gmatch('\n#include "([%w_]+)%.h"') do
        if inc ~= m then by_module[m][inc] = true end
      end
    end
  end
  return by_module
end

-- The table: floor of each module, and the upward edges.
local function floors()
  local text = T.read_file(T.root .. "/quarn/quarn.cpp")
  local floor, upward = {}, {}
  for n, names in text:gmatch("\n//   floor (%d+)%s+([^\n]+)") do
    for name in names:gmatch("[%w_]+") do floor[name] = tonumber(n) end
  end
  for from, to in text:gmatch("\n//   upward%s+([%w_]+) ([%w_]+)") do
    upward[from .. " -> " .. to] = true
  end
  return floor, upward
end

TestFloors = {}

function TestFloors:test_the_table_says_what_the_includes_do()
  local by_module = includes()
  local floor, upward = floors()
  lu.assertNotNil(next(floor), "no floor table in quarn/quarn.cpp")
  local failures = {}
  for m, deps in pairs(by_module) do
    if floor[m] == nil then
      failures[#failures + 1] = m .. " is on no floor"
    else
      local lowest = 0
      for d in pairs(deps) do
        local edge = m .. " -> " .. d
        if floor[d] == nil then
          failures[#failures + 1] = m .. " includes " .. d .. ", which is on no floor"
        elseif upward[edge] then
          upward[edge] = "seen"
        elseif floor[d] >= floor[m] then
          failures[#failures + 1] = string.format("%s (floor %d) includes %s (floor %d)", m,
                                                  floor[m], d, floor[d])
        elseif floor[d] + 1 > lowest then
          lowest = floor[d] + 1
        end
      end
      if floor[m] > lowest then
        failures[#failures + 1] = string.format("%s is on floor %d, its includes allow %d", m,
                                                floor[m], lowest)
      end
    end
  end
  for name in pairs(floor) do
    if by_module[name] == nil then failures[#failures + 1] = name .. " is no file of quarn/" end
  end
  for edge, seen in pairs(upward) do
    if seen ~= "seen" then failures[#failures + 1] = "no include makes the upward edge " .. edge end
  end
  table.sort(failures)
  T.report(failures)
end

T.run()
