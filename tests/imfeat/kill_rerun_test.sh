#!/usr/bin/env bash
# Runs stopped at known places, then run again; one worker thread, so images
# are done in list order. Every image must end up done exactly once, with no
# file under an output's name that is not a whole result, and nothing but the
# outputs and _imfeat/ left in the output folder.
#  1. SIGKILL while the run is blocked writing to standard error, after a
#     known number of images: the re-run does only the rest.
#  2. The disk fills up inside the write of a large image (cut_write.c, a
#     size limit for the files of the output folder): the run stops with exit
#     status 1 and leaves no partial file.
#  3. The same limit, but the process is killed inside that write: no file
#     under the image's output name.
#  4. A plain re-run redoes that image (only it and the rest) and clears the
#     killed write's temporary file.
#  5. --force under the limit, killed inside the large image's write: the
#     small images are written again, the large one keeps its earlier file,
#     and the next run skips everything and clears the stale temporary.
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}" "${CUT_WRITE_LIB:?}"
work=$(mktemp -d /tmp/imfeat-kill.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
img=$work/img
mkdir -p "$img" "$work/out"
out=$(cd "$work/out" && pwd -P)
# 24 small images (outputs under 200 kB); after the first 12, 300 missing
# files with long names (about 120 kB of failure lines), then gate.png, whose
# output (over 1.4 MB) exceeds the size limit of the runs below.
before=12 n=24 missing=300 limit=1000000
for i in $(seq -w 1 $n); do "$MAKE_TEST_IMAGE" "$img/im$i.png" 64 64 1 8 "$i" || fail "images"; done
"$MAKE_TEST_IMAGE" "$img/gate.png" 160 160 1 8 99 || fail "images"
long=$(printf 'x%.0s' $(seq 1 180))
{ for i in $(seq -w 1 $before); do echo "im$i.png"; done
  for i in $(seq 1 $missing); do echo "missing/$long/$long-$i.png"; done
  echo gate.png
  for i in $(seq -w $((before + 1)) $n); do echo "im$i.png"; done; } > "$img/list.txt"
total=$((n + 1 + missing))
args=(run --no-progress --command tamrisk --opt skip_orientation=0 --images "$img/list.txt" --out "$out")
export IMFEAT_NUM_THREADS=1
# The run with writes into the output folder cut off at $limit bytes: MODE
# full (the write fails, no space left) or kill (the process dies there).
cut_off() {
  LD_PRELOAD=$CUT_WRITE_LIB CUT_WRITE_DIR=$out CUT_WRITE_BYTES=$limit CUT_WRITE_MODE=$1 \
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "$IMFEAT" "${args[@]}" "${@:2}"
}

# The output of image NAME (the file under an output name, whatever suffix
# the program appends), or nothing.
output_of() { compgen -G "$out/${1%.png}.*mat" | head -1; }
# Every file in the output folder outside _imfeat/, one a line, sorted.
leftovers() { (cd "$out" && find . -path ./_imfeat -prune -o ! -type d -print | sort); }
expect_done() {  # expect_done FIRST LAST: exactly im<FIRST>..im<LAST> have outputs
  local i name
  for i in $(seq -w 1 $n); do
    name=$(output_of "im$i.png")
    if [ "$((10#$i))" -ge "$1" ] && [ "$((10#$i))" -le "$2" ]; then
      [ -n "$name" ] || fail "$3: im$i.png has no output"
    else
      [ -z "$name" ] || fail "$3: im$i.png has an output ($name)"
    fi
  done
}
inodes() { for f in "$out"/im*mat; do stat -c '%n %i %Y' "$f"; done | sort; }
extras() {  # the files left that are not outputs of the list's images
  local f
  while read -r f; do
    case "$f" in ./im[0-9][0-9].*mat | ./gate.*mat) ;; *) echo "$f" ;; esac
  done < <(leftovers)
}
only_outputs() {
  local extra
  extra=$(extras)
  [ -z "$extra" ] || fail "$1: left in the output folder: $extra"
}

# 1. The run's standard error is a pipe nobody reads: it blocks on the
# failure lines of the missing images (more than a pipe holds) and cannot get
# past them. Once the images before them have their outputs, it is between
# the last one's rename and that block, and is killed there.
mkfifo "$work/stderr"
exec 4<> "$work/stderr"
"$IMFEAT" "${args[@]}" > "$work/run1.log" 2> "$work/stderr" &
pid=$!
while [ -z "$(output_of "im$(printf %02d $before).png")" ]; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/run1.log"; fail "the first run ended before the missing images"; }
  sleep 0.05
done
kill -9 "$pid"
wait "$pid" 2>/dev/null
pid=
exec 4>&-
expect_done 1 $before "killed at the missing images"
only_outputs "killed at the missing images"
inodes > "$work/inodes1"

# 2. The disk is full inside the write of gate.png: the run stops there.
cut_off full > "$work/run2.log" 2>&1
rc=$?
[ $rc -eq 1 ] || { tail -3 "$work/run2.log"; fail "a failed write: exit status $rc, expected 1"; }
grep -q "No space left on device; stopped with" "$work/run2.log" ||
  { tail -3 "$work/run2.log"; fail "a failed write did not stop the run with its reason"; }
[ -z "$(output_of gate.png)" ] || fail "a failed write left a file under gate.png's output name"
expect_done 1 $before "after a failed write"
only_outputs "after a failed write"

# 3. The run is killed inside the write of gate.png.
cut_off kill > "$work/run3.log" 2>&1
rc=$?
[ $rc -eq $((128 + 9)) ] || { tail -3 "$work/run3.log"; fail "exit status $rc, expected death by SIGKILL"; }
[ -z "$(output_of gate.png)" ] || fail "a write cut off inside left a file under gate.png's output name"
expect_done 1 $before "after a write cut off inside"
[ -n "$(extras)" ] || fail "the cut-off write left no temporary file (was it written elsewhere?)"

# 4. The re-run redoes gate.png and the rest, and only those.
"$IMFEAT" "${args[@]}" > "$work/run4.log" 2>&1
[ $? -eq 1 ] || { tail "$work/run4.log"; fail "re-run: exit status, expected 1 (the missing files)"; }
grep -q "$total images: $((n + 1 - before)) done, $before skipped, $missing failed" "$work/run4.log" ||
  { cat "$work/run4.log"; fail "the re-run did not do exactly the missing images"; }
inodes | head -n $before | cmp -s - "$work/inodes1" || fail "files of the killed runs were rewritten"
expect_done 1 $n "after the re-run"
[ -n "$(output_of gate.png)" ] || fail "gate.png not done by the re-run"
only_outputs "after the re-run"
"$IMFEAT" status "$out" > "$work/status.log"
grep -qx "all $total images: $((n + 1)) done, $missing failed, 0 pending" "$work/status.log" ||
  { head -3 "$work/status.log"; fail "status"; }

# 5. --force, killed inside the write of gate.png: a stale temporary of an
# image that is done; the next run skips all and clears it.
gate_before=$(stat -c '%i %Y %s' "$(output_of gate.png)")
inodes > "$work/inodes4"
cut_off kill --force > "$work/run5.log" 2>&1
rc=$?
[ $rc -eq $((128 + 9)) ] || { tail -3 "$work/run5.log"; fail "--force: exit status $rc, expected death by SIGKILL"; }
inodes | head -n $before | awk '{print $2}' > "$work/inodes5"
head -n $before "$work/inodes4" | awk '{print $2}' | paste - "$work/inodes5" |
  awk '$1 == $2 { same = 1 } END { exit same }' || fail "--force did not write the done images again"
[ -n "$(extras)" ] || fail "--force: the cut-off write left no temporary file"
[ "$(stat -c '%i %Y %s' "$(output_of gate.png)")" = "$gate_before" ] ||
  fail "a write cut off inside replaced gate.png's earlier output"
"$IMFEAT" "${args[@]}" > "$work/run6.log" 2>&1
grep -q "$total images: 0 done, $((n + 1)) skipped, $missing failed" "$work/run6.log" ||
  { cat "$work/run6.log"; fail "the run after --force did not skip every image"; }
only_outputs "after the stale temporary"

/usr/bin/python3 - "$out" "$((n + 1))" <<'PY' || fail "a MAT file does not load as a whole result"
import pathlib, sys
import scipy.io
files = sorted(p for p in pathlib.Path(sys.argv[1]).iterdir() if p.is_file())
assert len(files) == int(sys.argv[2]), files
for f in files:
    m = scipy.io.loadmat(str(f))
    assert m['D'].shape[0] == 32 and m['P'].shape == (3, m['D'].shape[1]), f
    assert m['source'][0].startswith(f.name.split('.')[0] + '.png'), f
PY
echo "killed between images, a write failed, a write cut off twice: each image done once, no partial file"
