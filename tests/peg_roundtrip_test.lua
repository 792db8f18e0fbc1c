-- quarn.peg round trip: the random pattern trees of the differential test
-- (tests/gen.lua), written out as grammar text and compiled back, must match
-- exactly like the same trees built with the library: the same values, the
-- same errors, the same failures, on the subjects the generator makes.
local T = require "support"
local unpack = unpack or table.unpack
local lu = T.lu
local q = T.quarn
local peg = require "quarn.peg"
local oracle = require "oracle"
local gen = require "gen"

local SEED = 20251222
local TREES = 8000

-- A string as a literal of the grammar text: every byte that is not a
-- letter or a digit as a three-digit decimal escape.
local function literal(s)
  return "'" .. s:gsub("[^%w]", function(c) return string.format("\\%03d", c:byte()) end) .. "'"
end

local function class_char(c) return string.format("\\%03d", c:byte()) end

-- The class of every byte in no set: written as the complement of all.
local NOTHING = "[^\\0-\\255]"

local function value(v, defs)
  local t = type(v)
  if t == "string" then return literal(v) end
  if t == "number" then
    if v < 0 then return "-" .. tostring(-v) end
    return tostring(v)
  end
  if t == "boolean" or t == "nil" then return tostring(v) end
  -- a table: given in defs
  local name = "K" .. (#defs.values + 1)
  defs.values[#defs.values + 1] = v
  defs.names[name] = v
  return name
end

-- A group or back-reference name: a name of the text, a string or a number.
local function group_name(v)
  if v == nil then return "_" end
  if type(v) == "number" then return tostring(v) end
  return literal(v)
end

local to_text

-- A nested grammar becomes a grammar text of its own, compiled and handed to
-- the outer text through defs.
local function grammar_text(t, defs)
  local lines = {}
  local first
  for _, rule in ipairs(t[2]) do
    if rule[1] == t[3] then first = rule end
  end
  local ordered = { first }
  for _, rule in ipairs(t[2]) do if rule ~= first then ordered[#ordered + 1] = rule end end
  for _, rule in ipairs(ordered) do
    lines[#lines + 1] = rule[1] .. " <- " .. to_text(rule[2], defs)
  end
  return table.concat(lines, "\n")
end

function to_text(t, defs)
  local k = t[1]
  local function sub(i) return to_text(t[i], defs) end
  if k == "lit" then return literal(t[2])
  elseif k == "any" then
    if t[2] >= 0 then return tostring(t[2]) end
    -- P(-n) succeeds where fewer than n characters remain, as !n does
    return "(!" .. tostring(-t[2]) .. ")"
  elseif k == "true" then return "''"
  elseif k == "false" then return "(!'')"
  elseif k == "set" then
    if t[2] == "" then return NOTHING end
    return "[" .. t[2]:gsub(".", class_char) .. "]"
  elseif k == "range" then
    local parts = {}
    for i = 2, #t do
      local lo, hi = t[i]:sub(1, 1), t[i]:sub(2, 2)
      -- a range whose ends are out of order holds nothing
      if lo <= hi then parts[#parts + 1] = class_char(lo) .. "-" .. class_char(hi) end
    end
    if #parts == 0 then return NOTHING end
    return "[" .. table.concat(parts) .. "]"
  elseif k == "span" then
    local chars = t[2]:match("^[^%z]*")
    if chars == "" then return "''" end
    return "[" .. chars:gsub(".", class_char) .. "]*"
  elseif k == "seq" then return "(" .. sub(2) .. " " .. sub(3) .. ")"
  elseif k == "choice" then return "(" .. sub(2) .. " / " .. sub(3) .. ")"
  elseif k == "diff" then return "(" .. sub(2) .. " - " .. sub(3) .. ")"
  -- prefixes bind looser than suffixes: (!p) -> f is not !(p -> f)
  elseif k == "not" then return "(!" .. sub(2) .. ")"
  elseif k == "and" then return "(&" .. sub(2) .. ")"
  elseif k == "rep" then return "(" .. sub(2) .. ")^" .. tostring(t[3])
  elseif k == "grammar" then
    local name = "G" .. (#defs.grammars + 1)
    defs.grammars[#defs.grammars + 1] = name
    defs.names[name] = peg.compile(grammar_text(t, defs), defs.names)
    return name
  elseif k == "ref" then return t[2]
  elseif k == "C" then return "<" .. sub(2) .. ">"
  elseif k == "Cs" then return "<~" .. sub(2) .. ">"
  elseif k == "Ct" then return "{" .. sub(2) .. "}"
  elseif k == "Cp" then return "()"
  elseif k == "Cc" then
    local parts = {}
    for i = 1, t.n do parts[i] = value(t[i + 1], defs) end
    return "$(" .. table.concat(parts, ", ") .. ")"
  elseif k == "Cg" then return "(" .. group_name(t[3]) .. ": " .. sub(2) .. ")"
  elseif k == "Cb" then return "=" .. group_name(t[2])
  elseif k == "Carg" then return "@" .. tostring(t[2])
  elseif k == "Cf" then return "(" .. sub(2) .. " ~> " .. t[3] .. ")"
  elseif k == "Cmt" then return "(" .. sub(2) .. " => " .. t[3] .. ")"
  elseif k == "div_func" or k == "div_table" then return "(" .. sub(2) .. " -> " .. t[3] .. ")"
  elseif k == "div_string" then return "(" .. sub(2) .. " -> " .. literal(t[3]) .. ")"
  end
  error("no text for node " .. tostring(k))
end

-- The text of a whole tree and the defs it needs: the functions and tables
-- the generator names, and the values and nested grammars of the tree.
local function text_of(tree)
  local names = {}
  for k, v in pairs(oracle.funcs) do names[k] = v end
  for k, v in pairs(oracle.tables) do names[k] = v end
  local defs = { names = names, values = {}, grammars = {} }
  if tree[1] == "grammar" then return grammar_text(tree, defs), names end
  return to_text(tree, defs), names
end

-- The results of a pattern on a case, as oracle.run_pattern gives them.
local function run(p, c)
  return oracle.run_pattern(q, p, c.subject, c.init, c.args)
end

TestRoundTrip = {}

function TestRoundTrip:test_printer_on_known_shapes()
  -- a few trees whose text is written out by hand, so that the printer
  -- itself is checked
  local cases = {
    { { "seq", { "lit", "a'" }, { "rep", { "set", "b]" }, -2 } }, "('a\\039' ([\\098\\093])^-2)" },
    { { "Cg", { "C", { "any", 2 } }, 5 }, "(5: <2>)" },
    { { "div_func", { "not", { "lit", "a" } }, "cat" }, "((!'a') -> cat)" },
    { { "Cb", nil }, "=_" },
    { { "Cc", n = 3, 1, nil, "x" }, "$(1, nil, 'x')" },
    { { "div_string", { "Cp" }, "%1" }, "(() -> '\\0371')" },
    { { "range", "ca", "\0a" }, "[\\000-\\097]" },
  }
  for _, c in ipairs(cases) do
    lu.assertEquals((text_of(c[1])), c[2])
  end
end

function TestRoundTrip:test_random_trees_match_like_library_built_ones()
  local inner = q.C(q.P"a" ^ 0) * q.Cp()
  oracle.inner_match = function(s, pos) return q.match(inner, s, pos) end
  local r = gen.rng(SEED)
  local failures, compared, built = {}, 0, 0
  for _ = 1, TREES do
    local tree = gen.tree(r)
    local lib, lib_err = oracle.try_build(q, tree)
    local ok, text, defs = pcall(text_of, tree)
    local from_text, text_err
    if ok then
      local good, p = pcall(peg.compile, text, defs)
      if good then from_text = p else text_err = p end
    else
      text_err = text
      text = "(a nested grammar did not compile)"
    end
    if lib == nil and from_text and lib_err:find("is left recursive$") then
      -- the text rewrote a left-recursive rule into a loop, which the
      -- library refuses as it stands (tests/peg_porting_test.lua checks
      -- what such rules match); the loop runs to a result of its own
      local good, err = pcall(q.match, from_text, "abcab")
      if not good and tostring(err):find("peg.lua", 1, true) then
        failures[#failures + 1] = string.format("%s\n  text: %s\n  rewritten, then: %s",
          oracle.show(tree), text, tostring(err))
      end
    elseif (lib == nil) ~= (from_text == nil) then
      failures[#failures + 1] = string.format("%s\n  text: %s\n  library: %s\n  text gives: %s",
        oracle.show(tree), text, tostring(lib_err or "built"), tostring(text_err or "built"))
    elseif lib == nil then
      -- both refused: the text names the same problem
      local problem = lib_err:match("rule '[^']*'") or lib_err
      local named = problem:match("rule '([^']*)'")
      if not (text_err:find(problem, 1, true) or (named and text_err:find("'" .. named .. "'", 1, true))) then
        failures[#failures + 1] = string.format("%s\n  text: %s\n  library: %s\n  text gives: %s",
          oracle.show(tree), text, lib_err, text_err)
      end
    else
      built = built + 1
      for _ = 1, gen.SUBJECTS_PER_TREE do
        local subject = gen.subject(r, tree)
        local c = { subject = subject, init = gen.init(r, subject), args = gen.args(r) }
        local want, got = run(lib, c), run(from_text, c)
        compared = compared + 1
        if not oracle.same_result(want, got) then
          failures[#failures + 1] = string.format("%s\n  text: %s\n  subject %s, init %s\n"
            .. "  library: %s\n  text:    %s", oracle.show(tree), text, oracle.quote(subject),
            tostring(c.init), oracle.show_result(want), oracle.show_result(got))
        end
      end
    end
    if #failures >= 5 then break end
  end
  T.report(failures, "\n\n")
  -- the slice must have built and compared enough to mean something
  lu.assertTrue(built > TREES / 2, "only " .. built .. " trees built")
  lu.assertTrue(compared > TREES, "only " .. compared .. " subjects compared")
end

-- parse gives match's verdict on every subject: the same error where match
-- raises, the same values where it matches, nil and a report where it
-- fails.  Besides the generator's subjects, each is also tried many times
-- over, which takes grammars close to the machine's limit of pending
-- entries, where the report form (which holds more of them) stops first.
function TestRoundTrip:test_parse_gives_the_verdict_of_match()
  local r = gen.rng(SEED + 1)
  local failures, compared = {}, 0
  local function verdict(tree, text, p, subject, init, args)
    local want = T.pack(pcall(q.match, p, subject, init, unpack(args, 1, args.n)))
    local got = T.pack(pcall(peg.parse, p, subject, init, unpack(args, 1, args.n)))
    compared = compared + 1
    local same
    if not want[1] then
      same = not got[1] and tostring(got[2]) == tostring(want[2])
    elseif want.n == 2 and want[2] == nil then
      -- a failure, or a match whose only value is nil
      same = got[1] and got[2] == nil and (got.n == 2 or type(got[3]) == "table")
    else
      same = T.same_list(got, want)
    end
    if not same then
      failures[#failures + 1] = string.format("%s\n  text: %s\n  subject %s, init %s\n"
        .. "  match: %s\n  parse: %s", oracle.show(tree), text, oracle.quote(subject),
        tostring(init), T.show_list(want), T.show_list(got))
    end
  end
  for _ = 1, TREES / 2 do
    local tree = gen.tree(r)
    local ok, text, defs = pcall(text_of, tree)
    local good, p = false, nil
    if ok then good, p = pcall(peg.compile, text, defs) end
    if good then
      for _ = 1, 2 do
        local subject = gen.subject(r, tree)
        local init, args = gen.init(r, subject), gen.args(r)
        verdict(tree, text, p, subject, init, args)
        if #subject > 0 then verdict(tree, text, p, subject:rep(math.floor(600 / #subject) + 1), 1, args) end
      end
    end
    if #failures >= 5 then break end
  end
  T.report(failures, "\n\n")
  lu.assertTrue(compared > TREES, "only " .. compared .. " subjects compared")
end

T.run()
