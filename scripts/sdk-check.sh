#!/usr/bin/env bash
# Installs the main preset's build into a scratch prefix, as the README
# shows (or, with --prefix DIR, takes the SDK already in DIR, such as the
# packages' contents extracted there), builds the out-of-tree example module
# against it with pkg-config alone and with the CMake package (-O2 -Wall
# -Wextra -Werror both), compiles the pod builder callers check against the
# installed headers, and runs the module with the installed ombrix, both it
# (on OMBRIX_MODULE_DIR) and the installed ostrel sink found by name.
set -euo pipefail
usage() { echo "usage: $0 [--prefix DIR]"; }
given=
case "${1:-}" in
  "") ;;
  --prefix) [[ $# -eq 2 ]] || { usage >&2; exit 2; }; given=$(realpath -- "$2") ;;
  -h | --help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [[ -n $given ]]; then
  prefix=$given
else
  prefix=$scratch/prefix
  cmake --preset main >/dev/null
  cmake --build --preset main
  cmake --install build/main --prefix "$prefix" >/dev/null
fi
examples/frame-counter/build.sh "$prefix" "$scratch/pkgconfig-build" >/dev/null
# and once more through the CMake package
cmake -S examples/frame-counter -B "$scratch/example-build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-O2 -Wall -Wextra -Werror" >/dev/null
cmake --build "$scratch/example-build" >/dev/null
test -f "$scratch/example-build/libombrix-module-frame-counter.so"
# The pod builder callers that once drew bounds warnings, against the
# installed headers alone.
pc=$(find "$prefix" -name libombrix-0.3.pc -print -quit)
# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -O2 -Wall -Wextra -Werror \
    $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags libombrix-0.3) \
    -c tests/kel/pod/builder_callers_check.cpp -o "$scratch/builder_callers_check.o"
out=$(OMBRIX_DEBUG="2,mod.frame-counter:3" OMBRIX_MODULE_DIR="$scratch/pkgconfig-build" \
      "$prefix/bin/ombrix" --duration 0.5 frame-counter ostrel-sink 2>&1)
echo "$out"
grep -q 'consumed [1-9][0-9]* frames' <<<"$out"
grep -q '"ostrel-sink-' <<<"$out"
# Both modules pass the installed validator.
"$prefix/bin/ombrix" validate --level "${OMBRIX_VALIDATE_LEVEL:-2}" \
    "$scratch/pkgconfig-build/libombrix-module-frame-counter.so"
"$prefix/bin/ombrix" validate --level "${OMBRIX_VALIDATE_LEVEL:-2}" ostrel-sink
echo "SDK check passed"
