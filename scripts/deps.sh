#!/usr/bin/env bash
# Installs the system packages of one set, only those that are missing:
#   main  what scripts/run.sh builds: the module, libombrix-0.3 and ombrix
#   test  what scripts/test.sh builds besides: tests, sanitizer runtimes,
#         clang, fuzzers and benchmarks (with the tokenizer's peers), and
#         graphviz, whose dot checks what `ombrix ls --dot` writes, and
#         dpkg-dev and file, with which cpack makes the Debian packages
set -euo pipefail
usage() {
  echo "usage: $0 main|test"
  echo "  main  compiler, build tools and the host's playback libraries"
  echo "  test  main, plus GoogleTest, Google Benchmark, clang, sanitizer runtimes,"
  echo "        the tokenizer benchmark's peers, graphviz (dot reads ombrix ls --dot)"
  echo "        and dpkg-dev and file (cpack -G DEB and its dpkg-shlibdeps)"
}
main_pkgs=(cmake ninja-build g++ pkg-config libsndfile1-dev libsamplerate0-dev)
test_pkgs=("${main_pkgs[@]}" clang libgtest-dev libgmock-dev libbenchmark-dev
           libclang-rt-14-dev clang-19 libclang-rt-19-dev
           libjsmn-dev rapidjson-dev libsimdjson-dev graphviz dpkg-dev file)
if [[ $# -ne 1 ]]; then usage >&2; exit 2; fi
case "$1" in
  main) pkgs=("${main_pkgs[@]}") ;;
  test) pkgs=("${test_pkgs[@]}") ;;
  -h | --help) usage; exit 0 ;;
  *) echo "$0: unknown set: $1" >&2; usage >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
