// Walks over the capture list shared by the machine and capture evaluation.
// Tested by tests/captures_test.lua and tests/runtime_test.lua.
#include "capture_list.h"

#include "instructions.h"

namespace quarn {

// Records between c and its open record are balanced pairs and full records;
// the walk counts the pairs it steps back over.
const Capture *opening_record(const Capture *c) {
  int depth = 0;
  for (;;) {
    c--;
    if (c->kind == Cclose) {
      depth++;
    } else if (is_open_record(c)) {
      if (depth == 0) return c;
      depth--;
    }
  }
}

}  // namespace quarn
