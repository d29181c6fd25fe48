#!/usr/bin/env bash
# The fuzz targets run long: each for SECONDS (default 300), as many at a time as there are cores,
# keeping what they find in build/fuzz/corpus for the next run. Prints each target's runs.
# Usage: bench/fuzz/run.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
shift || true
exec fuzz/run.sh "$seconds" "$@"
