// Limits a script can set for its Lua state (the companion module
// quarn.limits): how many pending entries a match and a verifier walk may
// hold, and a budget of backtracks for one match.  The settings live in a
// userdata anchored in the registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "visibility.h"

extern "C" {
#include <lua.h>

// Opens quarn.limits: returns its table of functions (no global is set).
QUARN_EXPORT int luaopen_quarn_limits(lua_State *L);
}

namespace quarn {

// The settings of one Lua state (shared by its coroutines).  key is
// block_key(&the registry key, the record) (keys.h): what the registry
// holds under the key is taken only when it bears it.
struct StateLimits {
  uint64_t key;
  uint64_t serial;  // records made so far in the process, when it was made:
                    // a record made where a freed one lay is told from it
  int maxback;      // entries a match or a verifier walk may hold
  int64_t budget;   // backtracks one match may make; 0: no budget
  int64_t left;     // backtracks the running match may still make
  int64_t opened;   // the budget it opened with, which its error names (a
                    // match-time capture may set another meanwhile)
  int lending;      // matches now inside a match-time capture's call, with
                    // their budget open to the matches that call makes
  size_t memo;      // bytes the memo of one match may take (memo.h)
};

// Set once any state leaves the defaults: until then match and the
// verifier read nothing of the state.
extern bool limits_in_use QUARN_HIDDEN;

inline bool state_limits_set() { return __atomic_load_n(&limits_in_use, __ATOMIC_RELAXED); }

// Notes that some state has left the defaults.
void note_limits_in_use();

// Pushes the state's settings userdata, creating it with the defaults (also
// in place of a value that is not a record of the library's: a script that
// put one there has thrown its settings away).
StateLimits *push_state_limits(lua_State *L);

// The state's settings (the registry keeps them alive), the stack as it was.
StateLimits *state_limits(lua_State *L);

// The entries a verifier walk may hold.
int pending_limit(lua_State *L);

// Starts a match under the state's budget: a match inside another match's
// match-time capture draws from the same count, any other starts afresh.
inline void open_budget(StateLimits *lim) {
  if (lim->lending == 0) lim->left = lim->opened = lim->budget;
}

// Raised when a match has used up its budget.
[[noreturn]] void budget_exceeded(lua_State *L, const StateLimits *lim);

// lua_call of a match-time capture's function under a budget: matches that
// it runs draw from the caller's budget, and an error that leaves it still
// closes the loan.  Raises when the function left another record in the
// registry, as the caller's lim may then be freed.
void call_on_budget(lua_State *L, int nargs, StateLimits *lim);

// Moves `used` bytes at old to a new userdata of `bytes` bytes anchored on
// the Lua stack and returns it: the first time pushed on top (or, with
// below_top, just under the top value), later in place of the previous one
// at *slot.  An error that unwinds the caller leaves it to the collector.
void *grow_anchored(lua_State *L, int *slot, bool below_top, const void *old, size_t used,
                    size_t bytes);

}  // namespace quarn
