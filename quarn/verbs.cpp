// Loops of matches over one subject for quarn.strings: gsub's substitution,
// count, split and gmatch's chunks for patterns that may match the empty
// string, whose matches a single pattern cannot walk (a repetition refuses
// them) or that a match-time capture may make match it.  Each loop runs
// match itself, once per match, with Lua's empty-match rules: after an
// empty match the next search starts one byte further on.  Internal:
// quarn.strings fetches the table from quarn.limits's metatable.  Builds on
// the machine (match), objects (the patterns' metatable and programs) and
// messages.  Tested by tests/strings_test.lua.
#include "verbs.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <lauxlib.h>
}

#include "machine.h"
#include "messages.h"
#include "objects.h"

namespace quarn {

// The slots of every loop: match's pattern, subject and init, where the
// loop's arguments begin.  Each loop reads the rest of its arguments first,
// then keeps in OWN what it builds; a string buffer's pieces go above it.
enum { PATTERN = 1, SUBJECT, INIT, OWN };

// Room for the loop's own slots, a buffer's pieces and a match's working
// slots and results (match asks for room beyond that itself).
constexpr int LOOP_SLOTS = 40;

// Whether the pattern at idx has a capture of the given kind (any kind for
// -1).
static bool has_capture(lua_State *L, int idx, int kind) {
  const Instruction *program = static_cast<const Instruction *>(lua_touserdata(L, idx));
  size_t n = static_cast<size_t>(pattern_cells(L, idx));
  for (size_t i = 0; i < n; i += cell_step(program + i))
    if (iscapture(program + i) && (kind < 0 || captype(program + i) == kind)) return true;
  return false;
}

// Whether the value at idx is a pattern: a userdata with the patterns'
// metatable (every function here holds it as its first upvalue) laid out as
// one.
static bool is_program(lua_State *L, int idx) {
  if (lua_touserdata(L, idx) == nullptr || !lua_getmetatable(L, idx)) return false;
  bool same = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
  lua_pop(L, 1);
  return same && has_pattern_layout(L, idx);
}

// Whether the loop runs match in its own frame.  Match reads the slots above
// its init as its extra arguments, so in the loop's frame an argument
// capture would read the loop's own slots, where a match of the pattern
// alone has no extra argument.  A pattern with an argument capture (or a
// value that match must first make into a pattern, such as a grammar table)
// is run by a call of match with its three arguments (the match of the
// loop's second upvalue); any other, which reads nothing above init, in the
// loop's frame, which costs less.  Run there, match finds the patterns'
// metatable as the loop's first upvalue, as it finds it as its own.
static bool runs_in_frame(lua_State *L) {
  return is_program(L, PATTERN) && !has_capture(L, PATTERN, Cargument);
}

// Whether a match of the pattern may call a function of the script's: a
// match-time capture, or a function, query or fold capture (a query's table
// may have a metatable).  True for a value that is not a pattern.
static bool calls_script(lua_State *L) {
  if (!is_program(L, PATTERN)) return true;
  return has_capture(L, PATTERN, Cruntime) || has_capture(L, PATTERN, Cfunction) ||
         has_capture(L, PATTERN, Cquery) || has_capture(L, PATTERN, Cfold);
}

// A function that a match calls may reach the loop's slots through the
// debug library (debug.setlocal, at the loop's level).  After each match of
// such a pattern the loop checks what it reads through: the subject whose
// bytes it copies, the text it copies, the table it fills.  Anything else
// changes results only.
static void check_held(lua_State *L, bool held) {
  if (!held) luaL_error(L, msg::MATCH_STATE_CHANGED);
}

// Runs the pattern from pos: leaves its results on top of the stack and
// returns how many, or leaves nothing and returns 0 when it does not match.
static int match_at(lua_State *L, lua_Integer pos, bool in_frame) {
  int top = lua_gettop(L);
  int n;
  if (in_frame) {
    lua_pushinteger(L, pos);
    lua_replace(L, INIT);
    n = lib_match(L);
  } else {
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, PATTERN);
    lua_pushvalue(L, SUBJECT);
    lua_pushinteger(L, pos);
    lua_call(L, 3, LUA_MULTRET);
    n = lua_gettop(L) - top;
  }
  if (lua_isnil(L, -n)) {
    lua_settop(L, top);
    return 0;
  }
  return n;
}

// Where the search after a match from start to stop begins, as Lua's gsub
// and gmatch go on: at stop, or one byte on after an empty match; 0 when an
// empty match at the end (or an anchored pattern) ends the loop.
static lua_Integer next_start(lua_Integer start, lua_Integer stop, size_t len, bool anchored) {
  if (anchored) return 0;
  if (stop > start) return stop;
  return start <= static_cast<lua_Integer>(len) ? start + 1 : 0;
}

static size_t loop_subject(lua_State *L, int extra_args) {
  luaL_checkstack(L, LOOP_SLOTS + extra_args, nullptr);
  size_t len;
  luaL_checklstring(L, SUBJECT, &len);
  return len;
}

// The loops read the subject between the positions the pattern yields, so
// they are held to the subject here: a script can reach these functions, and
// a pattern of its own could yield anything.

// The position a loop starts from: 1 to len + 1.
static lua_Integer loop_start(lua_State *L, size_t len) {
  lua_Integer pos = lua_tointeger(L, INIT);
  if (pos < 1 || pos > static_cast<lua_Integer>(len) + 1) luaL_error(L, msg::LOOP_START);
  return pos;
}

// The start and the end of a match searched from pos, the values at
// start_slot and stop_slot of a match that yielded n values: numbers with
// pos <= start <= stop <= len + 1.
static void match_span(lua_State *L, int n, int start_slot, int stop_slot, lua_Integer pos,
                       size_t len, lua_Integer *start, lua_Integer *stop) {
  if (n < 2 || lua_type(L, start_slot) != LUA_TNUMBER || lua_type(L, stop_slot) != LUA_TNUMBER)
    luaL_error(L, msg::LOOP_SPAN);
  *start = lua_tointeger(L, start_slot);
  *stop = lua_tointeger(L, stop_slot);
  if (*start < pos || *stop < *start || *stop > static_cast<lua_Integer>(len) + 1)
    luaL_error(L, msg::LOOP_SPAN);
}

// gsub(step, s, init, max, anchored [, text]): the substitution from
// init on (the text before init left out) and the number of matches, where
// step yields the start, the replacement (none to keep the match) and the
// position after the match.  With text, step yields only the two positions
// and text replaces every match: a replacement string with no '%' needs no
// capture evaluated, which costs more than the rest of an empty match.
static int verbs_gsub(lua_State *L) {
  size_t len = loop_subject(L, 0);
  lua_Integer pos = loop_start(L, len), from = pos;
  lua_Integer max = lua_tointeger(L, 4);
  bool anchored = lua_toboolean(L, 5) != 0;
  size_t text_len = 0;
  const char *text = lua_isnoneornil(L, 6) ? nullptr : luaL_checklstring(L, 6, &text_len);
  bool in_frame = runs_in_frame(L);
  // OWN: the text or the replacement, while the buffer takes what comes before it.
  lua_pushvalue(L, 6);
  lua_replace(L, OWN);
  lua_settop(L, OWN);
  const char *s = lua_tostring(L, SUBJECT);
  bool checked = calls_script(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  lua_Integer count = 0;
  while (count < max && pos != 0) {
    int top = lua_gettop(L);
    int n = match_at(L, pos, in_frame);
    if (checked)
      check_held(
          L, lua_tostring(L, SUBJECT) == s && (text == nullptr || lua_tostring(L, OWN) == text));
    if (n == 0) break;
    int first = lua_gettop(L) - n + 1;
    lua_Integer start, stop;
    match_span(L, n, first, lua_gettop(L), pos, len, &start, &stop);
    count++;
    pos = next_start(start, stop, len, anchored);
    if (text != nullptr) {
      lua_settop(L, top);
      luaL_addlstring(&b, s + from - 1, static_cast<size_t>(start - from));
      luaL_addlstring(&b, text, text_len);
      from = stop;
      continue;
    }
    if (n < 3) {
      lua_settop(L, top);
      continue;
    }
    int t = lua_type(L, first + 1);
    if (t != LUA_TSTRING && t != LUA_TNUMBER)
      return luaL_error(L, msg::INVALID_VALUE, "replacement", lua_typename(L, t));
    lua_pushvalue(L, first + 1);
    lua_replace(L, OWN);
    lua_settop(L, top);
    luaL_addlstring(&b, s + from - 1, static_cast<size_t>(start - from));
    lua_pushvalue(L, OWN);
    luaL_addvalue(&b);
    from = stop;
  }
  if (static_cast<size_t>(from) <= len)
    luaL_addlstring(&b, s + from - 1, len - static_cast<size_t>(from - 1));
  luaL_pushresult(&b);
  lua_pushinteger(L, count);
  return 2;
}

// count(span, s, _, anchored): the number of matches, where span yields
// the start and the position after each match.
static int verbs_count(lua_State *L) {
  size_t len = loop_subject(L, 0);
  bool anchored = lua_toboolean(L, 4) != 0;
  bool in_frame = runs_in_frame(L);
  lua_settop(L, INIT);
  lua_Integer count = 0, pos = 1;
  while (pos != 0) {
    int n = match_at(L, pos, in_frame);
    if (n == 0) break;
    int first = lua_gettop(L) - n + 1;
    lua_Integer start, stop;
    match_span(L, n, first, first + 1, pos, len, &start, &stop);
    pos = next_start(start, stop, len, anchored);
    count++;
    lua_settop(L, INIT);
  }
  lua_pushinteger(L, count);
  return 1;
}

// Appends s from `from` to `to` (1-based, inclusive) to the table in OWN.
static void add_piece(lua_State *L, const char *s, lua_Integer from, lua_Integer to, int k) {
  lua_pushlstring(L, s + from - 1, static_cast<size_t>(to - from + 1));
  lua_rawseti(L, OWN, k);
}

// split(span, s, _, max, anchored): the table of the pieces between the
// matches, at most max of them.  An empty match separates only two
// characters: not at the start or the end, nor right after another match.
static int verbs_split(lua_State *L) {
  size_t len = loop_subject(L, 0);
  lua_Integer limit = lua_tointeger(L, 4);
  bool anchored = lua_toboolean(L, 5) != 0;
  bool in_frame = runs_in_frame(L);
  lua_settop(L, INIT);
  lua_newtable(L);
  const char *s = lua_tostring(L, SUBJECT);
  bool checked = calls_script(L);
  lua_Integer end = static_cast<lua_Integer>(len);
  int k = 0;
  lua_Integer from = 1, pos = 1;
  while (k + 1 < limit && pos <= end + 1) {
    int n = match_at(L, pos, in_frame);
    if (checked) check_held(L, lua_tostring(L, SUBJECT) == s && lua_type(L, OWN) == LUA_TTABLE);
    if (n == 0) break;
    int first = lua_gettop(L) - n + 1;
    lua_Integer start, stop;
    match_span(L, n, first, first + 1, pos, len, &start, &stop);
    lua_settop(L, OWN);
    if (stop > start) {
      add_piece(L, s, from, start - 1, ++k);
      from = pos = stop;
    } else {
      if (start > 1 && start <= end && start != from) {
        add_piece(L, s, from, start - 1, ++k);
        from = start;
      }
      pos = start + 1;
    }
    if (anchored) break;
  }
  add_piece(L, s, from, end, k + 1);
  return 1;
}

// gmatch(step, s, pos, most, anchored): the next matches from pos, at
// most `most` of them, where step yields the start, the position after the
// match and its values.  Returns a table holding, for each match, the
// number of its values and then the values (nil among them), the number of
// entries, and where the next chunk starts (nil after the last match).
static int verbs_gmatch(lua_State *L) {
  size_t len = loop_subject(L, 0);
  lua_Integer pos = loop_start(L, len);
  lua_Integer most = lua_tointeger(L, 4);
  bool anchored = lua_toboolean(L, 5) != 0;
  bool in_frame = runs_in_frame(L);
  lua_settop(L, INIT);
  lua_newtable(L);
  bool checked = calls_script(L);
  int k = 0;
  for (lua_Integer found = 0; found < most && pos != 0; found++) {
    int n = match_at(L, pos, in_frame);
    if (checked) check_held(L, lua_type(L, OWN) == LUA_TTABLE);
    if (n == 0) {
      pos = 0;
      break;
    }
    int first = lua_gettop(L) - n + 1;
    lua_Integer start, stop;
    match_span(L, n, first, first + 1, pos, len, &start, &stop);
    pos = next_start(start, stop, len, anchored);
    lua_pushinteger(L, n - 2);
    lua_rawseti(L, OWN, ++k);
    for (int i = first + 2; i < first + n; i++) {
      lua_pushvalue(L, i);
      lua_rawseti(L, OWN, ++k);
    }
    lua_settop(L, OWN);
  }
  lua_pushinteger(L, k);
  if (pos == 0)
    lua_pushnil(L);
  else
    lua_pushinteger(L, pos);
  return 3;
}

// -- A literal replaced by a text ------------------------------------------------

// The search for a literal (not empty): memchr finds the candidates by
// their first byte, the rest is compared here.
struct LiteralSearch {
  const char *lit;
  size_t n;
};

// Whether the n bytes at a and b are the same: compared here, since most
// candidates differ in their first bytes and a call of memcmp costs more
// than that comparison.
static inline bool same_bytes(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// The first occurrence from p on that ends by end; null for none.
static const char *find_literal(const LiteralSearch *ls, const char *p, const char *end) {
  size_t n = ls->n;
  if (static_cast<size_t>(end - p) < n) return nullptr;
  const char *stop = end - n + 1;
  while (p < stop) {
    p = static_cast<const char *>(std::memchr(p, ls->lit[0], static_cast<size_t>(stop - p)));
    if (p == nullptr) return nullptr;
    if (same_bytes(p + 1, ls->lit + 1, n - 1)) return p;
    p++;
  }
  return nullptr;
}

// Writes s up to end into out with the first max occurrences of the
// literal replaced by text; returns the end of what it wrote, and the
// number of occurrences replaced in *count.
static char *write_replaced(const LiteralSearch *ls, const char *s, const char *end, int64_t max,
                            const char *text, size_t text_len, char *out, int64_t *count) {
  for (*count = 0; *count < max; ++*count) {
    const char *hit = find_literal(ls, s, end);
    if (hit == nullptr) break;
    std::memcpy(out, s, static_cast<size_t>(hit - s));
    out += hit - s;
    std::memcpy(out, text, text_len);
    out += text_len;
    s = hit + ls->n;
  }
  std::memcpy(out, s, static_cast<size_t>(end - s));
  return out + (end - s);
}

// replace(s, literal, text, max): s with the first max occurrences of the
// literal (not empty), from the start, each replaced by text, and their
// number.  gsub of a literal by a string that names no capture but the
// match: every replacement is then the same text, and the search for a
// literal needs no machine.  The new string is written once, by memcpy (a
// string buffer of Lua 5.1 adds a byte at a time), into a block of the
// subject's size when text is no longer than the literal, else of the size
// that a count of the occurrences gives.
static int verbs_replace(lua_State *L) {
  size_t len, lit_len, text_len;
  const char *s = luaL_checklstring(L, 1, &len);
  const char *lit = luaL_checklstring(L, 2, &lit_len);
  const char *text = luaL_checklstring(L, 3, &text_len);
  int64_t max = check_integer(L, 4);
  luaL_argcheck(L, lit_len > 0, 2, "empty literal");
  LiteralSearch ls = {lit, lit_len};
  const char *end = s + len;
  size_t size = len;
  if (text_len > lit_len) {
    int64_t count = 0;
    for (const char *p = s; count < max; count++) {
      const char *hit = find_literal(&ls, p, end);
      if (hit == nullptr) break;
      p = hit + lit_len;
    }
    // Larger than half the address space: more than any allocator gives.
    size_t most = static_cast<size_t>(-1) / 2;
    size_t more = text_len - lit_len;
    if (len > most || (count > 0 && more > (most - len) / static_cast<size_t>(count)))
      return luaL_error(L, "not enough memory");
    size = len + static_cast<size_t>(count) * more;
  }
  char *out = static_cast<char *>(lua_newuserdata(L, size == 0 ? 1 : size));
  int64_t count;
  char *w = write_replaced(&ls, s, end, max, text, text_len, out, &count);
  lua_pushlstring(L, out, static_cast<size_t>(w - out));
  lua_pushinteger(L, static_cast<lua_Integer>(count));
  return 2;
}

// -- find's short way ------------------------------------------------------------

// The upvalues of find's short way, after the patterns' metatable: the table
// of the searches of the literals met so far and the find that takes every
// other call.
enum { FIND_SEARCHES = 2, FIND_OTHERWISE };

// Subjects this long or longer take the other way, which finds a loop's
// matches of a literal a chunk at a time.
constexpr size_t FIND_SHORT = 4096;

// init as the short way takes it: absent, nil or an integer from 1 to
// len + 1, which match reads as find does; 0 for any other value.
static lua_Integer plain_init(lua_State *L, int top, size_t len) {
  if (top < 3 || lua_isnil(L, 3)) return 1;
  if (lua_type(L, 3) != LUA_TNUMBER) return 0;
  lua_Number n = lua_tonumber(L, 3);
  if (!(n >= 1 && n <= static_cast<lua_Number>(len) + 1)) return 0;
  lua_Integer i = static_cast<lua_Integer>(n);
  return static_cast<lua_Number>(i) == n ? i : 0;
}

// The other way of a short way's call: the Lua function in the upvalue
// FIND_OTHERWISE, with the call's `top` arguments; returns what it returns.
static int call_otherwise(lua_State *L, int top) {
  lua_pushvalue(L, lua_upvalueindex(FIND_OTHERWISE));
  lua_insert(L, 1);
  lua_call(L, top, LUA_MULTRET);
  return lua_gettop(L);
}

// The closure of a short way f from its arguments (searches, otherwise),
// below the patterns' metatable: its upvalues.
static int short_way(lua_State *L, lua_CFunction f) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  luaL_getmetatable(L, PATTERN_TNAME);
  lua_insert(L, 1);
  lua_pushcclosure(L, f, 3);
  return 1;
}

// find(s, p [, init]) for a literal p whose search is known, on a short
// subject: the call of find that costs most next to its match, run without
// a Lua function.  A literal's search is the skip over the characters
// before its first match: where it stops short of the end, the literal
// follows.  It calls nothing of the script's, and an error of the library
// raised here is placed at the caller's line as the other way places it.
// Every other call goes the other way, with the same arguments.
static int verbs_find(lua_State *L) {
  int top = lua_gettop(L);
  size_t len;
  if (top <= 3 && lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING) {
    lua_tolstring(L, 1, &len);
    lua_Integer init = len < FIND_SHORT ? plain_init(L, top, len) : 0;
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(FIND_SEARCHES));
    // A search that is not a pattern (only a script that calls finder
    // itself can give one) is refused by match.
    if (init != 0 && lua_type(L, -1) == LUA_TUSERDATA) {
      lua_Integer literal = static_cast<lua_Integer>(lua_objlen(L, 2));
      // The search, the subject and init, as match reads them.
      lua_replace(L, 2);
      lua_settop(L, 2);
      lua_insert(L, 1);
      // From the start, match needs no init.
      if (init > 1) lua_pushinteger(L, init);
      lib_match(L);
      lua_Integer start = lua_tointeger(L, -1);
      if (start > static_cast<lua_Integer>(len)) {
        lua_pushnil(L);
        return 1;
      }
      lua_pushinteger(L, start);
      lua_pushinteger(L, start + literal - 1);
      return 2;
    }
    lua_pop(L, 1);
  }
  return call_otherwise(L, top);
}

// finder(searches, otherwise): find's short way (above).
static int verbs_finder(lua_State *L) { return short_way(L, verbs_find); }

// shape(p): whether the pattern p has a match-time capture, which may match
// the empty string where the form of p says that it consumes (the check of
// a loop's body does not follow a path through one); and whether it has any
// capture, without which its one value is its matched text.  Both true for
// a value that is not a pattern.
static int verbs_shape(lua_State *L) {
  bool pattern = is_program(L, 1);
  lua_pushboolean(L, !pattern || has_capture(L, 1, Cruntime));
  lua_pushboolean(L, !pattern || has_capture(L, 1, -1));
  return 2;
}

// match(s, p) for a pattern or literal whose search is known and which calls
// nothing of the script's (its values are strings, numbers and booleans):
// the search run in this function's frame.  An error of the library raised
// here is placed at the caller's line, as the other way places it.  Every
// other call goes the other way, with the same arguments.  The upvalues, as
// find's.
static int verbs_match(lua_State *L) {
  int top = lua_gettop(L);
  if ((top == 2 || (top == 3 && lua_isnil(L, 3))) && lua_type(L, 1) == LUA_TSTRING) {
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(FIND_SEARCHES));
    if (lua_type(L, -1) == LUA_TUSERDATA) {
      // The search and the subject, as match reads them.
      lua_replace(L, 2);
      lua_settop(L, 2);
      lua_insert(L, 1);
      return lib_match(L);
    }
    lua_pop(L, 1);
  }
  return call_otherwise(L, top);
}

// matcher(searches, otherwise): match's short way (above).
static int verbs_matcher(lua_State *L) { return short_way(L, verbs_match); }

// -- gmatch's texts --------------------------------------------------------------

// The upvalues of an iterator over texts: the chunk of texts, the index of
// the next one in it, their number (-1 after the last chunk) and the
// function that returns the next chunk and its size (0 for none).
enum { TEXTS_CHUNK = 1, TEXTS_NEXT, TEXTS_SIZE, TEXTS_REFILL };

// The next text of the iteration, or nil after the last one (as the
// module's other iterators end): a C function, which Lua 5.1 calls for less
// than a Lua function.
static int verbs_next_text(lua_State *L) {
  lua_Integer k = lua_tointeger(L, lua_upvalueindex(TEXTS_NEXT));
  lua_Integer n = lua_tointeger(L, lua_upvalueindex(TEXTS_SIZE));
  if (k > n) {
    lua_settop(L, 0);
    if (n < 0) {
      lua_pushnil(L);
      return 1;
    }
    lua_pushvalue(L, lua_upvalueindex(TEXTS_REFILL));
    lua_call(L, 0, 2);
    n = lua_tointeger(L, -1);
    lua_pushinteger(L, n > 0 ? n : -1);
    lua_replace(L, lua_upvalueindex(TEXTS_SIZE));
    if (n <= 0) {
      lua_pushnil(L);
      return 1;
    }
    lua_pop(L, 1);
    lua_replace(L, lua_upvalueindex(TEXTS_CHUNK));
    k = 1;
  }
  lua_rawgeti(L, lua_upvalueindex(TEXTS_CHUNK), static_cast<int>(k));
  lua_pushinteger(L, k + 1);
  lua_replace(L, lua_upvalueindex(TEXTS_NEXT));
  return 1;
}

// texts(refill): an iterator over the texts of the chunks that refill
// returns, each a table of texts and their number.
static int verbs_texts(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_pushnil(L);
  lua_pushinteger(L, 1);
  lua_pushinteger(L, 0);
  lua_pushvalue(L, 1);
  lua_pushcclosure(L, verbs_next_text, 4);
  return 1;
}

static const luaL_Reg loops[] = {
    {"gsub", verbs_gsub},       {"count", verbs_count},     {"split", verbs_split},
    {"gmatch", verbs_gmatch},   {"shape", verbs_shape},     {"finder", verbs_finder},
    {"replace", verbs_replace}, {"matcher", verbs_matcher}, {"texts", verbs_texts},
    {nullptr, nullptr},
};

// The table of the loops, each holding the patterns' metatable and match as
// its upvalues; built when asked for, since quarn.limits may be opened
// before the library has registered the metatable.
static int open_loops(lua_State *L) {
  lua_createtable(L, 0, 9);
  luaL_getmetatable(L, PATTERN_TNAME);
  int metatable = lua_gettop(L);
  lua_pushvalue(L, metatable);
  lua_pushcclosure(L, lib_match, 1);
  int match = lua_gettop(L);
  for (const luaL_Reg *f = loops; f->name != nullptr; f++) {
    lua_pushvalue(L, metatable);
    lua_pushvalue(L, match);
    lua_pushcclosure(L, f->func, 2);
    lua_setfield(L, metatable - 1, f->name);
  }
  lua_settop(L, metatable - 1);
  return 1;
}

void push_verbs_opener(lua_State *L) { lua_pushcfunction(L, open_loops); }

}  // namespace quarn
