// The pattern printer: a listing of a pattern's values and program on
// standard output.
#pragma once

#include <cstdio>

extern "C" {
#include <lua.h>
}

#include "instructions.h"

namespace quarn {

void print_program(FILE *out, const Instruction *op);
void print_instruction(FILE *out, const Instruction *op, const Instruction *p);
int lib_print(lua_State *L);

}  // namespace quarn
