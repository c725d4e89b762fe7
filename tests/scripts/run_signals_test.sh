#!/usr/bin/env bash
# scripts/run's stop road (scripts/lib/processes.sh): started in the background by a script, as a
# launcher or `scripts/run &` in another script does, where SIGINT comes ignored, the run still
# stops on SIGINT as on SIGTERM, stops every process it started, newest first, and exits 130 or
# 143. Each case is bounded in time; whatever is left is killed by process id at the end.
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
leftover=()
cleanup() {
  local p
  for p in "${leftover[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A stand-in for scripts/run: two long-lived processes in sessions of their own, then a wait.
cat >"$tmp/runlike" <<SCRIPT
#!/usr/bin/env bash
set -euo pipefail
. "$repo/scripts/lib/processes.sh"
restore_interrupt "\$@"
setsid sleep 300 & remember \$! "the first"
setsid sleep 300 & remember \$! "the second"
printf '%s %s\n' "\${pids[@]}" >"\$1"
wait "\${pids[1]}"
SCRIPT
# The same without the restore: shows the condition the restore is there for.
sed '/restore_interrupt/d' "$tmp/runlike" >"$tmp/plain"
chmod +x "$tmp/runlike" "$tmp/plain"

# Waits (bounded, in tenths of a second) until the command succeeds.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
ignores_sigint() {
  local mask
  mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$1/status")
  [ $((0x$mask & 2)) -ne 0 ]
}

# Starts the script in the background, sends the signal once its children run, and checks how
# it ended. Arguments: script, signal, expected exit status ("" when it must go on running), and
# "gone" to send its output into a pipe whose reader is gone before the signal, as
# `scripts/run | tee log` after the Ctrl-C that ended tee too: the lines it writes while stopping
# must not end it before its processes are stopped.
run_case() {
  local script=$1 sig=$2 want=$3 output=${4:-file} pidfile="$tmp/pids.$RANDOM" out="$tmp/out.$RANDOM"
  local reader="" label="$1 $2${4:+ (output to a reader that is gone)}"
  if [ "$output" = gone ]; then
    mkfifo "$out"
    sleep 300 <"$out" &
    reader=$!
    leftover+=("$reader")
  fi
  "$tmp/$script" "$pidfile" >"$out" 2>&1 &
  local pid=$!
  leftover+=("$pid")
  if ! wait_for 200 test -s "$pidfile"; then
    fail "$label: its processes did not start"
    return
  fi
  local children
  read -r -a children <"$pidfile"
  leftover+=("${children[@]}")
  if [ "$script" = plain ] && ! ignores_sigint "$pid"; then
    fail "plain: a background script was expected to start with SIGINT ignored"
  fi
  if [ -n "$reader" ]; then
    kill -KILL "$reader"
    wait "$reader" 2>/dev/null
  fi
  kill "-$sig" "$pid"
  if [ -z "$want" ]; then
    sleep 1
    kill -0 "$pid" 2>/dev/null || fail "$label: expected to go on running"
    kill -TERM "$pid" 2>/dev/null
    wait_for 300 eval "! kill -0 $pid 2>/dev/null" || fail "$script: did not end on SIGTERM"
    wait "$pid" 2>/dev/null
    echo "ok: $script, SIG$sig: ignored, as a background script's SIGINT is"
    return
  fi
  if ! wait_for 300 eval "! kill -0 $pid 2>/dev/null"; then
    fail "$label: still running 30 s after the signal"
    return
  fi
  wait "$pid"
  local status=$? before=$failures
  [ "$status" = "$want" ] || fail "$label: exit status $status, expected $want"
  local c
  for c in "${children[@]}"; do
    kill -0 "$c" 2>/dev/null && fail "$label: process $c was left running"
  done
  if [ -n "$reader" ]; then
    [ "$failures" = "$before" ] && echo "ok: $label: exit $status, its processes stopped"
    return
  fi
  # Newest first.
  if ! grep -q "stopping the second (process ${children[1]})" "$out" ||
    ! grep -q "stopping the first (process ${children[0]})" "$out"; then
    fail "$label: no stopping lines: $(cat "$out")"
  elif [ "$(grep -n 'stopping the second' "$out" | cut -d: -f1)" -gt \
    "$(grep -n 'stopping the first' "$out" | cut -d: -f1)" ]; then
    fail "$label: stopped the first before the second"
  fi
  echo "ok: $script, SIG$sig: exit $status, its processes stopped"
}

run_case plain INT ""
run_case runlike INT 130
run_case runlike TERM 143
run_case runlike INT 130 gone
run_case runlike TERM 143 gone

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
