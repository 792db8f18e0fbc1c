// The matching machine.  match prepares the subject and three working slots
// on the Lua stack and runs run_machine, a backtracking interpreter with a
// 400-entry stack in its frame (a state's own limit and budget, set with
// quarn.limits, run in copies of it that grow the stack into Lua userdata
// and count backtracks); capture instructions append records to a capture
// list that starts in match's own frame and doubles into Lua userdata.  It
// runs the operations of the pattern's execution annex, which stand for
// single cells or for whole sequences of them.  Builds on objects (patterns,
// rule labels), the annex and scans, the stack guard, the state's limits,
// the keys of the blocks it anchors, the capture list and capture
// evaluation (nested values for match-time captures).  Tested by tests/match_test.lua, tests/runtime_test.lua,
// tests/hostile_test.lua, tests/fastpath_test.lua, tests/limits_test.lua,
// tests/diff_test.lua, and the last two again against running the cells one
// by one in the plain build (make test-plain).
#include "machine.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

extern "C" {
#include <lauxlib.h>
}

#include "annex.h"
#include "evaluation.h"
#include "keys.h"
#include "memo.h"
#include "messages.h"
#include "objects.h"
#include "stack_guard.h"
#include "state_limits.h"

namespace quarn {

// -- The backtrack stack -----------------------------------------------------------

// The machine comes in three copies, so that a match pays only for the
// limits its state has set: DefaultRun holds MAXBACK entries, LimitedRun
// the state's number (lim->maxback), MeteredRun also counts its backtracks
// against lim's budget.  Two more run only for quarn.diagnose, under the
// state's limits: DiagnoseRun notes the failed tests, TraceRun reports the
// rules entered and left.  Both run the cells one by one (no fast
// operation), so that every test a cell makes is seen.
enum RunKind { DefaultRun, LimitedRun, MeteredRun, DiagnoseRun, TraceRun };

// The entries of one run: the frame's array first, then a userdata on the
// Lua stack when a script's state allows more than it holds.  max is how
// many the state's setting allows; end (the room so far) is never past it,
// and the fast paths bound their own pushes by it: a push they leave to
// the cells grows the room.  (No pointer is made past the room: the frame's
// array holds fewer entries than a setting may allow.)
struct BacktrackStack {
  BacktrackEntry *base;
  BacktrackEntry *end;
  size_t max;
  int slot;  // the userdata's Lua stack slot, 0 before it exists
};

// A push found the room full: raises at the limit, else moves the entries
// to twice the room (at most the limit) and returns the new top.
__attribute__((noinline)) static BacktrackEntry *more_entries(lua_State *L, BacktrackStack *bt,
                                                              BacktrackEntry *top) {
  size_t held = static_cast<size_t>(top - bt->base);
  size_t limit = bt->max;
  if (held >= limit) luaL_error(L, msg::TOO_MANY_PENDING);
  size_t room = 2 * held < limit ? 2 * held : limit;
  void *grown = grow_anchored(L, &bt->slot, false, bt->base, held * sizeof(BacktrackEntry),
                              room * sizeof(BacktrackEntry));
  bt->base = static_cast<BacktrackEntry *>(grown);
  bt->end = bt->base + room;
  return bt->base + held;
}

// The push of a run that found its room full: a DefaultRun is at its limit.
template <RunKind Kind>
static inline BacktrackEntry *full_stack(lua_State *L, BacktrackStack *bt, BacktrackEntry *top) {
  if constexpr (Kind == DefaultRun) {
    luaL_error(L, msg::TOO_MANY_PENDING);
    return top;
  } else {
    return more_entries(L, bt, top);
  }
}

// -- Match-time captures -----------------------------------------------------------

// Calls the function of the match-time capture closed at s, leaving its
// results on the stack; returns the number of records from its open record
// up to captop.  Sets *env to the environment table the call was made with
// (compared afterwards with no room on the stack: it may be full of results).  A match under a budget (lim not null) lends it to the
// matches the function runs.
static int call_runtime_capture(lua_State *L, Capture *capture, int captop, const char *o,
                                const char *s, int argtop, StateLimits *lim, const void **env) {
  const Capture *open = opening_record(capture + captop);
  quarn_assert(open->kind == Cruntime, "runtime capture expected");
  set_record(capture + captop, s, 0, Cclose, 1);
  CaptureCursor cs = {open, capture, L, argtop, o, 0, 0, 0};
  luaL_checkstack(L, RUNTIMESTACK, msg::TOO_MANY_RUNTIME);
  lua_rawgeti(L, env_slot(argtop), open->idx);
  lua_pushvalue(L, 2);
  lua_pushinteger(L, static_cast<lua_Integer>(s - o + 1));
  int m = push_nested(&cs, false);
  *env = lua_topointer(L, env_slot(argtop));
  if (lim != nullptr)
    call_on_budget(L, m + 2, lim);
  else
    lua_call(L, m + 2, LUA_MULTRET);
  return captop - static_cast<int>(open - capture);
}

// Where the match goes on after a match-time capture whose results start at
// base: the new position, or null when the capture fails (its results are
// then dropped).  On success the first result is removed and the others stay
// above it as the capture's values.
static const char *runtime_position(lua_State *L, int base, const char *o, const char *s,
                                    const char *e) {
  int64_t n = lua_isnumber(L, base) ? number_to_integer(L, base) : 0;
  if (n == 0) {
    if (!lua_toboolean(L, base)) {
      lua_settop(L, base - 1);
      return nullptr;
    }
    if (lua_type(L, base) != LUA_TBOOLEAN) luaL_error(L, msg::INVALID_POSITION);
    n = s - o + 1;
  }
  if (n < s - o + 1 || n > e - o + 1) luaL_error(L, msg::INVALID_POSITION);
  lua_remove(L, base);
  return o + (n - 1);
}

// -- What a run holds on the Lua stack ----------------------------------------------

// A function that the run calls (a match-time capture's, a trace's) can read
// and write every slot of match's frame below its own, through
// debug.getlocal and debug.setlocal: the pattern the run reads its program
// from, the subject, the capture list's slot, the environment table, the
// dispatch tables, the memo and the entries past the frame's.  Each is
// checked to be what the run put there when the function returns; another
// value ends the match with an error (a slot that only anchored a block
// might have let the collector free it).
// The userdata that holds the chains (dispatch tables, below).
static const void *tables_block(const DispatchChain *chains);

struct HeldSlots {
  const Instruction *program;
  size_t cells;
  const char *o;
  int argtop;
  const Capture *capture;
  const DispatchChain *chains;  // those of the dispatch tables, or null
  const MemoRun *memo;          // found above the working slots (its own slot may be gone)
  const BacktrackStack *bt;     // null in a default run
  const Diagnosis *dg;          // the diagnostic closure's record, or null
  const void *env;  // the environment table before the call, or null: then the pattern's
};

// The slot above the arguments that holds the memo m, or 0 (its record of
// its slot is not read: m may be freed).
static int memo_slot_of(lua_State *L, const MemoRun *m, int argtop) {
  for (int i = lua_gettop(L); i > argtop; i--)
    if (lua_touserdata(L, i) == m) return i;
  return 0;
}

static bool held_intact(lua_State *L, const HeldSlots *h) {
  if (lua_touserdata(L, 1) != h->program) return false;
  if (lua_type(L, 2) != LUA_TSTRING || lua_tostring(L, 2) != h->o) return false;
  if (annex_captures(h->program, h->cells)) {
    if (lua_touserdata(L, list_slot(h->argtop)) != h->capture) return false;
    if (h->env != nullptr) {
      if (lua_topointer(L, env_slot(h->argtop)) != h->env) return false;
    } else {
      luaL_checkstack(L, 1, msg::TOO_MANY_RUNTIME);
      lua_getfenv(L, 1);
      bool env = lua_rawequal(L, -1, env_slot(h->argtop)) != 0;
      lua_pop(L, 1);
      if (!env) return false;
    }
    if (h->chains != nullptr &&
        lua_touserdata(L, env_slot(h->argtop) + 1) != tables_block(h->chains))
      return false;
  }
  if (h->memo != nullptr) {
    luaL_checkstack(L, 2, msg::TOO_MANY_RUNTIME);
    if (!memo_intact(L, h->memo, memo_slot_of(L, h->memo, h->argtop))) return false;
  }
  if (h->bt != nullptr && h->bt->slot != 0 && lua_touserdata(L, h->bt->slot) != h->bt->base)
    return false;
  return h->dg == nullptr || lua_touserdata(L, lua_upvalueindex(2)) == h->dg;
}

__attribute__((noinline, cold)) static void check_held(lua_State *L, HeldSlots h) {
  if (!held_intact(L, &h)) luaL_error(L, msg::MATCH_STATE_CHANGED);
}

// -- Memoised calls ----------------------------------------------------------------

// The machine's state that a memoised call reads and changes; p is where the
// run goes on, null when it fails.
struct MemoCall {
  const char *s;
  const Instruction *p;
  BacktrackEntry *stack;
  BacktrackEntry *end;  // of the stack's room
  Capture *capture;
  int captop;
  int capacity;
  // What the run holds for the whole match: its memo (null until its first
  // memoised call), and what it was started with.
  MemoRun **memo;
  const Instruction *program;
  const char *o;
  BacktrackEntry *base;
  int argtop;
  BacktrackStack *bt;  // (null in a default run, whose stack never grows)
  StateLimits *lim;    // null unless the run counts backtracks
};

// A memoised call at m->p (memo.h), reached as a call, or again when the
// rule's entry was popped: by its return, or by a failure, which restored
// the position and the negated capture count.  Out of the machine's loop,
// which then pays nothing for it where no call is memoised.  Under a budget
// (lim not null) the failure's count at the entry is given back: the
// unmemoised run counts it at the entry below.
template <RunKind Kind>
__attribute__((noinline)) static void memo_call(lua_State *L, MemoCall *m) {
  const Instruction *program = m->program;
  const char *o = m->o;
  const Instruction *call = m->p, *rule = call + call->offset;
  uint32_t key = static_cast<uint32_t>(rule - program);
  size_t height = static_cast<size_t>(m->stack - m->base);
  size_t at = static_cast<size_t>(m->s - o);
  MemoRun *memo = *m->memo;
  if (m->captop < 0) {
    quarn_assert(memo_returning(memo, height), "a memoised call to fail back to");
    m->captop = ~m->captop;
    memo_leave(L, memo, key, at, MEMOFAILED, nullptr, 0);
    if (m->lim != nullptr) m->lim->left++;
    m->p = nullptr;
    return;
  }
  if (memo_returning(memo, height)) {
    const BacktrackEntry *entry = m->stack;
    int first = ~entry->capture_count;
    memo_leave(L, memo, key, static_cast<size_t>(entry->s - o), at, m->capture + first,
               static_cast<size_t>(m->captop - first));
    m->p = call + 1;
    return;
  }
  if (memo == nullptr) memo = *m->memo = open_memo(L);
  if (const MemoEntry *hit = memo_find(memo, key, at)) {
    if (hit->end == MEMOFAILED) {
      m->p = nullptr;
      return;
    }
    if (hit->count != 0)
      m->capture = memo_replay(L, memo, hit, m->capture, &m->captop, &m->capacity, m->argtop);
    m->s = o + hit->end;
    m->p = call + 1;
    return;
  }
  BacktrackEntry *stack = m->stack;
  if (stack == m->end) stack = full_stack<Kind>(L, m->bt, stack);
  memo_enter(L, memo, height);
  stack->s = m->s;
  stack->resume = call;
  stack->capture_count = ~m->captop;
  m->stack = stack + 1;
  m->p = rule;
}

// -- Diagnostic and traced runs ----------------------------------------------------

// The test noted as `entry` (Diagnosis::cells) failed at s (DiagnoseRun).
// Inside a predicate nothing is expected.
static void note_failure(Diagnosis *dg, int entry, const char *s) {
  if (dg->quiet_floor >= 0) return;
  if (dg->far == nullptr || s > dg->far) {
    dg->far = s;
    dg->count = 0;
  } else if (s < dg->far) {
    return;
  }
  for (int i = 0; i < dg->count; i++)
    if (dg->cells[i] == entry) return;
  if (dg->count < MAXEXPECTED) dg->cells[dg->count++] = entry;
}

// A predicate's entry at stack index `entry` was pushed (opens the quiet
// part, unless an outer predicate has) or the stack came down to `height`
// entries (closes it when its entry has gone).
static inline void open_quiet(Diagnosis *dg, const Instruction *p, int cell, ptrdiff_t entry) {
  if (p->code == IChoice && dg->quiet_floor < 0 && (dg->marks[cell] & MarkPredicate))
    dg->quiet_floor = static_cast<int>(entry);
}
static inline void close_quiet(Diagnosis *dg, ptrdiff_t height) {
  if (height <= dg->quiet_floor) dg->quiet_floor = -1;
}

// The name of the rule that starts at cell `at`, pushed, or nothing pushed
// and false when the rule has none (upvalue 3: names by first cell).
static bool push_rule_name(lua_State *L, ptrdiff_t at) {
  if (!lua_istable(L, lua_upvalueindex(3))) return false;
  lua_rawgeti(L, lua_upvalueindex(3), static_cast<int>(at));
  if (lua_isstring(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

// Calls the trace function (upvalue 4) with the event, the rule's name when
// pushed (else nil) and a position.  Under a budget (lim not null) the
// function's matches draw from the traced run's, as a match-time capture's.
static void trace_event(lua_State *L, const char *event, bool named, ptrdiff_t position,
                        StateLimits *lim) {
  luaL_checkstack(L, 4, msg::TOO_MANY_RUNTIME);
  int top = lua_gettop(L) - (named ? 1 : 0);
  lua_pushvalue(L, lua_upvalueindex(4));
  lua_pushstring(L, event);
  if (named)
    lua_pushvalue(L, -3);
  else
    lua_pushnil(L);
  lua_pushinteger(L, static_cast<lua_Integer>(position));
  if (lim != nullptr)
    call_on_budget(L, 3, lim);
  else
    lua_call(L, 3, 0);
  lua_settop(L, top);
}

// A call or a tail call reached the rule at `target` (TraceRun), which the
// marks say has a name: 1 when it was reported, else 0.
static int trace_enter(lua_State *L, const Instruction *program, const Instruction *target,
                       const char *o, const char *s, StateLimits *lim) {
  if (!push_rule_name(L, target - program)) return 0;
  trace_event(L, "enter", true, s - o + 1, lim);
  return 1;
}

// The named rules of a call entry leave: they matched up to s, or failed.
static void trace_leave(lua_State *L, int rules, const char *o, const char *s, StateLimits *lim) {
  for (int i = 0; i < rules; i++)
    trace_event(L, s ? "matched" : "failed", false, s ? s - o + 1 : 0, lim);
}

// A tail call enters a rule in the frame of the call below it: the rule
// leaves with the rules of that call entry (the top one: a tail call is the
// last thing of its rule, and leaves no choice of it pending).
static void trace_tail(lua_State *L, const Instruction *program, const Instruction *target,
                       const char *o, const char *s, BacktrackEntry *base, BacktrackEntry *top,
                       StateLimits *lim) {
  BacktrackEntry *call = top;
  while (call > base && call[-1].s != nullptr) call--;
  if (call == base) return;
  call[-1].capture_count += trace_enter(L, program, target, o, s, lim);
}

// -- The machine -------------------------------------------------------------------

// The machine dispatches on the operation that the annex gives each
// instruction (annex.h): its opcode, or a fast operation.  Under GCC and
// Clang each handler jumps straight to the next one through a label table;
// elsewhere one switch does the same.
#if defined(__GNUC__) && !defined(QUARN_SWITCH_DISPATCH)
#define QUARN_THREADED 1
#endif

// The operation at p: the annex's, or in a diagnostic run the cell's own.
#define OP_AT(p) (Diagnosed || Traced ? (p)->code : annex_at(p)->op)
// In a traced run, a jump, a test's jump or a failure that lands on the
// first cell of a named rule enters it (a call enters it in ICall): the cells
// before a rule's first end in the return of another, so nothing else runs
// into one.
#define TRACE_ENTRY()                                           \
  do {                                                          \
    if constexpr (Traced) {                                     \
      if (dg->marks[p - program] & MarkRule) goto traced_entry; \
    }                                                           \
  } while (0)

// clang-format off
#ifdef QUARN_THREADED
#define OP(name)      op_##name:
#define NEXT()        do { TRACE_ENTRY(); goto *labels[OP_AT(p)]; } while (0)
#define RUN_CELL()    goto *labels[p->code]
#define RUN_OP(name)  goto op_##name
#else
#define OP(name)      case name:
#define NEXT()        goto dispatch
#define RUN_CELL()    do { op = p->code; goto dispatch_op; } while (0)
#define RUN_OP(name)  do { op = name; goto dispatch_op; } while (0)
#endif
// clang-format on

// Whether the top entry stands at or behind the position s.  Every entry
// does, in every program the constructors build: a choice records the
// position, or the position before the check it was lifted over, which it
// follows at once (no entry moves in between); a partial commit records the
// position itself; failing and back commits return to an entry's position,
// and the entries below it stood at or behind that position when it was
// recorded; and nothing else moves backwards.  So a skipped round never
// meets a loop entry one byte ahead, whose partial commit would raise.
[[maybe_unused]] static inline bool entry_not_ahead(const BacktrackEntry *stack, const char *s) {
  return stack[-1].s == nullptr || stack[-1].s <= s;
}

// OSpanPlan: the end of the span at s of the set instruction p.  Most spans
// (blanks between tokens, the letters of a word) are short: their first
// bytes are looked at here, the rest goes to the scan.  Always inlined: the
// compiler's own choice changes with the number of copies of the machine.
__attribute__((always_inline)) static inline const char *span_at(const Instruction *p,
                                                                 const SetPlan *plan, const char *o,
                                                                 const char *s, const char *e) {
#ifdef QUARN_SPAN_STEP
  // (A span with this operation has a plan of ranges or none.)
  if (e - s >= SPANSTEP) {
    unsigned stops = span_step_stops(plan, s);
    return stops ? s + __builtin_ctz(stops) : span_plan(plan, charset_of(p), o, s + SPANSTEP, e);
  }
#endif
  const uint8_t *set = charset_of(p);
  const char *limit = e - s > SHORTSPAN ? s + SHORTSPAN : e;
  while (s < limit && in_bitmap(set, static_cast<unsigned char>(*s))) s++;
  if (s == limit && s < e) s = span_plan(plan, set, o, s, e);
  return s;
}

// OSkipTo and OSkipToEnd: the first byte from s on in the set of the test t.
// The skips between the words of text are short: their first bytes are
// looked at here, the rest goes to the scan.  Always inlined, as span_at.
__attribute__((always_inline)) static inline const char *skip_to_set(const Instruction *t,
                                                                     const SetPlan *plan,
                                                                     const char *o, const char *s,
                                                                     const char *e) {
  const uint8_t *set = charset_of(t);
  const char *limit = e - s > SHORTSPAN ? s + SHORTSPAN : e;
  while (s < limit && !in_bitmap(set, static_cast<unsigned char>(*s))) s++;
  if (s == limit && s < e) s = find_in_plan(plan, set, o, s, e);
  return s;
}

// What a run reads beside its program and its limits: a diagnostic run the
// record it keeps, any other run the dispatch tables of its program (null
// when its annex has no ODispatch; a diagnostic run runs the cells and reads
// none).  One argument for the two keeps the machine's call as cheap as it
// was before the tables.
template <RunKind Kind>
using RunAside =
    std::conditional_t<Kind == DiagnoseRun || Kind == TraceRun, Diagnosis *, const DispatchChain *>;

template <RunKind Kind>
static const char *run_machine(lua_State *L, const char *o, const char *start, const char *e,
                               const Instruction *program, size_t cells, Capture *capture,
                               int argtop, StateLimits *lim, RunAside<Kind> aside) {
  constexpr bool Diagnosed = Kind == DiagnoseRun;
  constexpr bool Traced = Kind == TraceRun;
  Diagnosis *dg = nullptr;
  const DispatchChain *chains = nullptr;
  if constexpr (Diagnosed || Traced)
    dg = aside;
  else
    chains = aside;
  // The diagnostic runs count backtracks when the state has a budget.  lim
  // is null only in the default run, which never reads it (Kind is known
  // when the run is compiled; cppcheck follows the null into every kind).
  // cppcheck-suppress nullPointer
  const bool metered = Kind == MeteredRun || ((Diagnosed || Traced) && lim->budget != 0);
  // cppcheck-suppress nullPointer
  const int maxback = Kind == DefaultRun ? MAXBACK : lim->maxback;
  BacktrackEntry frame_entries[MAXBACK];
  BacktrackStack bt = {frame_entries, frame_entries + (maxback < MAXBACK ? maxback : MAXBACK),
                       static_cast<size_t>(maxback), 0};
  // Where the entries begin, where their room ends and where the fast paths
  // stop pushing (the room's end: the cells grow it): in a DefaultRun,
  // fixed places of the frame.
  auto stack_base = [&] { return Kind == DefaultRun ? frame_entries : bt.base; };
  auto stack_end = [&] { return Kind == DefaultRun ? frame_entries + MAXBACK : bt.end; };
  auto stack_limit = [&] { return Kind == DefaultRun ? frame_entries + MAXBACK : bt.end; };
  BacktrackEntry *stack = stack_base();
  const Instruction *p = program;
  const AnnexEntry *annex = annex_of(program, cells);
  // The annex entry of a cell lies at a fixed distance from the cell.
  const ptrdiff_t to_annex =
      reinterpret_cast<const char *>(annex) - reinterpret_cast<const char *>(program);
  auto annex_at = [to_annex](const Instruction *at) {
    return reinterpret_cast<const AnnexEntry *>(reinterpret_cast<const char *>(at) + to_annex);
  };
  const char *s = start;
  const char *skip_to;      // where a skip loop's scan stopped
  MemoRun *memo = nullptr;  // made by the first memoised call (memo.h)
  // After a call into Lua: what the run holds is still there.  (No
  // reference to bt in a default run, whose bt then need not be in memory.)
#define CHECK_SLOTS(env)                                                                        \
  do {                                                                                          \
    if constexpr (Kind == DefaultRun)                                                           \
      check_held(L, {program, cells, o, argtop, capture, chains, memo, nullptr, nullptr, env}); \
    else                                                                                        \
      check_held(L, {program, cells, o, argtop, capture, chains, memo, &bt, dg, env});          \
  } while (0)
  int captop = 0;
  int capacity = static_cast<int>(INITCAPTURES);
  // The bottom entry: failing to it means every alternative failed.
  stack->s = s;
  stack->resume = nullptr;
  stack->capture_count = 0;
  stack++;
#ifdef QUARN_THREADED
  static const void *const labels[] = {
#define OPDEF(name, printed, properties) &&op_##name,
#include "opcodes.h"
#undef OPDEF
#define FASTDEF(name) &&op_##name,
#include "fastops.h"
#undef FASTDEF
  };
  static_assert(sizeof labels / sizeof labels[0] == NOPS, "a handler per operation");
  NEXT();
#else
  uint8_t op;
dispatch:
  TRACE_ENTRY();
  op = OP_AT(p);
dispatch_op:
  switch (op) {
#endif
  // The handlers as the dispatch lays them out: each under its label.
  // clang-format off
  OP(IAny)
    if (static_cast<size_t>(e - s) >= p->extra) {
      if constexpr (Diagnosed) {
        // Not the end: the IFail of "not any byte" follows.
        if (dg->marks[p - program] & MarkEndTest)
          note_failure(dg, -1 - static_cast<int>(p - program), s);
      }
      s += p->extra;
      p++;
      NEXT();
    }
    goto mismatch;
  OP(IChar)
    if (s < e && static_cast<unsigned char>(*s) == p->extra) {
      s++;
      p++;
      NEXT();
    }
    goto mismatch;
  OP(ISet)
    if (s < e && in_bitmap(charset_of(p), static_cast<unsigned char>(*s))) {
      s++;
      p += 1 + CHARSETCELLS;
      NEXT();
    }
    goto mismatch;
  OP(ISpan)
    s = span_bitmap(charset_of(p), s, e);
    p += 1 + CHARSETCELLS;
    NEXT();
  OP(IRet)
    quarn_assert(stack > stack_base() && (stack[-1].s == nullptr || stack[-1].capture_count < 0),
                 "return to a call entry");
    p = (--stack)->resume;
    if constexpr (Traced) {
      trace_leave(L, stack->capture_count, o, s, metered ? lim : nullptr);
      CHECK_SLOTS(nullptr);
    }
    NEXT();
  OP(IEnd) {
    quarn_assert(stack == stack_base() + 1, "end with one entry");
    set_record(capture + captop, nullptr, 0, Cclose, 0);
    return s;
  }
  OP(IChoice)
    if (stack == stack_end()) stack = full_stack<Kind>(L, &bt, stack);
    stack->s = s - p->extra;
    stack->resume = p + p->offset;
    stack->capture_count = captop;
    if constexpr (Diagnosed) open_quiet(dg, p, static_cast<int>(p - program), stack - stack_base());
    stack++;
    p++;
    NEXT();
  OP(IJmp)
    p += p->offset;
    NEXT();
  OP(ICall)
    if (stack == stack_end()) stack = full_stack<Kind>(L, &bt, stack);
    stack->s = nullptr;
    stack->resume = p + 1;
    stack++;
    p += p->offset;
    if constexpr (Traced) {
      stack[-1].capture_count = (dg->marks[p - program] & MarkRule)
                                     ? trace_enter(L, program, p, o, s, metered ? lim : nullptr)
                                     : 0;
      CHECK_SLOTS(nullptr);
      RUN_CELL();
    }
    NEXT();
  OP(IOpenCall) {
    // The pattern's own table: a program without captures runs without the
    // working slots.
    luaL_checkstack(L, 3, msg::OUTSIDE_GRAMMAR_NO_ROOM);
    lua_getfenv(L, 1);
    lua_rawgeti(L, -1, p->offset);
    const char *label = rule_label(L, lua_gettop(L));
    luaL_error(L, msg::OUTSIDE_GRAMMAR, label);
    return nullptr;
  }
  OP(ICommit)
    quarn_assert(stack > stack_base() && stack[-1].s, "commit a choice");
    stack--;
    if constexpr (Diagnosed) close_quiet(dg, stack - stack_base());
    p += p->offset;
    NEXT();
  OP(IPartialCommit)
    quarn_assert(stack > stack_base() && stack[-1].s, "commit a choice");
    // A loop's back edge reached with no progress since the entry was
    // pushed or last moved would repeat forever.  The constructors refuse
    // such bodies; only a match-time capture that accepts without
    // advancing gets here.
    if (p->offset < 0 && stack[-1].s == s) luaL_error(L, msg::EMPTY_LOOP);
    stack[-1].s = s;
    stack[-1].capture_count = captop;
    p += p->offset;
    NEXT();
  OP(IBackCommit)
    quarn_assert(stack > stack_base() && stack[-1].s, "commit a choice");
    s = (--stack)->s;
    if constexpr (Diagnosed) close_quiet(dg, stack - stack_base());
    p += p->offset;
    NEXT();
  OP(IFailTwice)
    quarn_assert(stack > stack_base(), "an entry to drop");
    stack--;
    goto fail;
  OP(IFail)
    goto fail;
  OP(IGiveup)
    quarn_assert(false, "giveup is never in a program");
    return nullptr;
  OP(IFunc) {
    NativeMatcher f = func_routine(p);
    quarn_assert(f != nullptr, "known native routine");
    const char *r = f(func_data(p), o, s, e);
    if (r == nullptr) goto fail;
    s = r;
    p += p->offset;
    NEXT();
  }
  OP(IFullCapture)
    set_record(capture + captop, s - capsize(p), p->offset, captype(p), capsize(p) + 1);
    goto pushed_capture;
  OP(IEmptyCapture)
  OP(IEmptyCaptureIdx)
    set_record(capture + captop, s - capsize(p), p->offset, captype(p), 1);
    goto pushed_capture;
  OP(IOpenCapture)
    set_record(capture + captop, s - capsize(p), p->offset, captype(p), 0);
    goto pushed_capture;
  OP(ICloseCapture) {
    const char *pos = s - capsize(p);
    Capture *last = capture + captop - 1;
    quarn_assert(captop > 0, "a record to close");
    if (is_open_record(last) && pos >= last->s && pos - last->s <= MAXCLOSEMERGE) {
      last->siz = static_cast<uint8_t>(pos - last->s + 1);
      p++;
      NEXT();
    }
    set_record(capture + captop, pos, p->offset, Cclose, 1);
    goto pushed_capture;
  }
  OP(ICloseRunTime) {
    int base = lua_gettop(L) + 1;
    const void *env;
    int k =
        call_runtime_capture(L, capture, captop, o, s, argtop, metered ? lim : nullptr, &env);
    CHECK_SLOTS(env);
    const char *r = runtime_position(L, base, o, s, e);
    if (r == nullptr) goto fail;
    s = r;
    captop -= k;
    int extra = lua_gettop(L) - base + 1;
    if (extra > 0) {
      int open_index = captop;
      captop += extra + 1;
      if (captop >= capacity) {
        size_t used = static_cast<size_t>(open_index) + 1;
        capture = grow_capture_list(L, capture, used, static_cast<size_t>(captop), argtop);
        capacity = 2 * captop;
      }
      add_runtime_captures(capture + open_index, s, extra, base);
    }
    p++;
    NEXT();
  }

  // -- Fast operations (annex.h) -------------------------------------------------
  // Each runs a sequence of cells in one step, or, where the step does not
  // apply, the cell it stands on (RUN_CELL).

  OP(OSpanAll)
    s = e;
    p += 1 + CHARSETCELLS;
    NEXT();
  OP(OSpanPlan)
    s = span_at(p, plan_of(annex_at(p)), o, s, e);
    p += 1 + CHARSETCELLS;
    NEXT();
  OP(OSpanTable)
    s = span_plan(plan_of(annex_at(p)), charset_of(p), o, s, e);
    p += 1 + CHARSETCELLS;
    NEXT();
  OP(OSkipStops1)
  OP(OSkipStops2)
  OP(OSkipStops3) {
    StopWords w;
    // A word's first byte pushes a choice in the cells: no word with a full
    // stack.
    skip_stop_words(p, annex_at(p), stack < stack_limit(), &w);
    skip_to = find_word(&w, o, s, e);
    goto skipped;
  }
  OP(OSkipSet) {
    const Instruction *f = program + skip_set_cell(annex_at(p));
    skip_to = span_plan(plan_of(annex_at(f)), charset_of(f), o, s, e);
    goto skipped;
  }
  OP(OSkipTo) {
    const Instruction *t = skip_to_plan_cell(p);
    skip_to = skip_to_set(t, plan_of(annex_at(t)), o, s, e);
    goto skipped;
  }
  OP(OSkipToEnd) {
    // The head then matches the byte there, spans and fails; at the end of
    // the subject it fails, and so does the consuming check.  Either way
    // the machine fails back to the entry the skipped rounds moved.
    const Instruction *t = skip_to_plan_cell(p);
    skip_to = skip_to_set(t, plan_of(annex_at(t)), o, s, e);
    if (skip_to == s) goto fail;
    quarn_assert(entry_not_ahead(stack, s), "no entry ahead of the position");
    stack[-1].s = skip_to;
    stack[-1].capture_count = captop;
    goto fail;
  }
  OP(OSkipToPlan) {
    // The stops are the test's set and more bytes, which only the plan
    // holds.  A byte of the test's own set is a stop byte: no skip.
    const Instruction *t = skip_to_plan_cell(p);
    if (s < e && in_bitmap(charset_of(t), static_cast<unsigned char>(*s))) RUN_CELL();
    skip_to = find_in_plan(plan_of(annex_at(t)), charset_of(t), o, s, e);
    goto skipped;
  }
  OP(OSetSpan) {
#ifdef QUARN_SPAN_STEP
    if (e - s >= SPANSTEP) {
      const Instruction *span = p + 1 + CHARSETCELLS;
      const SetPlan *plan = plan_of(annex_at(span));
      unsigned stops = span_step_stops(plan, s);
      if (stops & 1) goto mismatch;  // the set check's byte
      s = stops ? s + __builtin_ctz(stops) : span_plan(plan, charset_of(span), o, s + SPANSTEP, e);
      p = span + 1 + CHARSETCELLS;
      NEXT();
    }
#endif
    RUN_CELL();
  }
  OP(OSpanLoop) {
    // The rounds over the set's bytes end in a partial commit each, which
    // moves the loop's entry; at the byte after them the test fails.  Most
    // such loops (blanks between tokens, the characters of a string) meet
    // few bytes of their set at a time: the first is looked at here.
    const uint8_t *set = charset_of(p);
    if (s < e && in_bitmap(set, static_cast<unsigned char>(*s))) {
      quarn_assert(entry_not_ahead(stack, s), "no entry ahead of the position");
      s = span_plan(plan_of(annex_at(p)), set, o, s + 1, e);
      stack[-1].s = s;
      stack[-1].capture_count = captop;
    }
    p += p->offset;
    NEXT();
  }
  // The tail forms: a search rule's skipped rounds each end in its jump back
  // to the head, which moves no entry; the head then runs as usual.
  OP(OTailStops1)
  OP(OTailStops2)
  OP(OTailStops3) {
    StopWords w;
    skip_stop_words(p, annex_at(p), stack < stack_limit(), &w);
    s = find_word(&w, o, s, e);
    RUN_CELL();
  }
  OP(OTailSet) {
    const Instruction *f = program + skip_set_cell(annex_at(p));
    s = span_plan(plan_of(annex_at(f)), charset_of(f), o, s, e);
    RUN_CELL();
  }
  OP(OTailTo) {
    const Instruction *t = skip_to_plan_cell(p);
    s = skip_to_set(t, plan_of(annex_at(t)), o, s, e);
    RUN_CELL();
  }
  OP(OTailToPlan) {
    const Instruction *t = skip_to_plan_cell(p);
    if (s < e && in_bitmap(charset_of(t), static_cast<unsigned char>(*s))) RUN_CELL();
    s = find_in_plan(plan_of(annex_at(t)), charset_of(t), o, s, e);
    RUN_CELL();
  }
  OP(OChoiceCheck) {
    const AnnexEntry *a = annex_at(p);
    const Instruction *c = p + choice_check_offset(a);
    if (stack + 1 + choice_calls(a) <= stack_limit() && check_fails(c, s, e)) {
      p += p->offset;
      NEXT();
    }
    RUN_OP(IChoice);
  }
  OP(OMemoCall) {
#if defined(QUARN_THREADED) && !defined(__clang__)
    // Cold: the registers are then laid out for the other handlers (the
    // copies of the machine's state below cost the rest 1% otherwise).
    // GCC takes the attribute on a label; clang only on functions.
  memo_cold : __attribute__((cold, unused));
#endif
    // (A default run's stack never grows: its room need not be a struct in
    // memory.)
    MemoCall m = {s,       p,      stack,  stack_end(), capture,      captop,
                  capacity, &memo, program, o,         stack_base(), argtop,
                  Kind == DefaultRun ? nullptr : &bt, metered ? lim : nullptr};
    memo_call<Kind>(L, &m);
    s = m.s;
    stack = m.stack;
    capture = m.capture;
    captop = m.captop;
    capacity = m.capacity;
    if (m.p == nullptr) goto fail;
    p = m.p;
    NEXT();
  }
  OP(ODispatch) {
    // The elements before the first that may start with the next byte would
    // each fail on it having changed nothing.  A choice among them pushes
    // first: passing it needs the room its push would find (and a metered
    // run counts its failure, so runs it).
    const AnnexEntry *a = annex_at(p);
    quarn_assert(chains != nullptr, "the tables of a program with dispatches");
    const DispatchChain *chain = chains + dispatch_chain(a);
    unsigned b = s < e ? static_cast<unsigned char>(*s) : CHARSETCODES;
    int k = dispatch_place(a);
    uint32_t hits = chain->hits[b] >> k;
    if (hits & 1) RUN_CELL();
    uint32_t passed = hits != 0 ? (hits & (0u - hits)) - 1 : ~0u;
    if ((chain->choices >> k) & passed) {
      if (metered || stack >= stack_limit()) RUN_CELL();
    }
    int32_t to = chain->cell[hits != 0 ? k + __builtin_ctz(hits) : chain->count];
    if (to == DISPATCHFAIL) goto fail;
    p = program + to;
    if (hits != 0) RUN_CELL();
    NEXT();
  }
#ifndef QUARN_THREADED
  default:
    quarn_assert(false, "valid opcode");
    return nullptr;
  }
#endif
// clang-format on
traced_entry : __attribute__((unused));  // (reached only in a traced run)
if constexpr (Traced) {
  trace_tail(L, program, p, o, s, stack_base(), stack, metered ? lim : nullptr);
  CHECK_SLOTS(nullptr);
}
RUN_CELL();
skipped :
    // The rounds skipped end in a partial commit each, which moves the loop's
    // entry.  The first of them would refuse an entry standing one byte further
    // on, but none ever does (entry_not_ahead).
    quarn_assert(entry_not_ahead(stack, s), "no entry ahead of the position");
if (skip_to != s) {
  s = skip_to;
  stack[-1].s = s;
  stack[-1].capture_count = captop;
}
RUN_CELL();
mismatch :
    // A check that does not match: a test jumps, a plain check fails.
    if constexpr (Diagnosed) {
  // (A test whose failure is a predicate's success expects nothing.)
  if (!(dg->marks[p - program] & MarkQuietTest)) note_failure(dg, static_cast<int>(p - program), s);
}
if (p->offset != 0) {
  p += p->offset;
  NEXT();
}
goto fail;
pushed_capture : if (++captop >= capacity) {
  capture = grow_capture_list(L, capture, static_cast<size_t>(captop), static_cast<size_t>(captop),
                              argtop);
  capacity = 2 * captop;
}
p++;
NEXT();
fail : do {
  quarn_assert(stack > stack_base(), "an entry to fail to");
  stack--;
  if constexpr (Traced) {
    if (stack->s == nullptr) {
      trace_leave(L, stack->capture_count, o, nullptr, metered ? lim : nullptr);
      CHECK_SLOTS(nullptr);
    }
  }
}
while (stack->s == nullptr)
  ;
if constexpr (Diagnosed) close_quiet(dg, stack - stack_base());
if (stack == stack_base()) return nullptr;
// (A memoised call's entry is no backtrack: its call cell gives it back.)
if (metered && --lim->left < 0 && stack->capture_count >= 0) budget_exceeded(L, lim);
s = stack->s;
captop = stack->capture_count;
p = stack->resume;
NEXT();
}

#undef CHECK_SLOTS
#undef OP
#undef OP_AT
#undef TRACE_ENTRY
#undef NEXT
#undef RUN_CELL
#undef RUN_OP

// -- match ---------------------------------------------------------------------------

// The run of a state that has left the defaults: its stack limit, and its
// budget if it has one.
__attribute__((noinline)) static const char *run_with_limits(
    lua_State *L, const char *o, const char *start, const char *e, const Instruction *program,
    size_t cells, Capture *capture, int argtop, const DispatchChain *chains) {
  StateLimits *lim = state_limits(L);
  if (lim->budget == 0)
    return run_machine<LimitedRun>(L, o, start, e, program, cells, capture, argtop, lim, chains);
  open_budget(lim);
  return run_machine<MeteredRun>(L, o, start, e, program, cells, capture, argtop, lim, chains);
}

// The machine under the state's limits, which are read only once some
// state has set them: one flag costs a match nothing measurable, a look at
// the settings would (a small match runs some 350 instructions).
// A diagnostic run (Kind DiagnoseRun or TraceRun) always runs under them.
template <RunKind Kind>
static inline const char *run_match(lua_State *L, const char *o, const char *start, const char *e,
                                    const Instruction *program, size_t cells, Capture *capture,
                                    int argtop, const DispatchChain *chains, Diagnosis *dg) {
  if constexpr (Kind != DefaultRun) {
    StateLimits *lim = state_limits(L);
    if (lim->budget != 0) open_budget(lim);
    const char *r = run_machine<Kind>(L, o, start, e, program, cells, capture, argtop, lim, dg);
    dg->matched = r != nullptr;
    return r;
  }
  if (__builtin_expect(state_limits_set(), 0))
    return run_with_limits(L, o, start, e, program, cells, capture, argtop, chains);
  return run_machine<DefaultRun>(L, o, start, e, program, cells, capture, argtop, nullptr, chains);
}

// -- Dispatch tables ------------------------------------------------------------

// The userdata of a pattern's dispatch tables: a header, then the chains.
// The weak table of the registry that keeps it alive as long as the pattern
// is within reach of a script with the debug library, which can empty it or
// put any value in its place (even a userdata that the allocator placed
// where freed tables were).  So a run takes the userdata found there only
// when it is the block whose address the pattern holds and it bears the key
// that the library alone makes, from that pattern and that block, and
// keeps it on the Lua stack while it runs.
struct DispatchTables {
  uint64_t key;
  size_t count;  // chains
};

static_assert(sizeof(DispatchTables) % alignof(DispatchChain) == 0, "chains aligned after it");

static DispatchChain *chains_of(DispatchTables *t) {
  return reinterpret_cast<DispatchChain *>(t + 1);
}
static const DispatchChain *chains_of(const DispatchTables *t) {
  return reinterpret_cast<const DispatchChain *>(t + 1);
}
static const void *tables_block(const DispatchChain *chains) {
  return reinterpret_cast<const DispatchTables *>(chains) - 1;
}

constexpr size_t tables_bytes(size_t count) {
  return sizeof(DispatchTables) + count * sizeof(DispatchChain);
}

static uint64_t tables_key(const Instruction *program, const DispatchTables *t) {
  return block_key(program, t);
}

// The registry key of the weak table of tables, keyed by the patterns
// (which their tables do not refer to): its address.
static const char tables_registry_key = 0;

// Pushes the registry's table of tables, made on first use.
static void push_tables_registry(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(&tables_registry_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 4);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, const_cast<char *>(&tables_registry_key));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Makes the tables of the `count` chains of the pattern in slot 1 and
// pushes them, given to the pattern in the registry's table of tables at
// the top.  Only then, when nothing can raise any more, the pattern takes
// their address, and its annex the entries that read them.
static const DispatchTables *make_tables(lua_State *L, Instruction *program, size_t n,
                                         size_t count) {
  auto *t = static_cast<DispatchTables *>(lua_newuserdata(L, tables_bytes(count)));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, -2);
  lua_rawset(L, -4);
  t->key = tables_key(program, t);
  t->count = count;
  std::memcpy(dispatch_room(program, n), &t, sizeof t);
  build_dispatch(program, n, chains_of(t));
  return t;
}

// The value at idx as the tables of the pattern program (see
// DispatchTables), or null when it is not theirs.
static const DispatchTables *own_tables(lua_State *L, int idx, const Instruction *program,
                                        size_t n) {
  const void *held;
  std::memcpy(&held, dispatch_room(program, n), sizeof held);
  if (lua_type(L, idx) != LUA_TUSERDATA || lua_touserdata(L, idx) != held) return nullptr;
  const auto *t = static_cast<const DispatchTables *>(held);
  size_t bytes = lua_objlen(L, idx);
  if (bytes < sizeof *t || t->key != tables_key(program, t) || bytes != tables_bytes(t->count))
    return nullptr;
  return t;
}

// The chains of the pattern in slot 1, whose annex reads them: its tables,
// or new ones when the registry's table holds no tables of its own for it,
// pushed, to stay on the stack for the whole run.  So the run never reads
// tables that what it calls (a match-time capture that empties the
// registry's table, or that matches the same pattern and makes its tables
// again) lets the collector free.
__attribute__((noinline)) static const DispatchChain *anchor_tables(lua_State *L,
                                                                    Instruction *program,
                                                                    size_t n) {
  luaL_checkstack(L, 4, nullptr);
  push_tables_registry(L);
  lua_pushvalue(L, 1);
  lua_rawget(L, -2);
  const DispatchTables *t = own_tables(L, -1, program, n);
  if (t == nullptr) {
    lua_pop(L, 1);
    t = make_tables(L, program, n, build_dispatch(program, n, nullptr));
  }
  lua_remove(L, -2);
  return chains_of(t);
}

// The chains that a run of the pattern in slot 1 reads, anchored on the
// stack: none when its annex has no entry that reads them (the one test
// such patterns pay), nor for a diagnostic run, which runs the cells.
template <RunKind Kind>
static inline const DispatchChain *run_tables(lua_State *L, Instruction *program, size_t n) {
  if (Kind != DefaultRun || __builtin_expect(!annex_dispatch(program, n), 1)) return nullptr;
  return anchor_tables(L, program, n);
}

// Builds the annex of the pattern in slot 1, then the tables of its choice
// chains.  Should making them raise, the annex still holds every other
// operation and is complete without them.
__attribute__((noinline)) static void prepare_annex(lua_State *L, Instruction *program, size_t n) {
  build_annex(program, n);
  size_t count = build_dispatch(program, n, nullptr);
  if (count == 0) return;
  luaL_checkstack(L, 4, nullptr);
  push_tables_registry(L);
  make_tables(L, program, n, count);
  lua_pop(L, 2);
}

// 0-based starting index for init on a subject of length l.
static size_t start_index(int64_t init, size_t l) {
  if (init > 0) {
    uint64_t u = static_cast<uint64_t>(init);
    return u <= l ? static_cast<size_t>(u - 1) : l;
  }
  uint64_t back = 0 - static_cast<uint64_t>(init);
  return back <= l ? static_cast<size_t>(l - back) : 0;
}

// Whether the value in slot 1 is a pattern: a userdata with the metatable
// that match holds as its upvalue, laid out as a pattern.
static bool match_pattern(lua_State *L) {
  if (lua_touserdata(L, 1) == nullptr || !lua_getmetatable(L, 1)) return false;
  bool ours = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
  lua_pop(L, 1);
  return ours && has_pattern_layout(L, 1);
}

// The program of the value in slot 1 when match_program leaves it: a
// pattern's on its first match, whose annex it builds, or the program of
// another value, converted in place.
__attribute__((noinline)) static Instruction *other_program(lua_State *L, size_t *cells) {
  Instruction *program;
  if (match_pattern(L)) {
    program = static_cast<Instruction *>(lua_touserdata(L, 1));
    *cells = static_cast<size_t>(pattern_cells(L, 1));
  } else {
    int n;
    program = coerce_pattern(L, 1, &n);
    *cells = static_cast<size_t>(n);
  }
  if (!annex_built(program, *cells)) prepare_annex(L, program, *cells);
  return program;
}

// The program of the value in slot 1, its annex built; sets *cells.  Every
// match of a pattern but its first takes the way in line here, with no
// more calls than it needs.  A pattern is recognised by the metatable that
// match holds as its upvalue (a userdata given the metatable by
// debug.setmetatable is then refused by its size or terminator).  That
// metatable stays on the stack, just above the arguments, when the
// arguments are at least the pattern and the subject (*above is then set):
// taking it off again costs as much as a small match.  Always inlined, as
// in a match that had no other copies to share it with.
__attribute__((always_inline)) static inline Instruction *match_program(lua_State *L, int argtop,
                                                                        size_t *cells,
                                                                        bool *above) {
  auto *program = static_cast<Instruction *>(lua_touserdata(L, 1));
  if (program != nullptr && lua_getmetatable(L, 1)) {
    if (lua_rawequal(L, -1, lua_upvalueindex(1))) {
      size_t n = layout_cells(program, lua_objlen(L, 1));
      if (n <= MAXCELLS && annex_built(program, n)) {
        *cells = n;
        *above = argtop >= 2;
        if (!*above) lua_pop(L, 1);
        return program;
      }
    }
    lua_pop(L, 1);
  }
  *above = false;
  return other_program(L, cells);
}

// The subject in slot 2, as luaL_checklstring reads it, with the common case
// (a string) first.
static inline const char *match_subject(lua_State *L, size_t *l) {
  const char *o = lua_tolstring(L, 2, l);
  return o != nullptr ? o : luaL_checklstring(L, 2, l);
}

// match, as an ordinary run or as a diagnostic run (dg not null).  Always
// inlined: lib_match is then the function it was before diagnostic runs.
template <RunKind Kind>
__attribute__((always_inline)) static inline int match_with(lua_State *L, Diagnosis *dg) {
  bool counted = check_native_stack(L);
  Capture capture[INITCAPTURES];
  size_t n;
  int argtop = lua_gettop(L);
  bool above;
  Instruction *program = match_program(L, argtop, &n, &above);
  size_t l;
  const char *o = match_subject(L, &l);
  // No third argument: the default, without asking the stack.
  int64_t init = argtop >= 3 ? opt_integer(L, 3, 1) : 1;
  size_t i = start_index(init, l);
  if (!annex_captures(program, n)) {
    // Nothing to record and no Lua function to call: no working slots (the
    // metatable left above the arguments is not one), and the result is the
    // position or nil.
    const DispatchChain *chains = run_tables<Kind>(L, program, n);
    const char *r = run_match<Kind>(L, o, o + i, o + l, program, n, capture, argtop, chains, dg);
    if (r == nullptr)
      lua_pushnil(L);
    else
      lua_pushinteger(L, static_cast<lua_Integer>(r - o + 1));
    if (counted) leave_native_levels();
    return 1;
  }
  if (above) lua_settop(L, argtop);
  lua_pushnil(L);
  lua_pushlightuserdata(L, capture);
  lua_getfenv(L, 1);
  const DispatchChain *chains = run_tables<Kind>(L, program, n);
  const char *r = run_match<Kind>(L, o, o + i, o + l, program, n, capture, argtop, chains, dg);
  int results = 1;
  if (r == nullptr) {
    lua_pushnil(L);
  } else if (is_end_record(capture) && lua_gettop(L) == env_slot(argtop) + (chains != nullptr)) {
    // No record and nothing above the working slots (and the tables): the
    // position, pushed in the room every C function has.  (A list that grew
    // never has the end record first in the frame's array.)
    lua_pushinteger(L, static_cast<lua_Integer>(r - o + 1));
  } else {
    results = push_match_results(L, o, r, argtop);
  }
  if (counted) leave_native_levels();
  return results;
}

int lib_match(lua_State *L) { return match_with<DefaultRun>(L, nullptr); }

int diagnostic_match(lua_State *L) {
  Diagnosis *dg = static_cast<Diagnosis *>(lua_touserdata(L, lua_upvalueindex(2)));
  if (dg->started) luaL_error(L, msg::DIAGNOSTIC_RUN_OVER);
  dg->started = true;
  if (lua_isfunction(L, lua_upvalueindex(4))) return match_with<TraceRun>(L, dg);
  return match_with<DiagnoseRun>(L, dg);
}

}  // namespace quarn
