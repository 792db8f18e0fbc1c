-- Reference matcher for quarn patterns, used by the differential tests.
--
-- A pattern is described by a small tree of plain Lua tables, and this module
-- interprets the tree directly, construct by construct, the slow and obvious
-- way: a recursive-descent matcher with backtracking, a capture tree built
-- while matching, and an evaluator that turns the capture tree into values.
-- It knows nothing about quarn's programs.  `oracle.build` turns the same tree
-- into a real quarn pattern, so that tests can compare the two.
-- Used by tests/gen.lua, tests/diff_test.lua and tests/fuzz_diff.lua.
--
-- Tree nodes (node[1] is the kind):
--   {"lit", s}                literal string (P(s))
--   {"any", n}                P(n): n > 0 exactly n characters, 0 empty,
--                             -m succeeds without consuming when fewer than m remain
--   {"true"}, {"false"}       P(true), P(false)
--   {"set", chars}            S(chars)
--   {"range", "az", ...}      R("az", ...)
--   {"span", chars}           span(chars)
--   {"seq", a, b}             a * b
--   {"choice", a, b}          a + b
--   {"diff", a, b}            a - b
--   {"not", a}                -a
--   {"and", a}                #a
--   {"rep", a, n}             a^n
--   {"grammar", rules, init}  P{...}: rules is a list of {name, tree}; init a name;
--                             memo = true or a list of rule names: built by
--                             oracle.memoize (quarn.limits.memoize) when it is
--                             set, with the rules it can memoise (all of them,
--                             or those of the list)
--   {"ref", name}             V(name)
--   {"C", a}  {"Ct", a}  {"Cs", a}  {"Cp"}
--   {"Cc", n = k, v1, ..., vk}      (values at [2] .. [k + 1])
--   {"Cg", a [, name]}  {"Cb", name}  {"Carg", n}
--   {"Cf", a, fname}  {"Cmt", a, fname}  {"div_func", a, fname}
--   {"div_string", a, fmt}  {"div_table", a, tname}
-- Function and table names refer to oracle.funcs and oracle.tables, which the
-- real patterns built by oracle.build use as well.

local oracle = {}

local unpack = unpack or table.unpack

-- Raised (as a table) when the reference cannot say what the library does:
-- a loop whose body matched the empty string (only possible through a
-- match-time capture, which the empty-loop check does not follow), runaway
-- recursion, or a substitution over captures left behind by an and-predicate.
local Undecided = {}
Undecided.__index = Undecided
local function undecided(why)
  error(setmetatable({ why = why }, Undecided), 0)
end
function oracle.is_undecided(e)
  return getmetatable(e) == Undecided
end

local function raise(msg) error(msg, 0) end

local function pack(...) return { n = select("#", ...), ... } end

-- -- Deterministic values and functions shared with the real patterns -------

-- Readable, address-free rendering of any value, tables included.
local function describe(v)
  local t = type(v)
  if t == "string" then
    return '"' .. v:gsub("[^%w%p ]", function(c)
      return string.format("\\%03d", c:byte())
    end):gsub('"', '\\"') .. '"'
  elseif t == "number" then
    return string.format("%.14g", v)
  elseif t == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(x, y)
      local tx, ty = type(x), type(y)
      if tx ~= ty then return tx < ty end
      if tx == "number" or tx == "string" then return x < y end
      return tostring(x) < tostring(y)
    end)
    local parts = {}
    for _, k in ipairs(keys) do
      parts[#parts + 1] = "[" .. describe(k) .. "]=" .. describe(v[k])
    end
    return "{" .. table.concat(parts, ",") .. "}"
  else
    return tostring(v)
  end
end
oracle.describe = describe

local function describe_all(...)
  local n = select("#", ...)
  local parts = {}
  for i = 1, n do parts[i] = describe((select(i, ...))) end
  return table.concat(parts, ",")
end

oracle.funcs = {
  -- function captures (p / f): receive the nested values or the whole match
  cat = function(...) return "(" .. describe_all(...) .. ")" end,
  count = function(...) return select("#", ...) end,
  first = function(...) return (...) end,
  none = function() end,
  twice = function(...) return (...), ... end,
  pair = function(...) return "<" .. describe_all(...) .. ">", true end,
  tbl = function(...) return { ... } end,
  -- fold functions (accumulator, values of the next capture)
  fcat = function(acc, ...) return describe(acc) .. "+" .. describe_all(...) end,
  fsum = function(acc, ...)
    local s = type(acc) == "number" and acc or 100
    return s + select("#", ...)
  end,
  fnone = function() end,
  ffirst = function(_, ...) return (...) end,
  -- match-time functions (subject, position, nested values)
  mtrue = function() return true end,
  mpos = function(_, pos) return pos end,
  mnext = function(_, pos) return pos + 1 end,
  mend = function(s) return #s + 1 end,
  mfalse = function() return false end,
  mnil = function() return nil end,
  mnone = function() end,
  mvals = function(_, _, ...) return true, ... end,
  mposv = function(_, pos, ...) return pos, describe_all(...), select("#", ...) end,
  mstr = function(_, pos) return tostring(pos) end,
  mzero = function() return 0 end,
  mback = function(_, pos) return pos - 1 end,
  meven = function(_, pos) if pos % 2 == 0 then return pos, "even" end end,
  mtbl = function() return {} end,
  mnilv = function() return true, nil end,
  -- runs a match of C(P"a"^0) * Cp() from the current position, through
  -- oracle.inner_match when it is set (the library's match, so that the
  -- library is entered again from inside its own match), else through the
  -- reference; continues after the a's with them as the value
  mre = function(s, pos)
    local cap, e
    if oracle.inner_match then
      cap, e = oracle.inner_match(s, pos)
    else
      local r = oracle.match({ "seq", { "C", { "rep", { "lit", "a" }, 0 } }, { "Cp" } }, s, pos)
      cap, e = r[1], r[2]
    end
    return e, cap
  end,
  -- raises an error of its own
  boom = function() error("boom") end,
}

oracle.tables = {
  qa = { a = "A", b = "B", ab = "AB", c = false, [""] = "E", [1] = "one", [2] = false },
  qe = {},
}

oracle.consts = { shared = { 1, "two" } }

-- -- Trees: normal form --------------------------------------------------------
--
-- Sequence, choice and the predicates return one of their operands itself
-- when an operand makes the operation trivial; which operand depends on
-- whether an operand always fails at once (`ff`) or is the empty pattern
-- (`empty`).  The normal form applies those identities, so that a sequence
-- whose right operand always fails never runs its left operand at all, as in
-- the library.  Normal nodes carry `ff` and `empty` flags.

local capture_kinds = {
  C = true, Ct = true, Cs = true, Cg = true, Cf = true, Cmt = true,
  div_func = true, div_string = true, div_table = true,
}
oracle.capture_kinds = capture_kinds

-- Pattern-valued children of a node, as {holder table, key} pairs.
local function child_slots(t)
  local k = t[1]
  local slots = {}
  if k == "seq" or k == "choice" or k == "diff" then
    slots[1] = { t, 2 }; slots[2] = { t, 3 }
  elseif k == "not" or k == "and" or k == "rep" or capture_kinds[k] then
    slots[1] = { t, 2 }
  elseif k == "grammar" then
    for _, r in ipairs(t[2]) do slots[#slots + 1] = { r, 2 } end
  end
  return slots
end
oracle.child_slots = child_slots

local function byteset(chars)
  local set = {}
  for i = 1, #chars do set[chars:byte(i)] = true end
  return set
end

local function norm(t, memo)
  local done = memo[t]
  if done then return done end
  local k = t[1]
  local r
  if k == "lit" then
    r = { "lit", t[2], empty = (#t[2] == 0) }
  elseif k == "any" then
    r = { "any", t[2], empty = (t[2] == 0) }
  elseif k == "true" then
    r = { "true", empty = true }
  elseif k == "false" then
    r = { "false", ff = true }
  elseif k == "set" then
    r = { "set", t[2], bytes = byteset(t[2]) }
  elseif k == "range" then
    local bytes = {}
    for i = 2, #t do
      local lo, hi = t[i]:byte(1), t[i]:byte(2)
      for c = lo, hi do bytes[c] = true end
    end
    r = { "range", bytes = bytes }
  elseif k == "span" then
    local chars = t[2]
    local z = chars:find("\0", 1, true)
    if z then chars = chars:sub(1, z - 1) end
    r = { "span", bytes = byteset(chars) }
  elseif k == "seq" then
    local a, b = norm(t[2], memo), norm(t[3], memo)
    if a.ff or b.empty then r = a
    elseif b.ff or a.empty then r = b
    else r = { "seq", a, b } end
  elseif k == "choice" then
    local a, b = norm(t[2], memo), norm(t[3], memo)
    if a.ff then r = b
    elseif b.ff or a.empty then r = a
    else r = { "choice", a, b } end
  elseif k == "diff" then
    r = { "diff", norm(t[2], memo), norm(t[3], memo) }
  elseif k == "not" then
    local a = norm(t[2], memo)
    if a.ff then r = { "true", empty = true }
    elseif a.empty then r = { "false", ff = true }
    else r = { "not", a } end
  elseif k == "and" then
    local a = norm(t[2], memo)
    if a.ff or a.empty then r = a else r = { "and", a } end
  elseif k == "rep" then
    local a = norm(t[2], memo)
    -- n copies of a come first: a body that fails at once makes the
    -- repetition fail at once when at least one copy is required.
    r = { "rep", a, t[3], ff = (t[3] >= 1 and a.ff) or nil }
  elseif k == "grammar" then
    local rules, env = {}, {}
    for i, rule in ipairs(t[2]) do
      local body = norm(rule[2], memo)
      rules[i] = { rule[1], body }
      env[rule[1]] = body
    end
    r = { "grammar", rules, t[3], env = env, order = oracle.rule_order(t) }
  elseif k == "ref" then
    r = { "ref", t[2] }
  elseif k == "Cc" then
    r = { "Cc", n = t.n, unpack(t, 2, t.n + 1) }
    r.empty = (t.n == 0) or nil
  elseif k == "Cp" or k == "Cb" or k == "Carg" then
    r = { k, t[2] }
  elseif capture_kinds[k] then
    r = { k, norm(t[2], memo), t[3] }
  else
    error("oracle: unknown node kind " .. tostring(k))
  end
  memo[t] = r
  return r
end

function oracle.normalize(t)
  return norm(t, {})
end

-- Rule keys in the order in which lua_next visits the grammar table that
-- oracle.build makes (same keys, inserted in the same order).
function oracle.rule_order(t)
  local tbl = {}
  tbl[1] = t[3]
  for _, rule in ipairs(t[2]) do tbl[rule[1]] = true end
  local order = {}
  for key, v in pairs(tbl) do
    if not (key == 1 and type(v) == "string") then order[#order + 1] = key end
  end
  return order
end

local function rule_label(name)
  if type(name) == "string" or type(name) == "number" then
    return "rule '" .. tostring(name) .. "'"
  end
  return "rule <a " .. type(name) .. ">"
end

-- -- Construction: what the library refuses --------------------------------
--
-- A pattern may succeed without consuming input "as far as construction can
-- tell" when running it over an empty subject can reach its end, taking every
-- predicate as able to succeed (its body is still walked, for the errors it
-- may raise), a match-time capture as failing after its body, and a rule
-- reference as failing outside a grammar or as a call of its rule inside one.
-- Repetition refuses such loop bodies, and a grammar refuses left recursion
-- (a reference reached again while it is still being followed) and loops
-- over references whose bodies may accept the empty string.

local MAXWALK = 300

-- w: { mode = "rep" | "grammar", env = outer rules, active = {}, label = "rule 'X'" }
local function walk(t, w, genv, depth)
  depth = (depth or 0) + 1
  if depth > MAXWALK then undecided("construction walk too deep") end
  if t == nil then undecided("walk of a grammar without its initial rule") end
  local k = t[1]
  if k == "lit" then return #t[2] == 0
  elseif k == "any" then return t[2] <= 0
  elseif k == "true" then return true
  elseif k == "false" then return false
  elseif k == "set" or k == "range" then return false
  elseif k == "span" then return true
  elseif k == "seq" then
    return walk(t[2], w, genv, depth) and walk(t[3], w, genv, depth)
  elseif k == "choice" then
    return walk(t[2], w, genv, depth) or walk(t[3], w, genv, depth)
  elseif k == "diff" then
    walk(t[3], w, genv, depth)
    return walk(t[2], w, genv, depth)
  elseif k == "not" or k == "and" then
    walk(t[2], w, genv, depth)
    return true
  elseif k == "rep" then
    local r = walk(t[2], w, genv, depth)
    if t[3] > 0 and not r then return false end
    return true
  elseif k == "grammar" then
    return walk(t.env[t[3]], w, t.env, depth)
  elseif k == "ref" then
    if genv then
      -- a reference of a grammar compiled already: an ordinary call
      return walk(genv[t[2]], w, genv, depth)
    end
    if w.mode == "rep" then return false end
    if w.active[t] then raise(w.label .. " is left recursive") end
    local target = w.env[t[2]]
    if target == nil then
      raise(rule_label(t[2]) .. " is not defined in given grammar")
    end
    w.active[t] = true
    local r = walk(target, w, nil, depth)
    w.active[t] = nil
    return r
  elseif k == "Cmt" then
    walk(t[2], w, genv, depth)
    return false
  elseif capture_kinds[k] then
    return walk(t[2], w, genv, depth)
  elseif k == "Cp" or k == "Cc" or k == "Cb" or k == "Carg" then
    return true
  end
  error("oracle: walk of unknown kind " .. tostring(k))
end

-- Whether repetition takes the (normal) tree t as a body that may accept the
-- empty string.
function oracle.may_accept_empty(t)
  return walk(oracle.normalize(t), { mode = "rep" })
end

-- Does the normal tree t hold a reference to the rules of the grammar being
-- compiled (one not inside a grammar of its own)?
local function has_open_ref(t)
  if t[1] == "ref" then return true end
  if t[1] == "grammar" then return false end
  for _, slot in ipairs(child_slots(t)) do
    if has_open_ref(slot[1][slot[2]]) then return true end
  end
  return false
end

-- Visit the unbounded repetitions of normal tree t in the order in which
-- their loops close in the program (inner loops first, a difference's right
-- operand before its left one).
local function each_loop(t, f)
  local k = t[1]
  if k == "grammar" then return end
  if k == "diff" then
    each_loop(t[3], f); each_loop(t[2], f)
  else
    for _, slot in ipairs(child_slots(t)) do each_loop(slot[1][slot[2]], f) end
  end
  if k == "rep" and t[3] >= 0 then f(t) end
end

-- References in program order.
local function each_ref(t, f)
  local k = t[1]
  if k == "ref" then f(t) return end
  if k == "grammar" then return end
  if k == "diff" then
    each_ref(t[3], f); each_ref(t[2], f)
  else
    for _, slot in ipairs(child_slots(t)) do each_ref(slot[1][slot[2]], f) end
  end
end

local function verify_grammar(g)
  local env = g.env
  if next(env) == nil then raise("empty grammar") end
  for _, name in ipairs(g.order) do
    local body = env[name]
    local label = rule_label(name)
    each_loop(body, function(loop)
      if has_open_ref(loop[2]) then
        local w = { mode = "grammar", env = env, active = {}, label = label }
        if walk(loop[2], w) then raise("possible infinite loop in " .. label) end
      end
    end)
    walk(body, { mode = "grammar", env = env, active = {}, label = label })
  end
  if env[g[3]] == nil then raise("initial rule not defined in given grammar") end
  for _, name in ipairs(g.order) do
    each_ref(env[name], function(ref)
      if env[ref[2]] == nil then
        raise(rule_label(ref[2]) .. " is not defined in given grammar")
      end
    end)
  end
end

-- The construction error the library raises for tree t, or nil.  Subtrees are
-- checked in the order in which oracle.build constructs them.
local function check(t, memo)
  local k = t[1]
  if k == "grammar" then
    for _, rule in ipairs(t[2]) do check(rule[2], memo) end
    verify_grammar(norm(t, memo))
    return
  end
  for _, slot in ipairs(child_slots(t)) do check(slot[1][slot[2]], memo) end
  if k == "rep" and t[3] >= 0 then
    if walk(norm(t[2], memo), { mode = "rep" }) then
      raise("loop body may accept empty string")
    end
  end
end

-- Returns nil when the library builds tree t, or the message it raises.
-- Raises an undecided marker when the walk runs away.
function oracle.check(t)
  local ok, err = pcall(check, t, {})
  if ok then return nil end
  if oracle.is_undecided(err) then error(err, 0) end
  return err
end

-- -- Matching ----------------------------------------------------------------
--
-- m(M, t, pos, caps, loc, genv) matches normal tree t at 1-based position pos
-- and returns the position after the match, or nil.  Captures are appended to
-- the list caps (a table with a count n); on failure the caller cuts the list
-- back.  loc is the location of the innermost capture being matched (the one
-- whose list is caps): {list, index, up}.  genv maps rule names to trees
-- inside a grammar.

local MAXDEPTH = 200

-- Each construct that has an alternative to come back to (a choice, a
-- predicate, a difference, a repetition) or a rule to return from holds at
-- most one pending entry of the machine while its body runs.  The reference
-- counts them, innermost first, and keeps the most it held at once: an upper
-- bound of the entries the library needs, to tell whether its "too many
-- pending calls/choices" can be right.
local function hold(M)
  local n = M.pending + 1
  M.pending = n
  if n > M.most_pending then M.most_pending = n end
end

local function release(M) M.pending = M.pending - 1 end

-- Ordered choice without memory is exponential on some grammars (a rule whose
-- two alternatives both recurse); such a case is not decided, and so not run
-- on the library either, which would take as long.
local MAXSTEPS = 200000

local function newlist() return { n = 0 } end
local function push(l, v) l.n = l.n + 1; l[l.n] = v end
local function cut(l, n)
  for i = n + 1, l.n do l[i] = nil end
  l.n = n
end

-- lua_tointeger of a value, as the match-time protocol reads it.
local function tointeger(v)
  local n = tonumber(v)
  if type(v) ~= "number" and type(v) ~= "string" then n = nil end
  if n == nil then return 0 end
  if n >= 0 then return math.floor(n) end
  return -math.floor(-n)
end

local push_nested, push_one

local function m(M, t, pos, caps, loc, genv)
  local steps = M.steps + 1
  M.steps = steps
  if steps > MAXSTEPS then undecided("too many steps") end
  local k = t[1]
  if k == "lit" then
    local s = t[2]
    if M.subj:sub(pos, pos + #s - 1) == s then return pos + #s end
    return nil
  elseif k == "any" then
    local n, left = t[2], M.len - pos + 1
    if n > 0 then return (left >= n) and pos + n or nil end
    if n == 0 then return pos end
    return (left < -n) and pos or nil
  elseif k == "true" then return pos
  elseif k == "false" then return nil
  elseif k == "set" or k == "range" then
    if pos <= M.len and t.bytes[M.subj:byte(pos)] then return pos + 1 end
    return nil
  elseif k == "span" then
    while pos <= M.len and t.bytes[M.subj:byte(pos)] do pos = pos + 1 end
    return pos
  elseif k == "seq" then
    local p = m(M, t[2], pos, caps, loc, genv)
    if not p then return nil end
    return m(M, t[3], p, caps, loc, genv)
  elseif k == "choice" then
    local n0 = caps.n
    hold(M)
    local p = m(M, t[2], pos, caps, loc, genv)
    release(M)
    if p then return p end
    cut(caps, n0)
    return m(M, t[3], pos, caps, loc, genv)
  elseif k == "diff" then
    local n0 = caps.n
    hold(M)
    local p = m(M, t[3], pos, caps, loc, genv)
    release(M)
    cut(caps, n0)
    if p then return nil end
    return m(M, t[2], pos, caps, loc, genv)
  elseif k == "not" then
    local n0 = caps.n
    hold(M)
    local p = m(M, t[2], pos, caps, loc, genv)
    release(M)
    cut(caps, n0)
    if p then return nil end
    return pos
  elseif k == "and" then
    -- captures made by the body stay, although the position goes back
    hold(M)
    local p = m(M, t[2], pos, caps, loc, genv)
    release(M)
    if p then return pos end
    return nil
  elseif k == "rep" then
    local n, count, cur = t[3], 0, pos
    local limit = n < 0 and -n or math.huge
    while count < limit do
      local n0 = caps.n
      hold(M)
      local p = m(M, t[2], cur, caps, loc, genv)
      release(M)
      if not p then cut(caps, n0) break end
      if p == cur and n >= 0 then undecided("loop body matched the empty string") end
      cur, count = p, count + 1
    end
    if n >= 0 and count < n then return nil end
    return cur
  elseif k == "grammar" then
    M.depth = M.depth + 1
    if M.depth > MAXDEPTH then undecided("recursion too deep") end
    hold(M)
    local p = m(M, t.env[t[3]], pos, caps, loc, t.env)
    release(M)
    M.depth = M.depth - 1
    return p
  elseif k == "ref" then
    if not genv then raise("reference to " .. rule_label(t[2]) .. " outside a grammar") end
    M.depth = M.depth + 1
    if M.depth > MAXDEPTH then undecided("recursion too deep") end
    hold(M)
    local p = m(M, genv[t[2]], pos, caps, loc, genv)
    release(M)
    M.depth = M.depth - 1
    return p
  elseif k == "Cp" then
    push(caps, { kind = "Cp", s = pos, e = pos })
    return pos
  elseif k == "Cb" then
    push(caps, { kind = "Cb", name = t[2], s = pos, e = pos })
    return pos
  elseif k == "Carg" then
    push(caps, { kind = "Carg", n = t[2], s = pos, e = pos })
    return pos
  elseif k == "Cc" then
    local n = t.n
    if n == 0 then return pos end
    local function const(i) return { kind = "Cc", value = t[i + 1], s = pos, e = pos } end
    if n == 1 then
      push(caps, const(1))
    else
      -- several constants form an anonymous group
      local kids = newlist()
      for i = 1, n do push(kids, const(i)) end
      push(caps, { kind = "Cg", s = pos, e = pos, kids = kids })
    end
    return pos
  elseif k == "Cmt" then
    local kids = newlist()
    local here = { list = caps, index = caps.n + 1, up = loc }
    local p = m(M, t[2], pos, kids, here, genv)
    if not p then return nil end
    local node = { kind = "Cmt", s = pos, e = p, kids = kids }
    local args = newlist()
    push_nested(M, node, here, false, args)
    local f = oracle.funcs[t[3]]
    local res = pack(f(M.subj, p, unpack(args, 1, args.n)))
    local first = res[1]
    local r = (res.n >= 1) and tointeger(first) - 1 or -1
    if r == -1 then
      if res.n == 0 or first == nil or first == false then return nil end
      if first == true then r = p - 1 end
    end
    if r < p - 1 or r > M.len then
      raise("invalid position returned by match-time capture")
    end
    if res.n > 1 then
      local values = { n = res.n - 1, unpack(res, 2, res.n) }
      push(caps, { kind = "Cruntime", s = pos, e = r + 1, values = values })
    end
    return r + 1
  elseif capture_kinds[k] then
    local kids = newlist()
    local here = { list = caps, index = caps.n + 1, up = loc }
    local p = m(M, t[2], pos, kids, here, genv)
    if not p then return nil end
    local node = { kind = k, s = pos, e = p, kids = kids, arg = t[3] }
    if k == "Cg" then
      node.name = (t[3] ~= nil) and tostring(t[3]) or nil
      node.named = (t[3] ~= nil)
    end
    push(caps, node)
    return p
  end
  error("oracle: match of unknown kind " .. tostring(k))
end

-- -- Capture values ------------------------------------------------------------
--
-- Every capture node has s and e (the text it covers is subject[s, e)), and
-- composite nodes a list of nested nodes `kids`.  A location {list, index, up}
-- says where a node sits: at list[index], inside the node located at up.

local function whole(M, node) return M.subj:sub(node.s, node.e - 1) end

local function kidloc(node, loc, i) return { list = node.kids, index = i, up = loc } end

-- The nearest complete group named `name` before the location: among the
-- earlier captures at the same level, then before each enclosing capture.
local function find_group(loc, name)
  local list, index, up = loc.list, loc.index, loc.up
  while true do
    for j = index - 1, 1, -1 do
      local c = list[j]
      if c.kind == "Cg" and c.name == name then
        return c, { list = list, index = j, up = up }
      end
    end
    if not up then return nil end
    list, index, up = up.list, up.index, up.up
  end
end

local function each_kid(M, node, loc, out)
  local count = 0
  local kids = node.kids
  for i = 1, (kids and kids.n or 0) do
    count = count + push_one(M, kids[i], kidloc(node, loc, i), out)
  end
  return count
end

-- The values of the nested captures, and the whole match as well when
-- add_whole is set or when they yield none.
function push_nested(M, node, loc, add_whole, out)
  local count = each_kid(M, node, loc, out)
  if add_whole or count == 0 then
    push(out, whole(M, node))
    count = count + 1
  end
  return count
end

local function first_nested(M, node, loc)
  local vals = newlist()
  push_nested(M, node, loc, false, vals)
  return vals[1]
end

local append_string_capture, append_substitution

-- The first value of a nested capture as text; returns the number of values
-- the capture yielded (0: nothing appended).
local function append_value(M, node, loc, buf, what)
  if node.kind == "div_string" then
    buf[#buf + 1] = append_string_capture(M, node, loc)
    return 1
  elseif node.kind == "Cs" then
    buf[#buf + 1] = append_substitution(M, node, loc)
    return 1
  end
  local vals = newlist()
  local count = push_one(M, node, loc, vals)
  if count == 0 then return 0 end
  local v = vals[1]
  if type(v) ~= "string" and type(v) ~= "number" then
    raise("invalid " .. what .. " value (a " .. type(v) .. ")")
  end
  buf[#buf + 1] = tostring(v)
  return count
end

-- Slots of a string capture: 0 is its whole match; then each nested capture
-- in order, a simple capture taking a text slot followed by its own nested
-- captures; at most 10 slots.
local function collect_slots(M, node, loc, slots, n)
  local k = n
  n = n + 1
  slots[k] = { text = whole(M, node) }
  local kids = node.kids
  for i = 1, (kids and kids.n or 0) do
    if n < 10 then
      local kid = kids[i]
      if kid.kind == "C" then
        n = collect_slots(M, kid, kidloc(node, loc, i), slots, n)
      else
        slots[n] = { node = kid, loc = kidloc(node, loc, i) }
        n = n + 1
      end
    end
  end
  return n
end

function append_string_capture(M, node, loc)
  local fmt = node.arg
  local slots = {}
  local count = collect_slots(M, node, loc, slots, 0)
  local buf = {}
  local i = 1
  while i <= #fmt do
    local c = fmt:sub(i, i)
    if c ~= "%" then
      buf[#buf + 1] = c
      i = i + 1
    else
      local nc = (i < #fmt) and fmt:sub(i + 1, i + 1) or "\0"
      local d = nc:match("^%d$") and tonumber(nc)
      if d then
        if d > count - 1 then raise("invalid capture index (" .. d .. ")") end
        local slot = slots[d]
        if slot.text then
          buf[#buf + 1] = slot.text
        elseif append_value(M, slot.node, slot.loc, buf, "capture") == 0 then
          raise("no values in capture index " .. d)
        end
      else
        buf[#buf + 1] = nc
      end
      i = i + 2
    end
  end
  return table.concat(buf)
end

function append_substitution(M, node, loc)
  local buf = {}
  local pos = node.s
  local kids = node.kids
  for i = 1, (kids and kids.n or 0) do
    local kid = kids[i]
    if kid.s < pos then undecided("substitution over overlapping captures") end
    buf[#buf + 1] = M.subj:sub(pos, kid.s - 1)
    if append_value(M, kid, kidloc(node, loc, i), buf, "replacement") > 0 then
      pos = kid.e
    else
      pos = kid.s
    end
  end
  if node.e < pos then undecided("substitution over captures beyond its end") end
  buf[#buf + 1] = M.subj:sub(pos, node.e - 1)
  return table.concat(buf)
end

local function push_table(M, node, loc, out)
  local t = {}
  local n = 0
  local kids = node.kids
  for i = 1, (kids and kids.n or 0) do
    local kid, kl = kids[i], kidloc(node, loc, i)
    if kid.kind == "Cg" and kid.named then
      t[kid.name] = first_nested(M, kid, kl)
    else
      local vals = newlist()
      local count = push_one(M, kid, kl, vals)
      for j = 1, count do t[n + j] = vals[j] end
      n = n + count
    end
  end
  push(out, t)
  return 1
end

local function push_fold(M, node, loc, out)
  local kids = node.kids
  if not kids or kids.n == 0 then raise("no initial value for fold capture") end
  local vals = newlist()
  if push_one(M, kids[1], kidloc(node, loc, 1), vals) == 0 then
    raise("no initial value for fold capture")
  end
  local acc = vals[1]
  local f = oracle.funcs[node.arg]
  for i = 2, kids.n do
    vals = newlist()
    push_one(M, kids[i], kidloc(node, loc, i), vals)
    acc = (f(acc, unpack(vals, 1, vals.n)))
  end
  push(out, acc)
  return 1
end

-- Appends the values of one capture to out; returns their number.
function push_one(M, node, loc, out)
  local k = node.kind
  if k == "Cp" then
    push(out, node.s)
    return 1
  elseif k == "Cc" then
    push(out, node.value)
    return 1
  elseif k == "Carg" then
    if node.n > M.args.n then raise("reference to absent argument #" .. node.n) end
    push(out, M.args[node.n])
    return 1
  elseif k == "Cb" then
    local g, gloc = find_group(loc, node.name)
    if not g then
      local name = node.name
      local shown = (type(name) == "string" or type(name) == "number")
        and tostring(name) or "(a " .. type(name) .. ")"
      raise("back reference '" .. shown .. "' not found")
    end
    return push_nested(M, g, gloc, false, out)
  elseif k == "C" then
    local vals = newlist()
    local count = each_kid(M, node, loc, vals)
    push(out, whole(M, node))
    for i = 1, count do push(out, vals[i]) end
    return count + 1
  elseif k == "Cg" then
    if node.named then return 0 end
    return push_nested(M, node, loc, false, out)
  elseif k == "Ct" then
    return push_table(M, node, loc, out)
  elseif k == "Cs" then
    push(out, append_substitution(M, node, loc))
    return 1
  elseif k == "div_string" then
    push(out, append_string_capture(M, node, loc))
    return 1
  elseif k == "div_table" then
    local key = first_nested(M, node, loc)
    local v = oracle.tables[node.arg][key]
    if v == nil then return 0 end
    push(out, v)
    return 1
  elseif k == "div_func" then
    local vals = newlist()
    push_nested(M, node, loc, false, vals)
    local res = pack(oracle.funcs[node.arg](unpack(vals, 1, vals.n)))
    for i = 1, res.n do push(out, res[i]) end
    return res.n
  elseif k == "Cf" then
    return push_fold(M, node, loc, out)
  elseif k == "Cruntime" then
    for i = 1, node.values.n do push(out, node.values[i]) end
    return node.values.n
  end
  error("oracle: value of unknown capture kind " .. tostring(k))
end

-- -- Entry points ------------------------------------------------------------

local function start_index(init, len)
  if init == nil then init = 1 end
  if init > 0 then
    if init <= len then return init end
    return len + 1
  end
  if -init <= len then return len + init + 1 end
  return 1
end
oracle.start_index = start_index

-- What quarn.match(pattern of tree, subject, init, ...) returns, as a packed
-- table, or raises the library's error message (also a construction error).
-- Raises an undecided marker (see oracle.is_undecided) when it cannot tell.
function oracle.match(tree, subject, init, ...)
  local err = oracle.check(tree)
  if err then raise(err) end
  local t = oracle.normalize(tree)
  local M = { subj = subject, len = #subject, args = pack(...), depth = 0, steps = 0,
              pending = 0, most_pending = 0 }
  oracle.last_run = M
  local caps = newlist()
  local e = m(M, t, start_index(init, #subject), caps, nil, nil)
  local out
  if not e then
    out = pack(nil)
  else
    out = newlist()
    for i = 1, caps.n do
      push_one(M, caps[i], { list = caps, index = i, up = nil }, out)
    end
    if out.n == 0 then out = pack(e) end
  end
  out.most_pending = M.most_pending
  return out
end

-- -- Building the real pattern ---------------------------------------------

-- The function that builds memoised grammars (quarn.limits.memoize), or nil:
-- grammars marked `memo` are then built as P builds them.
oracle.memoize = nil

local function holds_match_time_capture(t)
  if t[1] == "Cmt" then return true end
  for _, slot in ipairs(child_slots(t)) do
    if holds_match_time_capture(slot[1][slot[2]]) then return true end
  end
  return false
end

local function references_of(t, out)
  if t[1] == "ref" then
    out[#out + 1] = t[2]
  elseif t[1] ~= "grammar" then
    for _, slot in ipairs(child_slots(t)) do references_of(slot[1][slot[2]], out) end
  end
  return out
end

-- The rules of the grammar g that its `memo` names (every rule for true)
-- and that can be memoised: neither they nor a rule they reach hold a
-- match-time capture.  nil when that is every rule of g.
function oracle.memo_names(g)
  local body, wanted = {}, {}
  for _, rule in ipairs(g[2]) do body[rule[1]] = rule[2] end
  if g.memo == true then
    for _, rule in ipairs(g[2]) do wanted[#wanted + 1] = rule[1] end
  else
    for _, name in ipairs(g.memo) do
      if body[name] then wanted[#wanted + 1] = name end
    end
  end
  local function memoisable(name)
    local seen, todo = { [name] = true }, { name }
    while #todo > 0 do
      local b = body[table.remove(todo)]
      if b then
        if holds_match_time_capture(b) then return false end
        for _, ref in ipairs(references_of(b, {})) do
          if not seen[ref] then
            seen[ref] = true
            todo[#todo + 1] = ref
          end
        end
      end
    end
    return true
  end
  local names = {}
  for _, name in ipairs(wanted) do
    if memoisable(name) then names[#names + 1] = name end
  end
  if g.memo == true and #names == #g[2] then return nil end
  return names
end

function oracle.build(quarn, t)
  local k = t[1]
  local q = quarn
  if k == "lit" then return q.P(t[2])
  elseif k == "any" then return q.P(t[2])
  elseif k == "true" then return q.P(true)
  elseif k == "false" then return q.P(false)
  elseif k == "set" then return q.S(t[2])
  elseif k == "range" then return q.R(unpack(t, 2))
  elseif k == "span" then return q.span(t[2])
  elseif k == "seq" or k == "choice" or k == "diff" then
    local a = oracle.build(q, t[2])
    local b = oracle.build(q, t[3])
    if k == "seq" then return a * b end
    if k == "choice" then return a + b end
    return a - b
  elseif k == "not" then return -oracle.build(q, t[2])
  elseif k == "and" then return #oracle.build(q, t[2])
  elseif k == "rep" then return oracle.build(q, t[2]) ^ t[3]
  elseif k == "grammar" then
    local built = {}
    for i, rule in ipairs(t[2]) do built[i] = oracle.build(q, rule[2]) end
    local tbl = {}
    tbl[1] = t[3]
    for i, rule in ipairs(t[2]) do tbl[rule[1]] = built[i] end
    if t.memo and oracle.memoize then return oracle.memoize(tbl, oracle.memo_names(t)) end
    return q.P(tbl)
  elseif k == "ref" then return q.V(t[2])
  elseif k == "C" then return q.C(oracle.build(q, t[2]))
  elseif k == "Ct" then return q.Ct(oracle.build(q, t[2]))
  elseif k == "Cs" then return q.Cs(oracle.build(q, t[2]))
  elseif k == "Cp" then return q.Cp()
  elseif k == "Cc" then return q.Cc(unpack(t, 2, t.n + 1))
  elseif k == "Cg" then
    if t[3] == nil then return q.Cg(oracle.build(q, t[2])) end
    return q.Cg(oracle.build(q, t[2]), t[3])
  elseif k == "Cb" then return q.Cb(t[2])
  elseif k == "Carg" then return q.Carg(t[2])
  elseif k == "Cf" then return q.Cf(oracle.build(q, t[2]), oracle.funcs[t[3]])
  elseif k == "Cmt" then return q.Cmt(oracle.build(q, t[2]), oracle.funcs[t[3]])
  elseif k == "div_func" then return oracle.build(q, t[2]) / oracle.funcs[t[3]]
  elseif k == "div_string" then return oracle.build(q, t[2]) / t[3]
  elseif k == "div_table" then return oracle.build(q, t[2]) / oracle.tables[t[3]]
  end
  error("oracle: cannot build kind " .. tostring(k))
end

-- -- Showing trees and results ---------------------------------------------

local function quote(s)
  return '"' .. s:gsub('[^%w !#$%%&\'()*+,./:;<=>?@%[%]^_`{|}~-]', function(c)
    return string.format("\\%03d", c:byte())
  end) .. '"'
end

local function show_value(v)
  if type(v) == "string" then return quote(v) end
  if v == oracle.consts.shared then return "K.shared" end
  return describe(v)
end

-- The tree as a Lua expression over the library's functions, with
-- F = oracle.funcs, T = oracle.tables and K = oracle.consts.
function oracle.show(t)
  local k = t[1]
  local sh = oracle.show
  if k == "lit" then return "P" .. quote(t[2])
  elseif k == "any" then return "P(" .. t[2] .. ")"
  elseif k == "true" then return "P(true)"
  elseif k == "false" then return "P(false)"
  elseif k == "set" then return "S" .. quote(t[2])
  elseif k == "range" then
    local parts = {}
    for i = 2, #t do parts[#parts + 1] = quote(t[i]) end
    return "R(" .. table.concat(parts, ", ") .. ")"
  elseif k == "span" then return "span" .. quote(t[2])
  elseif k == "seq" then return "(" .. sh(t[2]) .. " * " .. sh(t[3]) .. ")"
  elseif k == "choice" then return "(" .. sh(t[2]) .. " + " .. sh(t[3]) .. ")"
  elseif k == "diff" then return "(" .. sh(t[2]) .. " - " .. sh(t[3]) .. ")"
  elseif k == "not" then return "-" .. sh(t[2])
  elseif k == "and" then return "#" .. sh(t[2])
  elseif k == "rep" then return sh(t[2]) .. "^" .. t[3]
  elseif k == "grammar" then
    local parts = { quote(t[3]) }
    for _, rule in ipairs(t[2]) do
      parts[#parts + 1] = rule[1] .. " = " .. sh(rule[2])
    end
    local g = "{" .. table.concat(parts, ", ") .. "}"
    if t.memo and oracle.memoize then
      local names = oracle.memo_names(t)
      if names == nil then return "memoize" .. g end
      for i, name in ipairs(names) do names[i] = quote(name) end
      return "memoize(" .. g .. ", {" .. table.concat(names, ", ") .. "})"
    end
    return "P" .. g
  elseif k == "ref" then return "V" .. quote(t[2])
  elseif k == "Cp" then return "Cp()"
  elseif k == "Cc" then
    local parts = {}
    for i = 1, t.n do parts[i] = show_value(t[i + 1]) end
    return "Cc(" .. table.concat(parts, ", ") .. ")"
  elseif k == "Cg" then
    if t[3] == nil then return "Cg(" .. sh(t[2]) .. ")" end
    return "Cg(" .. sh(t[2]) .. ", " .. show_value(t[3]) .. ")"
  elseif k == "Cb" then return "Cb(" .. show_value(t[2]) .. ")"
  elseif k == "Carg" then return "Carg(" .. t[2] .. ")"
  elseif k == "Cf" or k == "Cmt" then return k .. "(" .. sh(t[2]) .. ", F." .. t[3] .. ")"
  elseif k == "div_func" then return "(" .. sh(t[2]) .. " / F." .. t[3] .. ")"
  elseif k == "div_string" then return "(" .. sh(t[2]) .. " / " .. quote(t[3]) .. ")"
  elseif k == "div_table" then return "(" .. sh(t[2]) .. " / T." .. t[3] .. ")"
  elseif k == "C" or k == "Ct" or k == "Cs" then return k .. "(" .. sh(t[2]) .. ")"
  end
  return "<" .. tostring(k) .. ">"
end

oracle.quote = quote

-- A result is {ok = true, vals = packed values} or {ok = false, err = message}.
-- Long texts are cut to `limit` characters (default 400).
local function cut_text(text, limit)
  limit = limit or 400
  if #text <= limit then return text end
  return text:sub(1, limit) .. string.format("... (%d characters)", #text)
end
oracle.cut_text = cut_text

function oracle.show_result(r)
  if not r.ok then return "error: " .. tostring(r.err) end
  if r.at == "build" then return "(the pattern was built without error)" end
  local parts = {}
  for i = 1, r.vals.n do parts[i] = show_value(r.vals[i]) end
  return cut_text(table.concat(parts, ", "))
end

local function deep_equal(x, y)
  if x == y then return true end
  if type(x) ~= "table" or type(y) ~= "table" then return false end
  for key, v in pairs(x) do
    if not deep_equal(v, y[key]) then return false end
  end
  for key in pairs(y) do
    if x[key] == nil then return false end
  end
  return true
end
oracle.deep_equal = deep_equal

-- Values a C function can leave on the Lua stack: LUAI_MAXCSTACK, 8000 under
-- Lua 5.1 and LuaJIT, less what match holds itself (its arguments, the three
-- working slots) and asks for on top (four slots per capture).  The
-- reference has no such bound; where its result comes near it, the
-- library's error that the stack cannot grow is an equally right answer.
oracle.MAXRESULTS = 8000 - 24
oracle.STACK_OVERFLOW = "stack overflow (too many captures)"

local function beyond_the_lua_stack(expected, actual)
  return expected.ok and expected.vals.n > oracle.MAXRESULTS
    and not actual.ok and actual.at ~= "build"
    and tostring(actual.err):gsub("^[^\n]-:%d+: ", "", 1) == oracle.STACK_OVERFLOW
end

-- The machine's backtrack stack: 400 entries, one of them the bottom entry.
-- Where the reference's bound of the entries pending at once (see hold)
-- reaches it, the library's error that they do not fit is an equally right
-- answer; below it, that error is a fault.
oracle.MAXPENDING = 400 - 1
oracle.PENDING_OVERFLOW = "too many pending calls/choices"

local function beyond_the_pending_stack(expected, actual)
  local most
  if expected.ok then most = expected.vals.most_pending else most = expected.most_pending end
  return (most or 0) >= oracle.MAXPENDING and expected.at ~= "build"
    and not actual.ok and actual.at ~= "build"
    and tostring(actual.err):gsub("^[^\n]-:%d+: ", "", 1) == oracle.PENDING_OVERFLOW
end

function oracle.same_result(r1, r2)
  if beyond_the_lua_stack(r1, r2) or beyond_the_pending_stack(r1, r2) then return true end
  if r1.ok ~= r2.ok or (r1.at == "build") ~= (r2.at == "build") then return false end
  if not r1.ok then return r1.err == r2.err end
  if r1.vals.n ~= r2.vals.n then return false end
  for i = 1, r1.vals.n do
    if not deep_equal(r1.vals[i], r2.vals[i]) then return false end
  end
  return true
end

-- The reference's result for a case, or nil when it cannot tell.
-- A construction error is marked at = "build".
function oracle.expect(tree, subject, init, args)
  args = args or { n = 0 }
  local ok, err = pcall(oracle.check, tree)
  if not ok then return nil, err.why end
  if err then return { ok = false, err = err, at = "build" } end
  local res
  ok, res = pcall(oracle.match, tree, subject, init, unpack(args, 1, args.n))
  if ok then return { ok = true, vals = res } end
  if oracle.is_undecided(res) then return nil, res.why end
  -- An error raised after the entries pending at once reached the stack's
  -- size (while evaluating the captures, say) may equally be the library's
  -- refusal to hold them.
  return { ok = false, err = res, most_pending = oracle.last_run and oracle.last_run.most_pending }
end

-- The library's result of matching the built pattern p.
function oracle.run_pattern(quarn, p, subject, init, args)
  args = args or { n = 0 }
  local res = pack(pcall(quarn.match, p, subject, init, unpack(args, 1, args.n)))
  if not res[1] then return { ok = false, err = tostring(res[2]), at = "match" } end
  return { ok = true, vals = { n = res.n - 1, unpack(res, 2, res.n) } }
end

-- The library's construction of tree t: the pattern, or nil and the error
-- message.  An error raised by a constructor that oracle.build calls carries
-- the position of the call in this file, which is dropped.
function oracle.try_build(quarn, t)
  local ok, p = pcall(oracle.build, quarn, t)
  if ok then return p end
  return nil, (tostring(p):gsub("^[^\n]-oracle%.lua:%d+: ", "", 1))
end

-- The library's result for a case: construction and match.  When `only_build`
-- is set (the reference expects a construction error) a pattern that builds
-- is not run, since it may loop forever.
function oracle.actual(quarn, tree, subject, init, args, only_build)
  local p, err = oracle.try_build(quarn, tree)
  if not p then return { ok = false, err = err, at = "build" } end
  if only_build then return { ok = true, vals = { n = 1, p }, at = "build" } end
  return oracle.run_pattern(quarn, p, subject, init, args)
end

return oracle
