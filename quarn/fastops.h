// The fast operations of the execution annex (annex.h), each standing for a
// sequence of cells that it runs in one step: the one list from which their
// numbers and the machine's dispatch are made.  Included with FASTDEF(name)
// defined.
// clang-format off

FASTDEF(OSpanAll)      // span of the full set: to the end of the subject
FASTDEF(OSpanPlan)     // span through the plan of its set (ranges)
FASTDEF(OSpanTable)    // span through the nibble tables of its set's plan
FASTDEF(OSkipStops1)   // loop head (a test, or a choice whose branch may
FASTDEF(OSkipStops2)   //   record empty captures first): skip to the first
FASTDEF(OSkipStops3)   //   of 1 to 3 stop bytes, then run the head
FASTDEF(OSkipSet)      // loop head: skip while the bytes are in the set of
                       //   the instruction at cell `arg`, then run the head
FASTDEF(OSkipTo)       // loop head: skip to the first byte in the set of
                       //   the set test that begins the head's chain (its
                       //   plan), then run the head
FASTDEF(OSkipToEnd)    // OSkipTo where a byte of the set ends the loop: the
                       //   test's success runs spans into a fail
FASTDEF(OSkipToPlan)   // OSkipTo for a stop set that the chain's tests and
                       //   its consuming check make together, planned in
                       //   the annex room of that set test
FASTDEF(OSetSpan)      // set check followed by a span of the same set (the
                       //   span has its plan's vector step): both in one
FASTDEF(OSpanLoop)     // set test beginning a loop's body whose success
                       //   goes back to it ((set + x)^0): span the set,
                       //   moving the loop's entry, then the test's failure
FASTDEF(OTailStops1)   // OSkipStops1 to 3, OSkipSet, OSkipTo and
FASTDEF(OTailStops2)   //   OSkipToPlan for a loop that goes back to its
FASTDEF(OTailStops3)   //   head by a jump (a rule calling itself last, as
FASTDEF(OTailSet)      //   in a search rule p + 1 * V(self)): the skip
FASTDEF(OTailTo)       //   moves no entry
FASTDEF(OTailToPlan)
FASTDEF(OChoiceCheck)  // choice whose alternative begins with a plain check,
                       //   maybe after calls: a failing check takes the
                       //   other branch at once
FASTDEF(ODispatch)     // element of a choice chain (annex.h): go to the
                       //   first element from it on that may start with
                       //   the next byte, or to the chain's exit
FASTDEF(OMemoCall)     // call of a memoised rule (memo.h): its result at
                       //   this position if it has one, else the call

// clang-format on
