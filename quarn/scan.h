// Byte-set scans for the machine's fast paths: the longest run of bytes of a
// set, the first byte of a set, and the first of a few stop bytes.  A set
// that is a few ranges (or all bytes but a few ranges) is scanned 16 bytes at
// a time with SSE2 where the compiler targets it.  Every other set is
// scanned through two 16-byte tables indexed by the low nibble of each byte,
// with a byte shuffle, 32 bytes at a time with AVX2 or 16 with SSSE3, as the
// processor has them (chosen at run time when the plan is made), else byte
// by byte.  Every other target and every tail shorter than a vector go byte
// by byte.  Builds on instructions (the bitmap format) only.  Tested by
// tests/unit/scan_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(QUARN_PORTABLE_SCAN)
#include <emmintrin.h>
#endif

namespace quarn {

// Ranges a plan may test per vector: each costs four vector operations.
constexpr int MAXPLANRANGES = 4;
// Bytes a span reads one by one before it sets up vectors: the spans of
// text and data (blanks, the letters of a word, digits) mostly end sooner.
constexpr long SHORTSPAN = 8;
// Stop bytes a skip may look for at once.
constexpr int MAXSTOPBYTES = 3;

// The first vector step of a span (span_step_stops): how many ranges it
// tests and whether the bytes in them end the span (or the others do).
enum StepKind : uint8_t {
  StepNone,     // no byte is in the set
  StepInside1,  // the set is the union of 1 to 4 ranges
  StepInside2,
  StepInside3,
  StepInside4,
  StepOutside1,  // the set is every byte outside 1 to 4 ranges
  StepOutside2,
  StepOutside3,
  StepOutside4,
  StepNoVector,  // a table plan, or every byte
};

enum PlanMode : uint8_t {
  PlanTable,    // any other set, through the nibble tables (see below)
  PlanAll,      // every byte is in the set
  PlanNone,     // no byte is in the set
  PlanInside,   // the set is the union of the ranges
  PlanOutside,  // the set is every byte outside the ranges
};

// How to scan one 256-bit set: 36 bytes, the room a set instruction's nine
// cells leave in the annex; the first byte is the annex's and left alone.
// Each range is its first byte and its width (last - first), repeated four
// times in a 32-bit word, ready to be spread over a vector.
//
// A table plan keeps two tables of 16 bytes where the ranges go, one for the
// bytes below 128 and one for the others: bit h of entry l of a table is
// set when the byte with high nibble h (the table's eight) and low nibble l
// is in the set.  A byte shuffle looks all 16 (or 32) bytes of a vector up
// at once; the plan holds the whole set, so it needs no bitmap either.
struct SetPlan {
  uint8_t reserved;
  uint8_t mode;
  uint8_t count;  // the ranges; for a table plan, its TableKernel
  uint8_t step;   // the kind of a span's first vector step: StepKind
  uint32_t lo[MAXPLANRANGES];
  uint32_t width[MAXPLANRANGES];
};

static_assert(sizeof(SetPlan) == 36, "a plan fills the annex of a set instruction");
static_assert(offsetof(SetPlan, width) == offsetof(SetPlan, lo) + 16,
              "a table plan's two tables lie where the ranges go");

// The ways a table plan is scanned.  make_plan picks the best this
// processor has; the tests run every one it has.
enum TableKernel : uint8_t {
  KernelBytes,  // byte by byte through the tables
  KernelSsse3,  // 16 bytes per step (SSSE3's byte shuffle)
  KernelAvx2,   // 32 bytes per step (AVX2)
};

// The two tables of a table plan: 32 bytes.
inline const uint8_t *plan_tables(const SetPlan *plan) {
  return reinterpret_cast<const uint8_t *>(plan->lo);
}

// Whether byte c is in the set of a table plan.
inline bool in_tables(const uint8_t *tables, unsigned c) {
  return (tables[((c >> 3) & 16) | (c & 15)] >> ((c >> 4) & 7)) & 1;
}

// Whether this processor and this build run kernel k (KernelBytes always).
bool table_kernel_supported(TableKernel k);
// The fastest kernel this processor and build run.
TableKernel best_table_kernel();

// A table plan of any set for kernel k (make_plan makes one for a set of
// too many ranges, for the best kernel): how the tests run every kernel on
// every kind of set.
void make_table_plan(const uint8_t *bitmap, TableKernel k, SetPlan *plan);

// The first position from s on (at most e) whose byte is in the table
// plan's set (stop_in) or is not in it (!stop_in), by kernel k, which must
// be supported.  o is the start of the subject: bytes from o to e may be
// read.
const char *scan_tables(TableKernel k, const SetPlan *plan, const char *o, const char *s,
                        const char *e, bool stop_in);

void make_plan(const uint8_t *bitmap, SetPlan *plan);

// Whether byte c is in the bitmap, read as 32-bit words where their bytes
// lie in memory order (one load and one bit test).
inline bool in_bitmap(const uint8_t *bitmap, unsigned c) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t word;
  __builtin_memcpy(&word, bitmap + ((c >> 5) << 2), sizeof word);
  return (word >> (c & 31)) & 1;
#else
  return (bitmap[c >> 3] >> (c & 7)) & 1;
#endif
}

// The first position from s on (at most e) whose byte is not in the set.
// o is the start of the subject: bytes from o to e may be read.
const char *span_plan(const SetPlan *plan, const uint8_t *bitmap, const char *o, const char *s,
                      const char *e);
// The same, byte by byte through the bitmap (the portable path).
const char *span_bitmap(const uint8_t *bitmap, const char *s, const char *e);

// The first position from s on (at most e) whose byte IS in the set: the
// span of the set's complement, through the same plan with the sense of its
// ranges flipped.  The bitmap is never read: a plan is enough by itself, so
// a plan made for a set that no instruction holds (a skip loop's stop bytes)
// needs no bitmap of its own.
const char *find_in_plan(const SetPlan *plan, const uint8_t *bitmap, const char *o, const char *s,
                         const char *e);
// The same, byte by byte through the plan's ranges or tables (the portable
// path).
const char *find_in_plan_bytewise(const SetPlan *plan, const uint8_t *bitmap, const char *s,
                                  const char *e);

#if defined(__SSE2__) && !defined(QUARN_PORTABLE_SCAN)
#define QUARN_SPAN_STEP 1
// Bytes one vector step of a span looks at.
constexpr long SPANSTEP = 16;

// The first step of a span through a plan whose step kind is not
// StepNoVector, with SPANSTEP bytes readable from s: a mask of those bytes
// that are not in the set (bit i for s[i]), 0 when all of them are.  One
// vector test costs about as much as three bytes looked at one by one, and
// the spans of text (the letters of a word) are mostly longer than that.
template <int K>
__attribute__((always_inline)) inline unsigned step_in_ranges(const SetPlan *plan, __m128i x) {
  __m128i in = _mm_setzero_si128();
#pragma GCC unroll 4
  for (int i = 0; i < K; i++) {
    __m128i d = _mm_sub_epi8(x, _mm_set1_epi32(static_cast<int>(plan->lo[i])));
    __m128i w = _mm_set1_epi32(static_cast<int>(plan->width[i]));
    in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(d, w), d));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(in));
}

__attribute__((always_inline)) inline unsigned span_step_stops(const SetPlan *plan, const char *s) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  switch (plan->step) {
    case StepInside1:
      return step_in_ranges<1>(plan, x) ^ 0xffffu;
    case StepInside2:
      return step_in_ranges<2>(plan, x) ^ 0xffffu;
    case StepInside3:
      return step_in_ranges<3>(plan, x) ^ 0xffffu;
    case StepInside4:
      return step_in_ranges<4>(plan, x) ^ 0xffffu;
    case StepOutside1:
      return step_in_ranges<1>(plan, x);
    case StepOutside2:
      return step_in_ranges<2>(plan, x);
    case StepOutside3:
      return step_in_ranges<3>(plan, x);
    case StepOutside4:
      return step_in_ranges<4>(plan, x);
    default:
      return 0xffffu;  // StepNone
  }
}
#endif

// Stop bytes, each maybe with the one or two bytes that must follow it for
// the stop to count (a stop byte without them, or too near the end for them,
// is passed over).
struct StopWords {
  int count;
  uint8_t stops[MAXSTOPBYTES];
  uint8_t follow[MAXSTOPBYTES];   // how many bytes must follow: 0 to 2
  uint8_t next[MAXSTOPBYTES][2];  // those bytes
};

// The first position from s on (at most e) where a stop counts.  o is the
// start of the subject: bytes from o to e may be read.
const char *find_word(const StopWords *w, const char *o, const char *s, const char *e);
// The same, byte by byte (the portable path).
const char *find_word_bytewise(const StopWords *w, const char *s, const char *e);

}  // namespace quarn
