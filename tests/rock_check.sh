#!/bin/sh
# The LuaRocks build (make rock-check, run by CI): `luarocks make` of the
# rockspec into a temporary tree, then require "quarn", quarn.limits and quarn.diagnose (opened
# by quarn.so itself) and every companion module of lua/quarn/ from that tree in clean lua5.1 and luajit processes
# (only LUA_CPATH and LUA_PATH set, run outside the checkout).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
rockspec=$(ls quarn-*.rockspec)
tree=$(mktemp -d)
# build.luarocks is LuaRocks' scratch build directory in the checkout.
rm -rf build.luarocks
trap 'rm -rf "$tree" "$root/build.luarocks"' EXIT

luarocks --lua-version=5.1 make --tree="$tree" "$rockspec"

names=" quarn.limits quarn.diagnose"
for f in lua/quarn/*.lua; do
    [ -e "$f" ] || continue
    stem=$(basename "$f" .lua)
    names="$names quarn.$stem"
done
version=$(sed -n 's/^version = "\([^-]*\)-.*"/\1/p' "$rockspec")

cat >"$tree/check.lua" <<'LUA'
local q = require "quarn"
assert(q.match(q.C(q.R"az"^1) * -1, "rock") == "rock", "the module does not match")
io.write(q.version(), "\n")
for _, name in ipairs(arg) do
  local m = require(name)
  assert(m ~= nil, name .. " returned nothing")
end
LUA
status=0
for interp in lua5.1 luajit; do
    got=$(cd "$tree" && env -i PATH=/usr/bin:/bin \
        LUA_CPATH="$tree/lib/lua/5.1/?.so" \
        LUA_PATH="$tree/share/lua/5.1/?.lua;$tree/share/lua/5.1/?/init.lua" \
        "$interp" check.lua $names) || status=1
    if [ "$got" != "$version" ]; then
        echo "rock-check: $interp from the rock tree printed '$got', expected '$version'" >&2
        status=1
    else
        echo "rock-check: $interp requires quarn $version$names from the rock tree"
    fi
done
exit $status
