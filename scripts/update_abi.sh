#!/usr/bin/env bash
# Refreshes what libvelk.so exports and its recorded ABI, from a built tree
# (default build/default, a g++ build):
#  1. while VELK_1.0 is the only version node of cmake/velk.map (the first
#     release not out yet), rewrites its lines from the public surface that
#     scripts/abi_surface.py finds in the installed headers, and relinks
#     libvelk.so; once a later node exists, VELK_1.0 stays as it is and
#     additions go into the later node by hand (cmake/velk.map says how);
#  2. records the ABI, cmake/abi/<SONAME>.abi: after a compatible addition,
#     which scripts/check_install.sh lets pass while asking for this, or with
#     a new SONAME, whose baseline replaces the old one.
# Commit the results.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
cmake --build "$build" --target velk_shared velk_static_archive qorma-log2csv >/dev/null
# The other program that links libvelk.so (scripts/abi_surface.py's
# PROGRAMS): its objects are what counts; it links once the map has what it
# takes.
startup_shared=0
grep -q '^build velk_startup_shared:' "$build/build.ninja" && startup_shared=1
((startup_shared == 0)) || cmake --build "$build" --target velk_startup_shared >/dev/null 2>&1 || true
library=$build/libvelk.so.$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ -n $soname ]] || { echo "update_abi: $library has no SONAME" >&2; exit 1; }

if [[ $(grep -cE '^VELK_[0-9.]+ \{' cmake/velk.map) == 1 ]]; then
  headers=$(mktemp -d)
  trap 'rm -rf "$headers"' EXIT
  cmake --install "$build" --prefix "$headers" --component devel >/dev/null
  python3 scripts/abi_surface.py map "$headers/include" "$build" cmake/velk.map
  cmake --build "$build" --target velk_shared >/dev/null
  ((startup_shared == 0)) || cmake --build "$build" --target velk_startup_shared >/dev/null
  echo "update_abi: rewrote VELK_1.0 in cmake/velk.map from the installed headers"
else
  echo "update_abi: cmake/velk.map has later version nodes; VELK_1.0 left as it is"
fi

scripts/abi_record.sh "$library" "cmake/abi/$soname.abi"
for old in cmake/abi/*.abi; do
  [[ $old == "cmake/abi/$soname.abi" ]] || git rm -q --ignore-unmatch "$old" || rm -f "$old"
done
echo "update_abi: recorded cmake/abi/$soname.abi"
