-- The links and images of Markdown pages: every relative target must name
-- a file or directory that exists beside the page, and a #fragment must name
-- a heading (or an explicit anchor) of the page it points into.  Links to
-- other sites are not followed.  Used by tests/doc_test.lua for the source
-- tree's pages and by tests/install_check.lua for the installed ones.
local T = require "support"

local M = {}

-- The text of a page outside code blocks, line by line, with inline code
-- spans blanked out (a link shown as code is not a link) unless keep_spans.
local function prose_lines(text, keep_spans)
  local lines, fence = {}, nil
  local n = 0
  for line in (text .. "\n"):gmatch("(.-)\r?\n") do
    n = n + 1
    local marker = line:match("^%s*(```+)") or line:match("^%s*(~~~+)")
    if fence then
      if marker and marker:sub(1, 1) == fence:sub(1, 1) and #marker >= #fence then fence = nil end
      lines[n] = ""
    elseif marker then
      fence, lines[n] = marker, ""
    elseif line:match("^    ") or line:match("^\t") then
      lines[n] = ""  -- an indented code block
    else
      lines[n] = keep_spans and line or line:gsub("(`+).-%1", "")
    end
  end
  return lines
end

-- The links of a page: { line = n, target = "path#fragment", image = bool }.
function M.links(text)
  local found = {}
  for n, line in ipairs(prose_lines(text)) do
    for bang, target in line:gmatch("(!?)%b[]%(%s*<?([^%s)>]+)>?[^)]*%)") do
      found[#found + 1] = { line = n, target = target, image = bang == "!" }
    end
    local ref = line:match("^%s*%[[^%]]+%]:%s*<?([^%s>]+)")
    if ref then found[#found + 1] = { line = n, target = ref, image = false } end
    for target in line:gmatch("<img[^>]-src=\"([^\"]+)\"") do
      found[#found + 1] = { line = n, target = target, image = true }
    end
  end
  return found
end

-- The anchor a heading gets: lower case, punctuation dropped (bytes of
-- multi-byte characters kept), spaces as hyphens.
local function slug(heading)
  heading = heading:gsub("%[([^%]]*)%]%b()", "%1"):lower()
  heading = heading:gsub("[^%w%s_%-\128-\255]", "")
  return (heading:gsub("%s", "-"))
end

-- The anchors of a page: its headings' slugs (a repeated one numbered -1,
-- -2, ...) and the names and ids of HTML anchors.
function M.anchors(text)
  local set, seen = {}, {}
  for _, line in ipairs(prose_lines(text, true)) do
    local heading = line:match("^#+%s+(.-)%s*#*%s*$")
    if heading then
      local s = slug(heading)
      if seen[s] then
        seen[s] = seen[s] + 1
        s = s .. "-" .. seen[s]
      else
        seen[s] = 0
      end
      set[s] = true
    end
    for name in line:gmatch("<a%s+[^>]-name=\"([^\"]+)\"") do set[name] = true end
    for id in line:gmatch("%sid=\"([^\"]+)\"") do set[id] = true end
  end
  return set
end

local function is_directory(path)
  local _, _, status = T.shell("test -d " .. T.shell_quote(path))
  return status == 0
end

local function read(path)
  local f = io.open(path, "rb")
  if f == nil then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

-- The broken links of the pages `names` (paths relative to `root`), each
-- "name:line: [image] target: why", in page and line order.
function M.broken(root, names)
  local failures, anchors_of = {}, {}
  local function anchors(path)
    if anchors_of[path] == nil then anchors_of[path] = M.anchors(read(path) or "") end
    return anchors_of[path]
  end
  for _, name in ipairs(names) do
    local page = root .. "/" .. name
    local dir = page:match("^(.*)/[^/]*$")
    local text = assert(read(page), "cannot read " .. page)
    for _, link in ipairs(M.links(text)) do
      local target = link.target
      if not target:match("^%a[%w+.-]*:") then  -- http:, mailto: ... are not followed
        local path, fragment = target:match("^([^#]*)#?(.*)$")
        local file = path == "" and page or dir .. "/" .. path
        local why
        if path ~= "" and read(file) == nil and not is_directory(file) then
          why = "no such file"
        elseif fragment ~= "" and file:match("%.md$") and not anchors(file)[fragment] then
          why = "no heading #" .. fragment
        end
        if why then
          failures[#failures + 1] = string.format("%s:%d: %s%s: %s", name, link.line,
                                                  link.image and "image " or "", target, why)
        end
      end
    end
  end
  return failures
end

return M
