-- Table captures as Lua sees them, and the room capture evaluation asks of
-- the Lua stack.
--
-- A table capture stores its items with the same stores, in the same
-- order, whatever size it gives the table when creating it, so its tables
-- are indistinguishable from tables that Lua code fills with those stores:
-- the same contents, the same length (#, which with holes depends on the
-- table's layout) and the same order of traversal.  The stores are: the
-- values of each positional item at the next integer keys, the last value
-- first (nil values included, as stores of nil), and each named group at
-- its name.
--
-- Every evaluated capture asks for 4 free slots of the Lua stack, and
-- Lua refuses a C function more than 8,000 slots (LUAI_MAXCSTACK under both
-- Lua 5.1 and LuaJIT): "too many captures" is raised at the first capture
-- for which the slots in use plus 4 exceed 8,000, not one capture earlier
-- or later.

local T = require "support"
local lu = T.lu
local q = T.quarn

local P, C, Cc, Cg, Cp, Ct, Cs, Cf = q.P, q.C, q.Cc, q.Cg, q.Cp, q.Ct, q.Cs, q.Cf
local pack = T.pack

-- -- Tables against their stores -----------------------------------------------

-- A table filled from empty by the stores described above.  items: a list of
-- packed value lists (positional items) and { name = k, value = v } (named).
local function stored(items)
  local t, n = {}, 0
  for _, item in ipairs(items) do
    if item.name ~= nil then
      rawset(t, item.name, item.value)
    else
      for j = item.n, 1, -1 do rawset(t, n + j, item[j]) end
      n = n + item.n
    end
  end
  return t
end

local function keys_in_order(t)
  local out = {}
  for k in pairs(t) do out[#out + 1] = k end
  return out
end

local function assert_same_table(got, want, what)
  lu.assertEquals(type(got), "table", what)
  lu.assertEquals(#got, #want, what .. ": length")
  lu.assertEquals(keys_in_order(got), keys_in_order(want), what .. ": order of traversal")
  for k, v in pairs(want) do lu.assertEquals(got[k], v, what .. ": value at " .. tostring(k)) end
  for k in pairs(got) do lu.assertNotNil(want[k], what .. ": extra key " .. tostring(k)) end
end

local function nothing() return nil end
local function two_nils() return nil, nil end
local function nil_then(v) return function() return nil, v end end

TestTableLayouts = {}

-- Lists without holes of every length up to past a few growths of the
-- table, made of positions, strings, nested tables and substitutions: full
-- captures, pairs of an open and a close capture with nothing between them
-- (over a loop, which no full capture covers), items nesting more records
-- than a short list's items are walked for.
function TestTableLayouts:testListsOfEveryLength()
  local loop = P"\0"^0
  local positions = Cp()
  for _ = 2, 40 do positions = positions * Cp() end
  local items = {
    { "positions", (P(1) * Cp())^0, function(i) return i + 1 end },
    { "strings", C(1)^0, function() return "x" end },
    { "strings over a loop", C(P(1) * loop)^0, function() return "x" end },
    { "substitutions over a loop", Cs(P(1) * loop)^0, function() return "x" end },
    { "groups over a loop", Cg(P(1) * loop)^0, function() return "x" end },
    { "string captures", (P(1) / "%0%0")^0, function() return "xx" end },
    { "folds", Cf(C(1) * Cc(1), function(a) return a end)^0, function() return "x" end },
    { "substitutions of 40 positions", Cs(P(1) * positions)^0,
      function(i) return "x" .. tostring(i + 1):rep(40) end },
  }
  for _, case in ipairs(items) do
    local name, pattern, value = case[1], Ct(case[2]), case[3]
    for n = 0, 70 do
      local want = {}
      for i = 1, n do want[i] = pack(value(i)) end
      assert_same_table(q.match(pattern, ("x"):rep(n)), stored(want), name .. " x" .. n)
    end
    local n = 5000
    local want = {}
    for i = 1, n do want[i] = pack(value(i)) end
    assert_same_table(q.match(pattern, ("x"):rep(n)), stored(want), name .. " x" .. n)
  end
  local u = q.match(Ct(Cs(P(1)) * (P(1) / "%0") * Ct(P(1))), "abc")
  assert_same_table(u, stored { pack("a"), pack("b"), pack(u[3]) }, "mixed items")
  lu.assertEquals(u[3], {})
end

-- Holes, several values from one item and named groups among positional
-- items: the length and the traversal depend on the order of the stores.
function TestTableLayouts:testHolesAndNamedItems()
  local cases = {
    { "Cp, nil, Cp", Ct(Cp() * Cc(nil) * P(1) * Cp()), "a",
      { pack(1), pack(nil), pack(2) } },
    { "nil, constant", Ct(Cc(nil) * Cc(1)), "",
      { pack(nil), pack(1) } },
    { "Cp, two nils, Cp", Ct(Cp() * (P(1) / two_nils) * Cp()), "a",
      { pack(1), pack(nil, nil), pack(2) } },
    { "positions, then nil and a value", Ct(Cp() * Cp() * Cp() * Cp() * Cp() * (P(1) / nil_then(7))), "a",
      { pack(1), pack(1), pack(1), pack(1), pack(1), pack(nil, 7) } },
    { "strings around a function returning nil", Ct(C(1) * (P(1) / nothing) * C(1) * C(1)), "abcd",
      { pack("a"), pack(nil), pack("c"), pack("d") } },
    { "named groups between positions", Ct(Cp() * Cg(Cc"x", "a") * Cp() * Cg(Cc"y", "b") * Cp() * Cp()), "",
      { pack(1), { name = "a", value = "x" }, pack(1), { name = "b", value = "y" }, pack(1), pack(1) } },
    { "named groups first", Ct(Cg(Cc(1), "a") * Cg(Cc(2), "b") * Cg(Cc(3), "c") * Cp() * Cp() * Cp()), "",
      { { name = "a", value = 1 }, { name = "b", value = 2 }, { name = "c", value = 3 },
        pack(1), pack(1), pack(1) } },
    { "a nil named group", Ct(Cp() * Cg(Cc(nil), "a") * Cp()), "",
      { pack(1), { name = "a", value = nil }, pack(1) } },
  }
  for _, case in ipairs(cases) do
    assert_same_table(q.match(case[2], case[3]), stored(case[4]), case[1])
  end
  -- a hole after a long run of positions
  for _, n in ipairs { 3, 4, 7, 8, 9, 16, 100 } do
    local items = {}
    local t = q.match(Ct((P"a" * Cp())^0 * Cc(nil) * Cp() * P"b"^0 * Cp()), ("a"):rep(n) .. "bb")
    for i = 1, n do items[i] = pack(i + 1) end
    items[n + 1] = pack(nil)
    items[n + 2] = pack(n + 1)
    items[n + 3] = pack(n + 3)
    assert_same_table(t, stored(items), "hole after " .. n .. " positions")
  end
end

-- -- Room on the Lua stack -----------------------------------------------------

local LUA_C_STACK = 8000  -- slots a C function may use
local WANTED = 4          -- slots each capture asks for

-- Patterns yielding n values above `below` slots of match's frame (its
-- arguments, its 3 working slots, and whatever lies under the values): the
-- largest n that evaluates is the one whose last capture finds
-- below + (n - 1) + WANTED <= LUA_C_STACK.
local limits = {
  { "top-level values", function(n) return q.match(C(1)^0, ("a"):rep(n)) end, 2 + 3 },
  { "with 6 extra arguments", function(n) return q.match(C(1)^0, ("a"):rep(n), 1, 1, 2, 3, 4, 5, 6) end, 9 + 3 },
  { "arguments of a function", function(n) return q.match(C(1)^0 / function(...) return select("#", ...) end, ("a"):rep(n)) end, 2 + 3 + 1 },
  { "an anonymous group in a table", function(n) return q.match(Ct(Cg(C(1)^0)), ("a"):rep(n)) end, 2 + 3 + 1 },
  { "a substitution after the values", function(n)
      return q.match((C(1) * #P(1))^0 * Cs(C(1)), ("a"):rep(n))
    end, 2 + 3 + 1 },   -- the substitution's text slot under its nested value
  { "a fold after the values", function(n)
      return q.match((C(1) * #P(2))^0 * Cf(C(1) * C(1), function(a) return a end), ("a"):rep(n + 1))
    end, 2 + 3 + 2 },   -- the accumulator and the function under the last value
}

TestStackRoom = {}

function TestStackRoom:testTooManyCapturesAtTheExactValue()
  for _, case in ipairs(limits) do
    local name, run, below = case[1], case[2], case[3]
    local n = LUA_C_STACK - WANTED - below + 1
    local ok, err = pcall(run, n)
    lu.assertTrue(ok, name .. ": " .. n .. " values should evaluate: " .. tostring(err))
    ok, err = pcall(run, n + 1)
    lu.assertFalse(ok, name .. ": " .. (n + 1) .. " values should not evaluate")
    lu.assertStrContains(tostring(err), "too many captures", false, name)
  end
end

-- Evaluations whose captures yield no value ask for no more room than
-- they use: in a coroutine, whose stack starts small, they allocate
-- nothing (room asked for ahead would grow the stack).
function TestStackRoom:testNoValuesNoGrowthInACoroutine()
  local text = ("the needle and the thread, "):rep(10)
  local word = C(q.R"az"^1)
  local cases = {
    { "named groups", (Cg(word, "w") + 1)^0 },
    { "nested named groups", (Cg(Cg(Cg(word, "x") * Cg(word, "y")), "z") + 1)^0 },
  }
  for _, case in ipairs(cases) do
    local co = coroutine.create(function()
      local function run() for _ = 1, 200 do q.match(case[2], text) end end
      if rawget(_G, "jit") then jit.off(run) end
      collectgarbage("collect")
      collectgarbage("stop")
      local before = collectgarbage("count")
      run()
      local after = collectgarbage("count")
      collectgarbage("restart")
      return after - before
    end)
    local ok, grown = coroutine.resume(co)
    lu.assertTrue(ok, grown)
    lu.assertEquals(grown, 0, case[1] .. " allocated")
  end
end

-- A table keeps the stack flat whatever the number of its items, and a
-- match after an error starts again with a stack of its own.
function TestStackRoom:testTablesKeepTheStackFlat()
  local t = q.match(Ct((C(1) * Cp())^0), ("a"):rep(20000))
  lu.assertEquals(#t, 40000)
  lu.assertEquals(t[39999], "a")
  lu.assertEquals(t[40000], 20001)
  lu.assertFalse(pcall(q.match, C(1)^0, ("a"):rep(9000)))
  lu.assertEquals(q.match(C(1)^0 * Cp(), "ab"), "a")
  lu.assertEquals(pack(q.match(C(1)^0 * Cp(), "ab")).n, 3)
end

T.run()
