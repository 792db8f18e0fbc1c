/* What the native-stack programs run on each stack (tests/native_stacks.c,
 * and tests/native_stacks_win.c for Windows hosts): a suite in a fresh Lua
 * state, and the suite for a stack too small for any match, whose verdict
 * is "refused" when every match there ended in the guard's error.
 * Included once by each program. */
#include <stdio.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

int luaopen_quarn(lua_State *L);

static const char suite[] =
    "local where = ...\n"
    "local q = open_quarn()\n"
    "local function simple()\n"
    "  local r = q.match(q.C(q.P'a'^1), 'aaa')\n"
    "  if r ~= 'aaa' then error(where .. ': simple match gave ' .. tostring(r), 0) end\n"
    "end\n"
    "local function fails_cleanly(what, f, ...)\n"
    "  local ok, err = pcall(f, ...)\n"
    "  if ok then error(where .. ': ' .. what .. ' did not fail', 0) end\n"
    "  if type(err) ~= 'string' or not err:find('stack', 1, true) then\n"
    "    error(where .. ': ' .. what .. ' failed with ' .. tostring(err), 0)\n"
    "  end\n"
    "  return err\n"
    "end\n"
    "simple()\n"
    /* each group holds a back reference to the one before: evaluating the
     * last one recurses once per group */
    "local chain = q.Cg(q.C'a', 'x') * q.Cg(q.Cb'x' * 'b', 'x')^0 * q.Cb'x'\n"
    "if q.match(chain, 'abbb') ~= 'a' then error(where .. ': short chain', 0) end\n"
    "local e1 = fails_cleanly('a chain of a million back references', q.match, chain,\n"
    "                         'a' .. ('b'):rep(1000000))\n"
    "simple()\n"
    /* a match-time capture that matches its own pattern again, without end */
    "local again\n"
    "again = q.Cmt(q.P(true), function(s, i) q.match(again, s, i) return true end)\n"
    "local e2 = fails_cleanly('unbounded re-entrance', q.match, again, 'x')\n"
    "simple()\n"
    /* a few levels of re-entrance are fine */
    "local depth = 0\n"
    "local nested\n"
    "nested = q.Cmt(q.P(true), function(s, i)\n"
    "  depth = depth + 1\n"
    "  if depth < 6 then q.match(nested, s, i) end\n"
    "  return true\n"
    "end)\n"
    "if q.match(nested, 'x') ~= 1 or depth ~= 6 then error(where .. ': nested matches', 0) end\n"
    "return e1 .. ' | ' .. e2\n";

static int open_quarn(lua_State *L) {
  lua_pushcfunction(L, luaopen_quarn);
  lua_call(L, 0, 1);
  return 1;
}

/* Runs the suite in a fresh Lua state; returns 0 when it passed. */
static int run_suite(const char *where) {
  lua_State *L = luaL_newstate();
  if (L == NULL) {
    printf("%s: no Lua state\n", where);
    return 1;
  }
  luaL_openlibs(L);
  lua_register(L, "open_quarn", open_quarn);
  int failed = luaL_loadbuffer(L, suite, sizeof suite - 1, "native_stacks") != 0;
  if (!failed) {
    lua_pushstring(L, where);
    failed = lua_pcall(L, 1, 1, 0) != 0;
  }
  printf("%s: %s (%s)\n", where, failed ? "FAILED" : "ok", lua_tostring(L, -1));
  fflush(stdout);
  lua_close(L);
  return failed;
}

/* A stack smaller than the guard's reserve has no room for a level at all:
 * every match on it ends in the guard's error, and the Lua state around it
 * goes on working. */
static const char tiny_suite[] =
    "local q = open_quarn()\n"
    "for _ = 1, 3 do\n" /* the first match reads the stack's bounds, the next ones use them */
    "  local ok, err = pcall(q.match, q.P'a', 'a')\n"
    "  if ok then return 'a match ran' end\n"
    "  if not tostring(err):find('native stack exhausted', 1, true) then return tostring(err) end\n"
    "end\n"
    "return 'refused'\n";

/* Runs the tiny suite in a fresh Lua state: "refused", or what went wrong
 * (copied out before the state goes). */
static const char *tiny_suite_verdict(void) {
  static char text[256];
  lua_State *L = luaL_newstate();
  if (L == NULL) return "no Lua state";
  const char *verdict = "refused";
  luaL_openlibs(L);
  lua_register(L, "open_quarn", open_quarn);
  if (luaL_loadbuffer(L, tiny_suite, sizeof tiny_suite - 1, "tiny_stack") != 0 ||
      lua_pcall(L, 0, 1, 0) != 0) {
    verdict = "the suite raised";
  } else if (strcmp(lua_tostring(L, -1), "refused") != 0) {
    snprintf(text, sizeof text, "not refused: %s", lua_tostring(L, -1));
    verdict = text;
  }
  lua_close(L);
  return verdict;
}
