// Keys that tell the library's own blocks of Lua memory from what a script
// puts in their place.  A script with the debug library reaches the
// registry, where the library anchors blocks it reads through raw pointers
// (the state's limits, a pattern's dispatch tables), and may store there a
// userdata of any size and contents.  So each such block bears a key made
// from a per-process secret, which no script can learn, and from the
// block's own address, and is taken only when it bears its key.
#pragma once

#include <cstdint>

namespace quarn {

// splitmix64's finaliser: each bit of x changes about half the bits of the
// result.
inline uint64_t mix_bits(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// A value drawn once per process, never 0.
uint64_t process_secret();

// The key of the block at `block` that `owner` (a pattern, or the address
// of a registry key, which tells the kinds of block apart) holds.
inline uint64_t block_key(const void *owner, const void *block) {
  uint64_t k = mix_bits(process_secret() ^ reinterpret_cast<uintptr_t>(owner));
  return mix_bits(k ^ reinterpret_cast<uintptr_t>(block));
}

}  // namespace quarn
