// Listing formats of every opcode, from cells built directly (several
// opcodes, such as IGiveup, never occur in a program a script can build).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../quarn/instructions.h"
#include "../../quarn/printer.h"

using namespace quarn;

namespace {

// What write(FILE *) prints, through a temporary file (open_memstream is
// POSIX only, and the unit tests run on Windows too).
template <typename Write>
std::string printed(Write write) {
  FILE *out = std::tmpfile();
  // ADD_FAILURE records the failure and goes on, since a fatal ASSERT_* cannot be used in a
  // function that returns a value.
  if (out == nullptr) {
    ADD_FAILURE() << "no temporary file";
    return "";
  }
  write(out);
  std::string result;
  // The stream stands at its end after the writes, and tmpfile opens it in binary mode, so this is
  // the exact byte count. Empty output (0) or a failed ftell (-1) leaves the result empty.
  long size = std::ftell(out);
  if (size > 0) {
    result.resize(static_cast<size_t>(size));
    // A stream open for update must be repositioned between writing and reading.
    std::rewind(out);
    // A short read trims the string to the bytes that arrived.
    result.resize(std::fread(&result[0], 1, result.size(), out));
  }
  std::fclose(out);
  return result;
}

// No length is passed, so each program listed must finish with an IEnd cell.
std::string listing_of(const Instruction *program) {
  return printed([&](FILE *out) { print_program(out, program); });
}

// The printed index is the distance from op, the program's first cell, to p.
std::string line_of(const Instruction *op, const Instruction *p) {
  return printed([&](FILE *out) { print_instruction(out, op, p); });
}

struct LineCase {
  Instruction cell;
  const char *expected;
};

TEST(Printer, OneCellInstructions) {
  // In a capture cell the second field packs two numbers: 0x15 has kind 5 (simple) in its low four
  // bits and n = 1 in its high four. A third field of 0 prints as FAIL for tests such as any and
  // char.
  const LineCase cases[] = {
      {{IAny, 3, 0}, "00: any * 3-> FAIL\n"},
      {{IAny, 200, 2}, "00: any * 200-> 2\n"},
      {{IChar, 'a', 0}, "00: char 'a'-> FAIL\n"},
      {{IChar, 'z', 5}, "00: char 'z'-> 5\n"},
      {{IRet, 0, 0}, "00: ret \n"},
      {{IEnd, 0, 0}, "00: end \n"},
      {{IChoice, 0, 4}, "00: choice -> 4 (0)\n"},
      {{IChoice, 255, 3}, "00: choice -> 3 (255)\n"},
      {{IJmp, 0, 7}, "00: jmp -> 7\n"},
      {{ICall, 0, 2}, "00: call -> 2\n"},
      {{IOpenCall, 0, 1}, "00: open_call -> 1\n"},
      {{ICommit, 0, 3}, "00: commit -> 3\n"},
      {{IPartialCommit, 0, 1}, "00: partial_commit -> 1\n"},
      {{IBackCommit, 0, 2}, "00: back_commit -> 2\n"},
      {{IFailTwice, 0, 0}, "00: failtwice \n"},
      {{IFail, 0, 0}, "00: fail \n"},
      {{IGiveup, 0, 0}, "00: giveup \n"},
      {{IFullCapture, 0x15, 0}, "00: fullcapture simple(n = 1)  (off = 0)\n"},
      {{IEmptyCapture, 0x31, 0}, "00: emptycapture position(n = 3)  (off = 0)\n"},
      {{IEmptyCapture, 0x04, 7}, "00: emptycapture argument(n = 0)  (off = 7)\n"},
      {{IEmptyCaptureIdx, 0x02, 2}, "00: emptycaptureidx constant(n = 0)  (off = 2)\n"},
      {{IOpenCapture, 0xfd, 1}, "00: opencapture group(n = 15)  (off = 1)\n"},
      {{ICloseCapture, 0x00, 0}, "00: closecapture close(n = 0)  (off = 0)\n"},
      {{ICloseRunTime, 0x00, 0}, "00: closeruntime close(n = 0)  (off = 0)\n"},
  };
  for (const LineCase &c : cases) {
    // The cell sits at index 0, so a jump's printed target equals its offset.
    Instruction program[1] = {c.cell};
    EXPECT_EQ(line_of(program, program), c.expected) << "opcode " << int(c.cell.code);
  }
}

TEST(Printer, EveryCaptureKindName) {
  const char *names[] = {"close",        "position", "constant", "backref", "argument",
                         "simple",       "table",    "function", "query",   "string",
                         "substitution", "fold",     "runtime",  "group"};
  // The bound must match the length of names; kinds below 16 leave the high four bits, and so n,
  // at 0.
  for (int kind = 0; kind < 14; kind++) {
    Instruction program[1] = {{IFullCapture, static_cast<uint8_t>(kind), 0}};
    std::string expected = std::string("00: fullcapture ") + names[kind] + "(n = 0)  (off = 0)\n";
    EXPECT_EQ(line_of(program, program), expected);
  }
}

TEST(Printer, JumpTargetsAreAbsoluteAndIndicesPadded) {
  Instruction program[120];
  for (auto &cell : program) cell = {IJmp, 0, 1};
  // The target is the cell's own index plus its offset: 5 - 3 = 2.
  program[5] = {ICommit, 0, -3};
  program[119] = {IEnd, 0, 0};
  EXPECT_EQ(line_of(program, program + 5), "05: commit -> 2\n");
  EXPECT_EQ(line_of(program, program + 9), "09: jmp -> 10\n");
  EXPECT_EQ(line_of(program, program + 100), "100: jmp -> 101\n");
}

TEST(Printer, SetsAndSpansAreRunsOfHexCodes) {
  // Each set takes its opcode cell plus CHARSETCELLS of bitmap. The literal indices 9 and 18 rest
  // on that constant being 8.
  Instruction program[1 + CHARSETCELLS + 1 + CHARSETCELLS + 1];
  std::memset(program, 0, sizeof program);
  program[0] = {ISet, 0, 0};
  uint8_t *set = charset_of(program);
  // Added out of order, yet listed ascending: 61, 62 and 63 merge into one run, while 00 and ff
  // check both ends of the bitmap.
  for (unsigned c : {0x61u, 0x62u, 0x63u, 0x78u, 0x00u, 0xffu}) charset_add(set, c);
  program[9] = {ISpan, 0, 0};
  std::memset(charset_of(program + 9), 0xff, CHARSETSIZE);
  program[18] = {IEnd, 0, 0};
  EXPECT_EQ(listing_of(program),
            "00: set [(00)(61-63)(78)(ff)]-> FAIL\n"
            "09: span [(00-ff)]\n"
            "18: end \n");
  program[0].offset = 9;
  std::memset(charset_of(program), 0, CHARSETSIZE);
  EXPECT_EQ(line_of(program, program), "00: set []-> 9\n");
}

TEST(Printer, NativeMatcherCellsAreSkipped) {
  // A 4-byte data string needs four cells in all; its bytes look like
  // opcodes but are never listed.
  Instruction program[5];
  // The offset 4 leads past the data to the next instruction, listed as 04.
  program[0] = {IFunc, 0, 4};
  uint32_t routine = NSpan;
  std::memcpy(program + 1, &routine, sizeof routine);
  std::memcpy(program + 2, "\x05\x06\x07\x08\0\0\0\0", 8);
  program[4] = {IEnd, 0, 0};
  EXPECT_EQ(listing_of(program), "00: func \n04: end \n");
}

}  // namespace
