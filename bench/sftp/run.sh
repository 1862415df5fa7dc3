#!/usr/bin/env bash
# SFTP get and put of a large file: our session beside OpenSSH's sftp client,
# both against the same test sshd, on loopback and through a relay that
# delays each direction by half the given round trip (bench_sftp.cpp).
#   bench/sftp/run.sh [--size-mib 512] [--in-flight 64] [--delay-ms 25]
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/common/setup.sh
source bench/common/setup.sh

bench_build bench_sftp
# The test sshd logs in to the test account.
scripts/test-account.sh

timeout 900 "$build/bench/sftp/bench_sftp" "$@"
