# The processes a script starts and stops, for scripts/run (sourced, not run).
#
#   restore_interrupt "$@"   first thing in the script: makes Ctrl-C and SIGINT reach it
#   remember PID NAME        a process started here, to be stopped on the way out
#   stop_all                 stops them, newest first (the EXIT, INT and TERM traps call it)
#
# A script started in the background by a non-interactive shell (`scripts/run &` in another
# script, nohup, some terminals' launchers) comes with SIGINT ignored, and bash can neither trap
# nor reset a signal that was ignored when it started: the script would then go on after a SIGINT
# and leave everything running. restore_interrupt starts the script once more with SIGINT and
# SIGQUIT back at their defaults, so that SIGINT and SIGTERM stop it alike.

restore_interrupt() {
  if [ "${KIVO_INTERRUPT_RESTORED:-}" != "$$" ] && [ "$(trap -p INT)" = "trap -- '' SIGINT" ]; then
    export KIVO_INTERRUPT_RESTORED=$$
    exec env --default-signal=INT,QUIT "$BASH" "$0" "$@"
  fi
  unset KIVO_INTERRUPT_RESTORED
}

pids=()
names=()
stopping=0

remember() {
  pids+=("$1")
  names+=("$2")
}

# Each process was started in a session of its own (setsid), so that Ctrl-C reaches only the
# script, which then stops them in order: the program first (its own exit road), the services and
# the display last. SIGTERM first, SIGKILL after 10 seconds.
stop_all() {
  # "return 0", not "return": a bare return in a trap handler returns the status of the command
  # before the trap (the "exit 143" of the TERM trap), which under "set -e" ends the EXIT trap
  # that called it before it can clean up after the processes.
  [ "$stopping" = 1 ] && return 0
  stopping=1
  trap - INT TERM
  # Its output may go to a reader that is gone (`scripts/run | tee log`, whose tee the same Ctrl-C
  # ended): a line written there must not end the script by SIGPIPE before it has stopped
  # everything. Ignored only now, so that nothing it started inherits the ignored signal.
  trap '' PIPE
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]}
    kill -0 "$pid" 2>/dev/null || continue
    printf '%s: stopping %s (process %s)\n' "${0##*/}" "${names[$i]}" "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
}

trap 'stop_all' EXIT
trap 'trap "" PIPE; echo 2>/dev/null || true; stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
