-- The benchmark suite's own correctness (bench/): the generated inputs are
-- deterministic and have the shape the workloads rely on; every variant of
-- every workload gives the same result, on small generated inputs and on
-- fixtures with known answers; the driver reports a variant that disagrees,
-- fails or is missing.  No timing is checked here.
local T = require "support"
local lu = T.lu

package.path = "bench/?.lua;" .. package.path
local data = require "data"
local quarn = T.quarn
local workloads = require("workloads")(quarn, { and_n = 100 })

local function workload_named(name)
  for _, w in ipairs(workloads) do
    if w.name == name then return w end
  end
  error("no workload " .. name)
end

-- The variants of `w` whose modules are present.
local function available(w)
  local list = {}
  for _, v in ipairs(w.variants) do
    if v.needs == nil or pcall(require, v.needs) then list[#list + 1] = v end
  end
  return list
end

local SMALL = { text = 200000, json = 60000, csv = 60000, csource = 60000, expression = 20000 }
local small_inputs = {}
local function small(name)
  small_inputs[name] = small_inputs[name] or data.INPUTS[name].generate(SMALL[name])
  return small_inputs[name]
end

-- A simple position-weighted digest of a string, exact in doubles.
local DIGEST = [[
local function digest(s)
  local h = 0
  for i = 1, #s, 7 do h = (h * 31 + s:byte(i) + i) % 2147483647 end
  return #s .. ":" .. h
end
]]
local digest = assert(loadstring(DIGEST .. "return digest"))()

TestBenchData = {}

function TestBenchData.test_generators_are_deterministic_and_sized()
  for name, input in pairs(data.INPUTS) do
    local a, b = input.generate(30000), input.generate(30000)
    lu.assertTrue(a == b, name .. ": two runs differ")
    lu.assertTrue(#a >= 30000 and #a < 40000, name .. ": " .. #a .. " bytes for 30000")
    lu.assertNotEquals(input.generate(30000, 99), a, name .. ": the seed changes nothing")
  end
end

-- The cache is only valid if both interpreters generate the same bytes.
function TestBenchData.test_same_bytes_under_lua51_and_luajit()
  local code = "package.path = 'bench/?.lua;' .. package.path\n" .. DIGEST .. [[
local data = require "data"
for _, name in ipairs { "text", "json", "csv", "csource", "expression" } do
  print(name, digest(data.INPUTS[name].generate(20000)))
end
]]
  local outputs = {}
  for _, interp in ipairs { "lua5.1", "luajit" } do
    local out, err, status = T.shell(interp .. " -", code)
    lu.assertEquals(status, 0, interp .. ": " .. err)
    outputs[interp] = out
  end
  lu.assertEquals(outputs.luajit, outputs["lua5.1"])
  lu.assertStrContains(outputs.luajit, "text\t" .. digest(data.text(20000)))
end

function TestBenchData.test_text_is_prose_with_planted_needles()
  local s = small("text")
  lu.assertNil(s:find("[^ -~\n]"), "a byte outside printable ASCII and line breaks")
  for line in s:gmatch("[^\n]*") do
    lu.assertTrue(#line <= 72, "a line of " .. #line .. " bytes")
  end
  lu.assertTrue(select(2, s:gsub("%f[%a]the%f[%A]", "")) > 1000, "too few 'the'")
  local vocabulary = table.concat(data.vocabulary(), " ")
  for _, needle in ipairs(data.NEEDLES) do
    lu.assertNil(vocabulary:find(needle, 1, true), needle .. " is in the vocabulary")
    lu.assertTrue(select(2, s:gsub(needle, "")) >= 3, needle .. " is hardly planted")
  end
end

function TestBenchData.test_inputs_hold_what_the_workloads_exercise()
  local json = small("json")
  lu.assertStrContains(json, '\\"')
  lu.assertStrContains(json, "\\u00e9")
  lu.assertStrContains(json, "null")
  local csv = small("csv")
  lu.assertStrContains(csv, '""')
  lu.assertNotNil(csv:find('"[^"\n]*\n[^"]*"'), "no quoted line break")
  lu.assertEquals(csv:sub(-1), "\n")
  local c = small("csource")
  for _, piece in ipairs { "/*", "//", "'\\n'", '\\n"', "0x", "->", "<<=" } do
    lu.assertStrContains(c, piece)
  end
  lu.assertNil(small("expression"):find("[^%d%+%-%*/%(%) ]"))
end

function TestBenchData.test_load_generates_once_into_the_cache()
  local dir = os.tmpname() .. ".d"
  local s, path = data.load("expression", 0.01, dir)
  lu.assertStrContains(path, dir .. "/expression-20000-v" .. data.VERSION)
  lu.assertEquals(s, data.expression(20000))
  -- A second load reads the file: change it and see the change.
  T.write_file(path, "1+1")
  lu.assertEquals((data.load("expression", 0.01, dir)), "1+1")
  T.shell("rm -rf " .. T.shell_quote(dir))
end

TestBenchVariants = {}

-- The driver finds workloads and variants by name and compares each row
-- with the one quarn variant marked ref.
function TestBenchVariants.test_names_are_unique_and_each_workload_has_one_reference()
  local workload_names = {}
  for _, w in ipairs(workloads) do
    lu.assertNil(workload_names[w.name], "two workloads named " .. w.name)
    workload_names[w.name] = true
    local names, refs = {}, 0
    for _, v in ipairs(w.variants) do
      lu.assertNil(names[v.name], w.name .. ": two variants named " .. v.name)
      names[v.name] = true
      if v.ref then refs = refs + 1 end
    end
    lu.assertEquals(refs, 1, w.name .. ": reference variants")
  end
end

-- Runs every available variant of `w` on `subject`; returns the checksums
-- by variant name, failing when two differ.
local function agreeing_checksums(w, subject)
  local sums, first, first_name = {}, nil, nil
  for _, v in ipairs(available(w)) do
    local ok, sum = pcall(function() return w.check(v.setup(subject)()) end)
    lu.assertTrue(ok, w.name .. " / " .. v.name .. " raised: " .. tostring(sum))
    sums[v.name] = sum
    if first == nil then
      first, first_name = sum, v.name
    elseif sum ~= first then
      lu.fail(string.format("%s: checksums differ\n  %s: %s\n  %s: %s", w.name,
                            first_name, first, v.name, sum))
    end
  end
  return first
end

function TestBenchVariants.test_all_variants_agree_on_generated_inputs()
  local sums = {}
  for _, w in ipairs(workloads) do
    sums[w.name] = agreeing_checksums(w, w.input and small(w.input))
  end
  -- The agreement means something only if the results are not empty.
  local function number(name, pattern)
    return tonumber(sums[name]:match(pattern))
  end
  lu.assertTrue(number("word count", "^(%d+)") > 10000)
  lu.assertEquals(number("word extraction", "^(%d+) pieces"), number("word count", "^(%d+)"))
  lu.assertTrue(number("literal search", "^(%d+) hits") > 0)
  lu.assertTrue(number("3-word alternation", "^(%d+) hits") > number("literal search", "^(%d+) hits"))
  lu.assertTrue(number("replace all", "(%d+) THE") > 1000)
  lu.assertEquals(number("class span", "stops at (%d+)"), #small("text") + 1)
  lu.assertTrue(number("CSV into rows", "^(%d+) rows") > 100)
  lu.assertEquals(number("split into lines", "^(%d+) pieces"), select(2, small("text"):gsub("\n", "")) + 1)
  lu.assertTrue(number("JSON into tables", "(%d+) null") > 10)
  lu.assertEquals(sums["JSON AST mode"]:match("^%d+ documents: %d+ tables, %d+ entries"),
                  sums["JSON into tables"]:match("^%d+ documents: %d+ tables, %d+ entries"))
  for _, kind in ipairs { "chr", "id", "num", "op", "str" } do
    lu.assertTrue(number("tokenize C-like source", kind .. "=(%d+)") > 10, kind)
  end
  lu.assertStrContains(sums["build a 2,000-keyword choice"], "non-keyword nil")
end

-- Runs the variants of workload `name` on a fixture and compares each
-- result with the expected value.
local function check_fixture(name, subject, want)
  for _, v in ipairs(workload_named(name).variants) do
    local got = v.setup(subject)()
    if not T.deep_equal(got, want) then
      lu.fail(string.format("%s / %s on %q:\n  want %s\n  got  %s", name, v.name, subject,
                            T.show(want), T.show(got)))
    end
  end
end

function TestBenchVariants.test_csv_parsers_on_quoting_cases()
  check_fixture("CSV into rows", 'id,x\n1,"a,""b"""\n2,"line\nbreak",\n,\n"",z\n',
    { { "id", "x" }, { "1", 'a,"b"' }, { "2", "line\nbreak", "" }, { "", "" }, { "", "z" } })
  check_fixture("CSV into rows", "a,b", { { "a", "b" } })
end

function TestBenchVariants.test_tokenizers_on_every_kind()
  check_fixture("tokenize C-like source", [[x->y <<= 0x1F + 3.25; /* a * b */ s = "a\"b\n";
  // line comment
c='\n' # 7/2 '' @]],
    { "id", "x", "op", "->", "id", "y", "op", "<<=", "num", "0x1F", "op", "+", "num", "3.25",
      "op", ";", "id", "s", "op", "=", "str", [["a\"b\n"]], "op", ";", "id", "c", "op", "=",
      "chr", [['\n']], "op", "#", "num", "7", "op", "/", "num", "2", "bad", "'", "bad", "'",
      "bad", "@" })
  check_fixture("tokenize C-like source", 'q = "abc', { "id", "q", "op", "=", "bad", '"', "id", "abc" })
end

function TestBenchVariants.test_evaluators_associate_to_the_left()
  for subject, want in pairs {
    ["8/2/2 - 5-3-1 + 2*(3 + 4) * 2"] = 21,
    [" 1 + 2 "] = 3,
    ["((7))"] = 7,
    ["10 - (2 - 3) * 4 / 8"] = 10.5,
  } do
    check_fixture("expression evaluation", subject, want)
  end
end

-- Trees and decoded values are told apart by the checksum alike: every
-- kind of value, nested, and a key that is no value.
function TestBenchVariants.test_json_trees_on_every_kind()
  local w = workload_named("JSON AST mode")
  local subject = '{"a": [1, -2.5e1, "x\\"y"], "b": {"c": true, "d": false}, "e": null}\n[]\n"s"'
  lu.assertEquals(agreeing_checksums(w, subject), "3 documents: 4 tables, 8 entries, "
                  .. "2 strings, 2 numbers summing to -2400, 1 true, 1 false, 1 null")
end

TestBenchDriver = {}

-- The driver with tests/bench_fixture.lua: it must report the workload
-- whose variants disagree and the variant that fails, skip the one whose
-- module is missing, exit 1, and still write the results it has.
function TestBenchDriver.test_reports_disagreement_failure_and_missing_module()
  local dir = os.tmpname() .. ".d"
  local command = "LUA_PATH=" .. T.shell_quote(T.lua_path) .. " " .. T.shell_quote(T.interp)
    .. " bench/run.lua build=" .. T.shell_quote(T.build) .. " lua=" .. T.shell_quote(T.interp)
    .. " quick=1 doc= workloads=bench_fixture out=" .. T.shell_quote(dir)
  local out, err, status = T.shell(command)
  lu.assertEquals(status, 1, out .. err)
  lu.assertStrContains(err, "disagreeing: checksums differ:\n  text alpha\n  text beta")
  lu.assertStrContains(err, "disagreeing / raises failed")
  lu.assertStrContains(err, "broken variant")
  lu.assertNil(err:find("%f[%w]agreeing:"), err)
  lu.assertStrContains(out, "skipped: no quarn_bench_no_such_module")
  local label = T.interp:match("([^/]+)$")
  local md = T.read_file(dir .. "/results-" .. label .. ".md")
  lu.assertNotNil(md:find("| agreeing | table.concat | [%d.]+ builds/s | ±%d+%% | [%d.]+x | >= 1x | "),
                  md)
  lu.assertStrContains(md, "| agreeing | quarn match | ")
  lu.assertStrContains(md, " | quarn | ")
  -- One row has a target; whether it is met depends on the machine.
  lu.assertNotNil(md:find("\nTargets met: [01] of 1%.\n"), md)
  T.shell("rm -rf " .. T.shell_quote(dir))
end

T.run()
