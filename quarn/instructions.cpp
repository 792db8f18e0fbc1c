// The opcode property table and the table of native matchers with the
// matchers themselves.  Tested by tests/unit/instructions_test.cpp and, for
// span, tests/charset_test.lua.
#include "instructions.h"

#include <cstring>

namespace quarn {

const uint8_t opcode_properties[] = {
#define OPDEF(name, printed, properties) properties,
#include "opcodes.h"
#undef OPDEF
};

static_assert(sizeof opcode_properties == NOPCODES, "a property byte per opcode");

void check_first_bytes(const Instruction *check, uint8_t *set) {
  switch (check->code) {
    case IChar:
      std::memset(set, 0, CHARSETSIZE);
      charset_add(set, check->extra);
      break;
    case ISet:
      std::memcpy(set, charset_of(check), CHARSETSIZE);
      break;
    default:
      quarn_assert(check->code == IAny, "a check");
      std::memset(set, 0xff, CHARSETSIZE);
      break;
  }
}

// -- Native matchers -----------------------------------------------------------

// Consumes the longest run of characters of data (no zero byte in it).
static const char *span_function(const char *data, const char *o, const char *s, const char *e) {
  (void)o;
  // The subject is zero-terminated and zero is never in the set, so strspn
  // stops at e at the latest; the clamp keeps that true for any subject.
  size_t n = std::strspn(s, data);
  size_t left = static_cast<size_t>(e - s);
  return s + (n < left ? n : left);
}

const NativeMatcher native_matchers[NNATIVES] = {
    /* NSpan */ span_function,
};

NativeMatcher func_routine(const Instruction *p) {
  uint32_t index;
  std::memcpy(&index, p + 1, sizeof index);
  return index < NNATIVES ? native_matchers[index] : nullptr;
}

}  // namespace quarn
