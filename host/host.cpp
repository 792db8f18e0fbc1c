// The module's entry points for the host application: gmod_open publishes
// the opener as quarn_stuff.luaopen_quarn in the host's Lua state, and the
// openers of the companions quarn.limits and quarn.diagnose beside it as
// quarn_stuff.luaopen_quarn_limits and quarn_stuff.luaopen_quarn_diagnose;
// gmod_close forgets the host.  Builds on quarn.h, state_limits.h,
// diagnose.h and host_interface.h.
// Tested by tests/host_test.lua and the host:* tests.
extern "C" {
#include <lua.h>
}

#include "../quarn/diagnose.h"
#include "../quarn/quarn.h"
#include "../quarn/state_limits.h"
#include "host_interface.h"

namespace {

HostInterface *host_interface = nullptr;

int publish_opener(lua_State *L) {
  lua_createtable(L, 0, 0);
  lua_pushcclosure(L, luaopen_quarn, 0);
  lua_setfield(L, -2, "luaopen_quarn");
  lua_pushcclosure(L, luaopen_quarn_limits, 0);
  lua_setfield(L, -2, "luaopen_quarn_limits");
  lua_pushcclosure(L, luaopen_quarn_diagnose, 0);
  lua_setfield(L, -2, "luaopen_quarn_diagnose");
  lua_setfield(L, LUA_GLOBALSINDEX, "quarn_stuff");
  return 0;
}

// Publishing runs protected, so that an error there (out of memory) cannot
// abort the host; it is reported as a non-zero result.
int register_opener() {
  lua_State *L = host_interface->get_lua_state();
  if (L == nullptr) return 1;
  if (lua_cpcall(L, publish_opener, nullptr) == 0) return 0;
  lua_pop(L, 1);
  return 1;
}

}  // namespace

extern "C" QUARN_EXPORT int gmod_open(HostInterface *host) {
  host_interface = host;
  if (host == nullptr) return 1;
  return register_opener();
}

extern "C" QUARN_EXPORT int gmod_close() {
  host_interface = nullptr;
  return 0;
}
