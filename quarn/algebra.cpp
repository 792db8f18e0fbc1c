// Pattern algebra: S, R, span and locale build character patterns; *, +, -,
// unary -, # and ^ combine patterns into new programs, rewritten in place by
// the optimizer before they are returned.  Builds on objects and optimizer;
// repetition asks the grammar verifier whether a loop body can be empty.
// Tested by tests/charset_test.lua, tests/algebra_test.lua,
// tests/optimizer_test.lua and tests/repetition_test.lua.
#include "algebra.h"

#include <cctype>
#include <cstring>

#include "grammar.h"
#include "messages.h"
#include "objects.h"
#include "optimizer.h"

namespace quarn {

// -- Character sets ------------------------------------------------------------------

static Instruction *alloc_charset(lua_State *L) {
  Instruction *p = alloc_pattern(L, 1 + CHARSETCELLS);
  put_instruction(p, ISet, 0, 0);
  std::memset(charset_of(p), 0, CHARSETSIZE);
  return p;
}

// A single byte needs no set: coerce_pattern leaves its pattern at stack index 1. The empty string
// gives a set that accepts no byte.
int lib_S(lua_State *L) {
  size_t len;
  const char *set = luaL_checklstring(L, 1, &len);
  if (len == 1) {
    coerce_pattern(L, 1, nullptr);
    lua_pushvalue(L, 1);
    return 1;
  }
  uint8_t *bits = charset_of(alloc_charset(L));
  for (size_t i = 0; i < len; i++) charset_add(bits, static_cast<unsigned char>(set[i]));
  return 1;
}

int lib_R(lua_State *L) {
  // Counted before alloc_charset pushes the result, which the loop would otherwise take for one
  // more range.
  int top = lua_gettop(L);
  uint8_t *bits = charset_of(alloc_charset(L));
  for (int arg = 1; arg <= top; arg++) {
    size_t len;
    const char *r = luaL_checklstring(L, arg, &len);
    if (len != 2) luaL_argerror(L, arg, msg::RANGE_TWO_CHARS);
    unsigned lo = static_cast<unsigned char>(r[0]);
    unsigned hi = static_cast<unsigned char>(r[1]);
    // A reversed range such as "za" adds nothing, and the counter is wider than a byte, so it can
    // pass 255 and end the loop.
    for (unsigned c = lo; c <= hi; c++) charset_add(bits, c);
  }
  return 1;
}

// The data is rounded up to whole cells, so data one byte longer than a cell takes two; the offset
// field carries the total length in cells.
static void alloc_func_pattern(lua_State *L, NativeRoutine routine, const char *data, size_t size) {
  size_t n = FUNCHEADCELLS + (size + sizeof(Instruction) - 1) / sizeof(Instruction);
  Instruction *p = alloc_pattern(L, n);
  put_instruction(p, IFunc, static_cast<int>(n), 0);
  uint32_t index = routine;
  std::memcpy(p + 1, &index, sizeof index);
  char *text = reinterpret_cast<char *>(p + FUNCHEADCELLS);
  std::memset(text, 0, (n - FUNCHEADCELLS) * sizeof(Instruction));
  std::memcpy(text, data, size);
}

int lib_span(lua_State *L) {
  const char *set = luaL_checklstring(L, 1, nullptr);
  // The size counts the terminator, and a zero byte inside the set ends it early.
  size_t size = std::strlen(set) + 1;
  alloc_func_pattern(L, NSpan, set, size);
  return 1;
}

// The table must be on top of the stack at entry, since the pushed set moves it to index -2. The
// set records what the classifier answers now, so a later change of the C locale does not alter
// it.
static void add_class_set(lua_State *L, const char *name, int (*classifier)(int)) {
  uint8_t *bits = charset_of(alloc_charset(L));
  for (int c = 0; c < LOCALECODES; c++)
    if (classifier(c)) charset_add(bits, static_cast<unsigned>(c));
  lua_setfield(L, -2, name);
}

struct CharClass {
  const char *name;
  int (*classifier)(int);
};

static const CharClass char_classes[] = {
    {"alnum", isalnum}, {"alpha", isalpha}, {"cntrl", iscntrl},   {"digit", isdigit},
    {"graph", isgraph}, {"lower", islower}, {"print", isprint},   {"punct", ispunct},
    {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
};

constexpr int NCLASSES = sizeof char_classes / sizeof char_classes[0];

int lib_locale(lua_State *L) {
  if (!lua_isnoneornil(L, 1)) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
  } else {
    lua_settop(L, 0);
    lua_createtable(L, 0, NCLASSES);
  }
  for (int i = 0; i < NCLASSES; i++)
    add_class_set(L, char_classes[i].name, char_classes[i].classifier);
  return 1;
}

// -- Sequence ----------------------------------------------------------------------

static bool single_plain_any(const Instruction *p) {
  return p->code == IAny && p->offset == 0 && p[1].code == IEnd;
}

int op_mul(lua_State *L) {
  int c1, c2;
  const Instruction *p1 = coerce_pattern(L, 1, &c1);
  const Instruction *p2 = coerce_pattern(L, 2, &c2);
  if (p1->code == IFail || p2->code == IEnd) {
    lua_pushvalue(L, 1);
  } else if (p2->code == IFail || p1->code == IEnd) {
    lua_pushvalue(L, 2);
  } else if (single_plain_any(p1) && single_plain_any(p2)) {
    any_chars_pattern(L, static_cast<uint64_t>(p1->extra) + p2->extra, 0, nullptr);
  } else {
    Instruction *r = alloc_pattern(L, static_cast<size_t>(c1) + static_cast<size_t>(c2));
    append_program(L, r, 1);
    append_program(L, r + c1, 2);
    hoist_checks(r);
  }
  return 1;
}

// -- Ordered choice ------------------------------------------------------------------

// Cells of the first alternative when q is a choice this operator laid out:
// a test whose failure target follows an IJmp or ICommit to the end of q, or
// an IChoice whose target follows an ICommit to the end of q.
static int first_alternative_length(const Instruction *q, int cq) {
  int k;
  // For "ab" + "cd" the cells are test a, b, IJmp, c, d: the test's offset is 3, so k is 2; the
  // jump there goes 3 cells on to 5, which is cq, and the first alternative has 3 cells.
  if (istest(q)) {
    k = q->offset - 1;
    // A cell of a set's bitmap could look like a jump, so k has to begin an instruction.
    if (k <= 0 || k >= cq || !begins_instruction(q, k)) return 0;
    if (q[k].code != IJmp && q[k].code != ICommit) return 0;
  } else if (q->code == IChoice) {
    k = q->offset - 1;
    if (k <= 0 || k >= cq || !begins_instruction(q, k)) return 0;
    if (q[k].code != ICommit) return 0;
  } else {
    return 0;
  }
  return dest(q, k) == cq ? k + 1 : 0;
}

static bool head_overlaps(const Instruction *q, const HeadSet *hs2) {
  quarn_assert(q->offset != 0, "p1->i.offset != 0");
  // Unknown first bytes count as an overlap, which costs at most an unneeded choice.
  if (hs2->shape == HeadNone) return true;
  switch (q->code) {
    case IChar:
      return charset_has(hs2->set, q->extra);
    case ISet:
      return !sets_disjoint(charset_of(q), hs2->set);
    default:
      quarn_assert(q->code == IAny, "p1->i.code == IAny");
      return true;
  }
}

static bool heads_disjoint(const HeadSet *hs1, const HeadSet *hs2) {
  return hs1->shape != HeadNone && hs2->shape != HeadNone && sets_disjoint(hs1->set, hs2->set);
}

// How the last alternative of the left operand joins p2: one merged set, a test and a jump without
// a backtrack entry, or a full choice.
enum JoinLayout { JoinUnion, JoinTests, JoinChoice };

static JoinLayout join_layout(const Instruction *q, const HeadSet *hs1, const HeadSet *hs2) {
  if (hs1->shape == HeadSingle && hs2->shape == HeadSingle) return JoinUnion;
  // Without a backtrack entry, p1 must not fail past its head where p2 could still match: either
  // no byte starts both, or p1 cannot fail there at all.
  if (heads_disjoint(hs1, hs2) || fails_only_at_head(q)) return JoinTests;
  return JoinChoice;
}

// Must agree with what join_alternatives writes, because chain_choice allocates the result and
// aims the closing jumps by this size.
static int join_cells(JoinLayout layout, int cq, int c2) {
  switch (layout) {
    case JoinUnion:
      return 1 + CHARSETCELLS;
    case JoinTests:
      return cq + c2 + 1;
    default:
      return cq + c2 + 2;
  }
}

// A first alternative laid out as a test without a backtrack entry stays
// right only while every later alternative is excluded by its head; when
// the new right operand may begin with a character the head accepts, the
// alternative needs a choice after its head, backed up by the head's length.
static bool needs_insertion(const Instruction *q, int d, const HeadSet *hs2) {
  // An alternative that ends in ICommit has its backtrack entry already. Asking this first also
  // keeps head_overlaps to alternatives that begin with a test, as its assertion requires.
  return q[d - 1].code != ICommit && head_overlaps(q, hs2);
}

static void join_alternatives(lua_State *L, Instruction *r, const Instruction *q, int cq, int c2,
                              JoinLayout layout, const HeadSet *hs1, const HeadSet *hs2) {
  switch (layout) {
    case JoinUnion: {
      put_instruction(r, ISet, 0, 0);
      uint8_t *bits = charset_of(r);
      for (int k = 0; k < CHARSETSIZE; k++)
        bits[k] = static_cast<uint8_t>(hs1->set[k] | hs2->set[k]);
      break;
    }
    case JoinTests:
      std::memcpy(r, q, static_cast<size_t>(cq) * sizeof(Instruction));
      // With cq and c2 both 2, the test fails to cell 3, where p2 begins, and the jump at cell 2
      // goes 3 cells on to the end at 5.
      make_test(r, cq + 1);
      put_instruction(r + cq, IJmp, c2 + 1, 0);
      append_program(L, r + cq + 1, 2);
      break;
    case JoinChoice:
      put_instruction(r, IChoice, cq + 2, 0);
      std::memcpy(r + 1, q, static_cast<size_t>(cq) * sizeof(Instruction));
      put_instruction(r + cq + 1, ICommit, c2 + 1, 0);
      append_program(L, r + cq + 2, 2);
      lift_choice_head(r);
      break;
  }
}

// Builds p1 + p2 with the alternatives of a left choice laid down one after
// another in front of p2.  The layout is made in two passes over the left
// operand (one to size the result, one to write it), so a left operand of
// thousands of alternatives costs no native recursion.
static void chain_choice(lua_State *L, const Instruction *p1, int c1, int c2, const HeadSet *hs2) {
  int size = 0;
  const Instruction *q = p1;
  int cq = c1;
  // Each step passes one closed alternative, so q ends at the last one, with cq its length; the
  // join layout is chosen for that one alone.
  for (int d; (d = first_alternative_length(q, cq)) != 0; q += d, cq -= d)
    size += needs_insertion(q, d, hs2) ? d + 1 : d;
  HeadSet hs1;
  head_charset(q, &hs1);
  JoinLayout layout = join_layout(q, &hs1, hs2);
  int total = size + join_cells(layout, cq, c2);
  // The result is fresh, so the merge only hands it the left operand's
  // table: the left operand's cells are copied without relocation.
  Instruction *r = alloc_pattern(L, static_cast<size_t>(total));
  merge_env_tables(L, 1);
  int e = 0;
  q = p1;
  cq = c1;
  for (int d; (d = first_alternative_length(q, cq)) != 0; q += d, cq -= d) {
    if (needs_insertion(q, d, hs2)) {
      // Opens a cell after the head for the IChoice. With d 3 and a head of 1 cell, the test's
      // failure offset grows from 3 to 4, the choice at cell 1 goes 3 cells on to the same cell 4,
      // and the closing IJmp becomes an ICommit at cell 3, which drops the new entry.
      int f = cell_count(q);
      std::memcpy(r + e, q, static_cast<size_t>(f) * sizeof(Instruction));
      r[e].offset = static_cast<int16_t>(r[e].offset + 1);
      // The head's bytes are consumed by now, so the entry backs up by their number to let the
      // next alternative start where this one did.
      put_instruction(r + e + f, IChoice, d - f + 1, check_length(q));
      std::memcpy(r + e + f + 1, q + f, static_cast<size_t>(d - 1 - f) * sizeof(Instruction));
      put_instruction(r + e + d, ICommit, total - (e + d), 0);
      e += d + 1;
    } else {
      std::memcpy(r + e, q, static_cast<size_t>(d) * sizeof(Instruction));
      r[e + d - 1].offset = static_cast<int16_t>(total - (e + d - 1));
      e += d;
    }
  }
  join_alternatives(L, r + e, q, cq, c2, layout, &hs1, hs2);
}

int op_add(lua_State *L) {
  int c1, c2;
  const Instruction *p1 = coerce_pattern(L, 1, &c1);
  const Instruction *p2 = coerce_pattern(L, 2, &c2);
  // A fail on the left leaves only p2, and an empty p1 matches at once, so p2 would never be
  // tried. An empty p2 is not dropped, since it makes p1 optional.
  if (p1->code == IFail) {
    lua_pushvalue(L, 2);
  } else if (p2->code == IFail || p1->code == IEnd) {
    lua_pushvalue(L, 1);
  } else {
    HeadSet hs2;
    head_charset(p2, &hs2);
    chain_choice(L, p1, c1, c2, &hs2);
  }
  return 1;
}

// -- Predicates and difference ---------------------------------------------------------

static int difference(lua_State *L) {
  int c1, c2;
  const Instruction *p1 = coerce_pattern(L, 1, &c1);
  const Instruction *p2 = coerce_pattern(L, 2, &c2);
  HeadSet hs1, hs2;
  if (head_charset(p1, &hs1) == HeadSingle && head_charset(p2, &hs2) == HeadSingle) {
    uint8_t *bits = charset_of(alloc_charset(L));
    for (int k = 0; k < CHARSETSIZE; k++) bits[k] = static_cast<uint8_t>(hs1.set[k] & ~hs2.set[k]);
  } else if (fails_only_at_head(p2)) {
    Instruction *r = alloc_pattern(L, static_cast<size_t>(c1) + static_cast<size_t>(c2) + 1);
    append_program(L, r, 2);
    // A mismatch at p2's head jumps over the IFail to p1. Past its head p2 cannot fail, so the
    // IFail is then reached and no backtrack entry is needed.
    make_test(r, c2 + 1);
    put_instruction(r + c2, IFail, 0, 0);
    append_program(L, r + c2 + 1, 1);
  } else {
    Instruction *r = alloc_pattern(L, static_cast<size_t>(c1) + static_cast<size_t>(c2) + 2);
    // If p2 fails, matching resumes at cell c2 + 2, where p1 begins, at the position the choice
    // saved. If p2 matches, IFailTwice discards that entry too, so the difference fails instead of
    // trying p1.
    put_instruction(r, IChoice, c2 + 2, 0);
    append_program(L, r + 1, 2);
    put_instruction(r + c2 + 1, IFailTwice, 0, 0);
    append_program(L, r + c2 + 2, 1);
    lift_choice_head(r);
  }
  return 1;
}

int op_sub(lua_State *L) { return difference(L); }

int op_unm(lua_State *L) {
  lua_settop(L, 1);
  const Instruction *p = coerce_pattern(L, 1, nullptr);
  if (p->code == IFail) {
    alloc_pattern(L, 0);
    return 1;
  }
  if (p->code == IEnd) {
    put_instruction(alloc_pattern(L, 1), IFail, 0, 0);
    return 1;
  }
  lua_pushliteral(L, "");
  // The literal goes below the pattern, which makes it p1 and the pattern p2 for difference.
  lua_insert(L, 1);
  return difference(L);
}

int op_len(lua_State *L) {
  int cp;
  const Instruction *p = coerce_pattern(L, 1, &cp);
  if (p->code == IFail || p->code == IEnd) {
    lua_pushvalue(L, 1);
    return 1;
  }
  Instruction *r = alloc_pattern(L, static_cast<size_t>(cp) + 3);
  // With cp 2, the choice resumes at the IFail in cell 4 when p fails. When p matches, IBackCommit
  // at cell 3 restores the position the choice saved and jumps to the end at 5, so nothing is
  // consumed.
  put_instruction(r, IChoice, cp + 2, 0);
  append_program(L, r + 1, 1);
  put_instruction(r + cp + 1, IBackCommit, 2, 0);
  put_instruction(r + cp + 2, IFail, 0, 0);
  return 1;
}

// -- Repetition ------------------------------------------------------------------------

// per * count + fixed cells, or "pattern too big" when that exceeds the cell
// limit; divides before it multiplies, so no exponent can overflow it.
static size_t layout_cells(lua_State *L, uint64_t per, uint64_t count, uint64_t fixed) {
  // If the limit were 10 cells, with 1 fixed and 3 per copy, (10 - 1) / 3 would allow 3 copies and
  // a fourth would raise the error.
  if (per != 0 && count > (MAXCELLS - fixed) / per) luaL_error(L, msg::PATTERN_TOO_BIG);
  return static_cast<size_t>(per * count + fixed);
}

// Appends `times` copies of the pattern at stack index 1 from cell `at`.
static int append_copies(lua_State *L, Instruction *r, int at, uint64_t times) {
  for (uint64_t k = 0; k < times; k++) at += append_program(L, r + at, 1);
  return at;
}

static void repeat_charset(lua_State *L, const uint8_t *set, int cp, uint64_t n) {
  Instruction *r =
      alloc_pattern(L, layout_cells(L, static_cast<uint64_t>(cp), n, 1 + CHARSETCELLS));
  // The copies demand the first n bytes and the span takes the rest; with n 0 only the span
  // remains.
  int at = append_copies(L, r, 0, n);
  put_instruction(r + at, ISpan, 0, 0);
  std::memcpy(charset_of(r + at), set, CHARSETSIZE);
}

// For a pattern that can fail only at its head, so no round needs a backtrack entry. With cp 2 and
// n 1, cells 0 and 1 are the required copy, the test at 2 leaves the loop to cell 5, and the IJmp
// at 4 returns to 2.
static Instruction *repeat_test_loop(lua_State *L, int cp, uint64_t n) {
  Instruction *r = alloc_pattern(L, layout_cells(L, static_cast<uint64_t>(cp), n + 1, 1));
  int at = append_copies(L, r, 0, n);
  append_program(L, r + at, 1);
  make_test(r + at, cp + 1);
  put_instruction(r + at + cp, IJmp, -cp, 0);
  return r;
}

static Instruction *repeat_choice_loop(lua_State *L, const Instruction *p, int cp, uint64_t n) {
  Instruction *r = alloc_pattern(L, layout_cells(L, static_cast<uint64_t>(cp), n + 1, 2));
  InstructionStarts starts;
  mark_instruction_starts(p, cp, &starts);
  VerifiedProgram body = {p, &starts, 0, nullptr, 0, 0};
  // A body that can match without consuming anything could repeat forever, so it is refused.
  if (verify_segment(L, &body, p, p + cp, 0) == 0) luaL_error(L, msg::EMPTY_LOOP);
  int at = append_copies(L, r, 0, n);
  // One entry serves every round. With cp 2 and n 0, the choice at cell 0 resumes at 4, and the
  // partial commit at 3 moves that entry to the current position and returns to 1, past the
  // choice, so nothing more is pushed.
  put_instruction(r + at, IChoice, cp + 2, 0);
  append_program(L, r + at + 1, 1);
  put_instruction(r + at + 1 + cp, IPartialCommit, -cp, 0);
  return r;
}

static void optional_test_run(lua_State *L, int cp, uint64_t m) {
  Instruction *r = alloc_pattern(L, layout_cells(L, static_cast<uint64_t>(cp), m, 0));
  int count = static_cast<int>(m);
  for (int i = 0; i < count; i++) {
    append_program(L, r + cp * i, 1);
    // All tests fail to the end of the run, which counts as success: with cp 2 and 3 copies they
    // stand at cells 0, 2 and 4 and jump 6, 4 and 2 cells.
    make_test(r + cp * i, cp * (count - i));
  }
}

static void optional_choice_run(lua_State *L, int cp, uint64_t m) {
  size_t cells = layout_cells(L, static_cast<uint64_t>(cp) + 1, m, 1);
  Instruction *r = alloc_pattern(L, cells);
  int count = static_cast<int>(m);
  // A single entry covers the whole run. With cp 3 and 2 copies there are 9 cells: the choice, a
  // copy, a partial commit at 4 that moves the entry past that copy, the second copy, and the
  // commit at 8.
  put_instruction(r, IChoice, static_cast<int>(cells), 0);
  int at = 1;
  for (int i = 0; i < count; i++) {
    at += append_program(L, r + at, 1);
    put_instruction(r + at++, IPartialCommit, 1, 0);
  }
  // The count is at least 1 here, so this replaces the last IPartialCommit, not the IChoice: after
  // the final copy the entry must go.
  put_instruction(r + at - 1, ICommit, 1, 0);
  lift_choice_head(r);
}

int op_pow(lua_State *L) {
  int64_t n = check_integer(L, 2);
  int cp;
  const Instruction *p = coerce_pattern(L, 1, &cp);
  if (n >= 0) {
    uint64_t times = static_cast<uint64_t>(n);
    HeadSet hs;
    if (head_charset(p, &hs) == HeadSingle) {
      repeat_charset(L, hs.set, cp, times);
      return 1;
    }
    Instruction *r = fails_only_at_head(p) ? repeat_test_loop(L, cp, times)
                                           : repeat_choice_loop(L, p, cp, times);
    hoist_checks(r);
    thread_jumps(r);
  } else {
    // Negated as unsigned, so the lowest 64-bit value becomes 2^63 without overflow.
    uint64_t m = 0 - static_cast<uint64_t>(n);
    if (fails_only_at_head(p)) {
      optional_test_run(L, cp, m);
    } else {
      optional_choice_run(L, cp, m);
    }
  }
  return 1;
}

}  // namespace quarn
