#!/usr/bin/env bash
# imfeat submit on a private single-node Slurm cluster started here: a 4-task
# array over 40 images plus a corrupt and a missing file, submitted with a
# size limit on the files of the output folder (cut_write.c, passed on to the
# tasks in their environment) that one image's output exceeds: task 2 is
# killed inside that write. The array
# submitted again without the limit finishes: every image done once, the two
# bad files are failures, no file is left but the outputs, and every file is
# the one a local run writes. Fails (never skips) when the cluster cannot
# start.
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}" "${SLURM_HARNESS:?}" "${CUT_WRITE_LIB:?}"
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

# Task 2 has the list entries k with k mod 4 = 2: im03, im07, im11, ... im39.
# im07 is large: its output (over 1.4 MB) exceeds the limit, the others'
# (under 200 kB) do not.
n=40 limit=1000000
img=$dir/img
mkdir -p "$img" "$dir/out"
out=$(cd "$dir/out" && pwd -P)
for i in $(seq -w 1 $n); do
  side=64
  [ "$i" = 07 ] && side=160
  "$MAKE_TEST_IMAGE" "$img/im$i.png" $side $side 1 8 "$i" || fail "images"
done
head -c 500 "$img/im01.png" > "$img/corrupt.png"
{ ls "$img" | grep '^im'; echo corrupt.png; echo missing.png; } > "$img/list.txt"
run_args=(--command tamrisk --opt skip_orientation=0 --images "$img/list.txt" --out "$out")
output_of() { compgen -G "$out/${1%.png}.*mat" | head -1; }

bash "$SLURM_HARNESS" start "$dir" || fail "the Slurm cluster did not start (reason above)"
# shellcheck disable=SC1091
source "$dir/env.sh"
export IMFEAT_NUM_THREADS=1

LD_PRELOAD=$CUT_WRITE_LIB CUT_WRITE_DIR=$out CUT_WRITE_BYTES=$limit CUT_WRITE_MODE=kill \
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
  "$IMFEAT" submit --array 4 --cpus-per-task 1 --time 00:10:00 --wait -- "${run_args[@]}" \
  > "$dir/submit1.log" 2>&1
rc=$?
[ $rc -eq 1 ] || { cat "$dir/submit1.log"; fail "first submit --wait: exit status $rc, expected 1"; }
grep -q '^imfeat: submitted job [0-9]*:' "$dir/submit1.log" || { cat "$dir/submit1.log"; fail "no job id printed"; }
[ -f "$out/_imfeat/job.sh" ] || fail "no batch script in out/_imfeat"
[ -n "$(output_of im03.png)" ] || fail "task 2 did not write im03 before the large image"
[ -z "$(output_of im07.png)" ] || fail "a write cut off inside left a file under im07's output name"
"$IMFEAT" status "$out" > "$dir/status1.log"
grep -qx "shard 2/4: 1 done, 0 failed, 9 pending" "$dir/status1.log" ||
  { cat "$dir/status1.log"; fail "task 2 was not stopped at im07"; }
grep -qx "shard 0/4: 10 done, 1 failed, 0 pending" "$dir/status1.log" || { cat "$dir/status1.log"; fail "shard 0 after the first job"; }

"$IMFEAT" submit --array 4 --wait -- "${run_args[@]}" > "$dir/submit2.log" 2>&1
rc=$?
[ $rc -eq 1 ] || { cat "$dir/submit2.log"; fail "submit --wait exit status $rc, expected 1 (two failed)"; }
grep -q "^imfeat: job [0-9]* has ended: 2 images failed (see $out/_imfeat/failures-\*.tsv)$" "$dir/submit2.log" ||
  { cat "$dir/submit2.log"; fail "submit --wait does not say how many images failed"; }
grep -qx "all 42 images: 40 done, 2 failed, 0 pending" "$dir/submit2.log" || { cat "$dir/submit2.log"; fail "status after --wait"; }
grep -q "^failed	corrupt.png	truncated PNG" "$dir/submit2.log" || fail "corrupt.png not listed with its reason"
grep -q "^failed	missing.png	cannot open" "$dir/submit2.log" || fail "missing.png not listed with its reason"
job2=$(sed -n 's/^imfeat: submitted job \([0-9]*\):.*/\1/p' "$dir/submit2.log")
grep -q "11 images: 0 done, 10 skipped, 1 failed" "$out/_imfeat/slurm-${job2}_0.out" || fail "the second job redid shard 0"
grep -q "10 images: 9 done, 1 skipped, 0 failed" "$out/_imfeat/slurm-${job2}_2.out" ||
  fail "the second job did not do exactly task 2's missing images"
extra=$(cd "$out" && find . -path ./_imfeat -prune -o ! -type d ! -name 'im[0-9][0-9].*mat' -print)
[ -z "$extra" ] || fail "left in the output folder: $extra"

# The same files as a local run writes (that one is checked against Octave).
IMFEAT_NUM_THREADS=4 "$IMFEAT" run --no-progress "${run_args[@]/#$out/$dir/local}" > /dev/null 2>&1
for f in "$dir"/local/im*mat; do
  cmp -s "$f" "$out/${f##*/}" || fail "${f##*/} differs from a local run"
done
[ "$(ls "$dir"/local/im*mat | wc -l)" -eq $n ] || fail "local run"
echo "array of 4, task 2 killed inside a write, resubmitted: all $n done once"
