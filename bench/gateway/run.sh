#!/usr/bin/env bash
# Requests per second and latency of the launcher's listener with wrk: a page
# file, the 421 answer for an unknown host, and the smallest API reply.
#   bench/gateway/run.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-10}
connections=${2:-32}

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
TAVIX_BUILD_TARGETS=tavix-remote-login scripts/setup.sh build-bench -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF >/dev/null

data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
XDG_CONFIG_HOME=$data/config XDG_DATA_HOME=$data/data TAVIX_MANAGER_ADDR=127.0.0.1:0 \
  build-bench/src/app/tavix-remote-login >"$data/url" 2>"$data/log" &
pid=$!
for _ in $(seq 50); do [[ -s $data/url ]] && break; sleep 0.1; done
url=$(head -n1 "$data/url")
port=${url##*:}
port=${port%/}
app="app.tavix.localhost:$port"

run() {
  local label=$1 host=$2 path=$3
  echo "== $label"
  wrk -t2 -c"$connections" -d"${duration}s" --latency -H "Host: $host" "http://127.0.0.1:$port$path" |
    grep -E 'Requests/sec|Latency |50%|99%|Non-2xx'
}
run "page file (GET /app.js)" "$app" /app.js
run "unknown host (421)" "unknown.example:$port" /
run "smallest API reply (GET /api/status)" "$app" /api/status
