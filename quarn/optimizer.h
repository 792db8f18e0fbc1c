// Classifiers and in-place rewrites of programs under construction.  None of
// them allocates, raises or touches the Lua stack.
#pragma once

#include <cstdint>

#include "instructions.h"

namespace quarn {

enum HeadShape { HeadNone = 0, HeadSingle = 1, HeadPrefix = 2 };

// What is known of the first character a program needs.
struct HeadSet {
  int shape;
  uint8_t set[CHARSETSIZE];
};

int jump_chain_end(const Instruction *program, int i);
void thread_jumps(Instruction *program);
void hoist_checks(Instruction *program);
int fixed_prefix(const Instruction *p, int reserve, int *chars);
void swap_blocks(Instruction *p, int last, int k);
void make_test(Instruction *p, int n);
void lift_choice_head(Instruction *p);
bool fails_only_at_head(const Instruction *program);
int head_charset(const Instruction *program, HeadSet *hs);
bool sets_disjoint(const uint8_t *a, const uint8_t *b);
// Whether cell k of a program begins an instruction (a walk from cell 0).
bool begins_instruction(const Instruction *program, int k);

// The cells of a program that begin an instruction, one bit per cell: the
// answer of begins_instruction for every cell at once, for walks that ask
// it again and again.  A plain array, to live in the frame of its user.
struct InstructionStarts {
  uint8_t bits[(MAXCELLS + 7) / 8];
};

// Marks the instructions of the n cells of program (n at most MAXCELLS).
void mark_instruction_starts(const Instruction *program, int n, InstructionStarts *starts);

inline bool starts_instruction(const InstructionStarts *starts, int k) {
  return (starts->bits[k >> 3] >> (k & 7)) & 1;
}

}  // namespace quarn
