#!/usr/bin/env bash
# Builds the release tree and runs the ombrix host with the ostrel sink,
# playing a test tone for a few seconds. Extra arguments go to ombrix, before
# the module (for example --play FILE or --tone 880).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
# INFO for the sink's topic, so that every buffer it receives shows.
export OMBRIX_DEBUG="${OMBRIX_DEBUG:-2,mod.ostrel-sink:3}"
exec build/release/bin/ombrix --duration 3 "$@" ostrel-sink
