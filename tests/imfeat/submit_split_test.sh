#!/usr/bin/env bash
# imfeat submit splits the list once into task lists: every entry is in
# exactly one task's list, an output two entries share is refused once, there,
# even when the two fall to different tasks, and a task reads its own list
# alone: here the tasks run after the list is gone. sbatch is a stand-in that
# runs the array's tasks one after the other (a real cluster: slurm_test.sh,
# slurm_pack_test.sh).
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}"
work=$(mktemp -d /tmp/imfeat-split.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$work/img" "$work/bin"
for i in 1 2 3 4 5 6 7; do "$MAKE_TEST_IMAGE" "$work/img/im$i.png" 60 50 1 8 "$i" || fail images; done
# Entry 6 (task 2 of 3) is entry 1 again under another spelling: refused.
printf 'im1.png\nim2.png\n# a comment\nim3.png\nim4.png\nim5.png\n./im1.png\nim6.png\nim7.png\nmissing.png\n' \
  > "$work/img/list.txt"
cat > "$work/bin/sbatch" <<'SH'
#!/usr/bin/env bash
# Stand-in for sbatch: moves the list away, then runs each array task.
array=; args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --array=*) array=${1#--array=} ;;
    --*) ;;
    *) args=("$@"); break ;;
  esac
  shift
done
mv "$LIST" "$LIST.gone"
echo "4242"
exec 1>&2
last=${array#0-}
for i in $(seq 0 "$last"); do
  SLURM_ARRAY_TASK_ID=$i SLURM_ARRAY_TASK_COUNT=$((last + 1)) SLURM_ARRAY_TASK_MIN=0 sh "${args[@]}"
done
exit 0
SH
chmod +x "$work/bin/sbatch"
export LIST=$work/img/list.txt
PATH="$work/bin:$PATH" "$IMFEAT" submit --array 3 -- --command tamrisk --images "$LIST" \
  --out "$work/out" --no-progress --pack --pack-size 2 > "$work/submit.log" 2>&1 ||
  { cat "$work/submit.log"; fail "submit"; }
[ -e "$LIST.gone" ] && [ ! -e "$LIST" ] || fail "the stand-in did not move the list away"
mv "$LIST.gone" "$LIST"
grep -q "submitted job 4242" "$work/submit.log" || { cat "$work/submit.log"; fail "no job"; }

# Every entry in exactly one task list, in its task (index mod 3), in order.
cat "$work"/out/_imfeat/tasks/task-*-of-3.tsv | grep -v '^#' | cut -f1 | sort -n | tr '\n' ' ' > "$work/indexes"
[ "$(cat "$work/indexes")" = "0 1 2 3 4 5 6 7 8 " ] || fail "the task lists do not cover the entries once: $(cat "$work/indexes")"
for i in 0 1 2; do
  grep -v '^#' "$work/out/_imfeat/tasks/task-$i-of-3.tsv" | cut -f1 | awk -v i=$i '$1 % 3 != i { bad = 1 } END { exit bad }' ||
    fail "task $i holds another task's entry"
done
grep -q "^5	7	./im1.png	.*	its output im1.png.mat is that of list entry 1 (im1.png)$" \
  "$work/out/_imfeat/tasks/task-2-of-3.tsv" || { cat "$work/out/_imfeat/tasks/task-2-of-3.tsv"; fail "the shared output was not refused"; }

"$IMFEAT" status "$work/out" > "$work/status.txt"
grep -qx "all 9 images: 7 done, 2 failed, 0 pending" "$work/status.txt" || { cat "$work/status.txt" "$work/submit.log"; fail "status"; }
grep -q "^failed	./im1.png	its output im1.png.mat is that of list entry 1" "$work/status.txt" || fail "the refusal is not a failure"
[ "$(ls "$work/out/_packs" | wc -l)" -eq 5 ] || { ls "$work/out/_packs"; fail "containers: 2 + 2 + 1 expected"; }

# A task list that is not the task's own is refused.
cp "$work/out/_imfeat/tasks/task-0-of-3.tsv" "$work/out/_imfeat/tasks/task-1-of-3.tsv"
"$IMFEAT" run --command tamrisk --images "$LIST" --out "$work/out" --shard 1/3 \
  --task-lists "$work/out/_imfeat/tasks" > "$work/wrong.log" 2>&1
[ $? -eq 2 ] && grep -q "is not the task list of shard 1/3" "$work/wrong.log" || { cat "$work/wrong.log"; fail "a wrong task list was taken"; }
echo "PASS"
