// Byte-set scans.  The vector paths test 16 bytes per step against each
// range with a subtract, an unsigned minimum and a compare, or look each
// byte up in a table plan's nibble tables with byte shuffles (16 or 32 bytes
// per step); the last partial vector is read as the vector that ends at e
// (the subject is at least that long, or the scan goes byte by byte), with
// the bytes already passed masked off.  The shuffle kernels are compiled for
// their instruction sets function by function and chosen at run time, so
// that a build for plain SSE2 (or i686) still has them.  Builds on
// instructions.  Tested by tests/unit/scan_test.cpp.
#include "scan.h"

#include <cstring>

#include "instructions.h"

#if defined(__SSE2__) && !defined(QUARN_PORTABLE_SCAN)
#include <emmintrin.h>
#define QUARN_SCAN_SSE2 1
#endif

// The shuffle kernels: on x86 with GCC or Clang, whose target attributes
// compile them whatever the build's own target.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(QUARN_PORTABLE_SCAN)
#include <immintrin.h>
#define QUARN_SCAN_SHUFFLE 1
#endif

namespace quarn {

// -- Plans -----------------------------------------------------------------------

// Ranges of bytes whose membership equals `inside`, at most `room` of them;
// returns their number, or room + 1 when there are more.
static int collect_ranges(const uint8_t *bitmap, bool inside, int room, uint32_t *lo,
                          uint32_t *width) {
  int n = 0;
  for (unsigned c = 0; c < 256;) {
    if (charset_has(bitmap, c) != inside) {
      c++;
      continue;
    }
    unsigned first = c;
    while (c < 256 && charset_has(bitmap, c) == inside) c++;
    if (n == room) return room + 1;
    lo[n] = first * 0x01010101u;
    width[n] = (c - 1 - first) * 0x01010101u;
    n++;
  }
  return n;
}

// The nibble tables of a set (see SetPlan).
static void make_tables(const uint8_t *bitmap, uint8_t *tables) {
  std::memset(tables, 0, 2 * 16);
  for (unsigned c = 0; c < 256; c++)
    if (charset_has(bitmap, c))
      tables[((c >> 3) & 16) | (c & 15)] |= static_cast<uint8_t>(1u << ((c >> 4) & 7));
}

void make_table_plan(const uint8_t *bitmap, TableKernel k, SetPlan *plan) {
  uint8_t reserved = plan->reserved;
  std::memset(plan, 0, sizeof *plan);
  plan->reserved = reserved;
  plan->mode = PlanTable;
  plan->count = k;
  plan->step = StepNoVector;
  make_tables(bitmap, reinterpret_cast<uint8_t *>(plan->lo));
}

void make_plan(const uint8_t *bitmap, SetPlan *plan) {
  uint8_t reserved = plan->reserved;
  std::memset(plan, 0, sizeof *plan);
  plan->reserved = reserved;
  SetPlan in = *plan, out = *plan;
  int ni = collect_ranges(bitmap, true, MAXPLANRANGES, in.lo, in.width);
  int no = collect_ranges(bitmap, false, MAXPLANRANGES, out.lo, out.width);
  if (no == 0) {
    plan->mode = PlanAll;
    plan->step = StepNoVector;
  } else if (ni == 0) {
    plan->mode = PlanNone;
    plan->step = StepNone;
  } else if (ni <= no && ni <= MAXPLANRANGES) {
    *plan = in;
    plan->mode = PlanInside;
    plan->count = static_cast<uint8_t>(ni);
    plan->step = static_cast<uint8_t>(StepInside1 + ni - 1);
  } else if (no <= MAXPLANRANGES) {
    *plan = out;
    plan->mode = PlanOutside;
    plan->count = static_cast<uint8_t>(no);
    plan->step = static_cast<uint8_t>(StepOutside1 + no - 1);
  } else {
    make_table_plan(bitmap, best_table_kernel(), plan);
  }
}

// -- Byte by byte ------------------------------------------------------------------

const char *span_bitmap(const uint8_t *bitmap, const char *s, const char *e) {
  while (s < e && in_bitmap(bitmap, static_cast<unsigned char>(*s))) s++;
  return s;
}

// Whether byte c is in the set of a plan of ranges (PlanInside or
// PlanOutside): the low byte of each word is the range's first byte, and its
// width.
static inline bool in_plan_ranges(const SetPlan *plan, unsigned c) {
  bool in = false;
  for (int i = 0; i < plan->count; i++)
    in = in || static_cast<uint8_t>(c - (plan->lo[i] & 0xff)) <= (plan->width[i] & 0xff);
  return in == (plan->mode == PlanInside);
}

// The table scan byte by byte.
static const char *scan_tables_bytewise(const uint8_t *tables, const char *s, const char *e,
                                        bool stop_in) {
  while (s < e && in_tables(tables, static_cast<unsigned char>(*s)) != stop_in) s++;
  return s;
}

const char *find_in_plan_bytewise(const SetPlan *plan, const uint8_t *bitmap, const char *s,
                                  const char *e) {
  (void)bitmap;
  switch (plan->mode) {
    case PlanAll:
      return s;
    case PlanNone:
      return e;
    case PlanTable:
      return scan_tables_bytewise(plan_tables(plan), s, e, true);
    default:
      while (s < e && !in_plan_ranges(plan, static_cast<unsigned char>(*s))) s++;
      return s;
  }
}

// Whether the stop byte at t (the i-th stop) counts.
static inline bool stop_counts(const StopWords *w, int i, const char *t, const char *e) {
  int follow = w->follow[i];
  if (e - t <= follow) return false;
  for (int k = 0; k < follow; k++)
    if (static_cast<unsigned char>(t[k + 1]) != w->next[i][k]) return false;
  return true;
}

// Which stop the byte c is, or -1.
static inline int stop_index(const StopWords *w, unsigned c) {
  for (int i = 0; i < w->count; i++)
    if (c == w->stops[i]) return i;
  return -1;
}

const char *find_word_bytewise(const StopWords *w, const char *s, const char *e) {
  for (; s < e; s++) {
    int i = stop_index(w, static_cast<unsigned char>(*s));
    if (i >= 0 && stop_counts(w, i, s, e)) return s;
  }
  return e;
}

#ifdef QUARN_SCAN_SSE2

// -- SSE2 ---------------------------------------------------------------------------

constexpr int VECTOR = 16;

// Bytes of x inside any of the K ranges, as a 16-bit mask.
template <int K>
static inline unsigned in_ranges(__m128i x, const __m128i *lo, const __m128i *width) {
  __m128i any = _mm_setzero_si128();
#pragma GCC unroll 4
  for (int i = 0; i < K; i++) {
    __m128i d = _mm_sub_epi8(x, lo[i]);
    any = _mm_or_si128(any, _mm_cmpeq_epi8(_mm_min_epu8(d, width[i]), d));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(any));
}

// Scans with stop(mask of in-range bytes) giving the bytes that end the run.
template <int K, bool Outside>
static const char *span_ranges(const SetPlan *plan, const char *o, const char *s, const char *e) {
  (void)o;  // the caller has checked that a vector ending at e starts after o
  __m128i lo[K], width[K];
#pragma GCC unroll 4
  for (int i = 0; i < K; i++) {
    lo[i] = _mm_set1_epi32(static_cast<int>(plan->lo[i]));
    width[i] = _mm_set1_epi32(static_cast<int>(plan->width[i]));
  }
  const unsigned all = (1u << VECTOR) - 1;
  for (; e - s >= VECTOR; s += VECTOR) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    unsigned in = in_ranges<K>(x, lo, width);
    unsigned stop = Outside ? in : (~in & all);
    if (stop) return s + __builtin_ctz(stop);
  }
  if (s == e) return e;
  // The last vector ends at e; the bytes before s in it are already passed.
  const char *last = e - VECTOR;
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(last));
  unsigned in = in_ranges<K>(x, lo, width);
  unsigned stop = (Outside ? in : (~in & all)) & (all << (s - last));
  return stop ? last + __builtin_ctz(stop) : e;
}

template <bool Outside>
static const char *span_vector(const SetPlan *plan, const char *o, const char *s, const char *e) {
  switch (plan->count) {
    case 1:
      return span_ranges<1, Outside>(plan, o, s, e);
    case 2:
      return span_ranges<2, Outside>(plan, o, s, e);
    case 3:
      return span_ranges<3, Outside>(plan, o, s, e);
    default:
      return span_ranges<MAXPLANRANGES, Outside>(plan, o, s, e);
  }
}

// The first stop that counts among the bytes of `hit` (a mask of stop bytes
// of the vector at `at`), or null.
static inline const char *first_word(const StopWords *w, const char *at, unsigned hit,
                                     const char *e) {
  for (; hit; hit &= hit - 1) {
    const char *t = at + __builtin_ctz(hit);
    if (stop_counts(w, stop_index(w, static_cast<unsigned char>(*t)), t, e)) return t;
  }
  return nullptr;
}

// Stop bytes that must be followed by one or two given bytes are frequent
// letters more often than the words they start ("t" of "thread" in English
// text): while the two bytes after a vector are in the subject, each stop is
// tested together with its next bytes, read from the vectors one and two
// bytes further on, so that a stop without them costs nothing.  Returns
// where that phase ended, or (with *found set) the first stop that counts.
template <int K>
static const char *find_word_pairs(const StopWords *w, const __m128i *c, const char *s,
                                   const char *e, bool *found) {
  __m128i n1[K], n2[K], free1[K], free2[K];
  const __m128i ones = _mm_set1_epi8(-1), none = _mm_setzero_si128();
#pragma GCC unroll 4
  for (int i = 0; i < K; i++) {
    n1[i] = _mm_set1_epi8(static_cast<char>(w->next[i][0]));
    n2[i] = _mm_set1_epi8(static_cast<char>(w->next[i][1]));
    free1[i] = w->follow[i] >= 1 ? none : ones;
    free2[i] = w->follow[i] >= 2 ? none : ones;
  }
  for (; e - s >= VECTOR + 2; s += VECTOR) {
    __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 1));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 2));
    __m128i any = none;
#pragma GCC unroll 4
    for (int i = 0; i < K; i++) {
      __m128i m = _mm_cmpeq_epi8(x0, c[i]);
      m = _mm_and_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x1, n1[i]), free1[i]));
      m = _mm_and_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x2, n2[i]), free2[i]));
      any = _mm_or_si128(any, m);
    }
    unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(any));
    if (hit) {
      const char *t = first_word(w, s, hit, e);
      if (t) {
        *found = true;
        return t;
      }
    }
  }
  return s;
}

template <int K>
static const char *find_word_vector(const StopWords *w, const char *s, const char *e) {
  __m128i c[K];
#pragma GCC unroll 4
  for (int i = 0; i < K; i++) c[i] = _mm_set1_epi8(static_cast<char>(w->stops[i]));
  auto hits = [&c](const char *at) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    __m128i any = _mm_cmpeq_epi8(x, c[0]);
#pragma GCC unroll 4
    for (int i = 1; i < K; i++) any = _mm_or_si128(any, _mm_cmpeq_epi8(x, c[i]));
    return static_cast<unsigned>(_mm_movemask_epi8(any));
  };
  bool followed = false;
  for (int i = 0; i < K; i++) followed = followed || w->follow[i] > 0;
  if (followed) {
    bool found = false;
    s = find_word_pairs<K>(w, c, s, e, &found);
    if (found) return s;
  }
  for (; e - s >= VECTOR; s += VECTOR) {
    unsigned hit = hits(s);
    if (hit) {
      const char *t = first_word(w, s, hit, e);
      if (t) return t;
    }
  }
  if (s == e) return e;
  const char *last = e - VECTOR;
  const char *t = first_word(w, last, hits(last) & (((1u << VECTOR) - 1) << (s - last)), e);
  return t ? t : e;
}

#endif  // QUARN_SCAN_SSE2

#ifdef QUARN_SCAN_SHUFFLE

// -- Byte shuffles (SSSE3, AVX2) ------------------------------------------------------
// A byte x is looked up as bit (x >> 4) & 7 of entry x & 15 of the table of
// its top bit.  A shuffle gives 0 where its index byte has the top bit set:
// the low table is read with x, the high one with x ^ 0x80, so each byte
// finds its entry in exactly one of them.  The bit is picked by a third
// shuffle, of the powers of two, indexed by the high nibble.

constexpr int NARROW = 16;

__attribute__((target("ssse3"))) static inline unsigned in_tables_16(__m128i x, __m128i low,
                                                                     __m128i high, __m128i powers) {
  const __m128i nibble = _mm_set1_epi8(0x0f), top = _mm_set1_epi8(-128);
  __m128i row =
      _mm_or_si128(_mm_shuffle_epi8(low, x), _mm_shuffle_epi8(high, _mm_xor_si128(x, top)));
  __m128i bit = _mm_shuffle_epi8(powers, _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(row, bit), bit)));
}

__attribute__((target("ssse3"))) static const char *scan_tables_ssse3(const uint8_t *tables,
                                                                      const char *o, const char *s,
                                                                      const char *e, bool stop_in) {
  if (e - o < NARROW) return scan_tables_bytewise(tables, s, e, stop_in);
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables + 16));
  const __m128i powers = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const unsigned all = (1u << NARROW) - 1, flip = stop_in ? 0 : all;
  for (; e - s >= NARROW; s += NARROW) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    unsigned stop = in_tables_16(x, low, high, powers) ^ flip;
    if (stop) return s + __builtin_ctz(stop);
  }
  if (s == e) return e;
  const char *last = e - NARROW;
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(last));
  unsigned stop = (in_tables_16(x, low, high, powers) ^ flip) & (all << (s - last));
  return stop ? last + __builtin_ctz(stop) : e;
}

constexpr int WIDE = 32;

__attribute__((target("avx2"))) static inline unsigned in_tables_32(__m256i x, __m256i low,
                                                                    __m256i high, __m256i powers) {
  const __m256i nibble = _mm256_set1_epi8(0x0f), top = _mm256_set1_epi8(-128);
  __m256i row = _mm256_or_si256(_mm256_shuffle_epi8(low, x),
                                _mm256_shuffle_epi8(high, _mm256_xor_si256(x, top)));
  __m256i bit = _mm256_shuffle_epi8(powers, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(row, bit), bit)));
}

__attribute__((target("avx2"))) static const char *scan_tables_avx2(const uint8_t *tables,
                                                                    const char *o, const char *s,
                                                                    const char *e, bool stop_in) {
  // Subjects shorter than a wide vector take the narrow one (every
  // processor with AVX2 has SSSE3).
  if (e - o < WIDE) return scan_tables_ssse3(tables, o, s, e, stop_in);
  const __m256i low =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(tables)));
  const __m256i high =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(tables + 16)));
  const __m256i powers = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128));
  const unsigned flip = stop_in ? 0u : ~0u;
  for (; e - s >= WIDE; s += WIDE) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
    unsigned stop = in_tables_32(x, low, high, powers) ^ flip;
    if (stop) return s + __builtin_ctz(stop);
  }
  if (s == e) return e;
  const char *last = e - WIDE;
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(last));
  unsigned stop = (in_tables_32(x, low, high, powers) ^ flip) & (~0u << (s - last));
  return stop ? last + __builtin_ctz(stop) : e;
}

#endif  // QUARN_SCAN_SHUFFLE

// -- Table kernels ----------------------------------------------------------------------

bool table_kernel_supported(TableKernel k) {
#ifdef QUARN_SCAN_SHUFFLE
  // Once per process: the plans record the kernel they were made for.
  static const bool cpu_init = (__builtin_cpu_init(), true);
  (void)cpu_init;
  switch (k) {
    case KernelBytes:
      return true;
    case KernelSsse3:
      return __builtin_cpu_supports("ssse3") != 0;
    case KernelAvx2:
      return __builtin_cpu_supports("avx2") != 0;
  }
  return false;
#else
  return k == KernelBytes;
#endif
}

TableKernel best_table_kernel() {
  static const TableKernel best = table_kernel_supported(KernelAvx2)    ? KernelAvx2
                                  : table_kernel_supported(KernelSsse3) ? KernelSsse3
                                                                        : KernelBytes;
  return best;
}

const char *scan_tables(TableKernel k, const SetPlan *plan, const char *o, const char *s,
                        const char *e, bool stop_in) {
  const uint8_t *tables = plan_tables(plan);
#ifdef QUARN_SCAN_SHUFFLE
  switch (k) {
    case KernelAvx2:
      return scan_tables_avx2(tables, o, s, e, stop_in);
    case KernelSsse3:
      return scan_tables_ssse3(tables, o, s, e, stop_in);
    default:
      break;
  }
#else
  (void)k;
  (void)o;
#endif
  return scan_tables_bytewise(tables, s, e, stop_in);
}

// A table plan's scan: the first bytes one by one (most runs and skips in
// text are short), the rest by the plan's kernel.
static const char *scan_table_plan(const SetPlan *plan, const char *o, const char *s, const char *e,
                                   bool stop_in) {
  const char *limit = e - s > SHORTSPAN ? s + SHORTSPAN : e;
  const char *t = scan_tables_bytewise(plan_tables(plan), s, limit, stop_in);
  if (t < limit || t == e) return t;
  return scan_tables(static_cast<TableKernel>(plan->count), plan, o, t, e, stop_in);
}

// -- Entry points ---------------------------------------------------------------------

const char *span_plan(const SetPlan *plan, const uint8_t *bitmap, const char *o, const char *s,
                      const char *e) {
  switch (plan->mode) {
    case PlanAll:
      return e;
    case PlanNone:
      return s;
    case PlanTable:
      return scan_table_plan(plan, o, s, e, false);
#ifdef QUARN_SCAN_SSE2
    case PlanInside:
    case PlanOutside: {
      if (e - o < VECTOR || e - s <= SHORTSPAN) break;
      const char *t = span_bitmap(bitmap, s, s + SHORTSPAN);
      if (t < s + SHORTSPAN) return t;
      return plan->mode == PlanInside ? span_vector<false>(plan, o, t, e)
                                      : span_vector<true>(plan, o, t, e);
    }
#else
    case PlanInside:
    case PlanOutside:
      (void)o;
      break;
#endif
    default:
      break;
  }
  return span_bitmap(bitmap, s, e);
}

const char *find_in_plan(const SetPlan *plan, const uint8_t *bitmap, const char *o, const char *s,
                         const char *e) {
  if (plan->mode == PlanTable) return scan_table_plan(plan, o, s, e, true);
#ifdef QUARN_SCAN_SSE2
  // The first member of a union of ranges ends a span of bytes outside
  // them, and the first member of the bytes outside ranges ends a span of
  // bytes in them.  Skips between the words of text are short: the first
  // bytes are looked at one by one.
  if ((plan->mode == PlanInside || plan->mode == PlanOutside) && e - o >= VECTOR) {
    const char *limit = e - s > SHORTSPAN ? s + SHORTSPAN : e;
    const char *t = find_in_plan_bytewise(plan, bitmap, s, limit);
    if (t < limit || t == e) return t;
    return plan->mode == PlanInside ? span_vector<true>(plan, o, t, e)
                                    : span_vector<false>(plan, o, t, e);
  }
#else
  (void)o;
#endif
  return find_in_plan_bytewise(plan, bitmap, s, e);
}

const char *find_word(const StopWords *w, const char *o, const char *s, const char *e) {
#ifdef QUARN_SCAN_SSE2
  if (e - o >= VECTOR) {
    switch (w->count) {
      case 1:
        return find_word_vector<1>(w, s, e);
      case 2:
        return find_word_vector<2>(w, s, e);
      default:
        return find_word_vector<MAXSTOPBYTES>(w, s, e);
    }
  }
#else
  (void)o;
#endif
  return find_word_bytewise(w, s, e);
}

}  // namespace quarn
