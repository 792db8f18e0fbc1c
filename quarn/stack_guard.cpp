// The native stack guard.  On the stack that the running thread's attributes
// describe, a new level of nesting is refused when the caller's frame is
// within a reserve of the stack's lowest address, the reserve scaled to the
// stack's size.  On any other stack (a fiber's, a coroutine library's) the
// bounds are unknown: there the levels are counted, as Lua counts its own C
// calls, and the bytes they take below the outermost one are bounded.
// Builds on messages only.  Tested by tests/native_stacks.c (a small thread
// stack and a fiber), tests/captures_test.lua (deep nesting),
// tests/runtime_test.lua (unbounded re-entrance) and tests/hostile_test.lua.
#include "stack_guard.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cstdint>

extern "C" {
#include <lauxlib.h>
}

#include "instructions.h"
#include "messages.h"

namespace quarn {

// -- The thread's own stack --------------------------------------------------------

// Bounds of this thread's stack as its attributes give them, read once per
// thread; lo == hi when they cannot be read.
struct ThreadStack {
  bool read;
  uintptr_t lo;
  uintptr_t hi;
  uintptr_t floor;  // lo plus the reserve
  uintptr_t room;   // hi - floor: the frames that need no further look
};

static thread_local ThreadStack thread_stack = {false, 0, 0, 0, 0};

// A quarter of the stack, within bounds: a small stack keeps most of itself
// usable, a large one keeps the full reserve.
static size_t reserve_for(size_t size) {
  size_t r = size / 4;
  if (r < MINSTACKRESERVE) r = MINSTACKRESERVE;
  if (r > STACKRESERVE) r = STACKRESERVE;
  return r;
}

static void set_thread_stack(ThreadStack *t, uintptr_t lo, size_t size) {
  t->lo = lo;
  t->hi = lo + size;
  // A stack smaller than its reserve has no room for a level at all (and the
  // check's one compare needs floor <= hi).
  size_t reserve = reserve_for(size);
  t->floor = reserve < size ? t->lo + reserve : t->hi;
  t->room = t->hi - t->floor;
}

static const ThreadStack *read_thread_stack() {
  ThreadStack *t = &thread_stack;
  if (!t->read) {
    t->read = true;
#ifdef _WIN32
    // The whole reservation, from its lowest address (the guard pages
    // included, which the reserve covers) to the base.  On a fiber Windows
    // gives the fiber's stack, but the bounds are read once per thread, so a
    // fiber's frames are still the foreign ones below, as on Linux.
    ULONG_PTR lo = 0, hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    if (hi > lo) set_thread_stack(t, lo, hi - lo);
#else
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *addr;
      size_t size;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0)
        set_thread_stack(t, reinterpret_cast<uintptr_t>(addr), size);
      pthread_attr_destroy(&attr);
    }
#endif
  }
  return t;
}

// -- Other stacks ----------------------------------------------------------------------

// The frames of the levels that may still be active on a stack of unknown
// bounds, outermost first: addresses fall from one to the next.  A Lua error
// skips every exit, so nothing is taken off when a level ends; instead a
// frame at or below the current one belongs to a level that has ended, and
// a nearest frame too far above belongs to another stack (another fiber
// this thread ran).  A stale frame above the current one that passes both
// tests only makes the guard stricter.
struct ForeignLevels {
  uintptr_t frame[FOREIGNLEVELS];
  int depth;
};

static thread_local ForeignLevels foreign = {{0}, 0};

static void drop_ended_levels(uintptr_t here) {
  ForeignLevels *f = &foreign;
  while (f->depth > 0 && f->frame[f->depth - 1] <= here) f->depth--;
  if (f->depth > 0 && f->frame[f->depth - 1] - here > FOREIGNLEVELGAP) f->depth = 0;
}

static void enter_foreign_level(lua_State *L, uintptr_t here) {
  drop_ended_levels(here);
  ForeignLevels *f = &foreign;
  if (f->depth == FOREIGNLEVELS) luaL_error(L, msg::STACK_EXHAUSTED);
  if (f->depth > 0 && f->frame[0] - here > FOREIGNSTACK) luaL_error(L, msg::STACK_EXHAUSTED);
  f->frame[f->depth++] = here;
}

// -- Entry points ------------------------------------------------------------------

// Every check that is not the plain "well inside this thread's stack": the
// first one on a thread, the reserve reached, a stack of unknown bounds.
__attribute__((noinline)) static bool check_stack_slowly(lua_State *L, uintptr_t here) {
  const ThreadStack *t = read_thread_stack();
  if (here > t->lo && here < t->hi) {
    if (here < t->floor) luaL_error(L, msg::STACK_EXHAUSTED);
    return false;
  }
  enter_foreign_level(L, here);
  return true;
}

// The frame address, not a local's: a local may live elsewhere (on the heap
// under a sanitizer's fake stacks).  Both entry points stay out of line so
// that their frames sit just below their callers'.  The common case costs
// one thread-local access and one unsigned compare: a frame at or above the
// floor and below the top (a thread whose bounds are unread yet, or cannot
// be read, has no room, so it takes the slow way).
__attribute__((noinline)) bool check_native_stack(lua_State *L) {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const ThreadStack *t = &thread_stack;
  if (__builtin_expect(here - t->floor < t->room, 1)) return false;
  return check_stack_slowly(L, here);
}

__attribute__((noinline)) void leave_native_levels() {
  drop_ended_levels(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

}  // namespace quarn
