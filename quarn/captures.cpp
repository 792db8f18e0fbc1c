// The capture constructors: they wrap a pattern in a capture of a kind (a
// full capture over a short run of checks, an open/close pair otherwise).
// Builds on objects and the optimizer.  Tested by tests/captures_test.lua,
// tests/capture_strings_test.lua, tests/runtime_test.lua and
// tests/capture_apps_test.lua.
#include "captures.h"

#include "messages.h"
#include "objects.h"
#include "optimizer.h"

namespace quarn {

// -- Constructors ----------------------------------------------------------------------

// Cells a capture adds to its pattern: one full capture after a short run of
// checks, or an open capture before and a close after anything else.
constexpr int FULLCAPTURECELLS = 1;
constexpr int PAIRCAPTURECELLS = 2;
// The argument that holds a capture's value (Cf's function, Cg's name, the
// replacement of /, Cmt's function).
constexpr int VALUEARG = 2;
// Constants of one Cc that are grouped (an open and a close around them), so
// that they stay together as the capture's values: two or more.
constexpr int GROUPEDCONSTANTS = 2;

static int make_capture(lua_State *L, int kind, int value_arg) {
  int l;
  const Instruction *p = coerce_pattern(L, 1, &l);
  int n;
  int cells = fixed_prefix(p, 0, &n);
  if (cells == l) {
    Instruction *r = alloc_pattern(L, static_cast<size_t>(l) + FULLCAPTURECELLS);
    int value = value_arg ? env_with_value(L, value_arg) : 0;
    append_program(L, r, 1);
    put_instruction(r + l, IFullCapture, value, capture_extra(kind, n));
  } else {
    Instruction *r = alloc_pattern(L, static_cast<size_t>(l) + PAIRCAPTURECELLS);
    int value = value_arg ? env_with_value(L, value_arg) : 0;
    put_instruction(r, IOpenCapture, value, kind);
    append_program(L, r + 1, 1);
    put_instruction(r + l + 1, ICloseCapture, 0, 0);
    hoist_checks(r);
  }
  return 1;
}

int lib_C(lua_State *L) { return make_capture(L, Csimple, 0); }
int lib_Ct(lua_State *L) { return make_capture(L, Ctable, 0); }
int lib_Cs(lua_State *L) { return make_capture(L, Csubstitution, 0); }

int lib_Cf(lua_State *L) {
  luaL_checktype(L, VALUEARG, LUA_TFUNCTION);
  return make_capture(L, Cfold, VALUEARG);
}

int lib_Cg(lua_State *L) {
  if (lua_isnoneornil(L, VALUEARG)) return make_capture(L, Cgroup, 0);
  luaL_checklstring(L, VALUEARG, nullptr);
  return make_capture(L, Cgroup, VALUEARG);
}

int op_div(lua_State *L) {
  switch (lua_type(L, VALUEARG)) {
    case LUA_TSTRING:
      return make_capture(L, Cstring, VALUEARG);
    case LUA_TTABLE:
      return make_capture(L, Cquery, VALUEARG);
    case LUA_TFUNCTION:
      return make_capture(L, Cfunction, VALUEARG);
    default:
      return luaL_argerror(L, VALUEARG, msg::INVALID_REPLACEMENT);
  }
}

int lib_Cp(lua_State *L) {
  put_instruction(alloc_pattern(L, 1), IEmptyCapture, 0, Cposition);
  return 1;
}

// A missing or nil name is no value at all (offset 0), like a nil constant:
// a table holding only nil has length 0, so a merge would not shift an index
// to it and it would come to name another pattern's value.
int lib_Cb(lua_State *L) {
  bool named = !lua_isnoneornil(L, 1);
  Instruction *p = alloc_pattern(L, 1);
  int value = named ? env_with_value(L, 1) : 0;
  put_instruction(p, IEmptyCaptureIdx, value, Cbackref);
  return 1;
}

int lib_Carg(lua_State *L) {
  int64_t n = check_integer(L, 1);
  Instruction *p = alloc_pattern(L, 1);
  if (n <= 0 || n > MAXARGINDEX) luaL_argerror(L, 1, msg::INVALID_ARG_INDEX);
  put_instruction(p, IEmptyCapture, static_cast<int>(n), Cargument);
  return 1;
}

int lib_Cmt(lua_State *L) {
  int l;
  coerce_pattern(L, 1, &l);
  Instruction *r = alloc_pattern(L, static_cast<size_t>(l) + PAIRCAPTURECELLS);
  luaL_checktype(L, VALUEARG, LUA_TFUNCTION);
  put_instruction(r, IOpenCapture, env_with_value(L, VALUEARG), Cruntime);
  append_program(L, r + 1, 1);
  put_instruction(r + l + 1, ICloseRunTime, 0, 0);
  hoist_checks(r);
  return 1;
}

int lib_Cc(lua_State *L) {
  int k = lua_gettop(L);
  bool grouped = k >= GROUPEDCONSTANTS;
  size_t cells = static_cast<size_t>(k) + (grouped ? PAIRCAPTURECELLS : 0);
  Instruction *p = alloc_pattern(L, cells);
  lua_createtable(L, k, 0);
  int at = 0;
  if (grouped) put_instruction(p + at++, IOpenCapture, 0, Cgroup);
  int j = 0;
  for (int i = 1; i <= k; i++) {
    if (lua_isnil(L, i)) {
      put_instruction(p + at++, IEmptyCaptureIdx, 0, Cconstant);
    } else {
      lua_pushvalue(L, i);
      lua_rawseti(L, -2, ++j);
      put_instruction(p + at++, IEmptyCaptureIdx, j, Cconstant);
    }
  }
  if (grouped) put_instruction(p + at, ICloseCapture, 0, 0);
  lua_setfenv(L, -2);
  return 1;
}

}  // namespace quarn
