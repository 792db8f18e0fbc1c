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
    cells.assign(pattern_bytes(n) / sizeof(Instruction), Instruction{0, 0, 0});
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
  for (char c : bytes) charset_add(bits, static_cast<unsigned char>(c));
  if (invert)
    for (auto &b : bits) b = static_cast<uint8_t>(~b);
  Instruction data[CHARSETCELLS];
  std::memcpy(data, bits, sizeof data);
  code.insert(code.end(), data, data + CHARSETCELLS);
}

// (1 - P'ne')^0, with the consuming check and the back edge given.
std::vector<Instruction> search_loop(Instruction consume, int back) {
  return {cell(IChoice, 7),          cell(IChar, 4, 'n'), cell(IChoice, 3, 1),
          cell(IChar, 0, 'e'),       cell(IFailTwice),    consume,
          cell(IPartialCommit, back)};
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
    size_t head;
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
       1,
       OSkipStops3},
  };
  // Four words: four stop bytes, one too many for a stop scan.
  std::vector<Instruction> four;
  four.push_back(cell(IChoice, 11));
  for (char c : std::string("abcd"))
    four.push_back(cell(IChar, 2, c)), four.push_back(cell(ICommit, 0));
  four.push_back(cell(IAny, 0, 1));
  four.push_back(cell(IPartialCommit, -9));
  for (size_t i = 0; i < 4; i++) four[2 + 2 * i].offset = static_cast<int16_t>(8 - 2 * i);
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
    for (size_t i = 0; i < p.n; i += static_cast<size_t>(cell_count(&p.cells[i])))
      if (i != c.head) {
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
      {"every even byte", "", false, OSpanTable},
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
std::vector<Instruction> captured_words_loop(int backup, Instruction capture, Instruction consume,
                                             int back) {
  return {cell(IChoice, 8, backup),  capture,          cell(IChar, 3, 'n'),
          cell(IChar, 0, 'e'),       cell(IJmp, 3),    cell(IChar, 0, 't'),
          cell(IChar, 0, 'h'),       cell(ICommit, 2), consume,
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
  // A span through the nibble tables (no first vector step of ranges): the
  // check stays.
  std::string even;
  for (int b = 0; b < 256; b += 2) even.push_back(static_cast<char>(b));
  std::vector<Instruction> code;
  add_set(code, ISet, 0, even);
  add_set(code, ISpan, 0, even);
  Program p(code);
  EXPECT_EQ(p.entry(9).op, OSpanTable);
  EXPECT_EQ(p.entry(0).op, ISet);
}

// (1 - p)^0 where p begins with a set test: the loop head, a chain of tests
// (the set test first), and a consuming check, as the constructors build
// them.  The skip runs to the first byte of a set through a plan: the set
// test's own when the stops are its set, else one made for the stops in
// that test's annex room.
namespace {

// (1 - S(first) * tail)^0 with the consuming check given: the set test at 1
// jumps to the consuming check when the byte is not in its set; a matching
// byte runs the tail (one char), which fails twice back out.
std::vector<Instruction> to_set_loop(const std::string &first, Instruction consume, int back = -13,
                                     bool invert = false) {
  std::vector<Instruction> code = {cell(IChoice, 15)};
  add_set(code, ISet, 12, first, invert);
  code.push_back(cell(IChoice, 3, 1));
  code.push_back(cell(IChar, 0, '!'));
  code.push_back(cell(IFailTwice));
  code.push_back(consume);
  code.push_back(cell(IPartialCommit, back));
  return code;
}

// The same loop with a second test of the chain, for the byte c, between
// the set test and the consuming check.
std::vector<Instruction> to_set_or_byte_loop(const std::string &first, int c) {
  std::vector<Instruction> code = {cell(IChoice, 17)};
  add_set(code, ISet, 12, first);
  code.push_back(cell(IChoice, 3, 1));
  code.push_back(cell(IChar, 0, '!'));
  code.push_back(cell(IFailTwice));
  code.push_back(cell(IChar, 2, c));
  code.push_back(cell(IFail));
  code.push_back(cell(IAny, 0, 1));
  code.push_back(cell(IPartialCommit, -15));
  return code;
}

std::string letters() {
  std::string s;
  for (int c = 'a'; c <= 'z'; c++)
    s.push_back(static_cast<char>(c)), s.push_back(static_cast<char>(c - 32));
  return s;
}

}  // namespace

TEST(Annex, SkipsToTheFirstByteOfASet) {
  const Instruction any = cell(IAny, 0, 1);
  struct Case {
    const char *name;
    std::vector<Instruction> code;
    int op;
  };
  std::string vowels = "aeiou", digits = "0123456789";
  std::vector<Case> cases = {
      {"to a letter", to_set_loop(letters(), any), OSkipTo},
      {"to a digit", to_set_loop(digits, any), OSkipTo},
      // five ranges either way: the test's own bitmap
      {"to a vowel", to_set_loop(vowels, any), OSkipTo},
      {"to all but a byte", to_set_loop("-", any, -13, true), OSkipTo},
      // 'a' and the digits: two ranges, a plan of its own
      {"to a digit or 'a'", to_set_or_byte_loop(digits, 'a'), OSkipToPlan},
      // the vowels and 'x': six ranges, a plan of nibble tables of its own
      {"to a vowel or 'x'", to_set_or_byte_loop(vowels, 'x'), OSkipToPlan},
      {"to a digit, two stops", to_set_loop("09", any), OSkipStops2},
      {"consumes two bytes", to_set_loop(letters(), cell(IAny, 0, 2)), IChoice},
      {"consuming check is a test", to_set_loop(letters(), cell(IAny, 1, 1)), IChoice},
      {"back edge to another cell", to_set_loop(letters(), any, -12), IChoice},
      {"consumes only the set's bytes", to_set_loop(digits, cell(IChar, 0, '5')), IChoice},
  };
  for (Case &c : cases) {
    Program p(c.code);
    EXPECT_EQ(p.entry(1).op, c.op == IChoice ? ISet : c.op) << c.name;
    EXPECT_EQ(p.entry(0).op, IChoice) << c.name;
  }
  // The plan of the digits and 'a', in the set test's room: the test's own
  // bitmap is the digits only.
  Program both(to_set_or_byte_loop(digits, 'a'));
  const SetPlan *plan = plan_of(&both.entry(1));
  EXPECT_EQ(plan->mode, PlanInside);
  ASSERT_EQ(plan->count, 2);
  EXPECT_EQ(plan->lo[0] & 0xff, static_cast<unsigned>('0'));
  EXPECT_EQ(plan->width[0] & 0xff, 9u);
  EXPECT_EQ(plan->lo[1] & 0xff, static_cast<unsigned>('a'));
  EXPECT_EQ(plan->width[1] & 0xff, 0u);
  const char text[] = "-- x a";
  EXPECT_EQ(find_in_plan(plan, charset_of(&both.cells[1]), text, text, text + 6), text + 5);
  // The tables of the vowels and 'x', in the set test's room, which holds
  // the vowels only: the skip stops at 'x'.
  Program tables(to_set_or_byte_loop(vowels, 'x'));
  const SetPlan *table_plan = plan_of(&tables.entry(1));
  EXPECT_EQ(table_plan->mode, PlanTable);
  const char words[] = "--- xyz --- and more of it ---";
  EXPECT_EQ(find_in_plan(table_plan, charset_of(&tables.cells[1]), words, words,
                         words + sizeof words - 1),
            words + 4);
  EXPECT_EQ(find_in_plan(table_plan, charset_of(&tables.cells[1]), words, words + 5,
                         words + sizeof words - 1),
            words + 12);
}

// A consuming set leaves out bytes the loop tests not: those stop it too.
TEST(Annex, SkipToTheSetAndTheBytesTheConsumingCheckRefuses) {
  std::vector<Instruction> code = {cell(IChoice, 23)};
  add_set(code, ISet, 12, letters());
  code.push_back(cell(IChoice, 3, 1));
  code.push_back(cell(IChar, 0, '!'));
  code.push_back(cell(IFailTwice));
  std::string high;
  for (int c = 128; c < 256; c++) high.push_back(static_cast<char>(c));
  add_set(code, ISet, 0, high, true);  // every byte below 128
  code.push_back(cell(IPartialCommit, -21));
  Program p(code);
  ASSERT_EQ(p.entry(1).op, OSkipToPlan);
  const SetPlan *plan = plan_of(&p.entry(1));
  std::string text = std::string(20, '-') + "\xe9" + std::string(20, 'q');
  EXPECT_EQ(find_in_plan(plan, nullptr, text.data(), text.data(), text.data() + text.size()),
            text.data() + 20);
  // The consuming check keeps its own plan, the span through its set.
  EXPECT_EQ(plan_of(&p.entry(13))->mode, PlanInside);
}

// (1 - S(first)^1 ...)^0: the set test's success spans and fails, so a byte
// of the set ends the loop.  Anything else after the spans keeps the head
// running after the skip.
TEST(Annex, SkipsToASetThatEndsTheLoop) {
  struct Case {
    const char *name;
    int spans;
    Instruction after;
    int op;
  };
  const Case cases[] = {
      {"a run of the set", 1, cell(IFail), OSkipToEnd},
      {"a run, then a run of another set", 2, cell(IFail), OSkipToEnd},
      {"three runs", 3, cell(IFail), OSkipTo},
      {"the set alone", 0, cell(IFail), OSkipToEnd},
      {"a run, then a byte", 1, cell(IChar, 0, '!'), OSkipTo},
  };
  for (const Case &c : cases) {
    const int body = 9 * (1 + c.spans) + 1;  // the test, the spans, one cell
    std::vector<Instruction> code = {cell(IChoice, body + 3)};
    add_set(code, ISet, body, letters());
    for (int i = 0; i < c.spans; i++) add_set(code, ISpan, 0, i == 0 ? letters() : "0123456789");
    code.push_back(c.after);
    code.push_back(cell(IAny, 0, 1));
    code.push_back(cell(IPartialCommit, -(body + 1)));
    Program p(code);
    EXPECT_EQ(p.entry(1).op, c.op) << c.name;
  }
}

// A skip loop headed by a choice whose branch records a position, then runs
// a chain that begins with a set test and ends in a plain check of the byte
// `last`: the skip runs to the chain's bytes, through the test's own plan
// when `last` is in its set, else through a plan made for both.
TEST(Annex, ChoiceHeadedSkipsToASet) {
  struct Case {
    const char *name;
    int last;
    int op;
  };
  const Case cases[] = {
      {"the last byte in the set", 'z', OSkipTo},
      {"the last byte a digit", '0', OSkipToPlan},
  };
  for (const Case &c : cases) {
    std::vector<Instruction> code = {cell(IChoice, 15), cell(IEmptyCapture, 0, Cposition)};
    add_set(code, ISet, 12, letters());
    code.push_back(cell(ICommit, 5));
    code.push_back(cell(IFail));
    code.push_back(cell(IFail));
    code.push_back(cell(IChar, 0, c.last));
    code.push_back(cell(IAny, 0, 1));
    code.push_back(cell(IPartialCommit, -16));
    Program p(code);
    EXPECT_EQ(p.entry(0).op, c.op) << c.name;
    EXPECT_EQ(p.entry(2).op, ISet) << c.name;
    std::string text = std::string(20, '-') + static_cast<char>(c.last);
    EXPECT_EQ(find_in_plan(plan_of(&p.entry(2)), charset_of(&p.cells[2]), text.data(), text.data(),
                           text.data() + text.size()),
              text.data() + 20)
        << c.name;
  }
}

// The stops a skip loop scans for, with the bytes that must follow each, are
// assembled into a record of which every byte is defined: the vector scan
// reads the next bytes of every stop and masks those of stops that need none.
TEST(Annex, StopWordsAreWhollyDefined) {
  struct Case {
    const char *name;
    std::vector<Instruction> code;
    size_t head;
    bool room;
    StopWords want;
  };
  const Instruction position = cell(IEmptyCapture, 0, Cposition);
  std::vector<Case> cases = {
      {"search", search_loop(cell(IAny, 0, 1), -5), 1, true, {1, {'n'}, {1}, {{'e', 0}}}},
      {"search with a full stack",
       search_loop(cell(IAny, 0, 1), -5),
       1,
       false,
       {1, {'n'}, {0}, {{0, 0}}}},
      {"words after a position",
       captured_words_loop(0, position, cell(IAny, 0, 1), -9),
       0,
       true,
       {2, {'n', 't'}, {1, 1}, {{'e', 0}, {'h', 0}}}},
      {"words, full stack",
       captured_words_loop(0, position, cell(IAny, 0, 1), -9),
       0,
       false,
       {2, {'n', 't'}, {1, 1}, {{'e', 0}, {'h', 0}}}},
  };
  for (const Case &c : cases) {
    Program p(c.code);
    const AnnexEntry &entry = p.entry(c.head);
    ASSERT_GE(entry.op, OSkipStops1) << c.name;
    ASSERT_LE(entry.op, OSkipStops3) << c.name;
    StopWords w;
    std::memset(&w, 0xa5, sizeof w);
    skip_stop_words(&p.cells[c.head], &entry, c.room, &w);
    EXPECT_EQ(w.count, c.want.count) << c.name;
    EXPECT_EQ(std::memcmp(w.stops, c.want.stops, sizeof w.stops), 0) << c.name;
    EXPECT_EQ(std::memcmp(w.follow, c.want.follow, sizeof w.follow), 0) << c.name;
    EXPECT_EQ(std::memcmp(w.next, c.want.next, sizeof w.next), 0) << c.name;
  }
}

// (set + x)^0: a choice, the set test whose success goes to the partial
// commit back to it (by a jump, or at once), and x at the test's failure
// jump.  Other successes (a span before the commit, a commit back to
// another cell, a plain check) keep the set test.
TEST(Annex, LoopOfAChoiceHeadedByASet) {
  struct Case {
    const char *name;
    bool jump;        // the success jumps to the commit (else the commit follows)
    int commit_back;  // the commit's offset from itself
    int set_offset;   // the set test's failure jump
    int op;
  };
  // Cells: 0 choice, 1 set, 10 jmp, 11 char, 12 any, 13 commit; or 10 the
  // commit, 11 char, 12 any, 13 a jump back to the commit.
  const Case cases[] = {
      {"by a jump", true, -12, 10, OSpanLoop},
      {"at once", false, -9, 10, OSpanLoop},
      {"commit back to the choice", true, -13, 10, ISet},
      {"a plain check", true, -12, 0, ISet},
  };
  for (const Case &c : cases) {
    std::vector<Instruction> code;
    code.push_back(cell(IChoice, 14));
    add_set(code, ISet, c.set_offset, "abcxyz");
    if (c.jump) {
      code.push_back(cell(IJmp, 3));
      code.push_back(cell(IChar, 0, '\\'));
      code.push_back(cell(IAny, 0, 1));
    }
    code.push_back(cell(IPartialCommit, c.commit_back));
    if (!c.jump) {
      code.push_back(cell(IChar, 0, '\\'));
      code.push_back(cell(IAny, 0, 1));
      code.push_back(cell(IJmp, -3));
    }
    Program p(code);
    EXPECT_EQ(p.entry(1).op, c.op) << c.name;
  }
  // A span before the commit: the rounds run the span too.
  std::vector<Instruction> code;
  code.push_back(cell(IChoice, 21));
  add_set(code, ISet, 19, "abc");
  add_set(code, ISpan, 0, "x");
  code.push_back(cell(IPartialCommit, -18));
  code.push_back(cell(IFail));
  Program p(code);
  EXPECT_EQ(p.entry(1).op, ISet);
}

namespace {

// The search rule that a loop stands for: the loop's back edge, its last
// cell, becomes a jump to the same cell, as a rule calling itself last
// compiles to (P{ p + 1 * V(1) } runs the rounds of (1 - p)^0 without its
// entry).  The loop's choice before the head stays: it is not a cell the
// rounds pass.
std::vector<Instruction> as_rule(std::vector<Instruction> loop) {
  Instruction &back = loop.back();
  EXPECT_EQ(back.code, IPartialCommit);
  back.code = IJmp;
  return loop;
}

}  // namespace

// Every skip loop whose back edge is a jump gets the tail form of the
// operation its loop gets, at the same head; near misses keep their cells.
TEST(Annex, SearchRulesSkipLikeTheirLoops) {
  const Instruction any = cell(IAny, 0, 1);
  const Instruction position = cell(IEmptyCapture, 0, Cposition);
  struct Case {
    const char *name;
    std::vector<Instruction> code;
    size_t head;
    int op;
  };
  std::vector<Case> cases = {
      {"search, one stop byte", as_rule(search_loop(any, -5)), 1, OTailStops1},
      {"escapes, else a set", as_rule(escapes_loop("\\\"\x01\x02\x03")), 1, OTailSet},
      {"escapes, else all but two bytes", as_rule(escapes_loop("\\\"")), 1, OTailStops2},
      {"positions of words", as_rule(captured_words_loop(0, position, any, -9)), 0, OTailStops2},
      {"to a letter", as_rule(to_set_loop(letters(), any)), 1, OTailTo},
      {"to all but a byte", as_rule(to_set_loop("-", any, -13, true)), 1, OTailTo},
      {"to a digit or 'a'", as_rule(to_set_or_byte_loop("0123456789", 'a')), 1, OTailToPlan},
      // near misses
      {"consumes two bytes", as_rule(search_loop(cell(IAny, 0, 2), -5)), 1, IChar},
      {"consuming check is a test", as_rule(search_loop(cell(IAny, 1, 1), -5)), 1, IChar},
      {"jump to another cell", as_rule(search_loop(any, -6)), 1, IChar},
      {"jump to the loop's choice", as_rule(search_loop(any, -6)), 0, IChoice},
      {"words, jump to another cell", as_rule(captured_words_loop(0, position, any, -8)), 0,
       IChoice},
      {"words with a back-up", as_rule(captured_words_loop(1, position, any, -9)), 0, IChoice},
  };
  // A letter and digits end a loop at once (OSkipToEnd); a rule's head runs
  // its span and fail as cells.
  std::vector<Instruction> run = {cell(IChoice, 22)};
  add_set(run, ISet, 19, letters());
  add_set(run, ISpan, 0, "0123456789");
  run.push_back(cell(IFail));
  run.push_back(any);
  run.push_back(cell(IPartialCommit, -20));
  ASSERT_EQ(Program(run).entry(1).op, OSkipToEnd);
  cases.push_back({"to a letter and digits", as_rule(run), 1, OTailTo});
  for (Case &c : cases) {
    Program p(c.code);
    EXPECT_EQ(p.entry(c.head).op, c.op) << c.name;
    // Nothing but the head changes.
    for (size_t i = 0; i < p.n; i += static_cast<size_t>(cell_count(&p.cells[i])))
      if (i != c.head && !hasprop(&p.cells[i], PCharset)) {
        EXPECT_EQ(p.entry(i).op, p.cells[i].code) << c.name << " @" << i;
      }
  }
  // The stops and their next bytes are those of the loop.
  Program loop(search_loop(any, -5)), rule(as_rule(search_loop(any, -5)));
  for (bool room : {true, false}) {
    StopWords a, b;
    skip_stop_words(&loop.cells[1], &loop.entry(1), room, &a);
    skip_stop_words(&rule.cells[1], &rule.entry(1), room, &b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "room " << room;
    EXPECT_EQ(b.count, 1);
    EXPECT_EQ(b.follow[0], room ? 1 : 0);
  }
  Program set_rule(as_rule(escapes_loop("\\\"\x01\x02\x03")));
  EXPECT_EQ(skip_set_cell(&set_rule.entry(1)), 4);
}

namespace {

// (#'ne' * Cp() * 'ne' + 1)^0 from its head on, with the look-ahead's choice
// (back-up and target cell) and what stands at that target given.
std::vector<Instruction> lookahead_loop(int backup, Instruction target) {
  return {cell(IChoice, 9),
          cell(IChoice, 4, backup),
          cell(IChar, 0, 'n'),
          cell(IChar, 0, 'e'),
          cell(IBackCommit, 2),
          target,
          cell(IEmptyCapture, 0, Cposition),
          cell(IChar, 0, 'n'),
          cell(IChar, 0, 'e'),
          cell(IAny, 0, 1),
          cell(IPartialCommit, -10)};
}

}  // namespace

// A choice-headed loop whose branch looks ahead first skips like one without
// the look-ahead: a failing check fails through the look-ahead's entry, whose
// alternative fails, to the head's.
TEST(Annex, ChoiceHeadedSkipLoopsThatLookAhead) {
  struct Case {
    const char *name;
    std::vector<Instruction> code;
    int op;
  };
  const Case cases[] = {
      {"look-ahead, then the words", lookahead_loop(0, cell(IFail)), OSkipStops1},
      {"the same as a rule", as_rule(lookahead_loop(0, cell(IFail))), OTailStops1},
      {"a look-ahead with a back-up", lookahead_loop(1, cell(IFail)), IChoice},
      {"alternative that goes on", lookahead_loop(0, cell(IAny, 0, 1)), IChoice},
      {"alternative that fails twice", lookahead_loop(0, cell(IFailTwice)), IChoice},
  };
  for (const Case &c : cases) {
    Program p(c.code);
    EXPECT_EQ(p.entry(0).op, c.op) << c.name;
  }
  // The stop and the bytes after it are those of the word after the
  // look-ahead's choice.
  Program p(lookahead_loop(0, cell(IFail)));
  EXPECT_EQ(skip_chain(&p.cells[0]), &p.cells[2]);
  StopWords w;
  skip_stop_words(&p.cells[0], &p.entry(0), true, &w);
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(w.stops[0], 'n');
  EXPECT_EQ(w.follow[0], 1);
  EXPECT_EQ(w.next[0][0], 'e');
}

namespace {

// (V"W" + 1)^0 from its head on, followed by its rule W: the loop's exit, a
// return, then W's cells (their return last).  With `tail` the back edge is
// the jump of a search rule, P{ "S", S = V"W" + 1 * V"S", W = ... }.
std::vector<Instruction> calling_loop(const std::vector<Instruction> &rule, bool tail = false) {
  std::vector<Instruction> code = {cell(IChoice, 3),
                                   cell(ICall, 5),
                                   cell(ICommit, 3),
                                   cell(IAny, 0, 1),
                                   cell(tail ? IJmp : IPartialCommit, -4),
                                   cell(IRet)};
  code.insert(code.end(), rule.begin(), rule.end());
  code.push_back(cell(IRet));
  return code;
}

}  // namespace

// A choice-headed loop whose branch calls the rule its tests begin skips as
// the same loop with the rule's cells in place: a failing check drops the
// call entry on its way to the head's.  A stop set that is neither a word's
// first bytes nor the set of the rule's first check needs a plan in that
// check's room, which another loop calling the rule may read: the cells run.
TEST(Annex, ChoiceHeadedSkipLoopsThatCallARule) {
  const std::vector<Instruction> word = {cell(IChar, 0, 'n'), cell(IChar, 0, 'e'),
                                         cell(IEmptyCapture, 0, Cposition)};
  std::vector<Instruction> run;  // letter^1, the check plain
  add_set(run, ISet, 0, letters());
  add_set(run, ISpan, 0, letters());
  std::vector<Instruction> run_or_seven;  // letter^1 + '7'
  add_set(run_or_seven, ISet, 19, letters());
  add_set(run_or_seven, ISpan, 0, letters());
  run_or_seven.push_back(cell(IJmp, 2));
  run_or_seven.push_back(cell(IChar, 0, '7'));
  // A call of a rule that calls the word's rule at once.
  std::vector<Instruction> twice = {cell(ICall, 2), cell(IRet)};
  twice.insert(twice.end(), word.begin(), word.end());
  struct Case {
    const char *name;
    std::vector<Instruction> code;
    int op;
  };
  const Case cases[] = {
      {"a word's rule", calling_loop(word), OSkipStops1},
      {"the same as a search rule", calling_loop(word, true), OTailStops1},
      {"a run's rule", calling_loop(run), OSkipTo},
      {"a run's rule, searched", calling_loop(run, true), OTailTo},
      {"a rule calling a word's rule", calling_loop(twice), OSkipStops1},
      {"a run or a byte", calling_loop(run_or_seven), IChoice},
  };
  for (const Case &c : cases) {
    Program p(c.code);
    EXPECT_EQ(p.entry(0).op, c.op) << c.name;
  }
  // The skip's stop and the bytes after it come from the called rule.
  Program p(calling_loop(word));
  EXPECT_EQ(skip_chain(&p.cells[0]), &p.cells[6]);
  StopWords w;
  skip_stop_words(&p.cells[0], &p.entry(0), true, &w);
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(w.stops[0], 'n');
  EXPECT_EQ(w.follow[0], 1);
  EXPECT_EQ(w.next[0][0], 'e');
  // The run's check keeps its own plan.
  Program r(calling_loop(run));
  EXPECT_EQ(skip_to_plan_cell(&r.cells[0]), &r.cells[6]);
  EXPECT_EQ(plan_of(&r.entry(6))->mode, PlanInside);
}

// Choice chains: which runs of tests and choices get a table of the
// alternatives that may start with each byte, and what it holds.
namespace {

std::vector<DispatchChain> chains_of(Program &p) {
  p.entry(0);
  std::vector<DispatchChain> chains(build_dispatch(p.cells.data(), p.n, nullptr));
  if (!chains.empty()) build_dispatch(p.cells.data(), p.n, chains.data());
  return chains;
}

uint32_t hits(const DispatchChain &c, int byte) { return c.hits[byte]; }

}  // namespace

TEST(AnnexDispatch, FourTestsAndAPlainCheck) {
  Program p({cell(IChar, 1, 'a'), cell(IChar, 1, 'b'), cell(IChar, 1, 'a'), cell(IChar, 0, 'd')});
  std::vector<DispatchChain> chains = chains_of(p);
  ASSERT_EQ(chains.size(), 1u);
  const DispatchChain &c = chains[0];
  EXPECT_EQ(c.count, 4);
  EXPECT_EQ(hits(c, 'a'), 0x5u);
  EXPECT_EQ(hits(c, 'd'), 0x8u);
  EXPECT_EQ(hits(c, 'z'), 0u);
  EXPECT_EQ(hits(c, CHARSETCODES), 0u);  // every element fails at the end
  EXPECT_EQ(c.cell[4], DISPATCHFAIL);
  EXPECT_EQ(c.choices, 0u);
  // Only the head has enough elements after it, but its table would pass
  // too few (none for 'a', one for 'b', three for 'd'): the tests run.
  EXPECT_EQ(p.entry(0).op, IChar);
  EXPECT_FALSE(annex_dispatch(p.cells.data(), p.n));
}

// An element takes the table when enough elements follow it and the table
// passes at least two of them on average over the bytes they start with.
TEST(AnnexDispatch, TheElementsWhoseTablesPay) {
  Program p({cell(IChar, 1, 'a'), cell(IChar, 1, 'b'), cell(IChar, 1, 'c'), cell(IChar, 1, 'd'),
             cell(IChar, 1, 'e'), cell(IChar, 1, 'f'), cell(IChar, 0, 'g')});
  std::vector<DispatchChain> chains = chains_of(p);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].count, 7);
  // Passed on average: 3, 2.5, 2 from the first three; 1.5 from 'd'.
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(p.entry(static_cast<size_t>(k)).op, ODispatch) << k;
    EXPECT_EQ(dispatch_place(&p.entry(static_cast<size_t>(k))), k);
    EXPECT_EQ(dispatch_chain(&p.entry(static_cast<size_t>(k))), 0);
  }
  EXPECT_EQ(p.entry(3).op, IChar);
  EXPECT_TRUE(annex_dispatch(p.cells.data(), p.n));
}

TEST(AnnexDispatch, ShortChainsAndBackedUpChoices) {
  Program three({cell(IChar, 1, 'a'), cell(IChar, 1, 'b'), cell(IChar, 0, 'c')});
  EXPECT_TRUE(chains_of(three).empty());
  // A choice that backs up a byte belongs to the test before it: it ends the
  // chain.
  Program backed({cell(IChar, 1, 'a'), cell(IChar, 1, 'b'), cell(IChoice, 2, 1),
                  cell(IChar, 0, 'x'), cell(IChar, 0, 'c')});
  EXPECT_TRUE(chains_of(backed).empty());
}

// A choice element's alternative: empty captures before its first test are
// passed; a match-time capture's open record stops the walk, and the choice
// then stands for every byte and for the end of the subject.
TEST(AnnexDispatch, ChoicesAndTheCapturesBeforeTheirChecks) {
  for (int kind : {static_cast<int>(Cconstant), static_cast<int>(Cruntime)}) {
    int code = kind == Cruntime ? IOpenCapture : IEmptyCaptureIdx;
    Program p({cell(IChar, 1, 'a'), cell(IChar, 1, 'b'), cell(IChoice, 3),
               cell(code, 1, capture_extra(kind, 0)), cell(IChar, 0, 'x'), cell(IChar, 0, 'd')});
    std::vector<DispatchChain> chains = chains_of(p);
    ASSERT_EQ(chains.size(), 1u) << kind;
    const DispatchChain &c = chains[0];
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.cell[2], 2);
    EXPECT_EQ(c.cell[3], 5);
    EXPECT_EQ(c.choices, 0x4u);
    uint32_t unknown = kind == Cruntime ? 0x4u : 0u;
    EXPECT_EQ(hits(c, 'x'), 0x4u);
    EXPECT_EQ(hits(c, 'q'), unknown) << kind;
    EXPECT_EQ(hits(c, CHARSETCODES), unknown) << kind;
  }
}

// A choice whose first bytes are not known stands for every byte: the table
// never passes it, so it keeps its own operation, and the elements after it
// take ODispatch.  The annex's flag says whether any element took it.
TEST(AnnexDispatch, AChoiceOfUnknownBytesKeepsItsCell) {
  Program p({cell(IChoice, 3), cell(IOpenCapture, 0, capture_extra(Cruntime, 0)),
             cell(IChar, 0, 'x'), cell(IChar, 1, 'a'), cell(IChar, 1, 'b'), cell(IChar, 1, 'c'),
             cell(IChar, 1, 'd'), cell(IChar, 1, 'e'), cell(IChar, 0, 'f')});
  std::vector<DispatchChain> chains = chains_of(p);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].count, 7);
  EXPECT_EQ(hits(chains[0], CHARSETCODES), 0x1u);
  EXPECT_EQ(p.entry(0).op, IChoice);
  EXPECT_EQ(p.entry(3).op, ODispatch);
  EXPECT_EQ(dispatch_place(&p.entry(3)), 1);
  EXPECT_TRUE(annex_dispatch(p.cells.data(), p.n));
  Program few({cell(IChar, 1, 'a'), cell(IChar, 1, 'b'), cell(IChar, 0, 'c')});
  EXPECT_TRUE(chains_of(few).empty());
  EXPECT_FALSE(annex_dispatch(few.cells.data(), few.n));
}

// Made again for a program whose entries hold ODispatch (a match makes the
// tables anew when a script took them away, maybe while another match of
// the program runs), the tables come out the same and no entry changes.
TEST(AnnexDispatch, MadeAgainTheSame) {
  Program p({cell(IChar, 1, 'a'), cell(IChoice, 3), cell(IChar, 0, 'q'), cell(IChar, 0, 'z'),
             cell(IChar, 1, 'b'), cell(IChar, 1, 'c'), cell(IChar, 1, 'a'), cell(IChar, 0, 'd')});
  std::vector<DispatchChain> first = chains_of(p);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(p.entry(0).op, ODispatch);
  EXPECT_EQ(p.entry(1).op, ODispatch);
  std::vector<Instruction> annex(p.cells.begin(), p.cells.end());
  std::vector<DispatchChain> again(build_dispatch(p.cells.data(), p.n, nullptr));
  ASSERT_EQ(again.size(), first.size());
  build_dispatch(p.cells.data(), p.n, again.data());
  EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof first[0]), 0);
  EXPECT_EQ(std::memcmp(annex.data(), p.cells.data(), annex.size() * sizeof annex[0]), 0);
}
