// quarn.limits.memoize(t [, names]): the pattern P(t) with the calls of the
// named rules (every rule by default) marked for the machine to memoise
// (memo.h).  The rules lie in the program in the order in which the
// grammar's compilation visited t, from cell 2 on, each followed by its
// return: visiting t again in the same way gives each rule's cells.  A rule
// that holds a match-time capture, or calls a rule that does, is refused.
// Builds on objects (patterns, rule labels), the optimizer (jump chains),
// instructions and messages.  Tested by tests/memo_test.lua.
#include "memoize.h"

#include <cstring>

extern "C" {
#include <lauxlib.h>
}

#include "memo.h"
#include "messages.h"
#include "objects.h"
#include "optimizer.h"

namespace quarn {

// The stack slots of memoize's work, above its two arguments.
enum MemoizeSlot {
  PatternSlot = 3,  // P(t)
  KeysSlot,         // rule number (from 0) -> key
  NumbersSlot,      // key -> rule number
  FirstsSlot,       // userdata: the first cell of each rule, and one past the last
};

// The cells of the grammar's rules: firsts[k] to firsts[k + 1] - 1 (its
// return included).
struct GrammarRules {
  const Instruction *program;
  const int *firsts;
  int count;
};

// The rule whose cells hold `cell`, or -1 for cells 0 and 1 (the call of the
// initial rule and the jump to the end).
static int rule_holding(const GrammarRules *g, int cell) {
  int lo = 0, hi = g->count;  // firsts[lo] <= cell < firsts[hi] once inside
  if (cell < g->firsts[0] || cell >= g->firsts[g->count]) return -1;
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    if (g->firsts[mid] <= cell)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

// Whether the cells of rule k hold a match-time capture.
static bool holds_runtime(const GrammarRules *g, int k) {
  for (int i = g->firsts[k]; i < g->firsts[k + 1]; i += cell_count(g->program + i)) {
    const Instruction *p = g->program + i;
    if (p->code == ICloseRunTime || (iscapture(p) && captype(p) == Cruntime)) return true;
  }
  return false;
}

// Pushes the label of rule k ("rule 'name'").
static const char *push_rule_label(lua_State *L, int k) {
  luaL_checkstack(L, 3, msg::TOO_MANY_RULES);
  lua_rawgeti(L, KeysSlot, k);
  const char *label = rule_label(L, lua_gettop(L));
  lua_remove(L, -2);
  return label;
}

// Raises when rule r, or a rule it reaches by calls and jumps, holds a
// match-time capture.  seen and work have room for every rule.
static void refuse_runtime(lua_State *L, const GrammarRules *g, int r, uint8_t *seen, int *work) {
  std::memset(seen, 0, static_cast<size_t>(g->count));
  int top = 0;
  work[top++] = r;
  seen[r] = 1;
  while (top > 0) {
    int k = work[--top];
    if (holds_runtime(g, k)) {
      const char *label = push_rule_label(L, r);
      if (k == r) luaL_error(L, msg::MEMO_RUNTIME, label);
      luaL_error(L, msg::MEMO_RUNTIME_CALLED, label, push_rule_label(L, k));
    }
    for (int i = g->firsts[k]; i < g->firsts[k + 1]; i += cell_count(g->program + i)) {
      if (!hasprop(g->program + i, PJump)) continue;
      int to = rule_holding(g, dest(g->program, i));
      if (to >= 0 && !seen[to]) {
        seen[to] = 1;
        work[top++] = to;
      }
    }
  }
}

// Fills the rule tables from t (slot 1) as the compiler visited it; returns
// the number of rules.
static int collect_rules(lua_State *L) {
  int count = 0;
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    // The initial-rule entry is no rule (the same test as the compiler's).
    if (!(lua_tonumber(L, -2) == 1 && lua_isstring(L, -1))) count++;
    lua_pop(L, 1);
  }
  auto *firsts = static_cast<int *>(
      lua_newuserdata(L, (static_cast<size_t>(count) + 1) * sizeof(int)));  // FirstsSlot
  int k = 0, first = 2;
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    if (!(lua_tonumber(L, -2) == 1 && lua_isstring(L, -1))) {
      firsts[k] = first;
      first += pattern_cells(L, lua_gettop(L)) + 1;
      lua_pushvalue(L, -2);
      lua_rawseti(L, KeysSlot, k);
      lua_pushvalue(L, -2);
      lua_pushinteger(L, k);
      lua_rawset(L, NumbersSlot);
      k++;
    }
    lua_pop(L, 1);
  }
  firsts[count] = first;
  return count;
}

// Marks every call whose target is where rule k's calls lead (past the
// jumps its first cells may be).
static void mark_calls(Instruction *program, int n, const GrammarRules *g, int k) {
  int target = jump_chain_end(program, g->firsts[k]);
  for (int i = 0; i < n; i += cell_count(program + i))
    if (program[i].code == ICall && dest(program, i) == target) program[i].extra |= MEMOCALL;
}

int limits_memoize(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  lua_settop(L, 2);
  lua_pushvalue(L, 1);
  int n;
  Instruction *program = coerce_pattern(L, PatternSlot, &n);
  lua_newtable(L);  // KeysSlot
  lua_newtable(L);  // NumbersSlot
  int count = collect_rules(L);
  GrammarRules g = {program, static_cast<const int *>(lua_touserdata(L, FirstsSlot)), count};
  size_t rules = static_cast<size_t>(count);
  // The worklist first: a userdata is aligned for it, the bytes after it.
  auto *work = static_cast<int *>(lua_newuserdata(L, rules * sizeof(int) + rules));
  uint8_t *seen = reinterpret_cast<uint8_t *>(work + rules);
  // The chosen rules, all checked before any call is marked.
  uint8_t *chosen = static_cast<uint8_t *>(lua_newuserdata(L, rules));
  std::memset(chosen, lua_isnil(L, 2) ? 1 : 0, rules);
  if (!lua_isnil(L, 2)) {
    size_t names = lua_objlen(L, 2);
    for (size_t i = 1; i <= names; i++) {
      lua_rawgeti(L, 2, static_cast<int>(i));
      lua_pushvalue(L, -1);
      lua_rawget(L, NumbersSlot);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        const char *label = rule_label(L, lua_gettop(L));
        luaL_argerror(L, 2, lua_pushfstring(L, msg::MEMO_NO_RULE, label));
      }
      chosen[lua_tointeger(L, -1)] = 1;
      lua_pop(L, 2);
    }
  }
  for (int k = 0; k < count; k++)
    if (chosen[k]) refuse_runtime(L, &g, k, seen, work);
  for (int k = 0; k < count; k++)
    if (chosen[k]) mark_calls(program, n, &g, k);
  lua_settop(L, PatternSlot);
  return 1;
}

}  // namespace quarn
