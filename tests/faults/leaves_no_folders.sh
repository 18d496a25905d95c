#!/usr/bin/env bash
# Runs a test program with a temporary directory of its own and fails when anything is left in
# it once the program has exited: the fixtures it makes once per process and the lives it forks,
# killed ones too, keep their folders where they are removed. Usage: leaves_no_folders.sh PROGRAM [ARG ...]
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$tmp.out"' EXIT
# Every kill point, whatever sample the run was asked for: the one named must run.
TMPDIR=$tmp env -u FAULTS_SEED "$@" | tee "$tmp.out"
ran=$(grep -c '^\[       OK \]' "$tmp.out" || true)
rm -f "$tmp.out"
((ran > 0)) || { echo "no test ran" >&2; exit 1; }
left=$(find "$tmp" -mindepth 1 -maxdepth 1)
if [ -n "$left" ]; then
  echo "left behind in the temporary directory:" >&2
  for d in $left; do echo "  $d: $(ls "$d" | head -4 | tr '\n' ' ')" >&2; done
  exit 1
fi
echo "nothing left behind"
