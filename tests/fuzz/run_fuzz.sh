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
#
# The commands run on one worker thread (IMFEAT_NUM_THREADS=1, unless the
# caller sets it): that is 12 to 50 times as many executions per second, and
# the threaded paths are covered by the corpus replay and the thread tests.
#
# Exits non-zero when a target is missing, its fuzzer exits with a failure,
# or it leaves a finding.
set -uo pipefail

build=$1; runs=$2; seconds=$3; shift 3
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(velkor brenvold tamrisk Quorvane drimmel drimmel_windows imfeat_decode)

# Sanitizer reports end the run; huge requests come back as null allocations
# (so the commands' out-of-memory paths run) instead of reports.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export IMFEAT_NUM_THREADS=${IMFEAT_NUM_THREADS:-1}

status=0
declare -A pid_of rc_of
for t in "${targets[@]}"; do
  work=$build/fuzz/$t
  exe=$build/tests/fuzz/fuzz_$t
  if [ ! -x "$exe" ]; then
    echo "run_fuzz.sh: no fuzz target $exe (build it with make fuzz)" >&2
    rc_of[$t]=missing; status=1; continue
  fi
  mkdir -p "$work/corpus" "$work/findings"
  rm -f "$work/log"
  cp -n "$here/corpus/$t/"* "$work/corpus/" 2>/dev/null
  # -timeout: seconds per execution; a slower call is a finding. Image files
  # need more room than argument lists.
  max_len=512
  [ "$t" = imfeat_decode ] && max_len=4096
  "$exe" -runs="$runs" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=6144 -malloc_limit_mb=6144 -max_len=$max_len -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" \
    >"$work/log" 2>&1 &
  pid_of[$t]=$!
done
for t in "${!pid_of[@]}"; do
  wait "${pid_of[$t]}"; rc_of[$t]=$?
done

printf '%-16s %12s %8s %8s %10s %9s %7s\n' target executions exec/s edges features findings status
for t in "${targets[@]}"; do
  work=$build/fuzz/$t
  if [ "${rc_of[$t]}" = missing ]; then
    printf '%-16s %12s %8s %8s %10s %9s %7s\n' "$t" - - - - - missing
    continue
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | tail -1 | awk '{print $2}')
  last=$(grep -E '^#[0-9]+' "$work/log" | grep -E 'cov: ' | tail -1)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/log" | tail -1 | awk '{print $2}')
  found=$(find "$work/findings" -type f \( -name "crash-*" -o -name "leak-*" -o -name "timeout-*" -o -name "oom-*" \) | wc -l)
  # A fuzzer that failed, left a finding or never reported its executions
  # (it did not start, or died before its final statistics) fails the run.
  [ "$found" -ne 0 ] && status=1
  [ "${rc_of[$t]}" -ne 0 ] && status=1
  [ -z "$execs" ] && status=1
  printf '%-16s %12s %8s %8s %10s %9s %7s\n' "$t" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$found" "${rc_of[$t]}"
  [ "${rc_of[$t]}" -ne 0 ] && sed -n '/ERROR\|==[0-9]*==/p' "$work/log" | head -5 | sed 's/^/    /'
  find "$work/findings" -type f \( -name "crash-*" -o -name "leak-*" -o -name "timeout-*" -o -name "oom-*" \) | sed 's/^/    /'
done
exit $status
