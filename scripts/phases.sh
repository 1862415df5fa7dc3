# shellcheck shell=bash
# Phases of a long command, each with its wall time and the processor time
# (user + system) of everything it ran; sourced by scripts/test.sh.
#
#   phase NAME COMMAND...        runs a phase now; a failure ends the script
#   phase_beside NAME COMMAND... starts a phase beside those that follow; its
#                                output is shown whole when it ends
#   phase_wait [NAME]            waits for the phases started beside (or the
#                                one named); fails if one of them failed
#   phase_report                 prints the figures of every phase so far
#
# On exit, whatever the outcome, phases still running beside are waited for
# and the figures printed.
#
# A phase is a command or a shell function. Figures go to $TAVIX_PHASES_FILE
# (default: a temporary file) as tab-separated lines: name, wall seconds,
# CPU seconds, exit status.

TAVIX_PHASES_FILE=${TAVIX_PHASES_FILE:-$(mktemp -t tavix-phases.XXXXXX)}
: >"$TAVIX_PHASES_FILE"
_phase_started=$EPOCHREALTIME
_phase_beside=()

# Sets _phase_cpu_seconds to the processor time of this shell's finished
# children. `times` must run in this shell: a command substitution would ask
# a fresh process, which has no finished children.
_phase_cpu() {
  local file user system
  file=$(mktemp -t tavix-times.XXXXXX)
  times >"$file"
  { read -r _ _; read -r user system; } <"$file"
  rm -f "$file"
  _phase_cpu_seconds=$(echo "$user $system" | awk '{
    total = 0
    for (i = 1; i <= NF; i++) { split($i, p, "m"); total += p[1] * 60 + p[2] }
    printf "%.1f", total }')
}

# Runs a phase in a subshell of its own, so that its processor time is that
# of its own processes only.
_phase_run() {
  local name=$1
  shift
  (
    start=$EPOCHREALTIME
    # In a subshell of its own, a failing step ends a phase that is a shell
    # function (errexit does not act on the left of || ).
    set +e
    (
      set -e
      "$@"
    )
    status=$?
    wall=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    _phase_cpu
    printf '%s\t%s\t%s\t%s\n' "$name" "$wall" "$_phase_cpu_seconds" "$status" >>"$TAVIX_PHASES_FILE"
    exit "$status"
  )
}

phase() {
  echo "== $1"
  _phase_run "$@"
}

phase_beside() {
  local name=$1
  local log
  log=$(mktemp -t tavix-phase.XXXXXX)
  echo "== $name (beside what follows)"
  _phase_run "$@" >"$log" 2>&1 &
  _phase_beside+=("$!:$log:$name")
}

phase_wait() {
  local only=${1:-} failed=0 entry pid log name
  local left=()
  for entry in "${_phase_beside[@]}"; do
    pid=${entry%%:*}
    log=${entry#*:}
    name=${log#*:}
    log=${log%%:*}
    if [[ -n $only && $name != "$only" ]]; then
      left+=("$entry")
      continue
    fi
    if wait "$pid"; then
      echo "== $name: passed"
    else
      echo "== $name: FAILED"
      failed=1
    fi
    cat "$log"
    rm -f "$log"
  done
  _phase_beside=("${left[@]}")
  return "$failed"
}

phase_report() {
  local total
  total=$(awk -v a="$_phase_started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  echo "== Phases: wall and CPU (user+system) seconds"
  awk -F '\t' -v total="$total" '
    { printf "  %-28s %8.1f %8.1f%s\n", $1, $2, $3, ($4 == 0 ? "" : "  (failed)"); cpu += $3 }
    END { printf "  %-28s %8.1f %8.1f\n", "whole command", total, cpu }' "$TAVIX_PHASES_FILE"
}
_phase_exit() {
  phase_wait || true
  phase_report
}
trap _phase_exit EXIT
