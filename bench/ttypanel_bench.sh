#!/usr/bin/env bash
# Builds portbridge and the settings tools, then fetches a page through the
# console web tunnel and through socat on the same pty.
#   bench/ttypanel_bench.sh [build-dir] [--kb N] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target portbridge nvram nvtmp >/dev/null
exec /usr/bin/python3 bench/ttypanel_bench.py "$BUILD" "$@"
