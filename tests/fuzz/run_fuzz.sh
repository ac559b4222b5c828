#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build, all at once, each until it has made
# RUNS executions or SECONDS seconds have passed (0: no time limit), then
# prints per target: executions, coverage (edges and features), findings.
#
#   tests/fuzz/run_fuzz.sh BUILD_DIR RUNS SECONDS [TARGET ...]
#
# Each target works on BUILD_DIR/fuzz/<target>/corpus, seeded from the stored
# corpus tests/fuzz/corpus/<target>/; findings (crashing, leaking or slow
# inputs) go to BUILD_DIR/fuzz/<target>/findings/, the log to .../log.
set -uo pipefail

build=$1; runs=$2; seconds=$3; shift 3
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(velkor brenvold tamrisk Quorvane drimmel drimmel_windows imfeat_decode)

# Sanitizer reports end the run; huge requests come back as null allocations
# (so the commands' out-of-memory paths run) instead of reports.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
for t in "${targets[@]}"; do
  work=$build/fuzz/$t
  mkdir -p "$work/corpus" "$work/findings"
  cp -n "$here/corpus/$t/"* "$work/corpus/" 2>/dev/null
  # -timeout: seconds per execution; a slower call is a finding. Image files
  # need more room than argument lists.
  max_len=512
  [ "$t" = imfeat_decode ] && max_len=4096
  "$build/tests/fuzz/fuzz_$t" -runs="$runs" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=6144 -malloc_limit_mb=6144 -max_len=$max_len -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" \
    >"$work/log" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

printf '%-16s %12s %8s %8s %10s %9s\n' target executions exec/s edges features findings
status=0
for t in "${targets[@]}"; do
  work=$build/fuzz/$t
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | tail -1 | awk '{print $2}')
  last=$(grep -E '^#[0-9]+' "$work/log" | grep -E 'cov: ' | tail -1)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/log" | tail -1 | awk '{print $2}')
  found=$(find "$work/findings" -type f \( -name "crash-*" -o -name "leak-*" -o -name "timeout-*" -o -name "oom-*" \) | wc -l)
  [ "$found" -ne 0 ] && status=1
  printf '%-16s %12s %8s %8s %10s %9s\n' "$t" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$found"
  find "$work/findings" -type f \( -name "crash-*" -o -name "leak-*" -o -name "timeout-*" -o -name "oom-*" \) | sed 's/^/    /'
done
exit $status
