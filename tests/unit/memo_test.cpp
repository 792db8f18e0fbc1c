// The memo of one match (quarn/memo.h) used directly: entries found again
// after the table has grown many times, failures and successes apart, the
// records of each success, the frames of pending calls, and the bound.
// Everything that can raise runs inside lua_pcall (a Lua error must not
// cross a frame that holds a std::string or gtest's objects).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "../../quarn/memo.h"
#include "../../quarn/quarn.h"
#include "../../quarn/state_limits.h"

namespace {

const char SUBJECT[] = "abcdefghijklmnopqrstuvwxyz";

// Rules 3 and 40 at positions 0 to n - 1: rule 3 fails at odd positions and
// returns at even ones one byte on, with one record (of kind 1 + pos % 13);
// rule 40 returns at pos with none.  Each leaves its frame as the machine
// does, inner calls first.  Pushes the memo's byte count.
int fill(lua_State *L) {
  size_t n = static_cast<size_t>(lua_tointeger(L, 1));
  quarn::MemoRun *m = quarn::open_memo(L);
  for (size_t pos = 0; pos < n; pos++) {
    quarn::memo_enter(L, m, 1);
    quarn::memo_enter(L, m, 2);
    quarn::Capture record;
    int k = static_cast<int>(pos);
    quarn::set_record(&record, SUBJECT + pos % 26, k, 1 + k % 13, 2);
    if (!quarn::memo_returning(m, 2)) return luaL_error(L, "no frame at 2");
    if (pos % 2 == 1)
      quarn::memo_leave(L, m, 3, pos, quarn::MEMOFAILED, nullptr, 0);
    else
      quarn::memo_leave(L, m, 3, pos, pos + 1, &record, 1);
    if (!quarn::memo_returning(m, 1) || quarn::memo_returning(m, 2))
      return luaL_error(L, "frames out of order");
    quarn::memo_leave(L, m, 40, pos, pos, nullptr, 0);
  }
  if (m->nframes != 0) return luaL_error(L, "frames left");
  for (size_t pos = 0; pos < n; pos++) {
    const quarn::MemoEntry *e = quarn::memo_find(m, 3, pos);
    int k = static_cast<int>(pos);
    if (e == nullptr) return luaL_error(L, "rule 3 at %d not found", k);
    if (pos % 2 == 1) {
      if (e->end != quarn::MEMOFAILED || e->count != 0) return luaL_error(L, "failure at %d", k);
    } else {
      const quarn::Capture *r = m->records + e->first;
      if (e->end != pos + 1 || e->count != 1 || r->s != SUBJECT + pos % 26 || r->idx != k ||
          r->kind != 1 + k % 13 || r->siz != 2)
        return luaL_error(L, "success at %d", k);
    }
    e = quarn::memo_find(m, 40, pos);
    if (e == nullptr || e->end != pos || e->count != 0) return luaL_error(L, "rule 40 at %d", k);
    if (quarn::memo_find(m, 4, pos) != nullptr || quarn::memo_find(m, 39, pos) != nullptr)
      return luaL_error(L, "another rule at %d", k);
  }
  if (quarn::memo_find(m, 3, n) != nullptr) return luaL_error(L, "past the positions");
  lua_pushnumber(L, static_cast<lua_Number>(m->bytes));
  return 1;
}

// fill(n) under the bound `bound` (0: the default): its bytes, or the error.
std::string run_fill(lua_State *L, int n, double bound) {
  int status = 0;
  if (bound != 0) {
    status = luaL_loadstring(L, "require('quarn.limits').setmaxmemo(...)");
    lua_pushnumber(L, bound);
    if (status == 0) status = lua_pcall(L, 1, 0, 0);
  }
  if (status == 0) {
    lua_pushcfunction(L, fill);
    lua_pushinteger(L, n);
    status = lua_pcall(L, 1, 1, 0);
  }
  std::string out = (status == 0 ? "" : "error: ") + std::string(lua_tostring(L, -1));
  lua_settop(L, 0);
  return out;
}

lua_State *open_state() {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, luaopen_quarn_limits);
  lua_setfield(L, -2, "quarn.limits");
  lua_settop(L, 0);
  return L;
}

TEST(Memo, EntriesSurviveTheTablesGrowth) {
  lua_State *L = open_state();
  for (int n : {1, 31, 32, 33, 1000, 20000}) {
    std::string bytes = run_fill(L, n, 0);
    EXPECT_EQ(bytes.find("error"), std::string::npos) << n << ": " << bytes;
  }
  lua_close(L);
}

TEST(Memo, BoundCountsEveryArray) {
  lua_State *L = open_state();
  // The arrays a memo starts with: 64 entries, 64 records, 32 frames.
  size_t start = 64 * sizeof(quarn::MemoEntry) + 64 * sizeof(quarn::Capture) + 32 * sizeof(size_t);
  EXPECT_EQ(run_fill(L, 1, static_cast<double>(start)), std::to_string(start));
  EXPECT_EQ(run_fill(L, 1, static_cast<double>(start - 1)),
            "error: memo table too large (more than " + std::to_string(start - 1) + " bytes)");
  // 32 positions of two rules fill the table past half: it doubles.
  EXPECT_EQ(run_fill(L, 16, static_cast<double>(start)), std::to_string(start));
  EXPECT_EQ(run_fill(L, 17, static_cast<double>(start)),
            "error: memo table too large (more than " + std::to_string(start) + " bytes)");
  lua_close(L);
}

}  // namespace
