// Capture evaluation: after a successful match the capture list is walked
// once, recursively along the nesting of captures, and turned into Lua
// values.  String and substitution captures build their text in a small
// buffer of their frame that moves to a userdata when it outgrows it, so a
// level of nesting costs a few hundred bytes of native stack.  Builds on the
// capture list, messages and the stack guard.  Tested by
// tests/captures_test.lua, tests/capture_strings_test.lua,
// tests/capture_tables_test.lua and tests/runtime_test.lua.
#include "evaluation.h"

#include <cfloat>
#include <clocale>
#include <cstring>

extern "C" {
#include <lauxlib.h>
}

#include "instructions.h"
#include "messages.h"
#include "stack_guard.h"

namespace quarn {

// -- Evaluation helpers ----------------------------------------------------------------

static int push_capture_kind(CaptureCursor *cs);

// Room on the Lua stack is asked for in batches: most captures find the
// room made for an earlier one and spend a comparison.  When a batch is
// refused, the exact request decides, so that "too many captures" comes at
// the very value where a check of each capture would raise it.  Room once
// made stays: Lua never shrinks a stack below a C frame's reserved top.
// Batches start once values pile up above the working slots: below that,
// requests are exact, so that a match whose captures yield no value (the
// stack rising only by a function and its arguments) grows no stack (it
// may be a coroutine's small one) and so allocates nothing.
constexpr int STACKBATCH = 40;
// Values above the working slots from which room is asked for in batches.
constexpr int BATCHFROM = STACKBATCH / 2;

static void reserve_slots(CaptureCursor *cs, int top, int n) {
  if (top >= env_slot(cs->argtop) + BATCHFROM && lua_checkstack(cs->L, STACKBATCH)) {
    cs->stack_ready = top + STACKBATCH;
  } else {
    luaL_checkstack(cs->L, n, msg::TOO_MANY_CAPTURES);
    cs->stack_ready = top + n;
  }
}

// Room for n more values above stack index top (the current top).
static inline void need_slots_at(CaptureCursor *cs, int top, int n) {
  if (top + n > cs->stack_ready) reserve_slots(cs, top, n);
}

static inline void need_slots(CaptureCursor *cs, int n) { need_slots_at(cs, lua_gettop(cs->L), n); }

// Subject text from `from` to `to`; empty when the stretch runs backwards
// (captures kept by an and-predicate can end after what follows them).
static void push_text(lua_State *L, const char *from, const char *to) {
  lua_pushlstring(L, from, to > from ? static_cast<size_t>(to - from) : 0);
}

// Full records of positions, constants and plain strings, the most frequent
// captures, and of substitutions (nothing nested: their text, as a plain
// string's): one value each, pushed with no dispatch.
constexpr unsigned LEAFKINDS =
    1u << Cposition | 1u << Cconstant | 1u << Csimple | 1u << Csubstitution;

static inline bool is_leaf(const Capture *c) { return c->siz != 0 && (LEAFKINDS >> c->kind & 1u); }

// A full record of an anonymous group: nothing is nested in it, so its one
// value is its whole match, as for a plain string.  (A named group yields
// no value.)
static inline bool is_plain_group(const Capture *c) {
  return c->siz != 0 && c->kind == Cgroup && c->idx == 0;
}

// An open record of a plain string, a substitution or an anonymous group
// whose close record follows at once: nothing is nested in it, so its one
// value is the text from the open record to the close, as push_nested and
// append_substitution would build it.
constexpr unsigned TEXTKINDS = 1u << Csimple | 1u << Csubstitution | 1u << Cgroup;

static inline bool is_empty_text_pair(const Capture *c) {
  return c->siz == 0 && (TEXTKINDS >> c->kind & 1u) && (c->kind != Cgroup || c->idx == 0) &&
         is_close_record(c + 1);
}

// Pushes the text of such a pair and leaves cur past its close record.
static inline void push_empty_pair(CaptureCursor *cs, const Capture *c) {
  push_text(cs->L, c->s, c[1].s);
  cs->cur = c + 2;
}

static inline void push_leaf(CaptureCursor *cs, const Capture *c) {
  if (c->kind == Csimple) {
    lua_pushlstring(cs->L, c->s, c->siz - 1u);
  } else if (c->kind == Cposition) {
    lua_pushinteger(cs->L, static_cast<lua_Integer>(c->s - cs->subject + 1));
  } else if (c->kind == Cconstant) {
    lua_rawgeti(cs->L, env_slot(cs->argtop), c->idx);
  } else {
    lua_pushlstring(cs->L, c->s, c->siz - 1u);
  }
  cs->cur = c + 1;
}

// The values of the capture at cur; leaves cur past it.
static inline int push_one_capture(CaptureCursor *cs) {
  const Capture *c = cs->cur;
  if (!is_leaf(c)) return push_capture_kind(cs);
  need_slots(cs, CAPTURESTACK);
  push_leaf(cs, c);
  return 1;
}

// Keeps the first of the k values on top (k is at least 1): the others
// are popped, and a single value costs no call.
static inline void keep_first(lua_State *L, int k) {
  if (k > 1) lua_pop(L, k - 1);
}

static void push_env_value(CaptureCursor *cs, int index) {
  lua_rawgeti(cs->L, env_slot(cs->argtop), index);
}

// Before a call into Lua, the first time: what after_call compares.
__attribute__((noinline)) static void note_slots(CaptureCursor *cs) {
  lua_State *L = cs->L;
  cs->env = lua_topointer(L, env_slot(cs->argtop));
  cs->grown = lua_type(L, list_slot(cs->argtop)) == LUA_TUSERDATA;
  cs->cached = lua_topointer(L, cache_slot(cs->argtop));
}

static inline void before_call(CaptureCursor *cs) {
  if (cs->env == nullptr) note_slots(cs);
}

// After a call into Lua (a function, a fold's function, a query's __index):
// the function may have changed any slot of match's frame below its own
// through debug.setlocal.  What every level reads through is checked to be
// what match put there: the subject that the records point into, the
// environment table, the capture list once it has moved to a userdata (in
// match's frame it cannot be freed); another value ends the evaluation with
// an error.  A cache slot that changed is loaded again when next needed.
__attribute__((noinline)) static void after_call(CaptureCursor *cs) {
  lua_State *L = cs->L;
  cs->calls++;
  if (lua_tolstring(L, 2, nullptr) != cs->subject ||
      lua_topointer(L, env_slot(cs->argtop)) != cs->env ||
      (cs->grown && lua_touserdata(L, list_slot(cs->argtop)) != cs->list))
    luaL_error(L, msg::MATCH_STATE_CHANGED);
  if (lua_topointer(L, cache_slot(cs->argtop)) != cs->cached) cs->cached_index = 0;
}

// A table capture's slot at idx still holds its table after nested captures
// made calls into Lua (see after_call).
static void check_table_slot(CaptureCursor *cs, unsigned calls, int idx, const void *table) {
  if (cs->calls != calls && lua_topointer(cs->L, idx) != table)
    luaL_error(cs->L, msg::MATCH_STATE_CHANGED);
}

static void load_cached_value(CaptureCursor *cs, int index) {
  push_env_value(cs, index);
  lua_replace(cs->L, cache_slot(cs->argtop));
  cs->cached_index = index;
  if (cs->env != nullptr) cs->cached = lua_topointer(cs->L, cache_slot(cs->argtop));
}

static const Capture *skip_capture(const Capture *c) {
  if (!is_open_record(c)) return c + 1;
  int depth = 0;
  for (c++;; c++) {
    if (is_open_record(c)) {
      depth++;
    } else if (c->kind == Cclose) {
      if (depth == 0) return c + 1;
      depth--;
    }
  }
}

int push_nested(CaptureCursor *cs, bool add_whole) {
  const Capture *open = cs->cur++;
  if (!is_open_record(open)) {
    lua_pushlstring(cs->L, open->s, open->siz - 1u);
    return 1;
  }
  int n = 0;
  while (!is_close_record(cs->cur)) n += push_one_capture(cs);
  if (add_whole || n == 0) {
    need_slots(cs, 1);
    push_text(cs->L, open->s, cs->cur->s);
    n++;
  }
  cs->cur++;
  return n;
}

// -- Kinds ------------------------------------------------------------------------------

static int push_back_reference(CaptureCursor *cs) {
  lua_State *L = cs->L;
  const Capture *ref = cs->cur;
  push_env_value(cs, ref->idx);
  const Capture *r = ref;
  for (;;) {
    if (r == cs->list) {
      const char *name = lua_isstring(L, -1)
                             ? lua_tostring(L, -1)
                             : lua_pushfstring(L, msg::TYPE_PLACEHOLDER, luaL_typename(L, -1));
      luaL_error(L, msg::BACKREF_NOT_FOUND, name);
    }
    r--;
    if (is_close_record(r)) {
      r = opening_record(r);
    } else if (is_open_record(r)) {
      continue;
    }
    if (r->kind == Cgroup) {
      push_env_value(cs, r->idx);
      if (lua_equal(L, -1, -2)) {
        lua_pop(L, 2);
        break;
      }
      lua_pop(L, 1);
    }
  }
  cs->cur = r;
  int n = push_nested(cs, false);
  cs->cur = ref + 1;
  return n;
}

// A record that yields exactly one value, never nil: a full record of such
// a kind, a table, string or substitution capture or a fold whatever is
// nested in it, and a pair of a plain string or an anonymous group with
// nothing nested.
static bool one_value_record(const Capture *c) {
  switch (c->kind) {
    case Cposition:
    case Ctable:
    case Cstring:
    case Csubstitution:
    case Cfold:
      return true;
    case Csimple:
      return !is_open_record(c) || is_close_record(c + 1);
    case Cgroup:
      return is_plain_group(c) || is_empty_text_pair(c);
    default:
      return false;
  }
}

// Records the walk of presize_count reads at most: the items of a short
// list may hold long nested lists, which are then not walked once more for
// each level that holds them.
constexpr ptrdiff_t PRESIZEWALK = 4 * MAXPRESIZED;

// The size to create a table capture's list with, its items running from c
// to the close record.  A list of positions only is presized: counting them
// is a short walk.  So is a short list (a row of fields, a small array) of
// records that yield one value each, which would otherwise grow through
// several sizes, when the records nested in its items are few.  Longer
// lists of strings and tables are not: they allocate while the list fills,
// and the collector's steps then traverse the whole presized array each
// time (measured: a list of words is 2% slower presized, the tokenizer's
// 6%).  In every case the list 1..n has no holes and no other keys, so its
// contents, its length and the order of its traversal are those of a list
// that grew.
static int presize_count(const Capture *c) {
  const Capture *first = c;
  while (c->kind == Cposition) c++;
  if (is_close_record(c)) return static_cast<int>(c - first);
  int n = 0;
  int depth = 0;
  for (c = first; c - first <= PRESIZEWALK; c++) {
    if (depth == 0) {
      if (is_close_record(c)) return n;
      if (n == MAXPRESIZED || !one_value_record(c)) return 0;
      n++;
      if (is_open_record(c)) depth = 1;
    } else if (is_open_record(c)) {
      depth++;
    } else if (c->kind == Cclose) {
      depth--;
    }
  }
  return 0;
}

static int push_table_capture(CaptureCursor *cs) {
  lua_State *L = cs->L;
  const Capture *open = cs->cur++;
  if (!is_open_record(open)) {
    lua_createtable(L, 0, 0);
    return 1;
  }
  lua_createtable(L, presize_count(cs->cur), 0);
  // Each item is stored before the next is evaluated: the stack top is the
  // table at every item.
  int top = lua_gettop(L);
  const void *table = lua_topointer(L, top);
  int n = 0;
  while (!is_close_record(cs->cur)) {
    const Capture *c = cs->cur;
    // Leaves take the same room as every evaluated capture.  Positions, the
    // commonest item, come first and skip push_leaf's tests of the kind
    // (through push_leaf, word positions cost 1.5 instructions a byte more).
    if (c->kind == Cposition) {
      need_slots_at(cs, top, CAPTURESTACK);
      lua_pushinteger(L, static_cast<lua_Integer>(c->s - cs->subject + 1));
      lua_rawseti(L, -2, ++n);
      cs->cur = c + 1;
    } else if (is_leaf(c)) {
      need_slots_at(cs, top, CAPTURESTACK);
      push_leaf(cs, c);
      lua_rawseti(L, -2, ++n);
    } else if (is_plain_group(c)) {
      // Its text, as push_nested would push it, without the dispatch and
      // the call (measured: 5 instructions a byte in a list of words).
      need_slots_at(cs, top, CAPTURESTACK);
      lua_pushlstring(L, c->s, c->siz - 1u);
      lua_rawseti(L, -2, ++n);
      cs->cur = c + 1;
    } else if (is_empty_text_pair(c)) {
      need_slots_at(cs, top, CAPTURESTACK);
      push_empty_pair(cs, c);
      lua_rawseti(L, -2, ++n);
    } else if (c->kind == Cgroup && c->idx != 0) {
      // (Stored raw: the table is new, with no metatable.)
      unsigned calls = cs->calls;
      push_env_value(cs, c->idx);
      int k = push_nested(cs, false);
      keep_first(L, k);
      check_table_slot(cs, calls, top, table);
      lua_rawset(L, -3);
    } else {
      unsigned calls = cs->calls;
      int k = push_one_capture(cs);
      check_table_slot(cs, calls, top, table);
      for (int j = k; j >= 1; j--) lua_rawseti(L, -(j + 1), n + j);
      n += k;
    }
  }
  cs->cur++;
  return 1;
}

static int push_query_capture(CaptureCursor *cs) {
  lua_State *L = cs->L;
  int idx = cs->cur->idx;
  int k = push_nested(cs, false);
  keep_first(L, k);
  if (cs->cached_index != idx) load_cached_value(cs, idx);
  if (lua_getmetatable(L, cache_slot(cs->argtop))) {
    // An __index may be a function.
    lua_pop(L, 1);
    before_call(cs);
    lua_gettable(L, cache_slot(cs->argtop));
    after_call(cs);
  } else {
    lua_gettable(L, cache_slot(cs->argtop));
  }
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return 0;
  }
  return 1;
}

// -- The base library's own functions ------------------------------------------------

// The base library's functions as match holds them, fetched once.
static const BaseFunctions *base_functions(CaptureCursor *cs) {
  BaseFunctions *b = &cs->base;
  if (!b->fetched) {
    lua_State *L = cs->L;
    b->fetched = true;
    if (lua_iscfunction(L, lua_upvalueindex(TONUMBER_UPVALUE)))
      b->tonumber = lua_topointer(L, lua_upvalueindex(TONUMBER_UPVALUE));
    if (lua_iscfunction(L, lua_upvalueindex(RAWSET_UPVALUE)))
      b->rawset = lua_topointer(L, lua_upvalueindex(RAWSET_UPVALUE));
  }
  return b;
}

// Whether the value at idx is the base library's tonumber (rawset).
static bool is_tonumber(CaptureCursor *cs, int idx) {
  const void *f = base_functions(cs)->tonumber;
  return f != nullptr && lua_topointer(cs->L, idx) == f;
}

static bool is_rawset(CaptureCursor *cs, int idx) {
  const void *f = base_functions(cs)->rawset;
  return f != nullptr && lua_topointer(cs->L, idx) == f;
}

// Whether tonumber's one argument, at top + 2 above its function, is a value
// the VM's own conversion answers for: a string or a number.
static bool converts_itself(CaptureCursor *cs, int top, int k) {
  int t = lua_type(cs->L, top + 2);
  return k == 1 && (t == LUA_TSTRING || t == LUA_TNUMBER) && is_tonumber(cs, top + 1);
}

// tonumber(v) for v at top + 2: the number the VM reads in it, else nil, in
// place of the function and v.  tonumber itself reads a string twice, asking
// whether it is a number and then for the number; one reading gives the
// same number, and only a zero asks again.
static void apply_tonumber(lua_State *L, int top) {
  lua_Number d = lua_tonumber(L, top + 2);
  bool number = d != 0 || lua_isnumber(L, top + 2);
  lua_settop(L, top);
  if (number)
    lua_pushnumber(L, d);
  else
    lua_pushnil(L);
}

// Digits of a decimal that decimal_value reads: its value is below 2^53.
constexpr size_t MAXDECIMALDIGITS = 15;

// Exponent digits read before a text is left to tonumber: an exponent
// past this is no exact power either way.
constexpr int MAXEXPONENT = 999;

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
// Powers of ten that doubles hold exactly: up to 10^22.
constexpr int MAXEXACTPOWER = 22;

// Whether the radix character of the C library's conversion is '.', as it
// is unless a program set another locale; the VM's conversion reads
// fractions with it (LuaJIT's reads '.' always).
static bool radix_is_point() {
  const char *radix = std::localeconv()->decimal_point;
  return radix[0] == '.' && radix[1] == '\0';
}

// v (an integer below 2^53) times 10^scale, rounded once; false where that
// power is not exact or the text's fraction point is not the radix the
// VM's conversion reads.
static bool scale_exactly(lua_Number *v, int scale, bool point) {
  static const lua_Number powers[MAXEXACTPOWER + 1] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (scale < -MAXEXACTPOWER || scale > MAXEXACTPOWER) return false;
  if (point && !radix_is_point()) return false;
  *v = scale > 0 ? *v * powers[scale] : *v / powers[-scale];
  return true;
}
#else
// Doubles computed with more precision and rounded again (x87) could round
// a product or quotient twice: only integers are read here.
static bool scale_exactly(lua_Number *, int, bool) { return false; }
#endif

// The number tonumber reads in the text s[0..len): found, into *out, for an
// optional '-' and digits, with a fraction of digits after a '.', 15 digits
// in all, and an exponent ('e' or 'E', a sign, digits); false for any other
// text (tonumber then reads it).  The text is m * 10^k for an integer m
// below 2^53 and |k| at most 22, m and 10^|k| exact as doubles: their
// product or quotient, rounded once, is the decimal correctly rounded, as
// the VM's conversion rounds it (scale_exactly).
static bool decimal_value(const char *s, size_t len, lua_Number *out) {
  const char *p = s;
  const char *end = s + len;
  bool negative = p < end && *p == '-';
  if (negative) p++;
  uint64_t m = 0;
  size_t digits = 0;
  int fraction = -1;
  for (; p < end; p++) {
    unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (d <= 9) {
      if (++digits > MAXDECIMALDIGITS) return false;
      m = m * 10 + d;
      if (fraction >= 0) fraction++;
    } else if (*p == '.' && fraction < 0) {
      fraction = 0;
    } else {
      break;
    }
  }
  if (digits == 0 || fraction == 0) return false;
  int scale = fraction > 0 ? -fraction : 0;
  if (p < end) {
    if (*p != 'e' && *p != 'E') return false;
    p++;
    bool below = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) p++;
    if (p == end) return false;
    int e = 0;
    for (; p < end; p++) {
      unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
      if (d > 9 || e > MAXEXPONENT) return false;
      e = e * 10 + static_cast<int>(d);
    }
    scale += below ? -e : e;
  }
  lua_Number v = static_cast<lua_Number>(m);
  if (scale != 0 && !scale_exactly(&v, scale, fraction > 0)) return false;
  *out = negative ? -v : v;
  return true;
}

// The text the one argument of a function capture at open would be, found
// where nothing but that text is nested: the whole match of a full record
// or of a pair with nothing nested, or the text of one plain string nested.
static bool argument_text(const Capture *open, const char **s, size_t *len) {
  const Capture *text = open;
  if (is_open_record(open)) {
    if (is_close_record(open + 1)) {
      *s = open->s;
      *len = open[1].s > open->s ? static_cast<size_t>(open[1].s - open->s) : 0;
      return true;
    }
    text = open + 1;
    if (text->siz == 0 || text->kind != Csimple || !is_close_record(open + 2)) return false;
  }
  *s = text->s;
  *len = text->siz - 1u;
  return true;
}

// Whether rawset(acc, key, value) with k values from top + 2 on (the
// accumulator at top + 1) stores without raising: a table, a key that is
// neither nil nor NaN, and a value.  rawset then returns acc.
static bool stores_itself(lua_State *L, int top, int k) {
  if (k < 2 || !lua_istable(L, top + 1)) return false;
  int t = lua_type(L, top + 2);
  if (t == LUA_TNIL) return false;
  if (t != LUA_TNUMBER) return true;
  lua_Number key = lua_tonumber(L, top + 2);
  return key == key;
}

// One step of a fold by rawset, the accumulator at top + 1: the store, or the
// call where rawset would raise (its function goes below the accumulator).
static void rawset_step(CaptureCursor *cs, int top, int idx) {
  lua_State *L = cs->L;
  need_slots_at(cs, top + 1, 2);
  int k = push_one_capture(cs);
  if (stores_itself(L, top, k)) {
    lua_settop(L, top + 3);
    lua_rawset(L, top + 1);
    return;
  }
  need_slots(cs, 1);
  if (cs->cached_index != idx) load_cached_value(cs, idx);
  lua_pushvalue(L, cache_slot(cs->argtop));
  lua_insert(L, top + 1);
  before_call(cs);
  lua_call(L, k + 1, 1);
  after_call(cs);
}

// -- Kinds, continued --------------------------------------------------------------------

// top: the stack top before the capture's values.
static int push_function_capture(CaptureCursor *cs, int top) {
  lua_State *L = cs->L;
  const Capture *open = cs->cur;
  push_env_value(cs, open->idx);
  const char *text;
  size_t len;
  lua_Number d;
  if (argument_text(open, &text, &len) && decimal_value(text, len, &d) && is_tonumber(cs, -1)) {
    // tonumber of a decimal's text: its number, with no string made.
    lua_pop(L, 1);
    lua_pushnumber(L, d);
    cs->cur = open + (is_open_record(open) ? (is_close_record(open + 1) ? 2 : 3) : 1);
    return 1;
  }
  int k;
  if (!is_open_record(open)) {
    // Nothing nested, as in p / f: the whole match is the one argument.
    lua_pushlstring(L, open->s, open->siz - 1u);
    cs->cur = open + 1;
    k = 1;
  } else if (is_leaf(open + 1) && is_close_record(open + 2)) {
    // One leaf nested, as in C(p) / f: its value is the one argument,
    // pushed as push_nested would push it.
    need_slots_at(cs, top + 1, CAPTURESTACK);
    push_leaf(cs, open + 1);
    cs->cur = open + 3;
    k = 1;
  } else {
    k = push_nested(cs, false);
  }
  if (converts_itself(cs, top, k)) {
    apply_tonumber(L, top);
    return 1;
  }
  before_call(cs);
  lua_call(L, k, LUA_MULTRET);
  after_call(cs);
  return lua_gettop(L) - top;
}

// top: the stack top before the capture's value; the accumulator lies just
// above it at every step.  A fold by rawset stores each step's key and value
// itself where rawset would store them without raising.
static int push_fold_capture(CaptureCursor *cs, int top) {
  lua_State *L = cs->L;
  const Capture *open = cs->cur++;
  int idx = open->idx;
  if (!is_open_record(open) || is_close_record(cs->cur)) luaL_error(L, msg::NO_FOLD_INITIAL);
  int k = push_one_capture(cs);
  if (k == 0) luaL_error(L, msg::NO_FOLD_INITIAL);
  keep_first(L, k);
  if (is_close_record(cs->cur)) {
    // No step: the initial value, the function unread.
    cs->cur++;
    return 1;
  }
  if (cs->cached_index != idx) load_cached_value(cs, idx);
  if (is_rawset(cs, cache_slot(cs->argtop))) {
    while (!is_close_record(cs->cur)) rawset_step(cs, top, idx);
  } else {
    while (!is_close_record(cs->cur)) {
      if (cs->cached_index != idx) load_cached_value(cs, idx);
      need_slots_at(cs, top + 1, 2);
      lua_pushvalue(L, cache_slot(cs->argtop));
      lua_insert(L, -2);
      k = push_one_capture(cs);
      before_call(cs);
      lua_call(L, k + 1, 1);
      after_call(cs);
    }
  }
  cs->cur++;
  return 1;
}

static int push_runtime_values(CaptureCursor *cs) {
  int n = 0;
  for (;;) {
    const Capture *c = cs->cur++;
    if (c->kind == Cclose) return n;
    need_slots(cs, CAPTURESTACK);
    lua_pushvalue(cs->L, c->idx);
    n++;
  }
}

// -- Text captures ------------------------------------------------------------------------

// The text of a string or substitution capture, gathered in the evaluation's
// frame and, once it outgrows that, in a userdata in a stack slot kept for it
// (replaced when it grows), so that each byte is copied a bounded number of
// times whatever the number of pieces.  The captures evaluated on the way
// push their values above that slot and pop them when copied.
struct TextBuffer {
  lua_State *L;
  int slot;
  char *data;
  size_t len;
  size_t size;
  char local[TEXTLOCAL];
};

static void buffer_open(TextBuffer *b, CaptureCursor *cs) {
  lua_State *L = cs->L;
  need_slots(cs, 2);
  lua_pushnil(L);
  b->L = L;
  b->slot = lua_gettop(L);
  b->data = b->local;
  b->len = 0;
  b->size = TEXTLOCAL;
}

// Room for `more` bytes after the text.  The userdata goes on top, above a
// value being copied, and then into the buffer's slot.
static void buffer_grow(TextBuffer *b, size_t more) {
  size_t size = b->size * 2;
  if (size - b->len < more) size = b->len + more;
  luaL_checkstack(b->L, 1, msg::TOO_MANY_CAPTURES);
  char *grown = static_cast<char *>(lua_newuserdata(b->L, size));
  std::memcpy(grown, b->data, b->len);
  lua_replace(b->L, b->slot);
  b->data = grown;
  b->size = size;
}

// After calls into Lua (see after_call): a text that has moved to its
// userdata still finds it in the buffer's slot.  (The slot of a text still
// in the frame holds nothing the buffer reads.)
static void check_buffer(const TextBuffer *b) {
  if (b->data != b->local && lua_touserdata(b->L, b->slot) != b->data)
    luaL_error(b->L, msg::MATCH_STATE_CHANGED);
}

static inline void buffer_reserve(TextBuffer *b, size_t more) {
  if (b->size - b->len < more) buffer_grow(b, more);
}

static void buffer_add(TextBuffer *b, const char *s, size_t len) {
  if (len == 0) return;
  buffer_reserve(b, len);
  std::memcpy(b->data + b->len, s, len);
  b->len += len;
}

static void buffer_add_stretch(TextBuffer *b, const char *from, const char *to) {
  if (to > from) buffer_add(b, from, static_cast<size_t>(to - from));
}

// The value on top of the stack, a string or a number, joins the text.
static void buffer_add_value(TextBuffer *b) {
  size_t len;
  const char *s = lua_tolstring(b->L, -1, &len);
  buffer_add(b, s, len);
  lua_pop(b->L, 1);
}

// Leaves the text in the buffer's slot, the top of the stack.
static void buffer_result(TextBuffer *b) {
  lua_pushlstring(b->L, b->data, b->len);
  lua_replace(b->L, b->slot);
}

struct StringSlot {
  int is_text;
  const Capture *record;
  const char *text_start;
  const char *text_end;
};

static void append_string_capture(TextBuffer *b, CaptureCursor *cs);
static void append_substitution(TextBuffer *b, CaptureCursor *cs);

// Only an open record (or a back reference, which evaluates an earlier
// group) leads evaluation one level deeper: a full record needs no check of
// the native stack.
static bool nests(const Capture *c) { return is_open_record(c) || c->kind == Cbackref; }

static int append_capture_value(TextBuffer *b, CaptureCursor *cs, const char *what) {
  lua_State *L = cs->L;
  if (nests(cs->cur)) check_native_stack(L);
  switch (cs->cur->kind) {
    case Cstring:
      append_string_capture(b, cs);
      return 1;
    case Csubstitution:
      append_substitution(b, cs);
      return 1;
    default: {
      const Capture *c = cs->cur;
      if (c->siz != 0 && (c->kind == Csimple || is_plain_group(c))) {
        // A full plain string or anonymous group: its value is its own
        // text, which goes into the buffer without a Lua string.
        need_slots(cs, CAPTURESTACK);
        buffer_add(b, c->s, c->siz - 1u);
        cs->cur = c + 1;
        return 1;
      }
      unsigned calls = cs->calls;
      int k = push_one_capture(cs);
      if (cs->calls != calls) check_buffer(b);
      if (k == 0) return 0;
      keep_first(L, k);
      if (!lua_isstring(L, -1)) luaL_error(L, msg::INVALID_VALUE, what, luaL_typename(L, -1));
      buffer_add_value(b);
      return k;
    }
  }
}

static int collect_string_slots(CaptureCursor *cs, StringSlot *slots, int n) {
  int k = n++;
  const Capture *first = cs->cur++;
  slots[k].is_text = 1;
  slots[k].record = first;
  slots[k].text_start = first->s;
  if (is_open_record(first)) {
    while (!is_close_record(cs->cur)) {
      if (n == MAXSTRSLOTS) {
        cs->cur = skip_capture(cs->cur);
      } else if (cs->cur->kind == Csimple) {
        n = collect_string_slots(cs, slots, n);
      } else {
        slots[n].is_text = 0;
        slots[n].record = cs->cur;
        n++;
        cs->cur = skip_capture(cs->cur);
      }
    }
    cs->cur++;
  }
  slots[k].text_end = record_end(cs->cur - 1);
  return n;
}

// After calls into Lua (see after_call): the environment table still holds
// the format at idx, which it keeps alive.
static void check_format(CaptureCursor *cs, int idx, const char *fmt) {
  push_env_value(cs, idx);
  bool same = lua_type(cs->L, -1) == LUA_TSTRING && lua_tostring(cs->L, -1) == fmt;
  lua_pop(cs->L, 1);
  if (!same) luaL_error(cs->L, msg::MATCH_STATE_CHANGED);
}

static void append_string_capture(TextBuffer *b, CaptureCursor *cs) {
  lua_State *L = cs->L;
  int idx = cs->cur->idx;
  if (cs->cached_index != idx) load_cached_value(cs, idx);
  size_t len;
  // The environment table also holds the format, so it outlives the slot.
  const char *fmt = lua_tolstring(L, cache_slot(cs->argtop), &len);
  StringSlot slots[MAXSTRSLOTS];
  int count = collect_string_slots(cs, slots, 0);
  size_t i = 0;
  while (i < len) {
    if (fmt[i] != '%') {
      size_t j = i;
      while (j < len && fmt[j] != '%') j++;
      buffer_add(b, fmt + i, j - i);
      i = j;
      continue;
    }
    // After a final '%' comes the format's terminating zero byte.
    char c = fmt[++i];
    if (c < '0' || c > '9') {
      buffer_add(b, fmt + i, 1);
      i++;
      continue;
    }
    int d = c - '0';
    if (d >= count) luaL_error(L, msg::INVALID_CAPTURE_INDEX, d);
    if (slots[d].is_text) {
      buffer_add_stretch(b, slots[d].text_start, slots[d].text_end);
    } else {
      const Capture *saved = cs->cur;
      cs->cur = slots[d].record;
      unsigned calls = cs->calls;
      int k = append_capture_value(b, cs, "capture");
      if (cs->calls != calls) check_format(cs, idx, fmt);
      cs->cur = saved;
      if (k == 0) luaL_error(L, msg::NO_VALUES_IN_INDEX, d);
    }
    i++;
  }
}

// Nested captures that yield a value replace their text; the others leave
// it in place.  A stretch is appended only when it runs forward: captures
// kept by an and-predicate may end after the next one begins.
static void append_substitution(TextBuffer *b, CaptureCursor *cs) {
  const Capture *open = cs->cur++;
  if (!is_open_record(open)) {
    buffer_add(b, open->s, open->siz - 1u);
    return;
  }
  const char *pos = open->s;
  while (!is_close_record(cs->cur)) {
    const char *start = cs->cur->s;
    buffer_add_stretch(b, pos, start);
    int k = append_capture_value(b, cs, "replacement");
    pos = k ? record_end(cs->cur - 1) : start;
  }
  buffer_add_stretch(b, pos, cs->cur->s);
  cs->cur++;
}

// The length of the text that the open record at `open` covers, found
// when the walk to its close record stays short next to that text (at most
// one record for every 4 bytes, past the first 64); otherwise 0.  Bounded
// so, finding it costs little next to copying the text.
static size_t covered_length(const Capture *open) {
  int depth = 0;
  ptrdiff_t walked = 0;
  for (const Capture *c = open + 1;; c++) {
    if (is_open_record(c)) {
      depth++;
    } else if (c->kind == Cclose) {
      if (depth == 0) return c->s > open->s ? static_cast<size_t>(c->s - open->s) : 0;
      depth--;
    }
    if (++walked > 64 && walked * 4 > c->s - open->s) return 0;
  }
}

static int push_text_capture(CaptureCursor *cs, bool substitution) {
  const Capture *c = cs->cur;
  if (substitution && !is_open_record(c)) {
    // Nothing nested: the text itself, with no buffer.
    lua_pushlstring(cs->L, c->s, c->siz - 1u);
    cs->cur++;
    return 1;
  }
  TextBuffer b;
  buffer_open(&b, cs);
  if (substitution) {
    // A substitution is mostly the text it covers: room for that text at
    // once spares the copies of growing into it.
    size_t covered = covered_length(c);
    if (covered > b.size) buffer_reserve(&b, covered);
    append_substitution(&b, cs);
  } else {
    append_string_capture(&b, cs);
  }
  buffer_result(&b);
  return 1;
}

// -- Dispatch ----------------------------------------------------------------------------

// The native stack guard for a level of the dispatch, asked once for each
// new depth: a frame at or above one that the guard accepted on the
// thread's own stack is accepted again, since the guard's frame lies the
// same distance below this one's.  On other stacks the guard counts the
// levels itself and is asked every time.  Inline, so that the frame is the
// dispatch's own.
__attribute__((always_inline)) static inline void check_dispatch_level(CaptureCursor *cs) {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (cs->native_ok != 0 && here >= cs->native_ok) return;
  if (!check_native_stack(cs->L)) cs->native_ok = here;
}

// One capture by its kind.  Out of line, so that the native stack guard is
// asked from this one frame shape only.
__attribute__((noinline)) static int push_capture_kind(CaptureCursor *cs) {
  lua_State *L = cs->L;
  if (nests(cs->cur)) check_dispatch_level(cs);
  int top = lua_gettop(L);
  need_slots_at(cs, top, CAPTURESTACK);
  const Capture *c = cs->cur;
  switch (c->kind) {
    case Cposition:
    case Cconstant:
      // Always full records, which push_one_capture pushes as leaves.
      push_leaf(cs, c);
      return 1;
    case Cbackref:
      return push_back_reference(cs);
    case Cargument:
      if (c->idx + EXTRAARGBASE > cs->argtop)
        luaL_error(L, msg::ABSENT_ARGUMENT, static_cast<int>(c->idx));
      lua_pushvalue(L, c->idx + EXTRAARGBASE);
      cs->cur++;
      return 1;
    case Csimple: {
      if (is_empty_text_pair(c)) {
        push_empty_pair(cs, c);
        return 1;
      }
      int n = push_nested(cs, true);
      if (n > 1) lua_insert(L, -n);
      return n;
    }
    case Ctable:
      return push_table_capture(cs);
    case Cfunction:
      return push_function_capture(cs, top);
    case Cquery:
      return push_query_capture(cs);
    case Cstring:
      return push_text_capture(cs, false);
    case Csubstitution:
      if (is_empty_text_pair(c)) {
        push_empty_pair(cs, c);
        return 1;
      }
      return push_text_capture(cs, true);
    case Cfold:
      return push_fold_capture(cs, top);
    case Cruntime:
      return push_runtime_values(cs);
    case Cgroup:
      if (c->idx == 0) return push_nested(cs, false);
      cs->cur = skip_capture(c);
      return 0;
    default:
      quarn_assert(false, "valid capture kind");
      cs->cur = skip_capture(c);
      return 0;
  }
}

int push_match_results(lua_State *L, const char *subject, const char *end, int argtop) {
  const Capture *list = static_cast<const Capture *>(lua_touserdata(L, list_slot(argtop)));
  int n = 0;
  CaptureCursor cs = {list, list, L, argtop, subject, 0, 0, 0};
  while (!is_end_record(cs.cur)) n += push_one_capture(&cs);
  if (n == 0) {
    need_slots(&cs, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(end - subject + 1));
    return 1;
  }
  return n;
}

}  // namespace quarn
