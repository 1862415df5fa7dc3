#!/usr/bin/env bash
# The terminal relay's added round-trip latency (p50/p99) and its echoed
# messages per second, side by side with a websocket straight to the same
# fake remote instance (bench_relay.cpp).
#
#   bench/relay/run.sh [--round-trips N] [--messages N] [--size BYTES]
set -euo pipefail
cd "$(dirname "$0")/../.."

command -v node >/dev/null || { echo "node is missing (scripts/setup.sh installs it)"; exit 1; }
[[ -d node_modules/ws ]] || { echo "node_modules/ws is missing (run scripts/setup.sh)"; exit 1; }

build=build-bench
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" bench_relay >/dev/null

timeout 300 "$build/bench/relay/bench_relay" "$@"
