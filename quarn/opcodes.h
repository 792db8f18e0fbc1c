// The opcodes of the program format, in code order: the one list from which
// the Opcode enum, the property table, the printer's names and the machine's
// dispatch are made (like LuaJIT's lj_errmsg.h).  Included with
// OPDEF(name, printed name, properties) defined; the property flags are
// those of instructions.h.
// clang-format off

// Checks: consume characters at the current position.
OPDEF(IAny,           "any",            PCheck)              // extra chars; short subject:
                                                             //   jump by offset or fail
OPDEF(IChar,          "char",           PCheck)              // the char extra; mismatch:
                                                             //   jump by offset or fail
OPDEF(ISet,           "set",            PCheck | PCharset)   // a char of the bitmap that
                                                             //   follows (8 cells)
OPDEF(ISpan,          "span",           PNoFail | PCharset)  // every further char of the
                                                             //   bitmap; never fails
// Control.
OPDEF(IRet,           "ret",            0)                   // return from a rule
OPDEF(IEnd,           "end",            0)                   // end: the match succeeded
OPDEF(IChoice,        "choice",         PJump)               // push an alternative at offset,
                                                             //   resuming extra chars back
OPDEF(IJmp,           "jmp",            PJump | PNoFail)     // jump by offset
OPDEF(ICall,          "call",           PJump)               // call the rule at offset
OPDEF(IOpenCall,      "open_call",      PEnvRef)             // rule reference, offset = the
                                                             //   environment index of its key
OPDEF(ICommit,        "commit",         PJump)               // pop the alternative, jump
OPDEF(IPartialCommit, "partial_commit", PJump)               // move the alternative to the
                                                             //   current state, jump
OPDEF(IBackCommit,    "back_commit",    PJump)               // pop the alternative, restore
                                                             //   its position, jump
OPDEF(IFailTwice,     "failtwice",      0)                   // pop an entry, then fail
OPDEF(IFail,          "fail",           0)                   // fail
OPDEF(IGiveup,        "giveup",         0)                   // every alternative failed
                                                             //   (never in a program)
OPDEF(IFunc,          "func",           0)                   // native matcher; offset = cells
                                                             //   of the instruction
// Captures: record where a capture begins or ends.
OPDEF(IFullCapture,     "fullcapture",     PNoFail | PCapture | PEnvRef)             // the last
                                                                                     //   size chars
OPDEF(IEmptyCapture,    "emptycapture",    PNoFail | PCapture | PMovable)            // empty,
                                                                                     //   a number
OPDEF(IEmptyCaptureIdx, "emptycaptureidx", PNoFail | PCapture | PMovable | PEnvRef)  // empty,
                                                                                     //   an index
OPDEF(IOpenCapture,     "opencapture",     PNoFail | PCapture | PMovable | PEnvRef)  // start
OPDEF(ICloseCapture,    "closecapture",    PNoFail | PCapture | PMovable | PEnvRef)  // end
OPDEF(ICloseRunTime,    "closeruntime",    PCapture | PEnvRef)                       // end of a
                                                                                     //   match-time
                                                                                     //   capture
// clang-format on
