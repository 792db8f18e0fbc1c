// Pattern objects and their values.  A pattern is a full userdata holding its
// program cells and a terminating IEnd, then the program's execution annex
// (annex.h); its Lua environment table holds the
// values its instructions name by index.  Builds on instructions.h; grammar
// tables are handed to the grammar compiler.
// Tested by tests/objects_test.lua and tests/match_test.lua.
#include "objects.h"

#include <cmath>
#include <cstring>

#include "annex.h"
#include "grammar.h"
#include "messages.h"

// The build passes the project version (CMakeLists.txt) as QUARN_VERSION.
#ifndef QUARN_VERSION
#error "QUARN_VERSION must be defined by the build"
#endif

namespace quarn {

// -- Integers ------------------------------------------------------------------

int64_t number_to_integer(lua_State *L, int idx) {
  lua_Number d = lua_tonumber(L, idx);
  if (d != d) return 0;
  // 2^63 is exact as a double; everything at or beyond it saturates.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

int64_t check_integer(lua_State *L, int arg) {
  luaL_checknumber(L, arg);
  return number_to_integer(L, arg);
}

int64_t opt_integer(lua_State *L, int arg, int64_t def) {
  if (lua_isnoneornil(L, arg)) return def;
  return check_integer(L, arg);
}

// -- Allocation ----------------------------------------------------------------

Instruction *alloc_pattern(lua_State *L, size_t n) {
  if (n > MAXCELLS) luaL_error(L, msg::PATTERN_TOO_BIG);
  Instruction *p = static_cast<Instruction *>(lua_newuserdata(L, pattern_bytes(n)));
  lua_getfield(L, LUA_REGISTRYINDEX, PATTERN_TNAME);
  lua_setmetatable(L, -2);
  put_instruction(p + n, IEnd, 0, 0);
  clear_annex(p, n);
  return p;
}

int env_with_value(lua_State *L, int idx) {
  lua_createtable(L, 1, 0);
  lua_pushvalue(L, idx);
  lua_rawseti(L, -2, 1);
  lua_setfenv(L, -2);
  return 1;
}

bool is_pattern(lua_State *L, int idx) {
  if (lua_touserdata(L, idx) == nullptr) return false;
  if (!lua_getmetatable(L, idx)) return false;
  lua_getfield(L, LUA_REGISTRYINDEX, PATTERN_TNAME);
  bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same;
}

// Whether the userdata at idx, which has the patterns' metatable, is laid out
// as a pattern: a size that is a program's cells and annex, and the
// terminating IEnd where that size puts it.  The metatable alone does not
// tell: debug.setmetatable gives it to any userdata (a proxy of no bytes, an
// open file), and everything that reads a program trusts its terminator.
bool has_pattern_layout(lua_State *L, int idx) {
  const Instruction *program = static_cast<const Instruction *>(lua_touserdata(L, idx));
  size_t n = layout_cells(program, lua_objlen(L, idx));
  if (n > MAXCELLS) return false;
  uint8_t annex = annex_of(program, n)[n].op;
  return annex == 0 || annex == IEnd;
}

int pattern_cells(lua_State *L, int idx) {
  return static_cast<int>(pattern_cells_of(lua_objlen(L, idx)));
}

Instruction *any_chars_pattern(lua_State *L, uint64_t n, size_t spare, int *pos) {
  int start = pos ? *pos : 0;
  uint64_t run = (n - 1) / MAXANY + 1;
  // The run alone may exceed the limit: compare before adding anything.
  if (run > MAXCELLS) luaL_error(L, msg::PATTERN_TOO_BIG);
  Instruction *p = alloc_pattern(L, static_cast<size_t>(run) + spare);
  int i = start;
  for (; n > static_cast<uint64_t>(MAXANY); n -= MAXANY) put_instruction(p + i++, IAny, 0, MAXANY);
  put_instruction(p + i++, IAny, 0, static_cast<int>(n));
  if (pos) *pos = i;
  return p;
}

// -- Conversion ------------------------------------------------------------------

// P(-m): succeeds, consuming nothing, when fewer than m characters remain.
static void short_subject_pattern(lua_State *L, uint64_t m) {
  if (m <= static_cast<uint64_t>(MAXANY)) {
    Instruction *p = alloc_pattern(L, 2);
    put_instruction(p, IAny, 2, static_cast<int>(m));
    put_instruction(p + 1, IFail, 0, 0);
    return;
  }
  // One IAny holds 255 characters: consume them, remember the start with a
  // choice backed up by 255, and try the rest.  If the rest is there the
  // pattern fails; otherwise it resumes at the start with nothing consumed.
  int pos = 2;
  Instruction *p = any_chars_pattern(L, m - MAXANY, 3, &pos);
  put_instruction(p, IAny, pos + 1, MAXANY);
  put_instruction(p + 1, IChoice, pos, MAXANY);
  put_instruction(p + pos, IFailTwice, 0, 0);
}

static void number_pattern(lua_State *L, int idx) {
  int64_t k = number_to_integer(L, idx);
  if (k == 0) {
    alloc_pattern(L, 0);
  } else if (k > 0) {
    any_chars_pattern(L, static_cast<uint64_t>(k), 0, nullptr);
  } else {
    short_subject_pattern(L, 0 - static_cast<uint64_t>(k));
  }
}

static void string_pattern(lua_State *L, int idx) {
  size_t len;
  const char *s = lua_tolstring(L, idx, &len);
  Instruction *p = alloc_pattern(L, len);
  for (size_t i = 0; i < len; i++)
    put_instruction(p + i, IChar, 0, static_cast<unsigned char>(s[i]));
}

static void function_pattern(lua_State *L, int idx) {
  Instruction *p = alloc_pattern(L, 2);
  int value = env_with_value(L, idx);
  put_instruction(p, IOpenCapture, value, Cruntime);
  put_instruction(p + 1, ICloseRunTime, 0, 0);
}

Instruction *coerce_pattern(lua_State *L, int idx, int *count_out) {
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
      if (lua_toboolean(L, idx)) {
        alloc_pattern(L, 0);
      } else {
        put_instruction(alloc_pattern(L, 1), IFail, 0, 0);
      }
      lua_replace(L, idx);
      break;
    case LUA_TNUMBER:
      number_pattern(L, idx);
      lua_replace(L, idx);
      break;
    case LUA_TSTRING:
      string_pattern(L, idx);
      lua_replace(L, idx);
      break;
    case LUA_TTABLE:
      compile_grammar(L, idx);
      break;
    case LUA_TFUNCTION:
      function_pattern(L, idx);
      lua_replace(L, idx);
      break;
    default:
      luaL_checkudata(L, idx, PATTERN_TNAME);
      if (!has_pattern_layout(L, idx)) luaL_typerror(L, idx, PATTERN_TNAME);
      break;
  }
  if (count_out) *count_out = pattern_cells(L, idx);
  return static_cast<Instruction *>(lua_touserdata(L, idx));
}

// -- Rule labels -------------------------------------------------------------------

const char *rule_label(lua_State *L, int idx) {
  const char *name = lua_tolstring(L, idx, nullptr);
  if (name) return lua_pushfstring(L, msg::RULE_NAMED, name);
  return lua_pushfstring(L, msg::RULE_TYPED, luaL_typename(L, idx));
}

// -- Environment tables ----------------------------------------------------------

int merge_env_tables(lua_State *L, int idx) {
  lua_getfenv(L, idx);
  size_t b = lua_objlen(L, -1);
  lua_getfenv(L, -2);
  if (b == 0 || lua_equal(L, -1, -2)) {
    lua_pop(L, 2);
    return 0;
  }
  size_t a = lua_objlen(L, -1);
  if (a == 0) {
    lua_pop(L, 1);
    lua_setfenv(L, -2);
    return 0;
  }
  // Indices are signed 16-bit offsets: a larger table could not be named.
  if (a + b > MAXENVVALUES) luaL_error(L, msg::TOO_MANY_VALUES);
  lua_createtable(L, static_cast<int>(a + b), 0);
  for (size_t i = 1; i <= a; i++) {
    lua_rawgeti(L, -2, static_cast<int>(i));
    lua_rawseti(L, -2, static_cast<int>(i));
  }
  for (size_t i = 1; i <= b; i++) {
    lua_rawgeti(L, -3, static_cast<int>(i));
    lua_rawseti(L, -2, static_cast<int>(a + i));
  }
  lua_setfenv(L, -4);
  lua_pop(L, 2);
  return static_cast<int>(a);
}

int append_program(lua_State *L, Instruction *dst, int idx) {
  const Instruction *src = static_cast<const Instruction *>(lua_touserdata(L, idx));
  int n = pattern_cells(L, idx);
  int shift = merge_env_tables(L, idx);
  std::memcpy(dst, src, (static_cast<size_t>(n) + 1) * sizeof(Instruction));
  if (shift != 0) {
    // Step by cell_count so that bitmap and string cells, whose bytes may
    // look like any opcode, are never relocated.
    for (int i = 0; i < n; i += cell_count(dst + i)) {
      if (hasprop(dst + i, PEnvRef) && dst[i].offset != 0)
        dst[i].offset = static_cast<int16_t>(dst[i].offset + shift);
    }
  }
  return n;
}

// -- Library functions -----------------------------------------------------------

int lib_P(lua_State *L) {
  lua_settop(L, 1);
  coerce_pattern(L, 1, nullptr);
  return 1;
}

int lib_type(lua_State *L) {
  if (is_pattern(L, 1)) {
    lua_pushliteral(L, "pattern");
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int lib_version(lua_State *L) {
  lua_pushliteral(L, QUARN_VERSION);
  return 1;
}

}  // namespace quarn
