-- The version is written once, in CMakeLists.txt's project() call; the
-- library reports it, and the rockspec and CHANGELOG.md must agree with it.
-- Run from the project root (CTest's working directory).
local T = require "support"
local lu = T.lu

local read = T.read_file

local function project_version()
  local v = read("CMakeLists.txt"):match("project%s*%(%s*quarn%s+VERSION%s+([%d%.]+)")
  assert(v, "CMakeLists.txt has no project(quarn VERSION ...)")
  return v
end

local function rockspecs()
  local list = {}
  local out = T.shell("ls")
  for name in out:gmatch("[^\n]+") do
    if name:match("%.rockspec$") then list[#list + 1] = name end
  end
  return list
end

-- A rockspec is a Lua chunk that assigns globals: its fields.
local function load_rockspec(path)
  local chunk = assert(loadstring(read(path), "=" .. path))
  local fields = {}
  setfenv(chunk, fields)
  chunk()
  return fields
end

TestVersion = {}

function TestVersion:test_library_reports_the_project_version()
  lu.assertEquals(T.quarn.version(), project_version())
end

function TestVersion:test_one_rockspec_of_the_project_version()
  local v = project_version()
  local specs = rockspecs()
  lu.assertEquals(#specs, 1, "rockspecs: " .. table.concat(specs, ", "))
  local name = specs[1]
  local file_version, revision = name:match("^quarn%-([%d%.]+)%-(%d+)%.rockspec$")
  lu.assertEquals(file_version, v, name)
  local spec = load_rockspec(name)
  lu.assertEquals(spec.package, "quarn")
  lu.assertEquals(spec.version, v .. "-" .. revision)
  lu.assertStrContains(spec.source.url, "quarn-" .. v .. ".")
  lu.assertEquals(spec.source.dir, "quarn-" .. v)
end

function TestVersion:test_changelog_opens_with_the_project_version()
  -- Changes not yet released gather under "## Unreleased" above the entries.
  local text = read("CHANGELOG.md"):gsub("\n## Unreleased\n", "\n", 1)
  local first = text:match("\n## ([^\n]*)")
  lu.assertNotNil(first, "CHANGELOG.md has no ## entry")
  lu.assertEquals(first:match("^%[?([%d%.]+)"), project_version(), "first entry: " .. first)
end

T.run()
