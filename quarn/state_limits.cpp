// The limits a script sets for its Lua state (quarn.limits, whose functions
// are in limitslib.cpp): one userdata per state, anchored in the registry,
// which match reads once per match, and only once some state has left the
// defaults; the loan of a match's budget to the matches its match-time
// captures run; the growth of the entries past a frame's.  Builds on
// instructions (limits), keys and messages.  Tested by tests/limits_test.lua and
// tests/unit/state_limits_test.cpp.
#include "state_limits.h"

#include <cstring>

extern "C" {
#include <lauxlib.h>
}

#include "instructions.h"
#include "keys.h"
#include "messages.h"

namespace quarn {

bool limits_in_use = false;

// The registry key of the settings userdata.
static const char limits_key = 0;

static uint64_t records_made = 0;

void note_limits_in_use() { __atomic_store_n(&limits_in_use, true, __ATOMIC_RELAXED); }

// -- The settings ------------------------------------------------------------------

// The value at idx as the state's record, or null when it is not one that
// push_state_limits made (keys.h).
static StateLimits *own_record(lua_State *L, int idx) {
  if (lua_type(L, idx) != LUA_TUSERDATA || lua_objlen(L, idx) != sizeof(StateLimits))
    return nullptr;
  auto *lim = static_cast<StateLimits *>(lua_touserdata(L, idx));
  return lim->key == block_key(&limits_key, lim) ? lim : nullptr;
}

StateLimits *push_state_limits(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(&limits_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  StateLimits *lim = own_record(L, -1);
  if (lim != nullptr) return lim;
  lua_pop(L, 1);
  lim = static_cast<StateLimits *>(lua_newuserdata(L, sizeof(StateLimits)));
  lim->key = block_key(&limits_key, lim);
  lim->serial = __atomic_add_fetch(&records_made, 1, __ATOMIC_RELAXED);
  lim->maxback = MAXBACK;
  lim->budget = 0;
  lim->left = 0;
  lim->opened = 0;
  lim->lending = 0;
  lim->memo = MAXMEMO;
  lua_pushlightuserdata(L, const_cast<char *>(&limits_key));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return lim;
}

StateLimits *state_limits(lua_State *L) {
  luaL_checkstack(L, 3, msg::TOO_MANY_PENDING);
  StateLimits *lim = push_state_limits(L);
  lua_pop(L, 1);
  return lim;
}

int pending_limit(lua_State *L) { return state_limits_set() ? state_limits(L)->maxback : MAXBACK; }

// -- Budgets -----------------------------------------------------------------------

void budget_exceeded(lua_State *L, const StateLimits *lim) {
  luaL_error(L, msg::BUDGET_EXCEEDED, static_cast<lua_Number>(lim->opened));
  __builtin_unreachable();
}

// The record is fetched again after the call, before lim is read: what the
// function called may have put another value in the registry, and the
// collector may have freed lim, even made a new record where it lay.
void call_on_budget(lua_State *L, int nargs, StateLimits *lim) {
  uint64_t serial = lim->serial;
  lim->lending++;
  int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
  bool kept = state_limits(L) == lim && lim->serial == serial;
  if (kept) lim->lending--;
  if (status != 0) lua_error(L);
  if (!kept) luaL_error(L, msg::MATCH_STATE_CHANGED);
}

// -- Entries past the frame's ------------------------------------------------------

void *grow_anchored(lua_State *L, int *slot, bool below_top, const void *old, size_t used,
                    size_t bytes) {
  luaL_checkstack(L, 2, msg::TOO_MANY_PENDING);
  void *grown = lua_newuserdata(L, bytes);
  std::memcpy(grown, old, used);
  if (*slot != 0) {
    lua_replace(L, *slot);
  } else if (below_top) {
    lua_insert(L, -2);
    *slot = lua_gettop(L) - 1;
  } else {
    *slot = lua_gettop(L);
  }
  return grown;
}

}  // namespace quarn
