#!/usr/bin/env bash
# Builds what the run needs, the module and ombrix (with libombrix-0.3), and
# runs the host with the ostrel sink, playing a test tone for a few seconds.
# `cmake --build --preset main` afterwards builds the rest of what
# `cmake --install build/main` installs (the validator).
# Extra arguments go to ombrix, before the module (for example --play FILE or
# --tone 880).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh main
cmake --preset main >/dev/null
cmake --build --preset main --target ombrix ombrix-module-ostrel-sink
# INFO for the sink's topic, so that every buffer it receives shows.
export OMBRIX_DEBUG="${OMBRIX_DEBUG:-2,mod.ostrel-sink:3}"
exec build/main/bin/ombrix --duration 3 "$@" ostrel-sink
