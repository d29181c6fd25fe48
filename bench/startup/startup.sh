#!/usr/bin/env bash
# Start-up benchmark: starts Rivo on an empty database in a fresh folder and reports the
# time from start to listening and the resident memory after 5 s idle.
# Targets: under 100 ms to listening, under 15 MiB resident.
# Usage: bench/startup/startup.sh [path/to/rivo]   (default: build/release/bin/rivo)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
exe="${1:-$root/build/release/bin/rivo}"
[ -x "$exe" ] || { echo "startup.sh: build the release first (scripts/run.sh builds it): $exe" >&2; exit 1; }

dir="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
cp "$exe" "$dir/rivo"
mkdir -p "$dir/etc"
port=$((20000 + RANDOM % 20000))
nxport=$((port + 1))  # nobody listens there: Nx requests fail at once
printf '{"Port": "%s", "NxPort": "%s"}\n' "$port" "$nxport" >"$dir/etc/config.json"

start=$(date +%s%N)
"$dir/rivo" >"$dir/out" 2>&1 &
pid=$!
until curl -s -o /dev/null "http://127.0.0.1:$port/memory-stats"; do
  kill -0 "$pid" 2>/dev/null || { echo "startup.sh: rivo exited:" >&2; cat "$dir/out" >&2; exit 1; }
  sleep 0.002
done
ready=$(date +%s%N)
sleep 5
rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
printf 'start to listening: %d ms (target < 100 ms)\n' $(((ready - start) / 1000000))
awk -v kb="$rss_kb" 'BEGIN { printf "resident after 5 s idle: %.1f MiB (target < 15 MiB)\n", kb / 1024 }'
