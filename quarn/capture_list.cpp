// The capture list shared by the machine and capture evaluation: its growth
// into Lua userdata, the records of a match-time capture's values, and the
// walk back to an open record.  Builds on instructions and messages.
// Tested by tests/captures_test.lua, tests/runtime_test.lua and
// tests/memory_test.lua.
#include "capture_list.h"

#include <cstring>

extern "C" {
#include <lauxlib.h>
}

#include "instructions.h"
#include "messages.h"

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

// Moves the list to a userdata with room for twice `needed` records, copying
// the `used` records that hold data.
Capture *grow_capture_list(lua_State *L, const Capture *list, size_t used, size_t needed,
                           int argtop) {
  if (needed >= MAXCAPTURES) luaL_error(L, msg::TOO_MANY_CAPTURES);
  // A match-time capture may just have filled the stack with its results.
  luaL_checkstack(L, 1, msg::TOO_MANY_CAPTURES);
  size_t bytes = 2 * needed * sizeof(Capture);
  Capture *grown = static_cast<Capture *>(lua_newuserdata(L, bytes));
  std::memcpy(grown, list, used * sizeof(Capture));
  lua_replace(L, list_slot(argtop));
  return grown;
}

// Records the extra values of a match-time capture, which sit in the Lua
// stack from slot first_slot, as runtime records closed by one close record.
void add_runtime_captures(Capture *base_record, const char *s, int extra, int first_slot) {
  base_record->idx = static_cast<int16_t>(first_slot);
  for (int i = 1; i < extra; i++) set_record(base_record + i, s, first_slot + i, Cruntime, 1);
  set_record(base_record + extra, s, 0, Cclose, 1);
}

}  // namespace quarn
