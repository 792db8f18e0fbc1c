// Grammars.  V makes a rule reference; a table of rules compiles into one
// program that calls the initial rule, with every rule ending in IRet and
// every reference turned into a call, or a jump when nothing follows it.
// Before references are resolved each rule is verified by a symbolic walk
// that runs the program as the machine would over an empty subject.
// Builds on objects, optimizer, the machine's backtrack entry and the
// state's limits.  Tested by tests/grammar_test.lua,
// tests/grammars_real_test.lua, tests/regressions_test.lua and
// tests/limits_test.lua.
#include "grammar.h"

#include <cstring>

#include "messages.h"
#include "objects.h"
#include "optimizer.h"
#include "state_limits.h"

namespace quarn {

// -- Rule references -------------------------------------------------------------------

int lib_V(lua_State *L) {
  if (lua_type(L, 1) <= LUA_TNIL) luaL_argerror(L, 1, msg::NON_NIL);
  Instruction *p = alloc_pattern(L, 1);
  int value = env_with_value(L, 1);
  put_instruction(p, IOpenCall, value, 0);
  return 1;
}

static int resolve_rule(lua_State *L, int postable, int index) {
  lua_getfenv(L, -1);
  lua_rawgeti(L, -1, index);
  lua_gettable(L, postable);
  int target = static_cast<int>(lua_tointeger(L, -1));
  if (target != 0) {
    lua_pop(L, 2);
    return target;
  }
  lua_rawgeti(L, -2, index);
  const char *label = rule_label(L, lua_gettop(L));
  luaL_error(L, msg::UNDEFINED_RULE, label);
  return 0;
}

// -- Verification ----------------------------------------------------------------------

static const char empty_subject[] = "";

static void raise_for_rule(lua_State *L, const char *fmt, int key) {
  const char *label = rule_label(L, key);
  luaL_error(L, fmt, label);
}

// One walk's pending stack.  An entry pushed for a rule reference is a rule
// frame: it remembers which rule it walks and the stack's high-water mark of
// the walk around it, so that when the rule returns or fails its outcome
// and the depth its own walk reached can be noted.
//
// The arrays are the frame's (a PendingFrame) until a state's limit
// (quarn.limits) lets a walk hold more; then they move to a userdata just
// under the top of the Lua stack, since the top is the grammar that
// resolve_rule reads, and the walk takes it off again when it ends.
struct PendingStack {
  BacktrackEntry *entries;
  int *rule;        // rule number of a rule frame, else -1
  int *outer_high;  // high before the rule frame was pushed
  int top;
  int high;   // most entries held at once since the frame began
  int room;   // entries the arrays hold
  int limit;  // entries the state lets the walk hold
  int slot;   // the userdata's stack slot, 0 before it exists
};

struct PendingFrame {
  BacktrackEntry entries[MAXBACK];
  int rule[MAXBACK];
  int outer_high[MAXBACK];
};

// Takes only the addresses of the frame's arrays: the walk writes each entry
// before it reads it.
static void init_pending(lua_State *L, PendingStack *ps, PendingFrame *frame) {
  // cppcheck-suppress ctuuninitvar
  ps->entries = frame->entries;
  ps->rule = frame->rule;
  ps->outer_high = frame->outer_high;
  ps->top = 0;
  ps->high = 0;
  ps->limit = pending_limit(L);
  ps->room = ps->limit < MAXBACK ? ps->limit : MAXBACK;
  ps->slot = 0;
}

// The arrays are full: raises at the limit, else doubles them (at most to
// the limit), the three in one userdata.
static void more_pending(lua_State *L, PendingStack *ps) {
  if (ps->top >= ps->limit) luaL_error(L, msg::TOO_MANY_PENDING);
  size_t room = 2 * static_cast<size_t>(ps->room);
  if (room > static_cast<size_t>(ps->limit)) room = static_cast<size_t>(ps->limit);
  size_t held = static_cast<size_t>(ps->top);
  size_t entry_bytes = room * sizeof(BacktrackEntry), int_bytes = room * sizeof(int);
  char *grown = static_cast<char *>(grow_anchored(
      L, &ps->slot, true, ps->entries, held * sizeof(BacktrackEntry), entry_bytes + 2 * int_bytes));
  int *rule = reinterpret_cast<int *>(grown + entry_bytes);
  int *outer_high = rule + room;
  std::memcpy(rule, ps->rule, held * sizeof(int));
  std::memcpy(outer_high, ps->outer_high, held * sizeof(int));
  ps->entries = reinterpret_cast<BacktrackEntry *>(grown);
  ps->rule = rule;
  ps->outer_high = outer_high;
  ps->room = static_cast<int>(room);
}

static void push_pending(lua_State *L, PendingStack *ps, const char *s, const Instruction *resume) {
  if (ps->top >= ps->room) more_pending(L, ps);
  BacktrackEntry *e = &ps->entries[ps->top];
  e->s = s;
  e->resume = resume;
  e->capture_count = 0;
  ps->rule[ps->top] = -1;
  ps->top++;
  if (ps->top > ps->high) ps->high = ps->top;
}

// The rule whose code starts at cell start (rules lie in increasing order).
static int rule_at(const VerifiedProgram *vp, int start) {
  int lo = 0, hi = vp->nrules - 1;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (vp->memo[mid].start < start)
      lo = mid + 1;
    else
      hi = mid;
  }
  quarn_assert(vp->memo[lo].start == start, "a reference lands on a rule");
  return lo;
}

// Pops the entry on top; a rule frame's outcome is noted on the way.
static const BacktrackEntry *pop_pending(VerifiedProgram *vp, PendingStack *ps, uint8_t outcome) {
  int i = --ps->top;
  int r = ps->rule[i];
  if (r >= 0) {
    RuleMemo *m = &vp->memo[r];
    m->walk = vp->walk;
    m->outcome = outcome;
    m->peak = ps->high - i;
    if (ps->outer_high[i] > ps->high) ps->high = ps->outer_high[i];
  }
  return &ps->entries[i];
}

// Runs the segment as the machine would over an empty subject: checks never
// match, so only paths that consume nothing are followed.  Predicates are
// taken as able to succeed (a failing body resumes at the predicate's IFail,
// which the walk passes over, or after it).  Returns 0 when a path reaches
// end, 1 when every path fails first.
//
// Within one walk, the walk of a rule from its start goes the same way
// wherever it is called from, because the subject stays empty.  Only two
// things about it depend on the caller: the pending entries below it, which
// may run out, and the references active around it, which left recursion is
// checked against.  So a rule that returned or failed without an error is
// not walked again when the entries it needed still fit: it returns or fails
// at once.  An active reference around it cannot meet a reference inside it
// either: then its first walk would have met that reference again and
// reported left recursion itself.  A choice of n rules each calling the next
// twice thus costs n walks, not 2^n.
static int walk_segment(lua_State *L, VerifiedProgram *vp, PendingStack &ps,
                        const Instruction *first, const Instruction *end, int key) {
  const Instruction *op = vp->op;
  int postable = vp->postable;
  vp->walk++;
  const Instruction *p = first;
  while (p != end) {
    switch (p->code) {
      case IAny:
      case IChar:
      case ISet:
        if (p->offset == 0) goto fail;
        p += p->offset;
        continue;
      case ISpan:
        p += 1 + CHARSETCELLS;
        continue;
      case IRet:
        quarn_assert(ps.top > 0, "a call to return from");
        p = pop_pending(vp, &ps, RuleReturns)->resume;
        continue;
      case IChoice:
        push_pending(L, &ps, empty_subject, p + p->offset);
        p++;
        continue;
      case IJmp:
        p += p->offset;
        continue;
      case ICall:
        push_pending(L, &ps, nullptr, p + 1);
        p += p->offset;
        continue;
      case IOpenCall: {
        if (postable == 0) goto fail;
        for (int i = 0; i < ps.top; i++)
          if (ps.entries[i].s == nullptr && ps.entries[i].resume == p + 1)
            raise_for_rule(L, msg::LEFT_RECURSIVE, key);
        push_pending(L, &ps, nullptr, p + 1);
        int target = resolve_rule(L, postable, p->offset);
        int r = rule_at(vp, target);
        int base = ps.top - 1;
        const RuleMemo *m = &vp->memo[r];
        if (m->walk == vp->walk && base + m->peak <= ps.limit) {
          ps.top--;
          if (base + m->peak > ps.high) ps.high = base + m->peak;
          if (m->outcome == RuleFails) goto fail;
          p++;
          continue;
        }
        ps.rule[base] = r;
        ps.outer_high[base] = ps.high;
        ps.high = ps.top;
        p = op + target;
        continue;
      }
      case ICommit:
      case IBackCommit:
        quarn_assert(ps.top > 0 && p->offset > 0, "a choice to commit");
        pop_pending(vp, &ps, RuleReturns);
        p += p->offset;
        continue;
      case IPartialCommit:
        quarn_assert(ps.top > 0, "a choice to commit");
        if (p->offset > 0) {
          p += p->offset;
        } else {
          pop_pending(vp, &ps, RuleReturns);
          p++;
        }
        continue;
      case IFailTwice:
        goto fail;
      case IFail:
        // The cell before may be the last data cell of a set whose byte
        // reads as IBackCommit: confirm that it begins an instruction.
        if (p != op && p[-1].code == IBackCommit &&
            starts_instruction(vp->starts, static_cast<int>(p - 1 - op))) {
          p++;
          continue;
        }
        goto fail;
      case IFunc: {
        NativeMatcher f = func_routine(p);
        quarn_assert(f != nullptr, "known native routine");
        if (f(func_data(p), empty_subject, empty_subject, empty_subject) == nullptr) goto fail;
        p += p->offset;
        continue;
      }
      case IFullCapture:
      case IEmptyCapture:
      case IEmptyCaptureIdx:
      case IOpenCapture:
      case ICloseCapture:
        p++;
        continue;
      case ICloseRunTime:
        goto fail;
      default:
        quarn_assert(false, "no end inside a walked segment");
        return 1;
    }
  fail:
    for (;;) {
      if (ps.top == 0) return 1;
      const BacktrackEntry *entry = pop_pending(vp, &ps, RuleFails);
      if (entry->s != nullptr) {
        p = entry->resume;
        break;
      }
    }
  }
  quarn_assert(ps.top == 0, "no pending entry at the end");
  return 0;
}

int verify_segment(lua_State *L, VerifiedProgram *vp, const Instruction *first,
                   const Instruction *end, int key) {
  PendingFrame frame;
  PendingStack ps;
  init_pending(L, &ps, &frame);
  int r = walk_segment(L, vp, ps, first, end, key);
  if (ps.slot != 0) lua_remove(L, ps.slot);
  return r;
}

static int verify_rule(lua_State *L, VerifiedProgram *vp, int start, int end, int key) {
  const Instruction *op = vp->op;
  int lastref = 0;
  for (int i = start; i < end; i += cell_count(op + i)) {
    if (op[i].code == IPartialCommit && op[i].offset < 0) {
      // The back edge of a loop whose body holds a rule reference: the
      // repetition could not see through it when it was built.
      int b = i + op[i].offset;
      if (b <= lastref && verify_segment(L, vp, op + b, op + i, key) == 0)
        raise_for_rule(L, msg::INFINITE_LOOP, key);
    } else if (op[i].code == IOpenCall) {
      lastref = i;
    }
  }
  quarn_assert(op[end - 1].code == IRet, "a rule ends in IRet");
  return verify_segment(L, vp, op + start, op + end - 1, key);
}

// -- Compilation -----------------------------------------------------------------------

// Cells of a rule's pattern with its terminator, which becomes its IRet.
static int rule_cells(lua_State *L, int idx) { return pattern_cells(L, idx) + 1; }

// Stack slots of a grammar compilation above the caller's top c: the table
// of rule positions, the initial rule's key, then a (pattern, key) pair per
// rule in the order lua_next gives them.
struct GrammarSlots {
  int top;       // the caller's top
  int postable;  // rule key -> cell where the rule starts
  int initial;   // key of the initial rule
  int nrules;
  int total;  // cells of the whole program
};

static int rule_pattern_slot(const GrammarSlots *g, int k) { return g->top + 2 * k + 1; }
static int rule_key_slot(const GrammarSlots *g, int k) { return g->top + 2 * k + 2; }

// Pushes every rule of the table at idx as a (pattern, key) pair, records
// its start in the position table and sums the cells of the program: cell 0
// calls the initial rule, cell 1 jumps to the end, the rules follow.
static void collect_rules(lua_State *L, int idx, GrammarSlots *g) {
  g->top = lua_gettop(L);
  g->postable = g->top + 1;
  g->initial = g->top + 2;
  lua_newtable(L);
  lua_pushinteger(L, 1);
  lua_pushnil(L);
  g->total = 2;
  g->nrules = 0;
  while (lua_next(L, idx) != 0) {
    if (lua_tonumber(L, -2) == 1 && lua_isstring(L, -1)) {
      lua_replace(L, g->initial);
      continue;
    }
    if (!is_pattern(L, -1) || !has_pattern_layout(L, -1)) luaL_error(L, msg::INVALID_FIELD);
    int len = rule_cells(L, -1);
    if (g->total >= static_cast<int>(MAXCELLS) + 2 - len) luaL_error(L, msg::GRAMMAR_TOO_LARGE);
    luaL_checkstack(L, RULESTACK, msg::TOO_MANY_RULES);
    lua_insert(L, -2);
    lua_pushvalue(L, -1);
    lua_pushvalue(L, -1);
    lua_pushinteger(L, g->total);
    lua_settable(L, g->postable);
    g->total += len;
    g->nrules++;
  }
  if (g->nrules == 0) luaL_argerror(L, idx, msg::EMPTY_GRAMMAR);
}

// Pushes the grammar's program with every rule copied in and ending in IRet,
// then verifies each rule.  References are still IOpenCall cells.
static Instruction *lay_out_and_verify(lua_State *L, const GrammarSlots *g) {
  // The rule notes live below the new pattern, which walks expect on top;
  // compile_grammar drops them with the other slots.
  size_t memo_bytes = static_cast<size_t>(g->nrules) * sizeof(RuleMemo);
  RuleMemo *memo = static_cast<RuleMemo *>(lua_newuserdata(L, memo_bytes));
  Instruction *op = alloc_pattern(L, static_cast<size_t>(g->total));
  // Cell 0 gets its call once the initial rule is known; until then it must
  // still read as a one-cell instruction for walks that step from cell 0.
  put_instruction(op, IFail, 0, 0);
  put_instruction(op + 1, IJmp, g->total - 1, 0);
  int pos = 2;
  for (int k = 1; k <= g->nrules; k++) {
    memo[k - 1].start = pos;
    memo[k - 1].walk = 0;
    int n = append_program(L, op + pos, rule_pattern_slot(g, k));
    put_instruction(op + pos + n, IRet, 0, 0);
    pos += n + 1;
  }
  // Marked once: every predicate of every walk asks about the cell before
  // its IFail.
  InstructionStarts starts;
  mark_instruction_starts(op, g->total, &starts);
  VerifiedProgram vp = {op, &starts, g->postable, memo, g->nrules, 0};
  pos = 2;
  for (int k = 1; k <= g->nrules; k++) {
    int next = pos + rule_cells(L, rule_pattern_slot(g, k));
    verify_rule(L, &vp, pos, next, rule_key_slot(g, k));
    pos = next;
  }
  return op;
}

// Points cell 0 at the initial rule and turns every reference into a call,
// or a jump when the rule returns right after it.
static void resolve_references(lua_State *L, Instruction *op, const GrammarSlots *g) {
  lua_pushvalue(L, g->initial);
  lua_gettable(L, g->postable);
  int start = static_cast<int>(lua_tonumber(L, -1));
  lua_pop(L, 1);
  if (start == 0) luaL_error(L, msg::NO_INITIAL_RULE);
  put_instruction(op, ICall, start, 0);
  for (int i = 0; i < g->total; i += cell_count(op + i)) {
    if (op[i].code != IOpenCall) continue;
    int target = resolve_rule(L, g->postable, op[i].offset);
    bool tail = op[jump_chain_end(op, i + 1)].code == IRet;
    op[i].code = tail ? IJmp : ICall;
    op[i].offset = static_cast<int16_t>(target - i);
  }
}

Instruction *compile_grammar(lua_State *L, int idx) {
  GrammarSlots g;
  collect_rules(L, idx, &g);
  Instruction *op = lay_out_and_verify(L, &g);
  resolve_references(L, op, &g);
  thread_jumps(op);
  lua_replace(L, idx);
  lua_settop(L, g.top);
  return static_cast<Instruction *>(lua_touserdata(L, idx));
}

}  // namespace quarn
