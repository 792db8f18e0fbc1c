-- quarn.strings: find, match, gmatch, gsub and count against Lua's own
-- string functions on pairs of equivalent patterns (a Lua pattern and a
-- quarn pattern or literal that match the same text), then split, anchored
-- patterns, argument errors, the caches, and a randomized comparison.

local T = require "support"
local q = T.quarn
local strings = require "quarn.strings"
local lu = T.lu

local P, S, R, C, Cc, Cp, Ct, Cmt, Carg = q.P, q.S, q.R, q.C, q.Cc, q.Cp, q.Ct, q.Cmt, q.Carg
local pack, show, show_list = T.pack, T.show, T.show_list
local unpack = unpack or table.unpack

local env = T.env { strings = strings, anchor = strings.anchor,
                    alpha = R("az", "AZ"), digit = R"09", space = S" \t" }

-- -- Pattern pairs -------------------------------------------------------------
--
-- Each pair: a Lua pattern and a quarn expression that matches exactly the
-- same text at every position (Lua's repetitions give back characters,
-- quarn's never do, so the pairs avoid patterns where that matters).

local PAIRS = {
  { "a", "'a'" },
  { "an", "P'an'" },
  { "", "''" },
  { "", "P(true)" },
  { "%a+", "alpha^1" },
  { "%a*", "alpha^0" },
  { "%d", "digit" },
  { "x*", "P'x'^0" },
  { "a?", "P'a'^-1" },
  { ".", "P(1)" },
  { "[^,]+", "(1 - P',')^1" },
  { "[^,]*", "(1 - P',')^0" },
  { "(%a+)=(%d+)", "C(alpha^1) * '=' * C(digit^1)" },
  { "()a()", "Cp() * 'a' * Cp()" },
  { "()", "Cp()" },
  { "((a)(n))", "C(C'a' * C'n')" },
  { "(%a)(%a*)", "C(alpha) * C(alpha^0)" },
  { "a$", "P'a' * -1" },
  { "%s*$", "space^0 * -1" },
  { "^a", "anchor'a'" },
  { "^%a*", "anchor(alpha^0)" },
  { "^", "anchor''" },
  { "^(%a+)", "anchor(C(alpha^1))" },
}

local SUBJECTS = { "", "a", "aaa", "banana", "hello world", "x=1 y=22 z=", "a,b,,c",
                   "  padded  ", "an ant", ",", "\0a\0" }

local INITS = { 1, 2, 3, 2.5, 0, -1, -2, -3, -100, 100 }

-- Every pair with its quarn pattern evaluated.
local function each_pair()
  local out = {}
  for _, pair in ipairs(PAIRS) do
    out[#out + 1] = { lua = pair[1], expr = pair[2], p = T.eval(pair[2], env) }
  end
  return out
end

-- The results of f(...) packed, or the error message with its position
-- removed in field `err`.
local function outcome(f, ...)
  local r = pack(pcall(f, ...))
  if r[1] then return pack(unpack(r, 2, r.n)) end
  local msg = tostring(r[2]):gsub("^[^:]*:%d+: ", "")
  return { err = msg }
end

-- Checks that f(...), called from a function of this file (and not as a
-- tail call, so that the call has a line here), raises an error that names
-- this file and contains msg.
local function assert_error_here(label, msg, f, ...)
  local args = pack(...)
  local ok, err = pcall(function()
    local r = f(unpack(args, 1, args.n))
    return r
  end)
  lu.assertFalse(ok, label)
  lu.assertStrContains(tostring(err), "strings_test.lua:", false, label)
  lu.assertStrContains(tostring(err), msg, false, label)
end

-- The message of the error that f(...) raises, called from a line of this
-- file (not as a tail call), and the position that the message should
-- begin with: this file and that line.  nil for the message when there is
-- no error.
local function error_and_place(f, ...)
  local args, line = pack(...)
  local ok, err = pcall(function()
    line = debug.getinfo(1, "l").currentline; local r = f(unpack(args, 1, args.n))
    return r
  end)
  local here = debug.getinfo(1, "S").short_src
  return not ok and tostring(err) or nil, here .. ":" .. tostring(line) .. ": "
end

-- Compares our outcome with Lua's: the same results, or both errors with
-- Lua's message contained in ours.
-- A failure list keeps its first 40 messages and counts the others, so
-- that a broken verb gives a readable report.
local function add_failure(failures, msg)
  if #failures < 40 then
    failures[#failures + 1] = msg
  else
    failures.more = (failures.more or 0) + 1
  end
end

local function report(failures)
  if failures.more then
    failures[#failures + 1] = string.format("... and %d more", failures.more)
  end
  T.report(failures)
end

local function compare(failures, label, want, got)
  if want.err or got.err then
    if not (want.err and got.err and got.err:find(want.err, 1, true)) then
      add_failure(failures, string.format("%s: expected %s, got %s", label,
        want.err and ("error " .. show(want.err)) or show_list(want),
        got.err and ("error " .. show(got.err)) or show_list(got)))
    end
  elseif not T.same_list(want, got) then
    add_failure(failures, string.format("%s: expected %s, got %s", label,
                                        show_list(want), show_list(got)))
  end
end

-- All values of an iteration by gmatch, each match's values in a list.
local function all_matches(gmatch, s, p)
  local out = {}
  for values in function(iter) local r = pack(iter()); if r[1] ~= nil then return r end end,
                gmatch(s, p) do
    out[#out + 1] = values
    if #out > 1000 then error("gmatch does not end") end
  end
  return out
end

-- Lua's gmatch knows no anchor: a '^' there is a literal character.  The
-- anchored pairs are compared with a gmatch that yields only the match at
-- the start.
local function lua_gmatch(s, lp)
  if lp:sub(1, 1) ~= "^" then return string.gmatch(s, lp) end
  local done = false
  return function()
    if done then return nil end
    done = true
    return string.match(s, lp)
  end
end

TestAgainstLua = {}

function TestAgainstLua:testFindAndMatch()
  local failures = {}
  for _, pr in ipairs(each_pair()) do
    for _, s in ipairs(SUBJECTS) do
      for _, init in ipairs(INITS) do
        local label = string.format("(%s, %s, %d) with %s", show(s), pr.expr, init, show(pr.lua))
        compare(failures, "find" .. label, outcome(string.find, s, pr.lua, init),
                outcome(strings.find, s, pr.p, init))
        compare(failures, "match" .. label, outcome(string.match, s, pr.lua, init),
                outcome(strings.match, s, pr.p, init))
      end
      compare(failures, string.format("find(%s, %s) with %s", show(s), pr.expr, show(pr.lua)),
              outcome(string.find, s, pr.lua), outcome(strings.find, s, pr.p))
    end
  end
  report(failures)
end

-- The matches of a loop of find that starts each search where the last
-- match ended (one character further on after an empty match), each
-- call's results packed.
local function find_loop(find, s, p)
  local out, i = {}, 1
  while #out < 1000 do
    local r = pack(find(s, p, i))
    out[#out + 1] = r
    if r[1] == nil then break end
    i = math.max(r[2] + 1, r[1] + 1)
  end
  return out
end

function TestAgainstLua:testFindLoops()
  -- Loops of find as scripts write them, against the same loops of Lua's
  -- find, on each subject, on a short and on a long one (whose loops of a
  -- literal find their matches ahead, many at a time).  Each loop also runs
  -- with calls of other loops in between, after every call and after every
  -- 37th: another subject, or the same one with another pattern or literal.
  local failures = {}
  local short = ("x=1 an ant, banana  y=22 "):rep(4)
  local long = ("x=1 an ant, banana  y=22 "):rep(220)
  local subjects = { short, long, long .. "a", unpack(SUBJECTS) }
  for _, pr in ipairs(each_pair()) do
    for _, s in ipairs(subjects) do
      local label = string.format("find loop (%s, %s) with %s", show(s:sub(1, 30)), pr.expr,
                                  show(pr.lua))
      local want = find_loop(string.find, s, pr.lua)
      local function check(how, find)
        local got = find_loop(find, s, pr.p)
        if not T.deep_equal(want, got) then
          for k = 1, math.max(#want, #got) do
            if not T.deep_equal(want[k], got[k]) then
              add_failure(failures, string.format("%s%s: call %d: expected %s, got %s", label, how,
                                                  k, show(want[k]), show(got[k])))
              break
            end
          end
        end
      end
      check("", strings.find)
      for _, period in ipairs { 1, 37 } do
        local turns = 0
        check(", interleaved every " .. period, function(s1, p1, i)
          turns = turns + 1
          if turns % period == 0 then
            local k = turns / period
            local s2 = k % 2 == 0 and short or s1
            local other, other_lua = pr.p, pr.lua
            if k % 3 == 0 then other, other_lua = "an", "an" end
            compare(failures, label .. string.format(", call in between: find(%s, %s, %d)",
                                                     show(s2:sub(1, 30)), show(other_lua), i),
                    pack(string.find(s2, other_lua, i)), outcome(strings.find, s2, other, i))
          end
          return strings.find(s1, p1, i)
        end)
      end
    end
  end
  report(failures)
end

function TestAgainstLua:testGmatchAndCount()
  local failures = {}
  for _, pr in ipairs(each_pair()) do
    for _, s in ipairs(SUBJECTS) do
      local label = string.format("(%s, %s) with %s", show(s), pr.expr, show(pr.lua))
      local want, got = all_matches(lua_gmatch, s, pr.lua), all_matches(strings.gmatch, s, pr.p)
      if not T.deep_equal(want, got) then
        add_failure(failures, string.format("gmatch%s: expected %s, got %s", label,
                                            show(want), show(got)))
      end
      local n = select(2, string.gsub(s, pr.lua, "%0"))
      compare(failures, "count" .. label, pack(n), outcome(strings.count, s, pr.p))
    end
  end
  report(failures)
end

-- Replacements of every kind; Lua's gsub is the reference for each.
local REPLS = {
  "<%0>", "long", "AN", "[%1]", "%2%1", "%%", "x%y", "", "%", "%9", 7,
  "[%0]", "%0%0", "%0", "%1%1", "100%%", "%0%1", "%1", "%%%0",
  { a = "A", an = 1, hello = false, world = true, ["1"] = "one", [""] = "E" },
  { a = "A", an = 1, ["1"] = "one", [""] = "E" },
  { a = "A", n = true },
  setmetatable({}, { __index = function(_, k) return type(k) == "string" and k:upper() or k end }),
  function(...) return "(" .. table.concat({ ... }, ",") .. ")" end,
  function(v) if v == "a" then return nil elseif v == "n" then return false end return "#" end,
  function() return {} end,
}

function TestAgainstLua:testGsub()
  local failures = {}
  for _, pr in ipairs(each_pair()) do
    for _, s in ipairs(SUBJECTS) do
      for ri, repl in ipairs(REPLS) do
        for _, n in ipairs { false, 0, 1, 2, -1, 100 } do
          local label = string.format("gsub(%s, %s, repl #%d%s) with %s", show(s), pr.expr,
                                      ri, n and (", " .. n) or "", show(pr.lua))
          if n then
            compare(failures, label, outcome(string.gsub, s, pr.lua, repl, n),
                    outcome(strings.gsub, s, pr.p, repl, n))
          else
            compare(failures, label, outcome(string.gsub, s, pr.lua, repl),
                    outcome(strings.gsub, s, pr.p, repl))
          end
        end
      end
    end
  end
  report(failures)
end

-- -- Behaviours of our own -----------------------------------------------------

TestStrings = {}

function TestStrings:testFindResults()
  -- The values of find, nils among them, however many a match has; a
  -- second call of each takes the way of a pattern already met.
  local cases = {
    { C"a" * Cc(nil), { 2, 2, "a", nil, n = 4 } },
    { Cc(nil) * "a", { 2, 2, nil, n = 3 } },
    { Cc(nil, nil) * "a" * Cc(nil), { 2, 2, nil, nil, nil, n = 5 } },
    { C"a" * C"b" + "a", { 2, 3, "a", "b", n = 4 } },
    { C"a" * C"c" + "a", { 2, 2, n = 2 } },
    { Cc(1, 2, 3) * "a", { 2, 2, 1, 2, 3, n = 5 } },
    { Cp() * "a" * Cp(), { 2, 2, 2, 3, n = 4 } },
    { "a", { 2, 2, n = 2 } },
    { strings.anchor(C"x"), { 1, 1, "x", n = 3 } },
  }
  for _, c in ipairs(cases) do
    for round = 1, 2 do
      T.assert_values("find round " .. round .. " " .. show(c[2]), pack(strings.find("xab", c[1])),
                      c[2])
    end
  end
  -- A number subject after a string, and wrong subjects after a match, with
  -- the init that continues it.
  local a, b = strings.find("121", "1")
  T.assert_values("number subject", pack(a, b, strings.find(121, "1", b + 1)), pack(1, 1, 3, 3))
  for _, p in ipairs { "b", P"b" } do
    local _, e = strings.find("abc", p)
    for _, bad in ipairs { {}, false } do
      assert_error_here("after a match", "bad argument #1 to 'find' (string expected, got "
                        .. type(bad) .. ")", strings.find, bad, p, e + 1)
    end
    lu.assertNil(strings.find("abc", p, e + 1))
    assert_error_here("after a loop", "bad argument #1 to 'find' (string expected, got nil)",
                      strings.find, nil, p)
    assert_error_here("init", "bad argument #3 to 'find' (number expected, got string)",
                      strings.find, "abc", p, "x")
  end
  -- An error of the library while matching names the caller, on either way.
  local unknown = P"b" * q.Cb"nowhere"
  for round = 1, 2 do
    assert_error_here("round " .. round, "back reference 'nowhere' not found", strings.find, "ab",
                      unknown)
  end
end

function TestStrings:testSplit()
  local cases = {
    { "a,b,,c", "','", nil, { "a", "b", "", "c" } },
    { ",a,", "','", nil, { "", "a", "" } },
    { "", "','", nil, { "" } },
    { "abc", "','", nil, { "abc" } },
    { "a, b ,c", "space^0 * ',' * space^0", nil, { "a", "b", "c" } },
    { "a::b:c", "'::'", nil, { "a", "b:c" } },
    { "a,b,c,d", "','", 2, { "a", "b,c,d" } },
    { "a,b,c,d", "','", 1, { "a,b,c,d" } },
    { "a,b,c,d", "','", 4, { "a", "b", "c", "d" } },
    { "a,b,c,d", "','", 10, { "a", "b", "c", "d" } },
    { "abc", "''", nil, { "a", "b", "c" } },
    { "abc", "''", 2, { "a", "bc" } },
    { "", "''", nil, { "" } },
    { "a  b c", "space^0", nil, { "a", "b", "c" } },
    { " a b ", "space^0", nil, { "", "a", "b", "" } },
    { "a1b22c", "digit^0", nil, { "a", "b", "c" } },
    { "k=v", "C'='", nil, { "k", "v" } },
    { "a=b=c", "P'=' / function() error'never evaluated' end", nil, { "a", "b", "c" } },
    { ",a,b", "anchor','", nil, { "", "a,b" } },
    { "a,b", "anchor','", nil, { "a,b" } },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local label = string.format("split(%s, %s%s)", show(c[1]), c[2], c[3] and (", " .. c[3]) or "")
    local ok, got = pcall(strings.split, c[1], T.eval(c[2], env), c[3])
    if not ok or not T.deep_equal(got, c[4]) then
      failures[#failures + 1] = string.format("%s: expected %s, got %s", label, show(c[4]),
                                              ok and show(got) or ("error " .. tostring(got)))
    end
  end
  T.report(failures)
end

function TestStrings:testAnchored()
  local a = strings.anchor(C(R"az"^1))
  T.assert_values("find at init", pack(strings.find("12abc de", a, 3)), pack(3, 5, "abc"))
  T.assert_values("find before init", pack(strings.find("12abc de", a, 2)), pack(nil))
  T.assert_values("match at init", pack(strings.match("12abc de", a, -2)), pack("de"))
  T.assert_values("gsub once", pack(strings.gsub("ab cd", a, "<%1>")), pack("<ab> cd", 1))
  T.assert_values("gsub no match", pack(strings.gsub(" ab", a, "<%1>")), pack(" ab", 0))
  T.assert_values("count", pack(strings.count("ab cd", a), strings.count(" ab", a)), pack(1, 0))
  local seen = {}
  for w in strings.gmatch("ab cd", a) do seen[#seen + 1] = w end
  T.assert_values("gmatch", pack(unpack(seen)), pack("ab"))
  lu.assertIs(strings.anchor(a), a)
end

function TestStrings:testReplacementFunctions()
  -- The function receives the values of the captures, or the match.
  local args = {}
  local out, n = strings.gsub("k=1, j=22", C(R"az") * "=" * C(R"09"^1), function(k, v)
    args[#args + 1] = k .. ":" .. v
    return v .. k
  end)
  T.assert_values("captures", pack(out, n, table.concat(args, " ")), pack("1k, 22j", 2, "k:1 j:22"))
  -- A replacement function may call the verbs again.
  out, n = strings.gsub("ab cd", R"az"^1, function(w)
    return (strings.gsub(w, P(1), "%0%0"))
  end)
  T.assert_values("nested gsub", pack(out, n), pack("aabb ccdd", 2))
  -- A table too large to be checked for false values on each call is
  -- looked up from Lua; its false values keep the match there too.
  local big = {}
  for i = 1, 200 do
    if i % 3 == 0 then big["k" .. i] = false else big["k" .. i] = "v" .. i end
  end
  local subject = "k1 k3 k200 k201 k6"
  local key = P"k" * R"09"^1
  T.assert_values("large table", pack(strings.gsub(subject, key, big)),
                  pack("v1 k3 v200 k201 k6", 5))
  -- Values that Lua's patterns cannot produce are refused as Lua refuses
  -- them.
  T.assert_error("table value in %1", "invalid capture value (a table)",
                 strings.gsub, "ab", Ct(C(1)), "%1")
  T.assert_error("table key", "invalid replacement value (a table)",
                 strings.gsub, "ab", P(1), { a = {} })
end

function TestStrings:testCountsOfOnePassReplacements()
  -- The count of a substitution over the whole subject comes from the
  -- lengths or from the replacements themselves; each way against Lua's
  -- gsub on a longer subject.
  local s = ("the cat, the hat; then "):rep(50) .. "th"
  local word = R"az"^1
  local cases = {
    { "the", "the", "THE" },       -- literal, same length: counted per match
    { "the", "the", "T" },         -- literal, shorter: from the lengths
    { "the", "the", "<%0%1>" },    -- literal, its text twice
    { "%a+", word, "[%0]" },       -- pattern, its match once: from the lengths
    { "%a+", word, "%0%0" },       -- pattern, its match twice: counted first
    { "%a+", word, "x%%" },        -- pattern, a text without digits
    { "%a+", word, "%0" },         -- pattern, the same text
    { "(%a+)", C(word), "<%1>" },
    { "%a+", word, string.upper },
    { "%a+", word, { the = "THE", hat = false, cat = 7 } },
    { "%a+", word, function(w) if w == "the" then return nil end return w:sub(1, 1) end },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    compare(failures, string.format("gsub(s, %s, %s)", show(c[1]), show(c[3])),
            outcome(string.gsub, s, c[1], c[3]), outcome(strings.gsub, s, c[2], c[3]))
  end
  T.report(failures)
  -- A text replaces the match without evaluating the pattern's captures.
  local never = P"=" / function() error("never evaluated") end
  T.assert_values("captures of a text replacement", pack(strings.gsub("a=b=c", never, "-")),
                  pack("a-b-c", 2))
  T.assert_values("captures of %0", pack(strings.gsub("a=b", never, "[%0]")), pack("a[=]b", 1))
end

function TestStrings:testCountsAroundChunks()
  -- Counts are made a chunk of matches at a time: numbers of matches around
  -- the chunk sizes (16 for a pattern too big for a chunk of 256), the count
  -- of gsub among them, against Lua's count; the pattern's captures are
  -- never evaluated.
  local never = R"az"^1 / function() error("never evaluated") end
  local medium = P(("ab"):rep(40)) + P(("cd"):rep(40))   -- too big for 256 copies
  local failures = {}
  for _, n in ipairs { 0, 1, 15, 16, 17, 255, 256, 257, 511, 512, 513, 1000 } do
    local s = ("ab "):rep(n) .. "a"
    local long = ("ab"):rep(40) .. " "
    local cases = {
      { "count 'ab'", strings.count(s, "ab"), n },
      { "count words", strings.count(s, R"az"^1), n + 1 },
      { "count, captures", strings.count(s, never), n + 1 },
      { "gsub 'ab' by 'ba'", select(2, strings.gsub(s, "ab", "ba")), n },
      { "gsub words by '%0%0'", select(2, strings.gsub(s, R"az"^1, "%0%0")), n + 1 },
      { "gsub words by a table", select(2, strings.gsub(s, R"az"^1, { ab = "x" })), n + 1 },
      { "count, a big pattern", strings.count(long:rep(n), medium), n },
    }
    for _, c in ipairs(cases) do
      if c[2] ~= c[3] then
        failures[#failures + 1] = string.format("%s over %d: expected %d, got %s", c[1], n, c[3],
                                                tostring(c[2]))
      end
    end
  end
  T.report(failures)
end

function TestStrings:testGsubInChunks()
  -- A limited gsub, and any gsub of a subject of a megabyte or more, replaces
  -- a chunk of matches at a time (256, or 16 for a pattern too big for 256
  -- copies) and the last ones one at a time: limits and numbers of matches
  -- around the chunk sizes, with every kind of replacement, against Lua's
  -- gsub.
  local medium = P(("ab"):rep(40))   -- too big for 256 copies
  local repls = { "ba", "<%0>", function(m) if m ~= "ab" then return "F" end end, { ab = "T" },
                  setmetatable({}, { __index = function(_, k) return k:upper() end }) }
  local failures = {}
  for _, n in ipairs { 15, 16, 17, 255, 256, 257, 512, 513 } do
    local s = ("ab "):rep(n) .. "a"
    local long = (("ab"):rep(40) .. " "):rep(n)
    for _, limit in ipairs { 1, 16, 17, 255, 256, 257, n - 1, n, n + 1 } do
      for ri, repl in ipairs(repls) do
        local label = string.format("gsub over %d matches, limit %d, repl #%d", n, limit, ri)
        compare(failures, label, pack(string.gsub(s, "ab", repl, limit)),
                outcome(strings.gsub, s, P"ab", repl, limit))
        compare(failures, label .. ", big pattern", pack(string.gsub(long, ("ab"):rep(40), "x", limit)),
                outcome(strings.gsub, long, medium, "x", limit))
      end
    end
  end
  -- A subject of a megabyte, with no limit.
  local s = ("word, other; "):rep(90000)
  for ri, repl in ipairs(repls) do
    local want_s, want_n = string.gsub(s, "%a+", repl)
    local got_s, got_n = strings.gsub(s, R"az"^1, repl)
    if got_s ~= want_s or got_n ~= want_n then
      failures[#failures + 1] = string.format("gsub of %d bytes, repl #%d: expected %d bytes and %d, "
        .. "got %d bytes and %d", #s, ri, #want_s, want_n, #got_s, got_n)
    end
  end
  report(failures)
  -- A replacement function that runs chunks of its own, one of them ending
  -- in an error, inside a chunk of the outer gsub.
  local xs = ("x "):rep(300)
  local function inner(w)
    local up = strings.gsub(xs, "x", string.upper, 299)
    local ok = pcall(strings.gsub, xs, "x", function() error("stop") end, 299)
    return w:upper() .. #up .. tostring(ok)
  end
  local function inner_lua(w)
    local up = string.gsub(xs, "x", string.upper, 299)
    return w:upper() .. #up .. "false"
  end
  local nested_want, nested_n = string.gsub(s, "%a+", inner_lua, 600)
  local nested, n = strings.gsub(s, R"az"^1, inner, 600)
  lu.assertEquals(n, nested_n)
  lu.assertTrue(nested == nested_want, "nested chunks: " .. nested:sub(1, 60))
  -- An error in a chunk leaves the next gsub right.
  T.assert_error("error in a chunk", "stop", strings.gsub, s, R"az"^1, function(w)
    if w == "other" then error("stop") end
  end, 1000)
  T.assert_values("after an error", pack(strings.gsub("ab cd", R"az"^1, string.upper, 5)),
                  pack("AB CD", 2))
end

function TestStrings:testNestedAndFailingReplacements()
  -- Replacement functions and tables that call gsub again, and errors in
  -- between: every gsub keeps its own count and replacement.
  local inner = 0
  local index = setmetatable({}, { __index = function(_, w)
    local out, n = strings.gsub(w, "a", { a = "4" })
    inner = inner + n
    return out
  end })
  local out, n = strings.gsub("banana cab", R"az"^1, function(w)
    local up, k = strings.gsub(w, R"az", string.upper)
    local ok = pcall(strings.gsub, w, P(1), function() error("stop") end)
    assert(not ok)
    local again = strings.gsub(w, R"az"^1, index)
    return up .. k .. again
  end)
  T.assert_values("nested", pack(out, n, inner), pack("BANANA6b4n4n4 CAB3c4b", 2, 4))
  -- An error in a replacement leaves the next gsub's count right.
  T.assert_error("error in a replacement", "stop", strings.gsub, "ab", P(1), function(c)
    if c == "b" then error("stop") end
  end)
  T.assert_values("after an error", pack(strings.gsub("abc", P(1), "x")), pack("xxx", 3))
  T.assert_values("after an error, function", pack(strings.gsub("abc", P(1), string.upper)),
                  pack("ABC", 3))
end

function TestStrings:testGmatchInChunks()
  -- Matches are found many at a time; the values of each match, nil values
  -- among them, come out as find reports them, across chunk boundaries.
  local s = ("a1 b2 c"):rep(300)
  local cases = {
    { "two values and a nil", C(R"az") * Cc(nil) * C(R"09") },
    { "a value and nils", C(R"az") * Cc(nil, nil, nil) },
    { "one or two values", C(R"az") * C(R"09") + R"az" },
    { "a literal", "b2" },
    { "the matched text", R"az" * R"09" },
  }
  for _, c in ipairs(cases) do
    local want, i = {}, 1
    while true do
      local r = pack(strings.find(s, c[2], i))
      if r[1] == nil then break end
      if r.n == 2 then r = pack(s:sub(r[1], r[2])) else r = pack(unpack(r, 3, r.n)) end
      want[#want + 1] = r
      i = select(2, strings.find(s, c[2], i)) + 1
    end
    local got = {}
    local iter = strings.gmatch(s, c[2])
    while true do
      local r = pack(iter())
      if r[1] == nil and r.n <= 1 then break end
      got[#got + 1] = r
    end
    lu.assertTrue(#want >= 300, c[1])
    if not T.deep_equal(want, got) then
      lu.fail(string.format("%s: %d matches by find, %d by gmatch, first difference at %s", c[1],
        #want, #got, (function()
          for k = 1, math.max(#want, #got) do
            if not T.deep_equal(want[k], got[k]) then
              return k .. ": " .. show(want[k]) .. " / " .. show(got[k])
            end
          end
        end)()))
    end
  end
  -- A loop that stops early leaves the iterator usable.
  local iter = strings.gmatch(s, C(R"az"))
  lu.assertEquals({ iter(), iter(), iter(), iter(), iter(), iter() }, { "a", "b", "c", "a", "b", "c" })
end

-- -- Nil values against a plain loop of match --------------------------------
--
-- The verbs' matches of a pattern whose values include nils, against the
-- same loops written with one call of match per position: gmatch's and
-- gsub's loops as Lua 5.1 runs them, and split's rule for empty matches.

-- The match of p at i, by match alone: the position after it and its
-- values, or nil.  When p yields no value, the matched text stands for
-- them, flagged `whole`.
local function plain_match(p, s, i)
  local r = pack(q.match(p * Cp(), s, i))
  if r[1] == nil and r.n == 1 then return nil end
  local stop = r[r.n]
  if r.n > 1 then return stop, pack(unpack(r, 1, r.n - 1)) end
  local whole = pack(s:sub(i, stop - 1))
  whole.whole = true
  return stop, whole
end

-- The first match at or after i (only at 1 when anchored): its start, the
-- position after it and its values.
local function plain_search(p, anchored, s, i)
  for start = i, anchored and math.min(i, 1) or #s + 1 do
    local stop, values = plain_match(p, s, start)
    if stop then return start, stop, values end
  end
end

local function plain_gmatch(p, anchored, s)
  local out, i = {}, 1
  while i <= #s + 1 do
    local start, stop, values = plain_search(p, anchored, s, i)
    if not start then break end
    out[#out + 1] = pack(unpack(values, 1, values.n))
    i = stop > start and stop or stop + 1
    if anchored then break end
  end
  return out
end

-- The replacement of the match of p at start: a string is expanded by the
-- string capture of that match (%1 stands for the matched text when p
-- yields no value); a table is indexed by the first value, a function is
-- called with all of them.
local function plain_replacement(p, s, start, stop, values, repl)
  local whole = s:sub(start, stop - 1)
  if type(repl) == "string" then return q.match((values.whole and C(p) or p) / repl, s, start) end
  local v
  if type(repl) == "table" then v = repl[values[1]] else v = repl(unpack(values, 1, values.n)) end
  if not v then return whole end
  if type(v) ~= "string" and type(v) ~= "number" then
    error("invalid replacement value (a " .. type(v) .. ")")
  end
  return tostring(v)
end

-- p's spans alone: its captures in a group that no capture reads, so that
-- none is evaluated.
local function spans_of(p) return q.Cg(p, "unread") end

-- A replacement string that names no capture evaluates none of p's.
local function plain_gsub(p, anchored, s, repl, max)
  local out, n, i = {}, 0, 1
  local lazy = type(repl) == "string" and not repl:find("%%[1-9]")
  max = max or #s + 1
  while n < max do
    local start, stop, values = plain_search(lazy and spans_of(p) or p, anchored, s, i)
    if not start then break end
    n = n + 1
    if lazy then values = pack() end
    out[#out + 1] = s:sub(i, start - 1) .. plain_replacement(p, s, start, stop, values, repl)
    if stop > start then
      i = stop
    elseif start <= #s then
      out[#out + 1] = s:sub(start, start)
      i = start + 1
    else
      i = #s + 2
      break
    end
    if anchored then break end
  end
  out[#out + 1] = s:sub(i)
  return table.concat(out), n
end

local function plain_split(p, anchored, s)
  local pieces, from, i = {}, 1, 1
  while i <= #s + 1 do
    local start, stop = plain_search(p, anchored, s, i)
    if not start then break end
    if stop > start then
      pieces[#pieces + 1] = s:sub(from, start - 1)
      from, i = stop, stop
    else
      if start > 1 and start <= #s and start ~= from then
        pieces[#pieces + 1] = s:sub(from, start - 1)
        from = start
      end
      i = start + 1
    end
    if anchored then break end
  end
  pieces[#pieces + 1] = s:sub(from)
  return pieces
end

function TestStrings:testNilValuesAgainstPlainLoops()
  local az, d = R"az", R"09"
  local patterns = {
    { "nil first", Cc(nil) * C(1) },
    { "nil last", C(1) * Cc(nil) },
    { "nils around", Cc(nil, 1, nil) * 1 },
    { "nil between", C(az) * Cc(nil) * C(d) },
    { "only nils", Cc(nil, nil) * az },
    { "nils in one branch", Cc(nil) * C(az^1) + C(d) * Cc(nil, nil) },
    { "nil, may be empty", Cc(nil) * C(P"b"^0) },
    { "nil, anchored", Cc(nil) * C(az), anchored = true },
  }
  local repls = {
    function(...)
      local t = pack(...)
      for k = 1, t.n do t[k] = tostring(t[k]) end
      return "<" .. t.n .. ":" .. table.concat(t, ",") .. ">"
    end,
    { a = "A", b = false, ["1"] = "one" },
    "[%0]", "%2", "%1",
  }
  local subjects = { "", "b", "a1b", ("a1 bb22 c"):rep(150), ("xb1"):rep(400) }
  local failures = {}
  for _, c in ipairs(patterns) do
    local p = c.anchored and strings.anchor(c[2]) or c[2]
    for si, s in ipairs(subjects) do
      local label = string.format("%s on subject #%d", c[1], si)
      local want, got = plain_gmatch(c[2], c.anchored, s), {}
      -- The loop ends at a lone nil: no pattern here yields one nil alone.
      local iter = strings.gmatch(s, p)
      for _ = 1, #want + 1 do
        local r = pack(iter())
        if r.n <= 1 and r[1] == nil then break end
        got[#got + 1] = r
      end
      if not T.deep_equal(want, got) then
        add_failure(failures, string.format("gmatch, %s: %d matches expected, %d got", label,
                                            #want, #got))
      end
      compare(failures, "split, " .. label, pack(plain_split(c[2], c.anchored, s)),
              outcome(strings.split, s, p))
      for ri, repl in ipairs(repls) do
        for _, max in ipairs { false, 1, 7, 5000 } do
          compare(failures, string.format("gsub, %s, repl #%d, max %s", label, ri, tostring(max)),
                  outcome(plain_gsub, c[2], c.anchored, s, repl, max or nil),
                  outcome(strings.gsub, s, p, repl, max or nil))
        end
      end
    end
  end
  report(failures)
end

-- -- Every verb against its plain loop ---------------------------------------
--
-- Each verb over patterns of the kinds whose matches its loops treat apart
-- (matches that may be empty, a match-time capture that matches the empty
-- string where the pattern's form says it consumes, argument captures,
-- positions, nil values), against the loop of match written out: what one
-- match of the pattern alone gives at each position, Lua 5.1's empty-match
-- rules, and an argument capture finding no extra argument (the verbs take
-- none).  count and split evaluate no capture.

-- The start of a search from find's init, as Lua 5.1 reads it.
local function plain_start(s, init)
  if init < 0 then init = #s + init + 1 end
  return math.max(1, math.min(init, #s + 1))
end

local function plain_find(p, s, init)
  local start, stop, values = plain_search(p, false, s, plain_start(s, init or 1))
  if not start then return nil end
  if values.whole then return start, stop - 1 end
  return start, stop - 1, unpack(values, 1, values.n)
end

local function plain_match_verb(p, s, init)
  local start, _, values = plain_search(p, false, s, plain_start(s, init or 1))
  if not start then return nil end
  return unpack(values, 1, values.n)
end

local function plain_count(p, s) return #plain_gmatch(spans_of(p) * Cc(true), false, s) end

local function plain_split_max(p, s, max)
  -- One piece is the subject: nothing is searched.
  if max == 1 then return s end
  local pieces = plain_split(spans_of(p), false, s)
  if max == nil or #pieces <= max then return unpack(pieces) end
  -- The first max - 1 pieces, then the rest of the subject after the
  -- separator that follows them.
  local want = {}
  local from, i, k = 1, 1, 0
  while k < max - 1 do
    local a, b = plain_search(spans_of(p), false, s, i)
    if b > a then
      k = k + 1; want[k] = s:sub(from, a - 1); from, i = b, b
    else
      if a > 1 and a <= #s and a ~= from then
        k = k + 1; want[k] = s:sub(from, a - 1); from = a
      end
      i = a + 1
    end
  end
  want[max] = s:sub(from)
  return unpack(want, 1, max)
end

function TestStrings:testVerbsAgainstPlainLoops()
  local empty_at = function(_, i) return i end
  local az = R"az"
  local patterns = {
    { "may be empty", P"b"^0 },
    { "empty", P"" },
    { "position", Cp() },
    { "positions around", Cp() * "a" * Cp() },
    { "position inside", "a" * Cp() * P"b"^0 },
    { "Cmt, empty", Cmt(P"", empty_at) },
    { "Cmt, empty or a", P"a" + Cmt(P"", empty_at) },
    { "Cmt, values", Cmt(C(P"a"^0), function(_, i, c) return i, c, #c end) },
    { "Cmt, nil value", Cmt(P(1), function(_, i) return i, nil end) },
    { "Cmt, consumes", Cmt(C(az), function(_, i, c) return c ~= "x" and i end) },
    { "Carg(1)", Carg(1) * az },
    { "Carg(2), may be empty", P"a"^0 * Carg(2) },
    { "Carg(3) in one branch", C"b" + Carg(3) * "a" },
    { "Carg in Cmt", Cmt(az * Carg(1), function(_, i) return i end) },
    { "nil value", Cc(nil) * C(P"a"^0) },
    { "nils, consumes", Cc(nil, 1) * az * Cc(nil) },
  }
  local repls = { "%0-", "<%1>", "x", function(...) return select("#", ...) .. "!" end,
                  { a = "A", [""] = "E" } }
  local subjects = { "", "a", "aab", "ba,ab", "xyz", ("ab,"):rep(300) }
  local failures = {}
  for _, c in ipairs(patterns) do
    local p = c[2]
    for si, s in ipairs(subjects) do
      local label = string.format("%s on subject #%d", c[1], si)
      for _, init in ipairs { false, 2, -1 } do
        local i = init or nil
        compare(failures, "find, " .. label .. ", init " .. tostring(init),
                outcome(plain_find, p, s, i), outcome(strings.find, s, p, i))
        compare(failures, "match, " .. label .. ", init " .. tostring(init),
                outcome(plain_match_verb, p, s, i), outcome(strings.match, s, p, i))
      end
      -- As many steps as the plain loop has matches (a match may yield a
      -- lone nil), then the end.
      local want = outcome(plain_gmatch, p, false, s)
      local got = outcome(function()
        local out = {}
        local iter = strings.gmatch(s, p)
        for k = 1, want.err and #s + 2 or #want[1] do
          local r = pack(iter())
          if want.err and r.n <= 1 and r[1] == nil then break end
          out[k] = r
        end
        if not want.err then lu.assertEquals(iter(), nil, "no more matches") end
        return out
      end)
      if want.err or got.err then
        compare(failures, "gmatch, " .. label, want, got)
      elseif not T.deep_equal(want[1], got[1]) then
        add_failure(failures, string.format("gmatch, %s: %d matches expected, %d got", label,
                                            #want[1], #got[1]))
      end
      compare(failures, "count, " .. label, outcome(plain_count, p, s),
              outcome(strings.count, s, p))
      for _, max in ipairs { false, 1, 2, 50 } do
        compare(failures, "split, " .. label .. ", max " .. tostring(max),
                outcome(plain_split_max, p, s, max or nil),
                outcome(function() return unpack(strings.split(s, p, max or nil)) end))
      end
      for ri, repl in ipairs(repls) do
        for _, max in ipairs { false, 2, 500 } do
          compare(failures, string.format("gsub, %s, repl #%d, max %s", label, ri, tostring(max)),
                  outcome(plain_gsub, p, false, s, repl, max or nil),
                  outcome(strings.gsub, s, p, repl, max or nil))
        end
      end
    end
  end
  report(failures)
end

-- Patterns that may match the empty string run their loops in C, a chunk of
-- gmatch's matches at a time: long subjects (many chunks, runs of empty and
-- non-empty matches, a match at the very end) against Lua's functions and
-- against the plain loops above (split, and counts around the chunk sizes).
function TestStrings:testEmptyMatchLoopsOnLongSubjects()
  local pairs_ = {
    { "", P"" },
    { "%a*", R("az", "AZ")^0 },
    { "x*", P"x"^0 },
    { "()", Cp() },
    { "(%d*)", C(R"09"^0) },
    { "%a*$", R("az", "AZ")^0 * -1 },
  }
  local repls = { "-", "", "long text", "<%0>", "%1%1", 5,
                  function(v) if v == "" then return nil end return "#" end,
                  { x = "X", xx = false, [""] = "E" } }
  local subjects = { ("ab1 xx22, "):rep(40), ("x"):rep(300), (" "):rep(257), "a" .. (" "):rep(299) }
  local failures = {}
  for pi, pr in ipairs(pairs_) do
    for si, s in ipairs(subjects) do
      local label = string.format("pattern #%d (%s) on subject #%d", pi, pr[1], si)
      local want = {}
      for a, b in string.gmatch(s, pr[1]) do want[#want + 1] = pack(a, b) end
      local got = {}
      for a, b in strings.gmatch(s, pr[2]) do got[#got + 1] = pack(a, b) end
      -- gmatch yields one value per match here: the second is always nil.
      compare(failures, "gmatch count, " .. label, pack(#want), pack(#got))
      if not T.deep_equal(want, got) then add_failure(failures, "gmatch, " .. label) end
      compare(failures, "count, " .. label, pack(#want), outcome(strings.count, s, pr[2]))
      compare(failures, "split, " .. label, pack(plain_split(pr[2], false, s)),
              outcome(strings.split, s, pr[2]))
      -- At most max pieces: the first max - 1 as without a limit, the last
      -- one the rest of the subject (a suffix of it).
      local pieces = plain_split(pr[2], false, s)
      for _, max in ipairs { 1, 2, 3, 40 } do
        local want_n = math.min(max, #pieces)
        local got_pieces = strings.split(s, pr[2], max)
        local slabel = string.format("split, %s, max %d", label, max)
        compare(failures, slabel, pack(want_n, unpack(pieces, 1, want_n - 1)),
                pack(#got_pieces, unpack(got_pieces, 1, want_n - 1)))
        local last = got_pieces[#got_pieces] or ""
        compare(failures, slabel .. ", last piece", pack(s:sub(#s - #last + 1)), pack(last))
      end
      for ri, repl in ipairs(repls) do
        for _, n in ipairs { false, 1, 3, 100, 1000 } do
          local glabel = string.format("gsub, %s, repl #%d, max %s", label, ri, tostring(n))
          if n then
            compare(failures, glabel, outcome(string.gsub, s, pr[1], repl, n),
                    outcome(strings.gsub, s, pr[2], repl, n))
          else
            compare(failures, glabel, outcome(string.gsub, s, pr[1], repl),
                    outcome(strings.gsub, s, pr[2], repl))
          end
        end
      end
    end
  end
  report(failures)
end

-- The loops behind the verbs are reachable by a script (through the
-- metatable of quarn.limits); given a pattern that yields anything but the
-- spans of its matches, or a start outside the subject, they raise instead
-- of reading outside the subject.
function TestStrings:testLoopsRefuseWhatTheVerbsNeverPass()
  local loops = getmetatable(require "quarn.limits").verbs()
  local SPAN = "loop pattern must yield the start and end of each match"
  local START = "loop start out of range"
  local cases = {
    { "gsub", { Cc(1000000) * Cc(5), "abc", 1, 10, false, "x" }, SPAN },
    { "gsub", { Cc(3) * Cc(2), "abc", 1, 10, false }, SPAN },
    { "gsub", { Cc(1) * Cc(2), "abc", -5, 10, false, "x" }, START },
    { "gsub", { P(1), "abc", 1, 10, false, "x" }, SPAN },
    { "gsub", { Carg(1) * Cc(2), "abc", 1, 10, false, "x" }, "reference to absent argument #1" },
    { "count", { Cc(2) * Cc(1), "abc" }, SPAN },
    { "count", { Cc(1) * Cc"x", "abc" }, SPAN },
    { "split", { Cc(9) * Cc(9), "abc", 1, 10 }, SPAN },
    { "split", { Cc(0) * Cc(1), "abc", 1, 10 }, SPAN },
    { "gmatch", { Cc("a") * Cc(2), "abc", 1, 10 }, SPAN },
    { "gmatch", { Cc(1) * Cc(2), "abc", 99, 10 }, START },
    { "gmatch", { Cc(1) * Cc(2), "abc", 0, 10 }, START },
    -- A grammar table that match makes into a pattern each time.
    { "gmatch", { { Cp() * Carg(2) }, "abc", 1, 10 }, "reference to absent argument #2" },
  }
  for i, case in ipairs(cases) do
    local ok, err = pcall(loops[case[1]], unpack(case[2], 1, 6))
    lu.assertFalse(ok, "case " .. i .. " (" .. case[1] .. ")")
    lu.assertStrContains(err, case[3], false, "case " .. i)
  end
end

-- A match-time capture that matches the empty string, in a pattern whose
-- form says it consumes: counted, replaced and split by as Lua treats empty
-- matches, where a pattern that repeats it would fail ("loop body may
-- accept empty string").  The capture gives up after a bound on its calls,
-- so a loop that goes nowhere fails.
function TestStrings:testEmptyMatchTimeCaptures()
  local calls = 0
  local empty = Cmt(P(true), function()
    calls = calls + 1
    if calls > 100000 then error("the loop went nowhere") end
    return true
  end)
  local cases = {
    { "count", function() return strings.count("abc", empty) end, { 4 } },
    { "count, empty subject", function() return strings.count("", empty) end, { 1 } },
    { "gsub", function() return strings.gsub("abc", empty, "-") end, { "-a-b-c-", 4 } },
    { "gsub, %0", function() return strings.gsub("ab", empty, "<%0>") end, { "<>a<>b<>", 3 } },
    { "gsub, limited", function() return strings.gsub("abc", empty, "-", 2) end, { "-a-bc", 2 } },
    { "split", function() return table.concat(strings.split("abc", empty), "|") end, { "a|b|c" } },
    { "split, max", function() return table.concat(strings.split("abc", empty, 2), "|") end,
      { "a|bc" } },
  }
  for _, c in ipairs(cases) do
    calls = 0
    T.assert_values(c[1], pack(c[2]()), pack(unpack(c[3])))
  end
end

-- gmatch over the same capture yields an empty match at each position, as
-- Lua's gmatch does, and ends.
function TestStrings:testGmatchOverEmptyMatchTimeCaptures()
  local calls = 0
  local empty = Cmt(P(true), function()
    calls = calls + 1
    if calls > 100000 then error("the loop went nowhere") end
    return true
  end)
  local seen = {}
  for v in strings.gmatch("ab", empty) do seen[#seen + 1] = v end
  lu.assertEquals(seen, { "", "", "" })
end

-- A literal replaced by a string is searched without the machine: literals
-- whose occurrences overlap or share their last byte with other text, texts
-- longer and shorter than the literal, limits, on subjects of every length,
-- against Lua's gsub.
function TestStrings:testLiteralReplacements()
  local subjects = { "", "a", ("a"):rep(101), ("ab"):rep(60) .. "a", ("xyzzy "):rep(40),
                     "\0a\0\0a" }
  local literals = { "a", "aa", "aba", "zy", "zzy", "xyzzy ", "\0a", "b" }
  local repls = { "", "-", "%0%0%0", "<%1>", "%%", "%", "long replacement" }
  local failures = {}
  for si, s in ipairs(subjects) do
    for _, lit in ipairs(literals) do
      local lua_lit = lit:gsub("%W", function(c) return c == "\0" and "%z" or "%" .. c end)
      for ri, repl in ipairs(repls) do
        for _, n in ipairs { false, 0, 1, 7, 100000 } do
          compare(failures, string.format("gsub of %q on subject #%d, repl #%d, max %s", lit, si,
                                          ri, tostring(n)),
                  outcome(string.gsub, s, lua_lit, repl, n or nil),
                  outcome(strings.gsub, s, lit, repl, n or nil))
        end
      end
    end
  end
  report(failures)
end

-- The matches of a literal or of a pattern without captures are their
-- texts: every one across the chunks, then nil, and nil again; an error
-- that a chunk raises is placed at the line of the loop.
function TestStrings:testGmatchOfTexts()
  local s = ("ab "):rep(700)
  for _, p in ipairs { "ab", R"az"^1, P"a" * "b" } do
    local iter, n = strings.gmatch(s, p), 0
    for w in iter do
      n = n + 1
      if w ~= "ab" then lu.fail(string.format("text %d: %q", n, w)) end
    end
    lu.assertEquals(n, 700)
    T.assert_values("after the last", pack(iter()), pack(nil))
    T.assert_values("once more", pack(iter()), pack(nil))
  end
  local limits = require "quarn.limits"
  local grudging = (P"a" + "b" * -P"x" + "bx")^1
  local saved = limits.setbudget(1)
  local line
  local ok, err = pcall(function()
    line = debug.getinfo(1, "l").currentline + 1
    for _ in strings.gmatch(("a bx "):rep(50), grudging) do end
  end)
  limits.setbudget(saved)
  lu.assertFalse(ok)
  local here = debug.getinfo(1, "S").short_src
  lu.assertStrContains(tostring(err), here .. ":" .. line .. ": match budget exceeded")
end

function TestStrings:testLongSubjects()
  -- The search moves on by tail calls: a match far from init is found.
  local s = ("x"):rep(100000) .. "needle" .. ("y"):rep(1000)
  T.assert_values("find far", pack(strings.find(s, "needle")), pack(100001, 100006))
  T.assert_values("find from -10", pack(strings.find(s, "y", -10)), pack(#s - 9, #s - 9))
  local words = ("alpha beta "):rep(20000)
  T.assert_values("count", pack(strings.count(words, R"az"^1)), pack(40000))
  local out, n = strings.gsub(words, R"az"^1, "%0!")
  T.assert_values("gsub", pack(#out, n), pack(#words + 40000, 40000))
  T.assert_values("gsub limited", pack(strings.gsub(words, "a", "A", 3)),
                  pack("AlphA betA " .. words:sub(12), 3))
  T.assert_values("split", pack(#strings.split(words, " ")), pack(40001))
  -- An empty match at each "b" and at the end, as Lua counts them.
  T.assert_values("count empty", pack(strings.count(("ab"):rep(1000), P"a"^0)), pack(2001))
  -- Replacements one match at a time, many thousands of them, against
  -- Lua's gsub: matches that may be empty, a limit, matches kept as they
  -- are by a false replacement.
  local keep_a = function(w) if w == "a" then return false end return "<" .. w .. ">" end
  local cases = {
    { P"", "", "-" },
    { P" "^0, " *", "_" },
    { R"az"^0, "%a*", keep_a },
    { P"a", "a", "A", 30000 },
    { R"az"^1, "%a+", { alpha = "A", beta = false }, 39999 },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local want_s, want_n = string.gsub(words, c[2], c[3], c[4])
    local got = outcome(strings.gsub, words, c[1], c[3], c[4])
    if got[1] ~= want_s or got[2] ~= want_n then
      local at = 1
      while got[1] and want_s:sub(at, at) == got[1]:sub(at, at) do at = at + 1 end
      failures[#failures + 1] = string.format("gsub(words, %s, %s): expected %d bytes and %d, got %s",
        show(c[2]), show(c[3]), #want_s, want_n, got.err or string.format(
          "%d bytes and %s, first difference at byte %d", #got[1], tostring(got[2]), at))
    end
  end
  T.report(failures)
end

function TestStrings:testBigPatterns()
  -- A pattern of 18000 cells cannot be copied twice into one pattern; the
  -- verbs still search with it.
  local needle = ("ab"):rep(9000)
  local big = P(needle)
  local s = "xx" .. needle .. "-" .. needle
  T.assert_values("find", pack(strings.find(s, big)), pack(3, 18002))
  T.assert_values("find from 4", pack(strings.find(s, big, 4)), pack(18004, 36003))
  T.assert_values("count", pack(strings.count(s, big)), pack(2))
  local out, n = strings.gsub(s, big, "N")
  T.assert_values("gsub", pack(out, n), pack("xxN-N", 2))
  T.assert_values("split", pack(unpack(strings.split(s, big))), pack("xx", "-", ""))
  local starts = {}
  for v in strings.gmatch(s, Cp() * big) do starts[#starts + 1] = v end
  T.assert_values("gmatch", pack(unpack(starts)), pack(3, 18004))
  -- A literal too long for one pattern is refused at the caller.
  assert_error_here("a long literal", "pattern too big", strings.find, "a", ("a"):rep(40000))
  -- A loop of finds of a literal too long to be copied for its chunks of
  -- matches, over a long subject, searches one match at a time.
  local long = ("ab"):rep(150) .. "c"
  local subject = (long .. "x"):rep(40)
  local want, got, i = {}, {}, 1
  while true do
    local a, b = subject:find(long, i, true)
    want[#want + 1] = a
    if a == nil then break end
    i = b + 1
  end
  i = 1
  while true do
    local a, b = strings.find(subject, long, i)
    got[#got + 1] = a
    if a == nil then break end
    i = b + 1
  end
  lu.assertEquals(#want, 40)
  lu.assertEquals(got, want)
end

function TestStrings:testPatternsAreNotKeptAlive()
  local probe = setmetatable({}, { __mode = "k" })
  do
    local p = C(R"az"^1) * "=" * C(R"09"^1)
    probe[p] = true
    strings.find("a=1", p)
    strings.gsub("a=1", p, "%2")
    strings.gsub("a=1", p, {})
    strings.split("a=1", p)
    strings.count("a=1", p)
    for _ in strings.gmatch("a=1", p) do end
  end
  collectgarbage()
  collectgarbage()
  lu.assertNil(next(probe), "a pattern used by the verbs stays alive")
  -- Patterns that refer to themselves, through a function among their
  -- values or through the table of a replacement, used by every verb, each
  -- way through gsub; an anchored pattern whose function refers to it.
  local uses = {
    find = function(p) strings.find("ab=1", p) end,
    match = function(p) strings.match("ab=1", p) end,
    gmatch = function(p) for _ in strings.gmatch("ab=1 cd=2", p) do end end,
    count = function(p) strings.count("ab=1", p) end,
    split = function(p) strings.split("ab=1", p) end,
    ["split, limited"] = function(p) strings.split("ab=1", p, 2) end,
    ["gsub, string"] = function(p) strings.gsub("ab=1", p, "%0") end,
    ["gsub, function"] = function(p) strings.gsub("ab=1", p, tostring) end,
    ["gsub, table"] = function(p) strings.gsub("ab=1", p, { pattern = p }) end,
    ["gsub, table, limited"] = function(p) strings.gsub("ab=1", p, { pattern = p }, 1) end,
  }
  local makers = {
    plain = function() return C(R"az"^1) end,
    ["function"] = function()
      local p
      p = C(R"az"^1) * Cmt(P(true), function() return p ~= nil end)
      return p
    end,
    anchored = function()
      local p
      p = strings.anchor(C(R"az"^1) * Cmt(P(true), function() return p ~= nil end))
      return p
    end,
  }
  local failures = {}
  for make_name, make in pairs(makers) do
    for use_name, use in pairs(uses) do
      local weak = setmetatable({}, { __mode = "k" })
      do
        local p = make()
        weak[p] = true
        use(p)
      end
      collectgarbage()
      collectgarbage()
      if next(weak) ~= nil then
        failures[#failures + 1] = string.format("%s pattern, %s: kept alive", make_name, use_name)
      end
    end
  end
  T.report(failures)
  -- The same pattern keeps working across collections.
  local p = P"a"
  lu.assertEquals(strings.count("banana", p), 3)
  collectgarbage()
  lu.assertEquals(strings.count("banana", p), 3)
  lu.assertEquals(strings.count("banana", "a"), 3)
end

-- -- Argument errors -----------------------------------------------------------

function TestStrings:testArgumentErrors()
  local cases = {
    { "find", { nil, "a" }, "bad argument #1 to 'find' (string expected, got nil)" },
    { "find", { "a", nil }, "bad argument #2 to 'find' (pattern or string expected, got nil)" },
    { "find", { "a", 1 }, "bad argument #2 to 'find' (pattern or string expected, got number)" },
    { "find", { "a", "a", "x" }, "bad argument #3 to 'find' (number expected, got string)" },
    { "match", { {}, "a" }, "bad argument #1 to 'match' (string expected, got table)" },
    { "match", { "a", "a", {} }, "bad argument #3 to 'match' (number expected, got table)" },
    { "gmatch", { "a" }, "bad argument #2 to 'gmatch' (pattern or string expected, got nil)" },
    { "gsub", { "a", "a" }, "bad argument #3 to 'gsub' (string/function/table expected)" },
    { "gsub", { "a", "a", true }, "bad argument #3 to 'gsub' (string/function/table expected)" },
    { "gsub", { "a", "a", "b", "x" }, "bad argument #4 to 'gsub' (number expected, got string)" },
    { "split", { "a", {} }, "bad argument #2 to 'split' (pattern or string expected, got table)" },
    { "split", { "a", ",", 0 }, "bad argument #3 to 'split' (positive number expected)" },
    { "count", { true, "a" }, "bad argument #1 to 'count' (string expected, got boolean)" },
    { "anchor", { 5 }, "bad argument #1 to 'anchor' (pattern or string expected, got number)" },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local args = c[2]
    -- Called from a function of this file: the message names this file.
    local ok, msg = pcall(function()
      local r = pack(strings[c[1]](args[1], args[2], args[3], args[4]))
      return r
    end)
    msg = tostring(msg)
    if ok or not msg:find(c[3], 1, true) or not msg:find("strings_test.lua:", 1, true) then
      failures[#failures + 1] = string.format("%s%s: expected an error %q at this file, got %s",
        c[1], show_list(pack(unpack(args, 1, 4))), c[3], ok and "no error" or show(msg))
    end
  end
  -- Numeric strings and numbers are converted as Lua converts them.
  T.assert_values("numeric init", pack(strings.find("abc", "c", "3")), pack(3, 3))
  T.assert_values("fractional init", pack(strings.find("abc", "c", -1.5)), pack(3, 3))
  T.assert_values("number subject", pack(strings.gsub(123, "2", "x")), pack("1x3", 1))
  T.assert_values("number repl", pack(strings.gsub("a", "a", 5)), pack("5", 1))
  -- The same once match has met the pattern (its short way).
  local two = R"09" * R"09"
  T.assert_values("match, then a number",
                  pack(strings.match("x12", two), strings.match(3.125, two)), pack("12", "12"))
  for _, bad in ipairs { {}, true, false } do
    assert_error_here("match on its short way", "bad argument #1 to 'match' (string expected, got "
                      .. type(bad) .. ")", strings.match, bad, two)
  end
  -- Errors of the library raised while matching name the verb's caller.
  assert_error_here("gsub", "invalid capture index", strings.gsub, "a", C"a", "%3")
  T.report(failures)
end

function TestStrings:testErrorsOfCFunctionsAtTheCaller()
  -- A C function called by a verb (a replacement, a match-time capture)
  -- that raises or yields across the verb: the error names the caller, on
  -- every way through gsub, as the verbs' other errors do.
  local yield = coroutine.yield
  local index_yields = setmetatable({}, { __index = yield })
  local cases = {
    { "gsub, function", "attempt to yield across", strings.gsub, "abc", P(1), yield },
    { "gsub, function, limited", "attempt to yield across", strings.gsub, "abc", P(1), yield, 2 },
    { "gsub, function, empty match", "attempt to yield across", strings.gsub, "abc", P"", yield },
    { "gsub, table", "attempt to yield across", strings.gsub, "abc", P(1), index_yields },
    { "gsub, table, limited", "attempt to yield across", strings.gsub, "abc", P(1), index_yields, 1 },
    { "gmatch", "attempt to yield across", function(s, p) return strings.gmatch(s, p)() end, "abc",
      q.Cmt(P(1), yield) },
    { "gsub, string.rep", "bad argument #2 to 'repl'", strings.gsub, "abc", P(1), string.rep },
    { "gsub, string.rep, limited", "bad argument #2 to 'repl'", strings.gsub, "abc", P(1),
      string.rep, 2 },
  }
  for _, c in ipairs(cases) do
    local co = coroutine.create(function() assert_error_here(c[1], c[2], unpack(c, 3, 7)) end)
    local ok, err = coroutine.resume(co)
    lu.assertTrue(ok, c[1] .. ": " .. tostring(err))
    lu.assertEquals(coroutine.status(co), "dead", c[1])
  end
end

-- Each error that the verbs raise is placed at the line that called the
-- verb, from every depth of the module: a check of the subject, of an
-- integer, of a pattern, a literal too long, a replacement value, and an
-- error of the library relayed.
function TestStrings:testErrorsAtTheCallersLine()
  -- A pattern met before takes the short ways of find and match: the same
  -- calls again, and a subject of the wrong type there.
  local unknown = P"b" * q.Cb"nowhere"
  local cases = {
    { "back reference 'nowhere' not found", strings.match, "ab", unknown },
    { "back reference 'nowhere' not found", strings.match, "ab", unknown },
    { "back reference 'nowhere' not found", strings.match, "ab", unknown, nil },
    { "bad argument #1 to 'match' (string expected, got boolean)", strings.match, true, unknown },
    { "bad argument #1 to 'find' (string expected, got boolean)", strings.find, true, "a" },
    { "bad argument #2 to 'find' (pattern or string expected, got nil)", strings.find, "a" },
    { "bad argument #1 to 'find' (string expected, got nil)", strings.find, nil, "a" },
    { "bad argument #3 to 'find' (number expected, got table)", strings.find, "a", P"a", {} },
    { "bad argument #2 to 'count' (pattern or string expected, got boolean)", strings.count, "a",
      true },
    { "bad argument #3 to 'gsub' (string/function/table expected)", strings.gsub, "a", "a", true },
    { "bad argument #3 to 'split' (positive number expected)", strings.split, "a", ",", -1 },
    { "bad argument #1 to 'anchor' (pattern or string expected, got nil)", strings.anchor },
    { "invalid replacement value (a table)", strings.gsub, "ab", P"", function() return {} end },
    { "back reference 'nowhere' not found", strings.match, "ab", P"b" * q.Cb"nowhere" },
    { "pattern too big", strings.find, "a", ("a"):rep(40000) },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local err, at = error_and_place(c[2], unpack(c, 3, 5))
    local want = at .. c[1]
    if err == nil or err:sub(1, #want) ~= want then
      add_failure(failures, string.format("%s: expected an error beginning %q, got %s",
        show_list(pack(unpack(c, 3, 5))), want, err and show(err) or "no error"))
    end
  end
  report(failures)
end

-- A find that finds nothing ends every loop of finds: the subjects of the
-- loops before it, a loop of a literal left early over a long subject
-- among them, are no longer held once the script drops them.
function TestStrings:testFindsLetGoOfTheirSubjects()
  local function loops_on(s)
    strings.find(s, "ab", 1)       -- a literal, left early: its matches found ahead
    strings.find(s, "ab", 3)
    strings.find(s, C"ab", 1)      -- a pattern on the same subject
  end
  local size = 4 * 2^20
  collectgarbage()
  local before = collectgarbage("count")
  do
    loops_on(("ab"):rep(size / 2))
  end
  lu.assertNil(strings.find("xyz", C"ab"))
  collectgarbage()
  collectgarbage()
  local kept = (collectgarbage("count") - before) * 1024
  lu.assertTrue(kept < size / 2, string.format("%d bytes still held after the loops ended", kept))
end

-- -- The shared module of the companions ---------------------------------------
--
-- quarn.companion finds the library and raises the argument errors of
-- quarn.strings, quarn.utf8 and any other companion that enrolls.

TestCompanion = {}

local companion = require "quarn.companion"

function TestCompanion:testTheLibraryIsTheOneLoaded()
  lu.assertIs(companion.quarn, q)
  lu.assertIs(companion.quarn, package.loaded.quarn)
end

-- A companion of its own, loaded from text: its functions check their
-- arguments one and two calls down, and reach a check by a tail call.
local FAKE = [[
  local companion = require "quarn.companion"
  companion.enroll()
  local M = {}
  local function check(v) if type(v) ~= "number" then companion.typeerror("twice", 1, "number", v) end end
  local function deeper(v) check(v) return v end
  function M.twice(v) local r = deeper(v) return 2 * r end
  function M.tail(v) return check(v) end
  function M.range(v) if v ~= 1 then companion.argerror("range", 2, "one expected") end end
  function M.fails(msg) companion.raise(msg) end
  return M
]]

function TestCompanion:testErrorsNameTheLineOfTheEnrolledFilesCaller()
  local fake = assert(loadstring(FAKE, "=fake companion"))()
  local cases = {
    { fake.twice, "x", "bad argument #1 to 'twice' (number expected, got string)" },
    { fake.tail, {}, "bad argument #1 to 'twice' (number expected, got table)" },
    { fake.range, 2, "bad argument #2 to 'range' (one expected)" },
    { fake.fails, "no way through", "no way through" },
  }
  local failures = {}
  for _, c in ipairs(cases) do
    local err, at = error_and_place(c[1], c[2])
    if err ~= at .. c[3] then
      add_failure(failures, string.format("expected the error %q, got %s", at .. c[3],
                                          err and show(err) or "no error"))
    end
  end
  report(failures)
  lu.assertEquals(fake.twice(2), 4)
end

-- A file that has not enrolled is where its own errors are placed.
function TestCompanion:testAFileNotEnrolledKeepsItsErrors()
  local outsider = assert(loadstring([[
    local companion = require "quarn.companion"
    return function(v) companion.argerror("outside", 1, "kept here") end
  ]], "=outsider"))()
  local ok, err = pcall(outsider, 1)
  lu.assertFalse(ok)
  lu.assertEquals(err, "outsider:2: bad argument #1 to 'outside' (kept here)")
end

-- The companions load before the library does: the shared module finds it
-- by require, and every companion has that one library.
function TestCompanion:testCompanionsLoadFirst()
  local code = [[
    local strings, utf8 = require "quarn.strings", require "quarn.utf8"
    local q = require "quarn"
    io.write(tostring(require("quarn.companion").quarn == q), " ",
             table.concat({ strings.find("x\195\169y", utf8.char * "y") }, ","))
  ]]
  local cpath = T.build .. (T.windows and "/?.dll" or "/?.so")
  local command = "LUA_PATH=" .. T.shell_quote(T.lua_path) .. " LUA_CPATH=" .. T.shell_quote(cpath)
      .. " " .. T.shell_quote(T.interp) .. " -e " .. T.shell_quote(code)
  local out, err, status = T.shell(command)
  local where = "command: " .. command .. "\nstderr:\n" .. err
  lu.assertEquals(status, 0, where)
  lu.assertEquals(out, "true 2,4", where)
end

-- -- Randomized comparison -----------------------------------------------------
--
-- Random sequences of items over the alphabet "abc": a character, a
-- character repeated (*, + or ?), any character, or a capture of one of
-- these.  A repeated item is never followed by an item that could match the
-- same character, so Lua's backtracking finds the same matches as quarn.

local function random_pair(rand)
  local lua, quarn = {}, P(true)
  -- The characters of repeated items that the next character could still
  -- follow directly.
  local pending = {}
  local n = rand(1, 4)
  for i = 1, n do
    local c = ("abc."):sub(rand(1, 4)):sub(1, 1)
    if not pending[c] and not (c == "." and next(pending)) then
      local item_lua, item = c, (c == "." and P(1) or P(c))
      local k = c ~= "." and rand(1, 6) or 6
      if k == 1 then item_lua, item = c .. "*", P(c)^0
      elseif k == 2 then item_lua, item = c .. "+", P(c)^1
      elseif k == 3 then item_lua, item = c .. "?", P(c)^-1
      end
      if k == 2 or k > 3 then pending = {} end
      if k <= 3 then pending[c] = true end
      if rand(1, 4) == 1 then item_lua, item = "(" .. item_lua .. ")", C(item) end
      lua[#lua + 1] = item_lua
      quarn = quarn * item
    end
    if i == n and rand(1, 8) == 1 then lua[#lua + 1] = "()"; quarn = quarn * Cp() end
  end
  return table.concat(lua), quarn
end

function TestStrings:testRandomAgainstLua()
  local seed = 20261222
  local state = seed
  local function rand(lo, hi)
    state = (state * 1103515245 + 12345) % 2147483648
    return lo + math.floor(state / 65536) % (hi - lo + 1)
  end
  local failures = {}
  for _ = 1, 300 do
    local lp, p = random_pair(rand)
    for _ = 1, 4 do
      local t = {}
      for i = 1, rand(0, 8) do t[i] = ("abc"):sub(rand(1, 3)):sub(1, 1) end
      local s = table.concat(t)
      local label = string.format("(%s, %s) seed %d", show(s), show(lp), seed)
      local init = rand(-3, 10)
      compare(failures, "find" .. label, outcome(string.find, s, lp, init),
              outcome(strings.find, s, p, init))
      compare(failures, "gsub" .. label, outcome(string.gsub, s, lp, "<%0>"),
              outcome(strings.gsub, s, p, "<%0>"))
      compare(failures, "gsub 1" .. label, outcome(string.gsub, s, lp, "[%1]", 1),
              outcome(strings.gsub, s, p, "[%1]", 1))
      local want, got = all_matches(string.gmatch, s, lp), all_matches(strings.gmatch, s, p)
      if not T.deep_equal(want, got) then
        add_failure(failures, "gmatch" .. label .. ": expected " .. show(want) .. ", got " .. show(got))
      end
    end
    -- A long subject: hundreds of matches, across the chunks of gmatch
    -- and of the counts, with every kind of replacement.
    local t = {}
    for i = 1, rand(200, 700) do t[i] = ("abc"):sub(rand(1, 3)):sub(1, 1) end
    local s = table.concat(t)
    local label = string.format("(%d bytes, %s) seed %d", #s, show(lp), seed)
    for _, repl in ipairs { "%0%0", "X", "[%0]", { a = "A", b = false }, { a = "A" }, string.upper,
                            function(c) if c == "b" then return false end return "#" end } do
      compare(failures, "gsub" .. label .. " " .. show(repl), outcome(string.gsub, s, lp, repl),
              outcome(strings.gsub, s, p, repl))
    end
    compare(failures, "count" .. label, pack(select(2, string.gsub(s, lp, "%0"))),
            outcome(strings.count, s, p))
    if not T.deep_equal(all_matches(string.gmatch, s, lp), all_matches(strings.gmatch, s, p)) then
      add_failure(failures, "gmatch" .. label .. " differs")
    end
  end
  report(failures)
end

T.run()
