#!/usr/bin/env bash
# SFTP get and put of a large file beside OpenSSH's sftp client, both
# against the same test sshd, on loopback and through a relay that delays
# each direction by half the given round trip (see README):
#   bench/sftp/run.sh [--size-mib 512] [--in-flight 256] [--delay-ms 25]
#       our SFTP session directly (bench_sftp.cpp)
#   bench/sftp/run.sh launcher [--size-mib 512] [--runs 3] [--delay-ms 25] [--only CASE]
#       through the launcher's HTTP file API (bench_sftp_launcher.cpp)
# The run is pinned to the processors in BENCH_CPUS (default 0-1).
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/common/setup.sh
source bench/common/setup.sh

target=bench_sftp
if [[ ${1:-} == launcher ]]; then
  target=bench_sftp_launcher
  shift
fi

bench_build "$target"
# The test sshd logs in to the test account.
scripts/test-account.sh

timeout 1800 taskset -c "${BENCH_CPUS:-0-1}" "$build/bench/sftp/$target" "$@"
