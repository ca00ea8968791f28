#!/usr/bin/env bash
# Builds cloudtunnel and the settings tool, then moves the same bytes
# through a cloudtunnel session and through a socat TLS relay.
#   bench/cloudtunnel_bench.sh [build-dir] [--mb N]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target cloudtunnel nvram >/dev/null
exec /usr/bin/python3 bench/cloudtunnel_bench.py "$BUILD" "$@"
