#!/usr/bin/env bash
# The dashboard endpoint and the background refresh fan-out it starts, in
# one process (bench_dashboard.cpp):
#   1. GET /api/dashboard at 100, 1000 and 5000 servers that are never
#      refreshed: latency median/p99 and allocations per request;
#   2. 500 watched servers against the fake remote instance: time until all
#      are settled, peak threads and descriptors, state file writes, logins.
#
#   bench/dashboard/run.sh [--requests N] [--big-requests N] [--fanout N] [--poll-ms N] [--limit-s N]
set -euo pipefail
cd "$(dirname "$0")/../.."

command -v node >/dev/null || { echo "node is missing (scripts/setup.sh installs it)"; exit 1; }
[[ -d node_modules/ws ]] || { echo "node_modules/ws is missing (run scripts/setup.sh)"; exit 1; }

build=build-bench
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" bench_dashboard >/dev/null

timeout 300 "$build/bench/dashboard/bench_dashboard" "$@"
