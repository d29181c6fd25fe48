#!/usr/bin/env bash
# Runs the Nx server simulator (tools/nxsim) for shell and browser tests.
#
#   scripts/nxsim.sh start [nxsim options]   start in the background on a free port with a temporary storage
#                                            folder; print the port on the first line; return once it answers
#   scripts/nxsim.sh stop PORT               stop the simulator started on PORT and remove its folder
#   scripts/nxsim.sh run [nxsim options] -- COMMAND [ARGS]
#                                            start, run COMMAND with NXSIM_PORT, NXSIM_URL, NXSIM_STORAGE and
#                                            NXSIM_SERVER_ID set, stop; exit with COMMAND's status
#
# nxsim options: --version X, --fixture FILE, --verbose (see tools/nxsim/README.md).
# The binary is $NXSIM_BIN, else the first of build*/bin/nxsim (newest first) under the repository.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

find_bin() {
  if [ -n "${NXSIM_BIN:-}" ]; then echo "$NXSIM_BIN"; return; fi
  local found
  found="$(ls -t "$root"/build*/bin/nxsim "$root"/build*/*/bin/nxsim "$root"/build*/tools/nxsim/nxsim 2>/dev/null | head -n 1 || true)"
  if [ -z "$found" ]; then
    echo "nxsim.sh: no nxsim binary found; build the project or set NXSIM_BIN" >&2
    exit 1
  fi
  echo "$found"
}

state_dir() { echo "${TMPDIR:-/tmp}/nxsim-run.$1"; }

start() {
  local bin dir port pid
  bin="$(find_bin)"
  dir="$(mktemp -d "${TMPDIR:-/tmp}/nxsim-start.XXXXXX")"
  mkdir -p "$dir/storage"
  "$bin" --port 0 --storage-dir "$dir/storage" "$@" >"$dir/out" 2>"$dir/log" </dev/null &
  pid=$!
  port=""
  for _ in $(seq 1 400); do
    port="$(head -n 1 "$dir/out" 2>/dev/null || true)"
    [ -n "$port" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "nxsim.sh: the simulator exited: $(tail -n 5 "$dir/log")" >&2
      rm -rf "$dir"
      exit 1
    fi
    sleep 0.05
  done
  if [ -z "$port" ]; then
    kill "$pid" 2>/dev/null || true
    echo "nxsim.sh: no port printed" >&2
    rm -rf "$dir"
    exit 1
  fi
  local final
  final="$(state_dir "$port")"
  rm -rf "$final"
  mv "$dir" "$final"
  echo "$pid" >"$final/pid"
  for _ in $(seq 1 200); do
    if curl -skf -o "$final/info.json" "https://127.0.0.1:$port/_sim/info"; then
      echo "$port"
      return 0
    fi
    sleep 0.05
  done
  stop "$port"
  echo "nxsim.sh: the simulator on port $port does not answer" >&2
  exit 1
}

stop() {
  local port="${1:?port}" dir pid
  dir="$(state_dir "$port")"
  [ -f "$dir/pid" ] || { echo "nxsim.sh: no simulator started on port $port" >&2; return 1; }
  pid="$(cat "$dir/pid")"
  kill -TERM "$pid" 2>/dev/null || true
  # Ended means gone or a zombie waiting for its reaper (the shell that started it has left).
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = "Z" ] && break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$dir"
}

cmd="${1:-}"
shift || true
case "$cmd" in
  start) start "$@" ;;
  stop) stop "$@" ;;
  run)
    opts=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || { echo "usage: nxsim.sh run [options] -- COMMAND [ARGS]" >&2; exit 2; }
    port="$(start "${opts[@]+"${opts[@]}"}")"
    dir="$(state_dir "$port")"
    export NXSIM_PORT="$port" NXSIM_URL="https://127.0.0.1:$port/" NXSIM_STORAGE="$dir/storage"
    NXSIM_SERVER_ID="$(sed -n 's/.*"serverId":"\([^"]*\)".*/\1/p' "$dir/info.json")"
    export NXSIM_SERVER_ID
    set +e
    "$@"
    status=$?
    set -e
    stop "$port"
    exit "$status"
    ;;
  *)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
