/* The library on three kinds of native stack, as hosts run Lua: the main
 * thread's, a thread created with a 256 KB stack, and ucontext fibers with
 * 1 MB stacks on the heap (which the thread's attributes do not describe);
 * and on a thread whose 24 KB stack is too small for any match.
 * On each, a simple match succeeds, and deep capture nesting and unbounded
 * re-entrance end in a Lua error, never a crash; afterwards matching works
 * again.  A second fiber runs after the first one's errors, so that what the
 * guard remembers of one stack does not refuse matches on another.
 * Prints one line per stack; exits 0 when every stack passed. */
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

/* Under AddressSanitizer the switches between stacks are announced, so that
 * it knows the fiber's stack when a Lua error unwinds it. */
#if defined(__SANITIZE_ADDRESS__)
#define FIBERS_ANNOUNCED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBERS_ANNOUNCED 1
#endif
#endif
#ifdef FIBERS_ANNOUNCED
#include <sanitizer/common_interface_defs.h>
#else
static void __sanitizer_start_switch_fiber(void **save, const void *bottom, size_t size) {
  (void)save, (void)bottom, (void)size;
}
static void __sanitizer_finish_switch_fiber(void *save, const void **bottom, size_t *size) {
  (void)save, (void)bottom, (void)size;
}
#endif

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
  lua_close(L);
  return failed;
}

static void *thread_main(void *arg) {
  *(int *)arg = run_suite("thread with a 256 KB stack");
  return NULL;
}

/* Runs body(arg) on a new thread with a stack of `size` bytes and waits for
 * it; returns 0, or 1 (after saying so) when the thread cannot be made. */
static int run_on_thread(size_t size, void *(*body)(void *), void *arg, const char *name) {
  pthread_attr_t attr;
  pthread_t thread;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size);
  int failed = pthread_create(&thread, &attr, body, arg) != 0;
  if (failed)
    printf("%s: could not be created\n", name);
  else
    pthread_join(thread, NULL);
  pthread_attr_destroy(&attr);
  return failed;
}

static int on_small_thread(void) {
  int result = 1;
  if (run_on_thread(256 * 1024, thread_main, &result, "thread with a 256 KB stack")) return 1;
  return result;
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

static void *tiny_thread_main(void *arg) {
  lua_State *L = luaL_newstate();
  const char *verdict = "no Lua state";
  if (L != NULL) {
    luaL_openlibs(L);
    lua_register(L, "open_quarn", open_quarn);
    if (luaL_loadbuffer(L, tiny_suite, sizeof tiny_suite - 1, "tiny_stack") != 0 ||
        lua_pcall(L, 0, 1, 0) != 0) {
      verdict = "the suite raised";
    } else {
      verdict = strcmp(lua_tostring(L, -1), "refused") == 0 ? "refused" : "not refused";
      if (strcmp(verdict, "refused") != 0) printf("thread with a 24 KB stack: %s\n", lua_tostring(L, -1));
    }
    lua_close(L);
  }
  *(const char **)arg = verdict;
  return NULL;
}

static int on_tiny_thread(void) {
  const char *verdict = "did not run";
  if (run_on_thread(24 * 1024, tiny_thread_main, &verdict, "thread with a 24 KB stack")) return 1;
  int failed = strcmp(verdict, "refused") != 0;
  printf("thread with a 24 KB stack: %s (%s)\n", failed ? "FAILED" : "ok", verdict);
  return failed;
}

static ucontext_t main_context, fiber_context;
static const char *fiber_name;
static int fiber_result;

static const void *main_stack_bottom;
static size_t main_stack_size;

static void fiber_main(void) {
  __sanitizer_finish_switch_fiber(NULL, &main_stack_bottom, &main_stack_size);
  fiber_result = run_suite(fiber_name);
  /* the fiber ends: back to the main context through uc_link */
  __sanitizer_start_switch_fiber(NULL, main_stack_bottom, main_stack_size);
}

enum { FIBER_STACK = 1024 * 1024 };

static int in_fiber(const char *name, void *stack, size_t size) {
  fiber_name = name;
  fiber_result = 1;
  getcontext(&fiber_context);
  fiber_context.uc_stack.ss_sp = stack;
  fiber_context.uc_stack.ss_size = size;
  fiber_context.uc_link = &main_context;
  makecontext(&fiber_context, fiber_main, 0);
  void *fake_stack = NULL;
  __sanitizer_start_switch_fiber(&fake_stack, stack, size);
  int switched = swapcontext(&main_context, &fiber_context);
  __sanitizer_finish_switch_fiber(fake_stack, NULL, NULL);
  if (switched != 0) {
    printf("%s: could not switch to the fiber\n", name);
    fiber_result = 1;
  }
  return fiber_result;
}

int main(void) {
  int failures = 0;
  failures += run_suite("main thread");
  failures += on_small_thread();
  failures += on_tiny_thread();
  /* both stacks allocated at once, so that the second lies elsewhere */
  void *first = malloc(FIBER_STACK), *second = malloc(FIBER_STACK);
  if (first == NULL || second == NULL) return 1;
  failures += in_fiber("fiber with a 1 MB heap stack", first, FIBER_STACK);
  failures += in_fiber("second fiber with a 1 MB heap stack", second, FIBER_STACK);
  free(first);
  free(second);
  failures += run_suite("main thread again");
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}
