-- Reading CSV: comma-separated fields, quoted fields with embedded commas,
-- quotes ("" inside quotes) and line breaks.
--   build/quarn-host examples/csv.lua   (lua5.1, luajit: see examples/README.md)
-- Loaded with the argument "grammar" (loadfile(path)("grammar")), the file
-- returns the pattern of a whole file instead of running the demonstration.

local mode = ...

local quarn = require "quarn"

local P, S = quarn.P, quarn.S
local C, Cp, Cs, Ct = quarn.C, quarn.Cp, quarn.Cs, quarn.Ct

local newline = P"\r\n" + "\n"

-- A quoted field: between quotes, "" stands for one quote; anything else,
-- commas and line breaks included, is taken as it is.
local quoted = '"' * Cs(((1 - P'"')^1 + P'""' / '"')^0) * '"'
-- An unquoted field runs up to the next comma, quote or line break.
local plain = C((1 - S',"\r\n')^0)
local field = quoted + plain

-- One record: its fields in a table.
local record = Ct(field * ("," * field)^0)
-- A whole file: records separated by line breaks, with an optional final
-- line break (#P(1): a line break is followed by a record only when some text
-- follows it).
local file = Ct(record * (newline * #P(1) * record)^0) * newline^-1 * -1

if mode == "grammar" then return file end

-- One line at a time: the fields, or nil and the position of the first
-- character that could not be read.
local line_with_position = record * Cp()
local function parse_line(line)
  local fields, stop = quarn.match(line_with_position, line)
  if stop ~= #line + 1 then return nil, stop end
  return fields
end

local function show(fields)
  local parts = {}
  for i, value in ipairs(fields) do
    parts[i] = "[" .. value:gsub("\r", "\\r"):gsub("\n", "\\n") .. "]"
  end
  return #fields .. (#fields == 1 and " field: " or " fields: ") .. table.concat(parts, " ")
end

print("single lines:")
for _, line in ipairs {
  'plain,fields,here',
  'a,,c,',
  '"quoted, with comma",next',
  '"she said ""hi""",2',
  '"",empty quoted',
  '',
  '"unterminated,field',
  '"quoted"junk,after',
  'a "quote" inside,b',
} do
  local fields, stop = parse_line(line)
  if fields then
    print(string.format("%-28s %s", line, show(fields)))
  else
    print(string.format("%-28s error at character %d", line, stop))
  end
end

print()
print("a file with a header, CRLF line ends and a quoted line break:")
local data = 'id,name,comment\r\n'
          .. '1,Ada,"wrote the first\nprogram"\r\n'
          .. '2,"Grace ""Amazing"" Hopper",compilers\r\n'
          .. '3,Alan,\r\n'
local rows = quarn.match(file, data)
local header = rows[1]
for i = 2, #rows do
  local row = rows[i]
  local parts = {}
  for column, title in ipairs(header) do
    parts[column] = title .. "=" .. (row[column] or ""):gsub("\n", "\\n")
  end
  print("  " .. table.concat(parts, "; "))
end
print("rows: " .. #rows .. ", columns: " .. #header)
