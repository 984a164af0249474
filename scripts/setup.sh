#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# skipping those already present. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev   # compilers and build
  lld                                                # the linker the build takes when present
  libgtest-dev libgmock-dev                          # tests
  libbenchmark-dev libpcre2-dev libre2-dev libfmt-dev  # benchmarks and their baselines
  libmsgpack-cxx-dev                                 # baseline of the ISXF benchmark
  libspdlog-dev                                        # baseline of the log benchmark
  libcsv-dev rapidjson-dev                           # oracles and baselines of the CSV and JSON rows
  libicu72                                           # loaded at run time by the loader tests
  libicu-dev                                         # direct ICU calls of the converter tests and benchmark
  locales                                            # locale sources for localedef below
  python3 time                                       # the tool's reference script; its benchmark's peak memory
  sqlite3                                            # the guide's loading of the tool's CSVs (install check)
  graphviz                                           # scripts/render_architecture.sh
  gnuplot-nox                                        # scripts/render_benchmarks.py (docs/benchmarks.svg)
  libxml2-utils                                      # xmllint, outside reader of the registry XML form
  libpugixml-dev libinih-dev                         # baselines of the registry XML and INI benchmark
  pkg-config dpkg-dev lintian groff doxygen          # install check: examples, Debian packages, man page, API reference
  abigail-tools                                      # install check: abidw and abidiff against the recorded ABI
  acl attr                                           # getfacl, getfattr: outside readers of the replaced files' access lists
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# Locales the text-conversion tests switch between. The C library lists a
# locale under its normalised name: codeset in lower case without '-' or '_'
# (de_DE.UTF-8 is de_DE.utf8). -c writes the locale despite warnings about
# characters its charset lacks.
locales=(de_DE.UTF-8 en_US.UTF-8 de_DE.ISO-8859-1 en_US.KOI8-R)
for name in "${locales[@]}"; do
  language=${name%%.*}
  charset=${name#*.}
  normalised="$language.$(tr -d -- '-_' <<<"${charset,,}")"
  if ! locale -a | grep -qx -- "$normalised"; then
    echo "setup: generating locale $name"
    "${sudo_cmd[@]}" localedef -c -i "$language" -f "$charset" "$name" || true
    locale -a | grep -qx -- "$normalised" || { echo "setup: locale $name could not be generated" >&2; exit 1; }
  fi
done
echo "setup: locales present"
