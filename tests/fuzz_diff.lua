-- Differential fuzzing of the library against the reference matcher
-- (tests/oracle.lua) on random cases from tests/gen.lua.
--
--   make fuzz-diff N=100000 SEED=7
--   lua5.1 tests/fuzz_diff.lua [N [SEED]]      (or N=... SEED=... as arguments)
--   lua5.1 tests/fuzz_diff.lua MEMO=1          (random rules memoised)
--
-- N and SEED come from the arguments, else from the environment variables N
-- and SEED (defaults: 100000 pairs, seed from the clock).  MEMO=1 (argument
-- or environment) memoises random rules of the grammars
-- (quarn.limits.memoize).  Prints the seed and
-- the number of pairs compared; on the first difference it prints the case
-- and its shrunk form and exits with status 1.  A crash or a hang in the
-- library stops the run without a report: run again with QUARN_DIFF_TRACE=1,
-- which prints every case on standard error before it runs, and the last line
-- names the culprit.

local script_dir = (arg and arg[0] or ""):match("^(.*[/\\])") or "./"
package.path = script_dir .. "?.lua;" .. package.path

local quarn, limits
if quarn_stuff then
  quarn = quarn_stuff.luaopen_quarn()
  limits = quarn_stuff.luaopen_quarn_limits()
else
  local build = os.getenv("QUARN_BUILD") or (script_dir .. "../build")
  package.cpath = build .. "/?.so;" .. package.cpath
  quarn = require "quarn"
  limits = require "quarn.limits"
end

local gen = require "gen"
gen.scan_idioms = true

local settings = {}
local positional = {}
for _, a in ipairs(arg or {}) do
  local key, value = a:match("^(%u+)=(.*)$")
  if key then settings[key] = value else positional[#positional + 1] = a end
end

local function number_setting(name, pos, default)
  local v = settings[name] or positional[pos] or os.getenv(name)
  if v == nil or v == "" then return default end
  local n = tonumber(v)
  if not n then
    io.stderr:write("fuzz_diff: ", name, " must be a number, not '", v, "'\n")
    os.exit(2)
  end
  return math.floor(n)
end

local n = number_setting("N", 1, 100000)
local seed = number_setting("SEED", 2, os.time() % 2147483646)
local trace = os.getenv("QUARN_DIFF_TRACE") == "1"
local memo = (settings.MEMO or os.getenv("MEMO")) == "1"

print(string.format("fuzz_diff: seed %d, %d pairs", seed, n))
io.stdout:flush()
local stats = gen.run(quarn, seed, n, { trace = trace, memoize = memo and limits.memoize or nil })
print(gen.report(stats))
print(string.format("fuzz_diff: %d trees, %d refused at construction, %d pairs skipped",
  stats.trees, stats.build_errors, stats.skipped))
if memo then print(string.format("fuzz_diff: %d trees memoise rules", stats.memoised)) end
os.exit(stats.failure and 1 or 0)
