// Memoised rules (quarn.limits.memoize): a grammar whose rules are tried
// again and again at the same positions runs in linear time when the calls
// of those rules are marked (MEMOCALL, instructions.h).  The machine keeps,
// per match, what each marked rule did at each position where it ran to
// its end: that it failed, or where it returned and the capture records it
// made.  A later call of the rule at that position fails at once, or
// appends those records and goes on after the call.
//
// A marked call that finds nothing pushes one entry in place of the call's
// (so the stack holds as many entries as the unmemoised run's): s is the
// position, resume the call cell, capture_count the capture count there,
// negated (~count).  The rule's return pops it and resumes at the call cell;
// so does a failure that none of the rule's own entries takes (a call entry
// is passed over, this one is not), which restores the position and the
// negated count.  The call cell then tells the three apart: a negative
// count is a failure, an entry that the frames below name is a return,
// anything else a new call (the frames, the heights of the pending marked
// calls' entries, decide: the slot of a new call may still hold what an
// earlier entry left there).  A budget counts no backtrack for the failure
// to the entry: the unmemoised run counts one at the entry below, which the
// memoised run then reaches too.
//
// Refused in a memoised rule: a match-time capture, whose function would not
// run again on a hit.  With no such capture, a rule's result at a position
// depends on that position alone (captures are evaluated after the match),
// so every result is the unmemoised grammar's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture_list.h"
#include "instructions.h"

extern "C" {
#include <lua.h>
}

namespace quarn {

// What a memoised rule did at one position.
struct MemoEntry {
  size_t pos;      // where it was called, from the subject's start
  size_t end;      // where it returned, or MEMOFAILED
  size_t first;    // its records, from this index of the record pool
  uint32_t rule;   // the rule's first cell plus 1; 0 in a free slot
  uint32_t count;  // how many records
};

constexpr size_t MEMOFAILED = ~static_cast<size_t>(0);

// The memo of one match: a userdata on the Lua stack, made at the match's
// first marked call, whose environment table holds its three arrays (so an
// error that unwinds the match leaves them all to the collector).
struct MemoRun {
  MemoEntry *table;  // open addressing, a power of two of slots
  size_t mask;       // slots - 1
  size_t used;       // slots in use
  Capture *records;  // the records of the successes, one after another
  size_t nrecords;
  size_t record_room;
  size_t *frames;  // the stack heights of the pending marked calls' entries
  size_t nframes;
  size_t frame_room;
  size_t bytes;  // of the three arrays
  size_t bound;  // the most bytes the state allows (quarn.limits.setmaxmemo)
  int slot;      // the userdata's Lua stack slot
};

// Pushes a new memo for the running match.
MemoRun *open_memo(lua_State *L);

// Whether the memo m, made in stack slot `slot`, is still there with its
// arrays (a script with the debug library can replace the slot or the
// userdata's environment table from a function that the match calls).
bool memo_intact(lua_State *L, const MemoRun *m, int slot);

// What the rule whose first cell is `rule` did at pos, or null when it has
// not run there to its end.
const MemoEntry *memo_find(const MemoRun *m, uint32_t rule, size_t pos);

// Whether the entry just popped at `height` is the call of a memoised rule
// returning.
inline bool memo_returning(const MemoRun *m, size_t height) {
  return m != nullptr && m->nframes != 0 && m->frames[m->nframes - 1] == height;
}

// A marked call that found nothing pushes its entry at `height`.
void memo_enter(lua_State *L, MemoRun *m, size_t height);

// The rule that began at pos returned at end with the `count` records from
// `records` on (its entry is popped), or failed (end MEMOFAILED).
void memo_leave(lua_State *L, MemoRun *m, uint32_t rule, size_t pos, size_t end,
                const Capture *records, size_t count);

// Appends the records of a success to the capture list, which may grow;
// returns the list.
Capture *memo_replay(lua_State *L, const MemoRun *m, const MemoEntry *hit, Capture *capture,
                     int *captop, int *capacity, int argtop);

}  // namespace quarn
