-- The user's side of the benchmark results: reads the results files that
-- run.lua writes (bench/results-<lua>.md, the suite's own tables, targets
-- included) and renders what doc/performance.md shows of them: the summary
-- of the common tasks under both interpreters, with its chart, the places
-- where quarn is not the faster choice, and each interpreter's table without
-- the suite's targets.  Everything is computed from the results files, so
-- that the page can be checked against them (tests/doc_test.lua) and
-- refreshed by every full run.
--
--   local report = require "report"
--   report.render(results) -> { [section] = markdown }, summary chart rows
--   report.stale(doc_text, results) -> list of sections that differ
local M = {}

M.LABELS = { "lua5.1", "luajit" }
M.NAMES = { ["lua5.1"] = "Lua 5.1", luajit = "LuaJIT" }

-- The common tasks: for each, the workload of the suite that measures it,
-- the way a Lua programmer does it today (`lua`: the string library or a
-- pure-Lua library; `c`: PCRE2 or a library in C), and quarn's ways (a
-- quarn.strings verb, or a pattern written by hand).  A way may name its own
-- `lua` alternative, when the closest one differs.  The names are the
-- variants' names in the results files.
M.TASKS = {
  { task = "find a word", workload = "literal search",
    lua = { "string.find plain", "`string.find(s, w, i, true)`" },
    c = { "rex_pcre2 find (JIT)", "`rex_pcre2` `re:find`" },
    ways = { { "quarn.strings.find loop", "`strings.find(s, w, i)`" },
             { "quarn Ct((1 - w)^0 * Cp() * w)^0", "pattern `Ct(((1 - w)^0 * Cp() * w)^0)`" } } },
  { task = "find any of 3 words", workload = "3-word alternation",
    lua = { "3 string.find plain passes", "3 passes of `string.find`" },
    c = { "rex_pcre2 find (JIT)", "`rex_pcre2` `re:find`" },
    ways = { { "quarn.strings.find loop", "`strings.find(s, w1 + w2 + w3, i)`" },
             { "quarn Ct((1 - w)^0 * Cp() * w)^0", "pattern `Ct(((1 - w)^0 * Cp() * w)^0)`" } } },
  { task = "match, once per short line",
    why = "Every call pays a fixed cost (its arguments, the pattern, setting up the machine) that a line of 72 characters does not repay; match the whole text in one call where you can",
    workload = "first word of each line",
    lua = { "string.match(line, '%a+')", "`string.match(line, '%a+')`" },
    c = { "rex_pcre2 match (JIT)", "`rex_pcre2` `re:match`" },
    ways = { { "quarn.strings.match(line, letter^1)", "`strings.match(line, letter^1)`" },
             { "quarn match((1 - letter)^0 * C(letter^1), line)", "`match(p, line)`" } } },
  { task = "gmatch words into a table",
    why = "The iterator goes back to Lua once per word; a pattern that collects the words in one match does not",
    workload = "word extraction",
    lua = { "string.gmatch '%a+'", "`string.gmatch(s, '%a+')`" },
    c = { "rex_pcre2.gmatch (JIT)", "`rex_pcre2.gmatch`" },
    ways = { { "quarn.strings.gmatch(s, letter^1)", "`strings.gmatch(s, letter^1)`" },
             { "quarn Ct of C", "pattern `Ct(((1 - letter)^0 * C(letter^1))^0)`" } } },
  { task = "gsub with a string",
    why = "PCRE2 finds a literal by a fast search for its first bytes; the verb also counts its replacements",
    workload = "replace all",
    lua = { "string.gsub", "`string.gsub(s, 'the', 'THE')`" },
    c = { "rex_pcre2.gsub (JIT)", "`rex_pcre2.gsub`" },
    ways = { { "quarn.strings.gsub(s, 'the', 'THE')", "`strings.gsub(s, 'the', 'THE')`" },
             { "quarn Cs((P'the' / 'THE' + 1)^0)", "pattern `Cs((P'the' / 'THE' + 1)^0)`" } } },
  { task = "gsub with a table",
    why = "Most of the time is the lookup and the new string, which cost the same in every library",
    workload = "replace words from a table",
    lua = { "string.gsub '%a+'", "`string.gsub(s, '%a+', t)`" },
    c = { "rex_pcre2.gsub (JIT)", "`rex_pcre2.gsub`" },
    ways = { { "quarn.strings.gsub(s, letter^1, t)", "`strings.gsub(s, letter^1, t)`" },
             { "quarn Cs((letter^1 / t + 1)^0)", "pattern `Cs((letter^1 / t + 1)^0)`" } } },
  { task = "gsub with a function",
    why = "Most of the time is the call of the function per word, which costs the same in every library",
    workload = "replace words by a function",
    lua = { "string.gsub '%a+'", "`string.gsub(s, '%a+', f)`" },
    c = { "rex_pcre2.gsub (JIT)", "`rex_pcre2.gsub`" },
    ways = { { "quarn.strings.gsub(s, letter^1, f)", "`strings.gsub(s, letter^1, f)`" },
             { "quarn Cs((letter^1 / f + 1)^0)", "pattern `Cs((letter^1 / f + 1)^0)`" } } },
  { task = "split into lines",
    why = "LuaJIT compiles the `string.find` loop into machine code",
    workload = "split into lines",
    lua = { "string.find plain loop", "a `string.find` loop" },
    ways = { { "quarn.strings.split(s, '\\n')", "`strings.split(s, '\\n')`" },
             { "quarn Ct(line * ('\\n' * line)^0)", "pattern `Ct(line * ('\\n' * line)^0)`" } } },
  { task = "count words", workload = "word count",
    lua = { "string.gmatch '%a+'", "a `string.gmatch` loop" },
    c = { "rex_pcre2.gmatch (JIT)", "a `rex_pcre2.gmatch` loop" },
    ways = { { "quarn.strings.count(s, letter^1)", "`strings.count(s, letter^1)`" },
             { "quarn #Ct of Cp()", "pattern `#Ct(((1 - letter)^0 * Cp() * letter^1)^0)`" } } },
  { task = "span of a character class", workload = "class span",
    lua = { "string.find '^[ -~\\n\\r\\t]*'", "`string.find(s, '^[ -~\\n\\r\\t]*')`" },
    c = { "rex_pcre2 find (JIT)", "`rex_pcre2` `re:find`" },
    ways = { { "quarn (R(' ~') + S'\\n\\r\\t')^0", "pattern `(R' ~' + S'\\n\\r\\t')^0`" },
             { "quarn span of the characters", "`quarn.span(chars)`" } } },
  { task = "read CSV into rows",
    why = "Most of the time is making the strings and tables of the rows, which costs the same in every library",
    workload = "CSV into rows",
    lua = { "hand-written string.find parser", "a `string.find` parser" },
    ways = { { "quarn (grammar of examples/csv.lua)", "grammar of `examples/csv.lua`" } } },
  { task = "read JSON into tables",
    why = "lua-cjson builds the tables in C; quarn calls Lua for every member and number",
    workload = "JSON into tables",
    lua = { "dkjson (pure Lua)", "dkjson (pure Lua)" },
    c = { "lua-cjson (C)", "lua-cjson (C)" },
    ways = { { "quarn (grammar of examples/json.lua)", "grammar of `examples/json.lua`" },
             { "quarn.peg (grammar text of examples/peg_json.lua)", "`quarn.peg` grammar text" } } },
  { task = "read JSON as a tree",
    why = "A tree holds a table for every object, member and array, with its rule and positions, which the collector walks again and again while the trees grow",
    workload = "JSON AST mode",
    lua = { "dkjson (pure Lua), decoding", "dkjson decoding into values" },
    ways = { { "quarn.peg {ast = true}, trees", "`quarn.peg` trees (`ast = true`)" } } },
  { task = "parse with a grammar that backtracks",
    workload = "ES5 grammar, first 2.7 KB of programs",
    lua = { "quarn.peg without %memo", "the same grammar without `%memo`" },
    ways = { { "quarn.peg, %memo of every rule", "ES5 grammar (`bench/es5.peg`), `%memo`" },
             { "quarn.peg, %memo of the rules that read again",
               "ES5 grammar, `%memo` of 5 rules" } } },
  { task = "parse with a grammar that backtracks",
    workload = "S <- 'a' S 'b' / 'a' S 'c' / '' on a^22 c^22",
    lua = { "quarn.peg without %memo", "the same grammar without `%memo`" },
    ways = { { "quarn.peg, %memo", "`S <- 'a' S 'b' / 'a' S 'c' / ''`, `%memo`" } } },
  { task = "tokenize source code",
    why = "Most of the time is making the strings and tables of the tokens, which costs the same in every library",
    workload = "tokenize C-like source",
    lua = { "hand-written string.find scanner", "a `string.find` scanner" },
    ways = { { "quarn Ct of Cc kind * C text", "pattern `Ct((Cc(kind) * C(token))^0)`" } } },
  { task = "evaluate an expression",
    why = "LuaJIT compiles the recursive descent into machine code, while every fold step is a call from C into Lua that the compiler cannot follow",
    workload = "expression evaluation",
    lua = { "recursive descent in Lua", "recursive descent in Lua" },
    ways = { { "quarn grammar with Cf folds", "grammar with `Cf` folds" } } },
  { task = "one call on a 3-byte subject",
    why = "On a tiny subject the fixed cost of a call is all there is: a plain `string.find` is a comparison of a few bytes that LuaJIT compiles into the loop, and a verb also looks up its pattern",
    workload = "100,000 short matches",
    lua = { "string.find(s, 'ab', 1, true)", "`string.find(s, 'ab', 1, true)`" },
    c = { "rex_pcre2 find (JIT)", "`rex_pcre2` `re:find`" },
    ways = { { "quarn.strings.find(s, 'ab')", "`strings.find(s, 'ab')`" },
             { "quarn match(P'ab', s)", "`match(P'ab', s)`",
               lua = { "string.find(s, '^ab')", "`string.find(s, '^ab')`" } } } },
}

-- Reading the results files --------------------------------------------------

local function trim(s) return (s:gsub("^%s+", ""):gsub("%s+$", "")) end

local function cells(line)
  local t = {}
  line = line:gsub("\\|", "\0")
  for c in line:sub(2):gmatch("([^|]*)|") do t[#t + 1] = trim(c:gsub("%z", "|")) end
  return t
end

-- The contents of a results file: `measured` (its first line), `when` (the
-- date), `version`, `machine`, and the rows of its table in order, each
-- { workload, variant, throughput (the text), speed (its number), unit,
-- spread, ratio (the text), constant }, also found by by[workload][variant].
function M.parse(text)
  local r = { rows = {}, by = {} }
  r.measured = text:match("\n?(Measured [^\n]*)")
  if r.measured then
    r.when = r.measured:match("^Measured (.-) with ")
    r.version = r.measured:match(" with (.-), quarn ")
    r.machine = r.measured:match(", quarn [^,]+, (.-); ")
  end
  for line in text:gmatch("[^\n]+") do
    if line:find("^| ") and not line:find("^| workload |") then
      local c = cells(line)
      local row = { workload = c[1], variant = c[2], throughput = c[3], spread = c[4],
                    ratio = c[5], target = c[6], verdict = c[7] }
      row.constant = row.throughput:find("(constant time)", 1, true) ~= nil
      local number, unit = row.throughput:match("^([%d.e+]+) (.-)%s*$")
      row.speed = tonumber(number)
      row.unit = unit and unit:gsub("%s*%(constant time%)$", "")
      r.rows[#r.rows + 1] = row
      r.by[row.workload] = r.by[row.workload] or {}
      r.by[row.workload][row.variant] = row
    end
  end
  return r
end

-- Formatting -----------------------------------------------------------------

-- Rounded here, half up: the C library's printf (Lua 5.1) writes a tie
-- such as 3.25 to the even digit and LuaJIT's own formatting does not, and
-- the page must read the same under both.
local function ratio_text(x)
  if x >= 9.95 then return string.format("%dx", math.floor(x + 0.5)) end
  return string.format("%.1fx", math.floor(x * 10 + 0.5) / 10)
end

-- "3.4x faster", "1.5x slower", or "as fast" within the noise of a run.
function M.compare(x)
  if x >= 1 / 1.05 and x <= 1.05 then return "as fast" end
  if x >= 1 then return ratio_text(x) .. " faster" end
  return ratio_text(1 / x) .. " slower"
end

-- quarn's way divided by the alternative, both rows of one results file:
-- nil when either is missing, failed or takes constant time.
local function speedup(res, workload, way, alt)
  local w = res and res.by[workload]
  local a, b = w and w[way], w and w[alt]
  if not (a and b and a.speed and b.speed) or a.constant or b.constant then return nil end
  return a.speed / b.speed
end

-- The summary --------------------------------------------------------------

-- The comparisons of the summary, in the table's order: for each task and
-- way, { task, way, lua = {label, [lua5.1] = x, [luajit] = x}, c = ... }.
function M.comparisons(results)
  local list = {}
  for _, t in ipairs(M.TASKS) do
    for _, way in ipairs(t.ways) do
      local item = { task = t.task, way = way[2], workload = t.workload, why = t.why }
      for _, side in ipairs { "lua", "c" } do
        local alt = way[side] or t[side]
        if alt then
          local entry = { label = alt[2] }
          for _, label in ipairs(M.LABELS) do
            entry[label] = speedup(results[label], t.workload, way[1], alt[1])
          end
          item[side] = entry
        end
      end
      list[#list + 1] = item
    end
  end
  return list
end

local function cell(x) return x and M.compare(x) or "—" end

local function heading_line(results)
  local parts, machine = {}, nil
  for _, label in ipairs(M.LABELS) do
    local res = results[label]
    if res and res.when then
      parts[#parts + 1] = string.format("%s at %s",
        (res.version or ""):match("^(%S+ %S+)") or M.NAMES[label], res.when)
      machine = machine or res.machine
    end
  end
  return string.format("Measured by a full `make bench` run on %s: %s.",
                       machine or "an unknown machine",
                       table.concat(parts, ", "))
end

local function summary_table(list)
  local lines = {
    "| task | quarn's way | instead of | Lua 5.1 | LuaJIT | instead of | Lua 5.1 | LuaJIT |",
    "|---|---|---|---:|---:|---|---:|---:|",
  }
  local last_task
  for _, item in ipairs(list) do
    local row = { item.task == last_task and "" or item.task, item.way }
    for _, side in ipairs { "lua", "c" } do
      local e = item[side]
      if e then
        row[#row + 1] = e.label
        row[#row + 1] = cell(e["lua5.1"])
        row[#row + 1] = cell(e.luajit)
      else
        for _ = 1, 3 do row[#row + 1] = "" end
      end
    end
    for i, c in ipairs(row) do row[i] = c:gsub("|", "\\|") end
    lines[#lines + 1] = "| " .. table.concat(row, " | ") .. " |"
    last_task = item.task
  end
  return table.concat(lines, "\n") .. "\n"
end

-- The tasks where one of quarn's ways is slower than an alternative, one
-- line each: the largest slowdown, where it was measured, and why.
local function slower_lines(list)
  local worst, order = {}, {}
  for _, item in ipairs(list) do
    for _, side in ipairs { "lua", "c" } do
      local e = item[side]
      for _, label in ipairs(M.LABELS) do
        local x = e and e[label]
        if x and x < 1 / 1.05 then
          local w = worst[item.task]
          if w == nil then order[#order + 1] = item.task end
          if w == nil or x < w.x then
            worst[item.task] = { x = x, way = item.way, alt = e.label, label = label,
                                 why = item.why }
          end
        end
      end
    end
  end
  local lines = {}
  for _, task in ipairs(order) do
    local w = worst[task]
    lines[#lines + 1] = string.format("- **%s**: up to %s (%s against %s, %s)%s", task,
      M.compare(w.x), w.way, w.alt, M.NAMES[w.label], w.why and (". " .. w.why .. ".") or ".")
  end
  return lines
end

function M.summary(results, chart)
  local list = M.comparisons(results)
  local parts = {
    heading_line(results), "\n\n",
    "Each figure is how many times as fast quarn's way does the whole job as the way "
      .. "named before it, in the same run on the same input: \"3.0x faster\" takes a third "
      .. "of the time, \"2.0x slower\" twice the time, \"as fast\" is within 5%, "
      .. "about the noise of a run on this shared machine. "
      .. "The first alternative is Lua's string functions (or a library in pure Lua; for "
      .. "memoised rules, the same grammar without them), "
      .. "the second PCRE2 through `lua-rex-pcre2`, JIT-compiled (or lua-cjson, in C).\n\n",
  }
  if chart then
    parts[#parts + 1] = "![quarn's way against the string library and PCRE2 under Lua 5.1 "
                        .. "and LuaJIT](" .. chart .. ")\n\n"
  end
  parts[#parts + 1] = summary_table(list) .. "\n"
  local slow = slower_lines(list)
  if #slow > 0 then
    parts[#parts + 1] = "When quarn is not the faster choice (the largest slowdown of each task "
                        .. "in this run, and why):\n\n"
                        .. table.concat(slow, "\n") .. "\n"
  else
    parts[#parts + 1] = "In this run quarn's way was nowhere slower.\n"
  end
  return table.concat(parts), list
end

-- One interpreter's table, for the user -----------------------------------

-- The results file's table without the suite's targets; constant-time rows
-- say so instead of giving a throughput, and a ratio involving one is left
-- out.
function M.user_table(res, chart)
  local lines = { "| workload | variant | throughput | spread | quarn ÷ this |",
                  "|---|---|---:|---:|---:|" }
  local constant = {}
  for _, row in ipairs(res.rows) do
    if row.constant then constant[row.workload] = true end
  end
  local ref_constant = {}
  for _, row in ipairs(res.rows) do
    if row.constant and row.ratio == "quarn" then ref_constant[row.workload] = true end
  end
  for _, row in ipairs(res.rows) do
    local throughput, ratio = row.throughput, row.ratio
    if row.constant then
      throughput = "constant time"
      if ratio ~= "quarn" then ratio = "—" end
    elseif ref_constant[row.workload] and ratio ~= "quarn" then
      ratio = "—"
    end
    local c = { row.workload, row.variant, throughput, row.spread, ratio }
    for i, x in ipairs(c) do c[i] = x:gsub("|", "\\|") end
    lines[#lines + 1] = "| " .. table.concat(c, " | ") .. " |"
  end
  local parts = { res.measured or "", "\n\n", table.concat(lines, "\n"), "\n" }
  local names = {}
  for w in pairs(constant) do names[#names + 1] = w end
  table.sort(names)
  if #names > 0 then
    parts[#parts + 1] = "\nConstant time: the rows marked so answer without reading the subject "
      .. "(a run over every byte ends at the end), so their throughput is only a large number "
      .. "and the ratios to them mean nothing; the chart leaves them out ("
      .. table.concat(names, ", ") .. ").\n"
  end
  if chart then
    parts[#parts + 1] = "\n![quarn's hand-written pattern against each alternative](" .. chart .. ")\n"
  end
  return table.concat(parts)
end

-- The summary chart -----------------------------------------------------------

local function write_file(path, text)
  local f = assert(io.open(path, "wb"))
  assert(f:write(text))
  f:close()
end

-- Tic marks at 1, 2 and 5 times the powers of ten within [lo, hi].
local function tics(lo, hi)
  local t = {}
  for e = math.floor(math.log10(lo)), math.ceil(math.log10(hi)) do
    for _, m in ipairs { 1, 2, 5 } do
      local x = m * 10 ^ e
      if x >= lo and x <= hi then t[#t + 1] = string.format('"%gx" %g', x, x) end
    end
  end
  return "(" .. table.concat(t, ", ") .. ")"
end

-- Two panels side by side, one row per task and way of the summary: on the
-- left quarn's way against the string library, on the right against PCRE2
-- (or cjson); in each row a bar per interpreter, on a log scale from 1 to
-- the ratio, so that a bar to the right of 1 is a job quarn does faster.
-- `terminal` is "svg" or "pngcairo".  Returns true when gnuplot wrote it.
function M.write_chart(list, path, terminal)
  local rows, lo, hi = {}, 0.5, 2
  for i, item in ipairs(list) do
    local row = { i - 1 }
    for _, side in ipairs { "lua", "c" } do
      for _, label in ipairs(M.LABELS) do
        local x = item[side] and item[side][label]
        row[#row + 1] = x and string.format("%.4g", x) or "-"
        row[#row + 1] = x and ('"' .. (x >= 1 / 1.05 and ratio_text(x) or (ratio_text(1 / x) .. " slower")) .. '"')
                        or '""'
        if x then lo, hi = math.min(lo, x), math.max(hi, x) end
      end
    end
    local way = item.way:find("^pattern ") and "pattern" or item.way
    local name = (item.task .. ": " .. way):gsub("`", ""):gsub('[\\"]', "\\%0")
    row[#row + 1] = '"' .. name .. '"'
    rows[#rows + 1] = table.concat(row, " ")
  end
  local n = #rows
  if n == 0 then return false end
  lo, hi = lo / 1.6, hi * 2.5
  local dat = path .. ".dat"
  write_file(dat, table.concat(rows, "\n") .. "\n")
  local size = string.format("size %d,%d", 1250, 120 + 22 * n)
  local term = terminal == "pngcairo"
    and ("set terminal pngcairo " .. size .. " noenhanced font 'sans,10' background '#ffffff'")
    or ("set terminal svg " .. size .. " dynamic noenhanced font 'sans,12' background '#ffffff'")
  -- Columns of the data: 1 row, then value and label for lua/5.1, lua/jit,
  -- c/5.1, c/jit, then the row's name (column 10).
  local function bars(col, offset, colour, title)
    local y = string.format("($1%+.2f)", offset)
    return string.format("'%s' using %d:%s:(1):%d:(%s-0.18):(%s+0.18) with boxxyerror "
      .. "lc rgb '%s' %s, '' using ($%d>1?$%d*1.08:1.08):%s:%d with labels left font ',8' notitle",
      dat, col, y, col, y, y, colour, title and ("title '" .. title .. "'") or "notitle",
      col, col, y, col + 1)
  end
  local common = {
    "set datafile missing '-'",
    "set logscale x 10",
    string.format("set xrange [%g:%g]", lo, hi),
    -- No tic at either edge, where the two panels' labels would meet.
    "set xtics " .. tics(lo * 1.3, hi / 1.3) .. " font ',9'",
    string.format("set yrange [%g:-0.7]", n - 0.3),
    "set grid xtics",
    "set style fill solid 0.8 noborder",
    "set arrow 1 from 1, graph 0 to 1, graph 1 nohead lw 1.5 lc rgb '#333333'",
    "set tmargin 3", "set bmargin 3",
  }
  local script = {
    term,
    string.format("set output '%s'", path),
    "set multiplot",
  }
  for _, l in ipairs(common) do script[#script + 1] = l end
  local blue, orange = "#4a7ebb", "#e08a2c"
  local more = {
    "set lmargin at screen 0.33", "set rmargin at screen 0.655",
    "set ytics scale 0 font ',10'",
    "set key at screen 0.5, screen 0.012 center bottom horizontal",
    "set title \"quarn's way against Lua's string functions (or pure Lua)\\n"
      .. "right of 1: quarn is faster (log scale)\"",
    string.format("plot %s, %s, '' using (1):1:ytic(10) with points ps 0 notitle",
                  bars(2, -0.19, blue, "Lua 5.1"), bars(4, 0.19, orange, "LuaJIT")),
    "set lmargin at screen 0.675", "set rmargin at screen 0.99",
    "set ytics format ''", "set ytics scale 0", "unset key",
    "set title \"quarn's way against PCRE2, JIT-compiled (or lua-cjson)\\n"
      .. "right of 1: quarn is faster (log scale)\"",
    string.format("plot %s, %s, '' using (1):1:ytic(\"\") with points ps 0 notitle",
                  bars(6, -0.19, blue), bars(8, 0.19, orange)),
    "unset multiplot",
  }
  for _, l in ipairs(more) do script[#script + 1] = l end
  local ok = os.execute("gnuplot 2>&1 <<'EOF'\n" .. table.concat(script, "\n") .. "\nEOF\n")
  os.remove(dat)
  return ok == 0 or ok == true
end

-- One interpreter's chart: a bar per alternative to quarn's hand-written
-- pattern, quarn's throughput divided by the alternative's, on a log scale
-- from 1 to the ratio.  The ratios that involve a constant-time row are left
-- out, so that no such row sets the scale.
function M.write_results_chart(res, path, terminal, label)
  local ref_constant = {}
  for _, row in ipairs(res.rows) do
    if row.constant and row.ratio == "quarn" then ref_constant[row.workload] = true end
  end
  local lines, lo, hi = {}, 0.5, 2
  for _, row in ipairs(res.rows) do
    local x = tonumber((row.ratio or ""):match("^([%d.]+)x$"))
    if x and x > 0 and not row.variant:find("^quarn") and not row.constant
        and not ref_constant[row.workload] then
      local name = (row.workload .. ": " .. row.variant):gsub('[\\"]', "\\%0")
      lines[#lines + 1] = string.format('%d %.6g "%s" %.6g "%s"', #lines, x, name,
                                        math.max(x, 1) * 1.12, row.ratio)
      lo, hi = math.min(lo, x), math.max(hi, x)
    end
  end
  local n = #lines
  if n == 0 then return false end
  lo, hi = lo / 2, hi * 4
  local dat = path .. ".dat"
  write_file(dat, table.concat(lines, "\n") .. "\n")
  local size = string.format("size %d,%d", 1100, 120 + 22 * n)
  local script = {
    terminal == "pngcairo"
      and ("set terminal pngcairo " .. size .. " noenhanced font 'sans,10' background '#ffffff'")
      or ("set terminal svg " .. size .. " dynamic noenhanced font 'sans,12' background '#ffffff'"),
    string.format("set output '%s'", path),
    string.format('set title "%s: quarn\'s hand-written pattern against each alternative\\n'
                  .. '(log scale; right of 1: quarn is faster)"', label),
    "set logscale x 10",
    string.format("set xrange [%g:%g]", lo, hi),
    "set xtics " .. tics(lo, hi),
    string.format("set yrange [%g:-0.6]", n - 0.4),
    "set ytics scale 0 font ',10'",
    "set grid xtics",
    "set lmargin 62",
    "set style fill solid 0.75 noborder",
    "set arrow from 1, graph 0 to 1, graph 1 nohead lw 1.5 lc rgb '#333333'",
    "unset key",
    string.format("plot '%s' using 2:1:(1):2:($1-0.35):($1+0.35):ytic(3) with boxxyerror "
                  .. "lc rgb '#4a7ebb', '' using 4:1:5 with labels left font ',9'", dat),
  }
  local ok = os.execute("gnuplot 2>&1 <<'EOF'\n" .. table.concat(script, "\n") .. "\nEOF\n")
  os.remove(dat)
  return ok == 0 or ok == true
end

-- The page ---------------------------------------------------------------------

-- The generated sections of doc/performance.md, by marker name: "summary",
-- "results lua5.1", "results luajit".  `results` holds the parsed results
-- files by label; the charts are named as from doc/.
function M.render(results)
  local sections = {}
  local summary, list = M.summary(results, "../bench/results-summary.svg")
  sections.summary = summary
  for _, label in ipairs(M.LABELS) do
    if results[label] then
      sections["results " .. label] = M.user_table(results[label],
        "../bench/results-" .. label .. ".svg")
    end
  end
  return sections, list
end

local function read(path)
  local f = io.open(path, "rb")
  if f == nil then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

-- The parsed results files of directory `dir`, by label.
function M.load(dir)
  local results = {}
  for _, label in ipairs(M.LABELS) do
    local text = read(dir .. "/results-" .. label .. ".md")
    if text then results[label] = M.parse(text) end
  end
  return results
end

local function bounds(name)
  return "<!-- " .. name .. " -->\n", "<!-- end " .. name .. " -->"
end

-- The text of each section between its markers in `doc`, by name.
function M.sections_of(doc)
  local found = {}
  for name in doc:gmatch("<!%-%- ([%w. ]-) %-%->\n") do
    if not name:find("^end ") then
      local open, close = bounds(name)
      local a = doc:find(open, 1, true)
      local b = a and doc:find(close, a, true)
      if b then found[name] = doc:sub(a + #open, b - 1) end
    end
  end
  return found
end

-- `doc` with each section of `sections` put between its markers; the
-- sections whose markers are missing are left out.
function M.fill(doc, sections)
  for name, body in pairs(sections) do
    local open, close = bounds(name)
    local a = doc:find(open, 1, true)
    local b = a and doc:find(close, a, true)
    if b then doc = doc:sub(1, a + #open - 1) .. body .. doc:sub(b) end
  end
  return doc
end

-- The sections of `doc` that are not what `results` renders: a list of
-- messages, empty when the page is up to date.
function M.stale(doc, results)
  local want, got, problems = M.render(results), M.sections_of(doc), {}
  local names = {}
  for name in pairs(want) do names[#names + 1] = name end
  table.sort(names)
  for _, name in ipairs(names) do
    if got[name] == nil then
      problems[#problems + 1] = "no section " .. name
    elseif got[name] ~= want[name] then
      local a, b = got[name], want[name]
      local i = 1
      while a:sub(i, i) == b:sub(i, i) do i = i + 1 end
      local line_start = i
      while line_start > 1 and a:sub(line_start - 1, line_start - 1) ~= "\n" do
        line_start = line_start - 1
      end
      problems[#problems + 1] = string.format("section %s differs from the results files:\n"
        .. "  page:    %s\n  results: %s", name, a:match("[^\n]*", line_start),
        b:match("[^\n]*", line_start))
    end
  end
  return problems
end

return M
