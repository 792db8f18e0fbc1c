// The pattern printer: the environment table on one line, then one line per
// instruction, stepping over the data cells of sets and native matchers.
// Builds on objects and instructions.  Tested by tests/printer_test.lua and
// tests/unit/printer_test.cpp.
#include "printer.h"

#include "objects.h"

namespace quarn {

// Turns a compiled program into text, using name tables indexed by opcode and by capture kind. The
// Lua entry point coerces its argument to a pattern, writes the values in its environment table on
// one line, then has the program walked from its first cell up to and including IEnd. Each
// instruction is labelled with its cell index, and jump targets are shown as such indexes too, so
// a target can be looked up in the listing.
static const char *const opcode_names[] = {
#define OPDEF(name, printed, properties) printed,
#include "opcodes.h"
#undef OPDEF
};

// Compares only the number of names; their order follows the OPDEF entries in opcodes.h.
static_assert(sizeof opcode_names / sizeof opcode_names[0] == NOPCODES, "a name per opcode");

static const char *const capture_names[] = {
    "close", "position", "constant",     "backref", "argument", "simple", "table", "function",
    "query", "string",   "substitution", "fold",    "runtime",  "group",  "?",     "?",
};

static_assert(sizeof capture_names / sizeof capture_names[0] == CAPKINDMASK + 1,
              "a name for every value of a capture's kind bits");

// Offsets are relative to the instruction itself: at cell 5, an offset of 3 prints "-> 8". Zero
// prints FAIL instead of a jump to itself.
static void print_jump(FILE *out, const Instruction *op, const Instruction *p) {
  std::fputs("-> ", out);
  if (p->offset == 0) {
    std::fputs("FAIL", out);
  } else {
    std::fprintf(out, "%d", static_cast<int>(p - op) + p->offset);
  }
}

static void print_charset(FILE *out, const uint8_t *set) {
  std::fputc('[', out);
  for (int c = 0; c < CHARSETCODES; c++) {
    if (!charset_has(set, static_cast<unsigned>(c))) continue;
    int first = c;
    while (c + 1 < CHARSETCODES && charset_has(set, static_cast<unsigned>(c + 1))) c++;
    if (first == c) {
      std::fprintf(out, "(%02x)", first);
    } else {
      std::fprintf(out, "(%02x-%02x)", first, c);
    }
  }
  std::fputc(']', out);
}

static void print_capture_kind(FILE *out, int kind) {
  // The mask keeps the index within the table's 16 entries.
  std::fprintf(out, "%s", capture_names[kind & CAPKINDMASK]);
}

void print_instruction(FILE *out, const Instruction *op, const Instruction *p) {
  // A code outside the table prints "?" rather than reading past its end.
  const char *name = p->code < NOPCODES ? opcode_names[p->code] : "?";
  std::fprintf(out, "%02ld: %s ", static_cast<long>(p - op), name);
  switch (p->code) {
    case IAny:
      std::fprintf(out, "* %d", static_cast<int>(p->extra));
      print_jump(out, op, p);
      break;
    case IChar:
      std::fprintf(out, "'%c'", static_cast<int>(p->extra));
      print_jump(out, op, p);
      break;
    case ISet:
      print_charset(out, charset_of(p));
      print_jump(out, op, p);
      break;
    case ISpan:
      print_charset(out, charset_of(p));
      break;
    case IChoice:
      print_jump(out, op, p);
      std::fprintf(out, " (%d)", static_cast<int>(p->extra));
      break;
    case IJmp:
    case ICall:
    case ICommit:
    case IPartialCommit:
    case IBackCommit:
      print_jump(out, op, p);
      break;
    case IOpenCall:
      // Printed as stored, not added to the instruction's position as print_jump does.
      std::fprintf(out, "-> %d", static_cast<int>(p->offset));
      break;
    case IFullCapture:
    case IEmptyCapture:
    case IEmptyCaptureIdx:
    case IOpenCapture:
    case ICloseCapture:
    case ICloseRunTime:
      print_capture_kind(out, captype(p));
      std::fprintf(out, "(n = %d)  (off = %d)", capsize(p), static_cast<int>(p->offset));
      break;
    default:
      break;
  }
  std::fputc('\n', out);
}

void print_program(FILE *out, const Instruction *op) {
  // The only exit is IEnd, so the program must contain one.
  for (const Instruction *p = op;; p += cell_count(p)) {
    print_instruction(out, op, p);
    if (p->code == IEnd) break;
  }
}

int lib_print(lua_State *L) {
  const Instruction *op = coerce_pattern(L, 1, nullptr);
  lua_getfenv(L, 1);
  int n = static_cast<int>(lua_objlen(L, -1));
  std::printf("[");
  for (int i = 1; i <= n; i++) {
    std::printf("%d = ", i);
    lua_rawgeti(L, -1, i);
    // Also true for numbers; lua_tostring then converts the stack copy, leaving the table's own
    // value a number.
    if (lua_isstring(L, -1)) {
      std::printf("%s  ", lua_tostring(L, -1));
    } else {
      std::printf("%s  ", luaL_typename(L, -1));
    }
    lua_pop(L, 1);
  }
  std::printf("]\n");
  print_program(stdout, op);
  return 0;
}

}  // namespace quarn
