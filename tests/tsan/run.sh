#!/usr/bin/env bash
# Builds the program's own tree with ThreadSanitizer (MAVRIKON_TSAN) in its own folder, with
# only the threaded suites, and runs their GoogleTest cases. Fails when any process the run
# starts (test programs and the programs they start in turn) reports a race. Usage:
#   bash tests/tsan/run.sh [--build DIR] [--jobs N] [--build-only] [ctest arguments ...]
# --build-only builds the tree (and lists its tests) without running them, so the build can
# go on beside other work; a later call without it finds the tree built and runs the suites.
# The window tests in Python are left to the normal build: the web view's own processes are
# not instrumented, and every GoogleTest name has a dot where theirs have none.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/tsan"
jobs=0
build_only=0
extra=()
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    *) extra+=("$1"); shift ;;
  esac
done
((jobs > 0)) || jobs=$(nproc)

mkdir -p "$build"
bash "$root/scripts/install-deps.sh" "$build" >"$build/deps.log" 2>&1 || { cat "$build/deps.log" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAVRIKON_TSAN=ON \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }

# Every report, from every process, lands here as report.PID; the build's test listing runs the
# test programs too.
reports="$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$here/suppressions.txt log_path=$reports/report second_deadlock_stack=1 history_size=4"
export LANG=en_US.UTF-8 TZ=UTC
status=0
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { tail -n 60 "$build/build.log" >&2; status=1; }
if ((build_only && status == 0)); then
  echo "tsan: built"
  exit 0
fi
((status)) || ctest --test-dir "$build" -R '\.' --output-on-failure -j "$jobs" --timeout 600 "${extra[@]}" || status=1
shopt -s nullglob
found=("$reports"/report.*)
if ((${#found[@]})); then
  echo "tsan: ${#found[@]} process(es) reported a race:" >&2
  cat "${found[@]}" >&2
  exit 1
fi
((status == 0)) || { echo "tsan: a test failed" >&2; exit 1; }
echo "tsan: no race reported"
