// Byte-set scans: the planned (vector) scans against a byte-by-byte reading
// of the bitmap, on sets of every plan mode, on runs that end at every
// position of a vector and at the end of the subject.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "../../quarn/instructions.h"
#include "../../quarn/scan.h"

using namespace quarn;

namespace {

struct Bitmap {
  uint8_t bits[CHARSETSIZE] = {0};
  Bitmap &range(unsigned lo, unsigned hi) {
    for (unsigned c = lo; c <= hi; c++) charset_add(bits, c);
    return *this;
  }
  Bitmap &invert() {
    for (auto &b : bits) b = static_cast<uint8_t>(~b);
    return *this;
  }
};

// The first byte from s on that is not in the set, read the plain way.
const char *naive_span(const Bitmap &set, const char *s, const char *e) {
  while (s < e && charset_has(set.bits, static_cast<unsigned char>(*s))) s++;
  return s;
}

uint32_t rng_state = 12345;
unsigned next_random(unsigned n) {
  rng_state = rng_state * 1103515245u + 12345u;
  return (rng_state >> 8) % n;
}

struct SetCase {
  const char *name;
  Bitmap set;
  PlanMode mode;
};

std::vector<SetCase> set_cases() {
  std::vector<SetCase> cases;
  cases.push_back({"every byte", Bitmap().range(0, 255), PlanAll});
  cases.push_back({"no byte", Bitmap(), PlanNone});
  cases.push_back({"one byte", Bitmap().range('a', 'a'), PlanInside});
  cases.push_back({"zero byte", Bitmap().range(0, 0), PlanInside});
  cases.push_back({"byte 255", Bitmap().range(255, 255), PlanInside});
  cases.push_back({"printable and spaces",
                   Bitmap().range(' ', '~').range('\t', '\n').range('\r', '\r'), PlanInside});
  cases.push_back({"letters", Bitmap().range('a', 'z').range('A', 'Z'), PlanInside});
  cases.push_back({"not letters", Bitmap().range('a', 'z').range('A', 'Z').invert(), PlanOutside});
  // Three ranges either way: a tie keeps the set's own ranges.
  cases.push_back(
      {"all but three", Bitmap().range('n', 'n').range('h', 'h').range(0, 0).invert(), PlanInside});
  cases.push_back({"all but two", Bitmap().range('n', 'n').range('h', 'h').invert(), PlanOutside});
  cases.push_back({"high half", Bitmap().range(128, 255), PlanInside});
  cases.push_back({"four ranges", Bitmap().range(1, 2).range(10, 20).range(40, 41).range(100, 100),
                   PlanInside});
  cases.push_back({"five ranges either way",
                   Bitmap().range(1, 2).range(10, 20).range(40, 41).range(100, 100).range(200, 210),
                   PlanTable});
  Bitmap even;
  for (unsigned c = 0; c < 256; c += 2) charset_add(even.bits, c);
  cases.push_back({"even bytes", even, PlanTable});
  // Letters, digits and punctuation scattered over the printable bytes.
  Bitmap scattered;
  for (const char *c =
           "abcdefghijklmnoprstuvwyABCDEFGHIJKLMNOPRSTUVWY0123456789.,;:!?'\"()-[]{}/&%#";
       *c; c++)
    charset_add(scattered.bits, static_cast<unsigned char>(*c));
  cases.push_back({"scattered printable bytes", scattered, PlanTable});
  Bitmap high_scattered;
  for (unsigned c = 128; c < 256; c += 3) charset_add(high_scattered.bits, c);
  charset_add(high_scattered.bits, 0);
  charset_add(high_scattered.bits, 127);
  cases.push_back({"every third high byte, 0 and 127", high_scattered, PlanTable});
  return cases;
}

// A subject of bytes drawn mostly from the set, so that runs are long.
std::string subject_for(const Bitmap &set, size_t length, unsigned outside_percent) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; i++) {
    unsigned c;
    bool want_in = next_random(100) >= outside_percent;
    int tries = 0;
    do {
      c = next_random(256);
    } while (charset_has(set.bits, c) != want_in && ++tries < 512);
    s[i] = static_cast<char>(c);
  }
  return s;
}

}  // namespace

TEST(Scan, PlanModes) {
  for (const SetCase &c : set_cases()) {
    SetPlan plan;
    make_plan(c.set.bits, &plan);
    EXPECT_EQ(plan.mode, c.mode) << c.name;
  }
}

TEST(Scan, PlannedSpanAgreesWithTheBitmap) {
  for (const SetCase &c : set_cases()) {
    SetPlan plan;
    make_plan(c.set.bits, &plan);
    for (size_t length : std::initializer_list<size_t>{0, 1, 15, 16, 17, 31, 32, 33, 47, 100}) {
      for (unsigned outside : {0u, 3u, 30u}) {
        std::string text = subject_for(c.set, length, outside);
        const char *o = text.data(), *e = o + text.size();
        for (const char *s = o; s <= e; s++) {
          ASSERT_EQ(span_plan(&plan, c.set.bits, o, s, e), naive_span(c.set, s, e))
              << c.name << ", length " << length << ", from " << (s - o);
          ASSERT_EQ(span_bitmap(c.set.bits, s, e), naive_span(c.set, s, e)) << c.name;
        }
      }
    }
  }
}

#ifdef QUARN_SPAN_STEP
// The first vector step of a span, for every set a plan of ranges covers:
// the bytes out of the set among the 16.
TEST(Scan, FirstVectorStepAgreesWithTheBitmap) {
  for (const SetCase &c : set_cases()) {
    SetPlan plan;
    make_plan(c.set.bits, &plan);
    EXPECT_EQ(plan.step == StepNoVector, plan.mode == PlanAll || plan.mode == PlanTable) << c.name;
    if (plan.step == StepNoVector) continue;
    for (unsigned outside : {0u, 3u, 10u, 30u, 90u}) {
      std::string text = subject_for(c.set, 64, outside);
      const char *o = text.data(), *e = o + text.size();
      for (const char *s = o; s + SPANSTEP <= e; s++) {
        unsigned want = 0;
        for (int i = 0; i < SPANSTEP; i++)
          if (!charset_has(c.set.bits, static_cast<unsigned char>(s[i]))) want |= 1u << i;
        ASSERT_EQ(span_step_stops(&plan, s), want)
            << c.name << ", " << outside << "% outside, from " << (s - o);
      }
    }
  }
}
#endif

// The first byte from s on that is in the set, read the plain way.
const char *naive_find(const Bitmap &set, const char *s, const char *e) {
  while (s < e && !charset_has(set.bits, static_cast<unsigned char>(*s))) s++;
  return s;
}

// The scan to the first byte of a set, through the set's own plan: on
// subjects mostly outside the set (long skips) and mostly inside it, from
// every position, through the vectors and byte by byte.  A plan is read
// without the bitmap, which is then blank.
TEST(Scan, FindInPlanAgreesWithTheBitmap) {
  const Bitmap blank;
  for (const SetCase &c : set_cases()) {
    SetPlan plan;
    make_plan(c.set.bits, &plan);
    const uint8_t *bitmap = blank.bits;
    Bitmap outside = c.set;
    outside.invert();
    for (size_t length :
         std::initializer_list<size_t>{0, 1, 8, 9, 15, 16, 17, 24, 25, 31, 32, 33, 47, 100}) {
      for (unsigned in_percent : {0u, 2u, 20u, 90u}) {
        std::string text = subject_for(outside, length, in_percent);
        const char *o = text.data(), *e = o + text.size();
        for (const char *s = o; s <= e; s++) {
          ASSERT_EQ(find_in_plan(&plan, bitmap, o, s, e), naive_find(c.set, s, e))
              << c.name << ", length " << length << ", from " << (s - o);
          ASSERT_EQ(find_in_plan_bytewise(&plan, bitmap, s, e), naive_find(c.set, s, e))
              << c.name << ", length " << length << ", from " << (s - o);
        }
      }
    }
  }
}

TEST(Scan, FindInPlanStopsAtEveryPositionOfAVector) {
  // Letters and the high half: three ranges; the stop byte at each position.
  Bitmap stops = Bitmap().range('a', 'z').range('A', 'Z').range(128, 255);
  SetPlan plan;
  make_plan(stops.bits, &plan);
  ASSERT_EQ(plan.mode, PlanInside);
  for (size_t length = 1; length <= 60; length++) {
    for (size_t stop = 0; stop <= length; stop++) {
      std::string text(length, ' ');
      if (stop < length) text[stop] = stop % 2 ? 'Q' : '\xe9';
      const char *o = text.data();
      EXPECT_EQ(find_in_plan(&plan, nullptr, o, o, o + length) - o, static_cast<long>(stop))
          << "length " << length;
      for (size_t from : {size_t{1}, size_t{9}, length - 1})
        if (from <= length) {
          const char *want = stop >= from ? o + stop : o + length;
          EXPECT_EQ(find_in_plan(&plan, nullptr, o, o + from, o + length), want)
              << "length " << length << ", from " << from;
        }
    }
  }
}

TEST(Scan, RunEndingAtEveryPositionOfAVector) {
  // A run of the set broken by one byte outside it at each position.
  Bitmap letters = Bitmap().range('a', 'z').range('A', 'Z');
  SetPlan plan;
  make_plan(letters.bits, &plan);
  for (size_t length = 16; length <= 48; length++) {
    for (size_t stop = 0; stop <= length; stop++) {
      std::string text(length, 'q');
      if (stop < length) text[stop] = ' ';
      const char *o = text.data();
      EXPECT_EQ(span_plan(&plan, letters.bits, o, o, o + length) - o, static_cast<long>(stop))
          << "length " << length;
      // Starting inside the last vector: the bytes passed are not read as stops.
      const char *from = o + length - 3;
      const char *want = stop >= length - 3 ? o + stop : o + length;
      EXPECT_EQ(span_plan(&plan, letters.bits, o, from, o + length), want) << "length " << length;
    }
  }
}

// The first stop that counts, read the plain way.
const char *naive_word(const StopWords &w, const char *s, const char *e) {
  for (; s < e; s++) {
    for (int i = 0; i < w.count; i++) {
      if (static_cast<unsigned char>(*s) != w.stops[i]) continue;
      bool counts = e - s > w.follow[i];
      for (int k = 0; counts && k < w.follow[i]; k++)
        counts = static_cast<unsigned char>(s[k + 1]) == w.next[i][k];
      if (counts) return s;
    }
  }
  return e;
}

TEST(Scan, FindWordAgreesWithByteByByte) {
  const uint8_t stops[MAXSTOPBYTES] = {'n', 0, 255};
  // Bytes that must follow each stop: none; for some stops one or two; a
  // following byte equal to a stop byte.
  struct Follow {
    uint8_t count[MAXSTOPBYTES];
    uint8_t next[MAXSTOPBYTES][2];
  };
  const Follow follows[] = {
      {{0, 0, 0}, {{0, 0}, {0, 0}, {0, 0}}},
      {{1, 0, 2}, {{'e', 0}, {0, 0}, {'a', 'e'}}},
      {{2, 1, 1}, {{'e', 'n'}, {'n', 0}, {0, 0}}},
  };
  for (const Follow &f : follows) {
    for (int count = 1; count <= MAXSTOPBYTES; count++) {
      StopWords w;
      w.count = count;
      for (int i = 0; i < MAXSTOPBYTES; i++) {
        w.stops[i] = stops[i];
        w.follow[i] = f.count[i];
        w.next[i][0] = f.next[i][0];
        w.next[i][1] = f.next[i][1];
      }
      for (size_t length :
           std::initializer_list<size_t>{0, 1, 2, 3, 5, 15, 16, 17, 31, 40, 64, 65}) {
        std::string text(length, 'a');
        for (size_t i = 0; i < length; i++) {
          unsigned r = next_random(10);
          if (r < 3) text[i] = static_cast<char>(stops[next_random(MAXSTOPBYTES)]);
          if (r == 3) text[i] = 'e';
        }
        const char *o = text.data(), *e = o + length;
        for (const char *s = o; s <= e; s++) {
          const char *want = naive_word(w, s, e);
          ASSERT_EQ(find_word(&w, o, s, e), want)
              << count << " stops, length " << length << ", from " << (s - o);
          ASSERT_EQ(find_word_bytewise(&w, s, e), want) << count << " stops";
        }
      }
    }
  }
}

TEST(Scan, WordReadingOfTheBitmap) {
  for (const SetCase &c : set_cases())
    for (unsigned b = 0; b < 256; b++)
      ASSERT_EQ(in_bitmap(c.set.bits, b), charset_has(c.set.bits, b)) << c.name << ", byte " << b;
}

// -- Table kernels ---------------------------------------------------------------------

const TableKernel KERNELS[] = {KernelBytes, KernelSsse3, KernelAvx2};
const char *const KERNEL_NAMES[] = {"bytes", "ssse3", "avx2"};

// Every kernel this processor runs, on every set (a table plan of each, even
// those make_plan gives ranges), both ways (the span of the set and the
// search for its first byte), from every position of subjects whose lengths
// straddle the 16- and 32-byte vectors.
TEST(Scan, TableKernelsAgreeWithTheBitmap) {
  int kernels_run = 0;
  for (TableKernel k : KERNELS) {
    if (!table_kernel_supported(k)) continue;
    kernels_run++;
    for (const SetCase &c : set_cases()) {
      SetPlan plan;
      make_table_plan(c.set.bits, k, &plan);
      for (unsigned b = 0; b < 256; b++)
        ASSERT_EQ(in_tables(plan_tables(&plan), b), charset_has(c.set.bits, b))
            << c.name << ", byte " << b;
      Bitmap outside = c.set;
      outside.invert();
      for (size_t length :
           std::initializer_list<size_t>{0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100}) {
        for (unsigned percent : {0u, 3u, 30u}) {
          std::string runs = subject_for(c.set, length, percent);
          std::string gaps = subject_for(outside, length, percent);
          for (const std::string *text : {&runs, &gaps}) {
            const char *o = text->data(), *e = o + text->size();
            for (const char *s = o; s <= e; s++) {
              ASSERT_EQ(scan_tables(k, &plan, o, s, e, false), naive_span(c.set, s, e))
                  << KERNEL_NAMES[k] << ", " << c.name << ", length " << length << ", from "
                  << (s - o);
              ASSERT_EQ(scan_tables(k, &plan, o, s, e, true), naive_find(c.set, s, e))
                  << KERNEL_NAMES[k] << ", " << c.name << ", length " << length << ", from "
                  << (s - o);
            }
          }
        }
      }
    }
  }
  EXPECT_GE(kernels_run, 1);
  std::printf("table kernels run:%s%s%s\n", " bytes",
              table_kernel_supported(KernelSsse3) ? " ssse3" : "",
              table_kernel_supported(KernelAvx2) ? " avx2" : "");
}

// A run of a scattered set broken by one byte at each position, read from
// the start and from each byte of the last wide vector: the last partial
// vector's bytes before the start are not read as stops, and nothing past
// the end is read (the subject is a buffer of exactly its length).
TEST(Scan, TableKernelsStopAtEveryPositionOfAVector) {
  Bitmap set;
  for (const char *c = "aeiou0123456789.,;:!?-AEIOU#"; *c; c++)
    charset_add(set.bits, static_cast<unsigned char>(*c));
  for (TableKernel k : KERNELS) {
    if (!table_kernel_supported(k)) continue;
    SetPlan plan;
    make_table_plan(set.bits, k, &plan);
    for (size_t length = 1; length <= 70; length++) {
      for (size_t stop = 0; stop <= length; stop++) {
        std::vector<char> text(length, 'e');
        if (stop < length) text[stop] = 'x';
        const char *o = text.data(), *e = o + length;
        for (size_t from = 0; from <= length; from++) {
          const char *want = stop >= from ? o + stop : e;
          ASSERT_EQ(scan_tables(k, &plan, o, o + from, e, false), want)
              << KERNEL_NAMES[k] << ", length " << length << ", stop " << stop << ", from " << from;
        }
      }
    }
  }
}

// make_plan picks the best kernel there is, and plans of many ranges read
// through it agree with the bitmap (PlannedSpanAgreesWithTheBitmap covers
// span_plan; this the kernel choice itself).
TEST(Scan, BestKernelIsSupportedAndNoOtherIsBetter) {
  TableKernel best = best_table_kernel();
  EXPECT_TRUE(table_kernel_supported(best));
  for (TableKernel k : KERNELS) {
    if (table_kernel_supported(k)) {
      EXPECT_LE(k, best) << KERNEL_NAMES[k];
    }
  }
  Bitmap even;
  for (unsigned c = 0; c < 256; c += 2) charset_add(even.bits, c);
  SetPlan plan;
  make_plan(even.bits, &plan);
  EXPECT_EQ(plan.mode, PlanTable);
  EXPECT_EQ(plan.count, best);
}
