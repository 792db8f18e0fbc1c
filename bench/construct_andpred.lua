-- Construction time of grammars that stress the verifier.  Run with
-- `lua5.1 bench/construct_andpred.lua [build-dir]`.  Nothing here fails on
-- timing; the numbers are for comparing builds.
--   and-predicates: n references to a rule of n and-predicates
--   choice chain:   d rules R_k = V(R_k+1) * 'x' + V(R_k+1)
local build = arg[1] or "build"
package.cpath = build .. "/?.so;" .. package.cpath
local quarn = quarn_stuff and quarn_stuff.luaopen_quarn() or require "quarn"
local P, V = quarn.P, quarn.V

local function timed(name, build_grammar)
  local t0 = os.clock()
  local ok, err = pcall(build_grammar)
  io.write(string.format("%-34s %8.3f s  %s\n", name, os.clock() - t0,
                         ok and "built" or tostring(err)))
end

for _, n in ipairs { 1000, 2000, 4000 } do
  -- the pieces first, so that the second line times the grammar alone
  local A, R
  timed("and-predicates n=" .. n .. " parts", function()
    A = P(true)
    for _ = 1, n do A = A * #P"a" end
    R = P(true)
    for _ = 1, n do R = R * V"A" end
  end)
  timed("and-predicates n=" .. n, function() return P { "R", R = R * "x", A = A } end)
end

for _, d in ipairs { 16, 20, 22 } do
  timed("choice chain d=" .. d, function()
    local g = { "R1" }
    for k = 1, d do
      local next_rule = V("R" .. (k + 1))
      g["R" .. k] = next_rule * "x" + next_rule
    end
    g["R" .. (d + 1)] = P"y"
    return P(g)
  end)
end
