#!/usr/bin/env bash
# Builds the module, libombrix-0.3 and ombrix (no tests, no benchmarks) and
# runs the host with the ostrel sink, playing a test tone for a few seconds.
# Extra arguments go to ombrix, before the module (for example --play FILE or
# --tone 880).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh main
cmake --preset main >/dev/null
cmake --build --preset main
# INFO for the sink's topic, so that every buffer it receives shows.
export OMBRIX_DEBUG="${OMBRIX_DEBUG:-2,mod.ostrel-sink:3}"
exec build/main/bin/ombrix --duration 3 "$@" ostrel-sink
