#!/bin/sh
# Checks that the list of Lua API functions the Windows module imports
# (cmake/lua51.def, from which its import library of lua_shared.dll is made)
# names exactly the Lua functions this build's module refers to, so that a
# Lua call added to the library shows here, on Linux, not only as a link
# error of the Windows build.
# usage: check_lua_def.sh path/to/quarn.so NM path/to/lua51.def
set -eu

module=${1:?usage: check_lua_def.sh MODULE NM DEF}
nm=${2:?usage: check_lua_def.sh MODULE NM DEF}
def=${3:?usage: check_lua_def.sh MODULE NM DEF}

used=$("$nm" -D --undefined-only "$module" | awk '{ print $NF }' | grep -E '^lua(L|_)' | sort)
listed=$(sed -n 's/^[[:space:]]*\(lua[A-Za-z_0-9]*\)[[:space:]]*$/\1/p' "$def" | sort)
if [ "$used" != "$listed" ]; then
    echo "check_lua_def: $def does not list exactly the Lua functions $module uses:" >&2
    for name in $used; do
        echo "$listed" | grep -qx "$name" || echo "    used, not listed: $name" >&2
    done
    for name in $listed; do
        echo "$used" | grep -qx "$name" || echo "    listed, not used: $name" >&2
    done
    exit 1
fi
echo "check_lua_def: $def lists the $(echo $used | wc -w) Lua functions $module uses"
