#!/usr/bin/env bash
# Records the ABI of libvelk.so as abidw (libabigail) sees it:
#   scripts/abi_record.sh <libvelk.so.X.Y.Z> <output.abi>
# scripts/check_install.sh compares such a record with the baseline in
# cmake/abi/ (abidiff); scripts/update_abi.sh refreshes the baseline.
#
# What is recorded, and why the rest is left out:
#  - The functions and variables of the symbols the library alone defines:
#    its global symbols, and the members of the explicit template instances
#    its headers declare `extern template` (their code is in the library
#    only). Left out are the weak and unique symbols of inline functions,
#    implicit template instances and inline variables: every program that
#    uses one has its own copy, and which of them the library happens to
#    emit changes with the compiler, its version and the optimisation level;
#    so do the names local to a function body (lambdas, static variables).
#  - The types those functions and variables reach, with their layouts.
#  - No source locations, compilation folders, paths of the library or
#    DT_NEEDED entries, and the source folder cut from the units' paths:
#    none is ABI, and each would differ between checkouts and builds. Type
#    ids are hashes, so that a refreshed baseline differs only where the
#    ABI does.
set -euo pipefail
library=$1
output=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Defined dynamic symbols as "binding name", the version nodes (absolute
# symbols of their own names) left out.
readelf --dyn-syms -W "$library" |
  awk 'NR > 3 && $7 != "UND" && $7 != "ABS" && $8 != "" {sub(/@.*/, "", $8); print $5, $8}' |
  sort -u >"$work/symbols"
awk '$1 == "GLOBAL" {print $2}' "$work/symbols" >"$work/kept"

# The explicit instances, "Velk::CFileLogger<Velk::CSysFile>" and the like,
# as c++filt writes them (stringEx and wstringEx spelled out).
grep -rhoE '^extern template class [A-Za-z_]+<[A-Za-z_:]+>;' "$source_dir/lib" |
  sed -E 's/^extern template class ([A-Za-z_]+)<([A-Za-z_:]+)>;/\1 \2/' |
  while read -r name argument; do
    case $argument in
      stringEx) argument='Velk::basic_buffer<char> ' ;;
      wstringEx) argument='Velk::basic_buffer<wchar_t> ' ;;
      *) argument="Velk::$argument" ;;
    esac
    printf 'Velk::%s<%s>::\nfor Velk::%s<%s>\n' "$name" "$argument" "$name" "$argument"
  done >"$work/instances"
[[ -s $work/instances ]] || { echo "abi_record: no explicit template instances found in $source_dir/lib" >&2; exit 1; }
# Names local to a function body (_ZZ: its lambdas and static variables, and
# their guards) are nobody else's to call, and the optimiser decides whether
# they are emitted at all.
awk '$1 != "GLOBAL" && $2 !~ /^_Z(GV)?Z/ {print $2}' "$work/symbols" >"$work/vague"
c++filt <"$work/vague" | paste "$work/vague" - | grep -F -f "$work/instances" | cut -f1 >>"$work/kept"

{
  echo "[abi_whitelist]"
  sort -u "$work/kept" | sed 's/^/  /'
} >"$work/whitelist"
abidw --no-show-locs --no-comp-dir-path --no-corpus-path --no-elf-needed --type-id-style hash \
  --kmi-whitelist "$work/whitelist" --out-file "$work/record" "$library"
sed "s|path='$source_dir/|path='|" "$work/record" >"$output"
