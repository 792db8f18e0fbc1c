#!/bin/sh
# Runs one test process of the Windows build under Wine with a way to wait
# for its children: a Windows program that starts a shell (tests/support.lua,
# T.shell) is not told when it ends, so the shell writes its exit status to
# the FIFO named by QUARN_SHELL_REPLY, which is the test's standard input,
# and the test reads it from there.  This script holds the FIFO open, so that
# the test's read waits for a line instead of meeting its end.
# An exit status of 0 counts only when LuaUnit's closing "OK" line was
# printed last: Wine 8 ends a 64-bit program that overflows its stack with
# status 0, so the status alone would take that crash for a pass.
# A run that Wine itself broke off (its client lost the connection to the
# wineserver, which a busy machine sometimes sees) is run once more: that is
# Wine's failure, not the test's.
# usage: wine_test.sh INTERPRETER [ARGS...]
set -u

# One run: its status in $status, its output in $out and $out.err.
run_once() {
    reply=$(mktemp -u "${TMPDIR:-/tmp}/quarn-reply.XXXXXX")
    mkfifo "$reply" || exit 1
    exec 3<>"$reply"
    # The output goes on to CTest as it comes, and into $out for the check.
    { QUARN_SHELL_REPLY=$reply "$@" <&3 2>"$out.err"; echo $? >"$out.status"; } | tee "$out"
    cat "$out.err" >&2
    status=$(cat "$out.status" 2>/dev/null || echo 1)
    exec 3>&-
    rm -f "$reply"
}

out=$(mktemp "${TMPDIR:-/tmp}/quarn-out.XXXXXX") || exit 1
run_once "$@"
if [ "$status" -ne 0 ] && grep -q "wine client error" "$out.err"; then
    echo "wine_test: Wine lost its server; running the test again" >&2
    run_once "$@"
fi
if [ "$status" -eq 0 ] && [ "$(sed -n '/[^[:space:]]/h; ${x;s/[[:space:]]//g;p;}' "$out")" != "OK" ]; then
    echo "wine_test: the test exited with status 0 but did not print LuaUnit's closing OK: it ended early" >&2
    status=1
fi
rm -f "$out" "$out.err" "$out.status"
exit "$status"
