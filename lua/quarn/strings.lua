-- quarn.strings: the verbs of Lua's string library (find, match, gmatch,
-- gsub) and split and count, over quarn patterns.  A string given as a
-- pattern stands for that literal text.  Results, empty-match rules and
-- starting positions follow Lua 5.1's string functions.
--
-- Each verb runs patterns built once per pattern from its argument and kept
-- in weakly keyed caches; the search for the next match is part of those
-- patterns, not a loop over positions in Lua.
-- Tested by tests/strings_test.lua.

-- The library, and the errors about arguments, raised at the verb's caller
-- past every function of this file.
local companion = require "quarn.companion"
companion.enroll()
local quarn = companion.quarn
local raise, argerror, typeerror = companion.raise, companion.argerror, companion.typeerror
local loops = companion.loops

local P, V, C, Cb, Cc, Cg, Cp, Cs, Ct =
  quarn.P, quarn.V, quarn.C, quarn.Cb, quarn.Cc, quarn.Cg, quarn.Cp, quarn.Cs, quarn.Ct
local qmatch, qtype = quarn.match, quarn.type

local type, error, pcall, tostring, tonumber, setmetatable, getmetatable, next, select =
  type, error, pcall, tostring, tonumber, setmetatable, getmetatable, next, select
local floor, ceil = math.floor, math.ceil
local sub, find, byte = string.sub, string.find, string.byte
local concat = table.concat
local unpack = unpack or table.unpack

local strings = {}

-- -- Arguments ---------------------------------------------------------------

-- Errors that the library raises while a verb runs its patterns come
-- through pcall without a position; they are raised again at the verb's
-- caller, as Lua's own functions place theirs.  So are errors placed in
-- this file: LuaJIT places an error of a C function (a yield across the
-- verb, a replacement such as string.rep refusing its arguments) at the
-- nearest Lua function, which is one of this file's, where Lua 5.1 gives
-- none.  Errors that carry another position (those of the script's own
-- functions) and error values other than strings pass unchanged.
local here_at = debug.getinfo(1, "S").short_src .. ":"

local function relay(ok, ...)
  if ok then return ... end
  local msg = ...
  if type(msg) == "string" then
    if sub(msg, 1, #here_at) == here_at then
      local _, _, text = find(msg, "^%d+: (.*)", #here_at + 1)
      if text then raise(text) end
    elseif not find(msg, "^[^\n]-:%d+: ") then
      raise(msg)
    end
  end
  error(msg, 0)
end

-- match(x, s, init), its errors relayed.  Exactly three arguments: an
-- argument capture in a pattern given to a verb finds no extra argument, as
-- in a match of that pattern alone.
local function run(x, s, init)
  return relay(pcall(qmatch, x, s, init))
end

-- A subject: a string, or a number in its string form (as Lua converts it).
local function check_subject(fname, s)
  local t = type(s)
  if t == "string" then return s end
  if t == "number" then return tostring(s) end
  typeerror(fname, 1, "string", s)
end

-- An integer argument: a number or a numeric string, truncated towards zero
-- like lua_tointeger; `default` when the argument is nil.
local function check_integer(fname, n, v, default)
  if v == nil then return default end
  local x = tonumber(v)
  if x == nil then typeerror(fname, n, "number", v) end
  if x ~= x then return 0 end
  if x >= 0 then return floor(x) end
  return ceil(x)
end

-- The 1-based position where a search starts, from `init` as Lua 5.1's
-- find and match read it: negative counts from the end, and the result is
-- clamped to the subject (#s + 1 is the end).
local function start_position(init, len)
  if init < 0 then init = len + init + 1 end
  if init < 1 then return 1 end
  if init > len + 1 then return len + 1 end
  return init
end

-- The start of a search from the verb's init argument.  A positive integer
-- goes to the library as it is (match reads one past the end as the end,
-- as Lua does); every other value is read and clamped as above.
local function search_start(fname, init, s)
  if type(init) == "number" and init >= 1 and init % 1 == 0 then return init end
  return start_position(check_integer(fname, 3, init, 1), #s)
end

-- -- Per-pattern records ----------------------------------------------------
--
-- A record holds the patterns that the verbs build from one pattern, each
-- made the first time a verb needs it.  Records of patterns are weakly
-- keyed by the pattern.  Lua 5.1 has no ephemerons: a value that refers to
-- its own key keeps the key alive for ever, so a record never refers to its
-- pattern (the patterns built from it copy its program and do not keep the
-- pattern object); the verbs pass the pattern along instead.  But the
-- patterns built from it also copy its values: a function or a table among
-- them may refer to the pattern (a match-time capture that calls the verbs
-- with it again), and the record with them.  Such a pattern's record is
-- held weakly too, until the next collection, and is built again after it.
-- Literal strings get records of their own, weakly valued, since strings
-- are never removed from weakly keyed tables.  An anchored pattern keeps
-- its record itself.

local WEAK_VALUES = { __mode = "v" }
local pattern_records = setmetatable({}, { __mode = "k" })
local passing_records = setmetatable({}, { __mode = "kv" })
local literal_records = setmetatable({}, WEAK_VALUES)

-- Whether the values of a pattern (its environment table) are all strings,
-- numbers and booleans, none of which can refer to anything.
local getfenv, pairs = debug.getfenv, pairs
local function holds_plain_values(p)
  for _, v in pairs(getfenv(p)) do
    local t = type(v)
    if t ~= "string" and t ~= "number" and t ~= "boolean" then return false end
  end
  return true
end

-- An anchored pattern: matched only at the starting position, as a pattern
-- beginning with '^' in Lua.
local Anchored = {}
Anchored.__index = Anchored

-- The record and the quarn pattern of a pattern argument.  A record's
-- `base` is the pattern that it is built from when that is not the key
-- itself: the P of a literal, the pattern inside an anchored one.
local function lookup(fname, n, p)
  local r = pattern_records[p] or passing_records[p]
  if r ~= nil then return r, r.base or p end
  if type(p) == "string" then
    r = literal_records[p]
    if r == nil then
      -- A literal is a pattern of a cell per character: one too long for
      -- the library's limit is refused where the verb is called.
      local ok, base = pcall(P, p)
      if not ok then raise(base) end
      r = { base = base, literal = true, text = p }
      literal_records[p] = r
    end
    return r, r.base
  end
  if qtype(p) == "pattern" then
    r = {}
    if holds_plain_values(p) then pattern_records[p] = r else passing_records[p] = r end
    return r, p
  end
  if getmetatable(p) ~= Anchored then typeerror(fname, n, "pattern or string", p) end
  r = p.record
  if r == nil then
    r = { anchored = true, literal = p.literal, text = p.text, base = p.pattern }
    p.record = r
  end
  return r, r.base
end

-- Whether p may match the empty string somewhere.  A repetition of p is
-- refused exactly when some path through p can end without consuming, so
-- building one answers the question; a refusal for any other reason (p too
-- big to repeat) also takes the general path, which needs no repetition.
-- The check of a repetition's body does not follow the paths through a
-- match-time capture, which may match the empty string whatever p's form:
-- a pattern with one takes the general path too.
local function may_match_empty(r, pat)
  local e = r.empty
  if e == nil then
    e = loops.shape(pat) or not pcall(function() return pat ^ 0 end)
    r.empty = e
  end
  return e
end

-- Whether p has no capture: its one value is then its matched text, as a
-- literal's is.
local function captures_nothing(r, pat)
  local none = r.plain
  if none == nil then
    local _, captures = loops.shape(pat)
    none = not captures
    r.plain = none
  end
  return none
end

-- The group that carries a pattern's values past the positions that
-- surround them: a back reference to it yields them after both positions.
local GROUP = "\0quarn.strings"

-- The characters before the next match of pat: a repetition of (1 - pat),
-- which the library runs as a scan when pat begins with a few known
-- characters.
local function skip_of(r, pat)
  local skip = r.skip
  if skip == nil then
    skip = (1 - pat)^0
    r.skip = skip
  end
  return skip
end

-- x, which begins with pat, at the first position where pat matches, or
-- only at the start when the record is anchored: the skip, then x, which
-- tries pat once more where the skip stopped.  A pattern too big to be
-- copied twice searches with a grammar instead, whose second alternative
-- moves one character ahead by a tail call.
local function searcher(r, pat, x)
  if r.anchored then return x end
  local ok, found = pcall(function() return skip_of(r, pat) * x end)
  if ok then return found end
  return P{ x + 1 * V(1) }
end

-- Start, position after the match, then the values of the pattern's
-- captures or its whole match.
local function step_pattern(r, pat)
  local x = r.step
  if x == nil then
    x = searcher(r, pat, Cp() * Cg(pat, GROUP) * Cp() * Cb(GROUP))
    r.step = x
  end
  return x
end

-- Start and position after the match; the captures are not evaluated.
local function span_pattern(r, pat)
  local x = r.span
  if x == nil then
    x = searcher(r, pat, Cp() * Cg(pat, GROUP) * Cp())
    r.span = x
  end
  return x
end

-- -- find and match ----------------------------------------------------------

-- The start, the values of pat's captures, a MARK and the position after
-- the match.  No group carries the values past the second position: the
-- results are put in find's order in Lua, and the MARK tells where the
-- values end without counting them.
local MARK = {}

local function find_pattern(r, pat)
  local x = r.find
  if x == nil then
    x = searcher(r, pat, Cp() * pat * Cc(MARK) * Cp())
    r.find = x
  end
  return x
end

-- The searches of find for the patterns and literals that it has met, for
-- calls whose subject is a string and whose init, when given, is a number of
-- at least 1: match reads such an init as find does (truncated and clamped
-- to the end).  A literal's search is the skip over the characters before
-- its first match: where the skip stops short of the end, the literal
-- follows.  It runs without pcall: it calls no function of the script's and
-- raises no error of the library's, so there is nothing to relay.
local literal_finds = setmetatable({}, { __mode = "v" })
local pattern_finds = setmetatable({}, { __mode = "kv" })

-- The state of the loops of finds, in upvalues, which the hot path reads
-- faster than the fields of a table.
--
-- The subject of the last find that found a match, and the position after
-- that match: a loop of finds passes them again and again, and comparing
-- them costs less than asking for their types.  NONE stands for no subject
-- (nil would let a nil subject through).
--
-- A loop of finds of a literal over a long subject, each find starting
-- where the last match ended, gets its matches found ahead a chunk at a
-- time: `ahead` holds, from index ahead_k + 1, the starts of the matches of
-- the literal whose search is `ahead_x` in `ahead_subject`, from position
-- `ahead_init` on.  A literal calls nothing of the script's, so finding its
-- matches early changes nothing but the time; a short subject has too few
-- matches to pay for a chunk.
local NONE = {}
local AHEAD, LONG_SUBJECT = 64, 4096
local last_subject, next_init
local ahead_subject, ahead_x, ahead_init, ahead, ahead_k, ahead_n

-- Forgets every loop: a find that finds nothing (the end of a loop) calls
-- it, so that at most the subject of a loop left early stays alive here,
-- until the next loop ends.  This is the one place that clears the state:
-- a field added to it is cleared here with the others.
local function forget_loops()
  last_subject, next_init = NONE, nil
  ahead_subject, ahead_x, ahead_init, ahead, ahead_k, ahead_n = NONE, nil, nil, nil, 0, 0
end
forget_loops()

-- The patterns that find a chunk, by the search of the literal; false for
-- a literal too long to be copied AHEAD times, whose loops search one match
-- at a time.
local ahead_patterns = setmetatable({}, { __mode = "k" })

local find_otherwise

local function find_ahead(s, p, x, init)
  if ahead_k >= ahead_n or x ~= ahead_x then
    local chunk = ahead_patterns[x]
    if chunk == nil then
      local ok, built = pcall(function() return Ct((x * Cp() * p)^-AHEAD) end)
      chunk = ok and built
      ahead_patterns[x] = chunk
    end
    if not chunk then
      forget_loops()
      return find_otherwise(s, p, init)
    end
    ahead, ahead_x = qmatch(chunk, s, init), x
    ahead_k, ahead_n = 0, #ahead
    if ahead_n == 0 then
      forget_loops()
      return nil
    end
  end
  ahead_k = ahead_k + 1
  local start = ahead[ahead_k]
  local stop = start + #p
  last_subject, next_init, ahead_init = s, stop, stop
  return start, stop - 1
end

-- find's results from those of its search: start, end, then the values.
-- The first two cases, no value and one, need no count.
local function found(s, ok, start, a, b, ...)
  if not ok then return relay(ok, start, a, b, ...) end
  if start == nil then
    forget_loops()
    return nil
  end
  if a == MARK then
    last_subject, next_init = s, b
    return start, b - 1
  end
  if b == MARK then
    local stop = ...
    last_subject, next_init = s, stop
    return start, stop - 1, a
  end
  local t = { a, b, ... }
  local n = select("#", ...) + 2
  last_subject, next_init = s, t[n]
  return start, t[n] - 1, unpack(t, 1, n - 2)
end

-- find(s, p [, init]): start and end of the first match at or after init,
-- then the values of p's captures.  An init of 1, where most loops start,
-- passes before its type is asked.  Under Lua 5.1 the calls of a literal
-- already met on a short subject take a shorter way in C (strings.find
-- below); this is the way of every other call.
function find_otherwise(s, p, init)
  if (s == last_subject or type(s) == "string")
      and (init == next_init or init == nil or init == 1
           or (type(init) == "number" and init >= 1 and init < 2^53)) then
    local x = literal_finds[p]
    if x ~= nil then
      if init == ahead_init and s == ahead_subject then return find_ahead(s, p, x, init) end
      local start = qmatch(x, s, init)
      local len = #s
      if start > len then
        forget_loops()
        return nil
      end
      local stop = start + #p
      last_subject, next_init = s, stop
      if len >= LONG_SUBJECT then
        ahead_subject, ahead_init, ahead_n = s, stop, 0
      end
      return start, stop - 1
    end
    x = pattern_finds[p]
    if x ~= nil then return found(s, pcall(qmatch, x, s, init)) end
  end
  s = check_subject("find", s)
  local r, pat = lookup("find", 2, p)
  if init ~= nil then init = search_start("find", init, s) end
  local x = find_pattern(r, pat)
  if type(p) ~= "string" then
    pattern_finds[p] = x
  elseif p ~= "" then
    literal_finds[p] = skip_of(r, pat)
  end
  return found(s, pcall(qmatch, x, s, init))
end

-- LuaJIT compiles the Lua way into the loop that calls it, where a C
-- function would stop the compiled code: there it is the way of every call.
if rawget(_G, "jit") then
  strings.find = find_otherwise
else
  strings.find = loops.finder(literal_finds, find_otherwise)
  companion.enroll_function(strings.find)
end

-- The search of match for each pattern or literal seen lately: a pattern
-- keeps it in its record as long as the pattern lives, a literal's goes
-- with its record.  A call without init that finds it there takes the short
-- way.
local match_searchers = setmetatable({}, { __mode = "kv" })

local function match_searcher(r, pat)
  local x = r.match
  if x == nil then
    x = searcher(r, pat, Cg(pat))
    r.match = x
  end
  return x
end

-- The results of match on the short way; a subject of the wrong type is
-- found out only when the library refuses it.
local function relay_match(s, ok, ...)
  if ok then return ... end
  check_subject("match", s)
  return relay(ok, ...)
end

-- The searches of the literals and of the patterns whose values are all
-- plain (held in pattern_records), which call nothing of the script's: the
-- short way in C runs them with no protected call (errors of the library
-- raised there are placed at the caller's line).
local plain_match_searchers = setmetatable({}, { __mode = "kv" })

-- match(s, p [, init]): the values of p's captures in the first match at or
-- after init, or the matched text when p has no captures.  Under Lua 5.1
-- the calls without init of a literal or a plain pattern already met take a
-- shorter way in C (strings.match below); this is the way of every other
-- call.
local function match_otherwise(s, p, init)
  local x = match_searchers[p]
  if x ~= nil and init == nil then return relay_match(s, pcall(qmatch, x, s)) end
  s = check_subject("match", s)
  local r, pat = lookup("match", 2, p)
  if init ~= nil then init = search_start("match", init, s) end
  x = match_searcher(r, pat)
  match_searchers[p] = x
  if r.literal or pattern_records[p] == r then plain_match_searchers[p] = x end
  return relay(pcall(qmatch, x, s, init))
end

-- As for find: LuaJIT compiles the Lua way into the calling loop.
if rawget(_G, "jit") then
  strings.match = match_otherwise
else
  strings.match = loops.matcher(plain_match_searchers, match_otherwise)
  companion.enroll_function(strings.match)
end

-- -- gmatch ------------------------------------------------------------------

-- Chunk sizes: the first chunks are small, so that a loop that stops early
-- does little work ahead of it; later ones are large, so that the cost of a
-- call of match spreads over many matches.
local CHUNKS = { 4, 32, 256 }

-- A pattern that finds up to n further matches at once: a table of their
-- values, then the position after the last match.  A literal or a pattern
-- without captures yields its matched text as its only value, so the table
-- has no holes and its length counts the matches.  For a pattern, a MARK follows each
-- match's values, so that they are told apart however many there are, and
-- an END follows the last match: nil values leave holes in the table, and
-- the length of a table with holes may be any of its borders, so nothing
-- here asks for it.  nil when the pattern would be too big.
local END = {}

local function chunk_pattern(r, pat, i)
  local chunks = r.chunks
  if chunks == nil then
    chunks = {}
    r.chunks = chunks
  end
  local x = chunks[i]
  if x == nil then
    local ok, built = pcall(function()
      if r.literal or captures_nothing(r, pat) then
        return Ct((searcher(r, pat, C(pat)))^-CHUNKS[i]) * Cp()
      end
      return Ct((searcher(r, pat, Cg(pat) * Cc(MARK)))^-CHUNKS[i] * Cc(END)) * Cp()
    end)
    x = ok and built or false
    chunks[i] = x
  end
  return x or nil
end

-- The next chunk of matches from pos on, at the next size up (or the
-- largest that a pattern of this size allows): the table and the position
-- after it.
local function next_chunk(r, pat, s, pos, level)
  level = level < #CHUNKS and level + 1 or level
  local x = chunk_pattern(r, pat, level)
  while x == nil do
    level = level - 1
    x = chunk_pattern(r, pat, level)
  end
  local values, after = run(x, s, pos)
  return values, after, level
end

-- Iterates the matches of a literal or a pattern without captures, a chunk
-- at a time.
local function gmatch_text_chunks(s, r, pat)
  local values, n, k = {}, 0, 1
  local pos, level, finished = 1, 0, false
  if not rawget(_G, "jit") then
    -- Under Lua 5.1 the iterator is a function in C, which costs less to
    -- call than a Lua function (LuaJIT compiles this one into the loop);
    -- it asks here for each chunk.
    local iterator = loops.texts(function()
      values, pos, level = next_chunk(r, pat, s, pos, level)
      return values, #values
    end)
    companion.enroll_function(iterator)
    return iterator
  end
  return function()
    if k > n then
      if finished then return nil end
      values, pos, level = next_chunk(r, pat, s, pos, level)
      n, k = #values, 1
      finished = n == 0
      if finished then return nil end
    end
    k = k + 1
    return values[k - 1]
  end
end

-- Iterates the matches of a pattern that may match the empty string (or an
-- anchored one), found a chunk at a time by a loop in C: each entry of a
-- chunk is the number of a match's values, then the values.
local function gmatch_steps(s, x, anchored)
  local values, k, n, pos, level = {}, 1, 0, 1, 0
  return function()
    if k > n then
      if pos == nil then return nil end
      level = level < #CHUNKS and level + 1 or level
      values, n, pos = relay(pcall(loops.gmatch, x, s, pos, CHUNKS[level], anchored))
      k = 1
      if n == 0 then return nil end
    end
    local c = values[k]
    if c == 1 then
      k = k + 2
      return values[k - 1]
    end
    local first = k + 1
    k = first + c
    return unpack(values, first, k - 1)
  end
end

-- Iterates the matches of a pattern that always consumes, a chunk at a
-- time.  The iterator's first test is the common case: one value, then a
-- MARK.  Every match has at least one value (a group of captures that
-- yield none yields the match), so an END where a match would begin is
-- the end of the chunk.
local function gmatch_chunks(s, r, pat)
  local values, k = { END }, 1
  local pos, level, finished = 1, 0, false
  -- The values of a match that has several, or the first match of the next
  -- chunk.
  local function rest()
    if values[k] == END then
      if finished then return nil end
      values, pos, level = next_chunk(r, pat, s, pos, level)
      k = 1
      finished = values[1] == END
      if finished then return nil end
    end
    local first, last = k, k
    while values[last + 1] ~= MARK do last = last + 1 end
    k = last + 2
    return unpack(values, first, last)
  end
  return function()
    local v = values[k]
    if values[k + 1] == MARK then
      k = k + 2
      return v
    end
    return rest()
  end
end

-- gmatch(s, p): an iterator over the matches of p, yielding the values of
-- its captures or the matched text.  After an empty match the next search
-- starts one character further on.  The matches are found a chunk at a
-- time, so captures that call functions may run a few matches ahead of the
-- loop.
function strings.gmatch(s, p)
  s = check_subject("gmatch", s)
  local r, pat = lookup("gmatch", 2, p)
  if not r.anchored and not may_match_empty(r, pat) and chunk_pattern(r, pat, 1) then
    if r.literal or captures_nothing(r, pat) then return gmatch_text_chunks(s, r, pat) end
    return gmatch_chunks(s, r, pat)
  end
  return gmatch_steps(s, step_pattern(r, pat), r.anchored)
end

-- -- count -------------------------------------------------------------------

-- The number of matches of a pattern that always consumes, a chunk at a
-- time (256 matches, or 16 for a pattern too big for 256 copies): a
-- bounded repetition of the search followed by one more search matches
-- exactly that many or fails, since a repetition gives nothing back, and
-- yields only the position after them (p's captures are in a named group,
-- which yields no value), so a chunk makes no value per match.  Fewer
-- matches than a chunk are counted in a table of a value for each: the
-- position of a literal's matches, an empty string for a pattern's (a
-- string capture whose format names no capture does not evaluate p's
-- captures).  A pattern too big for a chunk counts all its matches in the
-- table.

local COUNT_CHUNKS = { 256, 16 }

local function count_patterns(r, pat)
  local x = { rest = Ct(searcher(r, pat, r.literal and Cp() * pat or pat / "")^0) }
  for _, size in ipairs(COUNT_CHUNKS) do
    local ok, chunk = pcall(function()
      local one = searcher(r, pat, pat)
      return Cg(one^-(size - 1) * one, GROUP) * Cp()
    end)
    if ok then
      x.chunk, x.size = chunk, size
      break
    end
  end
  return x
end

local function count_matches(r, pat, s)
  local x = r.count
  if x == nil then
    x = count_patterns(r, pat)
    r.count = x
  end
  local n, pos, chunk, size = 0, 1, x.chunk, x.size
  if chunk ~= nil then
    while true do
      local stop = run(chunk, s, pos)
      if stop == nil then break end
      n, pos = n + size, stop
    end
  end
  return n + #run(x.rest, s, pos)
end

-- count(s, p): the number of matches that gmatch would yield.
function strings.count(s, p)
  s = check_subject("count", s)
  local r, pat = lookup("count", 2, p)
  if not r.anchored and not may_match_empty(r, pat) then return count_matches(r, pat, s) end
  return relay(pcall(loops.count, span_pattern(r, pat), s, 1, r.anchored))
end

-- -- gsub --------------------------------------------------------------------

-- What a replacement string writes for one match, read as Lua's gsub reads
-- it: the number of bytes it writes itself (a '%' before anything but a
-- digit writes that character, a '%' at the very end a zero byte), how many
-- times it names the whole match (%0) and the first capture (%1), and the
-- highest digit it names (-1 for none).
local function read_replacement(repl)
  local bytes, whole, first, top = 0, 0, 0, -1
  local i, len = 1, #repl
  while i <= len do
    local j = find(repl, "%", i, true)
    if j == nil then
      bytes = bytes + len - i + 1
      break
    end
    bytes = bytes + j - i
    local c = byte(repl, j + 1)
    if c ~= nil and c >= 48 and c <= 57 then
      local d = c - 48
      if d == 0 then whole = whole + 1 elseif d == 1 then first = first + 1 end
      if d > top then top = d end
    else
      bytes = bytes + 1
    end
    i = j + 2
  end
  return bytes, whole, first, top
end

-- How much each replacement by a string changes the length of the subject,
-- when that is the same for every match (nil otherwise): for a literal,
-- whose matches and first capture are its text; for a pattern, when the
-- string names the whole match once and no capture.
local function length_change(r, bytes, whole, first, top)
  if r.literal then
    if top > 1 then return nil end
    return bytes + (whole + first - 1) * #r.text
  end
  if top == 0 and whole == 1 then return bytes end
  return nil
end

-- Replacement by a function or a table: each match calls one of the
-- functions below, which adds it to `counted` and makes its replacement
-- from `current` (the function or table of the gsub in progress), and the
-- result replaces the match unless it is false or nil.  Both are saved and
-- restored around every run (with_replacement), so that a replacement
-- function may call gsub again.  The patterns do not depend on the
-- replacement, so each pattern has one of each kind.  The function is
-- called through a local named repl, as gsub names the argument: that is
-- the name that a C function's argument errors show ("bad argument #2 to
-- 'repl'").  A table is indexed by the first value (or the matched text).
local current, counted = nil, 0

local function call_current(...)
  counted = counted + 1
  local repl = current
  local v = repl(...)
  if v then return v end
end

-- The same for a pattern without captures, whose one value is its matched
-- text: a call without varargs costs less.
local function call_current_on_text(text)
  counted = counted + 1
  local repl = current
  local v = repl(text)
  if v then return v end
end

local function index_current(key)
  counted = counted + 1
  local v = current[key]
  if v then return v end
end

local function restore_replacement(saved, saved_count, ok, ...)
  current, counted = saved, saved_count
  return relay(ok, ...)
end

-- f(...) protected, with `current` set to repl (nil for a string), its
-- errors relayed.
local function with_replacement(repl, f, ...)
  local saved, saved_count = current, counted
  current, counted = repl, 0
  return restore_replacement(saved, saved_count, pcall(f, ...))
end

-- The pattern that yields the replacement of one match of pat, for a
-- replacement one match at a time.  For a string: %0 and the text of a
-- literal (which has no captures) are text slots of a string capture, and
-- so is every capture of pat; an anonymous group yields pat's values or,
-- when it has none, its whole match, which is what %1 stands for in a
-- replacement that names no capture above it.  Otherwise pat's values go
-- to a function of this module, which replaces by `current`.
local function replacement(r, pat, kind, repl)
  if kind == "string" then
    local _, _, _, top = read_replacement(repl)
    if top <= 0 or top >= 2 then return pat / repl end
    if r.literal then return C(pat) / repl end
    return Cg(pat) / repl
  elseif kind == "query" then
    return pat / repl
  elseif kind == "function" then
    return pat / (captures_nothing(r, pat) and call_current_on_text or call_current)
  end
  return pat / index_current
end

-- Whether a table can serve as a query capture: no metatable, and no false
-- among the first entries (a larger table is looked up from Lua instead),
-- since a query capture would take false for a replacement.
local function plain_table(t, budget)
  if getmetatable(t) ~= nil then return false end
  local k, v = next(t)
  while k ~= nil do
    if v == false or budget <= 0 then return false end
    budget = budget - 1
    k, v = next(t, k)
  end
  return true
end

-- The cache of a record's patterns for one kind of replacement.  A query
-- capture keeps its table among its values, and the table may refer to the
-- pattern: the cache of queries is held weakly (until the next collection),
-- lest it keep the pattern alive through its record.
local function replacement_cache(r, kind)
  if kind ~= "query" then return r[kind] end
  local holder = r.query
  return holder and holder[1]
end

local function keep_replacement_cache(r, kind, cache)
  if kind ~= "query" then
    r[kind] = cache
  else
    r.query = setmetatable({ cache }, WEAK_VALUES)
  end
end

-- Patterns for one replacement: the step that finds the next match and its
-- replacement, and, for a string or a query when pat always consumes, the
-- substitution over the whole subject.  Strings are kept by their text (up
-- to 32 of them per pattern), the last table used as a query by the table,
-- the other kinds once.
local function gsub_patterns(r, pat, kind, repl)
  local cache = replacement_cache(r, kind)
  if cache == nil or (kind == "query" and cache.table ~= repl) then
    cache = { table = kind == "query" and repl or nil }
    keep_replacement_cache(r, kind, cache)
  end
  local key = kind == "string" and repl or 1
  local x = cache[key]
  if x == nil then
    if kind == "string" and (cache.size or 0) >= 32 then
      cache = { size = 0 }
      keep_replacement_cache(r, kind, cache)
    end
    local value = replacement(r, pat, kind, repl)
    x = { value = value, step = searcher(r, pat, Cp() * value * Cp()) }
    if (kind == "string" or kind == "query") and not r.anchored and not may_match_empty(r, pat) then
      x.whole = Cs((value + 1)^0)
    end
    cache[key] = x
    cache.size = (cache.size or 0) + 1
  end
  return x
end

-- A one-pass substitution by a function or a table, which counts its
-- matches as it calls the replacement.
local function run_counting(r, pat, kind, repl, s)
  local name = "counted_" .. kind
  local x = r[name]
  if x == nil then
    x = Cs((replacement(r, pat, kind) + 1)^0)
    r[name] = x
  end
  local saved, saved_count = current, counted
  current, counted = repl, 0
  local ok, result = pcall(qmatch, x, s)
  local n = counted
  current, counted = saved, saved_count
  return relay(ok, result), n
end

-- The replacement loop of Lua 5.1's gsub, one match at a time from init
-- on (the result is the text from there), run in C: used when p may match
-- the empty string, for anchored patterns, and for the last matches of a
-- substitution a chunk at a time.  x yields the start, the replacement
-- (none keeps the match) and the position after the match.
-- repl is the function or table that x replaces by, nil for a string.
local function gsub_steps(s, x, repl, max, anchored, init)
  return with_replacement(repl, loops.gsub, x, s, init, max, anchored)
end

-- A substitution over the whole subject by a string or by a table that a
-- query capture can serve, when pat always consumes: one pass when the
-- lengths tell the count, else a count first (which needs no captures and
-- costs less than a Lua call per match; with no match the subject is the
-- result), then the substitution.
local function gsub_whole(r, pat, kind, repl, s)
  local x = gsub_patterns(r, pat, kind, repl).whole
  if kind == "string" then
    local change = length_change(r, read_replacement(repl))
    if change ~= nil and change ~= 0 then
      local result = run(x, s, 1)
      return result, (#result - #s) / change
    end
  end
  local count = count_matches(r, pat, s)
  if count == 0 then return s, 0 end
  return run(x, s, 1), count
end

-- A substitution a chunk of matches at a time, when pat always consumes:
-- for a limited number of matches, and for a long subject, where a single
-- pass would record the captures of every match before it evaluates any
-- (at one match per byte of 100 MB, more than LuaJIT lets a userdata
-- hold).  A chunk replaces exactly `size` matches or fails, since a bounded
-- repetition gives nothing back, so the chunks need no count; the last
-- matches, fewer than a chunk, are replaced one at a time.
local LONG_GSUB = 2^20
local GSUB_CHUNKS = { 256, 16 }

-- The chunk that replaces `value` (a replacement of one match of pat),
-- kept in `holder`, the patterns of the replacement (those of a function or
-- a table make their replacements from `current`).
local function gsub_chunk(r, pat, holder, value)
  if holder.chunk == nil then
    holder.chunk = false
    for _, size in ipairs(GSUB_CHUNKS) do
      local ok, built = pcall(function()
        local one = searcher(r, pat, value)
        return Cs(one^-(size - 1) * one) * Cp()
      end)
      if ok then
        holder.chunk, holder.size = built, size
        break
      end
    end
  end
  return holder.chunk, holder.size
end

-- One chunk from pos: its text and the position after it, or nil when
-- fewer matches than a chunk are left.  repl as for gsub_steps.
local function run_chunk(chunk, s, pos, repl)
  if repl == nil then return run(chunk, s, pos) end
  return with_replacement(repl, qmatch, chunk, s, pos)
end

local function gsub_chunks(r, pat, kind, repl, s, max)
  if kind == "table" and plain_table(repl, 64) then kind = "query" end
  local x = gsub_patterns(r, pat, kind, repl)
  local chunk, size = gsub_chunk(r, pat, x, x.value)
  local current_repl = (kind == "function" or kind == "table") and repl or nil
  local done, k, n, pos = {}, 0, 0, 1
  while chunk and max - n >= size do
    local text, after = run_chunk(chunk, s, pos, current_repl)
    if text == nil then break end
    k = k + 1; done[k] = text
    n, pos = n + size, after
  end
  local rest, m = gsub_steps(s, x.step, current_repl, max - n, false, pos)
  done[k + 1] = rest
  return concat(done, "", 1, k + 1), n + m
end

-- The text that replaces every match of a literal: the string repl read
-- as gsub reads it, with %0 and %1 standing for the literal; nil when repl
-- names a capture above %1, which is an error of the first match.
local function literal_replacement(r, repl)
  local _, _, _, top = read_replacement(repl)
  if top > 1 then return nil end
  return (repl:gsub("%%(.?)", function(c)
    if c == "0" or c == "1" then return r.text end
    if c == "" then return "\0" end
    return c
  end))
end

-- gsub(s, p, repl [, n]): s with every match of p (at most n) replaced by
-- repl, and the number of matches replaced.  repl is a string in which %0 is
-- the match, %1 to %9 the values of the captures (%1 the match when there
-- are none) and %% a '%'; or a table indexed by the first value; or a
-- function called with the values.  A false or nil replacement keeps the
-- match.
function strings.gsub(s, p, repl, n)
  s = check_subject("gsub", s)
  local r, pat = lookup("gsub", 2, p)
  local kind = type(repl)
  if kind == "number" then
    repl, kind = tostring(repl), "string"
  elseif kind ~= "string" and kind ~= "table" and kind ~= "function" then
    argerror("gsub", 3, "string/function/table expected")
  end
  local max = check_integer("gsub", 4, n, nil)
  if kind == "string" and r.literal and not r.anchored and r.text ~= "" then
    local text = literal_replacement(r, repl)
    if text then return loops.replace(s, r.text, text, max or #s + 1) end
  end
  if not r.anchored and not may_match_empty(r, pat) then
    if (max ~= nil and max < #s) or #s >= LONG_GSUB then
      return gsub_chunks(r, pat, kind, repl, s, max or #s + 1)
    end
    if kind == "string" then return gsub_whole(r, pat, kind, repl, s) end
    if kind == "table" and plain_table(repl, #s + 64) then
      return gsub_whole(r, pat, "query", repl, s)
    end
    return run_counting(r, pat, kind, repl, s)
  end
  max = max or #s + 1
  if kind == "string" and not find(repl, "%", 1, true) then
    -- Text that replaces every match as it is: the loop needs only where
    -- the matches are.
    return relay(pcall(loops.gsub, span_pattern(r, pat), s, 1, max, r.anchored, repl))
  end
  local x = gsub_patterns(r, pat, kind, repl)
  return gsub_steps(s, x.step, kind ~= "string" and repl or nil, max, r.anchored, 1)
end

-- -- split -------------------------------------------------------------------

-- split(s, sep [, max]): the pieces of s between the matches of sep, at most
-- max pieces (the last one then holds the rest of s).  Empty pieces are
-- kept, so "a,,b" gives "a", "", "b" and "" gives one empty piece.  A match
-- of sep that is empty separates only two characters: it never splits at
-- the start or at the end of s, nor right after another match.
function strings.split(s, sep, max)
  s = check_subject("split", s)
  local r, pat = lookup("split", 2, sep)
  max = check_integer("split", 3, max, nil)
  if max ~= nil and max < 1 then argerror("split", 3, "positive number expected") end
  if max == nil and not r.anchored and not may_match_empty(r, pat) then
    -- One match: a capture of the text up to each separator.  A literal
    -- separator has no captures; those of a pattern go into a named group
    -- whose value is an empty string (so they are not evaluated), which the
    -- table holds under that name until it is removed.  A separator too
    -- big for this pattern is searched one match at a time.
    local x = r.split
    if x == nil then
      local ok, built = pcall(function()
        local piece = C(skip_of(r, pat))
        local between = r.literal and pat or Cg(pat / "", GROUP)
        return Ct(piece * (between * piece)^0)
      end)
      x = ok and built or false
      r.split = x
    end
    if x then
      local t = run(x, s, 1)
      t[GROUP] = nil
      return t
    end
  end
  return relay(pcall(loops.split, span_pattern(r, pat), s, 1, max or #s + 2, r.anchored))
end

-- -- Anchoring ---------------------------------------------------------------

-- anchor(p): p matched only at the starting position (at init for find and
-- match, at the start of the subject for the other verbs), like a Lua
-- pattern that begins with '^'.  Every verb then finds at most one match.
function strings.anchor(p)
  if getmetatable(p) == Anchored then return p end
  if type(p) ~= "string" and qtype(p) ~= "pattern" then
    typeerror("anchor", 1, "pattern or string", p)
  end
  local text = type(p) == "string" and p or nil
  return setmetatable({ pattern = P(p), literal = text ~= nil, text = text }, Anchored)
end

return strings
