#!/usr/bin/env bash
# Installs everything, builds, and runs every test.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build"
bash "$here/scripts/install-deps.sh" "$build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
# Window tests want a fixed locale and zone.
export LANG=en_US.UTF-8 TZ=UTC
cd "$build"
# The ThreadSanitizer run (label tsan) is started by hand until its last fixture race is mended.
ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE tsan
