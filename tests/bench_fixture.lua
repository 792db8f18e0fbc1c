-- Workloads for tests/bench_test.lua's run of bench/run.lua: one where the
-- variants agree, one where they do not, a variant whose module is missing
-- and one that raises an error.
local words = { "alpha", "beta", "gamma" }

return function(quarn)
  local P = quarn.P
  local function concat_words() return table.concat(words, " ") end
  return {
    { name = "agreeing", unit = "builds/s",
      check = function(s) return "length " .. #s end,
      variants = {
        { name = "table.concat", target = { ["lua5.1"] = 1, luajit = 1 },
          setup = function() return concat_words end },
        { name = "quarn match", ref = true,
          setup = function()
            local p = quarn.Cs((P(1))^0)
            return function() return quarn.match(p, concat_words()) end
          end },
        { name = "needs a missing module", needs = "quarn_bench_no_such_module",
          setup = function() return concat_words end },
      } },
    { name = "disagreeing", unit = "builds/s",
      check = function(s) return "text " .. s end,
      variants = {
        { name = "first word", setup = function() return function() return words[1] end end },
        { name = "quarn second word", ref = true,
          setup = function() return function() return words[2] end end },
        { name = "raises", setup = function() return function() error("broken variant") end end },
      } },
  }
end
