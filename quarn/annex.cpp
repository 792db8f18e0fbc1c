// Building the execution annex.  Each fast operation stands for a sequence of
// cells whose effect it reproduces exactly:
//
// - a span whose set holds every byte consumes the rest of the subject; any
//   other span runs through the scan plan of its set;
// - a set check followed by a span of the same set is that span, provided
//   the span's first byte is in the set (else the check's mismatch);
// - a skip loop: a loop head X that is a one-byte test whose failure jumps
//   lead, through more one-byte tests, to a plain check F of one byte
//   followed by a partial commit back to X.  For a byte that none of the
//   tests accepts and F accepts, one round from X fails every test (which
//   changes nothing), consumes the byte at F and moves the loop's choice
//   entry to the new position with the current capture count.  Any number
//   of such rounds is one scan for the first byte outside that skip set,
//   followed by one move of the entry; then X runs as usual.  At the end of
//   the subject every test fails and so does F, so the scan stops there too;
// - a skip loop headed by a choice: X is a choice without back-up whose
//   alternative is a plain check F of one byte followed by a partial commit
//   back to X, and whose branch records empty captures, then runs a chain of
//   one-byte tests ending in a plain check.  For a byte that no check of the
//   chain accepts and F accepts, one round pushes X's entry, records the
//   captures, fails every check and so fails back to X's entry (nothing else
//   was pushed), which drops the captures; F then consumes the byte and the
//   partial commit moves the loop's entry, as above.  With a full backtrack
//   stack the first round raises; after a skip the head runs and raises the
//   same error.  The branch may also enter look-aheads (#p * q + 1)^0 and
//   call rules (V"p" + 1)^0 before the chain: each pushes an entry that a
//   failing check fails through (a look-ahead's choice's alternative fails,
//   a call entry is dropped) to X's entry just the same, and with too little
//   room for the pushes every round raises before its first check.
//
// - a search rule, p + 1 * V(self): either form of skip loop with a jump
//   back to X (the rule's call of itself, made last) where the loop has its
//   partial commit.  A skipped round is then the same except that nothing
//   is pushed or moved at its end, so the skip leaves the stack alone: the
//   tail forms of the operations (OTailStops1 and on).
//
// - a loop of a choice headed by a set, (set + x)^0: the body begins with a
//   set test T whose success jumps (directly or by one jump) to the loop's
//   partial commit back to T.  For a byte of the set, one round consumes
//   it and moves the loop's entry to the new position with the same capture
//   count (the round records nothing).  Any number of rounds is one span of
//   the set and one move of the entry; then T fails at the byte there (or
//   at the end of the subject) and takes its failure jump to x.  The move
//   never meets the partial commit's check for a loop without progress: the
//   entry stands at or behind the position where the span began.
//
// A skip loop runs with the first of its operations that fits: a scan for 1
// to 3 stop bytes; a span of the consuming check's own set; or a scan for
// the first byte of the stop set (every byte not skipped) through a plan.
// That plan lies in the annex room of the set test that begins the head's
// chain: the test's own plan when the stop set is its set, else a plan of
// the stop set made there (the test's own plan is read by nothing else: no
// operation spans through a test's set, and a test is never a loop's
// consuming check).  A plan of ranges or of nibble tables holds its set by
// itself, so a stop set needs no bitmap of its own.  When the test's success
// only spans and fails (the loop is up to a run of the set), a byte of the
// set ends the loop: the skip goes straight to that fail.
//
// Builds on instructions and scan.  Tested by tests/unit/annex_test.cpp and
// tests/diff_test.lua.
#include "annex.h"

#include <cstring>

namespace quarn {

// Tests a skip loop's head may pass on the way to its consuming check.
constexpr int MAXSKIPCHAIN = 32;

// The bytes a one-byte check accepts, or false when p is no such check.
static bool accepted_bytes(const Instruction *p, uint8_t *set) {
  if (!hasprop(p, PCheck) || check_length(p) != 1) {
    std::memset(set, 0, CHARSETSIZE);
    return false;
  }
  check_first_bytes(p, set);
  return true;
}

// How a skip loop's consuming check goes back to the loop's head.
enum BackEdge { NoBackEdge, LoopBackEdge, TailBackEdge };

// How the consuming check at `check` goes back to the loop's head x: by the
// loop's back edge, a partial commit (the machine's check for a loop that
// made no progress applies to it, and the fast operations mirror that
// check), or by a jump, as a rule that calls itself last compiles to (the
// search rule p + 1 * V(self): its rounds push and move nothing).
static BackEdge back_edge(const Instruction *program, size_t n, int check, int x) {
  int back = check + cell_count(program + check);
  if (static_cast<size_t>(back) >= n) return NoBackEdge;
  const Instruction *edge = program + back;
  if (edge->code == IPartialCommit && edge->offset < 0 && dest(program, back) == x)
    return LoopBackEdge;
  if (edge->code == IJmp && dest(program, back) == x) return TailBackEdge;
  return NoBackEdge;
}

// Takes the bytes that the loop's chain tests out of the consuming check's
// bytes, leaving the skip set; whether any byte is left.
static bool remove_tested(uint8_t *skip, const uint8_t *tested) {
  bool any = false;
  for (int i = 0; i < CHARSETSIZE; i++) {
    skip[i] = static_cast<uint8_t>(skip[i] & ~tested[i]);
    any = any || skip[i] != 0;
  }
  return any;
}

// When x heads a skip loop, its skip set, the cell of its consuming check
// and its back edge.
static bool skip_loop(const Instruction *program, size_t n, int x, uint8_t *skip, int *check,
                      BackEdge *edge) {
  uint8_t tested[CHARSETSIZE] = {0};
  uint8_t bytes[CHARSETSIZE];
  int cur = x;
  for (int steps = 0; istest(program + cur); steps++) {
    if (steps == MAXSKIPCHAIN || !accepted_bytes(program + cur, bytes)) return false;
    for (int i = 0; i < CHARSETSIZE; i++) tested[i] |= bytes[i];
    cur = dest(program, cur);
    if (cur < 0 || static_cast<size_t>(cur) >= n) return false;
  }
  if (cur == x || !accepted_bytes(program + cur, skip)) return false;
  *edge = back_edge(program, n, cur, x);
  if (*edge == NoBackEdge) return false;
  *check = cur;
  return remove_tested(skip, tested);
}

// Empty captures, look-aheads and calls a choice-headed skip loop's branch
// may pass before its chain.
constexpr int MAXSKIPCAPTURES = 8;

// When x is a choice heading a skip loop, its skip set, the cell of its
// consuming check and its back edge.
static bool choice_skip_loop(const Instruction *program, size_t n, int x, uint8_t *skip, int *check,
                             BackEdge *edge) {
  const Instruction *head = program + x;
  if (head->code != IChoice || head->extra != 0) return false;
  int f = dest(program, x);
  if (f <= x || static_cast<size_t>(f) >= n || program[f].offset != 0 ||
      !accepted_bytes(program + f, skip))
    return false;
  *edge = back_edge(program, n, f, x);
  if (*edge == NoBackEdge) return false;
  int cur = x + 1;
  for (int k = 0; is_before_chain(program + cur); k++) {
    if (k == MAXSKIPCAPTURES) return false;
    cur = static_cast<int>(next_before_chain(program + cur) - program);
    if (cur < 0 || static_cast<size_t>(cur) >= n) return false;
  }
  uint8_t tested[CHARSETSIZE] = {0};
  uint8_t bytes[CHARSETSIZE];
  for (int steps = 0;; steps++) {
    if (steps == MAXSKIPCHAIN || cur < 0 || static_cast<size_t>(cur) >= n ||
        !accepted_bytes(program + cur, bytes))
      return false;
    for (int i = 0; i < CHARSETSIZE; i++) tested[i] |= bytes[i];
    if (!istest(program + cur)) break;  // the plain check that ends the chain
    cur = dest(program, cur);
  }
  *check = f;
  return remove_tested(skip, tested);
}

// Spans a test's success may run before a fail.
constexpr int MAXSPANSTOFAIL = 2;

// Whether the success of the test at x runs only spans, then a fail, as
// (1 - set^1)^0 compiles to: at a byte of the test's set the loop ends, the
// entry that fail goes back to standing where the rounds before moved it.
static bool fails_after(const Instruction *program, size_t n, int x) {
  size_t j = static_cast<size_t>(x + cell_count(program + x));
  for (int k = 0; k < MAXSPANSTOFAIL && j < n && program[j].code == ISpan; k++)
    j += cell_step(program + j);
  return j < n && program[j].code == IFail;
}

// Whether the chain of the choice-headed skip loop at x lies in a rule that
// its branch calls: other loops may call the same rule.
static bool chain_called(const Instruction *program, int x) {
  const Instruction *t = program + x + 1;
  for (; is_before_chain(t); t = next_before_chain(t))
    if (t->code == ICall) return true;
  return false;
}

// OSkipTo for the skip loop at x, when the set check that begins its chain
// holds the plan of its stop set or can hold it.  A test that heads a loop
// of its own keeps its room for that loop's operation; a plain check (the
// chain of a choice-headed loop may be one check) and a check in a called
// rule, which other loops may begin their chains with, keep their own plan.
static bool skip_to_operation(Instruction *program, size_t n, int x, const uint8_t *skip,
                              AnnexEntry *annex) {
  const Instruction *t = skip_to_plan_cell(program + x);
  if (t->code != ISet) return false;
  uint8_t other[CHARSETSIZE];
  int other_check;
  BackEdge other_edge;
  int at = static_cast<int>(t - program);
  if (at != x && skip_loop(program, n, at, other, &other_check, &other_edge)) return false;
  uint8_t stops[CHARSETSIZE];
  for (int i = 0; i < CHARSETSIZE; i++) stops[i] = static_cast<uint8_t>(~skip[i]);
  if (std::memcmp(stops, charset_of(t), CHARSETSIZE) == 0) {
    annex[x].op = at == x && fails_after(program, n, x) ? OSkipToEnd : OSkipTo;
    return true;
  }
  if (t->offset == 0 || (at != x && chain_called(program, x))) return false;
  SetPlan stop_plan = {};  // make_plan keeps its first byte
  make_plan(stops, &stop_plan);
  if (stop_plan.mode == PlanAll || stop_plan.mode == PlanNone) return false;
  make_plan(stops, reinterpret_cast<SetPlan *>(annex + (t - program)));
  annex[x].op = OSkipToPlan;
  return true;
}

// The operation for a skip loop at x, or false when no form fits.
static bool skip_operation(Instruction *program, size_t n, int x, const uint8_t *skip, int check,
                           AnnexEntry *annex) {
  AnnexEntry *entry = annex + x;
  uint8_t stops[MAXSTOPBYTES];
  int count = 0;
  for (unsigned c = 0; c < 256; c++) {
    if (charset_has(skip, c)) continue;
    if (count == MAXSTOPBYTES) {
      count = -1;
      break;
    }
    stops[count++] = static_cast<uint8_t>(c);
  }
  if (count > 0) {
    entry->op = static_cast<uint8_t>(OSkipStops1 + count - 1);
    std::memcpy(entry->data, stops, static_cast<size_t>(count));
    return true;
  }
  // The skip set is the consuming check's own set when no test takes any of
  // its bytes: scan with that instruction's plan.
  const Instruction *f = program + check;
  if (f->code == ISet && std::memcmp(charset_of(f), skip, CHARSETSIZE) == 0) {
    entry->op = OSkipSet;
    entry->data[0] = 0;
    entry->data[1] = static_cast<uint8_t>(check & 0xff);
    entry->data[2] = static_cast<uint8_t>(check >> 8);
    return true;
  }
  return skip_to_operation(program, n, x, skip, annex);
}

// The bytes that must follow a stop byte for its word to count: the plain
// one-byte character checks from c on, at most two; how many.
static int following_chars(const Instruction *c, uint8_t *next) {
  int k = 0;
  for (; k < 2 && c[k].code == IChar && c[k].offset == 0; k++) next[k] = c[k].extra;
  return k;
}

// Marks the word starts of a stop loop whose next bytes the scan may check
// too.  A test T of the head's chain for the byte b that is followed by a
// choice backed up by one byte whose alternative is T's own failure jump, and
// then by plain checks of one byte c (and d), fails back to that alternative
// at b whenever the bytes after b are not c (and d), or the subject ends
// before them: the machine is then where T's mismatch would have left it.
// When no later test of the chain takes b and the consuming check does, that
// is one skipped round.
static void mark_second_bytes(const Instruction *program, int x, int check, AnnexEntry *annex) {
  for (int t = x; t != check; t = dest(program, t)) {
    const Instruction *test = program + t;
    const Instruction *choice = test + 1;
    uint8_t next[2] = {0, 0};
    if (test->code != IChar || choice->code != IChoice || choice->extra != 1 ||
        dest(program, t + 1) != dest(program, t))
      continue;
    int follow = following_chars(test + 2, next);
    if (follow == 0) continue;
    unsigned b = test->extra;
    bool later = false;
    for (int u = dest(program, t); u != check; u = dest(program, u)) {
      uint8_t bytes[CHARSETSIZE];
      accepted_bytes(program + u, bytes);
      later = later || charset_has(bytes, b);
    }
    uint8_t consumed[CHARSETSIZE];
    accepted_bytes(program + check, consumed);
    if (later || !charset_has(consumed, b)) continue;
    AnnexEntry *mark = annex + t + 1;
    mark->data[0] = static_cast<uint8_t>(follow);
    mark->data[1] = next[0];
    mark->data[2] = next[1];
  }
}

// The stops of a choice-headed skip loop.  The first check of the chain
// that takes a stop byte b decides: when it is a one-byte check followed by
// plain one-byte checks, b without those bytes after it (or too near the end
// for them) fails the branch back to the head's entry, and when the head's
// alternative takes b that is one more skipped round.
static void choice_stop_words(const Instruction *head, StopWords *w) {
  const Instruction *f = head + head->offset;
  unsigned seen = 0;
  for (const Instruction *t = skip_chain(head); t->code == IChar; t += t->offset) {
    for (int i = 0; i < w->count; i++) {
      if (w->stops[i] != t->extra || (seen & (1u << i))) continue;
      seen |= 1u << i;
      const char b = static_cast<char>(t->extra);
      if (check_fails(f, &b, &b + 1)) continue;
      w->follow[i] = static_cast<uint8_t>(following_chars(t + 1, w->next[i]));
    }
    if (!istest(t)) break;
  }
}

// The stops of a test-headed skip loop: the marks that mark_second_bytes
// left on the choices after the chain's tests.
static void test_stop_words(const Instruction *head, const AnnexEntry *entry, StopWords *w) {
  unsigned seen = 0;
  for (const Instruction *t = head; istest(t) && t->code == IChar; t += t->offset) {
    for (int i = 0; i < w->count; i++) {
      if (w->stops[i] != t->extra || (seen & (1u << i))) continue;
      seen |= 1u << i;
      const AnnexEntry *mark = entry + (t + 1 - head);
      if (t[1].code == IChoice && t[1].extra == 1 && mark->data[0] != 0) {
        w->follow[i] = mark->data[0];
        w->next[i][0] = mark->data[1];
        w->next[i][1] = mark->data[2];
      }
    }
  }
}

void skip_stop_words(const Instruction *head, const AnnexEntry *entry, bool room, StopWords *w) {
  // Every byte defined: the vector scan reads the next bytes of all stops
  // and masks those that need none.
  std::memset(w, 0, sizeof *w);
  w->count = stop_count(entry);
  for (int i = 0; i < w->count; i++) w->stops[i] = entry->data[i];
  // A stop byte starting a word whose next bytes are not there is one more
  // skipped round, unless the choice that the word's first byte pushes in a
  // test-headed loop would overflow the stack.  (A choice-headed loop
  // pushes its head in every round: with a full stack the head raises
  // after the skip as in the first round.)
  if (head->code == IChoice) {
    choice_stop_words(head, w);
  } else if (room) {
    test_stop_words(head, entry, w);
  }
}

// Calls and jumps a choice's alternative may pass before its first check.
constexpr int MAXCHOICEHOPS = 4;

// A choice with no back-up whose branch reaches a plain check through calls
// and jumps only: when that check fails, the machine pushes the choice and
// the calls, fails, pops them all and resumes at the choice's target with
// the same position and captures.  Jumping there at once is the same,
// provided the pushes would not have overflowed the stack (the machine
// checks; see the annex entry's call count).
static void choice_check(const Instruction *program, size_t n, int i, AnnexEntry *entry) {
  if (program[i].extra != 0) return;
  int j = i + 1, calls = 0;
  for (int hops = 0; hops < MAXCHOICEHOPS; hops++) {
    if (program[j].code == ICall) {
      calls++;
    } else if (program[j].code != IJmp) {
      break;
    }
    j = dest(program, j);
    if (j < 0 || static_cast<size_t>(j) >= n) return;
  }
  if (!ischeck(program + j)) return;
  int offset = j - i;
  entry->op = OChoiceCheck;
  entry->data[0] = static_cast<uint8_t>(calls);
  entry->data[1] = static_cast<uint8_t>(offset & 0xff);
  entry->data[2] = static_cast<uint8_t>((offset >> 8) & 0xff);
}

// The operation of a span through the plan of its set.
static uint8_t span_operation(const SetPlan *plan) {
  switch (plan->mode) {
    case PlanAll:
      return OSpanAll;
    case PlanTable:
      return OSpanTable;
    default:
      return OSpanPlan;
  }
}

// The cell a jump at j leads to, following one jump; -1 outside the program.
static int jump_end(const Instruction *program, size_t n, int j) {
  if (program[j].code != IJmp) return j;
  int to = dest(program, j);
  return to >= 0 && static_cast<size_t>(to) < n ? to : -1;
}

// OSpanLoop for the set test at t, when its success returns to it through
// the loop's partial commit, and its annex room still holds its own plan
// (a skip loop's stop plan may have taken it).
static void span_loop(const Instruction *program, size_t n, int t, AnnexEntry *annex) {
  const Instruction *test = program + t;
  size_t next = static_cast<size_t>(t) + 1 + CHARSETCELLS;
  if (test->code != ISet || test->offset == 0 || annex[t].op != ISet || next >= n) return;
  int commit = jump_end(program, n, static_cast<int>(next));
  if (commit < 0 || program[commit].code != IPartialCommit || program[commit].offset >= 0 ||
      dest(program, commit) != t)
    return;
  // Zeroed whole: the comparison below reads every byte of it.
  SetPlan own = {};
  own.reserved = ISet;
  make_plan(charset_of(test), &own);
  if (std::memcmp(&own, annex + t, sizeof own) != 0) return;
  annex[t].op = OSpanLoop;
}

// The operation for a skip loop whose back edge is a jump, from the one
// chosen for the same loop with a partial commit: the same scan, and the
// skipped rounds leave the stack as it is.  At a byte of the set that ends
// an OSkipToEnd loop the head's span and fail run as cells.
static uint8_t tail_operation(uint8_t op) {
  switch (op) {
    case OSkipStops1:
      return OTailStops1;
    case OSkipStops2:
      return OTailStops2;
    case OSkipStops3:
      return OTailStops3;
    case OSkipSet:
      return OTailSet;
    case OSkipTo:
    case OSkipToEnd:
      return OTailTo;
    case OSkipToPlan:
      return OTailToPlan;
    default:
      return op;
  }
}

// The entry of the terminator: the program's flags, and the mark that the
// annex is built.
static void finish_annex(AnnexEntry *annex, size_t n, uint8_t flags) {
  annex[n].data[0] = flags;
  annex[n].op = IEnd;
}

void build_annex(Instruction *program, size_t n) {
  AnnexEntry *annex = annex_of(program, n);
  std::memset(annex, 0, n * sizeof(AnnexEntry));
  uint8_t flags = 0;
  for (size_t i = 0; i < n; i += cell_step(program + i)) {
    const Instruction *p = program + i;
    AnnexEntry *entry = annex + i;
    entry->op = p->code;
    if (iscapture(p)) flags |= AnnexCaptures;
    // A memoised call changes how much the machine does, not only how fast:
    // the plain build runs it too.  The fast operations that walk through
    // calls (a choice check, the branch of a choice-headed skip loop) still
    // walk through it: they stand for rounds in which the rule's first
    // checks fail at once, which cost less than a look at the memo, and a
    // memoised run then counts no more backtracks than the unmemoised one.
    if (is_memo_call(p)) entry->op = OMemoCall;
    if (PLAIN_ANNEX || !hasprop(p, PCharset)) continue;
    SetPlan *plan = reinterpret_cast<SetPlan *>(entry);
    make_plan(charset_of(p), plan);
    if (p->code == ISpan) entry->op = span_operation(plan);
  }
  if (PLAIN_ANNEX) {
    finish_annex(annex, n, flags);
    return;
  }
  // A set check and a span of the same set, as one or more of a set
  // compiles to: the check's byte is the span's first one.
  for (size_t i = 0; i + 1 + CHARSETCELLS < n; i += cell_step(program + i)) {
    const Instruction *p = program + i, *span = p + 1 + CHARSETCELLS;
    if (p->code == ISet && span->code == ISpan && annex[i + 1 + CHARSETCELLS].op == OSpanPlan &&
        std::memcmp(charset_of(p), charset_of(span), CHARSETSIZE) == 0)
      annex[i].op = OSetSpan;
  }
  for (size_t i = 0; i < n; i += cell_step(program + i)) {
    uint8_t skip[CHARSETSIZE];
    int check;
    BackEdge edge;
    if (program[i].code == IChoice) {
      choice_check(program, n, static_cast<int>(i), annex + i);
      if (choice_skip_loop(program, n, static_cast<int>(i), skip, &check, &edge) &&
          skip_operation(program, n, static_cast<int>(i), skip, check, annex) &&
          edge == TailBackEdge)
        annex[i].op = tail_operation(annex[i].op);
      continue;
    }
    if (!istest(program + i) || !skip_loop(program, n, static_cast<int>(i), skip, &check, &edge) ||
        !skip_operation(program, n, static_cast<int>(i), skip, check, annex))
      continue;
    if (annex[i].op >= OSkipStops1 && annex[i].op <= OSkipStops3)
      mark_second_bytes(program, static_cast<int>(i), check, annex);
    if (edge == TailBackEdge) annex[i].op = tail_operation(annex[i].op);
  }
  // Last, where no other operation takes a test's room any more.
  for (size_t i = 0; i < n; i += cell_step(program + i))
    span_loop(program, n, static_cast<int>(i), annex);
  finish_annex(annex, n, flags);
}

// -- Choice chains ---------------------------------------------------------------

// Cells an alternative's walk to its first bytes may pass.
constexpr int MAXFIRSTWALK = 64;

// One bit per cell of the largest program.
constexpr size_t CELLBITS = (MAXCELLS + 1 + 7) / 8;

static bool bit_of(const uint8_t *bits, size_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
static void set_bit(uint8_t *bits, size_t i) {
  bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] | (1u << (i & 7)));
}

// Records an alternative may make before its first test without that test's
// failure undoing more than it: empty and open captures (not a match-time
// one's, whose function a later cell would call).
static bool quiet_capture(const Instruction *p) {
  return (is_empty_capture(p) || p->code == IOpenCapture) && captype(p) != Cruntime;
}

// The first bytes of the alternative at c, into set: false when they are not
// known (a call, a predicate, anything but captures, jumps and checks, up to
// the chain's plain check or a fail).  A byte outside them, or the end of
// the subject, fails every check on the way.
static bool alternative_first(const Instruction *program, size_t n, int c, uint8_t *set) {
  std::memset(set, 0, CHARSETSIZE);
  for (int steps = 0; steps < MAXFIRSTWALK; steps++) {
    if (c < 0 || static_cast<size_t>(c) >= n) return false;
    const Instruction *p = program + c;
    if (quiet_capture(p)) {
      c += 1;
    } else if (p->code == IJmp) {
      c = dest(program, c);
    } else if (p->code == IFail) {
      return true;
    } else if (hasprop(p, PCheck)) {
      uint8_t bytes[CHARSETSIZE];
      check_first_bytes(p, bytes);
      for (int i = 0; i < CHARSETSIZE; i++) set[i] |= bytes[i];
      if (p->offset == 0) return true;
      c = dest(program, c);
    } else {
      return false;
    }
  }
  return false;
}

// Adds element k, which may start with the bytes of set (and with the end
// of the subject when `end`), to the chain's table.
static void add_element(DispatchChain *chain, int k, const uint8_t *set, bool end) {
  for (int b = 0; b < CHARSETCODES; b++)
    if (charset_has(set, static_cast<unsigned>(b))) chain->hits[b] |= 1u << k;
  if (end) chain->hits[CHARSETCODES] |= 1u << k;
}

// Whether the cell at p may be an element of a chain: a check of one byte,
// or a test; or a choice without back-up.
static bool check_element(const Instruction *p) {
  return hasprop(p, PCheck) && (p->offset != 0 || check_length(p) == 1);
}
static bool choice_element(const Instruction *p) { return p->code == IChoice && p->extra == 0; }

// The cells of the chain from cell `head` on, through cells no other chain
// took, then where it exits (cell[count]): how many elements.  Cheap: most
// cells begin no chain long enough for a table.
static int chain_cells(const Instruction *program, size_t n, int head, const uint8_t *taken,
                       int32_t *cell) {
  int cur = head, k = 0;
  for (; k < MAXDISPATCH; k++) {
    if (cur < 0 || static_cast<size_t>(cur) >= n || bit_of(taken, static_cast<size_t>(cur))) break;
    const Instruction *p = program + cur;
    int next;
    if (check_element(p)) {
      next = p->offset != 0 ? dest(program, cur) : DISPATCHFAIL;
    } else if (choice_element(p)) {
      next = dest(program, cur);
    } else {
      break;
    }
    cell[k] = cur;
    if (next == DISPATCHFAIL || next <= cur) {
      cur = next;
      k++;
      break;
    }
    cur = next;
  }
  cell[k] = cur;
  return k;
}

// The chain of the `count` elements at cell, with its table.
static void chain_table(const Instruction *program, size_t n, const int32_t *cell, int count,
                        DispatchChain *chain) {
  std::memset(chain, 0, sizeof *chain);
  std::memcpy(chain->cell, cell, (static_cast<size_t>(count) + 1) * sizeof *cell);
  chain->count = count;
  for (int k = 0; k < count; k++) {
    const Instruction *p = program + cell[k];
    uint8_t set[CHARSETSIZE];
    if (check_element(p)) {
      check_first_bytes(p, set);
      add_element(chain, k, set, false);
      continue;
    }
    bool known = alternative_first(program, n, cell[k] + 1, set);
    if (!known) std::memset(set, 0xff, CHARSETSIZE);
    add_element(chain, k, set, !known);
    chain->choices |= 1u << k;
  }
}

// Set instructions whose annex room another cell's operation reads as a
// plan: a skip loop's stops, or its consuming check's own set.
static void mark_read_plans(const Instruction *program, size_t n, const AnnexEntry *annex,
                            uint8_t *read) {
  for (size_t i = 0; i < n; i += cell_step(program + i)) {
    uint8_t op = annex[i].op;
    if (op == OSkipTo || op == OSkipToEnd || op == OSkipToPlan)
      set_bit(read, static_cast<size_t>(skip_to_plan_cell(program + i) - program));
    else if (op == OSkipSet)
      set_bit(read, static_cast<size_t>(skip_set_cell(annex + i)));
  }
}

// The bytes that some element from k on may start with, and the elements
// that the table passes before the first of them, summed over those bytes.
static int started_bytes(const DispatchChain *chain, int k) {
  int bytes = 0;
  for (int b = 0; b < CHARSETCODES; b++) bytes += (chain->hits[b] >> k) != 0;
  return bytes;
}
static int passed_elements(const DispatchChain *chain, int k) {
  int passed = 0;
  for (int b = 0; b < CHARSETCODES; b++) {
    uint32_t hits = chain->hits[b] >> k;
    if (hits != 0) passed += __builtin_ctz(hits);
  }
  return passed;
}

// Whether element k of a chain may take ODispatch: its entry holds its own
// opcode (or the choice check it does better) and no plan another cell reads,
// and enough elements follow it, and its table passes enough of them, for
// the table to pay.
static bool takes_dispatch(const Instruction *program, const AnnexEntry *annex, const uint8_t *read,
                           const DispatchChain *chain, int k) {
  int c = chain->cell[k];
  uint8_t op = annex[c].op;
  if (chain->count - k < MINDISPATCH || bit_of(read, static_cast<size_t>(c))) return false;
  // A choice whose first bytes are not known is always its own first
  // element: the table would never pass it (and its choice check stays).
  if ((chain->hits[CHARSETCODES] >> k) & 1) return false;
  if (passed_elements(chain, k) < MINPASSED * started_bytes(chain, k)) return false;
  return op == OChoiceCheck || op == program[c].code;
}

// Gives chain number `number` to its elements that can hold ODispatch
// (one that holds it already, from an earlier build, is no opcode: it keeps
// it); whether any took it.
static bool give_dispatch(const Instruction *program, AnnexEntry *annex, const uint8_t *read,
                          const DispatchChain *chain, size_t number) {
  bool given = false;
  for (int k = 0; k < chain->count; k++) {
    if (!takes_dispatch(program, annex, read, chain, k)) continue;
    AnnexEntry *e = annex + chain->cell[k];
    e->op = ODispatch;
    e->data[0] = static_cast<uint8_t>(k);
    e->data[1] = static_cast<uint8_t>(number & 0xff);
    e->data[2] = static_cast<uint8_t>(number >> 8);
    given = true;
  }
  return given;
}

size_t build_dispatch(Instruction *program, size_t n, DispatchChain *chains) {
  if (PLAIN_ANNEX) return 0;
  AnnexEntry *annex = annex_of(program, n);
  // The bits of the program's cells only: a small pattern's first match
  // would spend more on clearing the rest than on its run.
  uint8_t taken[CELLBITS];
  uint8_t read[CELLBITS];
  std::memset(taken, 0, n / 8 + 1);
  if (chains != nullptr) {
    std::memset(read, 0, n / 8 + 1);
    mark_read_plans(program, n, annex, read);
  }
  int32_t cell[MAXDISPATCH + 1];
  size_t count = 0;
  for (size_t i = 0; i < n && count < MAXDISPATCHCHAINS; i += cell_step(program + i)) {
    if (bit_of(taken, i)) continue;
    int elements = chain_cells(program, n, static_cast<int>(i), taken, cell);
    if (elements < MINDISPATCH) continue;
    for (int k = 0; k < elements; k++) set_bit(taken, static_cast<size_t>(cell[k]));
    if (chains != nullptr) {
      chain_table(program, n, cell, elements, chains + count);
      if (give_dispatch(program, annex, read, chains + count, count))
        annex[n].data[0] = static_cast<uint8_t>(annex[n].data[0] | AnnexDispatch);
    }
    count++;
  }
  return count;
}

}  // namespace quarn
