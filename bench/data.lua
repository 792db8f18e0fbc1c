-- Deterministic input data of the benchmarks: English-like text, JSON
-- documents, CSV with quoted fields, C-like source and an arithmetic
-- expression.  Every generator takes a byte count and returns a string of
-- about that size; the same size always gives the same bytes, under lua5.1 and
-- LuaJIT alike (the random numbers come from an integer generator that is
-- exact in doubles, never from math.random).  `data.load` keeps generated
-- files in a cache directory, so that a suite run generates each input once.
-- Tested by tests/bench_test.lua.

local data = {}

-- Bumped whenever a generator changes, so that stale cache files are not read.
data.VERSION = 1

local concat, floor, char = table.concat, math.floor, string.char

-- The Park-Miller "minimal standard" generator: x' = 48271 x mod (2^31 - 1).
-- 48271 * 2^31 < 2^53, so every step is exact in a double.
local function rng(seed)
  local x = seed % 2147483646 + 1
  local r = {}
  -- An integer in [0, n).
  function r.below(n)
    x = (x * 48271) % 2147483647
    return x % n
  end
  -- True with probability 1/n.
  function r.one_in(n) return r.below(n) == 0 end
  function r.pick(list) return list[r.below(#list) + 1] end
  return r
end
data.rng = rng

-- Words the searches look for.  They never occur in the vocabulary (the
-- tests check that), only where the text generator plants them.
data.NEEDLES = { "needle", "haystack", "thread" }

local VOCABULARY = [[
the of and to a in is it you that he was for on are with as I his they be at
one have this from or had by hot word but what some we can out other were all
there when up use your how said an each she which do their time if will way
about many then them write would like so these her long make thing see him two
has look more day could go come did number sound no most people my over know
water than call first who may down side been now find any new work part take
get place made live where after back little only round man year came show every
good me give our under name very through just form sentence great think say
help low line differ turn cause much mean before move right boy old too same
tell does set three want air well also play small end put home read hand port
large spell add even land here must big high such follow act why ask men change
went light kind off need house picture try us again animal point mother world
near build self earth father head stand own page should country found answer
school grow study still learn plant cover food sun four between state keep eye
never last let thought city tree cross farm hard start might story saw far sea
draw left late run while press close night real life few north open seem
together next white children begin got walk example ease paper group always
music those both mark often letter until mile river car feet care second book
carry took science eat room friend began idea fish mountain stop once base hear
horse cut sure watch color face wood main enough plain girl usual young ready
above ever red list though feel talk bird soon body dog family direct pose leave
song measure door product black short numeral class wind question happen
complete ship area half rock order fire south problem piece told knew pass since
top whole king space heard best hour better true during hundred five remember
step early hold west ground interest reach fast verb sing listen six table
travel less morning ten simple several vowel toward war lay against pattern slow
center love person money serve appear road map rain rule govern pull cold notice
voice unit power town fine certain fly fall lead cry dark machine note wait plan
figure star box noun field rest correct able pound done beauty drive stood
contain front teach week final gave green oh quick develop ocean warm free
minute strong special mind behind clear tail produce fact street inch multiply
nothing course stay wheel full force blue object decide surface deep moon island
foot system busy test record boat common gold possible plane stead dry wonder
laugh thousand ago ran check game shape equate miss brought heat snow tire bring
yes distant fill east paint language among]]

local function word_list()
  local words = {}
  for w in VOCABULARY:gmatch("%S+") do words[#words + 1] = w end
  return words
end
data.vocabulary = word_list

-- A table of 8192 slots filled with words in proportion to 1 / rank (Zipf's
-- law, roughly how often English words occur); drawing a slot is one step.
local function zipf_table(words)
  local weights, total = {}, 0
  for i = 1, #words do weights[i] = 1 / (i + 2); total = total + weights[i] end
  local slots, n = {}, 8192
  for i = 1, #words do
    local count = floor(weights[i] / total * n + 0.5)
    if count < 1 then count = 1 end
    for _ = 1, count do slots[#slots + 1] = words[i] end
  end
  return slots
end

local function capitalise(w) return w:sub(1, 1):upper() .. w:sub(2) end

-- English-like prose: sentences of Zipf-distributed words with commas, an
-- occasional number, lines of at most 72 characters, blank lines between
-- paragraphs.  One word in about 1500 is one of NEEDLES.  Only printable
-- ASCII and "\n".
function data.text(size, seed)
  local r = rng(seed or 1)
  local slots = zipf_table(word_list())
  local out, n, bytes = {}, 0, 0
  local line, width = {}, 0
  local sentence_left, capital = 0, true
  local function flush(extra)
    local text = concat(line, " ") .. extra
    n = n + 1; out[n] = text; bytes = bytes + #text
    line, width = {}, 0
  end
  while bytes < size do
    local w
    if r.one_in(1500) then
      w = r.pick(data.NEEDLES)
    elseif r.one_in(200) then
      w = tostring(r.below(3000))
    else
      w = slots[r.below(#slots) + 1]
    end
    if capital then w = capitalise(w); capital = false end
    if sentence_left == 0 then sentence_left = 4 + r.below(18) end
    sentence_left = sentence_left - 1
    if sentence_left == 0 then
      w = w .. r.pick { ".", ".", ".", "?", "!" }
      capital = true
    elseif r.one_in(9) then
      w = w .. r.pick { ",", ",", ",", ";", ":" }
    end
    if width + #w + 1 > 72 then flush("\n") end
    line[#line + 1] = w
    width = width + #w + 1
    if capital and r.one_in(7) then flush("\n\n") end
  end
  if #line > 0 then flush("\n") end
  return concat(out)
end

-- JSON text for a decoded string: quotes, backslashes and control
-- characters escaped, one letter in a while as a \u escape.
local function json_quote(s, r)
  s = s:gsub('[%c"\\]', function(c)
    local names = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\t"] = "\\t" }
    return names[c] or string.format("\\u%04x", c:byte())
  end)
  if r.one_in(8) then s = s .. "\\u00e9" end
  if r.one_in(40) then s = s .. "\\ud83d\\ude00" end
  return '"' .. s .. '"'
end

local function json_number(r)
  local kind = r.below(4)
  if kind == 0 then return tostring(r.below(100000)) end
  if kind == 1 then return "-" .. r.below(1000) end
  if kind == 2 then return r.below(10000) .. "." .. string.format("%02d", r.below(100)) end
  return (1 + r.below(9)) .. "." .. r.below(10) .. "e" .. r.pick { "2", "+3", "-2" }
end

local function json_words(r, slots, count)
  local w = {}
  for i = 1, count do w[i] = slots[r.below(#slots) + 1] end
  return concat(w, " ")
end

-- One JSON value of the given nesting depth.
local function json_value(r, slots, depth)
  local kind = r.below(depth > 0 and 9 or 6)
  if kind == 0 then return json_number(r) end
  if kind == 1 then
    local s = json_words(r, slots, 1 + r.below(6))
    if r.one_in(6) then s = s .. ' "quoted"\n\tand \\ more' end
    return json_quote(s, r)
  end
  if kind == 2 then return r.pick { "true", "false", "null" } end
  if kind <= 5 then return json_number(r) end
  if kind <= 7 then
    local items = {}
    for i = 1, r.below(7) do items[i] = json_value(r, slots, depth - 1) end
    return "[" .. concat(items, ", ") .. "]"
  end
  local members = {}
  for i = 1, 1 + r.below(5) do
    members[i] = json_quote(slots[r.below(#slots) + 1] .. "_" .. i, r) .. ": "
                 .. json_value(r, slots, depth - 1)
  end
  return "{" .. concat(members, ", ") .. "}"
end

-- JSON documents, one per line: records with numbers, strings with escapes,
-- booleans, nulls, nested arrays and objects, most about 1 KB.
function data.json(size, seed)
  local r = rng(seed or 2)
  local slots = zipf_table(word_list())
  local out, bytes, id = {}, 0, 0
  while bytes < size do
    id = id + 1
    local tags = {}
    for i = 1, r.below(6) do tags[i] = json_quote(slots[r.below(#slots) + 1], r) end
    local friends = {}
    for i = 1, r.below(5) do
      friends[i] = '{"id": ' .. r.below(100000) .. ', "name": '
                   .. json_quote(capitalise(r.pick(slots)), r) .. ', "score": '
                   .. json_number(r) .. "}"
    end
    local doc = '{"id": ' .. id .. ', "name": ' .. json_quote(json_words(r, slots, 2), r)
      .. ', "active": ' .. r.pick { "true", "false" }
      .. ', "balance": ' .. json_number(r)
      .. ', "tags": [' .. concat(tags, ", ") .. "]"
      .. ', "address": {"street": ' .. json_quote(json_words(r, slots, 3), r)
      .. ', "number": ' .. r.below(500) .. ', "zip": null}'
      .. ', "friends": [' .. concat(friends, ", ") .. "]"
      .. ', "about": ' .. json_quote(json_words(r, slots, 10 + r.below(30)), r)
      .. ', "extra": ' .. json_value(r, slots, 3)
      .. "}\n"
    out[id] = doc
    bytes = bytes + #doc
  end
  return concat(out)
end

-- CSV: a header, then records of seven fields; text fields are quoted when
-- they hold a comma, a quote (doubled inside) or a line break.
function data.csv(size, seed)
  local r = rng(seed or 3)
  local slots = zipf_table(word_list())
  local out = { "id,name,city,amount,comment,flag,code\n" }
  local bytes, id = #out[1], 0
  local function text_field(count)
    local s = json_words(r, slots, count)
    local kind = r.below(6)
    if kind == 0 then s = s .. ", " .. r.pick(slots)
    elseif kind == 1 then s = 'said "' .. s .. '"'
    elseif kind == 2 and r.one_in(4) then s = s .. "\n" .. r.pick(slots) end
    if s:find('[,"\n]') then s = '"' .. s:gsub('"', '""') .. '"' end
    return s
  end
  while bytes < size do
    id = id + 1
    local row = id .. "," .. capitalise(r.pick(slots)) .. " " .. capitalise(r.pick(slots))
      .. "," .. text_field(1 + r.below(2))
      .. "," .. r.below(100000) .. "." .. string.format("%02d", r.below(100))
      .. "," .. (r.one_in(5) and "" or text_field(2 + r.below(10)))
      .. "," .. r.pick { "yes", "no", "" }
      .. "," .. string.format("%c%c-%d", 65 + r.below(26), 65 + r.below(26), r.below(1000))
      .. "\n"
    out[#out + 1] = row
    bytes = bytes + #row
  end
  return concat(out)
end

local C_TYPES = { "int", "char", "long", "unsigned", "size_t", "double", "void", "struct node" }
local C_OPS = { "+", "-", "*", "/", "%", "<<", ">>", "&", "|", "^", "&&", "||", "==", "!=",
                "<", "<=", ">", ">=" }
local C_ASSIGN = { "=", "+=", "-=", "*=", "|=", "&=", "<<=" }

local function c_name(r, slots)
  local w = slots[r.below(#slots) + 1]
  if r.one_in(3) then w = w .. "_" .. slots[r.below(#slots) + 1] end
  if r.one_in(5) then w = w .. r.below(10) end
  return w
end

local function c_expr(r, slots, depth)
  local kind = r.below(depth > 0 and 8 or 4)
  if kind == 0 then return tostring(r.below(1000)) end
  if kind == 1 then return string.format("0x%X", r.below(65536)) end
  if kind == 2 then return r.below(100) .. "." .. r.below(100) end
  if kind == 3 then return c_name(r, slots) end
  if kind == 4 then return c_name(r, slots) .. "->" .. c_name(r, slots) end
  if kind == 5 then
    return c_expr(r, slots, depth - 1) .. " " .. r.pick(C_OPS) .. " " .. c_expr(r, slots, depth - 1)
  end
  if kind == 6 then return "(" .. c_expr(r, slots, depth - 1) .. ")" end
  local args = {}
  for i = 1, r.below(4) do args[i] = c_expr(r, slots, depth - 1) end
  return c_name(r, slots) .. "(" .. concat(args, ", ") .. ")"
end

local function c_statement(r, slots, indent)
  local kind = r.below(10)
  if kind <= 2 then
    return indent .. r.pick(C_TYPES) .. " " .. c_name(r, slots) .. " = " .. c_expr(r, slots, 2) .. ";\n"
  elseif kind <= 4 then
    return indent .. c_name(r, slots) .. " " .. r.pick(C_ASSIGN) .. " " .. c_expr(r, slots, 3) .. ";\n"
  elseif kind == 5 then
    return indent .. "if (" .. c_expr(r, slots, 2) .. ") {\n"
      .. c_statement(r, slots, indent .. "    ") .. indent .. "} else {\n"
      .. c_statement(r, slots, indent .. "    ") .. indent .. "}\n"
  elseif kind == 6 then
    return indent .. 'printf("' .. json_words(r, slots, 1 + r.below(5)) .. ': %d\\n", '
      .. c_expr(r, slots, 1) .. ");\n"
  elseif kind == 7 then
    return indent .. "// " .. json_words(r, slots, 3 + r.below(8)) .. "\n"
  elseif kind == 8 then
    return indent .. "c = '" .. r.pick { "a", "\\n", "\\'", "0", "\\\\" } .. "'; i++;\n"
  end
  return indent .. "for (i = 0; i < " .. r.below(100) .. "; i++) " .. c_name(r, slots) .. "[i] = "
    .. c_expr(r, slots, 1) .. ";\n"
end

-- C-like source: functions of declarations, assignments, conditionals,
-- calls with string literals, character literals, loops, line and block
-- comments.
function data.csource(size, seed)
  local r = rng(seed or 4)
  local slots = zipf_table(word_list())
  local out = { "#include <stdio.h>\n\n" }
  local bytes = #out[1]
  while bytes < size do
    local f = { "/* " .. json_words(r, slots, 5 + r.below(10)) .. "\n * "
                .. json_words(r, slots, 5) .. " */\n"
                .. "static " .. r.pick(C_TYPES) .. " " .. c_name(r, slots) .. "(int n, const char *s)\n{\n" }
    for i = 1, 3 + r.below(12) do f[#f + 1] = c_statement(r, slots, "    ") end
    f[#f + 1] = "    return " .. c_expr(r, slots, 2) .. ";\n}\n\n"
    local text = concat(f)
    out[#out + 1] = text
    bytes = bytes + #text
  end
  return concat(out)
end

-- An arithmetic expression over positive integers with + - * /, parentheses
-- nested up to three deep and irregular spacing.  Divisors are always
-- numbers, never parenthesised, so that no step divides by zero.
function data.expression(size, seed)
  local r = rng(seed or 5)
  local expr
  local function space() return r.one_in(3) and " " or "" end
  local function factor(depth)
    if depth > 0 and r.one_in(5) then return "(" .. expr(depth - 1, 2 + r.below(4)) .. ")" end
    return tostring(1 + r.below(999))
  end
  local function term(depth)
    local t = { factor(depth) }
    for _ = 1, r.below(3) do
      if r.one_in(3) then
        t[#t + 1] = space() .. "/" .. space() .. (1 + r.below(99))
      else
        t[#t + 1] = space() .. "*" .. space() .. factor(depth)
      end
    end
    return concat(t)
  end
  function expr(depth, count)
    local e = { term(depth) }
    for _ = 2, count do e[#e + 1] = space() .. r.pick { "+", "-" } .. space() .. term(depth) end
    return concat(e)
  end
  local out, bytes = {}, 0
  while bytes < size do
    local piece = expr(3, 8)
    out[#out + 1] = piece
    bytes = bytes + #piece + 1
  end
  return concat(out, "+")
end

-- The inputs by name, with their full sizes in bytes.
data.INPUTS = {
  text = { generate = data.text, size = 20e6, ext = "txt" },
  json = { generate = data.json, size = 10e6, ext = "json" },
  csv = { generate = data.csv, size = 10e6, ext = "csv" },
  csource = { generate = data.csource, size = 5e6, ext = "c" },
  expression = { generate = data.expression, size = 2e6, ext = "txt" },
}

local function read(path)
  local f = io.open(path, "rb")
  if f == nil then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

-- The input `name` scaled by `scale` (1 = full size), from the cache
-- directory `dir` when it is there, else generated and stored there.
function data.load(name, scale, dir)
  local input = assert(data.INPUTS[name], "no input named " .. tostring(name))
  local size = floor(input.size * scale)
  local path = string.format("%s/%s-%d-v%d.%s", dir, name, size, data.VERSION, input.ext)
  local s = read(path)
  if s ~= nil then return s, path end
  s = input.generate(size)
  os.execute("mkdir -p '" .. dir .. "'")
  local tmp = path .. ".tmp"
  local f = assert(io.open(tmp, "wb"))
  assert(f:write(s))
  f:close()
  assert(os.rename(tmp, path))
  return s, path
end

return data
