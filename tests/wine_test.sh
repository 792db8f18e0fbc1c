#!/bin/sh
# Runs one test process of the Windows build under Wine with a way to wait
# for its children: a Windows program that starts a shell (tests/support.lua,
# T.shell) is not told when it ends, so the shell writes its exit status to
# the FIFO named by QUARN_SHELL_REPLY, which is the test's standard input,
# and the test reads it from there.  This script holds the FIFO open, so that
# the test's read waits for a line instead of meeting its end.
# usage: wine_test.sh INTERPRETER [ARGS...]
set -u
reply=$(mktemp -u "${TMPDIR:-/tmp}/quarn-reply.XXXXXX")
mkfifo "$reply" || exit 1
exec 3<>"$reply"
QUARN_SHELL_REPLY=$reply "$@" <&3
status=$?
exec 3>&-
rm -f "$reply"
exit $status
