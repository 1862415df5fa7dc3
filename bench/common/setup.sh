# shellcheck shell=bash
# Sourced by the benchmarks' run.sh, from the checkout's root: the Release
# folder they build in, and the checks and build step they share.

build="build-bench"

# Builds the named programs in $build, configuring it the first time.
bench_build() {
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_SANITIZE=OFF >/dev/null
  fi
  ninja -C "$build" "$@" >/dev/null
}

# The fake remote instance runs on node with its websocket package.
bench_need_node_ws() {
  command -v node >/dev/null || { echo "node is missing (scripts/setup.sh installs it)"; exit 1; }
  [[ -d node_modules/ws ]] || { echo "node_modules/ws is missing (run scripts/setup.sh)"; exit 1; }
}
