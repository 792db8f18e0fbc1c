// The cell format and the opcode properties.
#include <gtest/gtest.h>

#include <cstring>

#include "../../quarn/instructions.h"
#include "../../quarn/optimizer.h"

using namespace quarn;

TEST(Instructions, PropertyTable) {
  const uint8_t expected[NOPCODES] = {2, 2, 66, 68, 0, 0,  1,  5,  1,  32, 1, 1,
                                      1, 0, 0,  0,  0, 44, 28, 60, 60, 60, 40};
  for (int op = 0; op < NOPCODES; op++) EXPECT_EQ(opcode_properties[op], expected[op]) << op;
}

TEST(Instructions, CellCounts) {
  Instruction set = {ISet, 0, 0}, span = {ISpan, 0, 0};
  Instruction func3 = {IFunc, 0, 3}, func4 = {IFunc, 0, 4};
  Instruction other = {IChoice, 0, 12};
  EXPECT_EQ(cell_count(&set), 9);
  EXPECT_EQ(cell_count(&span), 9);
  EXPECT_EQ(cell_count(&func3), 3);
  EXPECT_EQ(cell_count(&func4), 4);
  EXPECT_EQ(cell_count(&other), 1);
}

TEST(Instructions, CaptureFieldsAndChecks) {
  Instruction cap = {IFullCapture, 0x35, 0};
  EXPECT_EQ(captype(&cap), Csimple);
  EXPECT_EQ(capsize(&cap), 3);
  Instruction plain = {IChar, 'a', 0}, test = {IChar, 'a', 4};
  EXPECT_TRUE(ischeck(&plain));
  EXPECT_FALSE(ischeck(&test));
  EXPECT_TRUE(istest(&test));
}

TEST(Optimizer, SwapBlocksExchangesParts) {
  Instruction p[5];
  for (int i = 0; i < 5; i++) p[i] = {IChar, static_cast<uint8_t>('a' + i), 0};
  swap_blocks(p, 4, 2);  // ab|cde -> cde|ab
  const char *expected = "cdeab";
  for (int i = 0; i < 5; i++) EXPECT_EQ(p[i].extra, expected[i]);
}

TEST(Optimizer, LiftChoiceHead) {
  Instruction p[4] = {{IChoice, 0, 3}, {IAny, 3, 0}, {IFail, 0, 0}, {IEnd, 0, 0}};
  lift_choice_head(p);
  EXPECT_EQ(p[0].code, IAny);
  EXPECT_EQ(p[0].offset, 3);
  EXPECT_EQ(p[1].code, IChoice);
  EXPECT_EQ(p[1].extra, 3);
  EXPECT_EQ(p[1].offset, 2);
  // Nothing but a plain check after the choice: unchanged.
  Instruction q[3] = {{IChoice, 0, 2}, {IChar, 'a', 2}, {IEnd, 0, 0}};
  lift_choice_head(q);
  EXPECT_EQ(q[0].code, IChoice);
  EXPECT_EQ(q[0].offset, 2);
}

TEST(Optimizer, ThreadJumpsFollowsChains) {
  Instruction p[5] = {{ICommit, 0, 2}, {IFail, 0, 0}, {IJmp, 0, 1}, {IJmp, 0, 1}, {IEnd, 0, 0}};
  thread_jumps(p);
  EXPECT_EQ(p[0].offset, 4);
  EXPECT_EQ(p[2].offset, 2);
  EXPECT_EQ(p[3].offset, 1);
}

TEST(Optimizer, HeadCharset) {
  HeadSet hs;
  Instruction any1[2] = {{IAny, 1, 0}, {IEnd, 0, 0}};
  Instruction any2[2] = {{IAny, 2, 0}, {IEnd, 0, 0}};
  Instruction ab[3] = {{IChar, 'a', 0}, {IChar, 'b', 0}, {IEnd, 0, 0}};
  Instruction test[2] = {{IChar, 'a', 1}, {IEnd, 0, 0}};
  EXPECT_EQ(head_charset(any1, &hs), HeadSingle);
  EXPECT_EQ(hs.set[0], 0xff);
  EXPECT_EQ(head_charset(any2, &hs), HeadPrefix);
  EXPECT_EQ(head_charset(ab, &hs), HeadPrefix);
  EXPECT_TRUE(charset_has(hs.set, 'a'));
  EXPECT_FALSE(charset_has(hs.set, 'b'));
  EXPECT_EQ(head_charset(test, &hs), HeadNone);
}

TEST(Optimizer, FixedPrefixStopsAtTheFirstCheckThatDoesNotFit) {
  Instruction p[4] = {{IAny, 10, 0}, {IAny, 6, 0}, {IChar, 'x', 0}, {IEnd, 0, 0}};
  int chars;
  EXPECT_EQ(fixed_prefix(p, 0, &chars), 1);
  EXPECT_EQ(chars, 10);
  EXPECT_EQ(fixed_prefix(p, 6, &chars), 0);
  EXPECT_EQ(chars, 0);
}

// The map of instruction starts answers as the walk from cell 0 does, also
// for data cells of sets and native matchers that read as instructions (the
// verifier asks whether the cell before an IFail is a real IBackCommit).
TEST(Optimizer, InstructionStartsAgreeWithTheWalk) {
  Instruction p[40];
  int n = 0;
  p[n++] = {IChoice, 0, 14};
  p[n] = {ISet, 0, 0};
  std::memset(p + n + 1, 0, CHARSETSIZE);
  // the set's last bitmap byte reads as a back commit, the one before as a set
  reinterpret_cast<uint8_t *>(p + n + 1)[CHARSETSIZE - 4] = IBackCommit;
  reinterpret_cast<uint8_t *>(p + n + 1)[CHARSETSIZE - 8] = ISet;
  n += 1 + CHARSETCELLS;
  p[n++] = {IFail, 0, 0};
  p[n++] = {IBackCommit, 0, 2};
  p[n++] = {IFail, 0, 0};
  p[n] = {IFunc, 0, 4};
  p[n + 1] = {0, 0, 0};
  p[n + 2] = {IBackCommit, 0, 1};
  p[n + 3] = {ISpan, 0, 0};
  n += 4;
  p[n++] = {IChar, 'a', 0};
  p[n] = {ISpan, 0, 0};
  std::memset(p + n + 1, IFail, CHARSETSIZE);
  n += 1 + CHARSETCELLS;
  ASSERT_LE(n, 40);
  InstructionStarts starts;
  mark_instruction_starts(p, n, &starts);
  int marked = 0;
  for (int k = 0; k < n; k++) {
    EXPECT_EQ(starts_instruction(&starts, k), begins_instruction(p, k)) << "cell " << k;
    marked += starts_instruction(&starts, k);
  }
  EXPECT_EQ(marked, 8);
  EXPECT_FALSE(starts_instruction(&starts, 9));   // the set's last data cell
  EXPECT_FALSE(starts_instruction(&starts, 15));  // a data cell of the native matcher
  EXPECT_TRUE(starts_instruction(&starts, 11));   // a real back commit
}
