// The memo of one match (memo.h): a hash table of what memoised rules did at
// each position, the pool of the records their successes made, and the
// stack heights of their pending calls; all in Lua userdata, bounded in
// bytes per match.  Builds on instructions (limits), the capture list, the
// state's limits and messages.  Tested by tests/memo_test.lua and, against
// the same grammars unmemoised, tests/diff_test.lua.
#include "memo.h"

#include <cstring>

extern "C" {
#include <lauxlib.h>
}

#include "messages.h"
#include "state_limits.h"

namespace quarn {

// The keys of the arrays in the memo's environment table.
enum MemoArray { TableArray = 1, RecordArray, FrameArray };

// Room the arrays start with: a few dozen rules or positions.
constexpr size_t MEMOSLOTS = 64;
constexpr size_t MEMORECORDS = 64;
constexpr size_t MEMOFRAMES = 32;

// A new array of `bytes` for key k of the memo's table, holding the `used`
// bytes at old: raises when the memo would pass its bound.  The previous
// array becomes garbage.
static void *memo_array(lua_State *L, MemoRun *m, int k, const void *old, size_t old_bytes,
                        size_t used, size_t bytes) {
  size_t total = m->bytes - old_bytes;
  if (bytes > m->bound || total > m->bound - bytes)
    luaL_error(L, msg::MEMO_TOO_LARGE, static_cast<lua_Number>(m->bound));
  luaL_checkstack(L, 2, msg::TOO_MANY_PENDING);
  lua_getfenv(L, m->slot);
  void *array = lua_newuserdata(L, bytes);
  if (used != 0) std::memcpy(array, old, used);
  lua_rawseti(L, -2, k);
  lua_pop(L, 1);
  m->bytes = total + bytes;
  return array;
}

// Twice the room of n items of `size` bytes, or a size past every bound.
static size_t doubled(size_t n, size_t size) {
  return n > (~static_cast<size_t>(0)) / (2 * size) ? ~static_cast<size_t>(0) : 2 * n * size;
}

static size_t slot_of(uint32_t rule, size_t pos, size_t mask) {
  uint64_t h = static_cast<uint64_t>(pos) * 0x9E3779B97F4A7C15ull ^
               static_cast<uint64_t>(rule) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  return static_cast<size_t>(h) & mask;
}

static MemoEntry *new_table(lua_State *L, MemoRun *m, size_t slots) {
  size_t old_bytes = m->table == nullptr ? 0 : (m->mask + 1) * sizeof(MemoEntry);
  auto *table = static_cast<MemoEntry *>(
      memo_array(L, m, TableArray, nullptr, old_bytes, 0, slots * sizeof(MemoEntry)));
  for (size_t i = 0; i < slots; i++) table[i].rule = 0;
  return table;
}

MemoRun *open_memo(lua_State *L) {
  luaL_checkstack(L, 3, msg::TOO_MANY_PENDING);
  size_t bound = state_limits(L)->memo;
  auto *m = static_cast<MemoRun *>(lua_newuserdata(L, sizeof(MemoRun)));
  std::memset(m, 0, sizeof *m);
  m->bound = bound;
  m->slot = lua_gettop(L);
  lua_createtable(L, 3, 0);
  lua_setfenv(L, -2);
  m->table = new_table(L, m, MEMOSLOTS);
  m->mask = MEMOSLOTS - 1;
  m->records = static_cast<Capture *>(
      memo_array(L, m, RecordArray, nullptr, 0, 0, MEMORECORDS * sizeof(Capture)));
  m->record_room = MEMORECORDS;
  m->frames = static_cast<size_t *>(
      memo_array(L, m, FrameArray, nullptr, 0, 0, MEMOFRAMES * sizeof(size_t)));
  m->frame_room = MEMOFRAMES;
  return m;
}

bool memo_intact(lua_State *L, const MemoRun *m, int slot) {
  if (slot == 0 || lua_touserdata(L, slot) != m || slot != m->slot) return false;
  const void *arrays[] = {m->table, m->records, m->frames};
  lua_getfenv(L, slot);
  bool intact = lua_istable(L, -1);
  for (int k = TableArray; intact && k <= FrameArray; k++) {
    lua_rawgeti(L, -1, k);
    intact = lua_touserdata(L, -1) == arrays[k - TableArray];
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return intact;
}

const MemoEntry *memo_find(const MemoRun *m, uint32_t rule, size_t pos) {
  for (size_t i = slot_of(rule, pos, m->mask);; i = (i + 1) & m->mask) {
    const MemoEntry *e = m->table + i;
    if (e->rule == 0) return nullptr;
    if (e->rule == rule + 1 && e->pos == pos) return e;
  }
}

// Doubles the table once it is half full, rehashing every entry.
static void grow_table(lua_State *L, MemoRun *m) {
  size_t slots = m->mask + 1;
  const MemoEntry *old = m->table;
  size_t bytes = doubled(slots, sizeof(MemoEntry));
  // (A size past every bound raises before the count below is used.)
  MemoEntry *table = new_table(L, m, bytes / sizeof(MemoEntry));
  size_t mask = 2 * slots - 1;
  for (size_t i = 0; i < slots; i++) {
    if (old[i].rule == 0) continue;
    size_t j = slot_of(old[i].rule - 1, old[i].pos, mask);
    while (table[j].rule != 0) j = (j + 1) & mask;
    table[j] = old[i];
  }
  m->table = table;
  m->mask = mask;
}

void memo_enter(lua_State *L, MemoRun *m, size_t height) {
  if (m->nframes == m->frame_room) {
    size_t bytes = doubled(m->frame_room, sizeof(size_t));
    m->frames = static_cast<size_t *>(memo_array(L, m, FrameArray, m->frames,
                                                 m->frame_room * sizeof(size_t),
                                                 m->nframes * sizeof(size_t), bytes));
    m->frame_room = bytes / sizeof(size_t);
  }
  m->frames[m->nframes++] = height;
}

// Room in the pool for `count` more records.
static void pool_room(lua_State *L, MemoRun *m, size_t count) {
  if (count <= m->record_room - m->nrecords) return;
  size_t needed = m->nrecords + count;
  if (needed < m->nrecords) needed = ~static_cast<size_t>(0);  // (wrapped: past every bound)
  size_t bytes = doubled(needed, sizeof(Capture));
  m->records = static_cast<Capture *>(memo_array(L, m, RecordArray, m->records,
                                                 m->record_room * sizeof(Capture),
                                                 m->nrecords * sizeof(Capture), bytes));
  m->record_room = bytes / sizeof(Capture);
}

void memo_leave(lua_State *L, MemoRun *m, uint32_t rule, size_t pos, size_t end,
                const Capture *records, size_t count) {
  quarn_assert(m->nframes > 0, "a memoised call to leave");
  m->nframes--;
  quarn_assert(memo_find(m, rule, pos) == nullptr, "a rule runs once at a position");
  if (2 * (m->used + 1) > m->mask + 1) grow_table(L, m);
  if (count != 0) pool_room(L, m, count);
  size_t i = slot_of(rule, pos, m->mask);
  while (m->table[i].rule != 0) i = (i + 1) & m->mask;
  MemoEntry *e = m->table + i;
  e->rule = rule + 1;
  e->pos = pos;
  e->end = end;
  e->first = m->nrecords;
  e->count = static_cast<uint32_t>(count);
  if (count != 0) std::memcpy(m->records + m->nrecords, records, count * sizeof(Capture));
  m->nrecords += count;
  m->used++;
}

Capture *memo_replay(lua_State *L, const MemoRun *m, const MemoEntry *hit, Capture *capture,
                     int *captop, int *capacity, int argtop) {
  size_t top = static_cast<size_t>(*captop);
  size_t needed = top + hit->count;
  if (needed >= static_cast<size_t>(*capacity)) {
    // Raises "too many captures" at the limit, below which twice the count
    // is an int.
    capture = grow_capture_list(L, capture, top, needed, argtop);
    *capacity = static_cast<int>(2 * needed);
  }
  std::memcpy(capture + top, m->records + hit->first, hit->count * sizeof(Capture));
  *captop = static_cast<int>(needed);
  return capture;
}

}  // namespace quarn
