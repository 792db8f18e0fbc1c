-- The workloads of the side-by-side benchmarks, as data.  A workload names
-- its input (see data.lua), the unit of its throughput, a `check` that turns
-- one result into a checksum string, and its variants: the ways a user could
-- do the same job.  Every variant's `setup(subject)` does the untimed
-- preparation (building patterns, compiling regular expressions, splitting
-- lines) and returns the function that is timed; all variants of a workload
-- must give results with the same checksum.  A workload without input
-- measures `count` operations per run (default 1: one construction).
-- `needs` names a module the variant requires (the variant is skipped when
-- it is missing); `ref = true` marks the quarn variant that the ratios
-- compare with; `target` is what quarn's throughput divided by this
-- variant's should reach, per interpreter; `target_max` is the most that
-- quarn's hand-written pattern may be faster than a companion module's verb.
-- `constant = true` marks a variant whose time does not grow with its input
-- (it answers without reading the subject): its throughput is only a large
-- number, and the charts leave out the ratios that involve it.
--
-- To add a workload or a variant, add an entry here: run.lua, variant.lua
-- and tests/bench_test.lua pick it up.
--
-- `workloads(quarn, options)` returns the list; options.and_n is the size of
-- the and-predicate grammar (4000 by default).

local concat, byte, sub, find, gmatch, gsub = table.concat, string.byte, string.sub,
  string.find, string.gmatch, string.gsub
local floor = math.floor

-- Modules are loaded by the variants that need them, when they are set up.
local function rex_compiled(pattern)
  local rex = require "rex_pcre2"
  local re = rex.new(pattern)
  re:jit_compile()
  return re, rex
end

-- Checksums --------------------------------------------------------------

local function positions_check(t)
  local sum = 0
  for i = 1, #t do sum = sum + t[i] end
  return #t .. " hits, position sum " .. string.format("%.0f", sum)
end

local function pieces_check(t)
  local bytes = 0
  for i = 1, #t do bytes = bytes + #t[i] end
  return string.format("%d pieces, %d bytes, first %q, last %q", #t, bytes,
                       tostring(t[1]), tostring(t[#t]))
end

local function rows_check(rows)
  local fields, bytes = 0, 0
  for i = 1, #rows do
    local row = rows[i]
    fields = fields + #row
    for j = 1, #row do bytes = bytes + #row[j] end
  end
  local last = rows[#rows] or {}
  return string.format("%d rows, %d fields, %d bytes, last row %s", #rows, fields, bytes,
                       concat(last, "|"):gsub("\n", "\\n"))
end

-- Counts the values of decoded JSON documents by type; numbers are summed
-- in hundredths, rounded, so that the sum does not depend on the order in
-- which a table is walked.
local function json_check(result)
  local null = result.null
  local c = { tables = 0, entries = 0, strings = 0, bytes = 0, numbers = 0, sum = 0,
              trues = 0, falses = 0, nulls = 0 }
  local function walk(v)
    local t = type(v)
    if v == null then
      c.nulls = c.nulls + 1
    elseif t == "table" then
      c.tables = c.tables + 1
      for k, x in pairs(v) do
        c.entries = c.entries + 1
        if type(k) == "string" then c.bytes = c.bytes + #k end
        walk(x)
      end
    elseif t == "string" then
      c.strings = c.strings + 1
      c.bytes = c.bytes + #v
    elseif t == "number" then
      c.numbers = c.numbers + 1
      c.sum = c.sum + floor(v * 100 + 0.5)
    elseif v == true then
      c.trues = c.trues + 1
    elseif v == false then
      c.falses = c.falses + 1
    else
      error("unexpected decoded value " .. tostring(v))
    end
  end
  for i = 1, #result do walk(result[i]) end
  return string.format("%d documents: %d tables, %d entries, %d strings of %d bytes, "
    .. "%d numbers summing to %.0f, %d true, %d false, %d null", #result, c.tables,
    c.entries, c.strings, c.bytes, c.numbers, c.sum, c.trues, c.falses, c.nulls)
end

-- The shape of parsed JSON documents, the same whether they were decoded
-- into Lua values or read as trees of the JSON grammar of doc/peg.md's
-- trees (result.trees set): containers, their entries, and the scalars by
-- kind, numbers summed in hundredths as json_check does.
local function json_shape_check(result)
  local c = { tables = 0, entries = 0, strings = 0, numbers = 0, sum = 0, trues = 0,
              falses = 0, nulls = 0 }
  local function number(x) c.numbers, c.sum = c.numbers + 1, c.sum + floor(x * 100 + 0.5) end
  local literals = { ["true"] = "trues", ["false"] = "falses", null = "nulls" }
  local function value(v)
    local t = type(v)
    if v == result.null then c.nulls = c.nulls + 1
    elseif t == "table" then
      c.tables = c.tables + 1
      for _, x in pairs(v) do c.entries = c.entries + 1 value(x) end
    elseif t == "string" then c.strings = c.strings + 1
    elseif t == "number" then number(v)
    elseif v == true then c.trues = c.trues + 1
    else c.falses = c.falses + 1 end
  end
  local function tree(v)
    if type(v) == "table" then
      if v.rule == "member" then return tree(v[2]) end
      if v.rule ~= "json" then c.tables, c.entries = c.tables + 1, c.entries + #v end
      for i = 1, #v do tree(v[i]) end
      return
    end
    local word = v:match("^%a+")
    if word then
      c[literals[word]] = c[literals[word]] + 1
    elseif v:sub(1, 1) == '"' then
      c.strings = c.strings + 1
    else
      number(assert(tonumber(v)))
    end
  end
  local walk = result.trees and tree or value
  for i = 1, #result do walk(result[i]) end
  return string.format("%d documents: %d tables, %d entries, %d strings, "
    .. "%d numbers summing to %.0f, %d true, %d false, %d null", #result, c.tables,
    c.entries, c.strings, c.numbers, c.sum, c.trues, c.falses, c.nulls)
end

local function tokens_check(t)
  local kinds, bytes = {}, 0
  for i = 1, #t, 2 do
    kinds[t[i]] = (kinds[t[i]] or 0) + 1
    bytes = bytes + #t[i + 1]
  end
  local names = {}
  for k, n in pairs(kinds) do names[#names + 1] = k .. "=" .. n end
  table.sort(names)
  return concat(names, " ") .. ", " .. bytes .. " bytes, last " .. tostring(t[#t])
end

-- Hand-written parsers ----------------------------------------------------

-- Every occurrence of `word` in `s` by plain find; positions appended to t.
local function find_all(s, word, t, plain)
  local n, i = #t, 1
  while true do
    local a, b = find(s, word, i, plain)
    if a == nil then return t end
    n = n + 1
    t[n] = a
    i = b + 1
  end
end

-- CSV with string.find: quoted fields with "" for a quote, others up to the
-- next comma or line break.
local function csv_by_find(s)
  local rows, nrows, pos, len = {}, 0, 1, #s
  while pos <= len do
    local row, n = {}, 0
    while true do
      local field
      if byte(s, pos) == 34 then
        local i, parts = pos + 1, nil
        while true do
          local q = find(s, '"', i, true)
          if q == nil then error("unterminated quoted field at " .. pos) end
          if byte(s, q + 1) == 34 then
            parts = parts or {}
            parts[#parts + 1] = sub(s, i, q)
            i = q + 2
          else
            if parts then
              parts[#parts + 1] = sub(s, i, q - 1)
              field = concat(parts)
            else
              field = sub(s, i, q - 1)
            end
            pos = q + 1
            break
          end
        end
      else
        local e = find(s, "[,\n]", pos) or len + 1
        field = sub(s, pos, e - 1)
        pos = e
      end
      n = n + 1
      row[n] = field
      local c = byte(s, pos)
      pos = pos + 1
      if c ~= 44 then break end
    end
    nrows = nrows + 1
    rows[nrows] = row
  end
  return rows
end

-- Tokens of C-like source with string.find and byte dispatch: a flat list
-- of kind, text pairs.  Comments and white space are skipped.
local OPERATORS3 = { ["<<="] = true, [">>="] = true }
local OPERATORS2 = {}
for op in ("-> ++ -- << >> <= >= == != && || += -= *= /= |= &="):gmatch("%S+") do
  OPERATORS2[op] = true
end
local OPERATORS1 = {}
for c in ("+-*/%<>=!&|^~?:;,.()[]{}#"):gmatch(".") do OPERATORS1[byte(c)] = true end
local ID_START, DIGIT, SPACE = {}, {}, {}
for c = 0, 255 do
  local ch = string.char(c)
  ID_START[c] = ch:find("^[%a_]") ~= nil
  DIGIT[c] = ch:find("^%d") ~= nil
  SPACE[c] = ch:find("^[ \t\r\n]") ~= nil
end

local function tokens_by_find(s)
  local t, n, pos, len = {}, 0, 1, #s
  while true do
    -- Skip white space and comments.
    while true do
      local c = byte(s, pos)
      if c == nil then return t end
      if SPACE[c] then
        pos = find(s, "[^ \t\r\n]", pos + 1) or len + 1
      elseif c == 47 and byte(s, pos + 1) == 47 then
        pos = find(s, "\n", pos + 2, true) or len + 1
      elseif c == 47 and byte(s, pos + 1) == 42 then
        local _, e = find(s, "*/", pos + 2, true)
        if e == nil then error("unterminated comment at " .. pos) end
        pos = e + 1
      else
        break
      end
    end
    local c = byte(s, pos)
    local kind, e
    if ID_START[c] then
      kind, e = "id", (find(s, "[^%w_]", pos + 1) or len + 1) - 1
    elseif DIGIT[c] then
      kind = "num"
      local _
      _, e = find(s, "^0[xX]%x+", pos)
      if e == nil then _, e = find(s, "^%d+%.%d+", pos) end
      if e == nil then _, e = find(s, "^%d+", pos) end
    elseif c == 34 or c == 39 then
      -- A string or character literal: jump from one quote, backslash or
      -- line break to the next; a backslash escapes the byte after it.
      local specials = c == 34 and '["\\\n]' or "['\\\n]"
      local i = pos + 1
      while true do
        local j = find(s, specials, i)
        if j == nil then break end
        local d = byte(s, j)
        if d == c then
          -- A character literal holds at least one character.
          if c == 34 or j > pos + 1 then e = j end
          break
        elseif d == 92 and j < len then
          i = j + 2
        else
          break
        end
      end
      if e then kind = c == 34 and "str" or "chr" end
    end
    if kind == nil then
      if OPERATORS3[sub(s, pos, pos + 2)] then kind, e = "op", pos + 2
      elseif OPERATORS2[sub(s, pos, pos + 1)] then kind, e = "op", pos + 1
      elseif OPERATORS1[c] then kind, e = "op", pos
      else kind, e = "bad", pos end
    end
    t[n + 1] = kind
    t[n + 2] = sub(s, pos, e)
    n = n + 2
    pos = e + 1
  end
end

-- Recursive descent over + - * / and parentheses, left to right.
local function evaluate_by_descent(s)
  local pos = 1
  local expr
  local function skip()
    while byte(s, pos) == 32 do pos = pos + 1 end
  end
  local function factor()
    skip()
    if byte(s, pos) == 40 then
      pos = pos + 1
      local v = expr()
      skip()
      if byte(s, pos) ~= 41 then error("expected ) at " .. pos) end
      pos = pos + 1
      return v
    end
    local a, b = find(s, "^%d+", pos)
    if a == nil then error("expected a number at " .. pos) end
    pos = b + 1
    return tonumber(sub(s, a, b))
  end
  local function term()
    local v = factor()
    while true do
      skip()
      local c = byte(s, pos)
      if c == 42 then pos = pos + 1; v = v * factor()
      elseif c == 47 then pos = pos + 1; v = v / factor()
      else return v end
    end
  end
  function expr()
    local v = term()
    while true do
      skip()
      local c = byte(s, pos)
      if c == 43 then pos = pos + 1; v = v + term()
      elseif c == 45 then pos = pos + 1; v = v - term()
      else return v end
    end
  end
  local v = expr()
  skip()
  if pos ~= #s + 1 then error("unexpected text at " .. pos) end
  return v
end

-- Deterministic distinct lowercase words for the construction workloads.
local function keywords(count)
  local rng = require("data").rng(11)
  local seen, list = {}, {}
  while #list < count do
    local w = {}
    for i = 1, 3 + rng.below(8) do w[i] = string.char(97 + rng.below(26)) end
    w = concat(w)
    if not seen[w] then seen[w] = true; list[#list + 1] = w end
  end
  return list
end

-- The speed of memchr, the C library's byte search: string.find of a byte
-- that never occurs, plain, reads every byte with one memchr.  The start
-- alternates between 1 and 2 so that LuaJIT cannot hoist the call out of the
-- timing loop as loop-invariant.
local function memchr_floor(s)
  local k = 0
  return function()
    k = 1 - k
    return find(s, "\0", 1 + k, true) or #s + 1
  end
end

-- Every match of `p` by quarn.strings.find, its start positions in a table.
local function strings_find_all(s, p)
  local strings = require "quarn.strings"
  return function()
    local t, n, i = {}, 0, 1
    while true do
      local a, b = strings.find(s, p, i)
      if a == nil then return t end
      n = n + 1; t[n] = a; i = b + 1
    end
  end
end

-- Every match of the PCRE2 pattern `pattern` by re:find, its start
-- positions in a table: the same loop as strings_find_all.
local function rex_find_all(s, pattern)
  local re = rex_compiled(pattern)
  return function()
    local t, n, i = {}, 0, 1
    while true do
      local a, b = re:find(s, i)
      if a == nil then return t end
      n = n + 1; t[n] = a; i = b + 1
    end
  end
end

local function lines_of(s)
  local lines = {}
  for line in gmatch(s, "[^\n]+") do lines[#lines + 1] = line end
  return lines
end

local function need(name)
  local ok, m = pcall(require, name)
  return ok and m or nil
end

-- The ways the guides teach to find every match of w, beside the fastest
-- form (the workload's reference): the search rule of the manual, the
-- tutorial's loop that takes a match or steps one byte, the skip spelt with
-- a predicate, the same in grammar text (quarn.peg, with `text` the words
-- as the notation writes them), a loop that looks ahead with #w before
-- taking w, and a search rule that calls the rule of w: no guide shows these
-- two, but a reader may write them.
local function search_idioms(quarn, w, text)
  local P, V, Cp, Ct, match = quarn.P, quarn.V, quarn.Cp, quarn.Ct, quarn.match
  local function variant(name, make, needs)
    return { name = name, needs = needs, setup = function(s)
      local p = make()
      return function() return match(p, s) end
    end }
  end
  return {
    variant("quarn Ct(P{ Cp() * w + 1 * V(1) }^0), the manual's search rule",
            function() return Ct(P{ Cp() * w + 1 * V(1) }^0) end),
    variant("quarn Ct((Cp() * w + 1)^0), the tutorial's loop",
            function() return Ct((Cp() * w + 1)^0) end),
    variant("quarn Ct(((-w * 1)^0 * Cp() * w)^0)",
            function() return Ct(((-w * 1)^0 * Cp() * w)^0) end),
    variant("quarn.peg {((!w .)* () w)*}", function()
      return require("quarn.peg").compile(("S <- {((!(%s) .)* () (%s))*}"):format(text, text))
    end, "quarn.peg"),
    variant("quarn.peg {F*}, F <- () w / . F", function()
      return require("quarn.peg").compile(("S <- {F*}\nF <- () (%s) / . F"):format(text))
    end, "quarn.peg"),
    variant("quarn Ct((#w * Cp() * w + 1)^0), a look before the match",
            function() return Ct((#w * Cp() * w + 1)^0) end),
    variant("quarn P{ Ct(V'S'^0), S = V'W' + 1 * V'S', W = Cp() * w }, a rule's search",
            function()
              return P{ "L", L = Ct(V"S"^0), S = V"W" + 1 * V"S", W = Cp() * w }
            end),
  }
end

local function add_variants(workload, variants)
  for _, v in ipairs(variants) do table.insert(workload.variants, v) end
end

-- The workloads ------------------------------------------------------------

return function(quarn, options)
  options = options or {}
  local P, S, R, V = quarn.P, quarn.S, quarn.R, quarn.V
  local C, Cc, Cf, Cg, Cp, Cs, Ct = quarn.C, quarn.Cc, quarn.Cf, quarn.Cg, quarn.Cp,
                                    quarn.Cs, quarn.Ct
  local match = quarn.match
  local letter = R("az", "AZ")
  local nonletter = 1 - letter
  local W = {}

  W[#W + 1] = {
    name = "word count", input = "text", unit = "MB/s",
    check = function(n) return n .. " words" end,
    variants = {
      { name = "string.gmatch '%a+'", target = { ["lua5.1"] = 2.5, luajit = 2 },
        setup = function(s)
          return function()
            local n = 0
            for _ in gmatch(s, "%a+") do n = n + 1 end
            return n
          end
        end },
      { name = "rex_pcre2.gmatch (JIT)", needs = "rex_pcre2",
        target = { ["lua5.1"] = 2, luajit = 2 },
        setup = function(s)
          local re, rex = rex_compiled("[A-Za-z]+")
          return function()
            local n = 0
            for _ in rex.gmatch(s, re) do n = n + 1 end
            return n
          end
        end },
      { name = "quarn Cf fold of Cc(1)", ref = true,
        setup = function(s)
          local p = Cf(Cc(0) * (nonletter^0 * letter^1 * Cc(1))^0,
                       function(a, b) return a + b end)
          return function() return match(p, s) end
        end },
      { name = "quarn #Ct of Cp()",
        setup = function(s)
          local p = Ct((nonletter^0 * Cp() * letter^1)^0)
          return function() return #match(p, s) end
        end },
      { name = "quarn #Ct of C",
        setup = function(s)
          local p = Ct((nonletter^0 * C(letter^1))^0)
          return function() return #match(p, s) end
        end },
      { name = "quarn function capture per word",
        setup = function(s)
          local n = 0
          local p = (nonletter^0 * (letter^1 / function() n = n + 1 end))^0
          return function()
            n = 0
            match(p, s)
            return n
          end
        end },
      { name = "quarn loop of 256 searches without captures",
        setup = function(s)
          local one = nonletter^0 * letter^1
          local chunk = one^-255 * one
          local rest = Ct((nonletter^0 * Cp() * letter^1)^0)
          return function()
            local n, pos = 0, 1
            while true do
              local stop = match(chunk, s, pos)
              if stop == nil then return n + #match(rest, s, pos) end
              n, pos = n + 256, stop
            end
          end
        end },
      { name = "quarn.strings.count(s, letter^1)", needs = "quarn.strings", target_max = 1.2,
        setup = function(s)
          local strings, p = require "quarn.strings", letter^1
          return function() return strings.count(s, p) end
        end },
    },
  }

  W[#W + 1] = {
    name = "word extraction", input = "text", unit = "MB/s", check = pieces_check,
    variants = {
      { name = "string.gmatch '%a+'",
        setup = function(s)
          return function()
            local t, n = {}, 0
            for w in gmatch(s, "%a+") do n = n + 1; t[n] = w end
            return t
          end
        end },
      { name = "rex_pcre2.gmatch (JIT)", needs = "rex_pcre2",
        setup = function(s)
          local re, rex = rex_compiled("[A-Za-z]+")
          return function()
            local t, n = {}, 0
            for w in rex.gmatch(s, re) do n = n + 1; t[n] = w end
            return t
          end
        end },
      { name = "quarn Ct of C", ref = true,
        setup = function(s)
          local p = Ct((nonletter^0 * C(letter^1))^0)
          return function() return match(p, s) end
        end },
      { name = "quarn Ct((C(letter^1) + 1)^0), the tutorial's loop",
        setup = function(s)
          local p = Ct((C(letter^1) + 1)^0)
          return function() return match(p, s) end
        end },
      { name = "quarn Ct(P{ C(letter^1) + 1 * V(1) }^0), the manual's search rule",
        setup = function(s)
          local p = Ct(P{ C(letter^1) + 1 * V(1) }^0)
          return function() return match(p, s) end
        end },
      { name = "quarn match per word, in a loop",
        setup = function(s)
          local p = nonletter^0 * C(letter^1) * Cp()
          return function()
            local t, n, pos = {}, 0, 1
            while true do
              local w, stop = match(p, s, pos)
              if w == nil then return t end
              n = n + 1; t[n] = w
              pos = stop
            end
          end
        end },
      { name = "quarn.strings.gmatch(s, letter^1)", needs = "quarn.strings", target_max = 1.2,
        setup = function(s)
          local strings, p = require "quarn.strings", letter^1
          return function()
            local t, n = {}, 0
            for w in strings.gmatch(s, p) do n = n + 1; t[n] = w end
            return t
          end
        end },
    },
  }

  W[#W + 1] = {
    name = "literal search", input = "text", unit = "MB/s", check = positions_check,
    variants = {
      { name = "string.find plain", target = { ["lua5.1"] = 0.5, luajit = 0.5 },
        setup = function(s) return function() return find_all(s, "needle", {}, true) end end },
      { name = "string.find pattern '[n]eedle'",
        setup = function(s) return function() return find_all(s, "[n]eedle", {}) end end },
      { name = "rex_pcre2 find (JIT)", needs = "rex_pcre2",
        setup = function(s) return rex_find_all(s, "needle") end },
      { name = "quarn Ct((1 - w)^0 * Cp() * w)^0", ref = true,
        setup = function(s)
          local w = P"needle"
          local p = Ct(((1 - w)^0 * Cp() * w)^0)
          return function() return match(p, s) end
        end },
      { name = "quarn.strings.find loop", needs = "quarn.strings", target_max = 1.2,
        setup = function(s) return strings_find_all(s, "needle") end },
    },
  }
  add_variants(W[#W], search_idioms(quarn, P"needle", "'needle'"))

  W[#W + 1] = {
    name = "3-word alternation", input = "text", unit = "MB/s",
    check = function(t)
      table.sort(t)
      return positions_check(t)
    end,
    variants = {
      { name = "3 string.find plain passes", target = { ["lua5.1"] = 1, luajit = 1 },
        setup = function(s)
          return function()
            local t = {}
            for _, w in ipairs { "needle", "haystack", "thread" } do find_all(s, w, t, true) end
            return t
          end
        end },
      { name = "rex_pcre2 find (JIT)", needs = "rex_pcre2",
        setup = function(s) return rex_find_all(s, "needle|haystack|thread") end },
      { name = "quarn Ct((1 - w)^0 * Cp() * w)^0", ref = true,
        setup = function(s)
          local w = P"needle" + "haystack" + "thread"
          local p = Ct(((1 - w)^0 * Cp() * w)^0)
          return function() return match(p, s) end
        end },
      { name = "quarn Ct(Cp() * w + 1)^0",
        setup = function(s)
          local w = P"needle" + "haystack" + "thread"
          local p = Ct((Cp() * w + 1)^0)
          return function() return match(p, s) end
        end },
      { name = "quarn.strings.find loop", needs = "quarn.strings", target_max = 1.2,
        setup = function(s) return strings_find_all(s, P"needle" + "haystack" + "thread") end },
    },
  }
  add_variants(W[#W], search_idioms(quarn, P"needle" + "haystack" + "thread",
                                    "'needle' / 'haystack' / 'thread'"))

  W[#W + 1] = {
    name = "replace all", input = "text", unit = "MB/s",
    check = function(out)
      return string.format("%d bytes, %d THE, starts %q", #out, select(2, gsub(out, "THE", "")),
                           sub(out, 1, 40))
    end,
    variants = {
      { name = "string.gsub", target = { ["lua5.1"] = 4, luajit = 3 },
        setup = function(s) return function() return (gsub(s, "the", "THE")) end end },
      { name = "rex_pcre2.gsub (JIT)", needs = "rex_pcre2",
        setup = function(s)
          local re, rex = rex_compiled("the")
          return function() return (rex.gsub(s, re, "THE")) end
        end },
      { name = "quarn Cs((P'the' / 'THE' + 1)^0)", ref = true,
        setup = function(s)
          local p = Cs((P"the" / "THE" + 1)^0)
          return function() return match(p, s) end
        end },
      { name = "quarn Cs, then #Ct of Cp() (with the count)",
        setup = function(s)
          local the = P"the"
          local p = Cs((the / "THE" + 1)^0)
          local count = Ct(((1 - the)^0 * Cp() * the)^0)
          return function()
            local out = match(p, s)
            return out, #match(count, s)
          end
        end },
      { name = "quarn.peg <~ ('the' -> 'THE' / .)* >", needs = "quarn.peg",
        setup = function(s)
          local p = require("quarn.peg").compile"S <- <~ ('the' -> 'THE' / .)* >"
          return function() return match(p, s) end
        end },
      { name = "quarn.strings.gsub(s, 'the', 'THE')", needs = "quarn.strings", target_max = 1.2,
        setup = function(s)
          local strings = require "quarn.strings"
          return function() return (strings.gsub(s, "the", "THE")) end
        end },
    },
  }

  W[#W + 1] = {
    name = "replace words by a function", input = "text", unit = "MB/s",
    check = function(out) return string.format("%d bytes, starts %q", #out, sub(out, 1, 40)) end,
    variants = {
      { name = "string.gsub '%a+'",
        setup = function(s) return function() return (gsub(s, "%a+", string.upper)) end end },
      { name = "rex_pcre2.gsub (JIT)", needs = "rex_pcre2",
        setup = function(s)
          local re, rex = rex_compiled("[A-Za-z]+")
          return function() return (rex.gsub(s, re, string.upper)) end
        end },
      { name = "quarn Cs((letter^1 / f + 1)^0)", ref = true,
        setup = function(s)
          local p = Cs((letter^1 / string.upper + 1)^0)
          return function() return match(p, s) end
        end },
      { name = "quarn.strings.gsub(s, letter^1, f)", needs = "quarn.strings", target_max = 1.2,
        setup = function(s)
          local strings, p = require "quarn.strings", letter^1
          return function() return (strings.gsub(s, p, string.upper)) end
        end },
    },
  }

  -- A few common words in capitals; the other words stay as they are.
  local capitals = { the = "THE", ["and"] = "AND", of = "OF", to = "TO", a = "A", ["in"] = "IN" }
  W[#W + 1] = {
    name = "replace words from a table", input = "text", unit = "MB/s",
    check = function(out)
      return string.format("%d bytes, %d THE, starts %q", #out, select(2, gsub(out, "THE", "")),
                           sub(out, 1, 40))
    end,
    variants = {
      { name = "string.gsub '%a+'",
        setup = function(s) return function() return (gsub(s, "%a+", capitals)) end end },
      { name = "rex_pcre2.gsub (JIT)", needs = "rex_pcre2",
        setup = function(s)
          local re, rex = rex_compiled("[A-Za-z]+")
          return function() return (rex.gsub(s, re, capitals)) end
        end },
      { name = "quarn Cs((letter^1 / t + 1)^0)", ref = true,
        setup = function(s)
          local p = Cs((letter^1 / capitals + 1)^0)
          return function() return match(p, s) end
        end },
      { name = "quarn.strings.gsub(s, letter^1, t)", needs = "quarn.strings",
        setup = function(s)
          local strings, p = require "quarn.strings", letter^1
          return function() return (strings.gsub(s, p, capitals)) end
        end },
    },
  }

  -- One match per line of at most 72 characters: what a per-line loop
  -- pays for each call, next to the work of the match itself.
  W[#W + 1] = {
    name = "first word of each line", input = "text", unit = "MB/s", check = pieces_check,
    variants = {
      { name = "string.match(line, '%a+')",
        setup = function(s)
          local lines = lines_of(s)
          return function()
            local t = {}
            for i = 1, #lines do t[i] = string.match(lines[i], "%a+") or "" end
            return t
          end
        end },
      { name = "rex_pcre2 match (JIT)", needs = "rex_pcre2",
        setup = function(s)
          local lines, re = lines_of(s), rex_compiled("[A-Za-z]+")
          return function()
            local t = {}
            for i = 1, #lines do t[i] = re:match(lines[i]) or "" end
            return t
          end
        end },
      { name = "quarn match((1 - letter)^0 * C(letter^1), line)", ref = true,
        setup = function(s)
          local lines, p = lines_of(s), nonletter^0 * C(letter^1)
          return function()
            local t = {}
            for i = 1, #lines do t[i] = match(p, lines[i]) or "" end
            return t
          end
        end },
      { name = "quarn.strings.match(line, letter^1)", needs = "quarn.strings",
        setup = function(s)
          local strings, lines, p = require "quarn.strings", lines_of(s), letter^1
          return function()
            local t = {}
            for i = 1, #lines do t[i] = strings.match(lines[i], p) or "" end
            return t
          end
        end },
    },
  }

  W[#W + 1] = {
    name = "split into lines", input = "text", unit = "MB/s", check = pieces_check,
    variants = {
      { name = "string.find plain loop",
        setup = function(s)
          return function()
            local t, n, i = {}, 0, 1
            while true do
              local a = find(s, "\n", i, true)
              n = n + 1
              if a == nil then t[n] = sub(s, i); return t end
              t[n] = sub(s, i, a - 1)
              i = a + 1
            end
          end
        end },
      { name = "quarn Ct(line * ('\\n' * line)^0)", ref = true,
        setup = function(s)
          local line = C((1 - P"\n")^0)
          local p = Ct(line * ("\n" * line)^0)
          return function() return match(p, s) end
        end },
      { name = "quarn.strings.split(s, '\\n')", needs = "quarn.strings", target_max = 1.2,
        setup = function(s)
          local strings = require "quarn.strings"
          return function() return strings.split(s, "\n") end
        end },
    },
  }

  local printable = {}
  for c = 32, 126 do printable[#printable + 1] = string.char(c) end
  printable = concat(printable) .. "\n\r\t"

  W[#W + 1] = {
    name = "class span", input = "text", unit = "MB/s",
    check = function(e) return "stops at " .. e end,
    variants = {
      { name = "string.find '^[ -~\\n\\r\\t]*'",
        setup = function(s)
          return function() return select(2, find(s, "^[ -~\n\r\t]*")) + 1 end
        end },
      { name = "rex_pcre2 find (JIT)", needs = "rex_pcre2",
        target = { ["lua5.1"] = 1.5, luajit = 1.5 },
        setup = function(s)
          local re = rex_compiled("^[ -~\\n\\r\\t]*")
          return function() return select(2, re:find(s)) + 1 end
        end },
      { name = "floor: memchr (string.find plain of an absent byte)",
        setup = memchr_floor },
      { name = "quarn (R(' ~') + S'\\n\\r\\t')^0", ref = true,
        setup = function(s)
          local p = (R" ~" + S"\n\r\t")^0
          return function() return match(p, s) end
        end },
      { name = "quarn span of the characters",
        setup = function(s)
          local p = quarn.span(printable)
          return function() return match(p, s) end
        end },
    },
  }

  -- A set of scattered bytes, many ranges wide: the text with every other
  -- byte replaced by one of the set, so that the span runs to the end.
  local scattered = "abcdefghijklmnoprstuvwyABCDEFGHIJKLMNOPRSTUVWY0123456789.,;:!?'\"()-[]{}/&%#"
  assert(#scattered == 75)
  local scattered_class = "[" .. scattered:gsub("[%]%[%-%%]", "%%%0") .. "]"
  local function scattered_subject(s)
    return (gsub(s, "[^" .. scattered_class:sub(2, -2) .. "]", "e"))
  end
  W[#W + 1] = {
    name = "scattered set span", input = "text", unit = "MB/s",
    check = function(e) return "stops at " .. e end,
    variants = {
      { name = "string.find '^[set]*'",
        setup = function(s)
          local t = scattered_subject(s)
          return function() return select(2, find(t, "^" .. scattered_class .. "*")) + 1 end
        end },
      { name = "rex_pcre2 find (JIT)", needs = "rex_pcre2",
        target = { ["lua5.1"] = 1.5, luajit = 1.5 },
        setup = function(s)
          local t = scattered_subject(s)
          local class = "[" .. scattered:gsub("[%]%[%-\\^]", "\\%0") .. "]"
          local re = rex_compiled("^" .. class .. "*")
          return function() return select(2, re:find(t)) + 1 end
        end },
      { name = "quarn S(75 bytes)^0", ref = true,
        setup = function(s)
          local t, p = scattered_subject(s), S(scattered)^0
          return function() return match(p, t) end
        end },
      { name = "quarn span of the same characters",
        setup = function(s)
          local t, p = scattered_subject(s), quarn.span(scattered)
          return function() return match(p, t) end
        end },
    },
  }

  W[#W + 1] = {
    name = "P(1)^0", input = "text", unit = "MB/s",
    check = function(e) return "stops at " .. e end,
    variants = {
      { name = "floor: memchr (string.find plain of an absent byte)",
        target = { ["lua5.1"] = 0.5, luajit = 0.5 },
        setup = memchr_floor },
      { name = "string.find '^.*'",
        setup = function(s) return function() return select(2, find(s, "^.*")) + 1 end end },
      { name = "rex_pcre2 find '(?s)^.*' (JIT)", needs = "rex_pcre2", constant = true,
        setup = function(s)
          local re = rex_compiled("(?s)^.*")
          return function() return select(2, re:find(s)) + 1 end
        end },
      { name = "quarn P(1)^0", ref = true, constant = true,
        setup = function(s)
          local p = P(1)^0
          return function() return match(p, s) end
        end },
    },
  }

  W[#W + 1] = {
    name = "CSV into rows", input = "csv", unit = "MB/s", check = rows_check,
    variants = {
      { name = "hand-written string.find parser", target = { ["lua5.1"] = 3, luajit = 2 },
        setup = function(s) return function() return csv_by_find(s) end end },
      { name = "quarn (grammar of examples/csv.lua)", ref = true,
        setup = function(s)
          local file = assert(loadfile("examples/csv.lua"))("grammar")
          return function() return match(file, s) end
        end },
      { name = "quarn, written plainly (quoted fields a byte at a time)",
        setup = function(s)
          local file = require("grammars").csv_plain(quarn)
          return function() return match(file, s) end
        end },
    },
  }

  -- A quarn JSON decoder timed over the documents of s, one per line.
  local function decoder_of_lines(json, null, s)
    local lines = lines_of(s)
    return function()
      local out = { null = null }
      for i = 1, #lines do out[i] = match(json, lines[i]) end
      return out
    end
  end

  W[#W + 1] = {
    name = "JSON into tables", input = "json", unit = "MB/s", check = json_check,
    variants = {
      { name = "lua-cjson (C)", needs = "cjson",
        target = { ["lua5.1"] = 0.6, luajit = 0.5 },
        setup = function(s)
          local cjson = require "cjson"
          local lines, decode = lines_of(s), cjson.decode
          return function()
            local out = { null = cjson.null }
            for i = 1, #lines do out[i] = decode(lines[i]) end
            return out
          end
        end },
      { name = "dkjson (pure Lua)", needs = "dkjson",
        target = { ["lua5.1"] = 5, luajit = 2 },
        setup = function(s)
          local dkjson = require "dkjson"
          local lines, decode, null = lines_of(s), dkjson.decode, dkjson.null
          return function()
            local out = { null = null }
            for i = 1, #lines do out[i] = decode(lines[i], 1, null) end
            return out
          end
        end },
      { name = "quarn (grammar of examples/json.lua)", ref = true,
        setup = function(s)
          local json, null = require("json_grammar")()
          return decoder_of_lines(json, null, s)
        end },
      { name = "quarn, written plainly (strings as Cs of a choice loop)",
        setup = function(s)
          local json, null = require("grammars").json_plain(quarn)
          return decoder_of_lines(json, null, s)
        end },
      { name = "quarn.peg, the same grammar as text", needs = "quarn.peg",
        target_max = 1.2,
        setup = function(s)
          local json, null = require("peg_json_grammar")(quarn, require "quarn.peg")
          return decoder_of_lines(json, null, s)
        end },
      { name = "quarn.peg (grammar text of examples/peg_json.lua)", needs = "quarn.peg",
        setup = function(s)
          local json, null = assert(loadfile("examples/peg_json.lua"))("grammar")
          return decoder_of_lines(json, null, s)
        end },
    },
  }

  -- Trees of the ast mode of quarn.peg.compile (the JSON grammar of
  -- doc/peg.md's trees, a node for each object, member and array, the text
  -- of each scalar) against decoding the same documents with dkjson.
  W[#W + 1] = {
    name = "JSON AST mode", input = "json", unit = "MB/s", check = json_shape_check,
    variants = {
      { name = "dkjson (pure Lua), decoding", needs = "dkjson",
        target = { ["lua5.1"] = 5 },
        setup = function(s)
          local dkjson = require "dkjson"
          local lines, decode, null = lines_of(s), dkjson.decode, dkjson.null
          return function()
            local out = { null = null }
            for i = 1, #lines do out[i] = decode(lines[i], 1, null) end
            return out
          end
        end },
      { name = "quarn.peg {ast = true}, trees", needs = "quarn.peg", ref = true,
        setup = function(s)
          local tree = require("quarn.peg").compile([[
            json     <- ws value !.
            ~value   <- object / array / string / number / literal
            object   <- '{' ws (member (',' ws member)*)? '}' ws
            member   <- string ':' ws value
            array    <- '[' ws (value (',' ws value)*)? ']' ws
            @string  <- '"' ([^"\\] / '\\' .)* '"' ws
            @number  <- '-'? [0-9]+ ('.' [0-9]+)? ([eE] [-+]? [0-9]+)? ws
            @literal <- ('true' / 'false' / 'null') ws
            ~ws      <- [ \t\r\n]*
          ]], nil, { ast = true })
          local lines = lines_of(s)
          return function()
            local out = { trees = true }
            for i = 1, #lines do out[i] = match(tree, lines[i]) end
            return out
          end
        end },
    },
  }

  -- Grammars that backtrack, with and without memoised rules (%memo): the
  -- ES5 grammar of bench/es5.peg on the programs of bench/es5_subject.js,
  -- and the smallest grammar that takes exponential time.  Unmemoised, the
  -- ES5 grammar spends minutes on the whole subject, so that it is timed
  -- on the first programs only (an event emitter would take another
  -- second, the template engine after it a minute).
  local function es5_grammar(directive)
    local f = assert(io.open("bench/es5.peg", "rb"))
    local text = f:read("*a")
    f:close()
    return require("quarn.peg").compile(directive .. "\n" .. text)
  end
  local function es5_subject(whole)
    local f = assert(io.open("bench/es5_subject.js", "rb"))
    local text = f:read("*a")
    f:close()
    if whole then return text end
    return text:sub(1, assert(text:find("\n// An event emitter", 1, true)))
  end
  local function es5_variant(name, directive, whole)
    return { name = name, needs = "quarn.peg",
      setup = function()
        local g, subject = es5_grammar(directive), es5_subject(whole)
        return function() return match(g, subject) end
      end }
  end
  -- The rules that read the same text again when an alternative fails.
  local ES5_BACKTRACKING = "%memo Statement MemberExpression LeftHandSideExpression "
    .. "LogicalORExpression LogicalORExpressionNoIn"
  local function stops_at(n) return "matches up to " .. tostring(n) end
  W[#W + 1] = {
    name = "ES5 grammar, first 2.7 KB of programs", unit = "parses/s", check = stops_at,
    variants = {
      es5_variant("quarn.peg without %memo", "", false),
      es5_variant("quarn.peg, %memo of every rule", "%memo", false),
      es5_variant("quarn.peg, %memo of the rules that read again", ES5_BACKTRACKING, false),
    },
  }
  W[#W].variants[2].ref = true
  W[#W + 1] = {
    name = "ES5 grammar, 11 KB of programs", unit = "parses/s", check = stops_at,
    variants = {
      es5_variant("quarn.peg, %memo of every rule", "%memo", true),
      es5_variant("quarn.peg, %memo of the rules that read again", ES5_BACKTRACKING, true),
    },
  }
  W[#W].variants[1].ref = true
  local function exponential(directive)
    return function()
      local g = require("quarn.peg").compile(directive .. "\nS <- 'a' S 'b' / 'a' S 'c' / ''")
      local subject = ("a"):rep(22) .. ("c"):rep(22)
      return function() return match(g, subject) end
    end
  end
  W[#W + 1] = {
    name = "S <- 'a' S 'b' / 'a' S 'c' / '' on a^22 c^22", unit = "matches/s", check = stops_at,
    variants = {
      { name = "quarn.peg without %memo", needs = "quarn.peg", setup = exponential("") },
      { name = "quarn.peg, %memo", needs = "quarn.peg", ref = true, setup = exponential("%memo") },
    },
  }

  -- What quarn.peg.parse's report costs next to the plain failing match: one
  -- document of about 2 MB (an array of the JSON input's documents) whose
  -- closing bracket is missing, so that both fail only at the very end.  The
  -- size is fixed, not scaled by quick runs, so that every run measures the
  -- document the guides speak of.
  local report_bytes = 2e6
  local function broken_document()
    local items = {}
    for line in require("data").json(report_bytes):gmatch("[^\n]+") do items[#items + 1] = line end
    return "[" .. concat(items, ",\n") .. "\n"
  end
  W[#W + 1] = {
    name = "JSON error report", unit = "documents/s",
    check = function(failed) return failed and "fails" or "matches" end,
    variants = {
      { name = "quarn.match of the grammar of examples/peg_json.lua", ref = true,
        needs = "quarn.peg",
        setup = function()
          local json = assert(loadfile("examples/peg_json.lua"))("grammar")
          local doc = broken_document()
          return function() return match(json, doc) == nil end
        end },
      { name = "quarn.peg.parse of the same, with its report", needs = "quarn.peg",
        setup = function()
          local peg = require "quarn.peg"
          local json = assert(loadfile("examples/peg_json.lua"))("grammar")
          local doc = broken_document()
          local lines = select(2, doc:gsub("\n", "")) + 1
          -- The report must point at the end, or the row measures another job.
          local _, report = peg.parse(json, doc)
          assert(report and report.line == lines and report.column == 1,
                 "the report does not point at the end of the document")
          return function() return peg.parse(json, doc) == nil end
        end },
    },
  }

  W[#W + 1] = {
    name = "tokenize C-like source", input = "csource", unit = "MB/s", check = tokens_check,
    variants = {
      { name = "hand-written string.find scanner", target = { ["lua5.1"] = 4, luajit = 1.5 },
        setup = function(s) return function() return tokens_by_find(s) end end },
      { name = "quarn Ct of Cc kind * C text", ref = true,
        setup = function(s)
          local p = require("grammars").tokens(quarn)
          return function() return match(p, s) end
        end },
      { name = "quarn, written plainly (one choice of kinds and of operators)",
        setup = function(s)
          local p = require("grammars").tokens_plain(quarn)
          return function() return match(p, s) end
        end },
    },
  }

  W[#W + 1] = {
    name = "expression evaluation", input = "expression", unit = "MB/s",
    check = function(v) return string.format("%.17g", v) end,
    variants = {
      { name = "recursive descent in Lua", target = { ["lua5.1"] = 4, luajit = 1 },
        setup = function(s) return function() return evaluate_by_descent(s) end end },
      { name = "quarn grammar with Cf folds", ref = true,
        setup = function(s)
          local p = require("grammars").expression(quarn)
          return function() return match(p, s) end
        end },
      { name = "quarn, written plainly (C of the operator, / tonumber)",
        setup = function(s)
          local p = require("grammars").expression_plain(quarn)
          return function() return match(p, s) end
        end },
    },
  }

  -- The fixed cost of a call: 100,000 matches of a short subject s, one of
  -- 16 subjects of three bytes in turn, so that no compiler can take the
  -- call out of the loop.
  local calls = 100000
  local short = {}
  for c = 0, 15 do short[c] = "ab" .. string.char(97 + c) end
  W[#W + 1] = {
    name = "100,000 short matches", unit = "M calls/s", count = calls / 1e6,
    check = function(n) return "positions sum to " .. n end,
    variants = {
      { name = "string.find(s, '^ab')",
        setup = function()
          return function()
            local n = 0
            for i = 1, calls do n = n + select(2, find(short[i % 16], "^ab")) + 1 end
            return n
          end
        end },
      { name = "string.find(s, 'ab', 1, true)",
        setup = function()
          return function()
            local n = 0
            for i = 1, calls do n = n + select(2, find(short[i % 16], "ab", 1, true)) + 1 end
            return n
          end
        end },
      { name = "rex_pcre2 find (JIT)", needs = "rex_pcre2",
        setup = function()
          local re = rex_compiled("^ab")
          return function()
            local n = 0
            for i = 1, calls do n = n + select(2, re:find(short[i % 16])) + 1 end
            return n
          end
        end },
      { name = "quarn match(P'ab', s)", ref = true,
        setup = function()
          local p = P"ab"
          return function()
            local n = 0
            for i = 1, calls do n = n + match(p, short[i % 16]) end
            return n
          end
        end },
      { name = "quarn.strings.find(s, 'ab')", needs = "quarn.strings",
        setup = function()
          local strings = require "quarn.strings"
          return function()
            local n = 0
            for i = 1, calls do n = n + select(2, strings.find(short[i % 16], "ab")) + 1 end
            return n
          end
        end },
    },
  }

  -- Construction: the timed function builds the pattern; the check runs it.
  local words = keywords(2000)
  local function keyword_check(p)
    local sum = 0
    for i = 1, #words do sum = sum + (match(p, words[i]) or 0) end
    return "keywords match to position sum " .. sum .. ", non-keyword "
      .. tostring(match(p, "0"))
  end
  W[#W + 1] = {
    name = "build a 2,000-keyword choice", unit = "builds/s", check = keyword_check,
    variants = {
      { name = "quarn p = p + P(word), in order", ref = true,
        setup = function()
          return function()
            local p = P(false)
            for i = 1, #words do p = p + P(words[i]) end
            return p
          end
        end },
      { name = "quarn choice of halves, recursively",
        setup = function()
          local function choice(i, j)
            if i == j then return P(words[i]) end
            local m = floor((i + j) / 2)
            return choice(i, m) + choice(m + 1, j)
          end
          return function() return choice(1, #words) end
        end },
    },
  }

  local rule_words = keywords(200)
  W[#W + 1] = {
    name = "build a 200-rule grammar", unit = "builds/s",
    check = function(g)
      local subject = "(" .. concat(rule_words, " ", 1, 100) .. ")"
      return "matches to " .. tostring(match(g, subject))
    end,
    variants = {
      { name = "quarn P{...}", ref = true,
        setup = function()
          return function()
            local rules = { "r1" }
            for i = 1, 199 do
              rules["r" .. i] = P(rule_words[i]) * (" " * V("r" .. (i + 1)))^-1
                                + "(" * V"r1" * ")"
            end
            rules.r200 = P(rule_words[200])
            return P(rules)
          end
        end },
    },
  }

  local sample_json = '{"a": [1, 2.5, -3e2, "x\\n\\u00e9", true, false, null, {"b": {}}], "c": ""}'
  W[#W + 1] = {
    name = "build the JSON grammar", unit = "builds/s",
    check = function(p)
      return json_check { null = p.null, match(p.pattern, sample_json) }
    end,
    variants = {
      { name = "quarn grammar of examples/json.lua", ref = true,
        setup = function()
          local build = require "json_grammar"
          return function()
            local pattern, null = build()
            return { pattern = pattern, null = null }
          end
        end },
      { name = "quarn.peg, the same grammar as text", needs = "quarn.peg",
        setup = function()
          local build, peg = require "peg_json_grammar", require "quarn.peg"
          return function()
            local pattern, null = build(quarn, peg)
            return { pattern = pattern, null = null }
          end
        end },
      { name = "quarn.peg.compile of examples/peg_json.lua", needs = "quarn.peg",
        setup = function()
          -- The chunk is compiled once; each run compiles the grammar text.
          local chunk = assert(loadfile("examples/peg_json.lua"))
          return function()
            local pattern, null = chunk("grammar")
            return { pattern = pattern, null = null }
          end
        end },
    },
  }

  local and_n = options.and_n or 4000
  W[#W + 1] = {
    name = "build the and-predicate grammar, n=" .. and_n, unit = "builds/s",
    slow = true,
    check = function(g)
      return string.format("matches %s %s", tostring(match(g, "aax")), tostring(match(g, "x")))
    end,
    variants = {
      { name = "quarn P{'R', R = R*'x', A = A}", ref = true,
        setup = function()
          return function()
            local A = P(true)
            for _ = 1, and_n do A = A * #P"a" end
            local Rr = P(true)
            for _ = 1, and_n do Rr = Rr * V"A" end
            return P{ "R", R = Rr * "x", A = A }
          end
        end },
    },
  }

  return W
end
