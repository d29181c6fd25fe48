#!/usr/bin/env bash
# Sets up, builds and runs Rivo in the foreground (stop it with Ctrl-C).
# Rivo's files live beside the executable: build/release/bin/etc/config.json and
# build/release/bin/var/. When no Nx server answers on the configured Nx port, the Nx server
# simulator is started on that port and Rivo logs in to it as its administrator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRIVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target rivo nxsim
bin="$(pwd)/$build/bin"
config="$bin/etc/config.json"
mkdir -p "$bin/etc" "$bin/var"
[ -f "$config" ] || echo '{}' >"$config"

# Reads or sets one key of config.json, keeping every other key.
config_get() { node -e 'const c=require(process.argv[1]); process.stdout.write(String(c[process.argv[2]] ?? ""))' "$config" "$1"; }
config_set() {
  node -e 'const fs=require("fs"); const [f,k,v]=process.argv.slice(1); const c=JSON.parse(fs.readFileSync(f,"utf8")); c[k]=v; fs.writeFileSync(f, JSON.stringify(c,null,2))' "$config" "$1" "$2"
}

nxport="$(config_get NxPort)"
nxport="${nxport:-7001}"
if curl -sk --max-time 3 -o /dev/null "https://127.0.0.1:$nxport/"; then
  echo "run: using the Nx server on port $nxport"
  exec "$bin/rivo"
fi

echo "run: no Nx server answers on port $nxport; starting the Nx server simulator there"
mkdir -p "$bin/var/nxsim-storage"
"$bin/nxsim" --port "$nxport" --storage-dir "$bin/var/nxsim-storage" >/dev/null 2>"$bin/var/nxsim.log" </dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  curl -sk --max-time 1 -o /dev/null "https://127.0.0.1:$nxport/" && break
  kill -0 "$sim" 2>/dev/null || { echo "run: the simulator did not start:" >&2; cat "$bin/var/nxsim.log" >&2; exit 1; }
  sleep 0.1
done
# The simulator's administrator; Rivo moves the password into its encrypted store at start.
[ -n "$(config_get Username)" ] || config_set Username admin
[ -n "$(config_get Password)" ] || config_set Password Sim-Admin-1

# Rivo logs to the terminal as usual; a copy tells the address it serves on.
runlog="$bin/var/run.log"
: >"$runlog"
"$bin/rivo" > >(tee "$runlog") 2>&1 &
rivo=$!
trap 'kill "$rivo" 2>/dev/null || true; wait "$rivo" 2>/dev/null || true; kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
trap 'kill -TERM "$rivo" 2>/dev/null || true' INT TERM
address=""
for _ in $(seq 1 100); do
  address="$(sed -n 's/.*msg="Server starting" address=\(http:[^ ]*\).*/\1/p' "$runlog" | tail -1)"
  [ -n "$address" ] && curl -s --max-time 1 -o /dev/null "$address/memory-stats" && break
  kill -0 "$rivo" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$rivo" 2>/dev/null && [ -n "$address" ]; then
  cat <<EOT

------------------------------------------------------------------------------------------
 Rivo is running against the Nx server simulator.
   Open        ${address/0.0.0.0/127.0.0.1}/
   Log in as   admin / Sim-Admin-1   (the simulator's administrator; "operator" / Sim-User-1
               is a plain user)
 To use a real Nx server instead: stop with Ctrl-C, and either start that server on port
 $nxport, or set "NxPort", "Username" and "Password" in
   $config
 (the password moves into Rivo's encrypted store at start), then run scripts/run.sh again.
------------------------------------------------------------------------------------------

EOT
fi
status=0
wait "$rivo" || status=$?
# A Ctrl-C interrupts the first wait; the second one waits for Rivo's graceful shutdown.
kill -0 "$rivo" 2>/dev/null && { wait "$rivo" || status=$?; }
exit "$status"
