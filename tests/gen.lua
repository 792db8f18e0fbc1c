-- Random pattern trees, subjects and starting positions for the differential
-- tests, the loop that compares the reference matcher (tests/oracle.lua) with
-- the library, and a shrinker that reduces a failing case.
--
-- Everything is driven by one seeded generator written in plain arithmetic,
-- so lua5.1 and luajit produce the same cases for the same seed.
-- Used by tests/diff_test.lua and tests/fuzz_diff.lua.

local oracle = require "oracle"

local gen = {}

local unpack = unpack or table.unpack

-- -- Deterministic generator (Park and Miller's minimal standard) -----------
-- Products stay below 2^46, exact in a double.

local Rng = {}
Rng.__index = Rng

local MODULUS = 2147483647

function gen.rng(seed)
  local x = math.floor(seed) % (MODULUS - 1) + 1
  local r = setmetatable({ x = x }, Rng)
  for _ = 1, 3 do r:next() end
  return r
end

function Rng:next()
  self.x = (self.x * 16807) % MODULUS
  return self.x
end

-- An integer from lo to hi inclusive.
function Rng:int(lo, hi)
  return lo + math.floor(self:next() / MODULUS * (hi - lo + 1))
end

function Rng:chance(percent) return self:int(1, 100) <= percent end

function Rng:pick(list) return list[self:int(1, #list)] end

-- Picks a key of a table of weights given as a list of {key, weight}.
function Rng:weighted(list)
  local total = 0
  for _, e in ipairs(list) do total = total + e[2] end
  local x = self:int(1, total)
  for _, e in ipairs(list) do
    x = x - e[2]
    if x <= 0 then return e[1] end
  end
  return list[#list][1]
end

-- -- Pattern trees ---------------------------------------------------------

local function char(r)
  local x = r:int(1, 60)
  if x == 1 then return "\0" end
  if x == 2 then return "\255" end
  return string.char(97 + x % 3)   -- a, b or c
end

local function str(r, lo, hi)
  local n = r:int(lo, hi)
  local parts = {}
  for i = 1, n do parts[i] = char(r) end
  return table.concat(parts)
end

local function lit(s) return { "lit", s } end

local CONSTS = { "x", 7, true, false, "yy", 0, 0.5, -3 }
local GROUP_NAMES = { "g", "g", "h", 5 }
local FORMATS = { "%0", "[%1]", "%1%2", "%2-%1", "%%", "x%", "%3", "%1%0%1", "%10", "%a%", "", "%9", "<%2>" }
local FUNC_NAMES = { "cat", "cat", "count", "first", "none", "twice", "pair", "tbl", "boom" }
local FOLD_NAMES = { "fcat", "fcat", "fsum", "fnone", "ffirst" }
local MT_NAMES = {
  "mtrue", "mtrue", "mpos", "mnext", "mend", "mfalse", "mnil", "mnone", "mvals", "mvals",
  "mposv", "mstr", "meven", "mnilv", "mzero", "mback", "mtbl", "mre", "mre", "boom",
}
local TABLE_NAMES = { "qa", "qa", "qe" }

-- A pattern that always consumes one character (or fails).
local function consumer(r)
  local w = r:int(1, 6)
  if w <= 3 then return lit(char(r)) end
  if w == 4 then return { "set", str(r, 2, 3) } end
  if w == 5 then return { "any", 1 } end
  return { "range", r:pick({ "ab", "bc", "aa", "\0\255" }) }
end

-- A pattern of exactly one one-character check.
local function single(r)
  local w = r:int(1, 6)
  if w <= 2 then return lit(char(r)) end
  if w <= 4 then return { "set", str(r, 0, 3) } end
  if w == 5 then return { "any", 1 } end
  return { "range", r:pick({ "ab", "bc", "ca", "\0\255", "aa" }) }
end

local function constant_node(r)
  local k = r:weighted({ { 0, 1 }, { 1, 5 }, { 2, 3 }, { 3, 1 } })
  local t = { "Cc", n = k }
  for i = 1, k do
    local w = r:int(1, 10)
    if w == 1 then t[i + 1] = nil
    elseif w == 2 then t[i + 1] = oracle.consts.shared
    else t[i + 1] = r:pick(CONSTS) end
  end
  return t
end

local function leaf(r, ctx)
  local kind = r:weighted({
    { "lit", 28 }, { "any", 8 }, { "set", 10 }, { "range", 4 }, { "span", 4 },
    { "bool", 2 }, { "Cp", 7 }, { "Cc", 6 }, { "Cb", 3 }, { "Carg", 2 },
    { "ref", ctx.rules and 22 or 0 },
  })
  if kind == "lit" then
    if r:chance(5) then return lit("") end
    return lit(str(r, 1, 3))
  elseif kind == "any" then
    if r:chance(3) then return { "any", r:pick({ 255, 256, 300, 511, -255, -256, -300 }) } end
    return { "any", r:pick({ -2, -1, 0, 1, 1, 1, 2, 3 }) }
  elseif kind == "set" then return { "set", str(r, 0, 4) }
  elseif kind == "range" then
    local t = { "range" }
    for i = 1, r:int(0, 2) do
      t[i + 1] = r:pick({ "ab", "bc", "ac", "ca", "aa", "\0\255", "\0a", "c\255" })
    end
    return t
  elseif kind == "span" then
    if r:chance(15) then return { "span", "a\0b" } end
    return { "span", str(r, 0, 3) }
  elseif kind == "bool" then return { r:chance(50) and "true" or "false" }
  elseif kind == "Cp" then return { "Cp" }
  elseif kind == "Cc" then return constant_node(r)
  elseif kind == "Cb" then
    local name = r:pick(GROUP_NAMES)
    if r:chance(15) then name = nil end
    return { "Cb", name }
  elseif kind == "Carg" then return { "Carg", r:int(1, 3) }
  else
    local name = r:pick(ctx.rules)
    if r:chance(3) then name = "Z" end   -- not a rule: refused
    local ref = { "ref", name }
    -- most references consume something first, so that recursion is legal
    if r:chance(80) then return { "seq", consumer(r), ref } end
    return ref
  end
end

local gen_tree

local function capture_leaf(r)
  local w = r:int(1, 7)
  if w == 1 then return { "Cp" } end
  if w == 2 then return constant_node(r) end
  if w == 3 then return { "C", lit(str(r, 1, 2)) } end
  if w == 4 then return { "Cg", { "Cp" }, r:pick(GROUP_NAMES) } end
  if w == 5 then return { "seq", { "Cp" }, constant_node(r) } end
  if w == 6 then return { "C", { "true" } } end
  return { "Cc", n = 1, "x" }
end

-- Shapes that the library's constructors rewrite.
local function shaped(r, ctx, d)
  local w = r:int(1, 11)
  if w == 1 then
    -- literal alternatives with shared or distinct first characters
    local c = char(r)
    local a = lit(c .. str(r, 0, 2))
    local b = lit((r:chance(60) and c or char(r)) .. str(r, 0, 2))
    return { "choice", a, b }
  elseif w == 2 then
    -- left-nested choices
    return { "choice", { "choice", gen_tree(r, ctx, d - 1), gen_tree(r, ctx, d - 1) },
             gen_tree(r, ctx, d - 1) }
  elseif w == 3 then
    -- unions of one-character sets
    local t = single(r)
    for _ = 1, r:int(1, 3) do t = { "choice", t, single(r) } end
    return t
  elseif w == 4 then
    -- captures followed by checks, which move the captures behind them, up
    -- to the largest capture size; captures moved once may move again
    local len = r:chance(30) and r:int(10, 17) or r:int(1, 4)
    local caps = capture_leaf(r)
    if r:chance(40) then caps = { "seq", caps, capture_leaf(r) } end
    if r:chance(35) then caps = { "seq", caps, lit(str(r, 1, 6)) } end
    if r:chance(20) then caps = { "seq", caps, capture_leaf(r) } end
    local checks = lit(str(r, len, len))
    if r:chance(25) then checks = { "seq", { "any", r:int(1, 16) }, checks } end
    if r:chance(20) then checks = { "seq", single(r), checks } end
    local t = { "seq", caps, checks }
    if r:chance(25) then t = { r:pick({ "C", "Cs", "Ct", "Cg" }), t } end
    return t
  elseif w == 5 then
    -- differences of sets and of one-character checks
    return { "diff", single(r), single(r) }
  elseif w == 6 then
    -- predicates
    local body = r:chance(50) and single(r) or gen_tree(r, ctx, d - 1)
    return { r:chance(50) and "not" or "and", body }
  elseif w == 7 then
    -- loops and bounded repetition of alternatives
    local body = { "choice", lit(str(r, 1, 2)), lit(str(r, 1, 2)) }
    return { "rep", body, r:pick({ 0, 1, 2, -1, -2, -3 }) }
  elseif w == 8 then
    -- a capture wrapped around a loop, the loop followed by a literal
    return { "seq", { "C", { "rep", consumer(r), r:pick({ 0, 1, -2 }) } }, lit(str(r, 1, 2)) }
  elseif w == 9 then
    -- a not-predicate of a literal followed by a check: a - b, spelt out
    return { "seq", { "not", lit(str(r, 1, 2)) }, consumer(r) }
  elseif w == 10 then
    -- a loop of captures, which over a long subject outgrows the first
    -- block of the capture list
    local body = { "seq", capture_leaf(r), consumer(r) }
    if r:chance(40) then body = { "choice", consumer(r), consumer(r) } end
    if r:chance(50) then body = { "choice", body, consumer(r) } end
    if r:chance(30) then body = { "Cg", body } end
    local t = { "rep", body, r:pick({ 0, 0, 1, -300 }) }
    if r:chance(70) then t = { r:pick({ "C", "C", "Ct", "Cs", "Cg" }), t } end
    return t
  else
    -- many captures in one string, substitution or table capture: the
    -- string capture's ten slots run out
    local t = capture_leaf(r)
    for _ = 1, r:int(5, 11) do
      local piece = r:chance(40) and { "C", consumer(r) } or capture_leaf(r)
      if r:chance(30) then piece = { "C", { "seq", consumer(r), piece } } end
      t = { "seq", t, piece }
    end
    local outer = r:weighted({ { "div_string", 5 }, { "Cs", 2 }, { "Ct", 1 }, { "div_func", 1 } })
    if outer == "div_string" then
      return { outer, t, r:pick({ "%9", "%8%9", "%9%1%0", "%7|%5", "%3%6%9" }) }
    elseif outer == "div_func" then
      return { outer, t, "cat" }
    end
    return { outer, t }
  end
end

-- Loops the machine runs in one step (a skip to the next byte that can
-- start a word, a span through a set's ranges or through every byte),
-- dressed with captures, predicates, and what follows them.
local function word(r) return lit(str(r, 1, 3)) end

-- Sets of too many ranges either way for a plan of ranges, scanned through
-- nibble tables: over the subjects' bytes a, b, c, \0 and \255, each takes
-- some and leaves the others.
local SCATTERED = { "\0ac\255egikm", "bdfhjl\1", "ab\255dfhjln", "\0cegikmo\200" }

local function scan_set(r)
  local w = r:int(1, gen.scan_idioms and 8 or 7)
  if w == 8 then return { "set", r:pick(SCATTERED) } end          -- many ranges
  if w == 1 then return { "range", "\0\255" } end                      -- every byte
  if w == 2 then return { "diff", { "any", 1 }, single(r) } end        -- all but a few
  if w == 3 then return { "range", "\0a", "c\255" } end                -- two ranges
  if w == 4 then return { "choice", single(r), single(r) } end
  if w == 5 then return { "set", "" } end                              -- no byte
  return single(r)
end

-- Captures that record no characters, as a loop's round may begin with.
local function empty_captures(r)
  local w = r:int(1, 6)
  if w <= 2 then return { "Cp" } end
  if w == 3 then return constant_node(r) end
  if w == 4 then return { "seq", { "Cp" }, constant_node(r) } end
  if w == 5 then return { "Carg", r:int(1, 2) } end
  return { "Cb", r:pick(GROUP_NAMES) }
end

local function words_of(r, most)
  local words = word(r)
  for _ = 2, r:int(1, most) do words = { "choice", words, word(r) } end
  return words
end

-- The search rule P{ p + 1 * V(1) }: p a word or words (after empty
-- captures, or captured), a run of a set, a set and a byte, a word spelt
-- with a predicate, looked at first, or checked by a match-time capture,
-- maybe a rule of its own that the search calls; the rule alone, the rule S
-- of a grammar that starts elsewhere, or every match in a loop.
local function search_rule(r)
  local first = r:pick({ { "set", "ab" }, { "range", "ab" }, { "range", "\0a", "c\255" },
                         { "set", "a\0" }, scan_set(r) })
  local p = r:weighted({
    { word(r), 3 }, { words_of(r, 3), 3 }, { { "seq", empty_captures(r), words_of(r, 3) }, 3 },
    { { "C", words_of(r, 2) }, 2 }, { { "rep", first, 1 }, 2 },
    { { "seq", { "rep", first, 1 }, word(r) }, 1 }, { { "seq", first, single(r) }, 1 },
    { { "seq", { "not", word(r) }, single(r) }, 1 }, { { "Cmt", word(r), r:pick(MT_NAMES) }, 1 },
    { { "seq", { "and", words_of(r, 2) }, words_of(r, 2) }, 1 },
  })
  if r:chance(30) then p = { "seq", p, { "Cp" } } end
  -- p as a rule of its own, which S calls
  local called = r:chance(30) and { "W", p }
  if called then p = r:chance(70) and { "ref", "W" } or { "seq", { "ref", "W" }, { "Cp" } } end
  local step = r:chance(80) and { "any", 1 } or consumer(r)
  local rule = { "choice", p, { "seq", step, { "ref", "S" } } }
  local rules, start = { { "S", rule } }, "S"
  if r:chance(40) then
    local before = r:chance(50) and word(r) or { "Cp" }
    table.insert(rules, 1, { "A", { "seq", before, { "ref", "S" } } })
    start = "A"
  end
  if called then rules[#rules + 1] = called end
  local search = { "grammar", rules, start }
  local ok, empty = pcall(oracle.may_accept_empty, search)
  if ok and not empty and r:chance(40) then
    search = { "rep", search, r:pick({ 0, 0, 1 }) }
    if r:chance(60) then search = { "Ct", search } end
  end
  return search
end

-- One alternative of a long ordered choice (keywords, operators, token
-- kinds): mostly a word or a set, some behind the captures a token kind
-- records first; now and then one whose first byte the machine cannot know
-- (a match-time capture, a predicate, anything) or one that fails at once.
local function chain_alternative(r, ctx, d)
  return r:weighted({
    { function() return word(r) end, 8 },
    { function() return { "seq", single(r), word(r) } end, 3 },
    { function() return { "seq", empty_captures(r), { "C", words_of(r, 3) } } end, 3 },
    { function() return { "seq", constant_node(r), consumer(r) } end, 2 },
    { function() return { "Cmt", word(r), r:pick(MT_NAMES) } end, 1 },
    { function() return { "seq", { "not", single(r) }, consumer(r) } end, 1 },
    { function() return { "set", "" } end, 1 },
    { function() return gen_tree(r, ctx, d - 1) end, 1 },
  })()
end

local function idiom(r, ctx, d)
  local w = r:int(1, gen.scan_idioms and 14 or 11)
  local loop
  if w == 13 then
    loop = search_rule(r)
  elseif w == 1 then
    -- a search: everything up to a word
    loop = { "rep", { "diff", { "any", 1 }, word(r) }, 0 }
  elseif w == 2 then
    -- an alternation of words, else one byte (or one byte of a set)
    local words = word(r)
    for _ = 2, r:int(1, 4) do words = { "choice", words, word(r) } end
    if r:chance(30) then words = { "C", words } end
    loop = { "rep", { "choice", words, r:chance(70) and { "any", 1 } or consumer(r) }, 0 }
  elseif w == 3 then
    -- a replacement of words
    local piece = r:chance(50) and { "div_string", word(r), r:pick(FORMATS) } or { "C", word(r) }
    loop = { "rep", { "choice", piece, { "any", 1 } }, r:pick({ 0, 0, 1 }) }
    if r:chance(60) then loop = { "Cs", loop } end
  elseif w == 4 then
    -- escapes, else a byte outside a set
    local escape = { "seq", lit(char(r)), single(r) }
    if r:chance(40) then escape = { "C", escape } end
    local outside = r:pick({ single(r), single(r), { "set", "abc\255" }, { "range", "\0a" },
                             { "range", "ab", "\0\0" } })
    loop = { "rep", { "choice", escape, { "diff", { "any", 1 }, outside } }, 0 }
  elseif w == 5 then
    -- a byte not starting a word, spelt with a predicate
    loop = { "rep", { "seq", { "not", word(r) }, r:chance(70) and { "any", 1 } or consumer(r) }, 0 }
  elseif w == 6 then
    -- positions of the words in a text
    loop = { "rep", { "seq", { "rep", { "diff", { "any", 1 }, single(r) }, 0 },
                      { "seq", { "Cp" }, { "rep", single(r), 1 } } }, 0 }
    if r:chance(50) then loop = { "Ct", loop } end
  elseif w == 8 then
    -- positions (or constants) of words, recorded before each try, maybe
    -- after a look ahead at them (or at other words)
    local captures = empty_captures(r)
    local words = words_of(r, 4)
    local tried = { "seq", captures, words }
    if gen.scan_idioms and r:chance(30) then
      tried = { "seq", { "and", r:chance(70) and words or words_of(r, 2) }, tried }
    end
    local other = r:weighted({
      { { "any", 1 }, 6 }, { consumer(r), 2 },
      { { "diff", { "any", 1 }, { "set", "abc" } }, 2 },   -- no byte a word starts with
    })
    loop = { "rep", { "choice", tried, other }, 0 }
    if r:chance(50) then loop = { "Ct", loop } end
  elseif w == 7 then
    -- everything up to a pattern that begins with a set: a skip to the
    -- first byte of that set (or of the sets and bytes the loop tests, and
    -- those its consuming check refuses); then maybe that pattern, its
    -- position, or what a count replaces it with
    local first = r:pick({ { "set", "ab" }, { "set", "bc\255" }, { "range", "ab" },
                           { "range", "\0a", "c\255" }, { "set", "a\0" }, scan_set(r) })
    local p = r:weighted({
      { { "rep", first, 1 }, 4 },
      { { "seq", { "rep", first, 1 }, word(r) }, 2 },
      { { "seq", first, single(r) }, 2 },
      { first, 1 },
    })
    local body = { "diff", r:chance(80) and { "any", 1 } or consumer(r), p }
    if r:chance(30) then body = { "diff", body, r:chance(50) and word(r) or single(r) } end
    loop = { "rep", body, 0 }
    local k = r:int(1, 4)
    if k == 1 then
      loop = { "rep", { "seq", loop, { "seq", empty_captures(r), p } }, 0 }
    elseif k == 2 then
      loop = { "rep", { "seq", loop, { "div_string", p, "" } }, r:pick({ 0, 1 }) }
    end
    if k <= 2 and r:chance(50) then loop = { "Ct", loop } end
  elseif w == 9 then
    -- a search for words, then their position and the word
    local words = words_of(r, 3)
    local found = { "seq", r:chance(80) and empty_captures(r) or { "C", { "true" } }, words }
    loop = { "rep", { "seq", { "rep", { "diff", { "any", 1 }, words }, 0 }, found }, 0 }
    if r:chance(50) then loop = { "Ct", loop } end
  elseif w == 12 then
    -- a set first, then escapes, words or anything (blanks and comments,
    -- the characters of a string): the set's span, then the rest of the
    -- choice
    local first = r:pick({ scan_set(r), { "diff", { "any", 1 }, single(r) },
                           { "set", r:pick(SCATTERED) }, { "range", "\0a", "c\255" } })
    local rest = r:weighted({
      { { "seq", lit(char(r)), single(r) }, 4 },
      { words_of(r, 3), 2 },
      { { "div_string", { "seq", lit(char(r)), single(r) }, r:pick(FORMATS) }, 2 },
      { { "C", word(r) }, 1 },
      { gen_tree(r, ctx, d - 1), 1 },
    })
    loop = { "rep", { "choice", first, rest }, r:pick({ 0, 0, 1 }) }
    if r:chance(40) then loop = { "Cs", loop } end
  elseif w == 14 then
    -- a long ordered choice, dispatched on the next byte, in a loop of
    -- tokens or once
    local choice = chain_alternative(r, ctx, d)
    for _ = 2, r:int(4, 12) do choice = { "choice", choice, chain_alternative(r, ctx, d) } end
    if r:chance(40) then choice = { "choice", choice, r:chance(50) and { "any", 1 } or single(r) } end
    loop = r:chance(70) and { "rep", choice, r:pick({ 0, 0, 1 }) } or choice
    if r:chance(40) then loop = { "Ct", loop } end
  else
    -- spans
    loop = { "rep", scan_set(r), r:pick({ 0, 0, 1, 2 }) }
    if r:chance(30) then loop = { "seq", { "Cp" }, loop } end
  end
  local after = r:weighted({ { "none", 4 }, { "end", 2 }, { "word", 2 }, { "Cp", 2 }, { "tree", 1 } })
  if after == "end" then loop = { "seq", loop, { "not", { "any", 1 } } }
  elseif after == "word" then loop = { "seq", loop, word(r) }
  elseif after == "Cp" then loop = { "seq", loop, { "Cp" } }
  elseif after == "tree" then loop = { "seq", loop, gen_tree(r, ctx, d - 1) }
  end
  if r:chance(15) then loop = { "and", loop } end
  if r:chance(15) then loop = { "C", loop } end
  return loop
end

local function rep_node(r, ctx, d)
  local n = r:pick({ 0, 0, 0, 1, 2, -1, -2, -3 })
  local body = gen_tree(r, ctx, d - 1)
  if n >= 0 then
    local ok, empty = pcall(oracle.may_accept_empty, body)
    if ok and empty and r:chance(90) then body = { "seq", consumer(r), body } end
  end
  return { "rep", body, n }
end

local RULE_NAMES = { "S", "A", "B" }

local function grammar_node(r, ctx, d)
  local count = r:int(1, 3)
  local names = {}
  for i = 1, count do names[i] = RULE_NAMES[i] end
  local inner = { rules = names, grammars = (ctx.grammars or 0) + 1 }
  local rules = {}
  for i = 1, count do
    local body = gen_tree(r, inner, d - 1)
    -- let the rules end in a way out of the recursion
    if r:chance(50) then body = { "choice", body, leaf(r, { }) } end
    rules[i] = { names[i], body }
  end
  return { "grammar", rules, "S" }
end

function gen_tree(r, ctx, d)
  if d <= 0 or r:chance(25) then return leaf(r, ctx) end
  local kind = r:weighted({
    { "seq", 18 }, { "choice", 14 }, { "diff", 4 }, { "not", 3 }, { "and", 3 },
    { "rep", 10 }, { "shaped", 12 }, { "idiom", 8 },
    { "C", 5 }, { "Ct", 3 }, { "Cs", 3 }, { "Cg", 5 }, { "Cf", 2 }, { "Cmt", 3 },
    { "div_func", 2 }, { "div_string", 3 }, { "div_table", 2 },
    { "grammar", (ctx.grammars or 0) < 2 and d >= 2 and 5 or 0 },
    { "loopref", ctx.rules and 3 or 0 },
  })
  if kind == "seq" or kind == "choice" or kind == "diff" then
    return { kind, gen_tree(r, ctx, d - 1), gen_tree(r, ctx, d - 1) }
  elseif kind == "not" or kind == "and" then
    return { kind, gen_tree(r, ctx, d - 1) }
  elseif kind == "rep" then return rep_node(r, ctx, d)
  elseif kind == "shaped" then return shaped(r, ctx, d)
  elseif kind == "idiom" then return idiom(r, ctx, d)
  elseif kind == "grammar" then return grammar_node(r, ctx, d)
  elseif kind == "loopref" then
    -- a loop over a rule reference, checked again by the grammar
    local body = { "ref", r:pick(ctx.rules) }
    if r:chance(50) then body = { "choice", body, consumer(r) } end
    return { "rep", body, r:pick({ 0, 1, -1 }) }
  end
  local body = gen_tree(r, ctx, d - 1)
  if kind == "Cg" then
    if r:chance(40) then return { "Cg", body } end
    return { "Cg", body, r:pick(GROUP_NAMES) }
  elseif kind == "Cf" then return { "Cf", body, r:pick(FOLD_NAMES) }
  elseif kind == "Cmt" then return { "Cmt", body, r:pick(MT_NAMES) }
  elseif kind == "div_func" then return { "div_func", body, r:pick(FUNC_NAMES) }
  elseif kind == "div_string" then return { "div_string", body, r:pick(FORMATS) }
  elseif kind == "div_table" then return { "div_table", body, r:pick(TABLE_NAMES) }
  end
  return { kind, body }
end

-- The shapes of the nibble-table scans, of set-headed choice loops
-- (scattered sets, (set + x)^0) and of search rules (P{ p + 1 * V(1) }) are
-- drawn only where gen.scan_idioms is set: the tests of the machine against
-- the oracle set it; the others keep the trees their seeds have always
-- given.
gen.scan_idioms = false

function gen.tree(r, depth)
  if not depth and r:chance(12) then return grammar_node(r, {}, r:int(2, 4)) end
  return gen_tree(r, {}, depth or r:int(1, 4))
end

-- A rule N of a grammar to be memoised split in two, so that the memo has
-- something to find: N = Nm * x + Nm ... (Nm tried again where it ran), and
-- Nm the body of N.
local function retried(r, g, i)
  local name, body = g[2][i][1], g[2][i][2]
  local inner = name .. "m"
  local again = r:pick({ { "ref", inner }, { "seq", { "ref", inner }, { "Cp" } },
                         { "C", { "ref", inner } } })
  g[2][i] = { name, { "choice", { "seq", { "ref", inner }, consumer(r) }, again } }
  g[2][#g[2] + 1] = { inner, body }
  return inner
end

-- Marks random rules of the grammars in t to be memoised (oracle.build then
-- memoises those it can): a grammar's every rule, or some of them, or none;
-- a marked grammar may have rules split (retried) first.  The marks come
-- from an rng of their own, so that the same seed gives the same trees
-- before they are marked.
function gen.mark_memo(r, t)
  for _, slot in ipairs(oracle.child_slots(t)) do gen.mark_memo(r, slot[1][slot[2]]) end
  if t[1] == "grammar" and r:chance(70) then
    local count, split = #t[2], {}
    for i = 1, count do
      if r:chance(40) then split[#split + 1] = retried(r, t, i) end
    end
    if r:chance(40) then
      t.memo = true
    else
      local names = {}
      for _, rule in ipairs(t[2]) do
        if r:chance(50) then names[#names + 1] = rule[1] end
      end
      for _, name in ipairs(split) do
        if r:chance(80) then names[#names + 1] = name end
      end
      t.memo = names
    end
  end
  return t
end

-- Whether a grammar of t memoises at least one rule.
function gen.memoised(t)
  if t[1] == "grammar" and t.memo then
    local names = oracle.memo_names(t)
    if names == nil or #names > 0 then return true end
  end
  for _, slot in ipairs(oracle.child_slots(t)) do
    if gen.memoised(slot[1][slot[2]]) then return true end
  end
  return false
end

-- -- Subjects ------------------------------------------------------------------

local MAXSAMPLE = 40

-- A string that the tree tends to match, made by walking it.
local function sample(t, r, out, genv, depth)
  if #out >= MAXSAMPLE or depth > 12 then return end
  local k = t[1]
  if k == "lit" then out[#out + 1] = t[2]
  elseif k == "any" then
    for _ = 1, t[2] do out[#out + 1] = char(r) end
  elseif k == "set" then
    if #t[2] > 0 then
      local i = r:int(1, #t[2])
      out[#out + 1] = t[2]:sub(i, i)
    end
  elseif k == "range" then
    if #t >= 2 then
      local range = t[r:int(2, #t)]
      local lo, hi = range:byte(1), range:byte(2)
      if lo <= hi then out[#out + 1] = string.char(r:int(lo, hi)) end
    end
  elseif k == "span" then
    local chars = t[2]:match("^[^%z]*")
    if #chars > 0 then
      for _ = 1, r:int(0, 3) do
        local i = r:int(1, #chars)
        out[#out + 1] = chars:sub(i, i)
      end
    end
  elseif k == "seq" then
    sample(t[2], r, out, genv, depth + 1)
    sample(t[3], r, out, genv, depth + 1)
  elseif k == "choice" then
    sample(r:chance(50) and t[2] or t[3], r, out, genv, depth + 1)
  elseif k == "diff" then
    sample(t[2], r, out, genv, depth + 1)
  elseif k == "rep" then
    local n = t[3]
    local times = n >= 0 and n + r:int(0, 2) or r:int(0, -n)
    for _ = 1, times do sample(t[2], r, out, genv, depth + 1) end
  elseif k == "grammar" then
    local env = {}
    for _, rule in ipairs(t[2]) do env[rule[1]] = rule[2] end
    if env[t[3]] then sample(env[t[3]], r, out, env, depth + 1) end
  elseif k == "ref" then
    if genv and genv[t[2]] then sample(genv[t[2]], r, out, genv, depth + 1) end
  elseif oracle.capture_kinds[k] then
    sample(t[2], r, out, genv, depth + 1)
  end
end

local function has_kind(t, kind)
  if t[1] == kind then return true end
  for _, slot in ipairs(oracle.child_slots(t)) do
    if has_kind(slot[1][slot[2]], kind) then return true end
  end
  return false
end

-- A long subject, for capture lists that outgrow their first block, captures
-- of 255 characters or more and counts above 255.  Not for grammars: their
-- recursion depth would reach the limit of pending calls, which the
-- reference does not model.
local function long_subject(r, tree)
  local parts, len = {}, 0
  local want = r:pick({ 254, 255, 256, 257, 299, 300, 301, 600, 601, 1201, r:int(250, 1300) })
  while len < want do
    local out = {}
    sample(tree, r, out, nil, 0)
    local piece = table.concat(out)
    if piece == "" or r:chance(10) then piece = str(r, 1, 5) end
    parts[#parts + 1] = piece
    len = len + #piece
  end
  return table.concat(parts):sub(1, want)
end

function gen.subject(r, tree)
  local s
  if not has_kind(tree, "grammar") and r:chance(has_kind(tree, "rep") and 12 or 3) then
    return long_subject(r, tree)
  end
  if has_kind(tree, "rep") and r:chance(20) then
    -- runs longer than a vector of the machine's scans, ending anywhere
    return str(r, 0, r:pick({ 20, 40, 80 }))
  end
  if r:chance(70) then
    local out = {}
    sample(tree, r, out, nil, 0)
    s = table.concat(out):sub(1, MAXSAMPLE)
    local w = r:int(1, 10)
    if w == 1 and #s > 0 then
      local i = r:int(1, #s)
      s = s:sub(1, i - 1) .. char(r) .. s:sub(i + 1)
    elseif w == 2 and #s > 0 then
      local i = r:int(1, #s)
      s = s:sub(1, i - 1) .. s:sub(i + 1)
    elseif w == 3 then
      s = s .. char(r)
    elseif w == 4 then
      s = char(r) .. s
    end
  else
    s = str(r, 0, 7)
  end
  return s
end

function gen.init(r, subject)
  if r:chance(60) then return 1 end
  local len = #subject
  return r:pick({ 0, -1, -2, -len, -len - 1, -10, 2, 3, len, len + 1, len + 2, 10 })
end

function gen.args(r)
  local w = r:int(1, 10)
  if w <= 8 then return { n = 2, "A1", 20 } end
  if w == 9 then return { n = 0 } end
  return { n = 3, "A1", nil, false }
end

-- -- Cases -------------------------------------------------------------------

local function show_args(args)
  local parts = {}
  for i = 1, args.n do parts[i] = oracle.describe(args[i]) end
  return table.concat(parts, ", ")
end

-- A readable description of a case, as a Lua call.
function gen.show_case(c)
  local extra = c.args.n > 0 and ", " .. show_args(c.args) or ""
  local subject = oracle.quote(c.subject)
  if #c.subject > 100 then
    subject = oracle.quote(c.subject:sub(1, 100)) .. " --[[ the first 100 of "
      .. #c.subject .. " bytes ]]"
  end
  return "match(" .. oracle.show(c.tree) .. ", " .. subject .. ", "
    .. tostring(c.init) .. extra .. ")"
end

-- Cells the library's program for tree t has at least: one per leaf (a
-- literal one per byte), each copy of a repeated body, the sums of the
-- parts.  Rule references count one cell: a grammar may be smaller than its
-- rules inlined.
local function cells_at_least(t)
  local k = t[1]
  if k == "lit" then return math.max(#t[2], 0) end
  if k == "rep" then
    local body = cells_at_least(t[2])
    return t[3] >= 0 and (t[3] + 1) * body or -t[3] * body
  end
  local n = 0
  for _, slot in ipairs(oracle.child_slots(t)) do n = n + cells_at_least(slot[1][slot[2]]) end
  return math.max(n, 1)
end

-- The reference has no limit on the size of a program: for a tree whose
-- program surely runs into the thousands of cells, the library's refusal to
-- build it cannot be judged.
local LARGE_PROGRAM = 2000

local function refused_as_too_big(c, expected, actual)
  return expected.at ~= "build" and not actual.ok and actual.at == "build"
    and actual.err == "pattern too big" and cells_at_least(c.tree) >= LARGE_PROGRAM
end

-- Compares reference and library on one case.  Returns "same", "skip" (the
-- reference cannot tell) or "differ", with the two results.
function gen.compare(quarn, c, pattern)
  local expected = oracle.expect(c.tree, c.subject, c.init, c.args)
  if not expected then return "skip" end
  local actual
  if pattern and expected.at ~= "build" then
    actual = oracle.run_pattern(quarn, pattern, c.subject, c.init, c.args)
  else
    actual = oracle.actual(quarn, c.tree, c.subject, c.init, c.args, expected.at == "build")
  end
  if oracle.same_result(expected, actual) then return "same", expected, actual end
  if refused_as_too_big(c, expected, actual) then return "skip" end
  return "differ", expected, actual
end

-- -- Shrinking -----------------------------------------------------------------

local function size(t)
  local n = 1
  local k = t[1]
  if k == "lit" or k == "set" or k == "span" then n = n + #t[2] end
  if k == "Cc" then n = n + t.n end
  if k == "rep" or k == "any" then n = n + math.abs(t[3] or t[2]) end
  if k == "grammar" then n = n + #t[2] end
  for _, slot in ipairs(oracle.child_slots(t)) do n = n + size(slot[1][slot[2]]) end
  return n
end
gen.size = size

local function copy_node(t)
  local c = {}
  for key, v in pairs(t) do c[key] = v end
  if t[1] == "grammar" then
    c[2] = {}
    for i, rule in ipairs(t[2]) do c[2][i] = { rule[1], rule[2] } end
  end
  return c
end

-- Copies of t with the i-th pattern child replaced by v.
local function with_child(t, i, v)
  local c = copy_node(t)
  local slot = oracle.child_slots(c)[i]
  slot[1][slot[2]] = v
  return c
end

-- t with every reference to rule `name` (outside nested grammars) replaced
-- by `body`.
local function inline(t, name, body)
  if t[1] == "ref" then
    if t[2] == name then return body end
    return t
  end
  if t[1] == "grammar" then return t end
  local c = t
  for i, slot in ipairs(oracle.child_slots(t)) do
    local child = slot[1][slot[2]]
    local new = inline(child, name, body)
    if new ~= child then c = with_child(c, i, new) end
  end
  return c
end

-- Simpler variants of a tree, each differing in one place.
local function variants(t, out)
  out = out or {}
  local k = t[1]
  local slots = oracle.child_slots(t)
  for _, slot in ipairs(slots) do out[#out + 1] = slot[1][slot[2]] end
  if k ~= "true" then out[#out + 1] = { "true" } end
  if k ~= "false" and k ~= "true" then out[#out + 1] = { "false" } end
  if (k == "lit" or k == "set" or k == "span") and #t[2] > 0 then
    out[#out + 1] = { k, t[2]:sub(2) }
    out[#out + 1] = { k, t[2]:sub(1, -2) }
  elseif k == "range" and #t > 1 then
    out[#out + 1] = { "range", unpack(t, 2, #t - 1) }
  elseif k == "rep" then
    for _, n in ipairs({ 0, 1, -1 }) do
      if n ~= t[3] then out[#out + 1] = { "rep", t[2], n } end
    end
  elseif k == "Cc" and t.n > 0 then
    out[#out + 1] = { "Cc", n = t.n - 1, unpack(t, 2, t.n) }
  elseif k == "grammar" then
    for i, rule in ipairs(t[2]) do
      if rule[1] ~= t[3] then
        local c = copy_node(t)
        table.remove(c[2], i)
        out[#out + 1] = c
        -- the rule inlined where it is referenced
        local d = copy_node(c)
        for _, other in ipairs(d[2]) do other[2] = inline(other[2], rule[1], rule[2]) end
        out[#out + 1] = d
      end
    end
    if #t[2] == 1 then out[#out + 1] = t[2][1][2] end
  elseif k == "any" and t[2] ~= 0 then
    out[#out + 1] = { "any", t[2] > 0 and t[2] - 1 or t[2] + 1 }
  end
  for i, slot in ipairs(slots) do
    for _, v in ipairs(variants(slot[1][slot[2]])) do
      out[#out + 1] = with_child(t, i, v)
    end
  end
  return out
end

-- Reduces a case on which reference and library differ to a smaller one on
-- which they still differ.  Returns the smallest case found.
function gen.shrink(quarn, c, budget)
  budget = budget or 3000
  local function bad(cand)
    if budget <= 0 then return false end
    budget = budget - 1
    local ok, verdict = pcall(gen.compare, quarn, cand)
    return ok and verdict == "differ"
  end
  local best = c
  local improved = true
  while improved and budget > 0 do
    improved = false
    local best_size = size(best.tree)
    for _, v in ipairs(variants(best.tree)) do
      if size(v) < best_size then
        local cand = { tree = v, subject = best.subject, init = best.init, args = best.args }
        if bad(cand) then best, improved = cand, true break end
      end
    end
    if not improved then
      local s = best.subject
      local options = {}
      local chunk = math.floor(#s / 2)
      while chunk >= 2 do
        for i = 1, #s - chunk + 1, chunk do
          options[#options + 1] = s:sub(1, i - 1) .. s:sub(i + chunk)
        end
        chunk = math.floor(chunk / 2)
      end
      for i = 1, #s do options[#options + 1] = s:sub(1, i - 1) .. s:sub(i + 1) end
      for i = 1, #s do
        if s:sub(i, i) ~= "a" then options[#options + 1] = s:sub(1, i - 1) .. "a" .. s:sub(i + 1) end
      end
      for _, subject in ipairs(options) do
        local cand = { tree = best.tree, subject = subject, init = best.init, args = best.args }
        if bad(cand) then best, improved = cand, true break end
      end
    end
    if not improved and best.init ~= 1 then
      local cand = { tree = best.tree, subject = best.subject, init = 1, args = best.args }
      if bad(cand) then best, improved = cand, true end
    end
    if not improved and best.args.n > 0 then
      local cand = { tree = best.tree, subject = best.subject, init = best.init, args = { n = 0 } }
      if bad(cand) then best, improved = cand, true end
    end
  end
  return best
end

-- -- The differential loop -------------------------------------------------

gen.SUBJECTS_PER_TREE = 5

-- Runs cases from `seed` until `want` of them have been compared (cases on
-- which the reference cannot tell are skipped and not counted), or until the
-- first difference.  Returns a summary: compared, skipped, trees, and for a
-- difference `failure` = {case, expected, actual, shrunk, shrunk_expected,
-- shrunk_actual, index}.  With opts.memoize (quarn.limits.memoize), the
-- grammars of the trees get memo marks (gen.mark_memo; counted in
-- stats.memoised).
function gen.run(quarn, seed, want, opts)
  opts = opts or {}
  local inner = quarn.C(quarn.P"a" ^ 0) * quarn.Cp()
  oracle.inner_match = function(s, pos) return quarn.match(inner, s, pos) end
  oracle.memoize = opts.memoize
  local r = gen.rng(seed)
  local marks = gen.rng(seed + 1)
  local stats = { seed = seed, compared = 0, skipped = 0, trees = 0, build_errors = 0,
                  memoised = 0 }
  while stats.compared < want do
    local tree = gen.tree(r)
    if opts.memoize then
      gen.mark_memo(marks, tree)
      if gen.memoised(tree) then stats.memoised = stats.memoised + 1 end
    end
    stats.trees = stats.trees + 1
    local pattern = oracle.try_build(quarn, tree)
    local ok_build = pattern ~= nil
    if not ok_build then
      stats.build_errors = stats.build_errors + 1
      pattern = nil
    end
    for _ = 1, gen.SUBJECTS_PER_TREE do
      local subject = gen.subject(r, tree)
      local c = { tree = tree, subject = subject, init = gen.init(r, subject), args = gen.args(r) }
      if opts.trace then io.stderr:write(gen.show_case(c), "\n") end
      local verdict, expected, actual
      if ok_build then
        verdict, expected, actual = gen.compare(quarn, c, pattern)
      else
        verdict, expected, actual = gen.compare(quarn, c)
      end
      if verdict == "skip" then
        stats.skipped = stats.skipped + 1
      else
        stats.compared = stats.compared + 1
        if verdict == "differ" then
          local shrunk = gen.shrink(quarn, c)
          local _, se, sa = gen.compare(quarn, shrunk)
          stats.failure = {
            case = c, expected = expected, actual = actual, index = stats.compared,
            shrunk = shrunk, shrunk_expected = se, shrunk_actual = sa,
          }
          return stats
        end
      end
      if not ok_build then break end   -- one comparison of the construction error is enough
    end
  end
  return stats
end

-- A report of a summary's first difference.
function gen.report(stats)
  local f = stats.failure
  if not f then
    return string.format("seed %d: %d pairs compared, %d skipped, no difference",
      stats.seed, stats.compared, stats.skipped)
  end
  local lines = {
    string.format("seed %d: difference at compared pair %d", stats.seed, f.index),
    "  case:      " .. gen.show_case(f.case),
    "  reference: " .. oracle.show_result(f.expected),
    "  library:   " .. oracle.show_result(f.actual),
    "  shrunk:    " .. gen.show_case(f.shrunk),
    "  reference: " .. (f.shrunk_expected and oracle.show_result(f.shrunk_expected) or "?"),
    "  library:   " .. (f.shrunk_actual and oracle.show_result(f.shrunk_actual) or "?"),
    "  (F = oracle.funcs, T = oracle.tables, K = oracle.consts)",
  }
  return table.concat(lines, "\n")
end

return gen
