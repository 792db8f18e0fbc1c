// Grammars: rule references, the compilation of a table of rules into one
// program, and the verification that refuses left recursion and loops that
// could run without consuming input.
#pragma once

extern "C" {
#include <lua.h>
}

#include "instructions.h"

namespace quarn {

Instruction *compile_grammar(lua_State *L, int idx);
int verify_segment(lua_State *L, const Instruction *op, const Instruction *first,
                   const Instruction *end, int postable, int key);

int lib_V(lua_State *L);

}  // namespace quarn
