// Grammars: rule references, the compilation of a table of rules into one
// program, and the verification that refuses left recursion and loops that
// could run without consuming input.
#pragma once

extern "C" {
#include <lua.h>
}

#include "instructions.h"
#include "optimizer.h"

namespace quarn {

Instruction *compile_grammar(lua_State *L, int idx);
enum RuleOutcome : uint8_t { RuleReturns, RuleFails };

// What the current walk has learnt of a rule: walked from its start, it
// returns or fails, holding at most peak pending entries (its call's own
// included).  Valid only while walk is the walk that noted it.
struct RuleMemo {
  int start;  // the rule's first cell
  uint32_t walk;
  int32_t peak;
  uint8_t outcome;
};

// What the walks of one verification share: the whole program, which of its
// cells begin instructions, the stack index of the table of rule positions
// (0 outside a grammar, where references fail), one note per rule in the
// order of their cells, and the number of the current walk.
struct VerifiedProgram {
  const Instruction *op;
  const InstructionStarts *starts;
  int postable;
  RuleMemo *memo;
  int nrules;
  uint32_t walk;
};

// Whether some path from first reaches end without consuming input: 0 when
// one does, 1 when every path fails first.  key is the stack index of the
// rule's key for messages (0 outside a grammar).
int verify_segment(lua_State *L, VerifiedProgram *vp, const Instruction *first,
                   const Instruction *end, int key);

int lib_V(lua_State *L);

}  // namespace quarn
