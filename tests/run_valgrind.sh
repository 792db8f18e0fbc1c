#!/bin/sh
# Runs the Lua test files through the host stand-in (the host:* path) under
# valgrind's memcheck, against the normal build.
#
#   sh tests/run_valgrind.sh [BUILD_DIR [JOBS]]      (make test-valgrind)
#
# VALGRIND_SKIP lists test names (tests/<name>_test.lua) to leave out,
# separated by spaces; by default "memory": memory_test runs a million
# matches to watch the Lua heap, which takes three to four minutes under
# valgrind and exercises nothing that the other files do not.
# VALGRIND_SKIP= (empty) runs every file.
#
# A file fails when valgrind reports an error (invalid access, use of an
# uninitialised value, a definitely lost block: exit status 99) or when its
# tests fail (any other non-zero status).  Child processes that tests start
# (T.listing) run the host without valgrind (--trace-children=no).  Logs go
# to BUILD_DIR/valgrind/: <name>.log (the test's output) and
# <name>.valgrind (valgrind's report).
set -u
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" = "--one" ]; then
    # Internal: one entry, run by xargs below.  $2: test file or "interface".
    entry=$2
    start=$(date +%s)
    if [ "$entry" = interface ]; then
        name=interface
        valgrind $VG_FLAGS --log-file="$VG_LOGS/$name.valgrind" "$QUARN_INTERP" \
            -e "assert(quarn_stuff.luaopen_quarn().version() == '0.9')" \
            >"$VG_LOGS/$name.log" 2>&1
    else
        name=$(basename "$entry" _test.lua)
        valgrind $VG_FLAGS --log-file="$VG_LOGS/$name.valgrind" "$QUARN_INTERP" "$entry" \
            >"$VG_LOGS/$name.log" 2>&1
    fi
    status=$?
    echo "$status $name $(( $(date +%s) - start ))"
    exit 0
fi

build=${1:-build}
jobs=${2:-4}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
host="$build/quarn-host"
if [ ! -x "$host" ]; then
    echo "run_valgrind: $host is missing: run make build" >&2
    exit 1
fi
VG_LOGS="$build/valgrind"
rm -rf "$VG_LOGS"
mkdir -p "$VG_LOGS"
VG_FLAGS="--error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite"
VG_FLAGS="$VG_FLAGS --show-leak-kinds=definite --trace-children=no --num-callers=30"
export VG_LOGS VG_FLAGS
# The environment CTest gives the host:* tests.
export QUARN_BUILD="$build"
export QUARN_INTERP="$host"
export LUA_PATH="$root/tests/?.lua;/usr/share/lua/5.1/?.lua;;"

skip=${VALGRIND_SKIP-memory}
entries=""
for f in tests/*_test.lua; do
    name=$(basename "$f" _test.lua)
    case " $skip " in
        *" $name "*) echo "valgrind:$name skipped (VALGRIND_SKIP)" ;;
        *) entries="$entries $f" ;;
    esac
done

results="$VG_LOGS/results"
{ for f in $entries; do echo "$f"; done; echo interface; } |
    xargs -P "$jobs" -n 1 sh "$0" --one >"$results"

sort -k2 "$results" | while read -r status name secs; do
    case "$status" in
        0) echo "valgrind:$name passed (${secs}s)" ;;
        99) echo "valgrind:$name VALGRIND ERRORS (${secs}s): $VG_LOGS/$name.valgrind" ;;
        *) echo "valgrind:$name FAILED, status $status (${secs}s): $VG_LOGS/$name.log" ;;
    esac
done
total=$(wc -l <"$results")
bad=$(awk '$1 != 0' "$results" | wc -l)
echo "valgrind: $((total - bad)) of $total passed"
[ "$bad" -eq 0 ]
