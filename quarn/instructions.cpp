// The opcode property table and the table of native matchers with the
// matchers themselves.  Tested by tests/unit/instructions_test.cpp and, for
// span, tests/charset_test.lua.
#include "instructions.h"

#include <cstring>

namespace quarn {

const uint8_t opcode_properties[NOPCODES] = {
    /* IAny */ PCheck,
    /* IChar */ PCheck,
    /* ISet */ PCheck | PCharset,
    /* ISpan */ PNoFail | PCharset,
    /* IRet */ 0,
    /* IEnd */ 0,
    /* IChoice */ PJump,
    /* IJmp */ PJump | PNoFail,
    /* ICall */ PJump,
    /* IOpenCall */ PEnvRef,
    /* ICommit */ PJump,
    /* IPartialCommit */ PJump,
    /* IBackCommit */ PJump,
    /* IFailTwice */ 0,
    /* IFail */ 0,
    /* IGiveup */ 0,
    /* IFunc */ 0,
    /* IFullCapture */ PNoFail | PCapture | PEnvRef,
    /* IEmptyCapture */ PNoFail | PCapture | PMovable,
    /* IEmptyCaptureIdx */ PNoFail | PCapture | PMovable | PEnvRef,
    /* IOpenCapture */ PNoFail | PCapture | PMovable | PEnvRef,
    /* ICloseCapture */ PNoFail | PCapture | PMovable | PEnvRef,
    /* ICloseRunTime */ PCapture | PEnvRef,
};

// -- Native matchers -----------------------------------------------------------

// Consumes the longest run of characters of data (no zero byte in it).
static const char *span_function(const char *data, const char *o, const char *s,
                                 const char *e) {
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
