-- Runs one variant of one workload in a process of its own and prints one
-- line: "OK", the checksum of the result and the seconds of each repetition,
-- tab-separated (or "SKIP" and the reason).  Started by run.lua:
--
--   lua bench/variant.lua root=. build=build data=build/bench-data scale=1
--       'workload=word count' "variant=string.gmatch '%a+'" reps=3 min_time=0.2
--       budget=8 and_n=4000 workloads=workloads
--
-- Times are processor time (os.clock), so that other processes on the
-- machine disturb them little.  The first run warms up (caches, LuaJIT's
-- traces) and measures how many runs make one repetition last at least
-- min_time; a first run longer than `budget` seconds is the only sample.

local o = {}
for _, a in ipairs(arg) do
  local k, v = a:match("^([%w_]+)=(.*)$")
  if k == nil then error("bad argument " .. a) end
  o[k] = v
end

package.path = o.root .. "/bench/?.lua;" .. o.root .. "/lua/?.lua;" .. o.root
  .. "/lua/?/init.lua;" .. package.path
package.cpath = o.build .. "/?.so;" .. package.cpath
local quarn = package.loaded.quarn or (quarn_stuff and quarn_stuff.luaopen_quarn()) or require "quarn"
local data = require "data"

local workloads = require(o.workloads or "workloads")(quarn, { and_n = tonumber(o.and_n) })
-- Found by name, so that a run never times another variant than the one
-- it names, even when workloads.lua has changed since the run started.
local function named(list, name, what)
  for _, x in ipairs(list) do
    if x.name == name then return x end
  end
  error("no " .. what .. " named " .. name)
end
local workload = named(workloads, o.workload, "workload")
local variant = named(workload.variants, o.variant, "variant")

if variant.needs and not pcall(require, variant.needs) then
  io.write("SKIP\tno ", variant.needs, "\n")
  return
end

local subject
if workload.input then subject = data.load(workload.input, tonumber(o.scale), o.data) end
local run = variant.setup(subject)

local clock = os.clock
local reps, min_time, budget = tonumber(o.reps), tonumber(o.min_time), tonumber(o.budget)

collectgarbage("collect")
local t0 = clock()
local result = run()
local first = clock() - t0

local times = {}
if first >= budget then
  times[1] = first
else
  local inner = math.max(1, math.ceil(min_time / math.max(first, 1e-6)))
  for r = 1, reps do
    result = nil
    collectgarbage("collect")
    t0 = clock()
    for _ = 1, inner do
      result = nil
      result = run()
    end
    times[r] = (clock() - t0) / inner
  end
end

local checksum = workload.check(result):gsub("[\t\n]", " ")
io.write("OK\t", checksum, "\t", table.concat(times, ","), "\n")
