#!/usr/bin/env bash
# Builds and runs every test: the suite under AddressSanitizer+UBSan, the
# threaded tests under ThreadSanitizer, the suite in a clang build, the
# installed SDK with an out-of-tree module, the Debian packages (built,
# extracted and run), the suite in the release build,
# each fuzz target for a bounded time, and last the whole suite in the debug
# build (the real-time sanitizer tests among it), whose CTest summary ends the
# output.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: $0 [--quick]"
  echo "  (none)   every stage: asan, tsan, clang, installed SDK, packages, release, fuzz, then debug"
  echo "  --quick  only the debug build and its whole suite"
  echo "OMBRIX_FUZZ_SECONDS sets how long each fuzz target runs (default 30)."
}
quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "$0: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done
scripts/deps.sh test
jobs=$(nproc)
stage() { echo; echo "=== $*"; }

if ((!quick)); then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs"

  stage "ThreadSanitizer (threaded tests)"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  ctest --preset tsan -j "$jobs"

  stage "clang build, every test"
  cmake --preset clang >/dev/null
  cmake --build --preset clang -j "$jobs"
  ctest --preset clang -j "$jobs"

  stage "installed SDK: out-of-tree example module"
  scripts/sdk-check.sh

  stage "Debian packages: built, extracted and run from where they land"
  scripts/package-check.sh

  # Optimised code runs the whole suite too (sibling calls and inlining
  # change what the tests see).
  stage "release build, every test"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  ctest --preset release -j "$jobs"

  stage "fuzz targets (${OMBRIX_FUZZ_SECONDS:-30} s each)"
  cmake --preset fuzz -DOMBRIX_FUZZ_SECONDS="${OMBRIX_FUZZ_SECONDS:-30}" >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  ctest --test-dir build/fuzz -j "$jobs" --output-on-failure
fi

stage "debug build, every test"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
# CTest lists the skipped tests after its summary; the summary line is said
# again last, so that the output ends with it.
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
status=0
ctest --preset debug -j "$jobs" | tee "$summary" || status=$?
echo
grep -E '^[0-9]+% tests passed' "$summary" | tail -n 1
exit "$status"
