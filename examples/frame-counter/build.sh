#!/usr/bin/env bash
# Builds the example module against an installed tree, with pkg-config alone.
# PKG_CONFIG_PATH must reach the installed libombrix-0.3.pc.
set -euo pipefail
cd "$(dirname "$0")"
out=${1:-.}
${CXX:-c++} -std=c++20 -O2 -Wall -Wextra -Werror -fPIC -shared -fvisibility=hidden \
    $(pkg-config --cflags libombrix-0.3) module-frame-counter.cpp \
    -Wl,--version-script="$(pkg-config --variable=modulemap libombrix-0.3)" -Wl,--no-undefined \
    $(pkg-config --libs libombrix-0.3) -o "$out/libombrix-module-frame-counter.so"
