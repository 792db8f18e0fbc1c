// The program format of the matching machine: the 4-byte cell, the opcodes
// with their property table, the capture encoding and every limit of the
// library.  Builders, the optimizer, the verifier, the printer and the machine
// all read programs through these definitions.
// Tested by tests/unit/instructions_test.cpp and, through listings,
// tests/printer_test.lua.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Internal consistency checks: conditions that no script can bring about.
#define quarn_assert(cond, text) assert((cond) && text)

namespace quarn {

// -- Limits --------------------------------------------------------------------

// Cells of one program (the IEnd terminator not counted); offsets are 16 bits.
constexpr size_t MAXCELLS = 32755;
// Largest capture size that fits the four high bits of a capture's extra.
constexpr int MAXOFF = 15;
// Characters one IAny cell can consume (extra is a byte).
constexpr int MAXANY = 255;
// Pending choices and calls of one run (and of one verifier walk), unless a
// script sets another number for its state (quarn.limits).
constexpr int MAXBACK = 400;
// The least a script may set: the bottom entry and one pending choice.
constexpr int MINBACKSET = 2;
// The most a script may set: 24 MB of entries for one match on a 64-bit
// build (32 MB for a verifier walk).
constexpr int MAXBACKSET = 1000000;
// The largest match budget: the largest integer a Lua number holds exactly.
constexpr int64_t MAXBUDGET = int64_t(1) << 53;
// Bytes the memo of one match may take (memoised rules, memo.h), unless a
// script sets another number for its state (quarn.limits.setmaxmemo); the
// most it may set is the largest integer a Lua number holds exactly.
constexpr size_t MAXMEMO = size_t(64) << 20;
constexpr int64_t MAXMEMOSET = int64_t(1) << 53;
// Capture records that a match holds in its own frame before growing.
constexpr size_t INITCAPTURES = 600;
// Tests a diagnostic run notes at the furthest failure (quarn.diagnose):
// a report lists them all, and more different ones at one position read as
// noise.
constexpr int MAXEXPECTED = 32;
// The capture list may never reach this many records.
constexpr size_t MAXCAPTURES = 134217727;  // 2^27 - 1
// Slots of a string capture: "%0" to "%9".
constexpr int MAXSTRSLOTS = 10;
// Largest argument number of an argument capture (a 16-bit offset).
constexpr long MAXARGINDEX = 32767;
// Values an environment table may hold: indices are signed 16-bit offsets.
constexpr size_t MAXENVVALUES = 32767;
// Lua stack slots asked for per evaluated capture: no kind pushes more than
// three values before the next capture it evaluates asks again.
constexpr int CAPTURESTACK = 4;
// Lua stack slots asked for per grammar rule: each rule keeps its key and
// pattern on the stack, and the last one must leave room for the pushes of
// layout, verification and resolution that follow.
constexpr int RULESTACK = 20;
// Lua stack slots a match-time capture asks for before pushing its function,
// the subject and the position (one to spare).
constexpr int RUNTIMESTACK = 4;
// Longest list of strings or tables a table capture creates at its final
// size: a record's fields, a small array.  Longer ones grow as they fill.
constexpr int MAXPRESIZED = 32;
// Longest capture a close instruction merges into its open record: the
// record's size byte holds the length plus one.
constexpr long MAXCLOSEMERGE = 254;
// Bytes of a string or substitution capture gathered in the evaluation's
// frame before they move to a userdata: most replacements are short.
constexpr size_t TEXTLOCAL = 256;
// Codes the class sets of locale cover, 0 to 126: the classes are those of
// ASCII, so neither DEL nor a byte a locale classifies above it ever joins.
constexpr int LOCALECODES = 127;
// Native stack kept free below a match or an evaluation level, in bytes, on
// a stack of known bounds: a quarter of the stack, at least the minimum (a
// match's own frame takes some 20 KB, a Lua function between two levels may
// hold a string buffer of 8 KB) and at most the full reserve.
constexpr size_t STACKRESERVE = 256 * 1024;
constexpr size_t MINSTACKRESERVE = 32 * 1024;
// On a stack of unknown bounds (a fiber's): at most as many levels as Lua
// allows nested C calls, within the bytes that Lua's own C calls may take
// at that depth; two consecutive levels further apart than the gap are
// taken to be on different stacks.
constexpr int FOREIGNLEVELS = 200;
constexpr uintptr_t FOREIGNSTACK = 192 * 1024;
constexpr uintptr_t FOREIGNLEVELGAP = 64 * 1024;

// -- Opcodes -------------------------------------------------------------------

// The opcodes: opcodes.h, one line each with its printer name, properties
// and meaning.
enum Opcode : uint8_t {
#define OPDEF(name, printed, properties) name,
#include "opcodes.h"
#undef OPDEF
  NOPCODES
};

// Property flags, one byte per opcode.
enum : uint8_t {
  PJump = 0x01,     // offset is a relative control-flow jump
  PCheck = 0x02,    // consumes chars; may carry a failure jump in offset
  PNoFail = 0x04,   // can never fail
  PCapture = 0x08,  // records a capture
  PMovable = 0x10,  // capture that may move forward past plain checks
  PEnvRef = 0x20,   // offset is an environment index (0 for none)
  PCharset = 0x40,  // followed by a 32-byte bitmap: 9 cells in all
};

extern const uint8_t opcode_properties[NOPCODES];

// -- Capture kinds ---------------------------------------------------------------

enum CaptureKind : uint8_t {
  Cclose,         // end of an open capture; with a null position, end of list
  Cposition,      // the current position
  Cconstant,      // a constant value
  Cbackref,       // the values of an earlier named group
  Cargument,      // an extra argument of match
  Csimple,        // the matched text
  Ctable,         // a table of the nested values
  Cfunction,      // the results of a function of the nested values
  Cquery,         // a table lookup of the first nested value
  Cstring,        // a format string filled with the nested values
  Csubstitution,  // the matched text with nested captures replaced
  Cfold,          // a fold of the nested values
  Cruntime,       // a match-time capture
  Cgroup,         // a group, named or anonymous
};

// -- The cell ------------------------------------------------------------------

struct Instruction {
  uint8_t code;
  uint8_t extra;
  int16_t offset;
};

static_assert(sizeof(Instruction) == 4, "a program cell is 4 bytes");
static_assert(std::is_trivial<Instruction>::value, "cells are plain data");

// Cells that follow a set instruction and hold its bitmap.
constexpr int CHARSETCELLS = 8;
constexpr int CHARSETSIZE = 32;
// Byte values a set's bitmap covers, one bit each.
constexpr int CHARSETCODES = 8 * CHARSETSIZE;

inline bool hasprop(const Instruction *p, uint8_t prop) {
  return (opcode_properties[p->code] & prop) != 0;
}

inline int cell_count(const Instruction *p) {
  if (hasprop(p, PCharset)) return 1 + CHARSETCELLS;
  if (p->code == IFunc) return p->offset;
  return 1;
}

// The same, as the step of an unsigned cell index.
inline size_t cell_step(const Instruction *p) { return static_cast<size_t>(cell_count(p)); }

// A plain check: a check without a failure jump.
inline bool ischeck(const Instruction *p) { return hasprop(p, PCheck) && p->offset == 0; }

// A check with a failure jump.
inline bool istest(const Instruction *p) { return hasprop(p, PCheck) && p->offset != 0; }

inline bool iscapture(const Instruction *p) { return hasprop(p, PCapture); }

// A call whose rule the machine memoises (quarn.limits.memoize, memo.h):
// this bit of its extra, which is 0 in every other call.  It lives in the
// cell so that programs copied from the pattern keep it, and the printer
// never shows a call's extra, so the listing is the grammar's own.
constexpr uint8_t MEMOCALL = 1;

inline bool is_memo_call(const Instruction *p) {
  return p->code == ICall && (p->extra & MEMOCALL) != 0;
}

// A capture's extra: the kind in the low four bits, the size in the high four.
constexpr int CAPSIZESHIFT = 4;
constexpr int CAPKINDMASK = (1 << CAPSIZESHIFT) - 1;

inline int captype(const Instruction *p) { return p->extra & CAPKINDMASK; }
inline int capsize(const Instruction *p) { return p->extra >> CAPSIZESHIFT; }
inline int capture_extra(int kind, int size) { return kind | size << CAPSIZESHIFT; }

inline int dest(const Instruction *program, int i) { return i + program[i].offset; }

inline void put_instruction(Instruction *p, int code, int offset, int extra) {
  p->code = static_cast<uint8_t>(code);
  p->offset = static_cast<int16_t>(offset);
  p->extra = static_cast<uint8_t>(extra);
}

// The bitmap that follows a set or span instruction.
inline uint8_t *charset_of(Instruction *p) { return reinterpret_cast<uint8_t *>(p + 1); }
inline const uint8_t *charset_of(const Instruction *p) {
  return reinterpret_cast<const uint8_t *>(p + 1);
}

inline bool charset_has(const uint8_t *set, unsigned c) { return (set[c >> 3] >> (c & 7)) & 1; }
inline void charset_add(uint8_t *set, unsigned c) {
  set[c >> 3] = static_cast<uint8_t>(set[c >> 3] | (1u << (c & 7)));
}

// Number of characters a check consumes.
inline int check_length(const Instruction *p) { return p->code == IAny ? p->extra : 1; }

// The bytes the first character a check consumes may be: every byte for
// IAny, the bitmap of ISet, the one byte of IChar.
void check_first_bytes(const Instruction *check, uint8_t *set);

// -- The backtrack stack ----------------------------------------------------------

// One pending alternative (s not null) or pending call (s null), on the
// machine's MAXBACK-entry stack; the grammar verifier walks with the same.
// The call of a memoised rule is an entry of its own kind (memo.h): s is
// where the rule began and capture_count, negative, the count there.
struct BacktrackEntry {
  const char *s;
  const Instruction *resume;
  int capture_count;
};

// -- Native matchers -----------------------------------------------------------

// An IFunc instruction: header cell, one cell selecting the routine from
// native_matchers, then the routine's zero-terminated data string.
typedef const char *(*NativeMatcher)(const char *data, const char *o, const char *s, const char *e);

enum NativeRoutine : uint32_t { NSpan, NNATIVES };

extern const NativeMatcher native_matchers[NNATIVES];

constexpr int FUNCHEADCELLS = 2;

inline const char *func_data(const Instruction *p) {
  return reinterpret_cast<const char *>(p + FUNCHEADCELLS);
}

NativeMatcher func_routine(const Instruction *p);

}  // namespace quarn
