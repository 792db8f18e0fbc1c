// The native stack guard.  Reads the bounds of the running thread's stack
// once per thread and refuses a new level of nesting when the caller's frame
// is within the reserve of its lowest address.  Builds on messages only.
// Tested by tests/captures_test.lua (deep nesting), tests/runtime_test.lua
// (unbounded re-entrance) and tests/hostile_test.lua.
#include "stack_guard.h"

#include <pthread.h>

#include <cstdint>

extern "C" {
#include <lauxlib.h>
}

#include "instructions.h"
#include "messages.h"

namespace quarn {

// Lowest address a frame of this thread may use, read once per thread.  A
// counter of nested runs would not do: a Lua error skips its decrement.
static thread_local uintptr_t stack_floor = 0;

static uintptr_t native_stack_floor() {
  if (stack_floor == 0) {
    uintptr_t floor = 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *addr;
      size_t size;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0)
        floor = reinterpret_cast<uintptr_t>(addr) + STACKRESERVE;
      pthread_attr_destroy(&attr);
    }
    stack_floor = floor;
  }
  return stack_floor;
}

void check_native_stack(lua_State *L) {
  // The frame address, not a local's: a local may live elsewhere (on the
  // heap under a sanitizer's fake stacks).
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here < native_stack_floor())
    luaL_error(L, msg::STACK_EXHAUSTED);
}

}  // namespace quarn
