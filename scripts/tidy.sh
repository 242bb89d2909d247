#!/usr/bin/env bash
# clang-tidy over the given sources, one at a time per CPU this run may use, with a line
# for each file as it is done; a file with findings prints them in full and fails the run.
#   scripts/tidy.sh BUILD_DIR FILE...
set -uo pipefail
build=$1
shift
total=$#
check() {
  local output status
  output=$(clang-tidy -p "$build" --quiet --warnings-as-errors='*' "$1" 2>&1)
  status=$?
  if ((status != 0)); then
    printf 'clang-tidy: %s has findings:\n' "$1"
    grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings' <<< "$output"
    return 255 # xargs stops at once
  fi
  echo "clang-tidy: $1 clean"
}
export -f check
export build
printf '%s\n' "$@" | xargs -P "$(nproc)" -I {} bash -c 'check "$1"' _ {} || {
  echo "clang-tidy: findings above"
  exit 1
}
echo "clang-tidy: $total files clean"
