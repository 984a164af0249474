#!/usr/bin/env bash
# Refreshes the recorded ABI of libvelk.so, cmake/abi/<SONAME>.abi, from a
# built tree (default build/default): after a compatible addition, which
# scripts/check_install.sh lets pass while asking for this, or with a new
# SONAME, whose baseline replaces the old one. Commit the result.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
cmake --build "$build" --target velk_shared >/dev/null
library=$build/libvelk.so.$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ -n $soname ]] || { echo "update_abi: $library has no SONAME" >&2; exit 1; }
scripts/abi_record.sh "$library" "cmake/abi/$soname.abi"
for old in cmake/abi/*.abi; do
  [[ $old == "cmake/abi/$soname.abi" ]] || git rm -q --ignore-unmatch "$old" || rm -f "$old"
done
echo "update_abi: recorded cmake/abi/$soname.abi"
