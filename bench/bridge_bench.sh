#!/usr/bin/env bash
# Builds portbridge and the settings tools, then runs the bridge benchmark
# (portbridge against ser2net and socat on the same pty <-> TCP path).
#   bench/bridge_bench.sh [build-dir] [--mb N] [--messages N]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target portbridge nvram nvtmp >/dev/null
exec /usr/bin/python3 bench/bridge_bench.py "$BUILD" "$@"
