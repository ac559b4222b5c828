#!/usr/bin/env bash
# imfeat run in a hostile world: odd lists, odd paths, odd output folders,
# numbers out of range. One table: each case sets up a folder, runs imfeat and
# states the exit status, the row or message expected and what must hold
# afterwards.
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}"
work=$(mktemp -d /tmp/imfeat-hostile.XXXXXX)
trap '[ -n "${KEEP:-}" ] || { chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"; }' EXIT
fail() { echo "FAIL: $*"; exit 1; }
"$MAKE_TEST_IMAGE" "$work/good.png" 12 12 || fail "cannot make images"
good=$work/good.png
pad() { for _ in $(seq 1 100); do echo "# a comment line of forty-odd bytes, to pad"; done; }

# ---- the cases: each sets `args` (after `imfeat run --no-progress`) ---------
# Every case runs in its own folder (the current one); OUT is ./out.
setup_bom() { cp "$good" a.png; printf '\xef\xbb\xbfa.png\n' > l.txt; args=(--images l.txt); }
setup_nul_line() {  # beyond the first 4 KiB, a NUL is one bad line
  cp "$good" a.png; cp "$good" b.png
  { pad; printf 'a.png\0evil\nb.png\n'; } > l.txt; args=(--images l.txt); }
setup_nul_head() { cp "$good" x.png; printf 'x\0.png\n' > l.txt; args=(--images l.txt); }
setup_png_list() { cp "$good" l.png; args=(--images l.png); }
setup_random_list() { head -c 8192 /dev/urandom > l.bin; args=(--images l.bin); }
setup_dev_zero() { args=(--images /dev/zero); }
setup_fifo_list() { mkfifo l.fifo; args=(--images l.fifo); }
# A regular file whose read fails (the program's own memory at address 0).
setup_list_read_error() { args=(--images /proc/self/mem); }
setup_long_line() {
  cp "$good" a.png
  { head -c 70000 /dev/zero | tr '\0' 'y'; echo; echo a.png; } > l.txt; args=(--images l.txt); }
setup_dangling() { mkdir d; cp "$good" d/a.png; ln -s nowhere.png d/gone.png; args=(--images d); }
setup_shard_big() { cp "$good" a.png; echo a.png > l.txt; args=(--images l.txt --shard 0/100000000); }
setup_shard_over_list() { cp "$good" a.png; echo a.png > l.txt; args=(--images l.txt --shard 1/2); }
setup_shard_overflow() {
  cp "$good" a.png; echo a.png > l.txt; args=(--images l.txt --shard 0/18446744073709551616); }
setup_pixels_negative() { cp "$good" a.png; echo a.png > l.txt; args=(--images l.txt --max-pixels -1); }
setup_pixels_overflow() {
  cp "$good" a.png; echo a.png > l.txt; args=(--images l.txt --max-pixels 18446744073709551616); }
setup_two_exts() {
  cp "$good" p.png; "$MAKE_TEST_IMAGE" p.jpg 12 12 3; printf 'p.png\np.jpg\n' > l.txt
  args=(--images l.txt); }
setup_same_twice() {
  mkdir s; cp "$good" s/a.png; printf 's/a.png\n./s/../s/a.png\n' > l.txt; args=(--images l.txt); }

# name | exit status | expected: "row SOURCE-PATTERN REASON-REGEX" or "msg REGEX" | afterwards (bash)
table=(
  "bom|0|msg 1 images: 1 done|[ -f out/a.png.mat ]"
  "nul_line|1|row a.png\\\\0evil line 101 of the list holds a NUL byte: refused|[ -f out/b.png.mat ] && [ ! -e out/a.png.mat ]"
  "nul_head|2|msg --images l.txt: not a text file \\(a NUL byte at byte 2\\)|[ ! -e out ]"
  "png_list|2|msg --images l.png: this is a PNG image, not a list of images|[ ! -e out ]"
  "random_list|2|msg --images l.bin: not a text file|[ ! -e out ]"
  "dev_zero|2|msg --images /dev/zero: not a regular file|[ ! -e out ]"
  "fifo_list|2|msg --images l.fifo: not a regular file|[ ! -e out ]"
  "list_read_error|2|msg --images /proc/self/mem: cannot read the list: Input/output error|[ ! -e out ]"
  "long_line|1|row y* line 1 of the list is longer than 65536 bytes: refused|[ -f out/a.png.mat ]"
  "dangling|1|row gone.png cannot open: .*|[ -f out/a.png.mat ]"
  "shard_big|2|msg --shard must be i/n with 0 <= i < n and n from 1 to 16777216 \\(it is 0/100000000\\)|[ ! -e out ]"
  "shard_over_list|2|msg shard 1/2: there are more shards than the 1 images of l.txt|[ ! -e out ]"
  "shard_overflow|2|msg --shard must be .* \\(it is 0/18446744073709551616\\)|[ ! -e out ]"
  "pixels_negative|2|msg --max-pixels must be a whole number from 1 to 4611686018427387904 \\(it is -1\\)|[ ! -e out ]"
  "pixels_overflow|2|msg --max-pixels must be .* \\(it is 18446744073709551616\\)|[ ! -e out ]"
  "two_exts|0|msg 2 images: 2 done|[ -f out/p.png.mat ] && [ -f out/p.jpg.mat ]"
  "same_twice|1|row ./s/../s/a.png its output s/a.png.mat is that of list entry 1 \\(s/a.png\\)|[ -f out/s/a.png.mat ]"
)

for row in "${table[@]}"; do
  IFS='|' read -r name want_rc expect after <<< "$row"
  dir=$work/case-$name
  mkdir -p "$dir"
  (
    cd "$dir" || exit 1
    "setup_$name"
    "$IMFEAT" run --no-progress --command tamrisk "${args[@]}" --out out > log 2>&1
    echo $? > rc
  )
  rc=$(cat "$dir/rc")
  [ "$rc" = "$want_rc" ] || { cat "$dir/log"; fail "$name: exit status $rc, expected $want_rc"; }
  case $expect in
    msg\ *)
      grep -Eq -- "${expect#msg }" "$dir/log" || { cat "$dir/log"; fail "$name: no message '${expect#msg }'"; } ;;
    row\ *)
      spec=${expect#row }
      src=${spec%% *}
      reason=${spec#* }
      got=
      while IFS=$'\t' read -r p r; do
        # shellcheck disable=SC2053
        [[ $p == $src ]] && got=$r  # src is a pattern: * matches any text
      done < <(cat "$dir"/out/_imfeat/failures-*.tsv)
      [[ "$got" =~ ^($reason)$ ]] || { cat "$dir"/out/_imfeat/failures-*.tsv; fail "$name: row of $src: '$got'"; } ;;
  esac
  (cd "$dir" && eval "$after") || { ls -laR "$dir"; fail "$name: afterwards: $after"; }
done

# status on the records of a streamed shard: counts every shard of the run,
# the ones not run yet as pending, in bounded time and memory.
dir=$work/status
mkdir -p "$dir"
for i in 1 2 3 4 5; do cp "$good" "$dir/i$i.png"; done
printf 'i1.png\ni2.png\ni3.png\ni4.png\ni5.png\n' > "$dir/l.txt"
"$IMFEAT" run --no-progress --command tamrisk --images "$dir/l.txt" --out "$dir/out" --shard 1/2 > /dev/null 2>&1 ||
  fail "status: shard 1/2 failed"
"$IMFEAT" status "$dir/out" --pending > "$dir/status.log"
[ $? -eq 1 ] || fail "status with pending images must exit with 1"
printf 'shard 0/2: 0 done, 0 failed, 3 pending\nshard 1/2: 2 done, 0 failed, 0 pending\nall 5 images: 2 done, 0 failed, 3 pending\npending\ti1.png\npending\ti3.png\npending\ti5.png\n' |
  diff - "$dir/status.log" || fail "status after one of two shards"

# A shard of a long list keeps only its own entries: a task of 1000 entries of
# a 10^6-line list takes about the memory of a run of a 1000-line list (the
# whole list as entries would take several hundred MB more).
dir=$work/long
mkdir -p "$dir"
seq -f 'img/%07g.png' 1 1000000 > "$dir/l.txt"
seq -f 'img/%07g.png' 1 1000 > "$dir/short.txt"
/usr/bin/python3 - "$IMFEAT" "$dir" <<'PY' || fail "the shard of a long list"
import os, subprocess, sys
imfeat, d = sys.argv[1], sys.argv[2]
def peak(list_name, out, *shard):
    p = subprocess.Popen([imfeat, 'run', '--no-progress', '--command', 'tamrisk', '--images',
                          f'{d}/{list_name}', '--out', f'{d}/{out}', *shard],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    text = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 1, text
    assert ': 1000 images: 0 done, 0 skipped, 1000 failed' in text, text
    assert '(0.0 images/s)' in text, text  # the rate counts images done, not failures
    return usage.ru_maxrss / 1024
short = peak('short.txt', 'o1')
long = peak('l.txt', 'o2', '--shard', '7/1000')
assert long - short < 40, f'{long:.0f} MB at peak against {short:.0f} MB for the short list'
print(f'long list: shard of 1000 of 10^6 entries at {long:.0f} MB, 1000-line list at {short:.0f} MB')
PY

echo "every hostile case ends as its row states"
