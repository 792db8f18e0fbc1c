-- JSON decoding with grammars written as text (quarn.peg) against the
-- hand-built grammar of bench/json_grammar.lua: the same grammar as text
-- (bench/peg_json_grammar.lua, the same program) and the grammar of
-- examples/peg_json.lua (tokens as rules, no error hooks).  Prints the best
-- time of each over a few repetitions; nothing fails on timing.
--   lua5.1 bench/peg_json.lua [build=build] [items=20000] [reps=5]
local o = { build = "build", items = "20000", reps = "5" }
for _, a in ipairs(arg) do
  local k, v = a:match("^(%w+)=(.*)$")
  if k == nil or o[k] == nil then error("bad argument " .. a .. " (see bench/peg_json.lua)") end
  o[k] = v
end
package.cpath = o.build .. "/?.so;" .. package.cpath
package.path = "lua/?.lua;bench/?.lua;" .. package.path
local quarn = package.loaded.quarn or (quarn_stuff and quarn_stuff.luaopen_quarn()) or require "quarn"
local peg = require "quarn.peg"

local grammars = {
  { "hand-built (bench/json_grammar.lua)", (require("json_grammar")()) },
  { "the same grammar as text", (require("peg_json_grammar")(quarn, peg)) },
  { "examples/peg_json.lua", (assert(loadfile("examples/peg_json.lua"))("grammar")) },
}

local items = {}
for i = 1, tonumber(o.items) do
  items[i] = string.format('{"id": %d, "name": "item \\u00e9 %d", "tags": ["a", "b\\n"], '
    .. '"price": %d.25, "ok": true, "none": null}', i, i, i)
end
local doc = "[\n" .. table.concat(items, ",\n") .. "\n]"

for _, g in ipairs(grammars) do
  local best = math.huge
  for _ = 1, tonumber(o.reps) do
    collectgarbage()
    local t0 = os.clock()
    local v = quarn.match(g[2], doc)
    local dt = os.clock() - t0
    assert(#v == #items and v[7].name == "item \195\169 7" and v[7].price == 7.25)
    if dt < best then best = dt end
  end
  io.write(string.format("%-38s %7.3f s  %6.1f MB/s\n", g[1], best, #doc / best / 1e6))
end
