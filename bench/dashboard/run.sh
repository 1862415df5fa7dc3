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
# shellcheck source=bench/common/setup.sh
source bench/common/setup.sh

bench_need_node_ws

bench_build bench_dashboard

timeout 300 "$build/bench/dashboard/bench_dashboard" "$@"
