#!/usr/bin/env bash
# Checks Velk as its users get it, from a configured and built tree
# (default build/default, as the default workflow leaves it):
#  1. libvelk.so: SONAME libvelk.so.1, no RPATH, only Velk symbols exported;
#  2. `cmake --install` into a temporary prefix; every installed header
#     compiles on its own terms (one unit that includes them all);
#  3. examples/consumer built against that prefix through find_package
#     (shared and static) and through pkg-config, and run;
#  4. the tool built from the installed library writes the same CSV and the
#     same total as the tree-built tool on the sample logs;
#  5. the man page renders without a warning; the API reference builds;
#  6. the Debian package: built, lintian without errors, installed with
#     dpkg -i, the consumer built against /usr, the installed tool run on
#     the samples, and the package removed again.
# Any failure fails the script. Needs root (or sudo) for step 6.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath "${1:-build/default}")
started=$SECONDS
jobs=${VELK_CHECK_JOBS:-$(nproc)}

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

work=$(mktemp -d)
package_installed=0
cleanup() {
  if ((package_installed)); then "${sudo_cmd[@]}" dpkg --purge velk >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "check_install: $*"; }
fail() { echo "check_install: FAILED: $*" >&2; exit 1; }
# Runs a command quietly; on failure shows its output and fails.
quiet() {
  "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log" >&2; fail "$*"; }
}

step "building the library forms and the tool in $build"
quiet cmake --build "$build" -j "$jobs" --target velk_shared velk_static_archive qorma-log2csv

# --- 1. The shared library's dynamic section and symbols ----------------------
library=$build/libvelk.so.$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
readelf -d "$library" | grep -q 'Library soname: \[libvelk\.so\.1\]' || fail "no SONAME libvelk.so.1"
# Exported: every defined global or weak symbol of the dynamic table.
readelf --dyn-syms -W "$library" | awk 'NR > 3 && $7 != "UND" && $5 != "LOCAL" && $8 != "" {print $8}' |
  sed 's/@.*//' | grep -vx 'VELK_1' | c++filt >"$work/exported.txt"
# A function template's instance begins with its return type.
in_velk='^((typeinfo( name)?|vtable|VTT|guard variable) for |(non-)?virtual thunk to |construction vtable for .*-in-|(void|bool|int|long|unsigned int|unsigned long|char const\*|wchar_t const\*) )?Velk::'
outside=$(grep -cvE "$in_velk" "$work/exported.txt" || true)
((outside == 0)) || { grep -vE "$in_velk" "$work/exported.txt" | head >&2; fail "$outside exported symbols outside Velk"; }
! grep -qiE 'icu|iconv' <(readelf -d "$library" | grep NEEDED) || fail "libvelk.so needs ICU or libiconv"
step "libvelk.so: SONAME libvelk.so.1, $(wc -l <"$work/exported.txt") symbols exported, all in Velk, e.g."
shuf -n 4 --random-source=<(yes) "$work/exported.txt" | sed 's/^/    /'

# --- 2. Install into a temporary prefix ---------------------------------------
prefix=$work/prefix
quiet cmake --install "$build" --prefix "$prefix"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
for file in "$prefix/$libdir/libvelk.so.1.0.0" "$prefix/$libdir/libvelk.a" "$prefix/bin/qorma-log2csv" \
  "$prefix/share/man/man1/qorma-log2csv.1.gz" "$prefix/$libdir/cmake/Velk/VelkConfig.cmake" \
  "$prefix/$libdir/pkgconfig/velk.pc" "$prefix/include/velk/string/basic_buffer.h"; do
  [[ -e $file ]] || fail "not installed: $file"
done
! readelf -d "$prefix/$libdir/libvelk.so.1.0.0" | grep -qE 'RPATH|RUNPATH' || fail "installed libvelk.so has an RPATH"
(cd "$prefix/include" && find velk -name '*.h' | sort | sed 's/.*/#include <&>/') >"$work/all_headers.cpp"
g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" -iquote"$prefix/include/velk" "$work/all_headers.cpp" ||
  fail "the installed headers do not compile on their own"
step "installed into a temporary prefix; its $(wc -l <"$work/all_headers.cpp") headers compile on their own"

# --- 3. The consumer, both ways -----------------------------------------------
consumer() {  # <name> <cmake args...>: build examples/consumer and run it
  local name=$1
  shift
  quiet cmake -S examples/consumer -B "$work/$name" -G Ninja "$@"
  quiet cmake --build "$work/$name"
  "$work/$name/consumer" | tail -1 | grep -qx 'consumer: ok' || fail "consumer ($name) did not run"
  ! readelf -d "$work/$name/consumer" | grep -q "$build" || fail "consumer ($name) refers to the build tree"
}
consumer cmake-shared -DCMAKE_PREFIX_PATH="$prefix"
consumer cmake-static -DCMAKE_PREFIX_PATH="$prefix" -DVELK_STATIC=ON
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
g++ examples/consumer/main.cpp $(pkg-config --cflags --libs velk) -o "$work/consumer-pc"
LD_LIBRARY_PATH=$prefix/$libdir "$work/consumer-pc" | tail -1 | grep -qx 'consumer: ok' || fail "consumer (pkg-config) did not run"
# shellcheck disable=SC2046
g++ examples/consumer/main.cpp $(pkg-config --cflags --libs velk-static) -o "$work/consumer-pc-static"
"$work/consumer-pc-static" | tail -1 | grep -qx 'consumer: ok' || fail "consumer (pkg-config velk-static) did not run"
unset PKG_CONFIG_PATH
step "consumer built against the prefix and run: find_package and pkg-config, shared and static"

# --- 4. The tool from the installed library -----------------------------------
samples() {  # <tool> <csv> [env...]: the README's sample command; prints the total
  local tool=$1 csv=$2
  shift 2
  env "$@" "$tool" 'samples/logs/*.log' -o="$csv" -p=g10
}
tree_total=$(samples "$build/tool/qorma-log2csv" "$work/tree.csv")
cmp -s "$work/tree.csv" samples/expected.csv || fail "the tree-built tool's CSV differs from samples/expected.csv"
mkdir -p "$work/tool"
cat >"$work/tool/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(tool_from_installed LANGUAGES CXX)
find_package(Velk 1 CONFIG REQUIRED)
file(GLOB sources $source_dir/tool/*.cpp)
add_executable(qorma-log2csv-shared \${sources})
target_link_libraries(qorma-log2csv-shared PRIVATE Velk::velk)
add_executable(qorma-log2csv-static \${sources})
target_link_libraries(qorma-log2csv-static PRIVATE Velk::velk_static)
EOF
quiet cmake -S "$work/tool" -B "$work/tool/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo
quiet cmake --build "$work/tool/build" -j "$jobs"
for form in shared static; do
  total=$(samples "$work/tool/build/qorma-log2csv-$form" "$work/$form.csv")
  cmp -s "$work/$form.csv" samples/expected.csv || fail "the tool on the installed $form library wrote another CSV"
  [[ $total == "$tree_total" ]] || fail "the tool on the installed $form library printed $total, the tree-built tool $tree_total"
done
step "the tool on the installed library (shared, static): the expected CSV, total $tree_total as the tree-built tool"

# --- 5. Man page and API reference --------------------------------------------
warnings=$(groff -man -ww -z tool/qorma-log2csv.1 2>&1)
[[ -z $warnings ]] || fail "man page: $warnings"
MANWIDTH=80 man -l tool/qorma-log2csv.1 2>&1 >/dev/null | grep . && fail "man -l warns"
if [[ -z ${VELK_CHECK_SKIP_DOCS:-} ]]; then
  quiet cmake --build "$build" --target docs
  [[ -f $build/docs/html/index.html ]] || fail "no API reference in $build/docs/html"
fi
step "man page renders without warnings; API reference in $build/docs/html"

# --- 6. The Debian package ----------------------------------------------------
(cd "$build" && quiet cpack -G DEB -B "$work/deb")
deb=$(ls "$work"/deb/velk_*.deb)
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt" >&2; fail "lintian reports errors"; }
step "$(basename "$deb"): $(grep -c '^W:' "$work/lintian.txt" || true) lintian warnings, no errors; depends on $(dpkg-deb -f "$deb" Depends)"
quiet "${sudo_cmd[@]}" dpkg -i "$deb"
package_installed=1
consumer usr-cmake -DCMAKE_PREFIX_PATH=/usr
g++ examples/consumer/main.cpp $(pkg-config --cflags --libs velk) -o "$work/consumer-usr-pc"
"$work/consumer-usr-pc" | tail -1 | grep -qx 'consumer: ok' || fail "consumer (pkg-config, /usr) did not run"
total=$(samples /usr/bin/qorma-log2csv "$work/usr.csv")
cmp -s "$work/usr.csv" samples/expected.csv || fail "the installed tool wrote another CSV"
[[ $total == "$tree_total" ]] || fail "the installed tool printed $total, the tree-built tool $tree_total"
man -w qorma-log2csv >/dev/null || fail "man qorma-log2csv finds no page"
"${sudo_cmd[@]}" dpkg --purge velk >/dev/null
package_installed=0
[[ ! -e /usr/bin/qorma-log2csv ]] || fail "the package left the tool behind"
step "package installed, consumer built against /usr and run, installed tool on the samples as expected, package removed"

step "all checks passed in $((SECONDS - started)) s"
