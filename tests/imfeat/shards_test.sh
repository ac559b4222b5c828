#!/usr/bin/env bash
# Which images a run takes and how many it works on at once: --shard i/n, the
# Slurm array variables (an offset first task, a task id without a count), an
# absolute path outside the list's folder (OUT/_abs/), status and its
# --pending list, an invalid IMFEAT_NUM_THREADS, the images in flight
# (in_flight.c counts them) under SLURM_CPUS_PER_TASK and IMFEAT_NUM_THREADS,
# and images over 2^20 pixels computed one at a time.
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}" "${IN_FLIGHT_LIB:?}"
work=$(mktemp -d /tmp/imfeat-shards.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
work=$(cd "$work" && pwd -P)
img=$work/img out=$work/out
mkdir -p "$img" "$work/far"
for i in 0 1 2 3 4 5 6 7 8; do "$MAKE_TEST_IMAGE" "$img/i$i.png" 12 12 1 8 "$i" || fail "images"; done
"$MAKE_TEST_IMAGE" "$work/far/abs.png" 12 12 1 8 9
{ for i in 0 1 2 3 4 5 6 7 8; do echo "i$i.png"; done; echo "$work/far/abs.png"; } > "$img/list.txt"
args=(run --no-progress --command tamrisk --opt num_cells=10000 --images "$img/list.txt" --out "$out")

# Exactly the images of list entries k with k mod 3 = i, and nothing else.
outputs() { (cd "$out" && find . -path ./_imfeat -prune -o -type f -print | sed 's|^\./||; s|\.[^/]*mat$||' | sort | tr '\n' ' '); }
"$IMFEAT" "${args[@]}" --shard 1/3 > "$work/s1.log" 2>&1 || { cat "$work/s1.log"; fail "--shard 1/3"; }
[ "$(outputs)" = "i1 i4 i7 " ] || fail "--shard 1/3 wrote: $(outputs)"
# An array whose first task is 3: task 5 is shard 2.
SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_COUNT=3 SLURM_ARRAY_TASK_MIN=3 "$IMFEAT" "${args[@]}" \
  > "$work/s2.log" 2>&1 || { cat "$work/s2.log"; fail "task 5 of an array from 3"; }
grep -q "shard 2/3: 3 images" "$work/s2.log" || { cat "$work/s2.log"; fail "task 5 of 3..5 is not shard 2/3"; }
[ "$(outputs)" = "i1 i2 i4 i5 i7 i8 " ] || fail "after shard 2/3: $(outputs)"

"$IMFEAT" status --pending "$out" > "$work/status1.log"
[ $? -eq 1 ] || fail "status with pending images: exit status, expected 1"
cat > "$work/expected1" <<EOT
shard 0/3: 0 done, 0 failed, 4 pending
shard 1/3: 3 done, 0 failed, 0 pending
shard 2/3: 3 done, 0 failed, 0 pending
all 10 images: 6 done, 0 failed, 4 pending
pending	i0.png
pending	i3.png
pending	i6.png
pending	$work/far/abs.png
EOT
diff "$work/expected1" "$work/status1.log" || fail "status --pending"

# A task id without a count: a usage error, nothing written.
SLURM_ARRAY_TASK_ID=0 "$IMFEAT" "${args[@]/#$out/$work/none}" > "$work/u1.log" 2>&1
[ $? -eq 2 ] || fail "a task id without a count: expected exit status 2"
grep -q "SLURM_ARRAY_TASK_ID is set without SLURM_ARRAY_TASK_COUNT" "$work/u1.log" || fail "its message: $(cat "$work/u1.log")"
IMFEAT_NUM_THREADS=abc "$IMFEAT" "${args[@]/#$out/$work/none}" > "$work/u2.log" 2>&1
[ $? -eq 2 ] || fail "IMFEAT_NUM_THREADS=abc: expected exit status 2"
grep -q 'IMFEAT_NUM_THREADS must be a positive integer of at most 1024 (it is "abc")' "$work/u2.log" ||
  fail "its message: $(cat "$work/u2.log")"
[ ! -e "$work/none" ] || fail "a usage error wrote its output folder"

# Shard 0 takes the absolute path outside the list's folder to _abs/.
"$IMFEAT" "${args[@]}" --shard 0/3 > "$work/s0.log" 2>&1 || { cat "$work/s0.log"; fail "--shard 0/3"; }
[ -n "$(compgen -G "$out/_abs$work/far/abs.*mat")" ] || fail "no output under _abs/ for $work/far/abs.png"
"$IMFEAT" status --pending "$out" > "$work/status2.log" || { cat "$work/status2.log"; fail "status when all are done"; }
grep -qx "all 10 images: 10 done, 0 failed, 0 pending" "$work/status2.log" || fail "status: $(cat "$work/status2.log")"
! grep -q '^pending' "$work/status2.log" || fail "status --pending lists images that are done"

# Images in flight at once: at most SLURM_CPUS_PER_TASK inside a Slurm job,
# unless IMFEAT_NUM_THREADS says otherwise; one with IMFEAT_NUM_THREADS=1.
# in_flight.c also reports the most threads started by the run alive at once.
mkdir -p "$work/many" "$work/big"
for i in $(seq -w 1 40); do "$MAKE_TEST_IMAGE" "$work/many/m$i.png" 48 48 1 8 "$i"; done
for i in 1 2 3 4; do "$MAKE_TEST_IMAGE" "$work/big/b$i.png" 1030 1030 1 8 "$i"; done
counted() {  # counted FOLDER COMMAND-OPTIONS -- ENV...: "IMAGES THREADS" of a run of the folder
  local folder=$1 opts=()
  shift
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  rm -rf "$work/o"
  env "$@" LD_PRELOAD="$IN_FLIGHT_LIB" IN_FLIGHT_IMAGES="$folder" IN_FLIGHT_OUT="$work/o" \
    IN_FLIGHT_REPORT="$work/most" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$IMFEAT" run --no-progress "${opts[@]}" --images "$folder" --out "$work/o" > "$work/f.log" 2>&1 ||
    { cat "$work/f.log"; fail "run with $*"; }
  cat "$work/most"
}
rows=("SLURM_CPUS_PER_TASK=2|2" "IMFEAT_NUM_THREADS=1|1" "IMFEAT_NUM_THREADS=3 SLURM_CPUS_PER_TASK=1|3"
      "SLURM_CPUS_PER_TASK=1|1")
for row in "${rows[@]}"; do
  read -r -a setting <<< "${row%|*}"
  read -r most _ <<< "$(counted "$work/many" --command tamrisk -- -u IMFEAT_NUM_THREADS "${setting[@]}")"
  [ -n "$most" ] && [ "$most" -ge 1 ] && [ "$most" -le "${row#*|}" ] ||
    fail "${row%|*}: $most images in flight at once, at most ${row#*|} allowed"
done
# Images over 2^20 pixels (1030 x 1030) are computed one at a time, each on
# the run's threads: with 4, at most 3 more workers and 3 threads of one
# computation alive at once (one more allowed for a helper thread of the
# program); computed side by side, four images would start about 12.
drimmel=(--command drimmel --opt s0=2 --opt s_k=1.4 --opt n_levels=5 --opt s_ratio=0.7
         --opt threshold1=1000 --opt threshold2=10 --opt ip_type=1)
read -r _ threads <<< "$(counted "$work/big" "${drimmel[@]}" -- IMFEAT_NUM_THREADS=4)"
[ -n "$threads" ] && [ "$threads" -le 7 ] ||
  fail "large images: $threads threads alive at once, at most 7 when they are computed one at a time"
echo "shards, array offsets, _abs/, status --pending and images in flight as set"
