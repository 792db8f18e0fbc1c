#!/bin/sh
# Checks the export and import tables of the Windows module: it exports
# exactly gmod_open, gmod_close and the openers luaopen_quarn,
# luaopen_quarn_limits and luaopen_quarn_diagnose, by those names (no stdcall
# @N suffix, no leading underscore), imports from lua_shared.dll exactly the
# functions that the .def lists (so that the list is neither short nor
# stale), and imports nothing else but the system's DLLs: the C++ runtime,
# libgcc and winpthread are linked in.
# usage: check_dll.sh path/to/quarn.dll OBJDUMP path/to/lua51.def
set -eu

module=${1:?usage: check_dll.sh MODULE OBJDUMP DEF}
objdump=${2:?usage: check_dll.sh MODULE OBJDUMP DEF}
def=${3:?usage: check_dll.sh MODULE OBJDUMP DEF}
failed=0

table=$("$objdump" -p "$module")

# Export names: the lines "[   n] name" after the name table's heading.
exports=$(echo "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]\{1,\}\([^[:space:]]*\)$/\1/p' | sort)
expected="gmod_close
gmod_open
luaopen_quarn
luaopen_quarn_diagnose
luaopen_quarn_limits"
if [ "$exports" != "$expected" ]; then
    echo "check_dll: $module exports:" >&2
    echo "$exports" | sed 's/^/    /' >&2
    echo "expected exactly: $(echo $expected)" >&2
    failed=1
fi

# Imports: "DLL Name: X" starts a block whose lines are "hint name".
dlls=$(echo "$table" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort)
for dll in $dlls; do
    case "$dll" in
    lua_shared.dll | KERNEL32.dll | msvcrt.dll | api-ms-win-crt-*.dll | USER32.dll | ADVAPI32.dll) ;;
    *)
        echo "check_dll: $module imports $dll (only lua_shared.dll and system DLLs may be)" >&2
        failed=1
        ;;
    esac
done
case " $(echo $dlls) " in
*" lua_shared.dll "*) ;;
*)
    echo "check_dll: $module does not import lua_shared.dll" >&2
    failed=1
    ;;
esac

lua_imports=$(echo "$table" | awk '
    /DLL Name:/ { inlua = ($3 == "lua_shared.dll"); next }
    inlua && NF == 0 { inlua = 0 }
    inlua && $1 ~ /^[0-9a-f]+$/ && $NF ~ /^lua/ { print $NF }' | sort)
listed=$(sed -n 's/^[[:space:]]*\(lua[A-Za-z_0-9]*\)[[:space:]]*$/\1/p' "$def" | sort)
if [ "$lua_imports" != "$listed" ]; then
    echo "check_dll: the Lua functions $module imports differ from $def:" >&2
    echo "$lua_imports" >/tmp/check_dll.$$.a
    echo "$listed" >/tmp/check_dll.$$.b
    diff /tmp/check_dll.$$.a /tmp/check_dll.$$.b | sed -n 's/^< /    imported, not listed: /p; s/^> /    listed, not imported: /p' >&2
    rm -f /tmp/check_dll.$$.a /tmp/check_dll.$$.b
    failed=1
fi

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "check_dll: $module exports exactly: $(echo $expected); imports $(echo $lua_imports | wc -w) Lua functions and only: $(echo $dlls)"
