-- Writes the ES5 grammar of bench/es5.peg in peggy's notation on standard
-- output: the oracle that the cases of tests/peg_es5_test.lua were checked
-- with (peggy's parse() gives the same verdict and, for a text that is no
-- program, the same line and column).  The two notations differ only in
-- the arrow of a rule, `rule = e` there.
--   lua5.1 bench/es5_peggy.lua > es5.pegjs && npx peggy es5.pegjs
local f = assert(io.open("bench/es5.peg", "rb"))
local text = f:read("*a")
f:close()
local out, n = text:gsub("\n([%w_]+) <%-", "\n%1 =")
assert(n > 100 and not out:find("<%-"), "a rule arrow was left")
io.write(out)
