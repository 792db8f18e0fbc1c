// The matching machine.  match prepares the subject and three working slots
// on the Lua stack and runs run_machine, a backtracking interpreter with a
// fixed 400-entry stack; capture instructions append records to a capture
// list that starts in match's own frame and doubles into Lua userdata.  It
// runs the operations of the pattern's execution annex, which stand for
// single cells or for whole sequences of them.  Builds on objects (patterns,
// rule labels), the annex and scans, the stack guard and captures (nested
// values for match-time captures).  Tested by tests/match_test.lua,
// tests/runtime_test.lua, tests/hostile_test.lua, tests/fastpath_test.lua
// and, against running the cells one by one, tests/diff_test.lua.
#include "machine.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <lauxlib.h>
}

#include "annex.h"
#include "captures.h"
#include "messages.h"
#include "objects.h"
#include "stack_guard.h"

namespace quarn {

// -- Capture list ------------------------------------------------------------------

// Moves the list to a userdata with room for twice `needed` records, copying
// the `used` records that hold data.
static Capture *grow_capture_list(lua_State *L, const Capture *list,
                                  size_t used, size_t needed, int argtop) {
  if (needed >= MAXCAPTURES) luaL_error(L, msg::TOO_MANY_CAPTURES);
  // A match-time capture may just have filled the stack with its results.
  luaL_checkstack(L, 1, msg::TOO_MANY_CAPTURES);
  size_t bytes = 2 * needed * sizeof(Capture);
  Capture *grown = static_cast<Capture *>(lua_newuserdata(L, bytes));
  std::memcpy(grown, list, used * sizeof(Capture));
  lua_replace(L, list_slot(argtop));
  return grown;
}

// -- Match-time captures -----------------------------------------------------------

// Calls the function of the match-time capture closed at s, leaving its
// results on the stack; returns the number of records from its open record
// up to captop.
static int call_runtime_capture(lua_State *L, Capture *capture, int captop,
                                const char *o, const char *s, int argtop) {
  const Capture *open = opening_record(capture + captop);
  quarn_assert(open->kind == Cruntime, "runtime capture expected");
  set_record(capture + captop, s, 0, Cclose, 1);
  CaptureCursor cs = {open, capture, L, argtop, o, 0, 0, 0};
  luaL_checkstack(L, RUNTIMESTACK, msg::TOO_MANY_RUNTIME);
  lua_rawgeti(L, env_slot(argtop), open->idx);
  lua_pushvalue(L, 2);
  lua_pushinteger(L, static_cast<lua_Integer>(s - o + 1));
  int m = push_nested(&cs, false);
  lua_call(L, m + 2, LUA_MULTRET);
  return captop - static_cast<int>(open - capture);
}

// Where the match goes on after a match-time capture whose results start at
// base: the new position, or null when the capture fails (its results are
// then dropped).  On success the first result is removed and the others stay
// above it as the capture's values.
static const char *runtime_position(lua_State *L, int base, const char *o,
                                    const char *s, const char *e) {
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

// Records the extra values of a match-time capture, which sit in the Lua
// stack from slot first_slot, as runtime records closed by one close record.
static void add_runtime_captures(Capture *base_record, const char *s,
                                 int extra, int first_slot) {
  base_record->idx = static_cast<int16_t>(first_slot);
  for (int i = 1; i < extra; i++) set_record(base_record + i, s, first_slot + i, Cruntime, 1);
  set_record(base_record + extra, s, 0, Cclose, 1);
}

// -- The machine -------------------------------------------------------------------

// The machine dispatches on the operation that the annex gives each
// instruction (annex.h): its opcode, or a fast operation.  Under GCC and
// Clang each handler jumps straight to the next one through a label table;
// elsewhere one switch does the same.
#if defined(__GNUC__) && !defined(QUARN_SWITCH_DISPATCH)
#define QUARN_THREADED 1
#endif

#ifdef QUARN_THREADED
#define OP(name) op_##name:
#define NEXT() goto *labels[annex_at(p)->op]
#define RUN_CELL() goto *labels[p->code]
#define RUN_OP(name) goto op_##name
#else
#define OP(name) case name:
#define NEXT() goto dispatch
#define RUN_CELL()  \
  do {              \
    op = p->code;   \
    goto dispatch_op; \
  } while (0)
#define RUN_OP(name) \
  do {               \
    op = name;       \
    goto dispatch_op; \
  } while (0)
#endif

// Whether the plain check c fails at s.
static inline bool check_fails(const Instruction *c, const char *s, const char *e) {
  switch (c->code) {
    case IAny: return static_cast<size_t>(e - s) < c->extra;
    case IChar: return s >= e || static_cast<unsigned char>(*s) != c->extra;
    default: return s >= e || !charset_has(charset_of(c), static_cast<unsigned char>(*s));
  }
}

// The bytes that must follow the stop bytes of a skip loop headed by the
// choice `head` (annex.cpp) for them to count.  The first check of the
// chain that takes a stop byte b decides: when it is a one-byte check
// followed by plain one-byte checks, b without those bytes after it (or too
// near the end for them) fails the branch back to the head's entry, and when
// the head's alternative takes b that is one more skipped round.
static void choice_stop_words(const Instruction *head, StopWords *w) {
  const Instruction *f = head + head->offset;
  unsigned seen = 0;
  for (const Instruction *t = skip_chain(head); t->code == IChar; t += t->offset) {
    for (int i = 0; i < w->count; i++) {
      if (w->stops[i] != t->extra || (seen & (1u << i))) continue;
      seen |= 1u << i;
      const char b = static_cast<char>(t->extra);
      if (t[1].code != IChar || t[1].offset != 0 || check_fails(f, &b, &b + 1)) continue;
      w->follow[i] = 1;
      w->next[i][0] = t[1].extra;
      if (t[2].code == IChar && t[2].offset == 0) {
        w->follow[i] = 2;
        w->next[i][1] = t[2].extra;
      }
    }
    if (!istest(t)) break;
  }
}

static const char *run_machine(lua_State *L, const char *o, const char *start,
                               const char *e, const Instruction *program,
                               size_t cells, Capture *capture, int argtop) {
  BacktrackEntry stackbase[MAXBACK];
  BacktrackEntry *stack = stackbase;
  const Instruction *p = program;
  const AnnexEntry *annex = annex_of(program, cells);
  // The annex entry of a cell lies at a fixed distance from the cell.
  const ptrdiff_t to_annex = reinterpret_cast<const char *>(annex) -
                             reinterpret_cast<const char *>(program);
  auto annex_at = [to_annex](const Instruction *at) {
    return reinterpret_cast<const AnnexEntry *>(reinterpret_cast<const char *>(at) + to_annex);
  };
  const char *s = start;
  const char *skip_to;  // where a skip loop's scan stopped
  int captop = 0;
  int capacity = static_cast<int>(INITCAPTURES);
  // The bottom entry: failing to it means every alternative failed.
  stack->s = s;
  stack->resume = nullptr;
  stack->capture_count = 0;
  stack++;
#ifdef QUARN_THREADED
  static const void *const labels[NOPS] = {
      &&op_IAny, &&op_IChar, &&op_ISet, &&op_ISpan, &&op_IRet, &&op_IEnd,
      &&op_IChoice, &&op_IJmp, &&op_ICall, &&op_IOpenCall, &&op_ICommit,
      &&op_IPartialCommit, &&op_IBackCommit, &&op_IFailTwice, &&op_IFail,
      &&op_IGiveup, &&op_IFunc, &&op_IFullCapture, &&op_IEmptyCapture,
      &&op_IEmptyCaptureIdx, &&op_IOpenCapture, &&op_ICloseCapture,
      &&op_ICloseRunTime, &&op_OSpanAll, &&op_OSpanPlan, &&op_OSkipStops1,
      &&op_OSkipStops2, &&op_OSkipStops3, &&op_OSkipSet, &&op_OSkipTo, &&op_OSkipToEnd,
      &&op_OSkipToPlan,
      &&op_OSetSpan, &&op_OChoiceCheck,
  };
  NEXT();
#else
  uint8_t op;
dispatch:
  op = annex_at(p)->op;
dispatch_op:
  switch (op) {
#endif
  OP(IEnd) {
    quarn_assert(stack == stackbase + 1, "end with one entry");
    set_record(capture + captop, nullptr, 0, Cclose, 0);
    return s;
  }
  OP(IGiveup)
    quarn_assert(false, "giveup is never in a program");
    return nullptr;
  OP(IRet)
    quarn_assert(stack > stackbase && stack[-1].s == nullptr, "return to a call entry");
    p = (--stack)->resume;
    NEXT();
  OP(IAny)
    if (static_cast<size_t>(e - s) >= p->extra) {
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
  OP(OSpanAll)
    s = e;
    p += 1 + CHARSETCELLS;
    NEXT();
  OP(OSpanPlan) {
#ifdef QUARN_SPAN_STEP
    // (A span with this operation has a plan of ranges or none.)
    if (e - s >= SPANSTEP) {
      const SetPlan *plan = plan_of(annex_at(p));
      unsigned stops = span_step_stops(plan, s);
      s = stops ? s + __builtin_ctz(stops) : span_plan(plan, charset_of(p), o, s + SPANSTEP, e);
      p += 1 + CHARSETCELLS;
      NEXT();
    }
#endif
    // Most spans (blanks between tokens, the letters of a word) are short:
    // their first bytes are looked at here, the rest goes to the scan.
    const uint8_t *set = charset_of(p);
    const char *limit = e - s > SHORTSPAN ? s + SHORTSPAN : e;
    while (s < limit && in_bitmap(set, static_cast<unsigned char>(*s))) s++;
    if (s == limit && s < e) s = span_plan(plan_of(annex_at(p)), set, o, s, e);
    p += 1 + CHARSETCELLS;
    NEXT();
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
  OP(OSkipStops1)
  OP(OSkipStops2)
  OP(OSkipStops3) {
    const AnnexEntry *a = annex_at(p);
    StopWords w;
    w.count = a->op - OSkipStops1 + 1;
    for (int i = 0; i < w.count; i++) {
      w.stops[i] = a->data[i];
      w.follow[i] = 0;
    }
    if (p->code == IChoice) {
      choice_stop_words(p, &w);
    } else if (stack < stackbase + MAXBACK) {
      // A stop byte starting a word whose next bytes are not there is one
      // more skipped round (annex.cpp), unless the choice that the word's
      // first byte pushes would overflow the stack.  The marks are on the
      // choices after the tests of the head's chain.
      unsigned seen = 0;
      for (const Instruction *t = p; istest(t); t += t->offset) {
        if (t->code != IChar) break;
        for (int i = 0; i < w.count; i++) {
          if (w.stops[i] != t->extra || (seen & (1u << i))) continue;
          seen |= 1u << i;
          const AnnexEntry *mark = annex_at(t + 1);
          if (t[1].code == IChoice && t[1].extra == 1 && mark->data[0] != 0) {
            w.follow[i] = mark->data[0];
            w.next[i][0] = mark->data[1];
            w.next[i][1] = mark->data[2];
          }
        }
      }
    }
    skip_to = find_word(&w, o, s, e);
    goto skipped;
  }
  OP(OSkipSet) {
    const Instruction *f = program + skip_set_cell(annex_at(p));
    skip_to = span_plan(plan_of(annex_at(f)), charset_of(f), o, s, e);
    goto skipped;
  }
  OP(OSkipTo)
  OP(OSkipToEnd) {
    // The skips between the words of text are short: their first bytes are
    // looked at here, the rest goes to the scan.
    const Instruction *t = skip_to_plan_cell(p);
    const uint8_t *set = charset_of(t);
    const char *limit = e - s > SHORTSPAN ? s + SHORTSPAN : e;
    skip_to = s;
    while (skip_to < limit && !in_bitmap(set, static_cast<unsigned char>(*skip_to))) skip_to++;
    if (skip_to == limit && skip_to < e)
      skip_to = find_in_plan(plan_of(annex_at(t)), set, o, skip_to, e);
    if (annex_at(p)->op == OSkipTo) goto skipped;
    // The head then matches the byte there, spans and fails; at the end of
    // the subject it fails, and so does the consuming check.  Either way
    // the machine fails back to the entry the skipped rounds moved.
    if (skip_to == s) goto fail;
    if (stack[-1].s == s + 1) RUN_CELL();  // the first round raises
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
  OP(IFunc) {
    NativeMatcher f = func_routine(p);
    quarn_assert(f != nullptr, "known native routine");
    const char *r = f(func_data(p), o, s, e);
    if (r == nullptr) goto fail;
    s = r;
    p += p->offset;
    NEXT();
  }
  OP(IJmp)
    p += p->offset;
    NEXT();
  OP(OChoiceCheck) {
    const AnnexEntry *a = annex_at(p);
    const Instruction *c = p + choice_check_offset(a);
    if (stack + 1 + choice_calls(a) <= stackbase + MAXBACK && check_fails(c, s, e)) {
      p += p->offset;
      NEXT();
    }
    RUN_OP(IChoice);
  }
  OP(IChoice)
    if (stack == stackbase + MAXBACK) luaL_error(L, msg::TOO_MANY_PENDING);
    stack->s = s - p->extra;
    stack->resume = p + p->offset;
    stack->capture_count = captop;
    stack++;
    p++;
    NEXT();
  OP(ICall)
    if (stack == stackbase + MAXBACK) luaL_error(L, msg::TOO_MANY_PENDING);
    stack->s = nullptr;
    stack->resume = p + 1;
    stack++;
    p += p->offset;
    NEXT();
  OP(ICommit)
    quarn_assert(stack > stackbase && stack[-1].s, "commit a choice");
    stack--;
    p += p->offset;
    NEXT();
  OP(IPartialCommit)
    quarn_assert(stack > stackbase && stack[-1].s, "commit a choice");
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
    quarn_assert(stack > stackbase && stack[-1].s, "commit a choice");
    s = (--stack)->s;
    p += p->offset;
    NEXT();
  OP(IFailTwice)
    quarn_assert(stack > stackbase, "an entry to drop");
    stack--;
    goto fail;
  OP(IFail)
    goto fail;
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
    int k = call_runtime_capture(L, capture, captop, o, s, argtop);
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
#ifndef QUARN_THREADED
  default:
    quarn_assert(false, "valid opcode");
    return nullptr;
  }
#endif
skipped:
  // The rounds skipped end in a partial commit each, which moves the loop's
  // entry; the first of them would refuse an entry that already stands one
  // byte further on, so that case runs the cells.
  if (skip_to != s && stack[-1].s != s + 1) {
    s = skip_to;
    stack[-1].s = s;
    stack[-1].capture_count = captop;
  }
  RUN_CELL();
mismatch:
  // A check that does not match: a test jumps, a plain check fails.
  if (p->offset != 0) {
    p += p->offset;
    NEXT();
  }
  goto fail;
pushed_capture:
  if (++captop >= capacity) {
    capture = grow_capture_list(L, capture, static_cast<size_t>(captop),
                                static_cast<size_t>(captop), argtop);
    capacity = 2 * captop;
  }
  p++;
  NEXT();
fail:
  do {
    quarn_assert(stack > stackbase, "an entry to fail to");
    stack--;
  } while (stack->s == nullptr);
  if (stack == stackbase) return nullptr;
  s = stack->s;
  captop = stack->capture_count;
  p = stack->resume;
  NEXT();
}

#undef OP
#undef NEXT
#undef RUN_CELL
#undef RUN_OP

// -- match ---------------------------------------------------------------------------

// 0-based starting index for init on a subject of length l.
static size_t start_index(int64_t init, size_t l) {
  if (init > 0) {
    uint64_t u = static_cast<uint64_t>(init);
    return u <= l ? static_cast<size_t>(u - 1) : l;
  }
  uint64_t back = 0 - static_cast<uint64_t>(init);
  return back <= l ? static_cast<size_t>(l - back) : 0;
}

// The program of the pattern in slot 1, converting another value in place;
// sets *cells.  A pattern is recognised by the metatable that match holds as
// its upvalue.  That metatable stays on the stack, just above the arguments,
// when the arguments are at least the pattern and the subject (*above is
// then set): taking it off again costs as much as a small match.
static Instruction *match_program(lua_State *L, int argtop, size_t *cells, bool *above) {
  void *ud = lua_touserdata(L, 1);
  *above = false;
  if (ud != nullptr && lua_getmetatable(L, 1)) {
    bool pattern = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
    if (pattern && argtop >= 2) {
      *above = true;
    } else {
      lua_pop(L, 1);
    }
    if (pattern) {
      *cells = pattern_cells_of(lua_objlen(L, 1));
      return static_cast<Instruction *>(ud);
    }
  }
  int n;
  Instruction *program = coerce_pattern(L, 1, &n);
  *cells = static_cast<size_t>(n);
  return program;
}

// The subject in slot 2, as luaL_checklstring reads it, with the common case
// (a string) first.
static inline const char *match_subject(lua_State *L, size_t *l) {
  const char *o = lua_tolstring(L, 2, l);
  return o != nullptr ? o : luaL_checklstring(L, 2, l);
}

int lib_match(lua_State *L) {
  bool counted = check_native_stack(L);
  Capture capture[INITCAPTURES];
  size_t n;
  int argtop = lua_gettop(L);
  bool above;
  Instruction *program = match_program(L, argtop, &n, &above);
  if (!annex_built(program, n)) build_annex(program, n);
  size_t l;
  const char *o = match_subject(L, &l);
  // No third argument: the default, without asking the stack.
  int64_t init = argtop >= 3 ? opt_integer(L, 3, 1) : 1;
  size_t i = start_index(init, l);
  if (!annex_captures(program, n)) {
    // Nothing to record and no Lua function to call: no working slots (the
    // metatable left above the arguments is not one), and the result is the
    // position or nil.
    const char *r = run_machine(L, o, o + i, o + l, program, n, capture, argtop);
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
  const char *r = run_machine(L, o, o + i, o + l, program, n, capture, argtop);
  int results = 1;
  if (r == nullptr) {
    lua_pushnil(L);
  } else if (is_end_record(capture) && lua_gettop(L) == env_slot(argtop)) {
    // No record and nothing above the working slots: the position, pushed in
    // the room every C function has.  (A list that grew never has the end
    // record first in the frame's array.)
    lua_pushinteger(L, static_cast<lua_Integer>(r - o + 1));
  } else {
    results = push_match_results(L, o, r, argtop);
  }
  if (counted) leave_native_levels();
  return results;
}

}  // namespace quarn
