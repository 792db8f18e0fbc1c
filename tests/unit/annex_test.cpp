// The execution annex: which instruction sequences get a fast operation, and,
// as much, which near misses keep running cell by cell.  The programs are the
// ones the constructors build for the loops named (see print).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../quarn/annex.h"
#include "../../quarn/instructions.h"

using namespace quarn;

namespace {

// A program with room for its annex, as alloc_pattern lays it out.
struct Program {
  std::vector<Instruction> cells;
  size_t n = 0;

  explicit Program(std::vector<Instruction> code) : n(code.size()) {
    cells.assign(2 * (n + 1), Instruction{0, 0, 0});
    std::copy(code.begin(), code.end(), cells.begin());
    cells[n] = {IEnd, 0, 0};
    clear_annex(cells.data(), n);
  }
  const AnnexEntry &entry(size_t i) {
    if (!annex_built(cells.data(), n)) build_annex(cells.data(), n);
    return annex_of(cells.data(), n)[i];
  }
};

Instruction cell(int code, int offset = 0, int extra = 0) {
  return Instruction{static_cast<uint8_t>(code), static_cast<uint8_t>(extra),
                     static_cast<int16_t>(offset)};
}

// The 9 cells of a set instruction over the given bytes.
void add_set(std::vector<Instruction> &code, int opcode, int offset, const std::string &bytes,
             bool invert = false) {
  code.push_back(cell(opcode, offset));
  uint8_t bits[CHARSETSIZE] = {0};
  for (unsigned char c : bytes) charset_add(bits, c);
  if (invert)
    for (auto &b : bits) b = static_cast<uint8_t>(~b);
  Instruction data[CHARSETCELLS];
  std::memcpy(data, bits, sizeof data);
  code.insert(code.end(), data, data + CHARSETCELLS);
}

// (1 - P'ne')^0, with the consuming check and the back edge given.
std::vector<Instruction> search_loop(Instruction consume, int back) {
  return {cell(IChoice, 7), cell(IChar, 4, 'n'), cell(IChoice, 3, 1), cell(IChar, 0, 'e'),
          cell(IFailTwice), consume, cell(IPartialCommit, back)};
}

// ('\' * 1 + set)^0, the set holding every byte but those of `left_out`.
std::vector<Instruction> escapes_loop(const std::string &left_out) {
  std::vector<Instruction> code = {cell(IChoice, 14), cell(IChar, 3, '\\'), cell(IAny, 0, 1),
                                   cell(IJmp, 10)};
  add_set(code, ISet, 0, left_out, true);
  code.push_back(cell(IPartialCommit, -12));
  return code;
}

}  // namespace

TEST(Annex, SkipLoopsAndNearMisses) {
  struct Case {
    const char *name;
    std::vector<Instruction> code;
    int head;
    int op;
  };
  std::vector<Case> cases = {
      {"search, one stop byte", search_loop(cell(IAny, 0, 1), -5), 1, OSkipStops1},
      {"consumes two bytes", search_loop(cell(IAny, 0, 2), -5), 1, IChar},
      {"consuming check is a test", search_loop(cell(IAny, 1, 1), -5), 1, IChar},
      {"back edge to another cell", search_loop(cell(IAny, 0, 1), -6), 1, IChar},
      {"consumes exactly the byte tested", search_loop(cell(IChar, 0, 'n'), -5), 1, IChar},
      // ('ab' + 'cd' + 'ef' + 1)^0: three stop bytes
      {"three words",
       {cell(IChoice, 15), cell(IChar, 4, 'a'), cell(IChoice, 3, 1), cell(IChar, 0, 'b'),
        cell(ICommit, 10), cell(IChar, 4, 'c'), cell(IChoice, 3, 1), cell(IChar, 0, 'd'),
        cell(ICommit, 6), cell(IChar, 4, 'e'), cell(IChoice, 3, 1), cell(IChar, 0, 'f'),
        cell(ICommit, 2), cell(IAny, 0, 1), cell(IPartialCommit, -13)},
       1, OSkipStops3},
  };
  // Four words: four stop bytes, one too many for a stop scan.
  std::vector<Instruction> four;
  four.push_back(cell(IChoice, 11));
  for (char c : std::string("abcd")) four.push_back(cell(IChar, 2, c)), four.push_back(cell(ICommit, 0));
  four.push_back(cell(IAny, 0, 1));
  four.push_back(cell(IPartialCommit, -9));
  for (int i = 0; i < 4; i++) four[2 + 2 * i].offset = static_cast<int16_t>(8 - 2 * i);
  cases.push_back({"four stop bytes", four, 1, IChar});
  // ('\' * 1 + set)^0 where the set leaves out '\' and four more bytes: skip
  // through the set.
  std::vector<Instruction> escapes = escapes_loop("\\\"\x01\x02\x03");
  cases.push_back({"escapes, else a set", escapes, 1, OSkipSet});
  // The same with '\' in the set: the skip set differs from every set.
  std::vector<Instruction> overlap = escapes;
  {
    uint8_t *bits = charset_of(&overlap[4]);
    charset_add(bits, '\\');
  }
  cases.push_back({"a tested byte in the set", overlap, 1, IChar});
  // Leaving out only '\' and '"': two stop bytes.
  cases.push_back({"escapes, else all but two bytes", escapes_loop("\\\""), 1, OSkipStops2});

  for (Case &c : cases) {
    Program p(c.code);
    EXPECT_EQ(p.entry(c.head).op, c.op) << c.name;
    EXPECT_EQ(p.entry(p.n).op, IEnd) << c.name << ": built";
    // Every other instruction keeps its own opcode.
    for (size_t i = 0; i < p.n; i += cell_count(&p.cells[i]))
      if (static_cast<int>(i) != c.head) {
        EXPECT_EQ(p.entry(i).op, p.cells[i].code) << c.name << " @" << i;
      }
  }
  Program search(search_loop(cell(IAny, 0, 1), -5));
  EXPECT_EQ(search.entry(1).data[0], 'n');
  Program escape_loop(escapes);
  EXPECT_EQ(skip_set_cell(&escape_loop.entry(1)), 4);
}

TEST(Annex, Spans) {
  struct Case {
    const char *name;
    std::string bytes;
    bool invert;
    int op;
  };
  const Case cases[] = {
      {"every byte", "", true, OSpanAll},
      {"a few ranges", "abcxyz \n", false, OSpanPlan},
      {"no byte", "", false, OSpanPlan},
      {"every even byte", "", false, ISpan},
  };
  for (const Case &c : cases) {
    std::vector<Instruction> code;
    std::string bytes = c.bytes;
    if (std::string(c.name) == "every even byte")
      for (int b = 0; b < 256; b += 2) bytes.push_back(static_cast<char>(b));
    add_set(code, ISpan, 0, bytes, c.invert);
    Program p(code);
    EXPECT_EQ(p.entry(0).op, c.op) << c.name;
  }
}

TEST(Annex, NewPatternIsNotBuilt) {
  Program p({cell(IChar, 0, 'a')});
  EXPECT_FALSE(annex_built(p.cells.data(), p.n));
  p.entry(0);
  EXPECT_TRUE(annex_built(p.cells.data(), p.n));
  EXPECT_EQ(pattern_cells_of(pattern_bytes(p.n)), p.n);
}

// Whether a program has a capture instruction, which decides whether a match
// needs its working slots.  A set's bitmap is data: bytes 0 and 4 make the
// first bitmap cell read as the code of a full capture.
TEST(Annex, ProgramsWithCaptures) {
  struct Case {
    const char *name;
    std::vector<Instruction> code;
    bool captures;
  };
  std::vector<Instruction> set_looking_like_capture;
  add_set(set_looking_like_capture, ISet, 0, std::string("\0\4", 2));
  ASSERT_EQ(set_looking_like_capture[1].code, IFullCapture);
  std::vector<Instruction> set_then_capture = set_looking_like_capture;
  set_then_capture.push_back(cell(IEmptyCapture, 0, Cposition));
  const Case cases[] = {
      {"plain checks", {cell(IChar, 0, 'a'), cell(IAny, 0, 1)}, false},
      {"rule reference", {cell(IOpenCall, 1)}, false},
      {"bitmap bytes that look like a capture", set_looking_like_capture, false},
      {"position capture after a set", set_then_capture, true},
      {"runtime capture",
       {cell(IOpenCapture, 1, Cruntime), cell(IChar, 0, 'a'), cell(ICloseRunTime)},
       true},
  };
  for (const Case &c : cases) {
    Program p(c.code);
    p.entry(0);
    EXPECT_EQ(annex_captures(p.cells.data(), p.n), c.captures) << c.name;
  }
}

// (Cp() * ('ne' + 'th') + consume)^0 from its head on, with the head's
// back-up, the captures before the words, the consuming check and the back
// edge given.
std::vector<Instruction> captured_words_loop(int backup, Instruction capture,
                                             Instruction consume, int back) {
  return {cell(IChoice, 8, backup), capture,          cell(IChar, 3, 'n'),
          cell(IChar, 0, 'e'),      cell(IJmp, 3),    cell(IChar, 0, 't'),
          cell(IChar, 0, 'h'),      cell(ICommit, 2), consume,
          cell(IPartialCommit, back)};
}

TEST(Annex, ChoiceHeadedSkipLoops) {
  const Instruction position = cell(IEmptyCapture, 0, Cposition);
  const Instruction any = cell(IAny, 0, 1);
  struct Case {
    const char *name;
    std::vector<Instruction> code;
    int op;
  };
  std::vector<Case> cases = {
      {"positions of words", captured_words_loop(0, position, any, -9), OSkipStops2},
      {"constants before the words",
       captured_words_loop(0, cell(IEmptyCaptureIdx, 1, Cconstant), any, -9), OSkipStops2},
      {"a jump before the words", captured_words_loop(0, cell(IJmp, 1), any, -9), IChoice},
      {"choice with a back-up", captured_words_loop(1, position, any, -9), IChoice},
      {"capture that opens", captured_words_loop(0, cell(IOpenCapture, 0, Csimple), any, -9),
       IChoice},
      {"consumes two bytes", captured_words_loop(0, position, cell(IAny, 0, 2), -9), IChoice},
      {"consuming check is a test", captured_words_loop(0, position, cell(IAny, 1, 1), -9),
       IChoice},
      {"back edge to another cell", captured_words_loop(0, position, any, -8), IChoice},
      {"consumes only word starts", captured_words_loop(0, position, cell(IChar, 0, 'n'), -9),
       IChoice},
  };
  // A word loop whose consuming check takes a set leaving out the word
  // starts: a skip through that set.
  std::vector<Instruction> outside = captured_words_loop(0, position, any, -9);
  outside.pop_back();
  outside.pop_back();
  add_set(outside, ISet, 0, "nt\x01\x02", true);
  outside.push_back(cell(IPartialCommit, -17));
  cases.push_back({"through the consuming set", outside, OSkipSet});
  for (const Case &c : cases) {
    Program p(c.code);
    EXPECT_EQ(p.entry(0).op, c.op) << c.name;
  }
}

// A set check followed by a span of the same set, when the span scans by
// vectors: one operation on the check.
TEST(Annex, SetThenSpanOfTheSameSet) {
  struct Case {
    const char *name;
    const char *check_bytes;
    const char *span_bytes;
    int check_offset;
    int op;
  };
  const Case cases[] = {
      {"same set", "abc", "abc", 0, OSetSpan},
      {"same set, the check a test", "abc", "abc", 19, OSetSpan},
      {"other set", "abc", "abd", 0, ISet},
  };
  for (const Case &c : cases) {
    std::vector<Instruction> code;
    add_set(code, ISet, c.check_offset, c.check_bytes);
    add_set(code, ISpan, 0, c.span_bytes);
    code.push_back(cell(IAny, 0, 1));
    Program p(code);
    EXPECT_EQ(p.entry(0).op, c.op) << c.name;
  }
  // A span that goes byte by byte through its bitmap: the check stays.
  std::string even;
  for (int b = 0; b < 256; b += 2) even.push_back(static_cast<char>(b));
  std::vector<Instruction> code;
  add_set(code, ISet, 0, even);
  add_set(code, ISpan, 0, even);
  Program p(code);
  EXPECT_EQ(p.entry(9).op, ISpan);
  EXPECT_EQ(p.entry(0).op, ISet);
}
