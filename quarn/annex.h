// The execution annex of a pattern: side data computed on the pattern's first
// match, kept in its userdata right after the program (one 4-byte entry per
// cell, so a pattern takes twice the room of its cells, and the pointer to
// its dispatch tables).  Entry i holds the
// operation the machine runs for the instruction at cell i: its opcode, or a
// fast operation that runs a whole instruction sequence in one step.  The
// other bytes of a set instruction's nine entries hold the scan plan of its
// set.
// The program itself is never changed.  Builds on instructions and scan.
// Tested by tests/unit/annex_test.cpp, and against running the cells one by
// one by the plain build (make test-plain), whose annex holds only opcodes:
// tests/diff_test.lua, tests/fastpath_test.lua and tests/examples_test.lua
// pass with both builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "instructions.h"
#include "scan.h"

namespace quarn {

// The plain build (QUARN_PLAIN): the annex gives every instruction its own
// opcode, so the machine runs the cells one by one.
#ifdef QUARN_PLAIN
constexpr bool PLAIN_ANNEX = true;
#else
constexpr bool PLAIN_ANNEX = false;
#endif

// Operations of the annex beyond the opcodes, numbered on from them.
enum FastOp : uint8_t {
  OFIRST = NOPCODES - 1,
#define FASTDEF(name) name,
#include "fastops.h"
#undef FASTDEF
  NOPS
};

struct AnnexEntry {
  uint8_t op;
  // OSkipStops, OTailStops: the stop bytes.  OSkipSet, OTailSet: the cell,
  // 16 bits from data[1].
  // OChoiceCheck: the number of calls, then the check's offset, 16 bits.
  // The choice after a word start of a stop loop: how many bytes the word
  // is known to go on with (1 or 2, 0 for none), and those bytes (see
  // annex.cpp).
  uint8_t data[3];
};

static_assert(sizeof(AnnexEntry) == sizeof(Instruction), "one entry per cell");

// The dispatch tables of a pattern's choice chains (see below) lie in a
// userdata of their own, made on the first match (machine.cpp keeps them);
// the pattern keeps their address in the room after its annex.
constexpr size_t DISPATCHROOM = 8;  // a pointer, on every platform
// The userdata of a pattern grows by this much a cell.
constexpr size_t PATTERNGRAIN = 2 * sizeof(Instruction);

// Bytes of the userdata of a pattern of n cells (its terminator not counted).
constexpr size_t pattern_bytes(size_t n) { return (n + 1) * PATTERNGRAIN + DISPATCHROOM; }
// Cells of a pattern from the size of its userdata.
constexpr size_t pattern_cells_of(size_t bytes) {
  return (bytes - DISPATCHROOM) / PATTERNGRAIN - 1;
}

inline AnnexEntry *annex_of(Instruction *program, size_t n) {
  return reinterpret_cast<AnnexEntry *>(program + n + 1);
}
inline const AnnexEntry *annex_of(const Instruction *program, size_t n) {
  return reinterpret_cast<const AnnexEntry *>(program + n + 1);
}

// The room for the dispatch tables' address, after the annex.
inline void *dispatch_room(Instruction *program, size_t n) {
  return reinterpret_cast<char *>(program) + pattern_bytes(n) - DISPATCHROOM;
}
inline const void *dispatch_room(const Instruction *program, size_t n) {
  return reinterpret_cast<const char *>(program) + pattern_bytes(n) - DISPATCHROOM;
}

// Marks the annex of a new pattern as not built yet.
inline void clear_annex(Instruction *program, size_t n) {
  annex_of(program, n)[n].op = 0;
  std::memset(dispatch_room(program, n), 0, DISPATCHROOM);
}

inline bool annex_built(const Instruction *program, size_t n) {
  return annex_of(program, n)[n].op == IEnd;
}

// The entry of the terminating cell also tells whether the program has any
// capture instruction: a match of a program without one records nothing,
// calls no Lua function and needs none of the working slots.
constexpr uint8_t AnnexCaptures = 1;

inline bool annex_captures(const Instruction *program, size_t n) {
  return (annex_of(program, n)[n].data[0] & AnnexCaptures) != 0;
}

// And whether some entry holds ODispatch: a run of the program then reads
// its dispatch tables (build_dispatch sets it).
constexpr uint8_t AnnexDispatch = 2;

inline bool annex_dispatch(const Instruction *program, size_t n) {
  return (annex_of(program, n)[n].data[0] & AnnexDispatch) != 0;
}

// Fills the annex of a program of n cells (built once per pattern).
void build_annex(Instruction *program, size_t n);

// -- Choice chains dispatched on the next byte ---------------------------------
//
// A chain is a run of instructions, each leading to the next when the
// subject's next byte is not one it can start with, having changed
// nothing: a test (its failure jump), a choice without back-up whose
// alternative records at most empty or open captures before its first
// tests (the resume of the choice: the alternative pushes the entry,
// records, fails and pops back), and last maybe a plain one-byte check (a
// failure).  An ordered choice of keywords, operators or token kinds
// compiles to one.  The table of a chain gives, for each byte and for the
// end of the subject, the elements that may start with it; an element
// holding ODispatch goes straight to the first of them from itself on.

// Elements of one chain: the bits of a table entry.
constexpr int MAXDISPATCH = 32;
// The shortest chain given a table: below, the tests cost less than it.
constexpr int MINDISPATCH = 4;
// And the elements that an element's table must pass on average, over the
// bytes the elements from it on may start with, for the element to use it:
// reading the table costs about two failed tests.  (In a choice of JSON
// values, a string first, then a number, true, false and null, the table
// at the string's quote passes fewer, and the tests run faster.)
constexpr int MINPASSED = 2;
// Chains given tables in one pattern (bounds the tables' memory).
constexpr size_t MAXDISPATCHCHAINS = 64;

struct DispatchChain {
  uint32_t hits[CHARSETCODES + 1];  // per byte, then the end of the subject
  uint32_t choices;                 // the elements that are choices
  int32_t cell[MAXDISPATCH + 1];    // the elements, then where the chain exits
  int32_t count;
};

// The chains of a program whose annex is built, with their tables (none when
// chains is null): how many.  With chains, gives the elements that can
// hold it the operation ODispatch: their entry's data[0] is the element's
// place in its chain, data[1] and data[2] the chain's number; and marks the
// annex AnnexDispatch when any did.  Made again for the same program, the
// tables come out the same and no entry changes (a match that runs the
// program meanwhile reads its annex as it was).
size_t build_dispatch(Instruction *program, size_t n, DispatchChain *chains);

// Where an exit leads when it is no cell: the chain's last element is a
// plain check, whose mismatch fails.
constexpr int32_t DISPATCHFAIL = -1;

inline int dispatch_place(const AnnexEntry *e) { return e->data[0]; }
inline int dispatch_chain(const AnnexEntry *e) { return e->data[1] | (e->data[2] << 8); }

// The scan plan of the set instruction at entry e: its nine entries, the
// first byte of which is the operation.
inline const SetPlan *plan_of(const AnnexEntry *e) { return reinterpret_cast<const SetPlan *>(e); }

// The captures a choice-headed skip loop's branch records before its tests:
// empty ones, which a failing round drops again.
inline bool is_empty_capture(const Instruction *p) {
  return p->code == IEmptyCapture || p->code == IEmptyCaptureIdx;
}

// The choice of a look-ahead #p that a choice-headed skip loop's branch may
// begin with: its alternative fails, so a test of p that fails fails on to
// the entry below it, the head's.
inline bool is_lookahead_choice(const Instruction *p) {
  return p->code == IChoice && p->extra == 0 && p[p->offset].code == IFail;
}

// What a choice-headed skip loop's branch may run before its tests: empty
// captures, look-aheads, and calls of the rules its tests begin.
inline bool is_before_chain(const Instruction *p) {
  return is_empty_capture(p) || is_lookahead_choice(p) || p->code == ICall;
}

// The cell after p on the way to the chain: a call's rule, or the next cell.
inline const Instruction *next_before_chain(const Instruction *p) {
  return p->code == ICall ? p + p->offset : p + 1;
}

// The first test of the chain of a skip loop's head.
inline const Instruction *skip_chain(const Instruction *head) {
  if (head->code != IChoice) return head;
  const Instruction *t = head + 1;
  while (is_before_chain(t)) t = next_before_chain(t);
  return t;
}

// OSkipTo, OSkipToEnd, OSkipToPlan and their tail forms: the set test whose
// annex room holds the plan of the stop bytes (its own set's plan, or the
// plan of the union of the chain's tests and the bytes the consuming check
// refuses).
inline const Instruction *skip_to_plan_cell(const Instruction *head) { return skip_chain(head); }

inline int skip_set_cell(const AnnexEntry *e) { return e->data[1] | (e->data[2] << 8); }

// How many stop bytes an OSkipStops1 to 3 or OTailStops1 to 3 entry holds.
inline int stop_count(const AnnexEntry *e) {
  switch (e->op) {
    case OSkipStops1:
    case OTailStops1:
      return 1;
    case OSkipStops2:
    case OTailStops2:
      return 2;
    default:
      return 3;
  }
}

// OSkipStops1 to 3 and their tail forms: the stop bytes of the skip loop
// headed by head, whose
// annex entry is entry, with the bytes that must follow each of them; room
// tells whether the stack can take one more entry.
void skip_stop_words(const Instruction *head, const AnnexEntry *entry, bool room, StopWords *w);

// Whether the plain check c fails at s.
inline bool check_fails(const Instruction *c, const char *s, const char *e) {
  switch (c->code) {
    case IAny:
      return static_cast<size_t>(e - s) < c->extra;
    case IChar:
      return s >= e || static_cast<unsigned char>(*s) != c->extra;
    default:
      return s >= e || !charset_has(charset_of(c), static_cast<unsigned char>(*s));
  }
}

// OChoiceCheck: the calls on the way to the check, and where it lies.
inline int choice_calls(const AnnexEntry *e) { return e->data[0]; }
inline int choice_check_offset(const AnnexEntry *e) {
  return static_cast<int16_t>(e->data[1] | (e->data[2] << 8));
}

}  // namespace quarn
