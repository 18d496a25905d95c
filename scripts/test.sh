#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the main build's, then the threaded
# suites built with ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build"
bash "$here/scripts/install-deps.sh" "$build"
# The ThreadSanitizer tree builds on a quarter of the processors beside the main build and its
# tests, which leave processors idle while they wait on devices and windows.
processors=$(nproc)
mkdir -p "$build/tsan"
# In a process group of its own, so that a failed main run stops all of it.
setsid -w bash "$here/tests/tsan/run.sh" --build "$build/tsan" --jobs $((processors > 4 ? processors / 4 : 1)) --build-only \
  >"$build/tsan/background.log" 2>&1 &
tsan_build=$!
trap 'kill -- -"$tsan_build" 2>/dev/null || true' EXIT
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$processors"
# Window tests want a fixed locale and zone.
export LANG=en_US.UTF-8 TZ=UTC
# Every kill point of every claim flow, and the detector's whole equivalence corpus, are more
# test time than one run affords: samples sized to the processors, by a seed said here so a
# failure can be run again with it (`ctest -L faults` or `-L detector` alone runs the whole).
export FAULTS_SEED="${FAULTS_SEED:-$(date +%s)}"
export DETECTOR_SEED="${DETECTOR_SEED:-$FAULTS_SEED}"
echo "faults: kill points sampled with FAULTS_SEED=$FAULTS_SEED on $processors processors"
echo "detector: equivalence corpus sampled with DETECTOR_SEED=$DETECTOR_SEED on $processors processors"
status=0
# Every test command runs under the guard: it fails the run when a process a test started is
# still running afterwards (ending it), or when an adb client call was not pointed at a test's
# own server. An adb server the contributor started before is left alone and never reached.
guard=(/usr/bin/python3 "$here/tests/support/suite_guard.py" --)
# The tsan label is the ThreadSanitizer run, started below on its own.
"${guard[@]}" ctest --test-dir "$build" --output-on-failure -j "$processors" --timeout 600 -LE tsan || status=1
tsan_status=0
wait "$tsan_build" || tsan_status=$?
trap - EXIT
if ((tsan_status)); then
  cat "$build/tsan/background.log" >&2
  exit 1
fi
"${guard[@]}" bash "$here/tests/tsan/run.sh" --build "$build/tsan" --jobs "$processors" || status=1
exit "$status"
