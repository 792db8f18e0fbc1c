-- Installing: `cmake --install` into a temporary DESTDIR, under a prefix
-- other than the default one, puts quarn.so, the companion modules under
-- lua/quarn/, the host stand-ins and the documentation where stock lua5.1
-- and luajit find them under a prefix; every example runs there with the
-- commands its page gives, every link of the installed pages resolves, and
-- `make uninstall`, with no build tree, removes exactly those files.
-- Registered once (install:tree), not per interpreter: the checks run their
-- own clean interpreters.
--
-- Each install names the component "Unspecified" (every rule has it), so that
-- CMake writes install_manifest_Unspecified.txt and leaves the
-- install_manifest.txt of a real `make install` from this build tree alone.
local T = require "support"
local links = require "doc_links"
local example_runs = require "example_runs"
local lu = T.lu

local SOURCE = os.getenv("QUARN_SOURCE") or "."
local PREFIX = "/opt/quarn"
local MANIFEST = T.build .. "/install_manifest_Unspecified.txt"
local DOC = "share/doc/quarn"
local VERSION = T.quarn.version()

local function run(command)
  local out, err, status = T.shell(command)
  local where = "command: " .. command .. "\nstdout:\n" .. out .. "\nstderr:\n" .. err
  lu.assertEquals(status, 0, where)
  return out, where
end

local function lines(text)
  local list = {}
  for line in text:gmatch("[^\n]+") do list[#list + 1] = line end
  return list
end

-- Files (and links) below dir, as sorted paths relative to it.
local function files_below(dir)
  local out = run("cd " .. T.shell_quote(dir) .. " && find . \\( -type f -o -type l \\) | sed 's|^\\./||' | LC_ALL=C sort")
  return lines(out)
end

local function exists(path)
  local _, _, status = T.shell("test -e " .. T.shell_quote(path))
  return status == 0
end

local function sorted(list)
  table.sort(list)
  return list
end

-- What an install must write, relative to the prefix, read from the source
-- tree and the build directory.
local function expected_files()
  local want = { "lib/lua/5.1/quarn.so" }
  for _, host in ipairs({ "quarn-host", "quarn-host-jit" }) do
    if exists(T.build .. "/" .. host) then want[#want + 1] = "bin/" .. host end
  end
  if exists(SOURCE .. "/lua/quarn") then
    for _, f in ipairs(files_below(SOURCE .. "/lua/quarn")) do
      if not f:match("^%.") and not f:match("/%.") then
        want[#want + 1] = "share/lua/5.1/quarn/" .. f
      end
    end
  end
  -- The documentation in the source tree's layout, and the install's own
  -- manifest.
  local function docs(dir, keep)
    for _, f in ipairs(files_below(SOURCE .. "/" .. dir)) do
      if not f:find("/", 1, true) and f:match(keep) then want[#want + 1] = DOC .. "/" .. dir .. "/" .. f end
    end
  end
  docs("doc", "%.md$")
  docs("examples", "%.md$")
  docs("examples", "%.lua$")
  docs("bench", "^results%-.*%.svg$")
  for _, f in ipairs({ "README.md", "CHANGELOG.md", "LICENSE" }) do
    if exists(SOURCE .. "/" .. f) then want[#want + 1] = DOC .. "/" .. f end
  end
  want[#want + 1] = DOC .. "/install_manifest.txt"
  return sorted(want)
end

-- The companion modules' names (quarn.peg for lua/quarn/peg.lua ...), and
-- those that quarn.so itself opens (Lua's all-in-one loader finds them there).
local C_COMPANIONS = { "quarn.limits" }

local function companions()
  local names = {}
  for i, name in ipairs(C_COMPANIONS) do names[i] = name end
  if exists(SOURCE .. "/lua/quarn") then
    for _, f in ipairs(files_below(SOURCE .. "/lua/quarn")) do
      local stem = f:match("^([%w_]+)%.lua$")
      if stem then names[#names + 1] = "quarn." .. stem end
    end
  end
  return names
end

local function install(stage)
  run("DESTDIR=" .. T.shell_quote(stage) .. " cmake --install " .. T.shell_quote(T.build)
      .. " --prefix " .. PREFIX .. " --component Unspecified")
end

-- `make uninstall` as after `make clean`: the build directory it is given
-- does not exist, so only what the install kept can guide it.
local function uninstall(stage)
  local gone = stage .. "/no-build"
  return run("make -s -C " .. T.shell_quote(SOURCE) .. " uninstall BUILD=" .. T.shell_quote(gone)
             .. " PREFIX=" .. PREFIX .. " DESTDIR=" .. T.shell_quote(stage))
end

-- A command line that runs with nothing of this environment: no LUA_INIT,
-- no project directory as the current one, only the given variables.
local function clean(stage, vars, command)
  return "cd " .. T.shell_quote(stage) .. " && env -i PATH=/usr/bin:/bin " .. vars .. " " .. command
end

TestInstall = {}

function TestInstall:setUp()
  self.stage = run("mktemp -d"):gsub("\n$", "")
  self.prefix = self.stage .. PREFIX
end

function TestInstall:tearDown()
  T.shell("rm -rf " .. T.shell_quote(self.stage))
end

function TestInstall:test_each_file_goes_to_its_place()
  install(self.stage)
  local want = expected_files()
  lu.assertEquals(files_below(self.prefix), want)
  -- Nothing outside the prefix, and both manifests, CMake's and the one the
  -- install keeps, list exactly the files.
  local staged = {}
  for i, f in ipairs(want) do staged[i] = PREFIX:sub(2) .. "/" .. f end
  lu.assertEquals(files_below(self.stage), staged)
  local manifest, kept = {}, {}
  for _, line in ipairs(lines(run("cat " .. T.shell_quote(MANIFEST)))) do
    manifest[#manifest + 1] = line:sub(#PREFIX + 2)
  end
  lu.assertEquals(sorted(manifest), want)
  for _, line in ipairs(lines(run("cat " .. T.shell_quote(self.prefix .. "/" .. DOC .. "/install_manifest.txt")))) do
    local file = line:match("^file " .. PREFIX:gsub("%p", "%%%0") .. "/(.*)$")
    if file then kept[#kept + 1] = file end
  end
  lu.assertEquals(sorted(kept), want)
end

-- Every example, with each command of its page for an install under
-- another prefix, from the installed documentation and from the source
-- tree, as the page says.
function TestInstall:test_examples_run_from_the_install()
  install(self.stage)
  local commands = example_runs.commands("From an install under another prefix")
  lu.assertNotNil(commands.setup, "the page does not set PREFIX")
  local setup = "PREFIX=" .. T.shell_quote(self.prefix)
  local failures, ran = {}, 0
  for _, dir in ipairs({ self.prefix .. "/" .. DOC, SOURCE }) do
    for _, name in ipairs(example_runs.names(self.prefix .. "/" .. DOC .. "/examples")) do
      for _, command in ipairs(commands.runs) do
        if not command.program:match("^quarn%-host") or exists(self.prefix .. "/bin/" .. command.program) then
          ran = ran + 1
          failures[#failures + 1] = example_runs.check(command.line, name, dir, setup)
        end
      end
    end
  end
  lu.assertTrue(ran >= 2 * #example_runs.names() * 3, ran .. " runs")
  T.report(failures, "\n\n")
end

function TestInstall:test_every_link_of_the_installed_pages_resolves()
  install(self.stage)
  local root = self.prefix .. "/" .. DOC
  local pages = {}
  for _, f in ipairs(files_below(root)) do
    if f:match("%.md$") then pages[#pages + 1] = f end
  end
  lu.assertTrue(#pages > 5, "no pages installed")
  T.report(links.broken(root, pages))
end

function TestInstall:test_clean_interpreters_require_the_installed_modules()
  install(self.stage)
  local vars = "LUA_CPATH=" .. T.shell_quote(self.prefix .. "/lib/lua/5.1/?.so")
      .. " LUA_PATH=" .. T.shell_quote(self.prefix .. "/share/lua/5.1/?.lua;"
                                       .. self.prefix .. "/share/lua/5.1/?/init.lua")
  local code = [[
    local q = require "quarn"
    print(q.version(), q.match(q.C(q.R"az"^1) * -1, "quarn"))
    for _, name in ipairs(arg) do
      local m = require(name)
      print(name, type(m) == "table" or type(m) == "function")
    end
  ]]
  local names = companions()
  local want = VERSION .. "\tquarn\n"
  for _, name in ipairs(names) do want = want .. name .. "\ttrue\n" end
  local script = self.stage .. "/check.lua"
  T.write_file(script, code)
  local words = {}
  for i, name in ipairs(names) do words[i] = T.shell_quote(name) end
  -- The interpreters of this build's platform, by their full paths.
  for _, interp in ipairs({ os.getenv("QUARN_LUA51") or "lua5.1", os.getenv("QUARN_LUAJIT") or "luajit" }) do
    local command = clean(self.stage, vars, T.shell_quote(interp) .. " check.lua " .. table.concat(words, " "))
    local out, where = run(command)
    lu.assertEquals(out, want, interp .. "\n" .. where)
  end
end

function TestInstall:test_installed_stand_ins_load_the_installed_module()
  install(self.stage)
  -- No C loader can find a quarn.so: the stand-in must dlopen the installed
  -- one and answer require through its preload entry.
  local vars = "LUA_CPATH=/nonexistent/?.so"
  local hosts = 0
  for _, host in ipairs({ "quarn-host", "quarn-host-jit" }) do
    local exe = self.prefix .. "/bin/" .. host
    if exists(exe) then
      hosts = hosts + 1
      local out, where = run(clean(self.stage, vars, T.shell_quote(exe) .. " -e "
        .. T.shell_quote("local q = require 'quarn'; print(q.version(), q.match(q.P'ab', 'abc'))")))
      lu.assertEquals(out, VERSION .. "\t3\n", host .. "\n" .. where)
    end
  end
  lu.assertTrue(hosts > 0, "no stand-in was installed")
end

function TestInstall:test_uninstall_removes_exactly_the_installed_files()
  -- Files of other packages in the same directories must survive.
  local foreign = { "bin/other-tool", "lib/lua/5.1/other.so", "share/lua/5.1/other.lua",
                    "share/doc/other/README" }
  for _, f in ipairs(foreign) do
    local path = self.prefix .. "/" .. f
    run("mkdir -p " .. T.shell_quote(path:match("^(.*)/")) .. " && : > " .. T.shell_quote(path))
  end
  install(self.stage)
  uninstall(self.stage)
  lu.assertEquals(files_below(self.prefix), sorted(foreign))
  lu.assertFalse(exists(self.prefix .. "/share/doc/quarn"), "share/doc/quarn is left")
  lu.assertFalse(exists(self.prefix .. "/share/lua/5.1/quarn"), "share/lua/5.1/quarn is left")
  -- The shared directories stay even when empty.
  lu.assertTrue(exists(self.prefix .. "/lib/lua/5.1"))
end

function TestInstall:test_uninstall_without_an_install_fails_clearly()
  local out, err, status = T.shell("make -s -C " .. T.shell_quote(SOURCE) .. " uninstall PREFIX=/nonexistent DESTDIR="
                                   .. T.shell_quote(self.stage))
  lu.assertNotEquals(status, 0, out)
  -- CMake wraps its messages: compare with the line breaks undone.
  lu.assertStrContains(err:gsub("%s+", " "), "/nonexistent/share/doc/quarn/install_manifest.txt does not exist: quarn is not installed there")
end

T.run()
