#!/usr/bin/env bash
# Installs what the launcher and its tests need on Debian 12 (as root), the
# page libraries pinned by package-lock.json, and configures and builds one
# build folder. Quick when everything is already in place.
#
#   scripts/setup.sh [<build-dir> [cmake options...]]
# TAVIX_BUILD_TARGETS names the targets to build (default: all). Without a
# build folder it only installs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-}
shift || true

packages=(
  cmake ninja-build ccache g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev libargon2-dev libssh-dev libzip-dev zlib1g-dev
  libgtest-dev libgmock-dev
  nodejs npm python3
  argon2 unzip python3-cryptography python3-argon2 curl openssl wrk tinyproxy microsocks dante-server openssh-server openssh-client fish
  chromium fonts-noto-cjk
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth xdotool imagemagick dbus-daemon
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian's package; any node with npm will do.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The test suite starts its own proxies and sshd; the packaged services
  # must not hold ports or run in the background.
  for svc in tinyproxy danted ssh; do
    systemctl disable --now "$svc" >/dev/null 2>&1 || service "$svc" stop >/dev/null 2>&1 || true
  done
fi

# npm ci only when the installed tree is older than the lock file.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "setup: installing page libraries"
  npm ci --no-audit --no-fund --loglevel=error
fi

[[ -n $build_dir ]] || exit 0
if [[ ! -f $build_dir/build.ninja ]]; then
  cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$build_dir" ${TAVIX_BUILD_TARGETS:+--target $TAVIX_BUILD_TARGETS}
