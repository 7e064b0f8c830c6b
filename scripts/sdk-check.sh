#!/usr/bin/env bash
# Installs a release build into a scratch prefix, builds the out-of-tree
# example module against it with pkg-config alone, and runs it with the
# installed ombrix, next to the installed ostrel sink found by name.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --preset release >/dev/null
cmake --build --preset release
cmake --install build/release --prefix "$prefix" >/dev/null
examples/frame-counter/build.sh "$prefix" "$prefix/pkgconfig-build" >/dev/null
# and once more through the CMake package
cmake -S examples/frame-counter -B "$prefix/example-build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/example-build" >/dev/null
test -f "$prefix/example-build/libombrix-module-frame-counter.so"
out=$(OMBRIX_DEBUG="2,mod.frame-counter:3" "$prefix/bin/ombrix" --duration 0.5 \
      "$prefix/pkgconfig-build/libombrix-module-frame-counter.so" ostrel-sink 2>&1)
echo "$out"
grep -q 'consumed [1-9][0-9]* frames' <<<"$out"
grep -q '"ostrel-sink-' <<<"$out"
echo "SDK check passed"
