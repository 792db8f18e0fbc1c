-- The side-by-side benchmark suite: runs every variant of every workload of
-- workloads.lua in a process of its own (variant.lua), takes the median of
-- its repetitions, checks that all variants of a workload agree on the
-- checksum of their results, prints the table and writes
-- bench/results-<lua>.md and the chart bench/results-<lua>.svg (gnuplot).
-- A full run also refreshes the tables of doc/performance.md.  Exits 1 when
-- a variant fails or the checksums of a workload differ.
--
--   lua5.1 bench/run.lua [build=build] [lua=lua5.1] [quick=1] [only=PATTERN]
--                        [rounds=3] [reps=3] [out=bench] [doc=doc/performance.md]
--                        [workloads=workloads]
--
-- Each variant runs in `rounds` processes of `reps` repetitions each, the
-- processes of a workload's variants taking turns, so that a change in the
-- machine's load during a run touches all variants alike; the median is
-- taken over all repetitions.  quick=1 runs a tenth of the data, one round
-- of three repetitions (about a minute); only=PATTERN,... keeps the
-- workloads whose names contain one of the Lua patterns.  Quick and filtered runs write their
-- results under build/bench unless out= is given, so that the committed
-- results always come from full runs.  workloads= names another module of
-- workloads (tests use a small one).

local o = { build = "build", lua = "lua5.1", quick = "", only = "", reps = "", rounds = "",
            out = "", doc = "doc/performance.md", workloads = "workloads" }
for _, a in ipairs(arg) do
  local k, v = a:match("^([%w_]+)=(.*)$")
  if k == nil or o[k] == nil then error("bad argument " .. a .. " (see bench/run.lua)") end
  o[k] = v
end

local root = "."
package.path = root .. "/bench/?.lua;" .. package.path
package.cpath = o.build .. "/?.so;" .. package.cpath
local data = require "data"
local quarn = package.loaded.quarn or (quarn_stuff and quarn_stuff.luaopen_quarn()) or require "quarn"

local quick = o.quick ~= "" and o.quick ~= "0"
local partial = quick or o.only ~= ""
local settings = {
  scale = quick and 0.1 or 1,
  rounds = tonumber(o.rounds) or (quick and 1 or 3),
  reps = tonumber(o.reps) or 3,
  min_time = quick and 0.05 or 0.2,
  budget = quick and 2 or 8,
  and_n = 4000,
}
local out_dir = o.out ~= "" and o.out or (partial and (o.build .. "/bench") or "bench")
local data_dir = o.build .. "/bench-data"

local function shell_quote(s) return "'" .. tostring(s):gsub("'", "'\\''") .. "'" end

local function command_output(command)
  local pipe = assert(io.popen(command, "r"))
  local text = pipe:read("*a")
  pipe:close()
  return text
end

-- The results are named after the interpreter command; the targets are
-- those of its Lua flavour (a host stand-in embeds one of the two).
local label = o.lua:match("([^/]+)$")
local flavour = command_output(shell_quote(o.lua) .. [[ -e "io.write(jit and 'luajit' or 'lua5.1')"]])

local function selected(workload)
  if o.only == "" then return true end
  for pattern in o.only:gmatch("[^,]+") do
    if workload.name:find(pattern) then return true end
  end
  return false
end

local function median(times)
  local t = {}
  for i = 1, #times do t[i] = times[i] end
  table.sort(t)
  local m = #t / 2
  if #t % 2 == 1 then return t[m + 0.5] end
  return (t[m] + t[m + 1]) / 2
end

-- Half the range of the times, relative to their median: how far apart the
-- repetitions were.
local function spread(times)
  local lo, hi = math.huge, 0
  for _, t in ipairs(times) do lo, hi = math.min(lo, t), math.max(hi, t) end
  return (hi - lo) / 2 / median(times)
end

-- Runs variant v of workload w once: the checksum and the list of
-- repetition times, or nil and why not.
local function run_variant(w, v)
  local args = { "root=" .. root, "build=" .. o.build, "data=" .. data_dir,
                 "scale=" .. settings.scale, "workload=" .. w.name, "variant=" .. v.name,
                 "reps=" .. settings.reps, "min_time=" .. settings.min_time,
                 "budget=" .. settings.budget, "and_n=" .. settings.and_n,
                 "workloads=" .. o.workloads }
  for i, a in ipairs(args) do args[i] = shell_quote(a) end
  local text = command_output(shell_quote(o.lua) .. " bench/variant.lua " .. table.concat(args, " "))
  local status, a, b = text:match("^(%u+)\t([^\t\n]*)\t?([^\n]*)\n$")
  if status == "SKIP" then return nil, "skipped: " .. a end
  if status ~= "OK" then return nil, "failed" end
  local times = {}
  for t in b:gmatch("[^,]+") do times[#times + 1] = tonumber(t) end
  return a, times
end

-- Throughput in the workload's unit: MB/s of its input, or operations per
-- second.
local function throughput(workload, seconds, bytes)
  if workload.input then return bytes / seconds / 1e6 end
  return (workload.count or 1) / seconds
end

local function format_number(x)
  if x >= 100 then return string.format("%.0f", x) end
  if x >= 10 then return string.format("%.1f", x) end
  if x >= 0.1 then return string.format("%.2f", x) end
  return string.format("%.3g", x)
end

local function format_ratio(x)
  if x >= 100 then return string.format("%.0fx", x) end
  if x >= 10 then return string.format("%.1fx", x) end
  return string.format("%.2fx", x)
end

-- Runs the variants of one workload, taking turns for `rounds` rounds.
-- Returns one result per variant: its checksum and times, or a note.
local function run_workload(w, problems)
  local results = {}
  for vi, v in ipairs(w.variants) do results[vi] = { workload = w, variant = v, times = {} } end
  for _ = 1, settings.rounds do
    for vi, r in ipairs(results) do
      if r.note == nil then
        local sum, times = run_variant(w, r.variant)
        if sum == nil then
          r.note = times
          if times == "failed" then
            problems[#problems + 1] = w.name .. " / " .. r.variant.name .. " failed"
          end
        else
          for _, t in ipairs(times) do r.times[#r.times + 1] = t end
          if w.checksum == nil then w.checksum = sum
          elseif sum ~= w.checksum then
            problems[#problems + 1] = string.format("%s: checksums differ:\n  %s\n  %s (%s)",
              w.name, w.checksum, sum, r.variant.name)
          end
          r.checksum = sum
        end
      end
    end
  end
  return results
end

-- Runs the suite; returns the rows of the table and the list of problems.
local function run_suite(workloads)
  local rows, problems = {}, {}
  for _, w in ipairs(workloads) do
    if selected(w) then
      local bytes = w.input and #data.load(w.input, settings.scale, data_dir)
      local results, ref = run_workload(w, problems), nil
      for _, r in ipairs(results) do
        if r.note == nil then
          r.speed = throughput(w, median(r.times), bytes)
          r.spread = spread(r.times)
          if r.variant.ref then ref = r end
        end
        io.write(string.format("  %-34s %-48s %s\n", w.name, r.variant.name,
          r.speed and (format_number(r.speed) .. " " .. w.unit) or r.note))
      end
      io.flush()
      for _, r in ipairs(results) do
        if r.speed and ref then r.ratio = ref.speed / r.speed end
        rows[#rows + 1] = r
      end
      rows[#rows].last_of_workload = true
    end
  end
  return rows, problems
end

-- The target of a row: the least ratio to reach, or with `at_most` the
-- most ratio to allow (a companion module's verb within a factor of the
-- hand-written pattern).
local function target_of(r)
  if r.variant.target_max then return r.variant.target_max, true end
  return r.variant.target and r.variant.target[flavour], false
end

local function target_text(r)
  local target, at_most = target_of(r)
  if target == nil then return "" end
  return string.format(at_most and "<= %gx" or ">= %gx", target)
end

local function verdict(r)
  local target, at_most = target_of(r)
  if target == nil or r.ratio == nil then return "" end
  -- Judged on the ratio as shown, so that "1.20x" is never "not met" for
  -- a target of at most 1.2x.
  local ratio = tonumber(format_ratio(r.ratio):sub(1, -2))
  local met = ratio >= target
  if at_most then met = ratio <= target end
  return met and "met" or "not met"
end

local HEADER = { "workload", "variant", "throughput", "spread", "quarn ÷ this", "target", "" }

local function cells_of(r)
  return { r.workload.name, r.variant.name,
           r.speed and (format_number(r.speed) .. " " .. r.workload.unit) or r.note,
           r.spread and string.format("±%.0f%%", r.spread * 100) or "",
           r.variant.ref and "quarn" or (r.ratio and format_ratio(r.ratio) or ""),
           target_text(r), verdict(r) }
end

local function markdown_table(rows)
  local lines = { "| " .. table.concat(HEADER, " | ") .. " |",
                  "|---|---|---:|---:|---:|---:|---|" }
  for _, r in ipairs(rows) do
    local cells = cells_of(r)
    for i, c in ipairs(cells) do cells[i] = c:gsub("|", "\\|") end
    lines[#lines + 1] = "| " .. table.concat(cells, " | ") .. " |"
  end
  return table.concat(lines, "\n") .. "\n"
end

local function print_table(rows)
  local widths = { 34, 50, 16, 6, 12, 8, 7 }
  local function line(cells)
    local parts = {}
    for i, c in ipairs(cells) do
      parts[i] = c .. string.rep(" ", widths[i] - #c)
    end
    print(table.concat(parts, " "))
  end
  print()
  line { "workload", "variant", "throughput", "spread", "quarn/this", "target", "" }
  for _, r in ipairs(rows) do
    line(cells_of(r))
    if r.last_of_workload then print() end
  end
end

local function interpreter_version()
  local v = command_output(shell_quote(o.lua) .. " -v 2>&1")
  return (v:gsub("%s+$", ""):gsub("\n.*", ""))
end

local function machine()
  local f = io.open("/proc/cpuinfo")
  local model = f and f:read("*a"):match("model name%s*:%s*([^\n]+)") or "unknown processor"
  if f then f:close() end
  return model
end

local function describe()
  local sizes = {}
  for _, name in ipairs { "text", "json", "csv", "csource", "expression" } do
    sizes[#sizes + 1] = string.format("%s %.1f MB", name, data.INPUTS[name].size * settings.scale / 1e6)
  end
  return string.format("%s, quarn %s, %s; %s; median of %d repetitions of processor time, "
    .. "each variant in %d process%s of its own.", interpreter_version(), quarn.version(),
    machine(), table.concat(sizes, ", "), settings.reps * settings.rounds, settings.rounds,
    settings.rounds == 1 and "" or "es")
end

local function write_file(path, text)
  local f = assert(io.open(path, "wb"))
  assert(f:write(text))
  f:close()
end

-- Tic marks at 1 and 3 times the powers of ten within [lo, hi].
local function decade_tics(lo, hi)
  local tics = {}
  for e = math.floor(math.log10(lo)), math.ceil(math.log10(hi)) do
    for _, m in ipairs { 1, 3 } do
      local x = m * 10 ^ e
      if x >= lo and x <= hi then tics[#tics + 1] = string.format('"%g" %g', x, x) end
    end
  end
  return "(" .. table.concat(tics, ", ") .. ")"
end

-- The chart: one bar per alternative to quarn, quarn's throughput divided by
-- the alternative's on a log scale, from 1 to the ratio, the target as a dot.
local function write_chart(rows, path)
  local lines, n, lo, hi = {}, 0, 0.5, 2
  for _, r in ipairs(rows) do
    if r.ratio and not r.variant.name:find("^quarn") then
      local target = target_of(r)
      local name = (r.workload.name .. ": " .. r.variant.name):gsub('[\\"]', "\\%0")
      lines[#lines + 1] = { n, string.format("%.6g", r.ratio),
        target and string.format("%g", target) or "-", '"' .. name .. '"',
        math.max(r.ratio, target or 1, 1), '"' .. format_ratio(r.ratio) .. '"' }
      lo = math.min(lo, r.ratio, target or lo)
      hi = math.max(hi, r.ratio, target or hi)
      n = n + 1
    end
  end
  if n == 0 then return false end  -- nothing to compare with
  lo, hi = math.max(lo / 2, 1e-4), math.min(hi * 8, 1e4)
  -- Each value is written right of its bar and its target dot, inside the
  -- plot even when the bar runs out of it.
  for i, l in ipairs(lines) do
    l[5] = string.format("%.6g", math.min(l[5] * 1.15, hi / 3))
    lines[i] = table.concat(l, " ")
  end
  local dat = path .. ".dat"
  write_file(dat, table.concat(lines, "\n") .. "\n")
  local script = table.concat({
    string.format("set terminal svg size 1100,%d dynamic noenhanced font 'sans,12' background '#ffffff'",
                  140 + 24 * n),
    string.format("set output '%s'", path),
    string.format('set title "%s: quarn\'s throughput divided by the alternative\'s\\n'
                  .. '(log scale; right of 1: quarn is faster)"', label),
    "set datafile missing '-'",
    "set logscale x 10",
    string.format("set xrange [%g:%g]", lo, hi),
    "set xtics " .. decade_tics(lo, hi),
    string.format("set yrange [%g:-0.6]", n - 0.4),
    "set ytics scale 0 font ',10'",
    "set grid xtics",
    "set lmargin 62",
    "set style fill solid 0.75 noborder",
    "set arrow from 1, graph 0 to 1, graph 1 nohead lw 1.5 lc rgb '#333333'",
    "set key below horizontal",
    string.format("plot '%s' using 2:1:(1):2:($1-0.35):($1+0.35):ytic(4) with boxxyerror "
                  .. "lc rgb '#4a7ebb' title 'quarn / alternative', "
                  .. "'' using 3:1 with points pt 7 ps 0.9 lc rgb '#c0392b' title 'target', "
                  .. "'' using 5:1:6 with labels left "
                  .. "font ',9' notitle", dat),
  }, "\n")
  local ok = os.execute("gnuplot 2>&1 <<'EOF'\n" .. script .. "\nEOF\n")
  os.remove(dat)
  if ok == 0 or ok == true then return true end
  return nil
end

local function targets_summary(rows)
  local met, total = 0, 0
  for _, r in ipairs(rows) do
    local v = verdict(r)
    if v ~= "" then
      total = total + 1
      if v == "met" then met = met + 1 end
    end
  end
  return string.format("Targets met: %d of %d.\n", met, total)
end

local function results_markdown(rows, chart_name)
  local parts = { "Measured " .. os.date("!%Y-%m-%d %H:%M UTC") .. " with " .. describe() .. "\n\n",
                  markdown_table(rows), "\n", targets_summary(rows) }
  if chart_name then
    parts[#parts + 1] = "\n![quarn's throughput divided by each alternative's under " .. label
                        .. "](" .. chart_name .. ")\n"
  end
  return table.concat(parts)
end

-- Replaces the text between the results markers of `label` in the doc.
local function update_doc(path, body)
  local f = io.open(path, "rb")
  if f == nil then return false end
  local text = f:read("*a")
  f:close()
  local open = "<!-- results " .. label .. " -->\n"
  local close = "<!-- end results " .. label .. " -->"
  local a = text:find(open, 1, true)
  local b = a and text:find(close, a, true)
  if not b then return false end
  write_file(path, text:sub(1, a + #open - 1) .. body .. text:sub(b))
  return true
end

local function main()
  local workloads = require(o.workloads)(quarn, { and_n = settings.and_n })
  local loaded = {}
  for _, w in ipairs(workloads) do
    if w.input and selected(w) and not loaded[w.input] then
      local _, path = data.load(w.input, settings.scale, data_dir)
      io.write("input ", path, "\n")
      loaded[w.input] = true
    end
  end
  print(describe())
  local rows, problems = run_suite(workloads)
  print_table(rows)
  io.write(targets_summary(rows))
  os.execute("mkdir -p " .. shell_quote(out_dir))
  local chart = out_dir .. "/results-" .. label .. ".svg"
  local have_chart = write_chart(rows, chart)
  if have_chart == nil then print("no chart: gnuplot is not installed or failed") end
  local md = out_dir .. "/results-" .. label .. ".md"
  write_file(md, "# Benchmark results under " .. label .. "\n\n"
    .. results_markdown(rows, have_chart and ("results-" .. label .. ".svg")))
  print("wrote " .. md .. (have_chart and (" and " .. chart) or ""))
  if not partial and o.doc ~= "" then
    local body = results_markdown(rows, have_chart and ("../bench/results-" .. label .. ".svg"))
    if update_doc(o.doc, body) then print("updated " .. o.doc) end
  end
  if #problems > 0 then
    io.stderr:write("\nbenchmark problems:\n", table.concat(problems, "\n"), "\n")
    os.exit(1)
  end
end

main()
