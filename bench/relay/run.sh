#!/usr/bin/env bash
# The terminal relay's added round-trip latency (p50/p99) and its echoed
# messages per second, side by side with a websocket straight to the same
# fake remote instance (bench_relay.cpp).
#
#   bench/relay/run.sh [--round-trips N] [--messages N] [--size BYTES]
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/common/setup.sh
source bench/common/setup.sh

bench_need_node_ws

bench_build bench_relay

timeout 300 "$build/bench/relay/bench_relay" "$@"
