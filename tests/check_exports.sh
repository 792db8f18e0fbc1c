#!/bin/sh
# Checks the dynamic symbol table of the module: it defines exactly gmod_open,
# gmod_close, luaopen_quarn, luaopen_quarn_limits and luaopen_quarn_diagnose, and every Lua API function it refers to is
# referred to by its C name (a C++-mangled Lua name could never be resolved
# from the host's Lua library).
# usage: check_exports.sh path/to/quarn.so [nm]
set -eu

module=${1:?usage: check_exports.sh MODULE [NM]}
nm=${2:-nm}

if [ ! -f "$module" ]; then
    echo "check_exports: $module does not exist" >&2
    exit 1
fi

expected="gmod_close
gmod_open
luaopen_quarn
luaopen_quarn_diagnose
luaopen_quarn_limits"

defined=$("$nm" -D --defined-only "$module" | awk 'NF >= 3 { print $3 } NF == 2 { print $2 }' | sort)

if [ "$defined" != "$expected" ]; then
    echo "check_exports: $module defines these dynamic symbols:" >&2
    echo "$defined" | sed 's/^/    /' >&2
    echo "expected exactly:" >&2
    echo "$expected" | sed 's/^/    /' >&2
    exit 1
fi

mangled=$("$nm" -D --undefined-only "$module" | awk '{ print $NF }' | grep -E '^_Z.*lua(L|_)' || true)
if [ -n "$mangled" ]; then
    echo "check_exports: $module refers to C++-mangled Lua functions (missing extern \"C\"?):" >&2
    echo "$mangled" | sed 's/^/    /' >&2
    exit 1
fi

echo "check_exports: $module exports exactly: $(echo $expected)"
