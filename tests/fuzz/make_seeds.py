#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_calls into tests/fuzz/corpus/.

Each seed is a short program in the operation encoding that
fuzz_calls.cpp decodes: an opcode byte, a destination byte (low four bits:
the register written; high four bits: the register a match or print reads),
then operands, each a selector byte followed by its data.
"""
import os
import struct

# opcodes (op % 42 in fuzz_calls.cpp)
P, S, R, SPAN, V, C, CC, CP, CB, CARG, CMT, CF, CG, CS, CT = range(15)
MUL, ADD, SUB, UNM, LEN, POW, DIV = range(15, 22)
MATCH, COMATCH, METHOD = 22, 24, 25  # match as a function, in a coroutine, as a method
PRINT, TYPE, LOCALE, MOVE, REMATCH, GC, MEMLIMIT, VERSION = 26, 27, 28, 29, 30, 31, 32, 33
# the companions: limits.setmaxstack and setbudget (an index into EDGES times
# two, or an operand), size/getmaxstack/getbudget, diagnose.grammar, failure,
# trace, and the grabbed runner of a diagnostic run called again
SETMAXSTACK, SETBUDGET, LIMITS_GET, GRAMMAR, FAILURE, TRACE, CALLGRABBED = range(34, 41)
EDGES = {2: 0, 3: 1, 10: 2, 399: 3, 400: 4, 401: 5, 1000: 6, 100000: 7, 1000000: 8}
# match-time capture functions of the companions (F[k + 1])
F_MAXSTACK2, F_MAXSTACK_BIG, F_BUDGET1, F_FAILURE, F_TRACE, F_GRAB, F_CALLGRABBED = range(32, 39)

# indices into NUMBERS
N = {0: 0, 1: 1, 2: 2, 3: 3, -1: 4, -2: 5, 5: 6, 15: 7, 16: 8, 17: 9, 100: 10,
     255: 11, 256: 12, 257: 13, -255: 14, -256: 15, -257: 16, 600: 17, 1000: 18}


def reg(i):
    return bytes([i << 4])


def s(text):
    b = text.encode("latin-1")
    return bytes([5, len(b)]) + b


def num(n):
    return bytes([6, N[n]])


def fn(k):
    return bytes([9, k])


def longstr(length, unit, odd=None, where=0):
    u = unit.encode("latin-1")
    odd_byte = 0 if odd is None else (ord(odd) << 1) | 1
    return (bytes([13]) + struct.pack("<H", length) + bytes([len(u) - 1]) + u
            + bytes([odd_byte]) + struct.pack("<H", where))


def op(code, dest, *operands, src=0):
    return bytes([code, dest | (src << 4)]) + b"".join(operands)


def match(dest, src, subject, init=None, extras=(), code=MATCH):
    # subject: bytes of a subject selector (0: short, 1: long, 3: operand)
    out = bytes([code, dest | (src << 4)]) + subject
    if init is None:
        return out + b"\x00"
    return out + b"\x02" + init + bytes([len(extras)]) + b"".join(extras)


def edge(n):
    return bytes([2 * EDGES[n]])


def diagnosis(code, dest, src, subject, tf=None, init=None):
    out = bytes([code, dest | (src << 4)])
    if tf is not None:
        out += bytes([tf])
    out += subject
    return out + (b"\x00" if init is None else b"\x02" + init + b"\x00")


# G{ [1] = "a", a = R[1] * V"a" }: a rule that calls itself after one
# pattern, as deep as the subject lets it
SELF_CALLING = (bytes([11, 1]) + bytes([2, 7, 0]) + s("a")
                + bytes([0, 2, 0]))


def short_subject(text):
    b = text.encode("latin-1")
    return bytes([0, len(b)]) + b


def long_subject(length, unit, odd=None, where=0):
    return b"\x03" + longstr(length, unit, odd, where)


SEEDS = {
    # C(P"abc")^0 over "abcabcab"
    "captures_loop": op(P, 0, s("abc")) + op(C, 1, reg(0))
        + op(POW, 2, reg(1), num(0)) + match(3, 2, short_subject("abcabcab")),
    # Ct(C(1)^0) over 1000 characters: the capture list grows
    "table_of_chars": op(P, 0, num(1)) + op(C, 1, reg(0)) + op(POW, 2, reg(1), num(0))
        + op(CT, 3, reg(2)) + match(4, 3, long_subject(1000, "xy")),
    # sets, ranges, choice, difference, predicates, print
    "algebra": op(S, 0, s("aeiou")) + op(R, 1, b"\x02", s("az"), s("09"))
        + op(SUB, 2, reg(1), reg(0)) + op(ADD, 3, reg(2), s("!"))
        + op(UNM, 4, reg(0)) + op(LEN, 5, reg(1)) + op(MUL, 6, reg(4), reg(3))
        + op(POW, 7, reg(6), num(1)) + op(PRINT, 0, src=7)
        + match(8, 7, short_subject("hello world!"), init=num(1)),
    # a grammar: { "a", a = "x" * V"a" + "y" } and its use
    "grammar": op(P, 0, s("x")) + op(V, 1, s("a")) + op(MUL, 2, reg(0), reg(1))
        + op(ADD, 3, reg(2), s("y"))
        # two rules: [1] = "a" (key 1, a value operand), a = R[4]
        + op(MOVE, 4, bytes([11, 1, 2, 7, 0]) + s("a") + bytes([0, 3 << 3, 0]))
        + op(P, 5, reg(4)) + op(PRINT, 0, src=5)
        + match(6, 5, short_subject("xxxxy")),
    # match-time captures: a true result, a position, a re-entrant match
    "runtime": op(P, 0, num(1)) + op(CMT, 1, reg(0), fn(0)) + op(CMT, 2, reg(0), fn(3))
        + op(MUL, 3, reg(1), reg(2)) + op(REMATCH, 0) + op(CMT, 4, s("a"), fn(15))
        + op(POW, 5, reg(3), num(0)) + match(6, 5, short_subject("abcdef"))
        + match(7, 4, short_subject("aaa"))
        + match(8, 5, short_subject("abc"), code=COMATCH)
        + match(9, 5, short_subject("abc"), code=METHOD),
    # substitution, fold, groups and back references, arguments, constants
    "captures_misc": op(S, 0, s("ab")) + op(DIV, 1, reg(0), s("<%0>"))
        + op(ADD, 2, reg(1), num(1)) + op(POW, 3, reg(2), num(0)) + op(CS, 4, reg(3))
        + match(5, 4, short_subject("abcab"))
        + op(C, 6, num(1)) + op(CF, 7, reg(6), fn(17)) + match(8, 7, short_subject("z"))
        + op(CG, 9, reg(6), b"\x01", s("n")) + op(CB, 10, s("n")) + op(MUL, 11, reg(9), reg(10))
        + match(12, 11, short_subject("q"))
        + op(CARG, 13, num(2)) + op(CC, 14, b"\x03", num(1), s("k"), b"\x08")
        + op(MUL, 15, reg(13), reg(14))
        + match(0, 15, short_subject(""), init=num(1), extras=(s("a1"), s("a2"))),
    # huge and negative repetition counts and numbers, non-pattern operands
    "limits": op(P, 0, num(-257)) + op(P, 1, num(257)) + op(POW, 2, reg(1), num(-1))
        + op(POW, 3, s("ab"), bytes([6, 26])) + op(MUL, 4, bytes([10, 3]), reg(0))
        + op(ADD, 5, bytes([12]), reg(1)) + op(DIV, 6, reg(0), num(5))
        + match(7, 2, long_subject(600, "a"), init=num(-1))
        + op(P, 8, longstr(4096, "ab")) + op(PRINT, 0, src=8),
    # the memory ceiling lowered in the middle of building and matching
    "memory": op(P, 0, num(1)) + op(C, 1, reg(0)) + op(POW, 2, reg(1), num(0))
        + op(CT, 3, reg(2)) + op(MEMLIMIT, 0, b"\x00\x02")
        + match(4, 3, long_subject(4000, "m")) + op(GC, 0)
        + op(MEMLIMIT, 0x70, b"\xff\xff") + match(4, 3, long_subject(4000, "m")),
    # the companions: a deep grammar at the largest stack and at a budget,
    # failure and trace with every trace function, a runner taken out
    "companions": op(P, 0, num(1)) + op(GRAMMAR, 1, SELF_CALLING)
        + op(SETMAXSTACK, 0, edge(1000000))
        + diagnosis(FAILURE, 2, 1, long_subject(4000, "a"))
        + diagnosis(TRACE, 4, 1, long_subject(300, "a"), tf=0)
        + op(SETBUDGET, 0, edge(3))
        + diagnosis(FAILURE, 2, 1, short_subject("aaaa"))
        + diagnosis(TRACE, 4, 1, short_subject("aaa"), tf=3)
        + op(LIMITS_GET, 5, b"\x00", reg(1)) + op(SETBUDGET, 0, b"\x08")
        + op(CMT, 6, reg(0), fn(F_GRAB)) + op(REMATCH, 6)
        + diagnosis(FAILURE, 8, 6, short_subject("ab"))
        + op(CALLGRABBED, 0) + op(GC, 0) + op(CALLGRABBED, 0)
        + op(CMT, 9, reg(0), fn(F_FAILURE)) + op(REMATCH, 1)
        + match(10, 9, short_subject("abc"))
        + op(CMT, 11, reg(0), fn(F_TRACE)) + match(12, 11, short_subject("abc"))
        + diagnosis(TRACE, 13, 1, short_subject("aaaaaa"), tf=7)
        + op(CALLGRABBED, 0),
    # limits changed from match-time captures and trace functions mid-run
    "companions_limits": op(P, 0, num(1)) + op(GRAMMAR, 1, SELF_CALLING)
        + op(CMT, 2, reg(0), fn(F_MAXSTACK2)) + op(MUL, 3, reg(2), reg(1))
        + diagnosis(FAILURE, 4, 3, long_subject(50, "a"))
        + op(SETMAXSTACK, 0, edge(400))
        + op(CMT, 5, reg(0), fn(F_BUDGET1)) + op(MUL, 6, reg(5), reg(1))
        + diagnosis(TRACE, 7, 6, long_subject(50, "a"), tf=6)
        + op(SETBUDGET, 0, b"\x06" + bytes([N[0]]))
        + diagnosis(TRACE, 7, 1, long_subject(50, "a"), tf=4)
        + diagnosis(TRACE, 7, 1, long_subject(50, "a"), tf=5)
        + op(LIMITS_GET, 8, b"\x01") + op(LIMITS_GET, 9, b"\x02"),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
