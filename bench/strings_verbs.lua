-- Each quarn.strings verb beside the pattern one would write by hand for the
-- same job and beside Lua's own string function, on 2 MB of the benchmark
-- text.  Prints the best of five runs of each, in milliseconds, and the
-- ratio verb / hand-written.  Nothing here fails on timing.
--   lua5.1 bench/strings_verbs.lua [build-dir]      (from the project root)
--   luajit bench/strings_verbs.lua [build-dir]
-- With a row number, a column (verb, hand or string), a size and a count,
-- the script runs that one function count times on a text of that many
-- bytes, for instruction counts under valgrind --tool=callgrind: the count
-- of 2 runs minus that of 1 run is one run with every cache already built.
local build = arg and arg[1] or "build"
local only_row, only_column = tonumber(arg and arg[2]), arg and arg[3]
local size, repeats = tonumber(arg and arg[4]), tonumber(arg and arg[5]) or 1
package.cpath = build .. "/?.so;" .. package.cpath
package.path = "lua/?.lua;bench/?.lua;" .. package.path
local quarn = package.loaded.quarn or (quarn_stuff and quarn_stuff.luaopen_quarn()) or require "quarn"
local strings = require "quarn.strings"
local data = require "data"

local P, R, C, Ct, Cs, Cp, Cf, Cc = quarn.P, quarn.R, quarn.C, quarn.Ct, quarn.Cs, quarn.Cp,
                                    quarn.Cf, quarn.Cc
local match = quarn.match

local text = data.text(size or 2e6, 1)
local lines = {}
for line in text:gmatch("[^\n]+") do lines[#lines + 1] = line end

local function best_of_five(f)
  f()
  collectgarbage()
  local best = math.huge
  for _ = 1, 5 do
    local t0 = os.clock()
    f()
    best = math.min(best, os.clock() - t0)
  end
  return best * 1e3
end

local rows = 0
local function row(job, verb, hand, lib)
  rows = rows + 1
  if only_row ~= nil then
    if rows == only_row then
      local f = ({ verb = verb, hand = hand, string = lib })[only_column]
      for _ = 1, repeats do f() end
    end
    return
  end
  local tv, th, tl = best_of_five(verb), best_of_five(hand), best_of_five(lib)
  print(string.format("%-28s verb %7.1f  hand %7.1f  string %7.1f  verb/hand %.2f",
                      job, tv, th, tl, tv / th))
end

local letter = R("az", "AZ")
local word = letter^1
local needle = P"needle"
local digits = C(R"09"^1)
local function skip(p) return (1 - p)^0 end

if only_row == nil then
  print(string.format("%s, %d bytes, %d lines (times in ms)", _VERSION .. (jit and " " .. jit.version or ""),
                      #text, #lines))
end

row("find loop 'needle'",
  function()
    local i = 1
    while true do
      local _, e = strings.find(text, "needle", i)
      if e == nil then return end
      i = e + 1
    end
  end,
  function()
    local p, i = skip(needle) * Cp() * needle * Cp(), 1
    while true do
      local _, e = match(p, text, i)
      if e == nil then return end
      i = e
    end
  end,
  function()
    local i = 1
    while true do
      local _, e = text:find("needle", i, true)
      if e == nil then return end
      i = e + 1
    end
  end)

-- One call on a 3-byte subject: the cost of the call itself.
local find_b = skip(P"b") * Cp() * P"b" * Cp()
row("find, 10^5 calls on 'abc'",
  function() for _ = 1, 1e5 do strings.find("abc", "b") end end,
  function() for _ = 1, 1e5 do match(find_b, "abc") end end,
  function() for _ = 1, 1e5 do string.find("abc", "b", 1, true) end end)

local first_number = skip(digits) * digits
row("match per line",
  function() for i = 1, #lines do strings.match(lines[i], digits) end end,
  function() for i = 1, #lines do match(first_number, lines[i]) end end,
  function() for i = 1, #lines do lines[i]:match("%d+") end end)

local word_step = skip(word) * C(word) * Cp()
local all_words = Ct((skip(word) * C(word))^0)
local function gmatch_verb() for _ in strings.gmatch(text, word) do end end
local function gmatch_lib() for _ in text:gmatch("%a+") do end end
row("gmatch words, lazy hand",
  gmatch_verb,
  function()
    local i = 1
    while true do
      local w, e = match(word_step, text, i)
      if w == nil then return end
      i = e
    end
  end,
  gmatch_lib)
row("gmatch words, eager hand",
  gmatch_verb,
  function() for _ in ipairs(match(all_words, text)) do end end,
  gmatch_lib)

local the = Cs((P"the" / "THE" + 1)^0)
local count_the = Ct((skip(P"the") * Cp() * P"the")^0)
row("gsub 'the', hand no count",
  function() return strings.gsub(text, "the", "THE") end,
  function() return match(the, text) end,
  function() return text:gsub("the", "THE") end)
row("gsub 'the', hand counts",
  function() return strings.gsub(text, "the", "THE") end,
  function() return match(the, text), #match(count_the, text) end,
  function() return text:gsub("the", "THE") end)
local tagged = Cs((C(word) / "<%1>" + 1)^0)
row("gsub words '<%1>'",
  function() return strings.gsub(text, word, "<%1>") end,
  function() return match(tagged, text) end,
  function() return text:gsub("%a+", "<%0>") end)
local upper = string.upper
local uppered = Cs((word / upper + 1)^0)
row("gsub words, function",
  function() return strings.gsub(text, word, upper) end,
  function() return match(uppered, text) end,
  function() return text:gsub("%a+", upper) end)
local names = { the = "THE", ["and"] = "AND", of = "OF" }
local looked_up = Cs((word / names + 1)^0)
row("gsub words, table",
  function() return strings.gsub(text, word, names) end,
  function() return match(looked_up, text) end,
  function() return text:gsub("%a+", names) end)

local line = C(skip(P"\n"))
local split_lines = Ct(line * ("\n" * line)^0)
row("split lines",
  function() return strings.split(text, "\n") end,
  function() return match(split_lines, text) end,
  function()
    local t, n, i = {}, 0, 1
    while true do
      local a = text:find("\n", i, true)
      n = n + 1
      if a == nil then t[n] = text:sub(i); return t end
      t[n] = text:sub(i, a - 1)
      i = a + 1
    end
  end)

local fold = Cf(Cc(0) * (skip(word) * word * Cc(1))^0, function(a, b) return a + b end)
row("count words",
  function() return strings.count(text, word) end,
  function() return match(fold, text) end,
  function() return select(2, text:gsub("%a+", "")) end)

-- gsub one match at a time (an empty match at every character), on a
-- quarter of the text and on all of it: the second row takes four times
-- as long as the first when the loop is linear.
local function empty_matches(subject)
  local inserted = Cs(((P"" / "-") * 1)^0 * (P"" / "-"))
  return function() return strings.gsub(subject, P"", "-") end,
         function() return match(inserted, subject) end,
         function() return subject:gsub("", "-") end
end
row("gsub '' by '-', 1/4 text", empty_matches(text:sub(1, #text / 4)))
row("gsub '' by '-', all text", empty_matches(text))

-- The other verbs and a replacement function with a pattern that matches
-- the empty string at every position, on a quarter of the text; the hand
-- patterns know that every match is empty.
local quarter = text:sub(1, #text / 4)
local empty, mark = P"", function() return "-" end
row("gsub '' by a function", function() return strings.gsub(quarter, empty, mark) end,
  function() return match(Cs(((empty / mark) * 1)^0 * (empty / mark)), quarter) end,
  function() return quarter:gsub("", mark) end)
local empties = Ct((C(empty) * 1)^0 * C(empty))
row("gmatch ''", function() for _ in strings.gmatch(quarter, empty) do end end,
  function() for _ in ipairs(match(empties, quarter)) do end end,
  function() for _ in quarter:gmatch("") do end end)
local positions = Ct((Cp() * 1)^0 * Cp())
row("count ''", function() return strings.count(quarter, empty) end,
  function() return #match(positions, quarter) end,
  function() return select(2, quarter:gsub("", "")) end)
row("split ''", function() return strings.split(quarter, empty) end,
  function() return match(Ct(C(1)^0), quarter) end,
  function()
    local t = {}
    for c in quarter:gmatch(".") do t[#t + 1] = c end
    return t
  end)
