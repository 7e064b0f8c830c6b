#!/usr/bin/env bash
# Builds the example module against an installed tree, with pkg-config alone:
#   build.sh PREFIX [OUTDIR]
# PREFIX is where the SDK was installed (cmake --install ... --prefix PREFIX);
# the module lands in OUTDIR, by default build/ beside this script.
set -euo pipefail
usage() { echo "usage: $0 PREFIX [OUTDIR]"; }
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac
if [[ $# -lt 1 || $# -gt 2 ]]; then usage >&2; exit 2; fi
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(realpath -- "$1")
out=$(realpath -m -- "${2:-$here/build}")
# The libdir is lib/ or, when the tree was configured for /usr, the
# multiarch lib/<triplet>/: look in both.
pcdirs=()
for d in "$prefix"/lib/pkgconfig "$prefix"/lib/*/pkgconfig "$prefix"/lib64/pkgconfig; do
  [[ -f $d/libombrix-0.3.pc ]] && pcdirs+=("$d")
done
if ((!${#pcdirs[@]})); then
  echo "$0: no libombrix-0.3.pc under $prefix/lib*" >&2
  exit 1
fi
PKG_CONFIG_PATH=$(IFS=:; echo "${pcdirs[*]}")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
export PKG_CONFIG_PATH
mkdir -p -- "$out"
# Word splitting of pkg-config's output is wanted: it is a list of flags.
# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -O2 -Wall -Wextra -Werror -fPIC -shared -fvisibility=hidden \
    $(pkg-config --cflags libombrix-0.3) "$here/module-frame-counter.cpp" \
    -Wl,--version-script="$(pkg-config --variable=modulemap libombrix-0.3)" -Wl,--no-undefined \
    $(pkg-config --libs libombrix-0.3) -o "$out/libombrix-module-frame-counter.so"
echo "$out/libombrix-module-frame-counter.so"
# The same example built with the installed CMake package:
#   cmake -S examples/frame-counter -B build-example -DCMAKE_PREFIX_PATH=<prefix>
