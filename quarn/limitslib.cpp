// quarn.limits, the companion module that quarn.so opens itself:
// setmaxstack sets how many pending entries a match and a grammar's
// verification may hold (400 by default), setbudget bounds the backtracks
// of one match (no bound by default), size tells how many cells a pattern
// takes, memoize makes a grammar whose rules the machine memoises
// (memoize.cpp) and setmaxmemo bounds the bytes of one match's memo (64 MB
// by default).  Each function fetches the state's settings, as match does
// (the registry's record, or a fresh one in place of a forged one).
// The table's metatable holds, as `verbs`, the opener of quarn.strings's
// loops in C (internal).  Builds on state_limits, instructions (limits),
// messages, objects (patterns), memoize and verbs.
// Tested by tests/limits_test.lua and tests/memo_test.lua.
#include "state_limits.h"

extern "C" {
#include <lauxlib.h>
}

#include "instructions.h"
#include "memoize.h"
#include "messages.h"
#include "objects.h"
#include "verbs.h"

namespace quarn {

static StateLimits *own_limits(lua_State *L) { return state_limits(L); }

static int limits_setmaxstack(lua_State *L) {
  lua_Number n = luaL_checknumber(L, 1);
  if (!(n >= MINBACKSET && n < MAXBACKSET + 1.0)) {
    lua_pushfstring(L, msg::STACK_SIZE_RANGE, MINBACKSET, MAXBACKSET);
    return luaL_argerror(L, 1, lua_tostring(L, -1));
  }
  StateLimits *lim = own_limits(L);
  lua_pushinteger(L, lim->maxback);
  lim->maxback = static_cast<int>(n);
  if (lim->maxback != MAXBACK) note_limits_in_use();
  return 1;
}

static int limits_getmaxstack(lua_State *L) {
  lua_pushinteger(L, own_limits(L)->maxback);
  return 1;
}

static void push_budget(lua_State *L, int64_t budget) {
  if (budget == 0)
    lua_pushnil(L);
  else
    lua_pushnumber(L, static_cast<lua_Number>(budget));
}

// nil or 0 turns the budget off.
static int limits_setbudget(lua_State *L) {
  int64_t budget = 0;
  if (!lua_isnoneornil(L, 1)) {
    lua_Number n = luaL_checknumber(L, 1);
    if (!(n >= 0 && n <= static_cast<lua_Number>(MAXBUDGET)))
      return luaL_argerror(L, 1, msg::BUDGET_RANGE);
    budget = static_cast<int64_t>(n);
  }
  StateLimits *lim = own_limits(L);
  push_budget(L, lim->budget);
  lim->budget = budget;
  if (budget != 0) note_limits_in_use();
  return 1;
}

static int limits_getbudget(lua_State *L) {
  push_budget(L, own_limits(L)->budget);
  return 1;
}

// The memo bound is read by each match that memoises (only those), so
// setting it leaves the other matches as they were.
static int limits_setmaxmemo(lua_State *L) {
  lua_Number n = luaL_checknumber(L, 1);
  if (!(n >= 0 && n <= static_cast<lua_Number>(MAXMEMOSET)))
    return luaL_argerror(L, 1, msg::MEMO_RANGE);
  StateLimits *lim = own_limits(L);
  lua_pushnumber(L, static_cast<lua_Number>(lim->memo));
  // (A size_t of 32 bits holds less: the bound is then the address space.)
  lim->memo = n < static_cast<lua_Number>(~static_cast<size_t>(0)) ? static_cast<size_t>(n)
                                                                   : ~static_cast<size_t>(0);
  return 1;
}

static int limits_getmaxmemo(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(own_limits(L)->memo));
  return 1;
}

// The cells of a pattern (or of what P would make of the value), without
// its terminator: the number that the cell limit bounds.
static int limits_size(lua_State *L) {
  lua_settop(L, 1);
  int n;
  coerce_pattern(L, 1, &n);
  lua_pushinteger(L, n);
  return 1;
}

static const luaL_Reg functions[] = {
    {"setmaxstack", limits_setmaxstack},
    {"getmaxstack", limits_getmaxstack},
    {"setbudget", limits_setbudget},
    {"getbudget", limits_getbudget},
    {"size", limits_size},
    {"memoize", limits_memoize},
    {"setmaxmemo", limits_setmaxmemo},
    {"getmaxmemo", limits_getmaxmemo},
    {nullptr, nullptr},
};

}  // namespace quarn

extern "C" int luaopen_quarn_limits(lua_State *L) {
  lua_createtable(L, 0, 8);
  luaL_register(L, nullptr, quarn::functions);
  lua_createtable(L, 0, 1);
  quarn::push_verbs_opener(L);
  lua_setfield(L, -2, "verbs");
  lua_setmetatable(L, -2);
  return 1;
}
