#!/usr/bin/env bash
# Builds the fuzz targets with clang into build/fuzz (or $RIVO_FUZZ_BUILD) and runs each for
# SECONDS (default 15), as many at a time as there are cores. Inputs found along the way are
# kept in <build>/corpus/<target> (the seeds in fuzz/corpus are only read); a crash fails the
# run and leaves its input in <build>/artifacts. Usage: fuzz/run.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(cron callback http auth config)
build=${RIVO_FUZZ_BUILD:-build/fuzz}

begin=$SECONDS
CXX=${RIVO_FUZZ_CXX:-clang++-14} cmake -S fuzz -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts" "$build/logs"
echo "fuzz: targets built in $((SECONDS - begin)) s"

run() {
    local name=$1 status=0
    mkdir -p "$build/corpus/$name"
    "$build/bin/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -print_final_stats=1 -dict="fuzz/dict/$name.dict" -artifact_prefix="$build/artifacts/$name-" \
        "$build/corpus/$name" "fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1 || status=$?
    echo "$status" >"$build/logs/$name.status"
}

report() {
    local name=$1 log="$build/logs/$1.log" status
    status=$(cat "$build/logs/$name.status")
    if [ "$status" -eq 0 ]; then
        local runs
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        echo "fuzz: $name: ${runs:-?} runs in ${seconds} s, no crash"
    else
        echo "fuzz: $name: FAILED (exit $status), log $log:"
        tail -n 60 "$log"
        return 1
    fi
}

start=$SECONDS
slots=$(nproc)
for name in "${targets[@]}"; do
    rm -f "$build/logs/$name.status"
    while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
    run "$name" &
done
wait
failed=0
for name in "${targets[@]}"; do
    report "$name" || failed=1
done
echo "fuzz: ${#targets[@]} targets in $((SECONDS - start)) s"
exit "$failed"
