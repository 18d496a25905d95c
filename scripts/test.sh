#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the main build's, then the threaded
# suites built with ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build"
bash "$here/scripts/install-deps.sh" "$build"
# The ThreadSanitizer tree builds on three processors beside the main build and its tests,
# which leave processors idle while they wait on devices and windows; it is the longer build.
mkdir -p "$build/tsan"
# In a process group of its own, so that a failed main run stops all of it.
setsid -w bash "$here/tests/tsan/run.sh" --build "$build/tsan" --jobs 3 --build-only >"$build/tsan/background.log" 2>&1 &
tsan_build=$!
trap 'kill -- -"$tsan_build" 2>/dev/null || true' EXIT
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
# Window tests want a fixed locale and zone.
export LANG=en_US.UTF-8 TZ=UTC
# Every kill point of every claim flow is more test time than one run affords: a sample, by a
# seed said here so a failure can be run again with it.
export FAULTS_SEED="${FAULTS_SEED:-$(date +%s)}"
echo "faults: kill points sampled with FAULTS_SEED=$FAULTS_SEED"
status=0
# The tsan label is the ThreadSanitizer run, started below on its own.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 -LE tsan || status=1
tsan_status=0
wait "$tsan_build" || tsan_status=$?
trap - EXIT
if ((tsan_status)); then
  cat "$build/tsan/background.log" >&2
  exit 1
fi
bash "$here/tests/tsan/run.sh" --build "$build/tsan" --jobs "$(nproc)" || status=1
exit "$status"
