-- The child process of tests/doc_test.lua: runs the Lua examples of one
-- Markdown file, prepared by the parent as one chunk whose line numbers are
-- the file's own, and writes what happened to a report file.
--
--   <interpreter> tests/doc_child.lua CHUNK REPORT NAME BUILD ROOT
--
-- CHUNK is the prepared chunk, NAME the file's name (the chunk is loaded as
-- "@NAME", so messages and line numbers point into the Markdown file), BUILD
-- the directory holding quarn.so, ROOT the project root (for lua/?.lua).
--
-- The chunk calls the global `quarn_doc`:
--   quarn_doc.block(i)          at the opening fence of block i: writes a
--                               mark to stdout, so that the parent can cut
--                               the output into blocks
--   quarn_doc.raises(line, pcall(f))   a `--!` statement, run protected
-- and `print` is replaced: it writes as print does and records each call's
-- text with the lines of the chunk that were running (every frame of the
-- chunk on the stack, so a print inside a function defined in the example
-- counts for the line that called it too).
--
-- The report is a Lua chunk returning a list of records:
--   { kind = "print", lines = {...}, text = "..." }
--   { kind = "raise", line = n, ok = bool, message = "..." }
--   { kind = "abort", message = "...", line = n }  the chunk raised an
--                                        error in the statement at line n
--   { kind = "done" }                    the chunk ran to its end

local chunk_file, report_file, name, build, root = arg[1], arg[2], arg[3], arg[4], arg[5]

-- The examples load the library with require "quarn", whatever runs them:
-- stock interpreters get the module of this build from a preload entry,
-- which comes before any package.cpath that an example sets (build/ may
-- hold another platform's module), and a host that offers only quarn_stuff
-- (and no preload entry of its own) gets one.
package.cpath = build .. "/?.so;" .. package.cpath
package.path = root .. "/lua/?.lua;" .. package.path
if rawget(_G, "quarn_stuff") ~= nil then
  if package.preload.quarn == nil then
    package.preload.quarn = function() return quarn_stuff.luaopen_quarn() end
  end
else
  -- A Windows interpreter (the cross build's tests) loads quarn.dll.
  local module = package.config:sub(1, 1) == "\\" and "/quarn.dll" or "/quarn.so"
  package.preload.quarn = assert(package.loadlib(build .. module, "luaopen_quarn"))
  package.preload["quarn.limits"] = assert(package.loadlib(build .. module, "luaopen_quarn_limits"))
  package.preload["quarn.diagnose"] = assert(package.loadlib(build .. module, "luaopen_quarn_diagnose"))
end

local BLOCK_MARK = "\1quarn-doc-block "

local records = {}
local source = "@" .. name

-- The current lines of every frame of the chunk on the stack.
local function chunk_lines()
  local lines = {}
  local level = 3
  while true do
    local info = debug.getinfo(level, "Sl")
    if info == nil then break end
    if info.source == source and info.currentline and info.currentline > 0 then
      lines[#lines + 1] = info.currentline
    end
    level = level + 1
  end
  return lines
end

local tostring, select, concat = tostring, select, table.concat
local stdout = io.stdout

print = function(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
  local text = concat(parts, "\t")
  records[#records + 1] = { kind = "print", lines = chunk_lines(), text = text }
  stdout:write(text, "\n")
end

quarn_doc = {
  block = function(i) stdout:write(BLOCK_MARK, i, "\1") end,
  raises = function(line, ok, message)
    records[#records + 1] = { kind = "raise", line = line, ok = ok,
                              message = tostring(message) }
  end,
}

local function write_report()
  stdout:flush()
  local out = assert(io.open(report_file, "wb"))
  out:write("return {\n")
  for _, r in ipairs(records) do
    local fields = {}
    for k, v in pairs(r) do
      local value
      if type(v) == "table" then
        value = "{" .. concat(v, ",") .. "}"
      elseif type(v) == "string" then
        value = string.format("%q", v)
      else
        value = tostring(v)
      end
      fields[#fields + 1] = k .. " = " .. value
    end
    out:write("  { ", concat(fields, ", "), " },\n")
  end
  out:write("}\n")
  out:close()
end

local f = assert(io.open(chunk_file, "rb"))
local code = f:read("*a")
f:close()

local fn, err = loadstring(code, source)
if fn == nil then
  records[#records + 1] = { kind = "abort", message = err }
else
  -- The line of the top-level statement that raised is the outermost frame
  -- of the chunk: what follows it on the page did not run.
  local abort_line
  local ok, message = xpcall(fn, function(m)
    local lines = chunk_lines()
    abort_line = lines[#lines]
    return debug.traceback(tostring(m), 2)
  end)
  if ok then
    records[#records + 1] = { kind = "done" }
  else
    records[#records + 1] = { kind = "abort", message = tostring(message), line = abort_line or 0 }
  end
end
write_report()
