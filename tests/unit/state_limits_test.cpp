// quarn.limits in a process with two Lua states, as a host may run them:
// each state keeps its own stack limit and budget, and one state's settings
// change nothing for the other (the flag that some state has set limits is
// the process's, the settings are not).
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "../../quarn/quarn.h"
#include "../../quarn/state_limits.h"

namespace {

// A state with the library in `quarn` and the companion in `limits`.
lua_State *open_state() {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_quarn);
  lua_call(L, 0, 0);
  lua_pushcfunction(L, luaopen_quarn_limits);
  lua_call(L, 0, 1);
  lua_setglobal(L, "limits");
  return L;
}

// Runs code that returns one value; the value as a string, or the error.
// Everything that can raise runs inside the protected call (a Lua error
// must not cross a frame that holds a std::string).
std::string run(lua_State *L, const char *code) {
  lua_getglobal(L, "tostring");
  int status = luaL_loadstring(L, code);
  if (status == 0) status = lua_pcall(L, 0, 1, 0);
  if (status == 0) status = lua_pcall(L, 1, 1, 0);
  std::string out = (status == 0 ? "" : "error: ") + std::string(lua_tostring(L, -1));
  lua_settop(L, 0);
  return out;
}

const char *const DEEP =
    "local p = quarn.P{ '(' * quarn.V(1) * ')' + '1' } "
    "local ok, r = pcall(quarn.match, p, ('('):rep(1000) .. '1' .. (')'):rep(1000)) "
    "return ok and r or r";
const char *const EXPONENTIAL =
    "local P, V = quarn.P, quarn.V "
    "local p = P{ 'S', S = P'a' * V'S' * 'b' + P'a' * V'S' * 'c' + P'' } "
    "local ok, r = pcall(quarn.match, p, ('a'):rep(16)) "
    "return ok and r or r";

TEST(StateLimits, EachStateKeepsItsOwnSettings) {
  lua_State *a = open_state();
  lua_State *b = open_state();
  EXPECT_EQ(run(a, "return limits.setmaxstack(5000)"), "400");
  EXPECT_EQ(run(b, "return limits.setbudget(1000)"), "nil");
  EXPECT_TRUE(quarn::state_limits_set());

  EXPECT_EQ(run(a, DEEP), "2002");
  EXPECT_EQ(run(b, DEEP), "too many pending calls/choices");
  EXPECT_EQ(run(a, EXPONENTIAL), "1");
  EXPECT_EQ(run(b, EXPONENTIAL), "match budget exceeded (1000 backtracks)");
  EXPECT_EQ(run(a, "return limits.getmaxstack() .. ' ' .. tostring(limits.getbudget())"),
            "5000 nil");
  EXPECT_EQ(run(b, "return limits.getmaxstack() .. ' ' .. tostring(limits.getbudget())"),
            "400 1000");

  // Closing one state leaves the other's settings in force.
  lua_close(a);
  EXPECT_EQ(run(b, EXPONENTIAL), "match budget exceeded (1000 backtracks)");
  lua_close(b);
}

}  // namespace
