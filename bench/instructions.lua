-- Machine instructions per subject byte inside `match`, counted by valgrind's
-- callgrind: a figure that does not drift with the load of the machine, for
-- judging each change to the matching machine and capture evaluation.
--
--   make bench-instructions [LUA=luajit]
--   lua5.1 bench/instructions.lua [build-dir] [loop-name ...]   (the driver)
--
-- The driver runs every loop in its own process under callgrind, collecting
-- only inside the library's match function (--toggle-collect), and prints
-- instructions per byte.  The `call` loop is the fixed cost of one
-- `match(P'ab', 'abc')` from a Lua loop: instructions per iteration inside
-- match, and for the whole iteration (the difference of two runs of
-- different lengths, so that start-up cancels out).  Each loop checks its
-- result, so a broken fast path shows as a failure, not as a good figure.

local unpack = unpack or table.unpack

-- -- Deterministic data --------------------------------------------------------

local seed = 12345
local function random(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n + 1
end

local WORDS = {
  "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was",
  "with", "be", "by", "on", "not", "he", "this", "are", "or", "his", "from",
  "at", "which", "but", "have", "an", "had", "they", "you", "were", "their",
  "one", "all", "we", "can", "her", "has", "there", "been", "if", "more",
  "when", "will", "would", "who", "so", "no", "time", "people", "year",
  "water", "between", "through", "another", "something", "government",
  "question", "without", "language", "morning", "evening", "beautiful",
  "several", "together", "understand", "important", "afternoon", "because",
}
local PUNCT = { ",", ",", ".", ".", ";", "?", "!", ":" }

-- About `bytes` bytes of English-like text: lines of about 70 characters,
-- sentences starting with a capital, a digit group now and then.
local function english(bytes)
  local out, line, size = {}, {}, 0
  local linelen, capital = 0, true
  while size < bytes do
    local w = WORDS[random(#WORDS)]
    if capital then w = w:sub(1, 1):upper() .. w:sub(2); capital = false end
    local r = random(100)
    if r <= 12 then
      w = w .. PUNCT[random(#PUNCT)]
      capital = w:sub(-1) ~= ","
    elseif r == 13 then
      w = w .. " " .. tostring(random(99999))
    end
    line[#line + 1] = w
    linelen = linelen + #w + 1
    if linelen >= 70 then
      local text = table.concat(line, " ") .. "\n"
      out[#out + 1] = text
      size = size + #text
      line, linelen = {}, 0
    end
  end
  return table.concat(out)
end

local function json_value(depth)
  local r = random(depth > 2 and 6 or 8)
  if r == 1 then return tostring(random(100000))
  elseif r == 2 then return string.format("%d.%d", random(1000) - 500, random(99))
  elseif r == 3 then return '"' .. WORDS[random(#WORDS)] .. " " .. WORDS[random(#WORDS)] .. '"'
  elseif r == 4 then return '"line\\n' .. WORDS[random(#WORDS)] .. '\\t\\u00e9"'
  elseif r == 5 then return ({ "true", "false", "null" })[random(3)]
  elseif r == 6 then return '"' .. WORDS[random(#WORDS)] .. '"'
  elseif r == 7 then
    local items = {}
    for i = 1, random(6) do items[i] = json_value(depth + 1) end
    return "[" .. table.concat(items, ", ") .. "]"
  end
  local members = {}
  for i = 1, random(6) do
    members[i] = string.format('"%s%d": %s', WORDS[random(#WORDS)], i, json_value(depth + 1))
  end
  return "{\n  " .. table.concat(members, ",\n  ") .. "\n}"
end

-- About `bytes` bytes of JSON: one array of documents.
local function json_text(bytes)
  local docs, size = {}, 0
  while size < bytes do
    local d = json_value(0)
    docs[#docs + 1] = d
    size = size + #d + 2
  end
  return "[" .. table.concat(docs, ",\n") .. "]"
end

-- -- Loops ------------------------------------------------------------------------

local MiB = 1024 * 1024
-- The suite's data generator and grammars lie beside this script.
local bench_dir = arg[0]:match("^(.*)/") or "."

-- Each loop: build(quarn) returns the pattern, the subject and a check of
-- match's results (which raises on a wrong result).
local loops = {}
local order = {}
local function loop(name, title, build) loops[name] = { title = title, build = build }; order[#order + 1] = name end

loop("span", "span of a set, (R(' ~') + S'\\n\\r\\t')^0", function(q)
  local text = english(MiB)
  return (q.R(" ~") + q.S"\n\r\t")^0, text, function(r) assert(r == #text + 1) end
end)

loop("any", "P(1)^0 (a span over the full set)", function(q)
  local text = english(MiB)
  return q.P(1)^0, text, function(r) assert(r == #text + 1) end
end)

loop("search", "literal search loop (1 - P'needle')^0", function(q)
  local text = english(MiB)
  return (1 - q.P"needle")^0, text, function(r) assert(r == #text + 1) end
end)

loop("words3", "three-word alternation (('needle' + 'haystack' + 'thread') + 1)^0", function(q)
  local text = english(MiB)
  return ((q.P"needle" + "haystack" + "thread") + 1)^0, text,
    function(r) assert(r == #text + 1) end
end)

loop("positions", "word positions Ct(((1 - R('az','AZ'))^0 * Cp() * R('az','AZ')^1)^0)", function(q)
  local text = english(MiB)
  local letter = q.R("az", "AZ")
  local _, count = text:gsub("%a+", "")
  return q.Ct(((1 - letter)^0 * q.Cp() * letter^1)^0), text,
    function(t) assert(#t == count) end
end)

loop("words", "words without captures ((1 - R('az','AZ'))^0 * R('az','AZ')^1)^0", function(q)
  local text = english(MiB)
  local letter = q.R("az", "AZ")
  return ((1 - letter)^0 * letter^1)^0, text, function(r) assert(r == #text + 1) end
end)

loop("replace", "replace Cs((P'the' / 'THE' + 1)^0)", function(q)
  local text = english(MiB)
  local expected = text:gsub("the", "THE")
  return q.Cs((q.P"the" / "THE" + 1)^0), text, function(r) assert(r == expected) end
end)

loop("json", "a JSON grammar decoding to tables (Ct, Cf with rawset, Cs, /tonumber)", function(q)
  local P, S, R, V, C, Cc, Cf, Cg, Cs, Ct = q.P, q.S, q.R, q.V, q.C, q.Cc, q.Cf, q.Cg, q.Cs, q.Ct
  local text = json_text(MiB)
  local ws = S" \t\r\n"^0
  local hex = R("09", "af", "AF")
  local escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f",
                    n = "\n", r = "\r", t = "\t" }
  local u4 = "\\u" * C(hex * hex * hex * hex) / function(h) return string.char(tonumber(h, 16) % 256) end
  local escape = u4 + ("\\" * C(S'"\\/bfnrt')) / escapes
  local character = escape + (1 - S'"\\' - R"\0\31")
  local str = '"' * Cs(character^0) * '"'
  local digits = R"09"^1
  local number = C(P"-"^-1 * (P"0" + R"19" * R"09"^0) * ("." * digits)^-1
                   * (S"eE" * S"+-"^-1 * digits)^-1) / tonumber
  local json = P{ "document",
    document = ws * V"value" * ws * -1,
    value = V"object" + V"array" + str + number
          + P"true" * Cc(true) + P"false" * Cc(false) + P"null" * Cc(false),
    member = Cg(ws * str * ws * ":" * ws * V"value" * ws),
    object = "{" * ws * Cf(Ct"" * (-P"}" * V"member" * ("," * V"member")^0)^-1, rawset) * "}",
    array = "[" * ws * Ct((-P"]" * V"value" * ws * ("," * ws * V"value" * ws)^0)^-1) * "]",
  }
  local docs = 0
  for _ in text:gmatch("\n[{%[\"%dtfn%-]") do docs = docs + 1 end
  return json, text, function(t) assert(type(t) == "table" and #t == docs + 1) end
end)

-- Positions of three words, the capture first in each round or after a skip
-- of the text between them; and the same skip without a table.
local function three_words(q) return q.P"needle" + "haystack" + "thread" end

local function word_count(text, words)
  local n = 0
  for _, w in ipairs(words) do
    local at = 1
    while true do
      local i, j = text:find(w, at, true)
      if not i then break end
      n, at = n + 1, j + 1
    end
  end
  return n
end

loop("wordpos", "positions of three words Ct((Cp() * w + 1)^0), w = 'needle' + 'haystack' + 'thread'", function(q)
  local text = english(MiB):gsub("morning", "needle"):gsub("evening", "thread")
  local count = word_count(text, { "needle", "haystack", "thread" })
  return q.Ct((q.Cp() * three_words(q) + 1)^0), text, function(t) assert(#t == count) end
end)

loop("wordskip", "the same, skipping Ct(((1 - w)^0 * Cp() * w)^0)", function(q)
  local text = english(MiB):gsub("morning", "needle"):gsub("evening", "thread")
  local count = word_count(text, { "needle", "haystack", "thread" })
  local w = three_words(q)
  return q.Ct(((1 - w)^0 * q.Cp() * w)^0), text, function(t) assert(#t == count) end
end)

loop("wordskip0", "the same without a table ((1 - w)^0 * Cp() * w)^0", function(q)
  local text = english(MiB):gsub("morning", "needle"):gsub("evening", "thread")
  local count = word_count(text, { "needle", "haystack", "thread" })
  local w = three_words(q)
  return ((1 - w)^0 * q.Cp() * w)^0, text, function(...)
    assert(select("#", ...) == count)
  end
end)

-- Word count as a fold: a constant and a call of a Lua function per word.
loop("wordcount", "word count Cf(Cc(0) * ((1 - R('az','AZ'))^0 * R('az','AZ')^1 * Cc(1))^0, add)", function(q)
  local text = english(MiB)
  local letter = q.R("az", "AZ")
  local _, count = text:gsub("%a+", "")
  local function add(a, b) return a + b end
  return q.Cf(q.Cc(0) * ((1 - letter)^0 * letter^1 * q.Cc(1))^0, add), text,
    function(n) assert(n == count) end
end)

-- The JSON grammar of the json loop over the documents of the side-by-side
-- suite (records with strings, escapes, nested objects and arrays, numbers
-- of every form), joined into one array: the json loop's own data is
-- mostly integers.
loop("jsondocs", "the JSON grammar of the json loop over the suite's JSON documents", function(q)
  local data = dofile(bench_dir .. "/data.lua")
  local docs = {}
  for line in data.json(MiB):gmatch("[^\n]+") do docs[#docs + 1] = line end
  local pattern = loops.json.build(q)
  return pattern, "[" .. table.concat(docs, ",\n") .. "]",
    function(t) assert(type(t) == "table" and #t == #docs and type(t[#docs].friends) == "table") end
end)

-- Tokens of C-like source into one table, a constant kind and the text of
-- each token (the tokenizer of the side-by-side suite).
loop("tokens", "tokens of C-like source Ct((skip * (Cc'id' * C(ident) + ...))^0)", function(q)
  local data = dofile(bench_dir .. "/data.lua")
  return dofile(bench_dir .. "/grammars.lua").tokens(q), data.csource(MiB),
    function(t) assert(type(t) == "table" and #t % 2 == 0 and #t > 1000) end
end)


-- An arithmetic expression evaluated by folds over groups of an operator
-- constant and an operand (the evaluator of the side-by-side suite).
loop("expr", "expression evaluation by Cf folds of Cg(op * Cc(op) * operand)", function(q)
  local data = dofile(bench_dir .. "/data.lua")
  local text = data.expression(MiB)
  local value = assert(loadstring("return " .. text))()
  return dofile(bench_dir .. "/grammars.lua").expression(q), text,
    function(v) assert(v == value) end
end)


-- Word extraction: a table of the words' strings.
loop("wordlist", "word extraction Ct(((1 - R('az','AZ'))^0 * C(R('az','AZ')^1))^0)", function(q)
  local text = english(MiB)
  local letter = q.R("az", "AZ")
  local _, count = text:gsub("%a+", "")
  return q.Ct(((1 - letter)^0 * q.C(letter^1))^0), text,
    function(t) assert(#t == count and t[count] == text:match("(%a+)%A*$")) end
end)

-- Skips to the first byte a set test takes, (1 - p)^0 where p begins with a
-- set: the words loop with the letters' span inside the skip, the count of
-- quarn.strings (each match replaced by an empty string, in a table), and
-- two loops whose stops are rare in text, so that their skips are long.
loop("wordsto", "words skipping to a letter ((1 - R('az','AZ')^1)^0 * R('az','AZ')^1)^0", function(q)
  local text = english(MiB)
  local word = q.R("az", "AZ")^1
  return ((1 - word)^0 * word)^0, text, function(r) assert(r == #text + 1) end
end)

loop("countwords", "quarn.strings count of words Ct(((1 - w)^0 * w / '')^0), w = R('az','AZ')^1", function(q)
  local text = english(MiB)
  local word = q.R("az", "AZ")^1
  local _, count = text:gsub("%a+", "")
  return q.Ct(((1 - word)^0 * (word / ""))^0), text, function(t) assert(#t == count) end
end)

loop("tonumber", "skip to a number followed by a dot (1 - (R'09'^1 * '.'))^0", function(q)
  local text = english(MiB)
  assert(not text:find("%d%."))
  return (1 - (q.R"09"^1 * "."))^0, text, function(r) assert(r == #text + 1) end
end)

loop("tostops", "skip to 'ab' or a digit (1 - P'ab' - R'09')^0, on text without digits", function(q)
  local text = english(MiB):gsub("%d", "")
  local stop = text:find("ab", 1, true) or #text + 1
  return (1 - q.P"ab" - q.R"09")^0, text, function(r) assert(r == stop) end
end)

-- The grammars of the side-by-side suite as first written (bench/grammars.lua):
-- beside the tuned loops above, what a grammar nobody tuned costs.
loop("tokensplain", "tokens, written plainly: one choice of kinds, of operator literals", function(q)
  local data = dofile(bench_dir .. "/data.lua")
  return dofile(bench_dir .. "/grammars.lua").tokens_plain(q), data.csource(MiB),
    function(t) assert(type(t) == "table" and #t % 2 == 0 and #t > 1000) end
end)

loop("exprplain", "expression evaluation, written plainly: C of the operator, / tonumber", function(q)
  local data = dofile(bench_dir .. "/data.lua")
  local text = data.expression(MiB)
  local value = assert(loadstring("return " .. text))()
  return dofile(bench_dir .. "/grammars.lua").expression_plain(q), text,
    function(v) assert(v == value) end
end)

loop("jsonplain", "JSON, written plainly (strings as Cs of a choice loop), over the suite's documents", function(q)
  local data = dofile(bench_dir .. "/data.lua")
  local docs = {}
  for line in data.json(MiB):gmatch("[^\n]+") do docs[#docs + 1] = line end
  local pattern = dofile(bench_dir .. "/grammars.lua").json_plain(q)
  return pattern, "[" .. table.concat(docs, ",\n") .. "]",
    function(t) assert(type(t) == "table" and #t == #docs and type(t[#docs].friends) == "table") end
end)

loop("csvplain", "CSV, written plainly (quoted fields a byte at a time)", function(q)
  local data = dofile(bench_dir .. "/data.lua")
  local text = data.csv(MiB)
  return dofile(bench_dir .. "/grammars.lua").csv_plain(q), text,
    function(t) assert(type(t) == "table" and #t > 1000) end
end)

-- A span of a set of 75 scattered bytes (far more ranges than a plan of
-- ranges holds), over text whose other bytes are replaced by one of them.
local SCATTERED = "abcdefghijklmnoprstuvwyABCDEFGHIJKLMNOPRSTUVWY0123456789.,;:!?'\"()-[]{}/&%#"
loop("scattered", "span of a set of 75 scattered bytes S(...)^0", function(q)
  local class = SCATTERED:gsub("[%]%[%-%%]", "%%%0")
  local text = english(MiB):gsub("[^" .. class .. "]", "e")
  return q.S(SCATTERED)^0, text, function(r) assert(r == #text + 1) end
end)

-- -- One process: run a loop ----------------------------------------------------------

local function load_quarn(build)
  package.cpath = build .. "/?.so;" .. package.cpath
  return rawget(_G, "quarn_stuff") and quarn_stuff.luaopen_quarn() or require "quarn"
end

local function run(build, name, count)
  local q = load_quarn(build)
  if name == "call" then
    local match, p = q.match, q.P"ab"
    for _ = 1, tonumber(count) do
      if match(p, "abc") ~= 3 then error("wrong result") end
    end
    return
  end
  local pattern, subject, check = loops[name].build(q)
  io.write(#subject, "\n")
  check(q.match(pattern, subject))
end

-- -- The driver ------------------------------------------------------------------------

local function shell(command)
  local pipe = assert(io.popen(command))
  local out = pipe:read("*a")
  pipe:close()
  return out
end

local interpreter = "lua5.1"
do
  local i = -1
  while arg[i] do interpreter = arg[i]; i = i - 1 end
end
local script = arg[0]

-- Instructions counted by callgrind for one process, and its standard output.
local function callgrind(build, toggle, ...)
  local out = os.tmpname()
  local command = string.format(
    "valgrind --tool=callgrind --callgrind-out-file=%s %s %s %s run %s %s 2>/dev/null",
    out, toggle and "'--toggle-collect=*lib_match*'" or "", interpreter, script, build,
    table.concat({ ... }, " "))
  local stdout = shell(command)
  local f = io.open(out)
  local data = f and f:read("*a") or ""
  if f then f:close() end
  os.remove(out)
  local total = data:match("\ntotals: (%d+)") or data:match("\nsummary: (%d+)")
  if not total then error("callgrind failed: " .. command) end
  return tonumber(total), stdout
end

local function driver(build, wanted)
  local names = #wanted > 0 and wanted or order
  io.write(string.format("instructions per subject byte inside match (%s)\n", interpreter))
  for _, name in ipairs(names) do
    if name ~= "call" then
      local total, stdout = callgrind(build, true, name)
      local bytes = tonumber(stdout:match("^(%d+)"))
      if not bytes then error("loop " .. name .. " failed") end
      io.write(string.format("%-10s %8.2f  %s\n", name, total / bytes, loops[name].title))
    end
  end
  if #wanted == 0 or wanted.call then
    local small, large = 20000, 120000
    local inside = callgrind(build, true, "call", large)
    local a = callgrind(build, false, "call", small)
    local b = callgrind(build, false, "call", large)
    io.write(string.format("%-10s %8.0f  per iteration of a Lua loop calling match(P'ab', 'abc') (%0.f inside match)\n",
      "call", (b - a) / (large - small), inside / large))
  end
end

if arg[1] == "run" then
  run(arg[2], arg[3], arg[4])
else
  local build = arg[1] or "build"
  local wanted = {}
  for i = 2, #arg do wanted[#wanted + 1] = arg[i]; wanted[arg[i]] = true end
  driver(build, wanted)
end
