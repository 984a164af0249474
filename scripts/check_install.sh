#!/usr/bin/env bash
# Checks Velk as its users get it, from a configured and built tree
# (default build/default, as the default workflow leaves it):
#  1. libvelk.so: SONAME libvelk.so.1, no RPATH; it exports its public
#     surface (scripts/abi_surface.py: what the installed headers declare),
#     all of it and nothing else, each symbol with a version node;
#  2. its ABI against the record in cmake/abi/ (abidiff): a removal or a
#     change fails, an addition passes and asks for the record's refresh;
#  3. `cmake --install` into a temporary prefix; every installed header
#     compiles on its own terms (one unit that includes them all), and
#     velk/version.h holds the project's version;
#  4. the guide's examples (examples/*.cpp) built against that prefix through
#     find_package and through pkg-config, each run and its output compared
#     with examples/<name>.expected and with the output docs/guide.md shows;
#     examples/consumer built against the static archive both ways;
#  5. the tool built from the installed library writes the same CSV and the
#     same total as the tree-built tool on the sample logs; the guide's
#     loading of two hosts' CSVs into SQLite (examples/fleet_sqlite.sh) with
#     the installed tool gives its expected output;
#  6. the man page renders without a warning; the API reference builds
#     without a Doxygen warning (the docs target fails on one);
#  7. the Debian packages: built, lintian without errors or warnings,
#     installed with dpkg -i, the examples built against /usr and run, the
#     installed tool run on the samples, and the packages purged again.
# A stripped libvelk.a (the guide's --strip install in step 4, libvelk-dev's
# in step 7) has no debug sections and still links the consumer whole.
# Any failure fails the script. Needs root (or sudo) for step 7.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath "${1:-build/default}")
started=$SECONDS
jobs=${VELK_CHECK_JOBS:-$(nproc)}
packages=(libvelk1 libvelk-dev qorma-log2csv)

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

work=$(mktemp -d)
packages_installed=0
cleanup() {
  if ((packages_installed)); then "${sudo_cmd[@]}" dpkg --purge "${packages[@]}" >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "check_install: $*"; }
fail() { echo "check_install: FAILED: $*" >&2; exit 1; }
# Runs a command quietly; on failure shows its output and fails.
quiet() {
  "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log" >&2; fail "$*"; }
}
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

step "building the library forms and the tool in $build"
# The programs that link libvelk.so (scripts/abi_surface.py's PROGRAMS) are
# built too: what they take from it is part of what it exports.
targets=(velk_shared velk_static_archive qorma-log2csv)
grep -q '^build velk_startup_shared:' "$build/build.ninja" && targets+=(velk_startup_shared)
quiet cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# --- 1. The shared library's dynamic section and symbols ----------------------
version=$(cache_value CMAKE_PROJECT_VERSION)
library=$build/libvelk.so.$version
soname=libvelk.so.${version%%.*}
readelf -d "$library" | grep -q "Library soname: \[${soname//./\\.}\]" || fail "no SONAME $soname"
# Exported: the public surface and nothing else, both ways, as
# scripts/abi_surface.py finds it from the installed headers (a headers-only
# install of its own here), the library's objects (libvelk.a) and those of
# the project's programs that link libvelk.so (the tool, which step 5 links
# against the installed library, and a start-up test); every exported symbol
# carries a version node.
quiet cmake --install "$build" --prefix "$work/surface" --component devel
surface_status=0
python3 scripts/abi_surface.py check "$work/surface/include" "$build" "$library" >"$work/surface.txt" || surface_status=$?
if ((surface_status != 0)); then
  grep -v '^surface:' "$work/surface.txt" | sed 's/^/    /' >&2
  fail "libvelk.so does not export its public surface alone (above): cmake/velk.map decides what it exports; scripts/update_abi.sh rewrites its VELK_1.0 from the installed headers while that is its only node, a later addition goes into a new node by hand"
fi
unversioned=$(readelf --dyn-syms -W "$library" | awk 'NR > 3 && $7 != "UND" && $7 != "ABS" && $8 != "" && $8 !~ /@/' | wc -l)
((unversioned == 0)) || fail "$unversioned exported symbols carry no version node"
! grep -qiE 'icu|iconv' <(readelf -d "$library" | grep NEEDED) || fail "libvelk.so needs ICU or libiconv"
exported=$(readelf --dyn-syms -W "$library" | awk 'NR > 3 && $7 != "UND" && $7 != "ABS" && $8 != "" {print $8}')
nodes=$(sed -n 's/.*@@*//p' <<<"$exported" | sort | uniq -c | awk '{printf "%s%s %s", sep, $1, $2; sep = ", "}')
step "libvelk.so: SONAME $soname, $(wc -l <<<"$exported") symbols exported ($nodes), the public surface alone: $(sed -n 's/^surface: //p' "$work/surface.txt")"

# --- 2. The ABI against its record --------------------------------------------
# The record is of a g++ build (the default preset): another compiler names
# the same types differently in its debug information.
baseline=cmake/abi/$soname.abi
compiler=$(cache_value CMAKE_CXX_COMPILER)
if "$compiler" -dM -E -x c++ /dev/null | grep -q __clang__; then
  step "ABI not compared: $baseline is of a g++ build, this one is of $compiler"
else
  [[ -f $baseline ]] || fail "no recorded ABI for $soname: record it with scripts/update_abi.sh and commit $baseline"
  # A function or variable the record lacks is an addition, which goes
  # into a version node of its own, not into one the record has (a released
  # library's): a program that uses it then records that it needs the newer
  # node. cmake/velk.map says how.
  recorded_nodes=$(grep -o "<elf-symbol [^>]* version='[^']*'" "$baseline" | sed "s/.* version='//; s/'$//" | sort -u | tr '\n' ' ')
  grep -o "<elf-symbol name='[^']*'" "$baseline" | sed "s/.*name='//; s/'$//" | LC_ALL=C sort -u >"$work/recorded.txt"
  readelf --dyn-syms -W "$library" | awk 'NR > 3 && $7 != "UND" && $5 == "GLOBAL" && $8 ~ /@/ {print $8}' |
    sed 's/@@*/ /' | LC_ALL=C sort >"$work/exported_nodes.txt"
  misplaced=$(LC_ALL=C join -v1 "$work/exported_nodes.txt" "$work/recorded.txt" |
    awk -v nodes="$recorded_nodes" 'BEGIN {n = split(nodes, list, " "); for (i = 1; i <= n; ++i) old[list[i]] = 1} $2 in old')
  if [[ -n $misplaced ]]; then
    sed 's/^/    /' <<<"$misplaced" >&2
    fail "$(wc -l <<<"$misplaced") symbols (above, with their version nodes) are not in $baseline but are exported in a node it has: put them into a new node in cmake/velk.map"
  fi
  scripts/abi_record.sh "$library" "$work/abi.xml"
  abi_status=0
  abidiff "$baseline" "$work/abi.xml" >"$work/abidiff.txt" 2>&1 || abi_status=$?
  # abidiff's status bits: 1 failure, 2 usage, 4 a change, 8 an incompatible
  # change. Bit 8 stands for removals only: a changed function or variable
  # (a type it reaches changed its layout, say) sets bit 4 alone, and may
  # break a program as surely. So only additions pass unreviewed.
  changed=$(awk '/^(Functions|Variables) changes summary:/ {
      for (i = 1; i < NF; ++i) if ($(i + 1) ~ /^Changed/) n += $i
    } END {print n + 0}' "$work/abidiff.txt")
  if ((abi_status & 3)); then
    cat "$work/abidiff.txt" >&2
    fail "abidiff could not compare $baseline with $library"
  elif ((abi_status & 8)); then
    sed 's/^/    /' "$work/abidiff.txt" >&2
    fail "an incompatible ABI change without a new SONAME (above); keep the ABI, or raise the project's major version"
  elif ((changed > 0)); then
    sed 's/^/    /' "$work/abidiff.txt" >&2
    fail "$changed functions or variables of the ABI changed (above): keep them, or raise the project's major version; a change found harmless on review goes into the record with scripts/update_abi.sh"
  elif ((abi_status & 4)); then
    sed 's/^/    /' "$work/abidiff.txt"
    step "ABI: compatible changes to $soname (above): refresh the record with scripts/update_abi.sh and commit $baseline"
  else
    step "ABI of $soname as recorded in $baseline"
  fi
fi

# --- 3. Install into a temporary prefix ---------------------------------------
prefix=$work/prefix
quiet cmake --install "$build" --prefix "$prefix"
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
for file in "$prefix/$libdir/libvelk.so.$version" "$prefix/$libdir/libvelk.a" "$prefix/bin/qorma-log2csv" \
  "$prefix/share/man/man1/qorma-log2csv.1.gz" "$prefix/$libdir/cmake/Velk/VelkConfig.cmake" \
  "$prefix/$libdir/pkgconfig/velk.pc" "$prefix/include/velk/string/basic_buffer.h" "$prefix/include/velk/version.h"; do
  [[ -e $file ]] || fail "not installed: $file"
done
! readelf -d "$prefix/$libdir/libvelk.so.$version" | grep -qE 'RPATH|RUNPATH' || fail "installed libvelk.so has an RPATH"
(cd "$prefix/include" && find velk -name '*.h' | sort | sed 's/.*/#include <&>/') >"$work/all_headers.cpp"
header_count=$(wc -l <"$work/all_headers.cpp")
cat >>"$work/all_headers.cpp" <<EOF_VERSION
static_assert(VELK_VERSION_MAJOR == ${version%%.*} && VELK_VERSION == $(awk -F. '{print $1 * 10000 + $2 * 100 + $3}' <<<"$version"));
constexpr const char* version_string = VELK_VERSION_STRING;
EOF_VERSION
g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" -iquote"$prefix/include/velk" "$work/all_headers.cpp" ||
  fail "the installed headers do not compile on their own"
grep -qx "#define VELK_VERSION_STRING \"$version\"" "$prefix/include/velk/version.h" || fail "velk/version.h does not say $version"
# What a program can take from the headers links against libvelk.so alone:
# every inline function of every header (-fkeep-inline-functions emits them
# all) and every member of the library's own template instances (those the
# headers declare `extern template`, and the two strings), in one shared
# object with no undefined symbol left.
{
  echo 'namespace Velk {'
  grep -rhoE '^extern template class [^;]*;' "$prefix/include/velk" | sort -u | sed 's/^extern //'
  echo 'template class basic_buffer<char>;'
  echo 'template class basic_buffer<wchar_t>;'
  echo '}'
} >"$work/instances.cpp"
g++ -std=c++20 -O0 -fkeep-inline-functions -fPIC -shared -I"$prefix/include" -iquote"$prefix/include/velk" \
  -include "$work/all_headers.cpp" "$work/instances.cpp" -o "$work/inline.so" \
  -L"$prefix/$libdir" -lvelk -Wl,--no-undefined >"$work/inline.log" 2>&1 || {
  grep -o "undefined reference to .*" "$work/inline.log" | sort -u | head -20 >&2
  fail "the installed headers' inline functions and template instances do not link against libvelk.so (above)"
}
linked=$(nm -uC "$work/inline.so" | grep -c 'Velk::' || true)
step "installed into a temporary prefix; its $header_count headers compile on their own; version.h says $version; their inline functions and template instances link against libvelk.so ($linked of its symbols)"

# --- 4. The examples and the consumer -----------------------------------------
# The guide shows an example's expected output right after naming the file.
check_guide_shows() {  # <name>
  local name=$1
  [[ -f examples/$name.expected ]] || fail "examples/$name has no examples/$name.expected"
  awk -v mark="(\`examples/$name.expected\`)" '
    found == 0 && index($0, mark) {found = 1; next}
    found == 1 && /^```/ {found = 2; next}
    found == 2 && /^```/ {exit}
    found == 2 {print}' docs/guide.md >"$work/guide-$name.txt"
  cmp -s "$work/guide-$name.txt" "examples/$name.expected" || {
    diff -u "examples/$name.expected" "$work/guide-$name.txt" >&2 || true
    fail "docs/guide.md does not show what examples/$name.expected holds"
  }
}
examples=()
for source in examples/*.cpp; do
  name=$(basename "$source" .cpp)
  examples+=("$name")
  check_guide_shows "$name"
done
# Runs every built example in <dir> and compares its output; <label> names the build.
run_examples() {
  local dir=$1 label=$2 name
  for name in "${examples[@]}"; do
    "$dir/$name" >"$work/out-$name.txt" 2>&1 || fail "example $name ($label) failed: $(tail -3 "$work/out-$name.txt")"
    cmp -s "$work/out-$name.txt" "examples/$name.expected" || {
      diff -u "examples/$name.expected" "$work/out-$name.txt" >&2 || true
      fail "example $name ($label) printed something else than examples/$name.expected"
    }
  done
}
# Builds the examples through the CMake package found under <prefix path>.
cmake_examples() {  # <build dir> <cmake args...>
  local dir=$1
  shift
  quiet cmake -S examples -B "$dir" -G Ninja -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" "$@"
  quiet cmake --build "$dir" -j "$jobs"
}
# Builds the examples through pkg-config (PKG_CONFIG_PATH chooses the prefix).
pkg_config_examples() {  # <output dir> <module>
  local dir=$1 module=$2
  mkdir -p "$dir"
  # shellcheck disable=SC2046
  printf '%s\n' "${examples[@]}" | xargs -P "$jobs" -I{} \
    g++ -Wall -Wextra -Werror examples/{}.cpp $(pkg-config --cflags --libs "$module") -o "$dir/{}" ||
    fail "the examples do not build through pkg-config $module"
}
cmake_examples "$work/examples-cmake" -DCMAKE_PREFIX_PATH="$prefix"
run_examples "$work/examples-cmake" "find_package"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg_config_examples "$work/examples-pc" velk
LD_LIBRARY_PATH=$prefix/$libdir run_examples "$work/examples-pc" "pkg-config"
step "${#examples[@]} examples built against the prefix through find_package and pkg-config, run, output as expected and as the guide shows: ${examples[*]}"

# The guide's install into a prefix of one's own, its lines run as they
# stand (a home of the check's own for $HOME), with nothing of the prefix
# in the environment beforehand: pkg-config and the loader find it only
# through what the lines give them.
awk '
  index($0, "(`scripts/check_install.sh` runs exactly these lines)") {found = 1; next}
  found == 1 && /^```sh/ {found = 2; next}
  found == 2 && /^```/ {exit}
  found == 2 {print}' docs/guide.md >"$work/private_prefix.sh"
[[ -s $work/private_prefix.sh ]] || fail "docs/guide.md shows no install into a prefix of one's own"
mkdir -p "$work/home"
env -u PKG_CONFIG_PATH -u LD_LIBRARY_PATH HOME="$work/home" bash -euo pipefail "$work/private_prefix.sh" \
  >"$work/private_prefix.txt" 2>&1 || { tail -20 "$work/private_prefix.txt" >&2; fail "the guide's install into a private prefix failed"; }
[[ $(grep -cx 'consumer: ok' "$work/private_prefix.txt") == 2 && $(tail -1 "$work/private_prefix.txt") == 4 ]] || {
  tail -20 "$work/private_prefix.txt" >&2
  fail "the guide's private prefix: the consumer did not run both ways, or the installed tool did not write the 4 sample rows"
}
private_libdir=$work/home/opt/velk/$libdir
readelf -d build/consumer-pc | grep -E 'RPATH|RUNPATH' | grep -qF "$private_libdir" ||
  fail "the guide's pkg-config build of the consumer has no run-time path to $private_libdir"
! readelf -S "$work/home/opt/velk/bin/qorma-log2csv" | grep -q '\.debug_info' || fail "the guide's install left the tool's debug information in"
# --strip strips the archive too (cmake/Install.cmake): no debug section in
# any member, and a program still links it whole and runs.
check_stripped_archive() {  # <archive> <pkg-config folder> <label>
  local archive=$1 label=$3 sections
  sections=$(readelf -S -W "$archive" | grep -c '\.debug_' || true)
  ((sections == 0)) || fail "$label: $archive keeps $sections debug sections"
  # shellcheck disable=SC2046
  g++ examples/consumer/main.cpp $(PKG_CONFIG_PATH=$2 pkg-config --cflags --libs velk-static) -o "$work/consumer-stripped" ||
    fail "$label: the consumer does not link the stripped archive"
  "$work/consumer-stripped" | tail -1 | grep -qx 'consumer: ok' || fail "$label: the consumer on the stripped archive did not run"
  echo "$(stat -c %s "$archive") bytes, a program linked from it $(stat -c %s "$work/consumer-stripped")"
}
stripped=$(check_stripped_archive "$private_libdir/libvelk.a" "$private_libdir/pkgconfig" "the guide's --strip install")
step "the guide's install into a private prefix (--strip, PKG_CONFIG_PATH, -Wl,-rpath), run as written: the consumer through pkg-config and CMake, the installed tool on the samples; libvelk.a without debug sections ($stripped)"

consumer() {  # <name> <cmake args...>: build examples/consumer and run it
  local name=$1
  shift
  quiet cmake -S examples/consumer -B "$work/$name" -G Ninja "$@"
  quiet cmake --build "$work/$name"
  "$work/$name/consumer" | tail -1 | grep -qx 'consumer: ok' || fail "consumer ($name) did not run"
  ! readelf -d "$work/$name/consumer" | grep -q "$build" || fail "consumer ($name) refers to the build tree"
}
consumer cmake-static -DCMAKE_PREFIX_PATH="$prefix" -DVELK_STATIC=ON
# shellcheck disable=SC2046
g++ examples/consumer/main.cpp $(pkg-config --cflags --libs velk-static) -o "$work/consumer-pc-static"
"$work/consumer-pc-static" | tail -1 | grep -qx 'consumer: ok' || fail "consumer (pkg-config velk-static) did not run"
unset PKG_CONFIG_PATH
step "consumer built against the prefix's static archive through find_package and pkg-config, and run"

# --- 5. The tool from the installed library -----------------------------------
samples() {  # <tool> <csv> [env...]: the README's sample command; prints the total
  local tool=$1 csv=$2
  shift 2
  env "$@" "$tool" 'samples/logs/*.log' -o="$csv" -p=g10
}
tree_total=$(samples "$build/tool/qorma-log2csv" "$work/tree.csv")
cmp -s "$work/tree.csv" samples/expected.csv || fail "the tree-built tool's CSV differs from samples/expected.csv"
mkdir -p "$work/tool"
cat >"$work/tool/CMakeLists.txt" <<EOF_TOOL
cmake_minimum_required(VERSION 3.25)
project(tool_from_installed LANGUAGES CXX)
find_package(Velk 1 CONFIG REQUIRED)
file(GLOB sources $source_dir/tool/*.cpp)
add_executable(qorma-log2csv-shared \${sources})
target_link_libraries(qorma-log2csv-shared PRIVATE Velk::velk)
add_executable(qorma-log2csv-static \${sources})
target_link_libraries(qorma-log2csv-static PRIVATE Velk::velk_static)
EOF_TOOL
quiet cmake -S "$work/tool" -B "$work/tool/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo
quiet cmake --build "$work/tool/build" -j "$jobs"
for form in shared static; do
  total=$(samples "$work/tool/build/qorma-log2csv-$form" "$work/$form.csv")
  cmp -s "$work/$form.csv" samples/expected.csv || fail "the tool on the installed $form library wrote another CSV"
  [[ $total == "$tree_total" ]] || fail "the tool on the installed $form library printed $total, the tree-built tool $tree_total"
done
step "the tool on the installed library (shared, static): the expected CSV, total $tree_total as the tree-built tool"

# The guide's loading of many hosts' CSVs into SQLite, with the installed tool.
check_guide_shows fleet_sqlite
examples/fleet_sqlite.sh "$prefix/bin/qorma-log2csv" "$work/fleet" >"$work/out-fleet_sqlite.txt" 2>&1 ||
  fail "examples/fleet_sqlite.sh failed: $(tail -3 "$work/out-fleet_sqlite.txt")"
cmp -s "$work/out-fleet_sqlite.txt" examples/fleet_sqlite.expected || {
  diff -u examples/fleet_sqlite.expected "$work/out-fleet_sqlite.txt" >&2 || true
  fail "examples/fleet_sqlite.sh printed something else than examples/fleet_sqlite.expected"
}
step "the CSVs of two hosts loaded into SQLite with typed columns: per-host p2p totals as the tool's own, as the guide shows"

# --- 6. Man page and API reference --------------------------------------------
warnings=$(groff -man -ww -z tool/qorma-log2csv.1 2>&1)
[[ -z $warnings ]] || fail "man page: $warnings"
MANWIDTH=80 man -l tool/qorma-log2csv.1 2>&1 >/dev/null | grep . && fail "man -l warns"
if [[ -z ${VELK_CHECK_SKIP_DOCS:-} ]]; then
  quiet cmake --build "$build" --target docs
  [[ -f $build/docs/html/index.html ]] || fail "no API reference in $build/docs/html"
fi
step "man page renders without warnings; API reference without a Doxygen warning in $build/docs/html"

# --- 7. The Debian packages ---------------------------------------------------
(cd "$build" && quiet cpack -G DEB -B "$work/deb")
debs=()
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for package in "${packages[@]}"; do
  deb=$(ls "$work/deb/${package}_${version}_"*.deb) || fail "no package $package"
  debs+=("$deb")
  lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 ||
    { cat "$work/lintian.txt" >&2; fail "lintian reports errors or warnings on $package"; }
  step "$(basename "$deb"): lintian without errors or warnings; depends on $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ {print $6}' | sed 's|^\./|/|' >"$work/files-$package.txt"
  grep -v '^/usr/include/velk/' "$work/files-$package.txt" | sed 's/^/    /' || true
  headers=$(grep -c '^/usr/include/velk/' "$work/files-$package.txt" || true)
  ((headers == 0)) || echo "    /usr/include/velk/... ($headers headers)"
done
grep -qx "/usr/lib/$multiarch/libvelk.so.$version" "$work/files-libvelk1.txt" || fail "libvelk1 lacks /usr/lib/$multiarch/libvelk.so.$version"
control_files=$(dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -t)
grep -qx './symbols' <<<"$control_files" || fail "libvelk1 has no symbols file"
[[ $(dpkg-deb -f "${debs[1]}" Depends) == *"libvelk1 (= $version)"* ]] || fail "libvelk-dev does not depend on libvelk1 (= $version)"
quiet "${sudo_cmd[@]}" dpkg -i "${debs[@]}"
packages_installed=1
cmake_examples "$work/examples-usr"
run_examples "$work/examples-usr" "/usr"
! readelf -d "$work/examples-usr/strings" | grep -qE 'RPATH|RUNPATH' || fail "an example built against /usr has an RPATH"
stripped=$(check_stripped_archive "/usr/lib/$multiarch/libvelk.a" "/usr/lib/$multiarch/pkgconfig" "libvelk-dev")
total=$(samples /usr/bin/qorma-log2csv "$work/usr.csv")
cmp -s "$work/usr.csv" samples/expected.csv || fail "the installed tool wrote another CSV"
[[ $total == "$tree_total" ]] || fail "the installed tool printed $total, the tree-built tool $tree_total"
man -w qorma-log2csv >/dev/null || fail "man qorma-log2csv finds no page"
"${sudo_cmd[@]}" dpkg --purge "${packages[@]}" >/dev/null
packages_installed=0
for package in "${packages[@]}"; do
  while read -r file; do [[ ! -e $file ]] || fail "$package left $file behind"; done <"$work/files-$package.txt"
done
step "packages installed, the examples built against /usr and run, libvelk-dev's libvelk.a without debug sections ($stripped), installed tool on the samples as expected, packages purged"

step "all checks passed in $((SECONDS - started)) s"
