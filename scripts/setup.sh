#!/usr/bin/env bash
# Installs what the build, the run and the tests need, and the Debian packages given as
# arguments: Debian packages (apt-get update only when something is missing) and the front-end
# packages pinned in package-lock.json.
# Idempotent and quiet when everything is in place. Run it as root, or as a user who may use
# sudo: packages are then installed through sudo and everything else runs as that user.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git ca-certificates curl procps openssl
  libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libcpp-httplib-dev libbrotli-dev zlib1g-dev
  libzip-dev libturbojpeg0-dev libjpeg62-turbo-dev ffmpeg zip unzip
  libkainjow-mustache-dev libhowardhinnant-date-dev tzdata libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-tidy-14
  chromium fonts-dejavu-core
)
# Further packages a caller needs (the Windows cross build its compiler and wine, the package
# check lintian).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm only serve the front-end files; any installed Node.js will do.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: run as root, or install sudo, to install packages" >&2; exit 1; }
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end packages at the versions of the lock file.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
