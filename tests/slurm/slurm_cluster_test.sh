#!/usr/bin/env bash
# Starts a private Slurm cluster with tests/support/slurm_cluster.sh and checks
# that job arrays run with their task variables, that one task of an array can
# be cancelled while its siblings run on, and that stop ends the daemons and
# every job process. Fails (never skips) when the cluster cannot start.
# Usage: slurm_cluster_test.sh PATH/TO/slurm_cluster.sh
set -uo pipefail

harness=${1:?usage: $0 PATH/TO/slurm_cluster.sh}
dir=$(mktemp -d /tmp/imfeat-slurm.XXXXXX) || { echo "FAIL: no temporary folder" >&2; exit 1; }
out=$dir/out
mkdir -p "$out"
trap 'bash "$harness" stop "$dir"; rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*" >&2
  local f
  echo "---- files the jobs wrote ----" >&2
  ls -l "$out" >&2
  for f in "$out"/*.log; do
    [ -s "$f" ] && { echo "---- ${f##*/} ----" >&2; cat "$f" >&2; }
  done
  for f in slurmctld.log slurmd.log; do
    [ -s "$dir/$f" ] && { echo "---- $f ----" >&2; tail -n 20 "$dir/$f" >&2; }
  done
  exit 1
}

# "TASK STATE" per array task of job $1 (one line while the array is pending).
task_states() {
  scontrol -o show job "$1" 2>/dev/null |
    sed -n 's/.*ArrayTaskId=\([^ ]*\).*JobState=\([^ ]*\).*/\1 \2/p'
}

# Waits (at most $2 s) until every task of job $1 has ended.
wait_ended() {
  local job=$1 limit=$2 i states
  for ((i = 0; i < limit * 4; i++)); do
    states=$(task_states "$job")
    if [ -n "$states" ] &&
      ! grep -qvE ' (COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY)$' <<<"$states"; then
      return 0
    fi
    sleep 0.25
  done
  fail "job $job not ended after $limit s: $(tr '\n' ';' <<<"$states")"
}

# Waits (at most $1 s) until every file named after it exists.
wait_files() {
  local limit=$1 i f missing
  shift
  for ((i = 0; i < limit * 4; i++)); do
    missing=""
    for f in "$@"; do [ -e "$f" ] || missing="$missing $f"; done
    [ -z "$missing" ] && return 0
    sleep 0.25
  done
  fail "after $limit s still missing:$missing"
}

state_of() { task_states "$1" | awk -v t="$2" '$1 == t { print $2 }'; }

bash "$harness" start "$dir" || { echo "FAIL: the Slurm cluster did not start (reason above)" >&2; exit 1; }
# shellcheck disable=SC1091
source "$dir/env.sh"
export OUT=$out

# Each task writes its file, named by its index, with the array variables it saw.
cat >"$dir/record.sh" <<'EOF'
#!/bin/bash
echo "${SLURM_ARRAY_TASK_ID-unset} ${SLURM_ARRAY_TASK_COUNT-unset}" \
  "${SLURM_ARRAY_TASK_MIN-unset} ${SLURM_ARRAY_TASK_MAX-unset}" >"$OUT/task_$SLURM_ARRAY_TASK_ID"
EOF
job=$(sbatch --parsable --array=0-3 --output="$out/record_%a.log" "$dir/record.sh") ||
  fail "sbatch of the 4-task array failed"
wait_ended "$job" 60
for t in 0 1 2 3; do
  [ "$(cat "$out/task_$t" 2>/dev/null)" = "$t 4 0 3" ] ||
    fail "task $t wrote '$(cat "$out/task_$t" 2>/dev/null)', expected '$t 4 0 3'"
  [ "$(state_of "$job" $t)" = COMPLETED ] || fail "task $t ended $(state_of "$job" $t)"
done
[ "$(find "$out" -name 'task_*' | wc -l)" -eq 4 ] || fail "not exactly four task files: $(ls "$out")"

# Three long tasks; task 1 is cancelled, the others must run on. The signal
# reaches the task's sleep and its shell one after the other, in either order:
# a sleep that ends early is followed by the next one, so the shell cannot run
# to its end before its own TERM arrives.
cat >"$dir/long.sh" <<'EOF'
#!/bin/bash
trap 'echo TERM >"$OUT/term_$SLURM_ARRAY_TASK_ID"; exit 143' TERM
echo $$ >"$OUT/started_$SLURM_ARRAY_TASK_ID"
end=$((SECONDS + 120))
while [ $SECONDS -lt $end ]; do
  sleep 1 &
  wait $!
done
echo done >"$OUT/finished_$SLURM_ARRAY_TASK_ID"
EOF
long=$(sbatch --parsable --array=0-2 --output="$out/long_%a.log" "$dir/long.sh") ||
  fail "sbatch of the long array failed"
wait_files 60 "$out"/started_{0,1,2}
scancel "${long}_1" || fail "scancel ${long}_1 failed"
wait_files 30 "$out/term_1"
for ((i = 0; i < 120; i++)); do
  [ "$(state_of "$long" 1)" = CANCELLED ] && break
  sleep 0.25
done
[ "$(state_of "$long" 1)" = CANCELLED ] || fail "cancelled task ended $(state_of "$long" 1)"
for t in 0 2; do
  [ "$(state_of "$long" $t)" = RUNNING ] || fail "task $t of the long array is $(state_of "$long" $t)"
done
[ ! -e "$out/finished_1" ] || fail "the cancelled task ran to its end"
[ ! -e "$out/term_0" ] && [ ! -e "$out/term_2" ] || fail "scancel of task 1 signalled its siblings"

# stop ends the daemons it started and the job processes still running.
pids=$(awk '{ print $2 }' "$dir/pids")
job_pids="$(cat "$out/started_0") $(cat "$out/started_2")"
bash "$harness" stop "$dir" || fail "stop failed"
for p in $pids $job_pids; do
  if kill -0 "$p" 2>/dev/null && ! grep -q '^[^)]*) Z' "/proc/$p/stat" 2>/dev/null; then
    fail "process $p ($(tr '\0' ' ' <"/proc/$p/cmdline")) still runs after stop"
  fi
done
echo "slurm cluster test passed"
