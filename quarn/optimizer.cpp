// The program optimizer: classifiers that describe how a program begins and
// whether it can fail, and rewrites that keep a program's meaning while
// making failing paths cheaper (tests instead of backtrack entries, checks
// in front of choices, captures moved behind checks, threaded jumps).
// Used by algebra, grammar and captures.  Tested by tests/optimizer_test.lua
// and tests/unit/instructions_test.cpp (the Optimizer cases).
#include "optimizer.h"

#include <cstring>

namespace quarn {

// -- Classifiers -------------------------------------------------------------------

int jump_chain_end(const Instruction *program, int i) {
  while (program[i].code == IJmp) i += program[i].offset;
  return i;
}

bool begins_instruction(const Instruction *program, int k) {
  int i = 0;
  while (i < k) i += cell_count(program + i);
  return i == k;
}

void mark_instruction_starts(const Instruction *program, int n, InstructionStarts *starts) {
  quarn_assert(n >= 0 && static_cast<size_t>(n) <= MAXCELLS, "a program within the cell limit");
  std::memset(starts->bits, 0, static_cast<size_t>(n + 7) / 8);
  for (int i = 0; i < n; i += cell_count(program + i))
    starts->bits[i >> 3] = static_cast<uint8_t>(starts->bits[i >> 3] | 1 << (i & 7));
}

int fixed_prefix(const Instruction *p, int reserve, int *chars) {
  int total = 0;
  int n = 0;
  while (ischeck(p + n)) {
    int len = check_length(p + n);
    if (total + len > MAXOFF - reserve) break;
    total += len;
    n += cell_count(p + n);
  }
  *chars = total;
  return n;
}

bool fails_only_at_head(const Instruction *program) {
  if (!ischeck(program)) return false;
  for (const Instruction *p = program + cell_count(program);; p += cell_count(p)) {
    if (p->code == IEnd) return true;
    if (!hasprop(p, PNoFail)) return false;
  }
}

int head_charset(const Instruction *program, HeadSet *hs) {
  if (!ischeck(program)) {
    hs->shape = HeadNone;
    return HeadNone;
  }
  check_first_bytes(program, hs->set);
  bool single = program[cell_count(program)].code == IEnd && check_length(program) == 1;
  hs->shape = single ? HeadSingle : HeadPrefix;
  return hs->shape;
}

bool sets_disjoint(const uint8_t *a, const uint8_t *b) {
  for (int k = 0; k < CHARSETSIZE; k++)
    if (a[k] & b[k]) return false;
  return true;
}

// -- Rewrites ------------------------------------------------------------------------

void thread_jumps(Instruction *program) {
  for (int i = 0; program[i].code != IEnd; i += cell_count(program + i)) {
    if (hasprop(program + i, PJump)) {
      int target = jump_chain_end(program, dest(program, i));
      program[i].offset = static_cast<int16_t>(target - i);
    }
  }
}

static void reverse_cells(Instruction *a, Instruction *b) {
  for (; a < b; a++, b--) {
    Instruction t = *a;
    *a = *b;
    *b = t;
  }
}

void swap_blocks(Instruction *p, int last, int k) {
  reverse_cells(p, p + k - 1);
  reverse_cells(p + k, p + last);
  reverse_cells(p, p + last);
}

void make_test(Instruction *p, int n) {
  quarn_assert(ischeck(p) && n != 0, "ischeck(p) && n != 0");
  p->offset = static_cast<int16_t>(n);
}

// A choice followed by a plain check: the check goes first as a test that
// fails straight to the alternative, and the choice, now after it, backs up
// by the check's length, so it records the same position as before and no
// entry is pushed at all when the check does not match.
void lift_choice_head(Instruction *p) {
  quarn_assert(p->code == IChoice, "p->i.code == IChoice");
  if (!ischeck(p + 1)) return;
  int lc = cell_count(p + 1);
  swap_blocks(p, lc, 1);
  quarn_assert(ischeck(p) && (p + lc)->code == IChoice,
               "ischeck(p) && (p + lc)->i.code == IChoice");
  p[lc].extra = static_cast<uint8_t>(check_length(p));
  make_test(p, p[lc].offset);
  p[lc].offset = static_cast<int16_t>(p[lc].offset - lc);
}

static bool movable(const Instruction *p) { return hasprop(p, PMovable) && capsize(p) < MAXOFF; }

// Moves runs of movable captures behind the plain checks that follow them.
// A capture records the position that is its size behind the current one; a
// run of checks that succeeds advances by exactly its length n, so the same
// capture recorded after the run with its size raised by n records the same
// position, and if a check fails the path fails and the capture would have
// been dropped anyway.  No cell at or below the highest target of a jump or
// test met so far moves (the barrier), so nothing met earlier lands inside a
// moved block; jumps further on never land inside such a stretch in the
// programs the constructors build.
void hoist_checks(Instruction *program) {
  int barrier = 0;
  // First cell of the run of movable captures that ends at the instruction
  // before i, or -1; tracked during the walk so that data cells are never
  // taken for captures.
  int run_start = -1;
  int i = 0;
  while (program[i].code != IEnd) {
    Instruction *p = program + i;
    if (hasprop(p, PJump) || istest(p)) {
      if (dest(program, i) >= barrier) barrier = dest(program, i) + 1;
      run_start = -1;
    } else if (!movable(p)) {
      run_start = -1;
    } else {
      if (run_start < 0) run_start = i;
      if (i >= barrier && ischeck(p + 1)) {
        int start = run_start > barrier ? run_start : barrier;
        int maxsize = 0;
        for (int j = start; j <= i; j++)
          if (capsize(program + j) > maxsize) maxsize = capsize(program + j);
        int n;
        int ncells = fixed_prefix(p + 1, maxsize, &n);
        if (n > 0) {
          int end = i + ncells;
          quarn_assert(n <= MAXOFF && start <= i && i < end,
                       "n <= MAXOFF && start <= i && i < end");
          for (int j = start; j <= i; j++)
            program[j].extra =
                static_cast<uint8_t>(capture_extra(captype(program + j), capsize(program + j) + n));
          swap_blocks(program + start, end - start, i - start + 1);
          quarn_assert(ischeck(program + start) && iscapture(program + end),
                       "ischeck(p + start) && iscapture(p + i)");
          // The moved captures now end at `end`; those that reached the
          // largest size end the run.
          run_start = end;
          while (run_start > start + ncells && movable(program + run_start - 1)) run_start--;
          if (!movable(program + end)) run_start = -1;
          i = end;
        }
      }
    }
    i += cell_count(program + i);
  }
}

}  // namespace quarn
