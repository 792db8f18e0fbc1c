// The capture list that a match records and that capture evaluation reads:
// one record per executed capture instruction, nested like brackets.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <lua.h>
}

namespace quarn {

// s: where the captured text begins (null only in the end record).
// idx: environment index, argument number, or Lua stack slot of a
//      match-time value.
// kind: capture kind; Cclose in close records and in the end record.
// siz: 0 in an open record, else the captured length plus 1.
//
// idx is 16 bits, so that a record is two pointers wide: 8 bytes on 32-bit
// targets, where a 32-bit idx would pad it to 12, and 16 on 64-bit ones
// either way.  Environment indices and argument numbers come from 16-bit
// instruction offsets.  A stack slot may be larger (a function may return
// tens of thousands of values) and is then stored truncated, but such a
// record is never read: its value is pushed only after Lua grants stack
// room above the current top, which already lies above that slot, and
// Lua 5.1 and LuaJIT both refuse a C function (match) room past
// LUAI_MAXCSTACK (8000) slots.  So the record is dropped by backtracking or
// its evaluation raises "too many captures" (tests/runtime_test.lua).
struct Capture {
  const char *s;
  int16_t idx;
  uint8_t kind;
  uint8_t siz;
};
static_assert(sizeof(Capture) == 2 * sizeof(const char *), "a capture record is two pointers wide");

// Fills one record; siz is 0 for an open record, 1 + the length for a full one.
inline void set_record(Capture *c, const char *s, int idx, int kind, int siz) {
  c->s = s;
  c->idx = static_cast<int16_t>(idx);
  c->kind = static_cast<uint8_t>(kind);
  c->siz = static_cast<uint8_t>(siz);
}

inline bool is_open_record(const Capture *c) { return c->kind != 0 && c->siz == 0; }
inline bool is_close_record(const Capture *c) { return c->kind == 0 && c->s; }
inline bool is_end_record(const Capture *c) { return c->kind == 0 && !c->s; }
// Last position covered by a full or close record.
inline const char *record_end(const Capture *c) { return c->s + c->siz - 1; }

// The open record that encloses the record at c.
const Capture *opening_record(const Capture *c);

// Moves the list to a userdata with room for twice `needed` records in the
// capture-list slot, copying the `used` records that hold data; raises "too
// many captures" when `needed` reaches the limit.
Capture *grow_capture_list(lua_State *L, const Capture *list, size_t used, size_t needed,
                           int argtop);
// Records the extra values of a match-time capture, which sit in the Lua
// stack from slot first_slot, as runtime records closed by one close record.
void add_runtime_captures(Capture *base_record, const char *s, int extra, int first_slot);

// The working slots that match pushes above its arguments (argtop is the
// last argument): the value cache of capture evaluation, the grown capture
// list, and the pattern's environment table.  The n-th extra argument of
// match sits at stack index n + EXTRAARGBASE (after pattern, subject, init).
inline int cache_slot(int argtop) { return argtop + 1; }
inline int list_slot(int argtop) { return argtop + 2; }
inline int env_slot(int argtop) { return argtop + 3; }
constexpr int EXTRAARGBASE = 3;

// The base library's functions that capture evaluation applies itself,
// as the objects match holds (their addresses, for comparison only), or
// null where match holds none.  Fetched once per evaluation, when first
// asked for.
struct BaseFunctions {
  bool fetched = false;
  const void *tonumber = nullptr;
  const void *rawset = nullptr;
};

// State of one evaluation of capture records.  The fields from
// cached_index on start at 0 (a cursor made by aggregate initialisation
// leaves them so): stack_ready is the stack index up to which the Lua stack
// is known to have room; native_ok the lowest frame of the capture dispatch
// that the native stack guard has accepted on the thread's own stack.
// calls counts the calls into Lua that the evaluation has made: a level
// that holds a value in a stack slot across the evaluation of nested
// captures checks that slot again when the count moved (a function can
// change the slots of match's frame through debug.setlocal).
struct CaptureCursor {
  const Capture *cur;
  const Capture *list;
  lua_State *L;
  int argtop;
  const char *subject;
  int cached_index;
  int stack_ready;
  uintptr_t native_ok;
  BaseFunctions base = {};
  unsigned calls = 0;
  // Noted before the first call into Lua: the environment table, whether
  // the list has moved to a userdata, and what the cache slot holds.
  const void *env = nullptr;
  bool grown = false;
  const void *cached = nullptr;
};

}  // namespace quarn
