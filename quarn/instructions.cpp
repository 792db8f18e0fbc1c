// The opcode property table and the table of native matchers.
// Tested by tests/unit/instructions_test.cpp.
#include "instructions.h"

#include <cstring>

#include "algebra.h"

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

const NativeMatcher native_matchers[NNATIVES] = {
    /* NSpan */ span_function,
};

NativeMatcher func_routine(const Instruction *p) {
  uint32_t index;
  std::memcpy(&index, p + 1, sizeof index);
  return index < NNATIVES ? native_matchers[index] : nullptr;
}

}  // namespace quarn
