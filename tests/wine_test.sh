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
# usage: wine_test.sh INTERPRETER [ARGS...]
set -u
reply=$(mktemp -u "${TMPDIR:-/tmp}/quarn-reply.XXXXXX")
out=$(mktemp "${TMPDIR:-/tmp}/quarn-out.XXXXXX") || exit 1
mkfifo "$reply" || exit 1
exec 3<>"$reply"
# The output goes on to CTest as it comes, and into $out for the check.
{ QUARN_SHELL_REPLY=$reply "$@" <&3; echo $? >"$out.status"; } | tee "$out"
status=$(cat "$out.status" 2>/dev/null || echo 1)
exec 3>&-
if [ "$status" -eq 0 ] && [ "$(sed -n '/[^[:space:]]/h; ${x;s/[[:space:]]//g;p;}' "$out")" != "OK" ]; then
    echo "wine_test: the test exited with status 0 but did not print LuaUnit's closing OK: it ended early" >&2
    status=1
fi
rm -f "$reply" "$out" "$out.status"
exit "$status"
