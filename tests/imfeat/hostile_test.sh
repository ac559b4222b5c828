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

long_name() { printf 'n%.0s' $(seq 1 "$1"); }
setup_name_240() {  # its output name (244 bytes) fits; a long temporary name would not
  cp "$good" "$(long_name 236).png"; cp "$good" b.png
  { echo "$(long_name 236).png"; echo b.png; } > l.txt; args=(--images l.txt); }
setup_name_255() {  # a valid input whose output name (259 bytes) no file system takes
  cp "$good" "$(long_name 251).png"; cp "$good" b.png
  { echo "$(long_name 251).png"; echo b.png; } > l.txt; args=(--images l.txt); }
setup_path_max() {  # the input's path fits PATH_MAX, its output's does not
  local d=.; for _ in $(seq 1 16); do d=$d/$(long_name 240); done
  mkdir -p "$d"; cp "$good" "$d/a.png"; cp "$good" b.png
  { echo "$d/a.png"; echo b.png; } > l.txt
  args=(--images l.txt --out "$PWD/$(long_name 200)"); }
setup_file_in_the_way() {  # p.png's output is a file where p.png.mat/q.png.mat needs a folder
  cp "$good" p.png; mkdir p.png.mat; cp "$good" p.png.mat/q.png; printf 'p.png\np.png.mat/q.png\n' > l.txt
  args=(--images l.txt); pre=(env IMFEAT_NUM_THREADS=1); }
setup_link_in_the_way() {  # a dangling link where an output's folder must be made
  mkdir sub; cp "$good" sub/a.png; cp "$good" b.png; printf 'sub/a.png\nb.png\n' > l.txt
  mkdir out; ln -s nowhere out/sub; args=(--images l.txt); pre=(env IMFEAT_NUM_THREADS=1); }
setup_folder_at_output() {
  cp "$good" i.png; cp "$good" j.png; printf 'i.png\nj.png\n' > l.txt; mkdir -p out/i.png.mat
  args=(--images l.txt); }
setup_input_as_output() {  # x.png.mat is an image of the list and x.png's output name
  cp "$good" x.png; cp "$good" x.png.mat; cp x.png.mat keep; printf 'x.png\nx.png.mat\n' > l.txt
  args=(--images l.txt --force --out .); }
setup_escapes() {
  printf 'e\033]0;title\007x.png\nc\033[2Jy.png\n' > l.txt; args=(--images l.txt); }
setup_opt_hex() { echo a.png > l.txt; cp "$good" a.png; args=(--images l.txt --opt max_size=0x10); }
setup_opt_huge() { echo a.png > l.txt; cp "$good" a.png; args=(--images l.txt --opt max_size=1e400); }
setup_opt_fraction() {
  echo a.png > l.txt; cp "$good" a.png; args=(--images l.txt --opt magnitude_threshold=1/16320); }
setup_sparse_2g() {  # refused from its size, under an address space far below it
  truncate -s 2200M big.png; cp "$good" a.png; printf 'big.png\na.png\n' > l.txt
  args=(--images l.txt); pre=(prlimit --as=$((1536 << 20)) --); }
setup_dead_temporary() {  # a dead writer's temporary goes; a live one's and another machine's stay
  cp "$good" a.png; echo a.png > l.txt; mkdir out
  sh -c 'exit 0' & local dead=$!; wait $dead
  echo cut > "out/.imfeat-tmp-$(uname -n)-$dead-0"; echo live > "out/.imfeat-tmp-$(uname -n)-$$-0"
  echo elsewhere > "out/.imfeat-tmp-$(uname -n).elsewhere-$dead-1"
  args=(--images l.txt); }
setup_address_space() {  # small images on every core, under a 1 GiB address-space limit
  mkdir d; for i in $(seq -w 1 100); do "$MAKE_TEST_IMAGE" "d/p$i.png" 160 120 1 8 "$i"; done
  args=(--images d); command=points; pre=(prlimit --as=$((1 << 30)) --); }
setup_real_shortage() {  # an image that needs more than the limit: a row, the true reason
  "$MAKE_TEST_IMAGE" big.png 2000 2000 1 8 3; cp "$good" a.png; printf 'big.png\na.png\n' > l.txt
  args=(--images l.txt); pre=(prlimit --as=$((1 << 30)) --); }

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
  "name_240|0|msg 2 images: 2 done|[ -f out/$(long_name 236).png.mat ] && [ -z \"\$(ls -A out | grep -v '^_imfeat\$' | grep -v '\\.mat\$')\" ]"
  "name_255|1|row n* cannot write its output n*.png.mat: File name too long|[ -f out/b.png.mat ]"
  "path_max|1|row ./n* cannot write its output n.*: File name too long|[ -f $(long_name 200)/b.png.mat ]"
  "file_in_the_way|1|row p.png.mat/q.png cannot write its output p.png.mat/q.png.mat: Not a directory|[ -f out/p.png.mat ]"
  "link_in_the_way|1|row sub/a.png cannot create out/sub: File exists|[ -f out/b.png.mat ] && [ -L out/sub ]"
  "folder_at_output|1|row i.png its output i.png.mat exists and is a folder: left as it is|[ -f out/j.png.mat ] && [ -d out/i.png.mat ]"
  "input_as_output|1|row x.png its output x.png.mat exists and is not a file written by imfeat: left as it is|cmp -s x.png.mat keep && [ -f x.png.mat.mat ]"
  "escapes|1|msg failed: e\\\\x1b\\]0;title\\\\x07x.png: cannot open|! grep -q \$'\\033' log"
  "opt_hex|2|msg --opt max_size=0x10: the value is not a number|[ ! -e out ]"
  "opt_huge|2|msg --opt max_size=1e400: the value is outside the range of a double|[ ! -e out ]"
  "opt_fraction|0|msg 1 images: 1 done|/usr/bin/python3 -c 'import scipy.io as s, sys; sys.exit(0 if s.loadmat(\"out/a.png.mat\")[\"options\"][\"magnitude_threshold\"][0,0][0,0] == 1/16320 else 1)'"
  "sparse_2g|1|row big.png file too large to decode \\(2 GiB or more\\)|[ -f out/a.png.mat ]"
  "address_space|0|msg 100 images: 100 done, 0 skipped, 0 failed|! grep -q outOfMemory log"
  "real_shortage|1|row big.png out of memory|[ -f out/a.png.mat ]"
  "dead_temporary|0|msg 1 images: 1 done|[ -z \"\$(find out -name '.imfeat-tmp-*-0' ! -name \".imfeat-tmp-*-\$\$-0\")\" ] && [ -e out/.imfeat-tmp-\$(uname -n)-\$\$-0 ] && [ -e out/.imfeat-tmp-\$(uname -n).elsewhere-*-1 ]"
)

limited=(address_space real_shortage sparse_2g)
for row in "${table[@]}"; do
  IFS='|' read -r name want_rc expect after <<< "$row"
  if [ -n "${IMFEAT_SANITIZED:-}" ] && [[ " ${limited[*]} " == *" $name "* ]]; then
    echo "case $name: runs under an address-space limit, which a sanitizer build cannot start in; the release build runs it"
    continue
  fi
  dir=$work/case-$name
  mkdir -p "$dir"
  (
    cd "$dir" || exit 1
    pre=()
    command=tamrisk
    "setup_$name"
    out_args=(--out out)
    [[ " ${args[*]} " == *" --out "* ]] && out_args=()
    "${pre[@]}" "$IMFEAT" run --no-progress --command "$command" "${args[@]}" "${out_args[@]}" > log 2>&1
    echo $? > rc
  )
  rc=$(cat "$dir/rc")
  [ "$rc" = "$want_rc" ] || { cat "$dir/log"; fail "$name: exit status $rc, expected $want_rc"; }
  case $expect in
    msg\ *)
      grep -Eq -- "${expect#msg }" "$dir/log" || { cat "$dir/log"; fail "$name: no message '${expect#msg }'"; } ;;
    row\ *)
      wanted=${expect#row }
      src=${wanted%% *}
      reason=${wanted#* }
      got=
      while IFS=$'\t' read -r p r; do
        # shellcheck disable=SC2053
        [[ $p == $src ]] && got=$r  # src is a pattern: * matches any text
      done < <(cat "$dir"/{,*/}_imfeat/failures-*.tsv 2>/dev/null)
      [[ "$got" =~ ^($reason)$ ]] || { cat "$dir"/{,*/}_imfeat/failures-*.tsv; fail "$name: row of $src: '$got'"; } ;;
  esac
  (cd "$dir" && eval "$after") || { ls -laR "$dir"; fail "$name: afterwards: $after"; }
done

# Two runs of one shard on one folder: the first is held while it writes its
# reasons into a FIFO nobody drains (far more than a pipe holds), the second
# starts then and is refused, touching nothing; the first ends as it would alone.
dir=$work/race
mkdir -p "$dir"
cp "$good" "$dir/a.png"
{ echo a.png; for i in $(seq 1 3000); do echo "missing-$(long_name 80)-$i.png"; done; } > "$dir/l.txt"
mkfifo "$dir/err"
"$IMFEAT" run --no-progress --command tamrisk --images "$dir/l.txt" --out "$dir/out" \
  > "$dir/first.log" 2> "$dir/err" &
first=$!
exec 3< "$dir/err"
read -r _ <&3  # a reason has been written: the first run holds its shard
"$IMFEAT" run --no-progress --command tamrisk --images "$dir/l.txt" --out "$dir/out" > "$dir/second.log" 2>&1
rc=$?
cat <&3 > /dev/null
exec 3<&-
wait $first
rc1=$?
[ $rc -eq 1 ] || { cat "$dir/second.log"; fail "the second run: exit status $rc, expected 1"; }
grep -q "shard 0/1 of $dir/out not started: another imfeat run (pid $first on $(uname -n)) is writing it" "$dir/second.log" ||
  { cat "$dir/second.log"; fail "the second run's refusal"; }
[ $rc1 -eq 1 ] || fail "the first run: exit status $rc1, expected 1 (3000 missing)"
grep -q "3001 images: 1 done, 0 skipped, 3000 failed" "$dir/first.log" || { cat "$dir/first.log"; fail "the first run"; }
[ "$(grep -vc '^#' "$dir/out/_imfeat/failures-0-of-1.tsv")" -eq 3000 ] || fail "the first run's failure rows"

# A closed pipe for standard output and error (imfeat run ... 2>&1 | head -c1):
# the run goes on to the end and says so where it can.
dir=$work/pipe
mkdir -p "$dir"
for i in 1 2 3; do cp "$good" "$dir/g$i.png"; done
{ for i in 1 2 3; do echo "g$i.png"; done; for i in $(seq 1 50); do echo "missing$i.png"; done; } > "$dir/l.txt"
/usr/bin/python3 - "$IMFEAT" "$dir" <<'PY' || fail "a closed pipe"
import os, subprocess, sys
imfeat, d = sys.argv[1], sys.argv[2]
r, w = os.pipe()
os.close(r)  # every write to w fails; SIGPIPE as the shell leaves it (default)
p = subprocess.run([imfeat, 'run', '--command', 'tamrisk', '--images', d + '/l.txt', '--out', d + '/out'],
                   stdout=w, stderr=w)
assert p.returncode == 1, f'exit status {p.returncode} (killed by a signal when negative)'
for i in (1, 2, 3):
    assert os.path.isfile(f'{d}/out/g{i}.png.mat'), i
rows = [l for l in open(f'{d}/out/_imfeat/failures-0-of-1.tsv') if not l.startswith('#')]
assert len(rows) == 50, len(rows)
PY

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
