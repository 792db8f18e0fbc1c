-- The examples of the documentation: every ```lua block of README.md and
-- doc/*.md runs, under the interpreter of this run (lua5.1, luajit or the
-- host stand-in), and agrees with its annotations.
--
-- The conventions, for whoever writes a page:
--   - the blocks of one file run in order in one Lua state, as one chunk:
--     locals declared at the top level of a block stay visible in the later
--     blocks of the file (Lua allows 200 locals in a chunk: keep a file's
--     top-level locals under about 150);
--   - the first block loads what it needs (local quarn = require "quarn",
--     local peg = require "quarn.peg", ...): the test puts the build
--     directory on package.cpath and lua/?.lua on package.path, and gives a
--     host that only has quarn_stuff a preload entry for "quarn";
--   - `--> text` ending a line: what the print calls on that line write
--     (each tab that print writes between its values is written as one or
--     more spaces, or as a tab; several print calls on one line are compared as one
--     print of all their values);
--   - `--! text` ending a line: the statement on that line (one complete
--     statement) raises an error whose message contains text;
--   - a ```lua block followed directly (nothing but blank lines between) by
--     a ```text block: the text block is exactly what the lua block writes
--     to standard output, including listings of quarn.print;
--   - a block without annotations must run without error;
--   - code that must not run goes in a ```text block or an indented block.
--
-- Each file runs in a child process (tests/doc_child.lua); a failure names
-- the file, the line, what the page says and what happened.  The checker
-- itself is tested on tests/fixtures/doc_faults.md, a page with one fault of
-- each kind.
local T = require "support"
local lu = T.lu

local ROOT = T.root

-- Written by the child at the opening fence of each lua block (no NUL byte:
-- Lua 5.1 patterns stop at one).
local BLOCK_MARK = "\1quarn-doc-block "

local read_file, write_file = T.read_file, T.write_file

local function split_lines(text)
  local lines = {}
  for line in (text .. "\n"):gmatch("(.-)\r?\n") do lines[#lines + 1] = line end
  if text:sub(-1) == "\n" then lines[#lines] = nil end
  return lines
end

local function trim(s) return (s:gsub("^%s+", ""):gsub("%s+$", "")) end

-- Markdown ---------------------------------------------------------------------

-- The fenced blocks of a page: { info, first, last, indent, fence } for each,
-- where first..last are the lines of its contents, and `next_text` links a
-- lua block to the text block that follows it directly.
local function fenced_blocks(lines)
  local blocks = {}
  local i = 1
  while i <= #lines do
    local indent, fence, info = lines[i]:match("^(%s*)(```+)%s*([%w_+-]*)%s*$")
    if fence then
      local close = "^%s*" .. fence .. "`*%s*$"
      local j = i + 1
      while j <= #lines and not lines[j]:match(close) do j = j + 1 end
      blocks[#blocks + 1] = { info = info, fence = i, first = i + 1, last = j - 1,
                              indent = indent, closing = j }
      i = j + 1
    else
      i = i + 1
    end
  end
  for k = 1, #blocks - 1 do
    local a, b = blocks[k], blocks[k + 1]
    if a.info == "lua" and b.info == "text" then
      local between = true
      for n = a.closing + 1, b.fence - 1 do
        if not lines[n]:match("^%s*$") then between = false end
      end
      if between then a.next_text = b end
    end
  end
  return blocks
end

-- Lua comments -----------------------------------------------------------------

-- Finds the annotations of the lines first..last of `lines`: a table from
-- line number to { kind = ">" or "!", text, code } where `code` is the line
-- before the comment.  Strings and long comments are skipped, so that
-- "-->" inside a string is not an annotation.
local function annotations(lines, first, last)
  local found = {}
  local long_close  -- the closing bracket of a long string or comment in progress
  for n = first, last do
    local line = lines[n]
    local pos = 1
    while pos <= #line do
      if long_close then
        local _, e = line:find(long_close, pos, true)
        if e == nil then break end
        long_close, pos = nil, e + 1
      else
        local c = line:sub(pos, pos)
        if c == '"' or c == "'" then
          pos = pos + 1
          while pos <= #line do
            local d = line:sub(pos, pos)
            if d == "\\" then pos = pos + 2
            elseif d == c then pos = pos + 1; break
            else pos = pos + 1 end
          end
        elseif line:find("^%[=*%[", pos) then
          local eq = line:match("^%[(=*)%[", pos)
          long_close, pos = "]" .. eq .. "]", pos + #eq + 2
        elseif line:find("^%-%-", pos) then
          local eq = line:match("^%-%-%[(=*)%[", pos)
          if eq then
            long_close, pos = "]" .. eq .. "]", pos + #eq + 4
          else
            local comment = line:sub(pos + 2)
            local kind, text = comment:match("^([>!])(.*)$")
            if kind then
              found[n] = { kind = kind, text = trim(text), code = line:sub(1, pos - 1) }
            end
            break
          end
        else
          pos = pos + 1
        end
      end
    end
  end
  return found
end

-- The chunk ----------------------------------------------------------------------

-- The chunk that runs the lua blocks of a page: one line for each line of the
-- page, so that line numbers agree; lines outside lua blocks are empty, the
-- opening fence of block i marks the output, and a `--!` statement runs
-- protected.  Returns the chunk, the lua blocks and the annotations.
local function prepare(lines)
  local out = {}
  for n = 1, #lines do out[n] = "" end
  local lua_blocks, notes = {}, {}
  for _, b in ipairs(fenced_blocks(lines)) do
    if b.info == "lua" then
      lua_blocks[#lua_blocks + 1] = b
      out[b.fence] = "quarn_doc.block(" .. #lua_blocks .. ")"
      local found = annotations(lines, b.first, b.last)
      for n = b.first, b.last do
        local note = found[n]
        if note and note.kind == "!" then
          out[n] = string.format("quarn_doc.raises(%d, pcall(function() %s end))", n, note.code)
        else
          out[n] = lines[n]
        end
        if note then
          notes[#notes + 1] = { line = n, kind = note.kind, text = note.text, first = b.first }
        end
      end
    end
  end
  return table.concat(out, "\n") .. "\n", lua_blocks, notes
end

-- Running ------------------------------------------------------------------------

-- Runs the prepared chunk of page `name` in a child process; returns the
-- report's records, the child's stdout, its stderr and its exit status.
local function run_child(name, chunk)
  local chunk_file, report_file = os.tmpname(), os.tmpname()
  write_file(chunk_file, chunk)
  write_file(report_file, "")
  local q = T.shell_quote
  local command = "cd " .. q(ROOT) .. " && LUA_PATH=" .. q(T.lua_path) .. " "
      .. q(T.interp) .. " " .. q(ROOT .. "/tests/doc_child.lua") .. " "
      .. q(chunk_file) .. " " .. q(report_file) .. " " .. q(name) .. " "
      .. q(T.build) .. " " .. q(ROOT)
  local out, err, status = T.shell(command)
  local report = read_file(report_file)
  os.remove(chunk_file)
  os.remove(report_file)
  local records
  local fn = loadstring(report, "=report")
  if fn then records = fn() end
  return records, out, err, status
end

-- The standard output of each block: the text after its mark.
local function block_outputs(out)
  local outputs = {}
  local pos = 1
  while true do
    local s, e = out:find(BLOCK_MARK, pos, true)
    if s == nil then break end
    local i
    i, e = out:match("^(%d+)\1()", e + 1)
    if i == nil then break end
    e = e - 1
    local nexts = out:find(BLOCK_MARK, e + 1, true)
    outputs[tonumber(i)] = out:sub(e + 1, (nexts or #out + 1) - 1)
    pos = e + 1
  end
  return outputs
end

-- Whether a print's text (values separated by tabs) is what `expected` shows
-- (each tab written as one or more spaces).
local function same_print(expected, actual)
  expected = expected:gsub("\t", " ")
  actual = trim(actual)
  local parts = {}
  for field in (actual .. "\t"):gmatch("(.-)\t") do
    parts[#parts + 1] = field:gsub("%p", "%%%0")
  end
  return expected:find("^" .. table.concat(parts, " +") .. "$") ~= nil
end

-- The text of a text block, without the indentation of its fence.
local function block_text(lines, b)
  local parts = {}
  for n = b.first, b.last do
    local line = lines[n]
    if line:sub(1, #b.indent) == b.indent then line = line:sub(#b.indent + 1) end
    parts[#parts + 1] = line .. "\n"
  end
  return table.concat(parts)
end

-- Checks the page at ROOT/name; returns its failures, each
-- { line = n, message = "name:n: ..." }, in line order.
local function check_page(name)
  local lines = split_lines(read_file(ROOT .. "/" .. name))
  local chunk, lua_blocks, notes = prepare(lines)
  local failures = {}
  local function fail(line, fmt, ...)
    failures[#failures + 1] = { line = line,
                                message = string.format("%s:%d: " .. fmt, name, line, ...) }
  end
  if #lua_blocks == 0 then return failures end

  local records, out, err, status = run_child(name, chunk)
  if records == nil then
    fail(0, "the child %s exited with status %d and no report\nstderr:\n%s", T.interp, status, err)
    return failures
  end

  -- `aborted`: the message of an error that stopped the page, raised by the
  -- top-level statement at line `abort_line`; the annotations after it did
  -- not run and are not reported.
  local prints, raises, aborted, abort_line = {}, {}, nil, math.huge
  for _, r in ipairs(records) do
    if r.kind == "print" then
      local seen = {}
      for _, n in ipairs(r.lines) do
        if not seen[n] then
          seen[n] = true
          prints[n] = prints[n] or {}
          table.insert(prints[n], r.text)
        end
      end
    elseif r.kind == "raise" then
      raises[r.line] = raises[r.line] or {}
      table.insert(raises[r.line], r)
    elseif r.kind == "abort" then
      aborted, abort_line = r.message, r.line
    end
  end

  -- A print call spanning lines may count for its first line: an annotated
  -- line that printed nothing takes the prints of the nearest line above it
  -- in the same block, if no annotated line comes between.
  local annotated = {}
  for _, note in ipairs(notes) do annotated[note.line] = true end
  local function prints_of(n, block_first)
    if prints[n] then return prints[n] end
    for k = n - 1, block_first, -1 do
      if annotated[k] then return nil end
      if prints[k] then return prints[k] end
    end
  end

  for _, note in ipairs(notes) do
    local n = note.line
    if note.kind == ">" then
      local got = prints_of(n, note.first)
      if got == nil then
        if n < abort_line then fail(n, "expected %q, but nothing was printed on this line", note.text) end
      elseif not same_print(note.text, table.concat(got, "\t")) then
        fail(n, "expected %q, printed %q", note.text,
             (table.concat(got, "\t"):gsub("\t", "  ")))
      end
    else
      local got = raises[n]
      if got == nil then
        if n < abort_line then fail(n, "expected an error containing %q, but the line did not run", note.text) end
      else
        for _, r in ipairs(got) do
          if r.ok then
            fail(n, "expected an error containing %q, but there was no error", note.text)
          elseif not r.message:find(note.text, 1, true) then
            fail(n, "expected an error containing %q, got %q", note.text, r.message)
          end
        end
      end
    end
  end

  local outputs = block_outputs(out)
  for i, b in ipairs(lua_blocks) do
    if b.next_text then
      local want, got = block_text(lines, b.next_text), outputs[i]
      if got ~= want and b.fence < abort_line then
        fail(b.next_text.first, "the output of the lua block at line %d differs from this text block\n"
             .. "expected:\n%s\nactual:\n%s", b.fence, T.visible(want), T.visible(got or ""))
      end
    end
  end

  if aborted then
    fail(abort_line, "the example raised an error: %s", aborted)
  elseif status ~= 0 then
    fail(0, "the child %s exited with status %d\nstderr:\n%s", T.interp, status, err)
  end
  table.sort(failures, function(a, b) return a.line < b.line end)
  return failures
end

-- The pages: README.md and doc/*.md.
local function pages()
  local list = { "README.md" }
  local out = T.shell("ls -1 " .. T.shell_quote(ROOT .. "/doc") .. " 2>/dev/null")
  local names = {}
  for file in out:gmatch("[^\n]+") do
    if file:match("%.md$") then names[#names + 1] = "doc/" .. file end
  end
  table.sort(names)
  for _, n in ipairs(names) do list[#list + 1] = n end
  return list
end

local function messages(failures)
  local m = {}
  for i, f in ipairs(failures) do m[i] = f.message end
  return m
end

TestDocs = {}

for _, name in ipairs(pages()) do
  TestDocs["test_" .. name:gsub("[^%w]", "_")] = function()
    T.report(messages(check_page(name)), "\n\n")
  end
end

-- Links ----------------------------------------------------------------------

-- Every link and image of the source tree's pages resolves (the installed
-- pages are checked by tests/install_check.lua), and the checker finds the
-- links that do not.
local links = require "doc_links"

TestLinks = {}

local function tree_pages()
  local out = T.shell("cd " .. T.shell_quote(ROOT) .. " && ls -1 *.md doc/*.md examples/*.md bench/*.md 2>/dev/null")
  local list = {}
  for name in out:gmatch("[^\n]+") do list[#list + 1] = name end
  return list
end

function TestLinks.test_every_link_of_the_tree_resolves()
  local pages = tree_pages()
  lu.assertTrue(#pages > 5, "the pages were not found: " .. table.concat(pages, " "))
  T.report(links.broken(ROOT, pages))
end

function TestLinks.test_broken_links_are_found()
  local dir = os.tmpname()
  os.remove(dir)
  T.shell("mkdir -p " .. T.shell_quote(dir .. "/doc/sub"))
  write_file(dir .. "/doc/other.md", "# Other page\n\n## A `code` heading: with (punctuation)\n\n## Twice\n\n## Twice\n")
  write_file(dir .. "/doc/sub/chart.svg", "<svg/>")
  local page = table.concat({
    "# Page",                                         -- 1
    "[fine](other.md) and [fine too](other.md#other-page)",
    "[heading](other.md#a-code-heading-with-punctuation) [second](other.md#twice-1)",
    "![chart](sub/chart.svg) [site](https://example.org/x) [here](#page) [dir](sub)",
    "[missing](nothing.md)",                          -- 5
    "![missing chart](../bench/chart.svg)",           -- 6
    "[no such heading](other.md#nowhere)",            -- 7
    "[no third](other.md#twice-2) [local](#nope)",    -- 8
    "`[as code](nothing.md)`",
    "```",
    "[in a block](nothing.md)",
    "```",
    "[ref]: gone.md",                                 -- 13
  }, "\n") .. "\n"
  write_file(dir .. "/doc/page.md", page)
  local got = links.broken(dir, { "doc/page.md" })
  T.shell("rm -rf " .. T.shell_quote(dir))
  lu.assertEquals(got, {
    "doc/page.md:5: nothing.md: no such file",
    "doc/page.md:6: image ../bench/chart.svg: no such file",
    "doc/page.md:7: other.md#nowhere: no heading #nowhere",
    "doc/page.md:8: other.md#twice-2: no heading #twice-2",
    "doc/page.md:8: #nope: no heading #nope",
    "doc/page.md:13: gone.md: no such file",
  })
end

-- The figures of doc/performance.md are those of the results files that
-- the last full `make bench` wrote (it refreshes both): the summary of the
-- common tasks, its list of where quarn is slower and each interpreter's
-- table are what bench/report.lua renders from bench/results-<lua>.md, not
-- figures edited by hand or left from an older run.
package.path = ROOT .. "/bench/?.lua;" .. package.path
local report = require "report"

TestBenchResults = {}

local function performance_page() return read_file(ROOT .. "/doc/performance.md") end
local function results_files() return report.load(ROOT .. "/bench") end

function TestBenchResults.test_performance_figures_are_the_results_files()
  local results = results_files()
  for _, label in ipairs(report.LABELS) do
    lu.assertNotNil(results[label], "no bench/results-" .. label .. ".md")
    lu.assertTrue(#results[label].rows > 40, label .. ": the table was not read")
  end
  local problems = report.stale(performance_page(), results)
  if #problems > 0 then
    lu.fail("doc/performance.md differs from bench/results-*.md: run make bench, which "
            .. "writes both\n" .. table.concat(problems, "\n"))
  end
end

-- Every comparison of the summary has both interpreters' figures: a task
-- whose rows are missing from a results file (a variant renamed, a module
-- not installed) would show a dash instead.
function TestBenchResults.test_summary_has_every_figure()
  local missing = {}
  for _, item in ipairs(report.comparisons(results_files())) do
    for _, side in ipairs { "lua", "c" } do
      for _, label in ipairs(report.LABELS) do
        if item[side] and item[side][label] == nil then
          missing[#missing + 1] = string.format("%s / %s against %s under %s", item.task,
                                                item.way, item[side].label, label)
        end
      end
    end
  end
  T.report(missing)
end

-- The check catches one figure edited anywhere it renders: in the summary
-- table, in the list of slower tasks, in the line that dates the run and in
-- an interpreter's table.
function TestBenchResults.test_an_edited_figure_is_found()
  local doc, results = performance_page(), results_files()
  local sections = report.sections_of(doc)
  local edits = {
    { "summary", "| ([%d.]+)x faster |", "| 9%1x faster |" },
    { "summary", "up to ([%d.]+)x slower", "up to 9%1x slower", optional = true },
    { "summary", "at (%d%d%d%d)%-", "at 1%1-" },
    { "results lua5.1", "| (%d[%d.]*) MB/s |", "| 1%1 MB/s |" },
    { "results luajit", "| ([%d.]+)x |", "| 1%1x |" },
  }
  for _, e in ipairs(edits) do
    local name, pattern, replacement = e[1], e[2], e[3]
    local body = sections[name]
    lu.assertNotNil(body, "no section " .. name)
    local edited, n = body:gsub(pattern, replacement, 1)
    -- A run where quarn is nowhere slower has no list of slower tasks.
    if e.optional and n == 0 then
      lu.assertStrContains(body, "nowhere slower")
      edited, n = body:gsub("(%d)x faster", "9%1x faster", 1)
    end
    lu.assertEquals(n, 1, name .. ": nothing matches " .. pattern)
    local open = "<!-- " .. name .. " -->\n"
    local a = doc:find(open .. body, 1, true)
    local page = doc:sub(1, a + #open - 1) .. edited .. doc:sub(a + #open + #body)
    local problems = report.stale(page, results)
    lu.assertEquals(#problems, 1, name .. " / " .. pattern .. ": " .. table.concat(problems, "\n"))
    lu.assertStrContains(problems[1], "section " .. name .. " differs")
  end
end

-- The renderer on a results file of a few rows: the user's table has no
-- targets and says "constant time" where a row answers without reading its
-- subject, a ratio to such a row is left out, and the summary compares
-- quarn's way with each alternative in words.
function TestBenchResults.test_rendering_of_a_small_results_file()
  local text = table.concat({
    "# Benchmark results under lua5.1", "",
    "Measured 2026-01-02 03:04 UTC with Lua 5.1.5  Copyright, quarn 0.9, Some CPU (4 processors); "
      .. "text 20.0 MB; median of 9 repetitions.", "",
    "| workload | variant | throughput | spread | quarn ÷ this | target |  |",
    "|---|---|---:|---:|---:|---:|---|",
    "| replace all | string.gsub | 80.0 MB/s | ±2% | 5.00x | >= 4x | met |",
    "| replace all | rex_pcre2.gsub (JIT) | 800 MB/s | ±1% | 0.50x |  |  |",
    "| replace all | quarn Cs((P'the' / 'THE' + 1)^0) | 400 MB/s | ±1% | quarn |  |  |",
    "| replace all | quarn.strings.gsub(s, 'the', 'THE') | 240 MB/s | ±3% | 1.67x | <= 1.2x | not met |",
    "| P(1)^0 | string.find '^.*' | 3020 MB/s | ±6% | 73313x |  |  |",
    "| P(1)^0 | quarn P(1)^0 | 221416483 MB/s (constant time) | ±20% | quarn |  |  |",
    "", "Targets met: 1 of 2.", "",
  }, "\n")
  local res = report.parse(text)
  lu.assertEquals(res.when, "2026-01-02 03:04 UTC")
  lu.assertEquals(res.machine, "Some CPU (4 processors)")
  lu.assertEquals(res.by["replace all"]["string.gsub"].speed, 80)
  lu.assertTrue(res.by["P(1)^0"]["quarn P(1)^0"].constant)
  local user = report.user_table(res)
  lu.assertNil(user:find("target", 1, true), user)
  lu.assertNil(user:find("met", 1, true), user)
  lu.assertStrContains(user, "| P(1)^0 | quarn P(1)^0 | constant time | ±20% | quarn |")
  lu.assertStrContains(user, "| P(1)^0 | string.find '^.*' | 3020 MB/s | ±6% | — |")
  lu.assertStrContains(user, "| replace all | string.gsub | 80.0 MB/s | ±2% | 5.00x |")
  local summary = report.summary({ ["lua5.1"] = res })
  lu.assertStrContains(summary, "run on Some CPU (4 processors): Lua 5.1.5 at 2026-01-02 03:04 UTC.")
  -- strings.gsub 240 MB/s against string.gsub 80 and PCRE2 800; the
  -- pattern 400 against the same.
  lu.assertStrContains(summary, "| gsub with a string | `strings.gsub(s, 'the', 'THE')` | "
    .. "`string.gsub(s, 'the', 'THE')` | 3.0x faster | — | `rex_pcre2.gsub` | 3.3x slower | — |")
  lu.assertStrContains(summary, "| pattern `Cs((P'the' / 'THE' + 1)^0)` | "
    .. "`string.gsub(s, 'the', 'THE')` | 5.0x faster | — | `rex_pcre2.gsub` | 2.0x slower | — |")
  lu.assertStrContains(summary, "- **gsub with a string**: up to 3.3x slower "
    .. "(`strings.gsub(s, 'the', 'THE')` against `rex_pcre2.gsub`, Lua 5.1).")
  lu.assertEquals(report.compare(1.04), "as fast")
  lu.assertEquals(report.compare(0.25), "4.0x slower")
  lu.assertEquals(report.compare(12.4), "12x faster")
end

-- The checker finds each kind of fault, on the line where it is, and shows
-- both texts; the lines of the fixture that are right pass.
TestChecker = {}

function TestChecker.test_faults_are_found()
  local failures = check_page("tests/fixtures/doc_faults.md")
  local by_line = {}
  for _, f in ipairs(failures) do
    by_line[f.line] = (by_line[f.line] and by_line[f.line] .. "\n" or "") .. f.message
  end
  -- Each expected failure: its line in the fixture and texts its message shows.
  local expected = {
    { 11, '"3"', '"2"' },                                      -- a wrong result
    { 12, '"nothing"', "nothing was printed" },                -- no print at all
    { 24, '"boom"', "no error" },                              -- no error raised
    { 25, '"wrong text"', "range must have two characters" },  -- another message
    { 37, "xyz|", "abc|" },                                    -- a text block differs
    { 41, "the example raised an error", "undefined_function" },  -- the page stops
  }
  local problems = {}
  local wanted = {}
  for _, e in ipairs(expected) do
    local line = e[1]
    wanted[line] = true
    local msg = by_line[line]
    if msg == nil then
      problems[#problems + 1] = string.format("line %d: no failure reported", line)
    else
      if not msg:find("tests/fixtures/doc_faults.md:" .. line .. ":", 1, true) then
        problems[#problems + 1] = string.format("line %d: the message does not name file and line: %s", line, msg)
      end
      for k = 2, #e do
        if not msg:find(e[k], 1, true) then
          problems[#problems + 1] = string.format("line %d: %q missing from: %s", line, e[k], msg)
        end
      end
    end
  end
  for line, msg in pairs(by_line) do
    if not wanted[line] then
      problems[#problems + 1] = string.format("line %d: unexpected failure: %s", line, msg)
    end
  end
  T.report(problems)
end

T.run()
