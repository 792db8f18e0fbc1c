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
// Whether cell k of a program of n cells begins an instruction.
bool begins_instruction(const Instruction *program, int k);

}  // namespace quarn
