#!/usr/bin/env bash
# A bounded libFuzzer run that shows its latest status line every 10 s; on a finding
# (or any failure) the end of its log is printed and the run fails.
#   scripts/fuzz.sh FUZZER SECONDS LOG FUZZER_ARGUMENT...
set -uo pipefail
fuzzer=$1 seconds=$2 log=$3
shift 3
"$fuzzer" -max_total_time="$seconds" "$@" 2> "$log" &
pid=$!
while ! timeout 10 tail --pid="$pid" -f /dev/null; do
  echo "fuzz: $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
done
if ! wait "$pid"; then
  tail -n 60 "$log"
  exit 1
fi
tail -n 1 "$log"
