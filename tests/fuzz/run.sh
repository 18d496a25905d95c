#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer (AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time from its seed corpus; fails when any target finds a crash,
# a sanitizer report or a broken property. Usage:
#   bash tests/fuzz/run.sh [--build DIR] [--seconds N] [--jobs N] [--build-only | --no-build] [TARGET ...]
# New inputs stay in a scratch folder; a crashing input is kept under DIR/findings/ and should
# be copied into tests/fuzz/corpus/TARGET/ together with the fix.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/fuzz"
seconds=15
jobs=$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))
targets=()
# The build and the runs are apart for the tests: how long the clang build takes is the
# machine's, how long the runs take is the campaign's own.
do_build=1
do_run=1
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-only) do_run=0; shift ;;
    --no-build) do_build=0; shift ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for f in "$here"/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

cc=$(command -v clang-19 || true)
cxx=$(command -v clang++-19 || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "fuzz: clang-19 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if ((do_build)); then
  cmake -S "$here/clang" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 1; }
  cmake --build "$build" -j "$(nproc)" >"$build.build.log" 2>&1 || { tail -n 60 "$build.build.log" >&2; exit 1; }
fi
((do_run)) || { echo "fuzz: targets built in $build"; exit 0; }
for name in "${targets[@]}"; do
  [ -x "$build/fuzz_$name" ] || { echo "fuzz: $build/fuzz_$name is not built" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
findings="$build/findings"
mkdir -p "$findings" "$scratch/home" "$scratch/tmp"

run_one() {
  local name=$1 work="$scratch/$1"
  mkdir -p "$work/corpus"
  # Nothing a target does may reach another program or host.
  env -i PATH=/usr/bin:/bin HOME="$scratch/home" TMPDIR="$scratch/tmp" LANG=C.UTF-8 \
    ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" "$work/corpus" "$here/corpus/$name" >"$work/log" 2>&1
  local status=$?
  local last execs cov
  last=$(grep -E '^#[0-9]+' "$work/log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  execs=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$work/log" | tail -n 1)
  if ((status == 0)); then
    printf '%-16s %10s exec/s  cov %-6s ok\n' "$name" "${execs:-?}" "${cov:-?}"
  else
    printf '%-16s %10s exec/s  cov %-6s FAILED (exit %d)\n' "$name" "${execs:-?}" "${cov:-?}" "$status"
    grep -E 'ERROR|SUMMARY|violated|runtime error|Test unit written' "$work/log" | head -n 20 | sed 's/^/    /'
    return 1
  fi
}
export -f run_one
export build here scratch findings seconds

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
failed=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} || failed=1
if ((failed)); then
  echo "fuzz: a target failed; its input is under $findings" >&2
  exit 1
fi
echo "fuzz: no crash"
