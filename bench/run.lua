-- The side-by-side benchmark suite: runs every variant of every workload of
-- workloads.lua in a process of its own (variant.lua), takes the median of
-- its repetitions, checks that all variants of a workload agree on the
-- checksum of their results, prints the table and writes
-- bench/results-<lua>.md and the chart bench/results-<lua>.svg (gnuplot).
-- A full run also refreshes the sections of doc/performance.md that
-- bench/report.lua renders from the results files of both interpreters (the
-- summary of the common tasks, its chart bench/results-summary.svg, and each
-- interpreter's table without the suite's targets); render=1 does only that
-- and redraws the charts, from the results files already written.  Exits 1
-- when a variant fails or the checksums of a workload differ.
--
--   lua5.1 bench/run.lua [build=build] [lua=lua5.1] [quick=1] [only=PATTERN]
--                        [rounds=3] [reps=3] [out=bench] [doc=doc/performance.md]
--                        [workloads=workloads] [render=1]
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
            out = "", doc = "doc/performance.md", workloads = "workloads", render = "" }
for _, a in ipairs(arg) do
  local k, v = a:match("^([%w_]+)=(.*)$")
  if k == nil or o[k] == nil then error("bad argument " .. a .. " (see bench/run.lua)") end
  o[k] = v
end

local root = "."
package.path = root .. "/bench/?.lua;" .. package.path
package.cpath = o.build .. "/?.so;" .. package.cpath
local data = require "data"
local report = require "report"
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
           r.speed and (format_number(r.speed) .. " " .. r.workload.unit
                        .. (r.variant.constant and " (constant time)" or "")) or r.note,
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

-- The processor's model and the number of processors (nproc).
local function machine()
  local f = io.open("/proc/cpuinfo")
  local model = f and f:read("*a"):match("model name%s*:%s*([^\n]+)") or "unknown processor"
  if f then f:close() end
  local n = tonumber(command_output("nproc 2>/dev/null"):match("%d+"))
  return model .. (n and string.format(" (%d processors)", n) or "")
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

-- Puts the generated sections between their markers in the doc.
local function update_doc(path, sections)
  local f = io.open(path, "rb")
  if f == nil then return false end
  local text = f:read("*a")
  f:close()
  local new = report.fill(text, sections)
  if new == text then return false end
  write_file(path, new)
  return true
end

-- The summary of both interpreters, from the results files of out_dir (the
-- other interpreter's from its last run); the doc too after a full run.
local function render_page(update)
  local results = report.load(out_dir)
  local sections, list = report.render(results)
  local summary_chart = out_dir .. "/results-summary.svg"
  if report.write_chart(list, summary_chart, "svg") then print("wrote " .. summary_chart) end
  if update and o.doc ~= "" then
    if update_doc(o.doc, sections) then print("updated " .. o.doc) end
  end
end

local function main()
  if o.render ~= "" and o.render ~= "0" then
    for _, l in ipairs(report.LABELS) do
      local res = report.load(out_dir)[l]
      if res then report.write_results_chart(res, out_dir .. "/results-" .. l .. ".svg", "svg", l) end
    end
    return render_page(not partial)
  end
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
  -- The chart is drawn from the results file, like everything the page
  -- shows (bench/report.lua).
  local chart = out_dir .. "/results-" .. label .. ".svg"
  local md = out_dir .. "/results-" .. label .. ".md"
  local body = results_markdown(rows, "results-" .. label .. ".svg")
  local have_chart = report.write_results_chart(report.parse(body), chart, "svg", label)
  if not have_chart then
    print("no chart: gnuplot is not installed or failed")
    body = results_markdown(rows, nil)
  end
  write_file(md, "# Benchmark results under " .. label .. "\n\n" .. body)
  print("wrote " .. md .. (have_chart and (" and " .. chart) or ""))
  render_page(not partial)
  if #problems > 0 then
    io.stderr:write("\nbenchmark problems:\n", table.concat(problems, "\n"), "\n")
    os.exit(1)
  end
end

main()
