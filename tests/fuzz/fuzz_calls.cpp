// libFuzzer target: decodes its input into a sequence of calls of the
// library (constructors, operators, match, print) and of its companions
// quarn.limits and quarn.diagnose on a register file of 16 Lua values, in a
// fresh Lua 5.1 state per input.
//
// Build (see the QUARN_FUZZ section of CMakeLists.txt): clang++ with
// -fsanitize=fuzzer,address,undefined, the library's sources compiled with the
// same flags, the static Lua 5.1 library.  Run: `make fuzz SECONDS=60`; the
// seeds in tests/fuzz/corpus/ are written by tests/fuzz/make_seeds.py.
//
// Input format: a stream of operations, at most MAX_OPS per input.  Each
// operation starts with an opcode byte and a destination byte (low four bits:
// the register that receives the first result); its operands follow, each
// introduced by a selector byte (see push_operand).  Running out of bytes
// reads zeros, so every input decodes to something.  Every operation runs in
// lua_pcall: Lua errors are the expected outcome of many of them and are
// discarded.  What the fuzzer looks for is what the sanitizers, assertions and
// the per-input leak check report, and Lua API misuse (an unprotected error
// reaching the panic function aborts).  One operation lowers the state's
// memory ceiling, so that allocation failures happen inside the library.
//
// Reproducing a crash: QUARN_FUZZ_TRACE=/tmp/t.lua build-fuzz/quarn_fuzz_calls
// CRASH_FILE writes the decoded operations as a Lua script (the last line is
// the operation that crashed, as far as it was decoded); from the project
// root, `QUARN_BUILD=$PWD/build lua5.1 /tmp/t.lua` runs it against a build.
// Minimize first: build-fuzz/quarn_fuzz_calls -minimize_crash=1 -runs=10000
// CRASH_FILE.
//
// Lua errors are longjmps here: no frame below a pcall holds an object with
// a destructor.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "quarn/diagnose.h"
#include "quarn/quarn.h"
#include "quarn/state_limits.h"

namespace {

constexpr int NREG = 16;
constexpr int MAX_OPS = 64;
constexpr size_t MAX_SUBJECT = 4096;
// Memory ceiling of one state unless an operation lowers it.
constexpr size_t DEFAULT_LIMIT = size_t(256) << 20;

struct Reader {
  const uint8_t *p;
  const uint8_t *end;
  uint8_t byte() { return p < end ? *p++ : 0; }
  uint16_t u16() {
    uint16_t lo = byte();
    return static_cast<uint16_t>(lo | (byte() << 8));
  }
  bool empty() const { return p >= end; }
};

struct Memory {
  size_t used;
  size_t limit;
};

void *limited_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  Memory *m = static_cast<Memory *>(ud);
  if (nsize == 0) {
    std::free(ptr);
    m->used -= osize;
    return nullptr;
  }
  // Lua 5.1 assumes that shrinking never fails: only growth is limited.
  if (nsize > osize && m->used - osize + nsize > m->limit) return nullptr;
  void *q = std::realloc(ptr, nsize);
  if (q != nullptr) m->used = m->used - osize + nsize;
  return q;
}

int panic(lua_State *L) {
  const char *msg = lua_tostring(L, -1);
  std::fprintf(stderr, "fuzz_calls: unprotected Lua error: %s\n", msg ? msg : "?");
  std::abort();
}

// Setup run once per state, with the library table as its argument.
//   REG    the register file (1..16)
//   F      functions used as match-time captures, function captures, fold
//          functions and replacement functions
//   OPS    the operators as Lua functions
//   depth  nesting of the re-entrant matches started by F functions
//   budget how many more re-entrant matches and collections the F functions
//          may start in this operation: a pattern that calls them in every
//          one of thousands of copies would otherwise make the work
//          exponential in the nesting
const char SETUP[] = R"lua(
local quarn = ...
REG = {}
local depth, budget = 0, 0
REMATCH = 1
local function rematch(s, i, ...)
  if depth >= 3 or budget <= 0 then return false end
  depth, budget = depth + 1, budget - 1
  local r = { quarn.match(REG[REMATCH], s, i) }
  depth = depth - 1
  return unpack(r)
end
F = {
  function() return true end,
  function() return false end,
  function(s, i) return i end,
  function(s, i) return i + 1 end,
  function(s, i) return #s + 1 end,
  function(s, i) return i - 1 end,
  function(s, i) return #s + 2 end,
  function() return {} end,
  function() return "garbage" end,
  function() return nil end,
  function() error("boom") end,
  function() error({}) end,
  function(s, i, ...) return true, ... end,
  function(s, i, ...) return i, "x", 1, nil, {} end,
  function(...) return select('#', ...) end,
  rematch,
  function(s, i, ...) return rematch(s, i, ...) end,
  function(a, b) return a end,
  function(a, b) return b end,
  function(...) return ... end,
  function() return 2^53 end,
  function() return -1 end,
  function() return 0/0 end,
  function() return 1/0 end,
  function() if budget > 0 then budget = budget - 1; collectgarbage() end return true end,
  function(s, i) if budget > 0 then budget = budget - 1; collectgarbage() end return i end,
  function(s, i, ...) return true, unpack({...}, 1, 40) end,
  function(...) return unpack({...}, 1, 300) end,
  function(a) return tostring(a) end,
  function() coroutine.yield(1) end,
  function() depth = 0; return true end,
  function(a, b) return (a or 0) end,
  -- the companions from match-time captures: limits changed mid-match,
  -- diagnostic runs inside a match, the runner of a run taken out
  function() LIMITS.setmaxstack(2); return true end,
  function() LIMITS.setmaxstack(1000000); LIMITS.setbudget(nil); return true end,
  function() LIMITS.setbudget(1); return true end,
  function(s, i) return diagrun(DIAG.failure, s, i) end,
  function(s, i) return diagrun(DIAG.trace, s, i) end,
  function() grab(); return true end,
  function(s, i) return callgrabbed(s, i) end,
  function(s, i) LIMITS.setbudget(i); return i end,
}
-- trace functions of diagnose.trace
TF = {
  function() end,
  function() error("trace boom") end,
  function() coroutine.yield(1) end,
  function(event, name, pos) if event == "enter" then return rematch("x", 1) end end,
  function(_, _, pos) return diagrun(DIAG.failure, "aaaa", 1) end,
  function(_, _, pos) return diagrun(DIAG.trace, "abab", 1) end,
  function(_, _, pos) if pos > 2 then LIMITS.setmaxstack(2); LIMITS.setbudget(3) end end,
  function() grab() end,
  function() callgrabbed("x", 1) end,
  function() if budget > 0 then budget = budget - 1; collectgarbage() end end,
}
OPS = {
  function(a, b) return a * b end,
  function(a, b) return a + b end,
  function(a, b) return a - b end,
  function(a) return -a end,
  function(a) return #a end,
  function(a, b) return a ^ b end,
  function(a, b) return a / b end,
  function(a, s, ...)
    -- strings have a match method of their own (Lua patterns)
    if type(a) == "string" then return quarn.match(a, s, ...) end
    return a:match(s, ...)
  end,
  -- match in a coroutine, whose Lua stack starts small
  function(...)
    local r = { coroutine.resume(coroutine.create(quarn.match), ...) }
    if not r[1] then error(r[2], 0) end
    return unpack(r, 2, 4)
  end,
}
NAMES = { "a", "b", "c", "d", "init", "x", "", "1" }
function RESET() depth, budget = 0, 100 end
-- a diagnostic run of REG[REMATCH] from a capture or a trace function, as
-- bounded as rematch
local tf = 1
function diagrun(run, s, i)
  if depth >= 3 or budget <= 0 then return false end
  depth, budget = depth + 1, budget - 1
  tf = tf % #TF + 1
  local r
  if run == DIAG.trace then r = { pcall(run, TF[tf], REG[REMATCH], s, i) }
  else r = { pcall(run, REG[REMATCH], s, i) } end
  depth = depth - 1
  if not r[1] then error(r[2], 0) end
  return r[2] and i or false
end
-- the closure of the innermost C function on the stack but pcall (while a
-- diagnostic run goes on: its runner), kept to be called later
function grab()
  for level = 2, 12 do
    local info = debug.getinfo(level, "fS")
    if info == nil then return end
    if info.what == "C" and info.func ~= pcall then GRABBED = info.func; return end
  end
end
function callgrabbed(s, i)
  if GRABBED == nil or depth >= 3 or budget <= 0 then return false end
  depth, budget = depth + 1, budget - 1
  local ok = pcall(GRABBED, REG[REMATCH], s, i)
  depth = depth - 1
  return ok and i
end
)lua";

// Start of a trace: loads the library, runs SETUP, and defines the helpers
// that trace lines use.  The trace is then a script for lua5.1 from the
// project root.
const char TRACE_PRELUDE[] = R"lua(-- fuzz_calls trace
package.cpath = (os.getenv("QUARN_BUILD") or "build") .. "/?.so;" .. package.cpath
quarn = rawget(_G, "quarn") or require "quarn"
LIMITS = require "quarn.limits"
DIAG = require "quarn.diagnose"
)lua";

const char TRACE_HELPERS[] = R"lua(
setup(quarn)
R = REG
-- a grammar from {key, value} pairs, stored in order
function G(pairs_)
  local t = {}
  for _, kv in ipairs(pairs_) do t[kv[1]] = kv[2] end
  return t
end
-- a unit repeated to n characters, byte `odd` at position `where`
function LONG(n, unit, odd, where)
  local s = unit:rep(math.ceil(n / #unit)):sub(1, n)
  if odd then s = s:sub(1, where - 1) .. string.char(odd) .. s:sub(where + 1) end
  return s
end
LIGHTUSERDATA = newproxy(false)  -- stands for a light userdata
function MEMLIMIT(used, extra) end  -- the fuzzer lowered its memory ceiling here
function T(f)
  RESET()
  local ok, err = pcall(f)
  io.stderr:write(ok and "ok\n" or ("error: " .. tostring(err) .. "\n"))
end
)lua";

const double NUMBERS[] = {
    0,
    1,
    2,
    3,
    -1,
    -2,
    5,
    15,
    16,
    17,
    100,
    255,
    256,
    257,
    -255,
    -256,
    -257,
    600,
    1000,
    4096,
    4097,
    -4096,
    32755,
    32756,
    32767,
    32768,
    65535,
    65536,
    2147483647.0,
    2147483648.0,
    -2147483648.0,
    -2147483649.0,
    4294967296.0,
    9007199254740992.0,
    -9007199254740992.0,
    1e18,
    9.3e18,
    -9.3e18,
    1e300,
    -1e300,
    HUGE_VAL,
    -HUGE_VAL,
    NAN,
    0.5,
    -0.5,
    1.5,
    2.9,
    -2.9,
    1e-300,
    134217727,
    134217728,
    400,
    401,
};

// With QUARN_FUZZ_TRACE=FILE, each operation is also written to FILE as a
// line of Lua (a runnable script as a whole, see TRACE_PRELUDE): the way to
// turn a crashing input into a reproduction.  The file is rewritten for
// every input and flushed after every piece, so that when a sanitizer ends
// the process the file shows the operation as far as it was decoded.
struct Trace {
  bool on;
  FILE *out;
};

struct Run {
  Reader *in;
  Memory *mem;
  Trace *trace;
  int reg;    // stack index of REG
  int fns;    // stack index of F
  int ops;    // stack index of OPS
  int names;  // stack index of NAMES
  int lib;    // stack index of the library table
};

void tr(Run *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tr(Run *r, const char *fmt, ...) {
  Trace *t = r->trace;
  if (!t->on) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(t->out, fmt, ap);
  va_end(ap);
  std::fflush(t->out);
}

void tr_string(Run *r, const char *p, size_t n) {
  if (!r->trace->on) return;
  tr(r, "\"");
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 32 && c < 127 && c != '"' && c != '\\')
      tr(r, "%c", c);
    else
      tr(r, "\\%03u", c);
  }
  tr(r, "\"");
}

void tr_number(Run *r, double x) {
  if (std::isnan(x))
    tr(r, "(0/0)");
  else if (std::isinf(x))
    tr(r, x > 0 ? "math.huge" : "-math.huge");
  else
    tr(r, "%.17g", x);
}

// Pushes the library function `name`.
void push_lib(lua_State *L, Run *r, const char *name) { lua_getfield(L, r->lib, name); }

void push_short_string(lua_State *L, Run *r) {
  size_t n = r->in->byte() % 24;
  char buf[24];
  for (size_t i = 0; i < n; i++) buf[i] = static_cast<char>(r->in->byte());
  tr_string(r, buf, n);
  lua_pushlstring(L, buf, n);
}

// A long string: a unit of 1 to 4 bytes repeated to a length up to
// MAX_SUBJECT, optionally with one different byte somewhere.
void push_long_string(lua_State *L, Run *r) {
  size_t n = r->in->u16() % (MAX_SUBJECT + 1);
  size_t unit = 1 + r->in->byte() % 4;
  char u[4];
  for (size_t i = 0; i < unit; i++) u[i] = static_cast<char>(r->in->byte());
  uint8_t odd = r->in->byte();
  uint16_t where = r->in->u16();
  tr(r, "LONG(%zu, ", n);
  tr_string(r, u, unit);
  if (odd & 1)
    tr(r, ", %d, %zu)", odd >> 1, n > 0 ? where % n + 1 : 0);
  else
    tr(r, ")");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < n; i++) {
    char c = u[i % unit];
    if (n > 0 && i == where % n && (odd & 1)) c = static_cast<char>(odd >> 1);
    luaL_addchar(&b, c);
  }
  luaL_pushresult(&b);
}

void push_operand(lua_State *L, Run *r, int depth);

// A table of rules: keys are rule names, numbers or arbitrary operands;
// values are register values, rule references and compositions of both.
void push_grammar(lua_State *L, Run *r, int depth) {
  int n = 1 + r->in->byte() % 5;
  lua_createtable(L, 4, 4);
  int t = lua_gettop(L);
  tr(r, "G{");
  for (int i = 0; i < n; i++) {
    uint8_t k = r->in->byte();
    tr(r, "{");
    switch (k % 4) {
      case 0:
      case 1:
        tr(r, "NAMES[%d]", 1 + (k >> 2) % 8);
        lua_rawgeti(L, r->names, 1 + (k >> 2) % 8);
        break;
      case 2:
        tr(r, "%d", 1 + (k >> 2) % 4);
        lua_pushinteger(L, 1 + (k >> 2) % 4);
        break;
      default:
        push_operand(L, r, depth + 1);
        if (lua_isnil(L, -1)) {  // a nil key cannot be stored
          lua_pop(L, 1);
          tr(r, "}, ");
          continue;
        }
        break;
    }
    tr(r, ", ");
    uint8_t v = r->in->byte();
    int form = v % 8;
    int reg = 1 + (v >> 3) % NREG;
    uint8_t nm = r->in->byte();
    if (form == 0) {
      tr(r, "R[%d]", reg);
      lua_rawgeti(L, r->reg, reg);
    } else if (form == 1 || form == 6) {
      if (form == 6)
        tr(r, (nm & 8) ? "quarn.V(NAMES[%d])^%d" : "-quarn.V(NAMES[%d])", 1 + nm % 8,
           (nm >> 4) % 3 - 1);
      else
        tr(r, "quarn.V(NAMES[%d])", 1 + nm % 8);
      push_lib(L, r, "V");
      lua_rawgeti(L, r->names, 1 + nm % 8);
      lua_call(L, 1, 1);
      if (form == 6) {  // V(name)^0 or -V(name)
        bool pow = nm & 8;
        lua_rawgeti(L, r->ops, pow ? 6 : 4);
        lua_insert(L, -2);
        if (pow) lua_pushinteger(L, (nm >> 4) % 3 - 1);
        lua_call(L, pow ? 2 : 1, 1);
      }
    } else if (form == 7) {
      push_operand(L, r, depth + 1);
    } else {
      // reg op V(name) or V(name) op reg, op being * or +
      int op = (form == 2 || form == 3) ? 1 : 2;
      bool ref_first = (form == 3 || form == 5);
      if (ref_first)
        tr(r, "(quarn.V(NAMES[%d]) %c R[%d])", 1 + nm % 8, op == 1 ? '*' : '+', reg);
      else
        tr(r, "(R[%d] %c quarn.V(NAMES[%d]))", reg, op == 1 ? '*' : '+', 1 + nm % 8);
      lua_rawgeti(L, r->ops, op);
      push_lib(L, r, "V");
      lua_rawgeti(L, r->names, 1 + nm % 8);
      lua_call(L, 1, 1);
      lua_rawgeti(L, r->reg, reg);
      if (!ref_first) lua_insert(L, -2);
      lua_call(L, 2, 1);
    }
    tr(r, "}, ");
    lua_settable(L, t);
  }
  tr(r, "}");
}

// Pushes one operand chosen by a selector byte.
void push_operand(lua_State *L, Run *r, int depth) {
  uint8_t sel = r->in->byte();
  if (depth > 2 && sel % 16 == 11) sel = 0;  // no deep nesting of grammars
  switch (sel % 16) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      tr(r, "R[%d]", 1 + (sel >> 4));
      lua_rawgeti(L, r->reg, 1 + (sel >> 4));
      break;
    case 5:
      push_short_string(L, r);
      break;
    case 6: {
      double x = NUMBERS[r->in->byte() % (sizeof NUMBERS / sizeof NUMBERS[0])];
      tr_number(r, x);
      lua_pushnumber(L, x);
      break;
    }
    case 7:
      tr(r, (sel & 16) ? "true" : "false");
      lua_pushboolean(L, sel & 16);
      break;
    case 8:
      tr(r, "nil");
      lua_pushnil(L);
      break;
    case 9: {
      int k = 1 + r->in->byte() % 40;
      tr(r, "F[%d]", k);
      lua_rawgeti(L, r->fns, k);
      break;
    }
    case 10: {
      // a plain table: empty, or a small array/hash of strings and numbers
      uint8_t k = r->in->byte();
      tr(r, "{%s%s%s%s}", (k & 1) ? "\"x\", " : "", (k & 2) ? "a = 42, " : "",
         (k & 4) ? "abc = \"val\", " : "", (k & 8) ? "b = false" : "");
      lua_createtable(L, 0, 0);
      if (k & 1) {
        lua_pushliteral(L, "x");
        lua_rawseti(L, -2, 1);
      }
      if (k & 2) {
        lua_pushinteger(L, 42);
        lua_setfield(L, -2, "a");
      }
      if (k & 4) {
        lua_pushliteral(L, "val");
        lua_setfield(L, -2, "abc");
      }
      if (k & 8) {
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "b");
      }
      break;
    }
    case 11:
      push_grammar(L, r, depth);
      break;
    case 12: {
      // userdata that is not a pattern: without metatable, and with one
      tr(r, (sel & 16) ? "newproxy(true)" : "newproxy(false)");
      lua_newuserdata(L, 1 + (sel >> 4));
      if (sel & 16) {
        lua_createtable(L, 0, 0);
        lua_setmetatable(L, -2);
      }
      break;
    }
    case 13:
      push_long_string(L, r);
      break;
    case 14: {
      int k = static_cast<int16_t>(r->in->u16());
      tr(r, "%d", k);
      lua_pushinteger(L, k);
      break;
    }
    default:
      tr(r, "LIGHTUSERDATA");
      lua_pushlightuserdata(L, r);
      break;
  }
}

// Pushes 0 to `max` operands; returns how many.  `after` tells whether
// they follow other arguments (for the trace's commas).
int push_operands(lua_State *L, Run *r, int max, bool after = false) {
  int n = r->in->byte() % (max + 1);
  for (int i = 0; i < n; i++) {
    tr(r, (i == 0 && !after) ? "" : ", ");
    push_operand(L, r, 0);
  }
  return n;
}

void push_subject(lua_State *L, Run *r) {
  uint8_t sel = r->in->byte();
  switch (sel % 4) {
    case 0:
      push_short_string(L, r);
      break;
    case 1:
      push_long_string(L, r);
      break;
    case 2:
      tr(r, "R[%d]", 1 + (sel >> 4));
      lua_rawgeti(L, r->reg, 1 + (sel >> 4));
      break;
    default:
      push_operand(L, r, 0);
      break;
  }
}

// Stores the value on top into the register `dest` (pops it).
void store(lua_State *L, Run *r, int dest) { lua_rawseti(L, r->reg, 1 + dest); }

// Calls the function below n arguments and stores its first result.
void call_store(lua_State *L, Run *r, int n, int dest) {
  lua_call(L, n, 1);
  store(L, r, dest);
}

void call_lib(lua_State *L, Run *r, const char *name, int fixed, int dest) {
  tr(r, "R[%d] = quarn.%s(", 1 + dest, name);
  push_lib(L, r, name);
  for (int i = 0; i < fixed; i++) {
    tr(r, i == 0 ? "" : ", ");
    push_operand(L, r, 0);
  }
  tr(r, ")");
  call_store(L, r, fixed, dest);
}

// Library calls with a variable number of arguments.
void call_lib_n(lua_State *L, Run *r, const char *name, int max, int dest) {
  tr(r, "R[%d] = quarn.%s(", 1 + dest, name);
  push_lib(L, r, name);
  int n = push_operands(L, r, max);
  tr(r, ")");
  call_store(L, r, n, dest);
}

// One operation, run under lua_pcall: the Run is argument 1, the upvalues
// are REG, F, OPS, NAMES and the library table.
int do_op(lua_State *L) {
  Run *r = static_cast<Run *>(lua_touserdata(L, 1));
  lua_settop(L, 1);
  for (int i = 1; i <= 5; i++) lua_pushvalue(L, lua_upvalueindex(i));
  r->reg = 2;
  r->fns = 3;
  r->ops = 4;
  r->names = 5;
  r->lib = 6;
  uint8_t op = r->in->byte();
  uint8_t d = r->in->byte();
  int dest = d % NREG;
  switch (op % 42) {
    case 0:
      call_lib(L, r, "P", 1, dest);
      break;
    case 1:
      call_lib(L, r, "S", 1, dest);
      break;
    case 2:
      call_lib_n(L, r, "R", 3, dest);
      break;
    case 3:
      call_lib(L, r, "span", 1, dest);
      break;
    case 4:
      call_lib(L, r, "V", 1, dest);
      break;
    case 5:
      call_lib(L, r, "C", 1, dest);
      break;
    case 6:
      call_lib_n(L, r, "Cc", 4, dest);
      break;
    case 7:
      call_lib(L, r, "Cp", 0, dest);
      break;
    case 8:
      call_lib(L, r, "Cb", 1, dest);
      break;
    case 9:
      call_lib(L, r, "Carg", 1, dest);
      break;
    case 10:
      call_lib(L, r, "Cmt", 2, dest);
      break;
    case 11:
      call_lib(L, r, "Cf", 2, dest);
      break;
    case 12: {
      tr(r, "R[%d] = quarn.Cg(", 1 + dest);
      push_lib(L, r, "Cg");
      push_operand(L, r, 0);
      int n = 1 + push_operands(L, r, 1, true);
      tr(r, ")");
      call_store(L, r, n, dest);
      break;
    }
    case 13:
      call_lib(L, r, "Cs", 1, dest);
      break;
    case 14:
      call_lib(L, r, "Ct", 1, dest);
      break;
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: {
      // operators: * + - unary- # ^ /
      int which = op % 42 - 15;
      char sym = "*+-  ^/"[which];
      lua_rawgeti(L, r->ops, 1 + which);
      tr(r, "R[%d] = ", 1 + dest);
      int n = 1;
      if (which == 3 || which == 4) {
        tr(r, "%s(", which == 3 ? "-" : "#");
        push_operand(L, r, 0);
      } else {
        tr(r, "(");
        push_operand(L, r, 0);
        tr(r, ") %c (", sym);
        push_operand(L, r, 0);
        n = 2;
      }
      tr(r, ")");
      call_store(L, r, n, dest);
      break;
    }
    case 22:
    case 23:
    case 24:
    case 25: {
      // match(p, subject [, init [, extra...]]), as a function, as a
      // method, or in a coroutine
      int how = op % 42 - 22;  // 0, 1: function; 2: coroutine; 3: method
      const char *fn = how == 3 ? "OPS[8]" : how == 2 ? "OPS[9]" : "quarn.match";
      tr(r, "R[%d], R[%d], R[%d] = %s(R[%d], ", 1 + dest, 1 + (dest + 1) % NREG,
         1 + (dest + 2) % NREG, fn, 1 + (d >> 4));
      if (how >= 2) {
        lua_rawgeti(L, r->ops, how == 3 ? 8 : 9);
      } else {
        push_lib(L, r, "match");
      }
      lua_rawgeti(L, r->reg, 1 + (d >> 4));
      push_subject(L, r);
      int n = 2;
      uint8_t init = r->in->byte();
      if (init % 4 != 0) {
        tr(r, ", ");
        if (init % 4 == 1) {
          tr(r, "%d", static_cast<int>(init >> 2) - 32);
          lua_pushinteger(L, static_cast<int>(init >> 2) - 32);
        } else {
          push_operand(L, r, 0);
        }
        n++;
        n += push_operands(L, r, 4, true);
      }
      tr(r, ")");
      lua_call(L, n, 3);
      store(L, r, (dest + 2) % NREG);
      store(L, r, (dest + 1) % NREG);
      store(L, r, dest);
      break;
    }
    case 26: {
      tr(r, "quarn.print(R[%d])", 1 + (d >> 4));
      push_lib(L, r, "print");
      lua_rawgeti(L, r->reg, 1 + (d >> 4));
      lua_call(L, 1, 0);
      break;
    }
    case 27:
      call_lib(L, r, "type", 1, dest);
      break;
    case 28:
      call_lib_n(L, r, "locale", 1, dest);
      break;
    case 29:
      // a register value of another kind
      tr(r, "R[%d] = ", 1 + dest);
      push_operand(L, r, 0);
      store(L, r, dest);
      break;
    case 30:
      // the pattern that the re-entrant F functions match
      tr(r, "REMATCH = %d", 1 + dest);
      lua_pushinteger(L, 1 + dest);
      lua_setglobal(L, "REMATCH");
      break;
    case 31:
      tr(r, "collectgarbage()");
      lua_gc(L, LUA_GCCOLLECT, 0);
      break;
    case 32: {
      // lowers the memory ceiling to a little above what is in use
      size_t extra = (size_t(r->in->u16()) + 1) << (d >> 4 & 7);
      r->mem->limit = r->mem->used + extra;
      tr(r, "MEMLIMIT(%zu, %zu)", r->mem->used, extra);
      break;
    }
    case 34:
    case 35: {
      // limits.setmaxstack / setbudget: a number of the edges, or an operand
      const char *fn = op % 42 == 34 ? "setmaxstack" : "setbudget";
      tr(r, "LIMITS.%s(", fn);
      lua_getglobal(L, "LIMITS");
      lua_getfield(L, -1, fn);
      lua_remove(L, -2);
      uint8_t k = r->in->byte();
      static const double EDGES[] = {2, 3, 10, 399, 400, 401, 1000, 100000, 1000000, 0, 1};
      if (k < 2 * sizeof EDGES / sizeof EDGES[0]) {
        tr_number(r, EDGES[k / 2]);
        lua_pushnumber(L, EDGES[k / 2]);
      } else {
        push_operand(L, r, 0);
      }
      tr(r, ")");
      lua_call(L, 1, 0);
      break;
    }
    case 36: {
      // limits.size, getmaxstack, getbudget
      uint8_t k = r->in->byte() % 3;
      const char *fn = k == 0 ? "size" : k == 1 ? "getmaxstack" : "getbudget";
      tr(r, "R[%d] = LIMITS.%s(", 1 + dest, fn);
      lua_getglobal(L, "LIMITS");
      lua_getfield(L, -1, fn);
      lua_remove(L, -2);
      if (k == 0) push_operand(L, r, 0);
      tr(r, ")");
      call_store(L, r, k == 0 ? 1 : 0, dest);
      break;
    }
    case 37: {
      // diagnose.grammar of a table of rules (or any operand)
      tr(r, "R[%d] = DIAG.grammar(", 1 + dest);
      lua_getglobal(L, "DIAG");
      lua_getfield(L, -1, "grammar");
      lua_remove(L, -2);
      push_operand(L, r, 0);
      tr(r, ")");
      call_store(L, r, 1, dest);
      break;
    }
    case 38:
    case 39: {
      // diagnose.failure(p, subject [, init, ...]) and
      // diagnose.trace(TF[k], p, subject [, init, ...])
      bool traced = op % 42 == 39;
      lua_getglobal(L, "DIAG");
      lua_getfield(L, -1, traced ? "trace" : "failure");
      lua_remove(L, -2);
      tr(r, "R[%d], R[%d] = DIAG.%s(", 1 + dest, 1 + (dest + 1) % NREG,
         traced ? "trace" : "failure");
      int n = 2;
      if (traced) {
        lua_getglobal(L, "TF");
        int k = 1 + r->in->byte() % 10;
        lua_rawgeti(L, -1, k);
        lua_remove(L, -2);
        tr(r, "TF[%d], ", k);
        n++;
      }
      tr(r, "R[%d], ", 1 + (d >> 4));
      lua_rawgeti(L, r->reg, 1 + (d >> 4));
      push_subject(L, r);
      uint8_t init = r->in->byte();
      if (init % 4 != 0) {
        tr(r, ", ");
        if (init % 4 == 1) {
          tr(r, "%d", static_cast<int>(init >> 2) - 32);
          lua_pushinteger(L, static_cast<int>(init >> 2) - 32);
        } else {
          push_operand(L, r, 0);
        }
        n++;
        n += push_operands(L, r, 3, true);
      }
      tr(r, ")");
      lua_call(L, n, 2);
      store(L, r, (dest + 1) % NREG);
      store(L, r, dest);
      break;
    }
    case 40: {
      // the grabbed runner of an earlier diagnostic run, called again
      tr(r, "callgrabbed(\"x\", 1)");
      lua_getglobal(L, "callgrabbed");
      lua_pushliteral(L, "x");
      lua_pushinteger(L, 1);
      lua_call(L, 2, 0);
      break;
    }
    default:
      call_lib(L, r, "version", 0, dest);
      break;
  }
  return 0;
}

int setup(lua_State *L) {
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_quarn_limits);
  lua_call(L, 0, 1);
  lua_setglobal(L, "LIMITS");
  lua_pushcfunction(L, luaopen_quarn_diagnose);
  lua_call(L, 0, 1);
  lua_setglobal(L, "DIAG");
  lua_pushcfunction(L, luaopen_quarn);
  lua_call(L, 0, 1);
  int lib = lua_gettop(L);
  if (luaL_loadbuffer(L, SETUP, sizeof SETUP - 1, "=setup") != 0) lua_error(L);
  lua_pushvalue(L, lib);
  lua_call(L, 1, 0);
  return 0;
}

void trace_start(Trace *t) {
  const char *path = std::getenv("QUARN_FUZZ_TRACE");
  if (t->out != nullptr) std::fclose(t->out);
  t->out = (path != nullptr && *path != '\0') ? std::fopen(path, "w") : nullptr;
  t->on = t->out != nullptr;
  if (!t->on) return;
  std::fprintf(t->out, "%s", TRACE_PRELUDE);
  std::fprintf(t->out, "local setup = assert(loadstring([==[%s]==]))\n", SETUP);
  std::fprintf(t->out, "%s", TRACE_HELPERS);
  std::fflush(t->out);
}

void trace_op_start(Trace *t) {
  if (t->on) std::fprintf(t->out, "T(function() ");
}

void trace_op(Trace *t, lua_State *L, int status) {
  if (!t->on) return;
  if (status == 0) {
    std::fprintf(t->out, " end)  -- ok\n");
  } else {
    const char *msg = lua_tostring(L, -1);
    char one_line[200];
    std::snprintf(one_line, sizeof one_line, "%s", msg ? msg : "(not a string)");
    for (char *c = one_line; *c; c++)
      if (*c == '\n') *c = ' ';
    std::fprintf(t->out, " end)  -- error: %s\n", one_line);
  }
  std::fflush(t->out);
}

Trace trace;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // print writes to standard output: discard it once for the whole run.
  int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  trace_start(&trace);
  Memory mem{0, DEFAULT_LIMIT};
  lua_State *L = lua_newstate(limited_alloc, &mem);
  if (L == nullptr) return 0;
  lua_atpanic(L, panic);
  if (lua_cpcall(L, setup, nullptr) != 0) {
    std::fprintf(stderr, "fuzz_calls: setup failed: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  Reader in{data, data + size};
  Run run{};
  run.in = &in;
  run.mem = &mem;
  run.trace = &trace;
  lua_getglobal(L, "RESET");
  int reset = lua_gettop(L);
  // do_op gets the tables it works on as upvalues.  It is created once:
  // with the memory ceiling lowered, creating it outside a pcall could raise
  // an unprotected error.
  lua_getglobal(L, "REG");
  lua_getglobal(L, "F");
  lua_getglobal(L, "OPS");
  lua_getglobal(L, "NAMES");
  lua_getglobal(L, "quarn");
  lua_pushcclosure(L, do_op, 5);
  int op = lua_gettop(L);
  int base = lua_gettop(L);

  for (int i = 0; i < MAX_OPS && !in.empty(); i++) {
    lua_pushvalue(L, reset);
    lua_pcall(L, 0, 0, 0);
    lua_settop(L, base);
    lua_pushvalue(L, op);
    lua_pushlightuserdata(L, &run);
    trace_op_start(&trace);
    int status = lua_pcall(L, 1, 0, 0);
    trace_op(&trace, L, status);
    // On error the message (any value) is discarded; on success nothing is
    // left.  Either way the stack returns to its base.
    lua_settop(L, base);
  }
  mem.limit = DEFAULT_LIMIT;
  lua_close(L);
  return 0;
}
