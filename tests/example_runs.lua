-- The examples in examples/ as a user runs them: the commands that
-- examples/README.md gives, read from the page, and the complete standard
-- output each script must print (its snapshot).  Used by
-- tests/examples_test.lua (the commands of the source tree) and
-- tests/install_check.lua (those of an install).
--
-- Adding an example: put the script in examples/ and its expected output in
-- EXPECTED under the script's name.  A script without a snapshot fails.
local T = require "support"

local M = {}

-- The snapshots, by script name (below).
local EXPECTED = {}
M.EXPECTED = EXPECTED

-- The scripts in examples/ under `dir` (the source tree's by default).
function M.names(dir)
  local out = T.shell("ls -1 " .. T.shell_quote(dir or (T.root .. "/examples")))
  local names = {}
  for file in out:gmatch("[^\n]+") do
    local name = file:match("^(.*)%.lua$")
    if name then names[#names + 1] = name end
  end
  table.sort(names)
  return names
end

-- The commands of the ```sh block under the heading `heading` of
-- examples/README.md: { setup = "PREFIX=..." or nil, runs = { { program =
-- "quarn-host", line = "..." }, ... } }, where `program` is the last word
-- of the command's program (quarn-host, quarn-host-jit, lua5.1, luajit).
function M.commands(heading)
  local text = T.read_file(T.root .. "/examples/README.md")
  local under = text:match("\n#+ " .. heading:gsub("%p", "%%%0") .. "\n(.-)\n#")
      or text:match("\n#+ " .. heading:gsub("%p", "%%%0") .. "\n(.*)$")
  assert(under, "examples/README.md has no section " .. heading)
  local block = assert(under:match("```sh\n(.-)\n```"),
                       "examples/README.md: no sh block under " .. heading)
  local found = { runs = {} }
  for line in block:gmatch("[^\n]+") do
    if line:match("^%u+=[^ ]*$") then
      found.setup = line
    else
      local program = line:match("([%w._-]+) examples/calc%.lua$")
      assert(program, "examples/README.md: not a command for examples/calc.lua: " .. line)
      found.runs[#found.runs + 1] = { program = program, line = line }
    end
  end
  return found
end

-- The first line where two texts differ, and both versions of it.
local function first_difference(expected, actual)
  local function split(text)
    local lines = {}
    for line in (text .. "\n"):gmatch("(.-)\n") do lines[#lines + 1] = line end
    return lines
  end
  local e, a = split(expected), split(actual)
  for i = 1, math.max(#e, #a) do
    if e[i] ~= a[i] then
      return i, e[i] or "(no line)", a[i] or "(no line)"
    end
  end
end

-- The PATH of the commands: the directories of this build's lua5.1 and
-- luajit (QUARN_LUA51, QUARN_LUAJIT) before the system's, so that the
-- commands' "lua5.1" and "luajit" are the interpreters of the build's
-- platform (a 32-bit build's are not in /usr/bin).
local function interpreter_path()
  local dirs = {}
  for _, var in ipairs({ "QUARN_LUA51", "QUARN_LUAJIT" }) do
    local dir = (os.getenv(var) or ""):match("^(/.*)/[^/]+$")
    if dir and dir ~= "/usr/bin" and dir ~= "/bin" and dir ~= dirs[#dirs] then dirs[#dirs + 1] = dir end
  end
  dirs[#dirs + 1] = "/usr/bin:/bin"
  return table.concat(dirs, ":")
end
M.PATH = interpreter_path()

-- Runs `command` (a line of the page, for examples/calc.lua) for script
-- `name`, from `dir`, with no environment but M.PATH: no LUA_PATH,
-- LUA_CPATH or LUA_INIT of the test run.  Returns nil when the
-- output is the snapshot, else a message saying what differs.
function M.check(command, name, dir, setup)
  local line = command:gsub("examples/calc%.lua$", "examples/" .. name .. ".lua")
  local script = (setup and (setup .. "; ") or "") .. line
  local full = "cd " .. T.shell_quote(dir) .. " && env -i PATH=" .. T.shell_quote(M.PATH)
      .. " HOME=/nonexistent sh -c " .. T.shell_quote(script)
  local out, err, status = T.shell(full)
  local where = string.format("%s (from %s)", script, dir)
  if status ~= 0 then
    return string.format("%s: exited with status %d\nstderr:\n%s", where, status, err)
  end
  local expected = EXPECTED[name]
  if expected == nil then return "examples/" .. name .. ".lua has no snapshot in EXPECTED" end
  if out ~= expected then
    local n, want, got = first_difference(expected, out)
    return string.format("%s: output differs at line %d\n  expected: %q\n  actual:   %q\n"
                         .. "complete output:\n%s", where, n, want, got, out)
  end
end


EXPECTED.demo = [====[
quarn 0.9

match returns the position after the matched prefix, or nil:
P'hello'                             "hello world"  -> 6
P'hello'                             "help"         -> nil
P(3): any three characters           "abcd"         -> 4
P(3)                                 "ab"           -> nil
P(-1): only at the end               ""             -> 1
P(-1)                                "x"            -> nil
P(true): always, consuming nothing   "anything"     -> 1
P(false): never                      "anything"     -> nil

patterns are values of their own type:
  quarn.type(P'a')  = pattern
  quarn.type('a')   = nil
  P(p) == p         = true

sets and ranges match one character:
S'+-*/'                              "*x"           -> 2
R('az', 'AZ')^1                      "Hello1"       -> 6
R'09' - '5': a set difference        "5"            -> nil
span'ab': the longest run            "abba!"        -> 5
locale().digit^1                     "2024-01"      -> 5

sequence, ordered choice and repetition:
'a' * 'b'                            "abc"          -> 3
'ab' + 'cd'                          "cdab"         -> 3
('a' + 'ab') * -1: first wins        "ab"           -> nil
('ab' + 'a') * -1                    "ab"           -> 3
'a'^0: as many as possible           "aaab"         -> 4
'a'^2: at least two                  "a"            -> nil
'ab'^-2: at most two                 "ababab"       -> 5
'a'^0 * 'a': never gives back        "aaa"          -> nil

predicates look ahead without consuming:
#'ab' * 1                            "abc"          -> 2
-'ab' * 1                            "abc"          -> nil
(1 - ',')^0: up to a comma           "abc,def"      -> 4

a grammar: nested parentheses, with rules named by V:
balanced                             "(()(()))()"   -> 11
balanced                             "(()"          -> nil
  a left-recursive rule is refused: false, rule 'S' is left recursive

captures of each kind:
C: the matched text                  "hello world"  -> "hello", "world"
Cp: positions                        "ab"           -> 1, 3
Cc: constants                        "yes"          -> true, 1
Carg: extra arguments of match       ""             -> "first", "second"
Cg + Cb: a back reference            "x-"           -> "x"
Ct: a table                          "a,bc,d"       -> {"a", "bc", "d"}
Ct with named groups                 "size=10"      -> {key = "size", value = "10"}
Cf: a fold (sum)                     "1+2+39"       -> 42
p / 'format'                         "x=5"          -> "5 is x"
p / table: a lookup                  "two"          -> 2
p / function                         "shout"        -> "SHOUT"

a substitution replaces captured text in place:
Cs((vowel + 1)^0)                    "substitution" -> "sUbstItUtIOn"
Cs with a table lookup               "$lib for $lang" -> "quarn for Lua"

a match-time capture decides while matching:
Cmt: an even number                  "42"           -> "even 42"
Cmt: an even number                  "43"           -> nil
Cmt + Cb: a long bracket             "[=[a]]b]=]"   -> "a]]b"

the compiled program of P'ab', of P(300) and of 'ab' + 'ac':
[]
00: char 'a'-> FAIL
01: char 'b'-> FAIL
02: end 
[]
00: any * 255-> FAIL
01: any * 45-> FAIL
02: end 
[]
00: char 'a'-> 4
01: choice -> 4 (1)
02: char 'b'-> FAIL
03: commit -> 6
04: char 'a'-> FAIL
05: char 'c'-> FAIL
06: end 
]====]

EXPECTED.tokenizer = [====[
tokens of the sample source:
 2:1   keyword  local
 2:7   keyword  function
 2:16  name     fact
 2:20  op       (
 2:21  name     n
 2:22  op       )
 3:3   keyword  if
 3:6   name     n
 3:8   op       <=
 3:11  number   1
 3:13  keyword  then
 3:18  keyword  return
 3:25  number   1
 3:27  keyword  end
 4:3   keyword  return
 4:10  name     n
 4:12  op       *
 4:14  name     fact
 4:18  op       (
 4:19  name     n
 4:21  op       -
 4:23  number   1
 4:24  op       )
 5:1   keyword  end
 6:1   keyword  local
 6:7   name     s
 6:9   op       =
 6:11  string   tab\there
 6:23  op       ..
 6:26  string   it's A
 7:12  op       ..
 7:15  string   long ]] string
 8:1   name     print
 8:6   op       (
 8:7   name     fact
 8:11  op       (
 8:12  number   5
 8:13  op       )
 8:14  op       ,
 8:16  number   0x1F
 8:20  op       ,
 8:22  number   3.5e-2
 8:28  op       ,
 8:30  number   .5
 8:32  op       ,
 8:34  name     s
 8:36  op       ~=
 8:39  keyword  nil
 8:42  op       ,
 8:44  op       #
 8:45  name     s
 8:46  op       )
 8:48  error    @
counts: error=1 keyword=10 name=11 number=7 op=21 string=3
unfinished string:
 1:1   name     x
 1:3   op       =
 1:5   error    "
 1:6   name     abc
]====]

EXPECTED.json = [====[
{
  "flags": [
    true,
    false
  ],
  "name": "quarn",
  "nested": {
    "empty array": {},
    "empty object": {},
    "list": [
      1,
      -2.5,
      300,
      null
    ]
  },
  "tags": [
    "parsing",
    "grammars",
    "lua"
  ],
  "text": "line\nbreak, tab\t, quote \" and é€😀",
  "version": 0.9
}
type of tags: table, length 3
bytes of the last string: 39
null is json_null: true

errors:
"{\"a\": 1,}"          expected a string key at 1:9
"[1, 2"                expected ']' at 1:6
"{\"a\" 1}"            expected ':' at 1:6
"\"bad \\q escape\""   expected an escape at 1:6
"[1, 2] 3"             expected the end of the text at 1:8
"{\n  \"key\": tru\n}" expected a value at 2:10
""                     expected a value at 1:1
]====]

EXPECTED.template = [====[
Hello {{name}}
  => Hello World
Hello {{ name | upper }}!
  => Hello WORLD!
{{user.name}} writes {{user.language}} ({{user.visits}} visits)
  => ada writes Lua (3 visits)
{{ user.name | upper | length }} letters
  => 3 letters
<h1>{{title | trim | html}}</h1>
  => <h1>Templates &amp; &lt;Captures&gt;</h1>
missing: {{nobody}}, {{user.age}}, {{name | reverse}}
  => missing: {{nobody}}, {{user.age}}, {{name | reverse}}
literal braces: {{{{name}} and {{name}}
  => literal braces: {{name}} and World
no placeholders at all
  => no placeholders at all
unclosed {{name
  => unclosed {{name
Hello again
]====]

EXPECTED.csv = [====[
single lines:
plain,fields,here            3 fields: [plain] [fields] [here]
a,,c,                        4 fields: [a] [] [c] []
"quoted, with comma",next    2 fields: [quoted, with comma] [next]
"she said ""hi""",2          2 fields: [she said "hi"] [2]
"",empty quoted              2 fields: [] [empty quoted]
                             1 field: []
"unterminated,field          error at character 1
"quoted"junk,after           error at character 9
a "quote" inside,b           error at character 3

a file with a header, CRLF line ends and a quoted line break:
  id=1; name=Ada; comment=wrote the first\nprogram
  id=2; name=Grace "Amazing" Hopper; comment=compilers
  id=3; name=Alan; comment=
rows: 4, columns: 3
]====]

EXPECTED.calc = [====[
1 + 2 * 3              = 7
(1 + 2) * 3            = 9
2 ^ 3 ^ 2              = 512
-2 ^ 2                 = -4
2 ^ -1                 = 0.5
- - 4 - -4             = 8
7 % 4 * 2 + 10 / 4     = 8.5
1.5e2 / (3 - 1.5)      = 100
1 +                    expected a number or '(' at column 4
(1 + 2                 expected ')' at column 7
2 * (3 + 4)) - 1       expected an operator or the end at column 12
4 / (2 - 2)            division by zero at column 3
1 + x                  expected a number or '(' at column 5
                       expected a number or '(' at column 1
]====]

EXPECTED.ini = [====[
debug = "false" (boolean)
name = "quarn demo" (string)
[paths]
  data = "/var/lib/quarn demo" (string)
  logs = "/var/log" (string)
[server]
  greeting = "Hello, \"world\"\n\tand welcome" (string)
  host = "example.org" (string)
  port = "8080" (number)
  [tls]
    ciphers = "" (string)
    enabled = "true" (boolean)

errors:
"[server\nport = 1"                line 1: expected ']' after the section name
"a = 1\nb 2"                       line 2: expected '=' after the key
"a = 1\n\n= 2"                     line 3: expected a section, a key or a comment
"[a] b"                            line 1: unexpected text at the end of the line
"a = \"open\nb = 2"                line 1: unfinished string
"a = \"\\q\""                      line 1: unknown escape in a string
"a = 1 ; fine\r\nb = \"x\" y\r\n"  line 2: unexpected text at the end of the line
"[a]\r\nb = 1\r\n\r\n"             read
]====]

EXPECTED.peg_json = [====[
{"flags": [true, false], "name": "quarn", "nested": {"empty": [], "list": [1, -2.5, 300, null]}, "tags": ["parsing", "grammars"], "text": "tab\t, quote \" and é😀"}
the same values as quarn.match: true

broken documents:
"{\"a\": 1,}"
line 1, column 9: expected string in member, found '}'
{"a": 1,}
        ^
"[1, 2"
line 1, column 6: expected ',' or ']' in array, found end of input
[1, 2
     ^
"{\"a\" 1}"
line 1, column 6: expected ':' in member, found '1'
{"a" 1}
     ^
"\"bad \\q escape\""
line 1, column 7: expected ["\\/bfnrt] in escape, found 'q'
"bad \q escape"
      ^
"[1, 2] 3"
line 1, column 8: expected end of input in document, found '3'
[1, 2] 3
       ^
"{\n  \"key\": tru\n}"
line 2, column 10: expected '{', '[', string, number, 'true', 'false' or 'null' in value, found 't'
  "key": tru
         ^
""
line 1, column 1: expected '{', '[', string, number, 'true', 'false' or 'null' in value, found end of input

^
"[1 2]"
line 1, column 4: expected ',' or ']' in array, found '2'
[1 2]
   ^
"{\"a\": \"open"
line 1, column 12: expected [^"\\\0-\31], escape or '"' in string, found end of input
{"a": "open
           ^
]====]

EXPECTED.peg_calc = [====[
1 + 2 * 3              = 7
(1 + 2) * 3            = 9
2 ^ 3 ^ 2              = 512
-2 ^ 2                 = -4
2 ^ -1                 = 0.5
- - 4 - -4             = 8
7 % 4 * 2 + 10 / 4     = 8.5
1.5e2 / (3 - 1.5)      = 100
1 +                    line 1, column 4: expected '-', number or '(' in unary, found end of input
(1 + 2                 line 1, column 7: expected '^', '*', '/', '%', '+', '-' or ')' in operand, found end of input
2 * (3 + 4)) - 1       line 1, column 12: expected '^', '*', '/', '%', '+', '-' or end of input in line, found ')'
4 / (2 - 2)            division by zero at column 3
1 + x                  line 1, column 5: expected '-', number or '(' in unary, found 'x'
                       line 1, column 1: expected '-', number or '(' in unary, found end of input
2 * (3 + 4             line 1, column 11: expected '^', '*', '/', '%', '+', '-' or ')' in operand, found end of input
3 4                    line 1, column 3: expected '^', '*', '/', '%', '+', '-' or end of input in line, found '4'
1 +	2 x                line 1, column 7: expected '^', '*', '/', '%', '+', '-' or end of input in line, found 'x'
]====]

EXPECTED.peg_ini = [====[
debug = "false" (boolean)
name = "quarn demo" (string)
[paths]
  data = "/var/lib/quarn demo" (string)
  logs = "/var/log" (string)
[server]
  greeting = "Hello, \"world\"\n\tand welcome" (string)
  host = "example.org" (string)
  port = "8080" (number)
  [tls]
    ciphers = "" (string)
    enabled = "true" (boolean)

errors:
"[server\nport = 1"
line 1, column 8: expected '.' or ']' in header, found '\n'
[server
       ^
"a = 1\nb 2"
line 2, column 3: expected '=' in pair, found '2'
b 2
  ^
"a = 1\n\n= 2"
line 3, column 1: expected '[', name, comment, nl or end of input in file, found '='
= 2
^
"[a] b"
line 1, column 5: expected comment, nl or end of input in file, found 'b'
[a] b
    ^
"a = \"open\nb = 2"
line 1, column 10: expected [^"\\%c], escape or '"' in quoted, found '\n'
a = "open
         ^
"a = \"\\q\""
line 1, column 7: expected ["\\nt] in escape, found 'q'
a = "\q"
      ^
"a = 1 ; fine\r\nb = \"x\" y\r\n"
line 2, column 9: expected comment, nl or end of input in file, found 'y'
b = "x" y
        ^
"[a]\r\nb = 1\r\n\r\n"
read
]====]

EXPECTED.wordfreq = [====[
372 characters, 6 lines, 11 sentences
66 words, 45 different
the words seen more than once:
   5  l
   3  élève
   3  домой
   3  ёж
   2  den
   2  liegt
   2  nie
   2  schlafen
   2  straßen
   2  école
   2  écrit
   2  über
   2  ήλιος
   2  ο
   2  яблоко
]====]

EXPECTED.emails = [====[
10 addresses

From: Ada Lovelace <a**@analytical.example.org>
To: c**********************@mail.example.co.uk, g****@navy.example.mil
Cc: "Alan" a**********@bletchley.example.org.

Dear all, write to a**@analytical.example.org or to the list at
e***********@lists.example.org (not to root@localhost, which stays
local, nor to @everyone or to x@y.z).  Replies to g****@navy.example.mil
please; b**@example.com, b**@example.com and B**@EXAMPLE.COM are one
person.

10 addresses looked up:
  From: Ada Lovelace <Ada>
  To: charles.babbage+engines@mail.example.co.uk, Grace
  Dear all, write to Ada or to the list at
  local, nor to @everyone or to x@y.z).  Replies to Grace

domains:
  analytical.example.org       3 labels, top level org  users: ada, ada
  mail.example.co.uk           4 labels, top level uk   users: charles.babbage+engines
  navy.example.mil             3 labels, top level mil  users: grace, grace
  bletchley.example.org        3 labels, top level org  users: alan.turing
  lists.example.org            3 labels, top level org  users: engines-list
  example.com                  2 labels, top level com  users: bob, bob, BOB
]====]

return M
