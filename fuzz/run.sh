#!/usr/bin/env bash
# Runs each fuzz target (built by fuzz/build.sh) over its seed corpus and then
# for a time of its own, at most TQ_FUZZ_PARALLEL (default 4) at once, and
# prints the executions per target. Exits non-zero when a target finds a
# crash or a broken property (the input is kept in build/fuzz/artifacts).
#   fuzz/run.sh [TARGET...]     default: every target
# TQ_FUZZ_SECONDS: seconds per target after the corpus (default 20);
# TQ_FUZZ_BUILD: where the targets are (default build/fuzz).
# New inputs go to build/fuzz/corpus/<target>; fuzz/corpus holds the seeds.
# Paths are absolute: some targets work in a scratch directory of their own.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${TQ_FUZZ_SECONDS:-20}
parallel=${TQ_FUZZ_PARALLEL:-4}
root=$(pwd)
bin=${TQ_FUZZ_BUILD:-$root/build/fuzz}
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
mkdir -p "$bin/artifacts" "$bin/logs"

max_len() {
  case $1 in
    floppy) echo 32768 ;;  # the whole image, control bytes at its end
    *) echo 8192 ;;
  esac
}

run_one() {
  local t=$1 log=$bin/logs/$1.log
  mkdir -p "$bin/corpus/$t"
  "$bin/fuzz_$t" "$bin/corpus/$t" "$root/fuzz/corpus/$t" -dict="$root/fuzz/dict/$t.dict" \
    -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$bin/artifacts/$t-" >"$log" 2>&1
  local rc=$?
  local execs
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  if ((rc == 0)); then
    echo "fuzz $t: ${execs:-?} executions in ${seconds} s, no finding"
  else
    echo "fuzz $t: FAILED (exit $rc) after ${execs:-?} executions; log $log:"
    grep -E -A12 'ERROR|PROPERTY FAILED|SUMMARY|Test unit written' "$log" | head -40
  fi
  return $rc
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "fuzz $t: not built ($bin/fuzz_$t)"; failed=1; continue; }
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || failed=1; done
  run_one "$t" &
done
while (($(jobs -rp | wc -l) > 0)); do wait -n || failed=1; done
exit $failed
