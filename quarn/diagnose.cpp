// quarn.diagnose, the companion module that tells why a match failed, for
// any pattern: failure reruns a failed match as a diagnostic run of the
// machine and returns the furthest position where a test failed, what was
// tested there and in which rule; trace reports the rules entered and left;
// grammar compiles a table of rules and keeps the rules' names for both.
// Builds on the machine (its diagnostic runs), objects, instructions and
// messages.  Tested by tests/report_test.lua and, through quarn.peg, by
// tests/peg_reports_test.lua.
#include "diagnose.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <lauxlib.h>
}

#include "instructions.h"
#include "machine.h"
#include "messages.h"
#include "objects.h"

namespace quarn {

// -- Marking the program -----------------------------------------------------------

// The opcode of the instruction that ends just before cell t.
static int code_before(const Instruction *program, const uint8_t *marks, size_t t) {
  while (t > 0)
    if (marks[--t] & MarkStart) return program[t].code;
  return -1;
}

// Whether cell t is where a predicate goes on after its body failed: the
// cell after the IFailTwice of a not-predicate, or the IFail after the
// IBackCommit of an and-predicate.  The constructors lay predicates out so
// and put no other choice or test there.
static bool predicate_exit(const Instruction *program, const uint8_t *marks, size_t n,
                           ptrdiff_t t) {
  if (t <= 0 || static_cast<size_t>(t) > n) return false;
  int before = code_before(program, marks, static_cast<size_t>(t));
  return before == IFailTwice || (program[t].code == IFail && before == IBackCommit);
}

// Marks the cells of a program of n cells (its IEnd at n) into marks[0..n].
static void mark_program(const Instruction *program, size_t n, uint8_t *marks) {
  std::memset(marks, 0, n + 1);
  for (size_t i = 0; i < n; i += cell_step(program + i)) marks[i] = MarkStart;
  marks[n] = MarkStart;
  for (size_t i = 0; i < n; i += cell_step(program + i)) {
    const Instruction *p = program + i;
    ptrdiff_t target = static_cast<ptrdiff_t>(i) + p->offset;
    if (p->code == IChoice) {
      if (predicate_exit(program, marks, n, target)) marks[i] |= MarkPredicate;
    } else if (istest(p)) {
      // A not-predicate of one check is the check as a test that jumps over
      // an IFail: its failure is the predicate's success.
      size_t next = i + cell_step(p);
      if (next < n && program[next].code == IFail && target == static_cast<ptrdiff_t>(next) + 1) {
        marks[i] |= MarkQuietTest;
        if (p->code == IAny && p->extra == 1) marks[i] |= MarkEndTest;
      } else if (predicate_exit(program, marks, n, target)) {
        marks[i] |= MarkQuietTest;
      }
    }
  }
}

// -- What was expected ------------------------------------------------------------

// A byte of a literal or a class as a report shows it: control characters
// escaped as in Lua, the rest as they are.
static void add_shown(luaL_Buffer *b, unsigned char c) {
  switch (c) {
    case '\n':
      luaL_addstring(b, "\\n");
      return;
    case '\t':
      luaL_addstring(b, "\\t");
      return;
    case '\r':
      luaL_addstring(b, "\\r");
      return;
  }
  if (c < 32 || c == 127) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\%d", c);
    luaL_addstring(b, escape);
  } else {
    luaL_addchar(b, static_cast<char>(c));
  }
}

// The literal tested at cell i, quoted: its byte and the plain byte checks
// after it, which a literal compiles to.  A test's own failure jump ends
// the literal, so that an optional byte followed by another is not read as
// one literal.
static void push_literal(lua_State *L, const Instruction *program, size_t n, size_t i) {
  size_t end = n;
  if (program[i].offset > 0) end = i + static_cast<size_t>(program[i].offset);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addchar(&b, '\'');
  add_shown(&b, static_cast<unsigned char>(program[i].extra));
  for (size_t j = i + 1; j < end && program[j].code == IChar && program[j].offset == 0; j++)
    add_shown(&b, static_cast<unsigned char>(program[j].extra));
  luaL_addchar(&b, '\'');
  luaL_pushresult(&b);
}

// A class member as the grammar notation writes it: % before the
// characters that mean something in brackets.
static void add_member(luaL_Buffer *b, unsigned char c) {
  if (c == ']' || c == '^' || c == '-' || c == '%' || c == '\\') luaL_addchar(b, '%');
  add_shown(b, c);
}

// A set as a bracketed class: runs of three or more as ranges, and the
// complement when the set holds more than half of the bytes.
static void push_class(lua_State *L, const uint8_t *set) {
  int members = 0;
  for (unsigned c = 0; c < CHARSETCODES; c++) members += charset_has(set, c);
  bool negated = members > CHARSETCODES / 2;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addstring(&b, negated ? "[^" : "[");
  for (unsigned c = 0; c < CHARSETCODES; c++) {
    if (charset_has(set, c) == negated) continue;
    unsigned last = c;
    while (last + 1 < CHARSETCODES && charset_has(set, last + 1) != negated) last++;
    add_member(&b, static_cast<unsigned char>(c));
    if (last >= c + 2) luaL_addchar(&b, '-');
    if (last > c) add_member(&b, static_cast<unsigned char>(last));
    c = last;
  }
  luaL_addchar(&b, ']');
  luaL_pushresult(&b);
}

// What the test noted as `entry` expected (Diagnosis::cells).
static void push_expected(lua_State *L, const Instruction *program, size_t n, int entry) {
  if (entry < 0) {
    lua_pushstring(L, msg::EXPECTED_END);
    return;
  }
  const Instruction *p = program + entry;
  if (p->code == IChar) {
    push_literal(L, program, n, static_cast<size_t>(entry));
  } else if (p->code == ISet) {
    push_class(L, charset_of(p));
  } else if (p->code == IAny && p->extra != 1) {
    lua_pushfstring(L, msg::EXPECTED_COUNT, static_cast<int>(p->extra));
  } else {
    lua_pushstring(L, msg::EXPECTED_ANY);
  }
}

// -- Rule names ---------------------------------------------------------------------

// The weakly keyed table of the patterns made by grammar: pattern -> table
// of its rules' names by first cell.  A name is a string (false for a rule
// whose key names none), so no entry refers to its key.
static const char names_key = 0;

static void push_names_registry(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(&names_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 4);
  lua_createtable(L, 0, 1);
  lua_pushstring(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, const_cast<char *>(&names_key));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Pushes the names of the pattern at idx (absolute), or nil.
static void push_names_of(lua_State *L, int idx) {
  push_names_registry(L);
  lua_pushvalue(L, idx);
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

// A rule's name: a string key, or a number key as a string; false else.
static void push_key_name(lua_State *L, int idx) {
  int t = lua_type(L, idx);
  if (t == LUA_TSTRING || t == LUA_TNUMBER) {
    lua_pushvalue(L, idx);
    lua_tostring(L, -1);  // a number becomes a string (the copy, not the key)
  } else {
    lua_pushboolean(L, 0);
  }
}

// The name of the rule whose cells hold `cell`: the one that starts last at
// or before it.  Pushes it, or nil when the pattern has no names.
static void push_rule_of(lua_State *L, int names, int cell) {
  lua_Number best = -1;
  lua_pushnil(L);  // the best name so far
  if (!lua_istable(L, names)) return;
  lua_pushnil(L);
  while (lua_next(L, names)) {
    lua_Number start = lua_tonumber(L, -2);
    if (start <= cell && start > best) {
      best = start;
      lua_replace(L, -3);
    } else {
      lua_pop(L, 1);
    }
  }
}

// -- The functions ------------------------------------------------------------------

// Pushes the marks of a traced run of the pattern at idx (absolute), of n
// cells: MarkRule on the first cell of each named rule.
static const uint8_t *push_rule_marks(lua_State *L, int idx, size_t n) {
  uint8_t *marks = static_cast<uint8_t *>(lua_newuserdata(L, n + 1));
  std::memset(marks, 0, n + 1);
  push_names_of(L, idx);
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    while (lua_next(L, -2)) {
      lua_Number at = lua_tonumber(L, -2);
      if (lua_isstring(L, -1) && at >= 0 && at <= static_cast<lua_Number>(n))
        marks[static_cast<size_t>(at)] = MarkRule;
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  return marks;
}

// A new Diagnosis, pushed, with the marks of a run.
static Diagnosis *push_diagnosis(lua_State *L, const uint8_t *marks) {
  Diagnosis *dg = static_cast<Diagnosis *>(lua_newuserdata(L, sizeof(Diagnosis)));
  std::memset(dg, 0, sizeof *dg);
  dg->marks = marks;
  dg->quiet_floor = -1;
  return dg;
}

// Pushes diagnostic_match as a closure over the Diagnosis at dg (a stack
// index), the names of the pattern at idx and the trace function at fn (0:
// none).
static void push_runner(lua_State *L, int dg, int idx, int fn) {
  luaL_checkstack(L, 6, nullptr);
  luaL_getmetatable(L, PATTERN_TNAME);
  lua_pushvalue(L, dg);
  push_names_of(L, idx);
  if (fn != 0)
    lua_pushvalue(L, fn);
  else
    lua_pushnil(L);
  lua_pushcclosure(L, diagnostic_match, 4);
}

// The record of a failure: {position =, expected = {...}, rules = {...},
// incomplete = error} with rules[i] the rule of expected[i] (false when it
// has no name).  The error, if any, is on top of the stack.
static void push_failure(lua_State *L, const Diagnosis *dg, const char *o,
                         const Instruction *program, size_t n, bool stopped) {
  int error = lua_gettop(L);
  lua_createtable(L, 0, 4);
  int record = lua_gettop(L);
  if (stopped) {
    lua_pushvalue(L, error);
    lua_setfield(L, record, "incomplete");
  }
  if (dg->far != nullptr) {
    lua_pushinteger(L, static_cast<lua_Integer>(dg->far - o + 1));
    lua_setfield(L, record, "position");
  }
  push_names_of(L, 1);
  int names = lua_gettop(L);
  lua_createtable(L, dg->count, 0);
  lua_createtable(L, dg->count, 0);
  for (int i = 0; i < dg->count; i++) {
    int entry = dg->cells[i];
    push_expected(L, program, n, entry);
    lua_rawseti(L, names + 1, i + 1);
    push_rule_of(L, names, entry < 0 ? -1 - entry : entry);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_pushboolean(L, 0);
    }
    lua_rawseti(L, names + 2, i + 1);
  }
  lua_setfield(L, record, "rules");
  lua_setfield(L, record, "expected");
  lua_settop(L, record);
}

// failure(p, subject [, init, ...]): true and the values of match when the
// match succeeds; else false and the record of the failure (push_failure).
// The run that stops on an error (the stack limit) gives what it noted
// until then, with the error as `incomplete`.
static int diagnose_failure(lua_State *L) {
  int top = lua_gettop(L);
  int n;
  const Instruction *program = coerce_pattern(L, 1, &n);
  const char *o = luaL_checklstring(L, 2, nullptr);
  uint8_t *marks = static_cast<uint8_t *>(lua_newuserdata(L, static_cast<size_t>(n) + 1));
  mark_program(program, static_cast<size_t>(n), marks);
  const Diagnosis &dg = *push_diagnosis(L, marks);
  int base = lua_gettop(L);
  luaL_checkstack(L, top + 2, nullptr);
  push_runner(L, base, 1, 0);
  for (int i = 1; i <= top; i++) lua_pushvalue(L, i);
  int status = lua_pcall(L, top, LUA_MULTRET, 0);
  if (status == 0 && dg.matched) {
    lua_pushboolean(L, 1);
    lua_replace(L, base);
    return lua_gettop(L) - base + 1;
  }
  if (status != 0 && !lua_isstring(L, -1)) {
    lua_pushstring(L, luaL_typename(L, -1));
    lua_replace(L, -2);
  }
  push_failure(L, &dg, o, program, static_cast<size_t>(n), status != 0);
  lua_pushboolean(L, 0);
  lua_insert(L, -2);
  return 2;
}

// trace(f, p, subject [, init, ...]): match(p, subject, init, ...), calling
// f(event, name, position) as the named rules of p are entered ("enter",
// name, position), matched ("matched", nil, the position after) and failed
// ("failed"); the events nest.  Returns what match returns.
static int diagnose_trace(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  int top = lua_gettop(L);
  int n;
  coerce_pattern(L, 2, &n);
  push_diagnosis(L, push_rule_marks(L, 2, static_cast<size_t>(n)));
  luaL_checkstack(L, top + 2, nullptr);
  int base = lua_gettop(L);  // the Diagnosis, above the marks
  push_runner(L, base, 2, 1);
  for (int i = 2; i <= top; i++) lua_pushvalue(L, i);
  lua_call(L, top - 1, LUA_MULTRET);
  return lua_gettop(L) - base;
}

// grammar(t): the pattern P(t), whose rules failure and trace then name by
// the keys of t.  The rules lie in the program in the order in which the
// grammar's compilation visited t, from cell 2 on, each followed by its
// return: visiting t again in the same way gives each rule's first cell.
static int diagnose_grammar(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  lua_pushvalue(L, 1);
  int n;
  coerce_pattern(L, 2, &n);
  push_names_registry(L);
  lua_pushvalue(L, 2);
  lua_createtable(L, 0, 8);
  int names = lua_gettop(L);
  int first = 2;
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    // The initial-rule entry is no rule (the same test as the compiler's).
    if (!(lua_tonumber(L, -2) == 1 && lua_isstring(L, -1))) {
      int cells = pattern_cells(L, lua_gettop(L)) + 1;
      push_key_name(L, -2);
      lua_rawseti(L, names, first);
      first += cells;
    }
    lua_pop(L, 1);
  }
  lua_rawset(L, 3);
  lua_settop(L, 2);
  return 1;
}

static const luaL_Reg functions[] = {
    {"failure", diagnose_failure},
    {"trace", diagnose_trace},
    {"grammar", diagnose_grammar},
    {nullptr, nullptr},
};

}  // namespace quarn

extern "C" int luaopen_quarn_diagnose(lua_State *L) {
  lua_createtable(L, 0, 3);
  for (const luaL_Reg *f = quarn::functions; f->name != nullptr; f++) {
    lua_pushcclosure(L, f->func, 0);
    lua_setfield(L, -2, f->name);
  }
  return 1;
}
