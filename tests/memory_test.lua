-- A long run of matches in one Lua state leaves the Lua heap as it found it:
-- every value a match creates (capture lists grown into userdata, result
-- tables, strings, match-time values) is garbage once the match returns,
-- whether it succeeded, failed or raised an error.
--
-- One million matches with captures run after a warm-up round; the memory
-- that Lua counts after two full collections is compared before and after.
-- Six in a hundred of them build a table of 1000 single-character captures,
-- and others record 650 to 700 captures: the capture list grows well past
-- its initial 600 records.
local T = require "support"
local quarn = T.quarn
local lu = T.lu

local P, R, S, V = quarn.P, quarn.R, quarn.S, quarn.V
local C, Ct, Cs, Cf, Cg, Cb, Cc, Cp, Cmt, Carg =
  quarn.C, quarn.Ct, quarn.Cs, quarn.Cf, quarn.Cg, quarn.Cb, quarn.Cc,
  quarn.Cp, quarn.Cmt, quarn.Carg

local TOTAL = 1000000
-- Allowed growth of the heap between the two measurements, in kilobytes:
-- room for the string table and other internal arrays settling at a
-- different size.  A leak of even one byte per match exceeds it many times.
local TOLERANCE_KB = 64

local function memory_kb()
  collectgarbage("collect")
  collectgarbage("collect")
  return collectgarbage("count")
end

local chars1000 = ("abcdefghij"):rep(100)
local chars700 = chars1000:sub(1, 700)
local numbers = {}
for i = 1, 40 do numbers[i] = tostring(i) end
local number_list = table.concat(numbers, ",")
local vowels = ("banana "):rep(217)  -- 651 vowels

-- Each case: a pattern, a subject, the extra arguments of match, its share
-- of the matches (weight, in thousandths of the total), and `check`, which receives
-- a pcall of match (ok flag, then its results) and returns nil when they are
-- right, else a description of what is wrong.
local cases = {
  {
    name = "Ct(C(1)^0) over 1000 characters",
    pattern = Ct(C(1)^0), subject = chars1000, weight = 60,
    check = function(ok, t)
      if not ok or type(t) ~= "table" then return "no table: " .. tostring(t) end
      if #t ~= 1000 or t[1] ~= "a" or t[1000] ~= "j" then
        return "table of " .. #t .. " entries, first " .. tostring(t[1])
      end
    end,
  },
  {
    name = "C(R'az'^1) * Cp()",
    pattern = C(R"az"^1) * Cp(), subject = "hello world", weight = 300,
    check = function(ok, word, pos)
      if not ok or word ~= "hello" or pos ~= 6 then
        return "got " .. tostring(word) .. ", " .. tostring(pos)
      end
    end,
  },
  {
    name = "Cs substituting 651 vowels",
    pattern = Cs((S"aeiou" / "<%0>" + 1)^0), subject = vowels, weight = 8,
    check = function(ok, s)
      if not ok or type(s) ~= "string" or #s ~= #vowels + 2 * 651 then
        return "got " .. tostring(s and #s)
      end
    end,
  },
  {
    name = "Cf summing a list of numbers",
    pattern = Cf(C(R"09"^1) * ("," * C(R"09"^1))^0,
                 function(acc, v) return acc + v end),
    subject = number_list, weight = 50,
    check = function(ok, sum)
      if not ok or sum ~= 40 * 41 / 2 then return "got " .. tostring(sum) end
    end,
  },
  {
    name = "named group and back reference",
    pattern = Cg(C(R"az"), "first") * (1 - P" ")^0 * " " * Cb"first",
    subject = "quick fox", weight = 150,
    check = function(ok, a, b)
      if not ok or a ~= "q" or b ~= nil then
        return "got " .. tostring(a) .. ", " .. tostring(b)
      end
    end,
  },
  {
    name = "Cmt over 700 captures returning their count",
    pattern = Cmt(C(1)^0, function(s, i, ...) return i, select("#", ...) end),
    subject = chars700, weight = 30,
    check = function(ok, n)
      if not ok or n ~= 700 then return "got " .. tostring(n) end
    end,
  },
  {
    name = "capture list grown, then the match fails",
    pattern = C(1)^0 * "never", subject = chars700, weight = 50,
    check = function(ok, r)
      if not ok or r ~= nil then return "got " .. tostring(r) end
    end,
  },
  {
    name = "capture list grown, then a match-time capture raises",
    pattern = C(1)^0 * Cmt(true, function() error("stop", 0) end),
    subject = chars700, weight = 30,
    check = function(ok, err)
      if ok or err ~= "stop" then
        return "expected the error 'stop', got " .. tostring(ok) .. ", " .. tostring(err)
      end
    end,
  },
  {
    name = "Carg, Cc and a function capture",
    pattern = Carg(1) * Cc("k", 2) * (C(R"az"^1) / function(w) return #w, w end),
    subject = "word", args = { "extra" }, weight = 150,
    check = function(ok, a, k, two, len, w)
      if not ok or a ~= "extra" or k ~= "k" or two ~= 2 or len ~= 4 or w ~= "word" then
        return "got " .. table.concat({ tostring(a), tostring(k), tostring(two),
                                        tostring(len), tostring(w) }, ", ")
      end
    end,
  },
  {
    name = "Ct with named groups and a query",
    pattern = Ct(Cg(C(R"az"^1), "key") * "=" * Cg(C(R"09"^1) / { ["42"] = 42 }, "value")),
    subject = "answer=42", weight = 122,
    check = function(ok, t)
      if not ok or type(t) ~= "table" or t.key ~= "answer" or t.value ~= 42 then
        return "got " .. tostring(t)
      end
    end,
  },
  {
    name = "a grammar of balanced parentheses with positions",
    pattern = P{ "list", list = Ct((V"item")^0),
                 item = Cp() * "(" * V"list" * ")" },
    subject = "(()(()))()", weight = 50,
    check = function(ok, t)
      if not ok or type(t) ~= "table" or t[1] ~= 1 or t[3] ~= 9 then
        return "got " .. tostring(t and t[1]) .. ", " .. tostring(t and t[3])
      end
    end,
  },
}

local unpack = unpack or table.unpack

local function run_case(case, count)
  local p, s, args = case.pattern, case.subject, case.args or {}
  local nargs = #args
  local match = quarn.match
  -- The first result is checked; the others run the same match.
  local problem = case.check(pcall(match, p, s, 1, unpack(args, 1, nargs)))
  if problem then
    lu.fail(string.format("%s: subject %q: %s", case.name, s:sub(1, 40), problem))
  end
  for _ = 2, count do
    pcall(match, p, s, 1, unpack(args, 1, nargs))
  end
end

local function run_all(total)
  local weights = 0
  for _, case in ipairs(cases) do weights = weights + case.weight end
  local done = 0
  for _, case in ipairs(cases) do
    local count = math.floor(total * case.weight / weights)
    run_case(case, count)
    done = done + count
  end
  return done
end

TestMemory = {}

function TestMemory:test_a_million_matches_leave_the_heap_flat()
  run_all(TOTAL / 100)  -- warm-up: every kind of value has been made once
  local before = memory_kb()
  local done = run_all(TOTAL)
  local after = memory_kb()
  lu.assertTrue(done >= TOTAL * 0.99, "ran only " .. done .. " matches")
  if after - before > TOLERANCE_KB then
    lu.fail(string.format(
      "the Lua heap grew from %.1f KB to %.1f KB (%.1f KB) over %d matches",
      before, after, after - before, done))
  end
end

T.run()
