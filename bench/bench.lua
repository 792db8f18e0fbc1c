-- Throughput and memory benchmarks.  Run with `make bench` (under lua5.1 and
-- luajit) or `lua5.1 bench/bench.lua [build-dir] [scale]`.  Prints one line
-- per workload: its name, the time, and the throughput.  Nothing here fails
-- on timing; the numbers are for comparing builds.
local build = arg[1] or "build"
local scale = tonumber(arg[2]) or 1
package.cpath = build .. "/?.so;" .. package.cpath
local quarn = quarn_stuff and quarn_stuff.luaopen_quarn() or require "quarn"
local P, S, R, C, Ct, Cs, V, Cf, Cg, Cc =
  quarn.P, quarn.S, quarn.R, quarn.C, quarn.Ct, quarn.Cs, quarn.V, quarn.Cf, quarn.Cg, quarn.Cc
local match = quarn.match

local function bench(name, bytes, fn)
  collectgarbage("collect")
  local before = collectgarbage("count")
  local t0 = os.clock()
  local result = fn()
  local dt = os.clock() - t0
  collectgarbage("collect")
  local after = collectgarbage("count")
  io.write(string.format("%-28s %8.3f s  %9.1f MB/s  mem %+.0f KiB  (%s)\n", name, dt,
    bytes / (dt > 0 and dt or 1e-9) / 1e6, after - before, tostring(result)))
end

local text = ("lorem ipsum dolor sit amet, consectetur adipiscing elit 12345 "):rep(16000 * scale)

bench("span of letters", #text * 20, function()
  local word = (R("az", "09") + S" ,")^0
  local r
  for _ = 1, 20 do r = match(word, text) end
  return r
end)

bench("search a literal", #text * 10, function()
  local find = (1 - P"12345x")^0 * P"12345x"
  local r
  for _ = 1, 10 do r = match(find, text) end
  return r
end)

bench("tokenize words (Ct/C)", #text, function()
  local space = S" ,"^0
  local token = C(R"az"^1 + R"09"^1)
  local r = match(Ct((space * token)^0), text)
  return #r
end)

bench("substitute digits (Cs)", #text, function()
  local r = match(Cs((R"09" / "#" + 1)^0), text)
  return #r
end)

local csv = ("abc,\"q,\"\"x\"\"\",123,,last\n"):rep(20000 * scale)
bench("csv fields", #csv, function()
  local field = '"' * Cs(((P(1) - '"') + P'""' / '"')^0) * '"' + C((1 - S',\n"')^0)
  local record = Ct(field * (',' * field)^0) * '\n'
  local r = match(Ct(record^0), csv)
  return #r
end)

local expr = ("(1+2*3-4)*5+" ):rep(20000 * scale) .. "1"
bench("arithmetic grammar", #expr, function()
  local g = P{ "Exp",
    Exp = V"Term" * (S"+-" * V"Term")^0,
    Term = V"Factor" * (S"*/" * V"Factor")^0,
    Factor = R"09"^1 + "(" * V"Exp" * ")",
  }
  return match(g, expr)
end)

bench("many small matches", 10 * 200000 * scale, function()
  local p = C(R"az"^1) * "=" * C(R"09"^1)
  local r
  for _ = 1, 200000 * scale do r = match(p, "key=12345") end
  return r
end)

bench("fold sum", 0, function()
  local nums = ("12 "):rep(100000 * scale)
  local p = Cf(Cc(0) * (C(R"09"^1) / tonumber * " ")^0, function(a, b) return a + b end)
  return match(p, nums)
end)
