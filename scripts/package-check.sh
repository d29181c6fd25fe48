#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine as an administrator would (non-
# interactively, with the Nx credentials handed over in the environment), checks it and removes
# and purges it again: the configuration seeded, the password moved into the encrypted store at
# the first start, the service enabled, Rivo answering on its port, and nothing left behind.
# It changes this machine while it runs (a package, an account, /etc/rivo, /var/lib/rivo), so it
# is not part of the test command. Where systemd does not run (a container), the service's
# command is started as its unit would start it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"
if dpkg-query -W -f='${Status}' rivo 2>/dev/null | grep -q "install ok"; then
  echo "package-check: rivo is installed on this machine already; not touching it" >&2
  exit 1
fi

scripts/setup.sh lintian
scripts/package.sh
deb="$(ls build/release/rivo_*.deb)"
echo "== lintian"
lintian --info "$deb" || true

port=18089
secret="Check-Secret-$RANDOM$RANDOM"
log="$(mktemp)"
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}

echo "== install"
DEBIAN_FRONTEND=noninteractive RIVO_NX_USER=admin RIVO_NX_PASSWORD="$secret" RIVO_NX_PORT=7001 RIVO_PORT=$port \
  apt-get install -y -qq "./$deb" | tee "$log.install"
check "the recipe names Rivo's port" "grep -q 'URL: http://127.0.0.1:$port' '$log.install'"
check "config.json seeded with the credentials" "grep -q '\"Username\":\"admin\"' /etc/rivo/config.json"
check "config.json readable by the service account only" '[ "$(stat -c %U:%a /etc/rivo/config.json)" = rivo:600 ]'
check "the service account exists" 'getent passwd rivo >/dev/null'
check "the service is enabled" '[ -L /etc/systemd/system/multi-user.target.wants/rivo.service ]'
check "systemd-analyze verifies the unit" 'systemd-analyze verify --man=no /lib/systemd/system/rivo.service'

pid=
if [ -d /run/systemd/system ]; then
  check "the service runs" 'systemctl is-active --quiet rivo'
else
  exec_start="$(sed -n 's/^ExecStart="\(.*\)"$/\1/p' /lib/systemd/system/rivo.service)"
  workdir="$(sed -n 's/^WorkingDirectory=//p' /lib/systemd/system/rivo.service)"
  user="$(sed -n 's/^User=//p' /lib/systemd/system/rivo.service)"
  (cd "$workdir" && exec runuser -u "$user" -- "$exec_start") >"$log" 2>&1 &
  pid=$!
fi
answered=0
for _ in $(seq 1 100); do
  if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/status.html"; then answered=1; break; fi
  sleep 0.2
done
check "Rivo answers on port $port" '[ $answered = 1 ]'
check "the password is gone from config.json" "! grep -q '$secret' /etc/rivo/config.json"
check "the password is in the settings store, encrypted" \
  "[ -n \"\$(sqlite3 /var/lib/rivo/vavozaz.db \"SELECT value FROM settings WHERE key='Password'\")\" ] && ! grep -aq '$secret' /var/lib/rivo/vavozaz.db"
[ -z "$pid" ] || check "the password is in no log line" "! grep -q '$secret' '$log'"
check "the database belongs to the service account" '[ "$(stat -c %U /var/lib/rivo/vavozaz.db)" = rivo ]'
if [ -n "$pid" ]; then kill -TERM "$pid"; wait "$pid" || true; fi

echo "== remove"
apt-get remove -y -qq rivo >/dev/null
check "the program is gone" '[ ! -e /usr/lib/rivo ]'
check "the configuration stays until purge" '[ -f /etc/rivo/config.json ]'
echo "== purge"
apt-get purge -y -qq rivo >/dev/null
check "nothing is left: folders" '[ ! -e /etc/rivo ] && [ ! -e /var/lib/rivo ] && [ ! -e /lib/systemd/system/rivo.service ]'
check "nothing is left: account" '! getent passwd rivo >/dev/null && ! getent group rivo >/dev/null'
check "nothing is left: service links" \
  '[ -z "$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked -name "rivo*" 2>/dev/null)" ]'
check "nothing is left: package" '! dpkg-query -W rivo >/dev/null 2>&1'
rm -f "$log" "$log.install"
[ "$failed" = 0 ] && echo "package-check: all checks passed"
exit "$failed"
