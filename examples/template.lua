-- A tiny template engine built on a substitution capture.
--   build/quarn-host examples/template.lua   (lua5.1, luajit: see examples/README.md)
--
-- "Hello {{name}}" is filled from a table of values:
--   {{name}}          the value of name
--   {{user.name}}     a path through nested tables
--   {{name | upper}}  the value passed through filters, left to right
--   {{{{              a literal "{{"
-- A placeholder whose value is missing stays in the text as it was, because
-- a capture that produces no value leaves its text in place in Cs.

local quarn = require "quarn"

local P, S, R = quarn.P, quarn.S, quarn.R
local C, Carg, Cs, Ct = quarn.C, quarn.Carg, quarn.Cs, quarn.Ct

local FILTERS = {
  upper = string.upper,
  lower = string.lower,
  trim = function(s) return (s:gsub("^%s+", ""):gsub("%s+$", "")) end,
  length = function(s) return tostring(#s) end,
  html = function(s)
    return (s:gsub("[<>&\"]", { ["<"] = "&lt;", [">"] = "&gt;", ["&"] = "&amp;", ['"'] = "&quot;" }))
  end,
}

local space = S" \t"^0
local name = (R("az", "AZ") + "_") * (R("az", "AZ", "09") + "_")^0
local path = Ct(C(name) * ("." * C(name))^0)
local filters = Ct((space * "|" * space * C(name))^0)

-- Looks a path up in the values; returns nothing when a step is missing or
-- a filter is unknown, which leaves the placeholder unchanged.
local function fill(steps, filter_names, values)
  local value = values
  for _, step in ipairs(steps) do
    if type(value) ~= "table" then return end
    value = value[step]
  end
  if value == nil or type(value) == "table" then return end
  value = tostring(value)
  for _, filter in ipairs(filter_names) do
    if FILTERS[filter] == nil then return end
    value = FILTERS[filter](value)
  end
  return value
end

-- The table of values is the extra argument of match, read by Carg(1).
local placeholder = ("{{" * space * path * filters * space * "}}" * Carg(1)) / fill
local escaped = P"{{{{" / "{{"
local template = Cs((escaped + placeholder + 1)^0)

local function render(text, values)
  return quarn.match(template, text, 1, values)
end

local values = {
  name = "World",
  user = { name = "ada", language = "Lua", visits = 3 },
  title = "  Templates & <Captures>  ",
}

local examples = {
  "Hello {{name}}",
  "Hello {{ name | upper }}!",
  "{{user.name}} writes {{user.language}} ({{user.visits}} visits)",
  "{{ user.name | upper | length }} letters",
  "<h1>{{title | trim | html}}</h1>",
  "missing: {{nobody}}, {{user.age}}, {{name | reverse}}",
  "literal braces: {{{{name}} and {{name}}",
  "no placeholders at all",
  "unclosed {{name",
}

for _, text in ipairs(examples) do
  print(text)
  print("  => " .. render(text, values))
end

-- The same compiled template pattern serves any table of values.
print(render("Hello {{name}}", { name = "again" }))
