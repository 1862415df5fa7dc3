#!/usr/bin/env bash
# Sets everything up, builds the launcher and runs it in the foreground.
# TAVIX_MANAGER_ADDR chooses the loopback address (default 127.0.0.1:19788).
set -euo pipefail
cd "$(dirname "$0")/.."
TAVIX_BUILD_TARGETS=tavix-remote-login scripts/setup.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_BUILD_TESTS=OFF
exec build/src/app/tavix-remote-login
