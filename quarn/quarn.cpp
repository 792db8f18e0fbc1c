// The opener: registers the patterns' metatable and the library table.  The
// functions it registers get a fresh empty table as their environment, which
// every new pattern inherits as its (empty) table of values.
// Tested by every tests/*_test.lua.
//
// The library's files form floors: each includes only files of the floors
// below its own (tests/floors_test.lua holds this table to the includes, and
// each file to the lowest floor its includes allow).
//   floor 0   keys messages opcodes fastops visibility
//   floor 1   instructions
//   floor 2   capture_list optimizer scan stack_guard state_limits
//   floor 3   annex evaluation memo
//   floor 4   objects
//   floor 5   captures grammar machine memoize printer
//   floor 6   algebra diagnose verbs
//   floor 7   limitslib quarn
// One edge runs upwards by nature: objects compiles a table through grammar.
//   upward    objects grammar
#include "quarn.h"

extern "C" {
#include <lauxlib.h>
}

#include "algebra.h"
#include "captures.h"
#include "evaluation.h"
#include "grammar.h"
#include "machine.h"
#include "objects.h"
#include "printer.h"

namespace {

const luaL_Reg metamethods[] = {
    {"__add", quarn::op_add}, {"__pow", quarn::op_pow}, {"__sub", quarn::op_sub},
    {"__mul", quarn::op_mul}, {"__div", quarn::op_div}, {"__unm", quarn::op_unm},
    {"__len", quarn::op_len}, {nullptr, nullptr},
};

const luaL_Reg library[] = {
    {"print", quarn::lib_print},
    {"locale", quarn::lib_locale},
    {"C", quarn::lib_C},
    {"Cf", quarn::lib_Cf},
    {"Cc", quarn::lib_Cc},
    {"Cg", quarn::lib_Cg},
    {"Cp", quarn::lib_Cp},
    {"Cb", quarn::lib_Cb},
    {"Carg", quarn::lib_Carg},
    {"Cmt", quarn::lib_Cmt},
    {"Cs", quarn::lib_Cs},
    {"Ct", quarn::lib_Ct},
    {"P", quarn::lib_P},
    {"R", quarn::lib_R},
    {"S", quarn::lib_S},
    {"V", quarn::lib_V},
    {"span", quarn::lib_span},
    {"type", quarn::lib_type},
    {"version", quarn::lib_version},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_quarn(lua_State *L) {
  lua_createtable(L, 0, 0);
  lua_replace(L, LUA_ENVIRONINDEX);
  luaL_newmetatable(L, quarn::PATTERN_TNAME);
  luaL_register(L, nullptr, metamethods);
  luaL_register(L, "quarn", library);
  // match keeps the metatable as its upvalue: telling a pattern from other
  // values is then one comparison, not a registry lookup by name.  Then the
  // base library's tonumber and rawset, which capture evaluation applies
  // itself (evaluation.h).
  lua_pushvalue(L, -2);
  lua_getfield(L, LUA_GLOBALSINDEX, "tonumber");
  lua_getfield(L, LUA_GLOBALSINDEX, "rawset");
  lua_pushcclosure(L, quarn::lib_match, 3);
  lua_setfield(L, -2, "match");
  lua_pushliteral(L, "__index");
  lua_pushvalue(L, -2);
  lua_settable(L, -4);
  return 1;
}
