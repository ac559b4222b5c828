#!/usr/bin/env bash
# imfeat submit on a private single-node Slurm cluster started here: a 4-task
# array over 40 images plus a corrupt and a missing file, one task cancelled in
# mid-run, the array submitted again with --wait. Then every image is done
# once, the two bad files are failures, no temporary file is left, and every
# file is the one a local run writes. Fails (never skips) when the cluster
# cannot start.
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}" "${SLURM_HARNESS:?}"
dir=$(mktemp -d /tmp/imfeat-slurm.XXXXXX) || { echo "FAIL: no temporary folder"; exit 1; }
trap 'bash "$SLURM_HARNESS" stop "$dir"; rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*"
  for f in slurmctld.log slurmd.log; do
    [ -s "$dir/$f" ] && { echo "---- $f ----"; tail -n 15 "$dir/$f"; }
  done
  for f in "$dir"/out/_imfeat/slurm-*.out; do [ -s "$f" ] && { echo "---- $f ----"; tail -n 5 "$f"; }; done
  exit 1
}

n=40
img=$dir/img
mkdir -p "$img"
for i in $(seq -w 1 $n); do "$MAKE_TEST_IMAGE" "$img/im$i.png" 320 320 1 8 "$i" || fail "images"; done
head -c 500 "$img/im01.png" > "$img/corrupt.png"
{ ls "$img" | grep '^im'; echo corrupt.png; echo missing.png; } > "$img/list.txt"
run_args=(--command tamrisk --opt skip_orientation=0 --images "$img/list.txt" --out "$dir/out")

bash "$SLURM_HARNESS" start "$dir" || fail "the Slurm cluster did not start (reason above)"
# shellcheck disable=SC1091
source "$dir/env.sh"
export IMFEAT_NUM_THREADS=1

"$IMFEAT" submit --array 4 --cpus-per-task 1 --time 00:10:00 -- "${run_args[@]}" > "$dir/submit1.log" 2>&1 ||
  { cat "$dir/submit1.log"; fail "submit"; }
job=$(sed -n 's/^imfeat: submitted job \([0-9]*\):.*/\1/p' "$dir/submit1.log")
[ -n "$job" ] || { cat "$dir/submit1.log"; fail "no job id printed"; }
[ -f "$dir/out/_imfeat/job.sh" ] || fail "no batch script in out/_imfeat"

# Task 2 has the images k with k mod 4 = 2 (im03, im07, ...): cancel it once
# its first file is written.
for _ in $(seq 1 600); do
  [ -e "$dir/out/im03.png.mat" ] && break
  sleep 0.1
done
[ -e "$dir/out/im03.png.mat" ] || fail "task 2 wrote nothing in 60 s"
scancel "${job}_2" || fail "scancel"
for _ in $(seq 1 600); do
  [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break
  sleep 0.2
done
[ -z "$(squeue -h -j "$job")" ] || fail "job $job still queued after 120 s"
"$IMFEAT" status "$dir/out" > "$dir/status1.log"
pending=$(sed -n 's|^shard 2/4: .* \([0-9]*\) pending$|\1|p' "$dir/status1.log")
[ -n "$pending" ] && [ "$pending" -gt 0 ] || { cat "$dir/status1.log"; fail "task 2 was not cancelled in mid-run"; }
grep -qx "shard 0/4: 10 done, 1 failed, 0 pending" "$dir/status1.log" || { cat "$dir/status1.log"; fail "shard 0 after the first job"; }

"$IMFEAT" submit --array 4 --wait -- "${run_args[@]}" > "$dir/submit2.log" 2>&1
rc=$?
[ $rc -eq 1 ] || { cat "$dir/submit2.log"; fail "submit --wait exit status $rc, expected 1 (two failed)"; }
grep -qx "all 42 images: 40 done, 2 failed, 0 pending" "$dir/submit2.log" || { cat "$dir/submit2.log"; fail "status after --wait"; }
grep -q "^failed	corrupt.png	truncated PNG" "$dir/submit2.log" || fail "corrupt.png not listed with its reason"
grep -q "^failed	missing.png	cannot open" "$dir/submit2.log" || fail "missing.png not listed with its reason"
grep -q "11 images: 0 done, 10 skipped, 1 failed" "$dir"/out/_imfeat/slurm-*_0.out || fail "the second job redid shard 0"
[ -z "$(find "$dir/out" -name '.*imfeat-tmp*')" ] || fail "temporary files left"

# The same files as a local run writes (that one is checked against Octave).
IMFEAT_NUM_THREADS=4 "$IMFEAT" run --no-progress "${run_args[@]/#$dir\/out/$dir/local}" > /dev/null 2>&1
for f in "$dir"/local/im*.mat; do
  cmp -s "$f" "$dir/out/${f##*/}" || fail "${f##*/} differs from a local run"
done
[ "$(ls "$dir"/local/im*.mat | wc -l)" -eq $n ] || fail "local run"
echo "array of 4, task 2 cancelled with $pending images pending, resubmitted: all $n done once"
