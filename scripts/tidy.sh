#!/usr/bin/env bash
# Runs clang-tidy 14 with the checks of .clang-tidy over the C++ sources of src/ and tools/ (or the
# files given as arguments) and fails when it reports anything. A tool for developers, not part of
# the tests. Slow (the headers are parsed again for each file): one file at a time unless TIDY_JOBS
# says otherwise. The compile commands come from a configured, not built, tree in build/tidy; no
# source includes a generated file, and generated sources are not checked.
#
#   scripts/tidy.sh                      every tracked .cpp file of src/ and tools/
#   scripts/tidy.sh src/nx/nx.cpp ...    only these
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

tidy=clang-tidy-14
command -v "$tidy" >/dev/null 2>&1 || { echo "tidy: $tidy missing: run scripts/setup.sh" >&2; exit 1; }

build=build/tidy
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DRIVO_BUILD_TESTS=OFF >/dev/null

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'tools/*.cpp')
fi

# -Wno-error=restrict is a g++ option clang does not know; compiler warnings are the build's
# business, so clang-tidy reports only the checks of .clang-tidy.
root_re="$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')"
args=(-p "$build" -quiet --warnings-as-errors='*' "-header-filter=^$root_re/(src|tools)/"
      --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error)

start=$SECONDS
# One clang-tidy per file; its "N warnings generated" count (of all headers) is noise.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "${TIDY_JOBS:-1}" "$tidy" "${args[@]}" 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2) &&
  status=0 || status=$?
echo "tidy: ${#files[@]} files in $((SECONDS - start)) s: $([ "$status" -eq 0 ] && echo clean || echo 'findings above')"
exit "$status"
