// The per-process secret of the blocks' keys (keys.h).  Builds on nothing
// else.  Tested by tests/hostile_test.lua and tests/fastpath_test.lua.
#include "keys.h"

#include <ctime>

namespace quarn {

// Where the library's data and the first caller's stack lie (the system
// places both at random on most platforms), and the time.
uint64_t process_secret() {
  static uint64_t secret = 0;  // 0 until drawn
  uint64_t s = __atomic_load_n(&secret, __ATOMIC_RELAXED);
  if (s != 0) return s;
  int here = 0;
  s = mix_bits(reinterpret_cast<uintptr_t>(&secret));
  s = mix_bits(s ^ reinterpret_cast<uintptr_t>(&here));
  s = mix_bits(s ^ static_cast<uint64_t>(std::time(nullptr)));
  s = mix_bits(s ^ static_cast<uint64_t>(std::clock())) | 1;
  uint64_t drawn = 0;
  if (!__atomic_compare_exchange_n(&secret, &drawn, s, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    return drawn;  // another thread's, drawn first
  return s;
}

}  // namespace quarn
