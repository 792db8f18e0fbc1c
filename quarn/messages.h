// Every message that a script can see, in one place.  Messages with
// placeholders are formats for lua_pushfstring / luaL_error and are always
// filled with library values (numbers, type names, rule labels), never used
// with script text as the format.
#pragma once

namespace quarn {
namespace msg {

// Construction.
constexpr const char *PATTERN_TOO_BIG = "pattern too big";
constexpr const char *TOO_MANY_VALUES = "too many values in pattern";
constexpr const char *RANGE_TWO_CHARS = "range must have two characters";
constexpr const char *EMPTY_LOOP = "loop body may accept empty string";
constexpr const char *NON_NIL = "non-nil value expected";
constexpr const char *INVALID_FIELD = "invalid field in grammar";
constexpr const char *GRAMMAR_TOO_LARGE = "grammar too large";
constexpr const char *TOO_MANY_RULES = "grammar has too many rules";
constexpr const char *EMPTY_GRAMMAR = "empty grammar";
constexpr const char *NO_INITIAL_RULE = "initial rule not defined in given grammar";
constexpr const char *UNDEFINED_RULE = "%s is not defined in given grammar";
constexpr const char *LEFT_RECURSIVE = "%s is left recursive";
constexpr const char *INFINITE_LOOP = "possible infinite loop in %s";
constexpr const char *RULE_NAMED = "rule '%s'";
constexpr const char *RULE_TYPED = "rule <a %s>";
constexpr const char *INVALID_REPLACEMENT = "invalid replacement value";
constexpr const char *INVALID_ARG_INDEX = "invalid argument index";

// Matching.
constexpr const char *TOO_MANY_PENDING = "too many pending calls/choices";
constexpr const char *OUTSIDE_GRAMMAR = "reference to %s outside a grammar";
// Given to luaL_checkstack when no room is left to name the rule.
constexpr const char *OUTSIDE_GRAMMAR_NO_ROOM = "reference to a rule outside a grammar";
constexpr const char *TOO_MANY_CAPTURES = "too many captures";
constexpr const char *TOO_MANY_RUNTIME = "too many runtime captures";
constexpr const char *INVALID_POSITION = "invalid position returned by match-time capture";
constexpr const char *STACK_EXHAUSTED =
    "native stack exhausted (match or captures nested too deeply)";
constexpr const char *BUDGET_EXCEEDED = "match budget exceeded (%f backtracks)";
constexpr const char *MEMO_TOO_LARGE = "memo table too large (more than %f bytes)";
// A function that a match called (a match-time capture's, a capture's)
// changed, through the debug library, what the match holds: its working
// stack slots, or the state's limits record.
constexpr const char *MATCH_STATE_CHANGED = "match state changed by a function it called";

// quarn.limits.
constexpr const char *STACK_SIZE_RANGE = "size out of range (%d to %d)";
constexpr const char *BUDGET_RANGE = "budget out of range (nil, or 0 to 2^53)";
constexpr const char *MEMO_RANGE = "bound out of range (0 to 2^53)";
// memoize: the rules it is given (rule labels).
constexpr const char *MEMO_NO_RULE = "no %s in the grammar";
constexpr const char *MEMO_RUNTIME = "cannot memoize %s: it holds a match-time capture";
constexpr const char *MEMO_RUNTIME_CALLED =
    "cannot memoize %s: it calls %s, which holds a match-time capture";

// quarn.diagnose: how a report names what was expected.
constexpr const char *EXPECTED_END = "end of input";
constexpr const char *EXPECTED_ANY = "any character";
constexpr const char *EXPECTED_COUNT = "%d characters";
// The closure of a diagnostic run called a second time.
constexpr const char *DIAGNOSTIC_RUN_OVER = "diagnostic run already made";

// Capture evaluation.
constexpr const char *ABSENT_ARGUMENT = "reference to absent argument #%d";
constexpr const char *BACKREF_NOT_FOUND = "back reference '%s' not found";
constexpr const char *TYPE_PLACEHOLDER = "(a %s)";
constexpr const char *NO_FOLD_INITIAL = "no initial value for fold capture";
constexpr const char *INVALID_CAPTURE_INDEX = "invalid capture index (%d)";
constexpr const char *NO_VALUES_IN_INDEX = "no values in capture index %d";
constexpr const char *INVALID_VALUE = "invalid %s value (a %s)";
// The loops of matches behind quarn.strings, given what they do not expect.
constexpr const char *LOOP_START = "loop start out of range";
constexpr const char *LOOP_SPAN = "loop pattern must yield the start and end of each match";

}  // namespace msg
}  // namespace quarn
