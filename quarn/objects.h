// Pattern objects: allocation, conversion of Lua values to patterns, the
// environment tables of values and the copying of programs between patterns,
// and the integer reading shared by every function that takes a count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "annex.h"
#include "instructions.h"

namespace quarn {

constexpr const char *PATTERN_TNAME = "pattern";

// Reads the number at idx as an integer, truncating towards zero and
// saturating at the int64 limits (NaN reads as 0).  The caller has checked
// the type.
int64_t number_to_integer(lua_State *L, int idx);
// luaL_checkinteger / luaL_optinteger with the same messages, saturating.
int64_t check_integer(lua_State *L, int arg);
int64_t opt_integer(lua_State *L, int arg, int64_t def);

Instruction *alloc_pattern(lua_State *L, size_t n);
int env_with_value(lua_State *L, int idx);
bool is_pattern(lua_State *L, int idx);
// Whether a userdata with the patterns' metatable is laid out as a pattern.
bool has_pattern_layout(lua_State *L, int idx);

// The cells of the program that the `bytes` bytes at ud hold when they are
// laid out as a pattern's (a program's size and its annex's, the terminator
// where that size puts it), else a count past MAXCELLS; the annex is not
// looked at.  No call of the Lua API: match makes the test on every call.
inline size_t layout_cells(const void *ud, size_t bytes) {
  // (Below an empty program's size the difference wraps round to a large one.)
  size_t room = bytes - pattern_bytes(0);
  if (room > MAXCELLS * PATTERNGRAIN || room % PATTERNGRAIN != 0) return MAXCELLS + 1;
  size_t n = room / PATTERNGRAIN;
  static constexpr Instruction terminator = {IEnd, 0, 0};
  if (std::memcmp(static_cast<const Instruction *>(ud) + n, &terminator, sizeof terminator) != 0)
    return MAXCELLS + 1;
  return n;
}
Instruction *coerce_pattern(lua_State *L, int idx, int *count_out);
Instruction *any_chars_pattern(lua_State *L, uint64_t n, size_t spare, int *pos);
// Cell count of the pattern at idx (its terminator not counted).
int pattern_cells(lua_State *L, int idx);

// Pushes and returns the label by which messages name the rule whose key is
// at idx: "rule 'name'" for a key that converts to a string, else its type.
const char *rule_label(lua_State *L, int idx);

int merge_env_tables(lua_State *L, int idx);
int append_program(lua_State *L, Instruction *dst, int idx);

int lib_P(lua_State *L);
int lib_type(lua_State *L);
int lib_version(lua_State *L);

}  // namespace quarn
