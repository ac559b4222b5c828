#!/usr/bin/env bash
# Each bad input is one row of the failures table with its reason and the run
# goes on; usage errors stop before any image is read (exit status 2).
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}"
work=$(mktemp -d /tmp/imfeat-failures.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
img=$work/img
mkdir -p "$img/sub"
fail() { echo "FAIL: $*"; exit 1; }

"$MAKE_TEST_IMAGE" "$img/good1.png" 12 12 || fail "cannot make images"
"$MAKE_TEST_IMAGE" "$img/sub/good2.png" 12 13 1 16
"$MAKE_TEST_IMAGE" "$img/good3.jpg" 13 12 3
"$MAKE_TEST_IMAGE" "$img/big.png" 64 64
"$MAKE_TEST_IMAGE" "$img/full.png" 64 64
"$MAKE_TEST_IMAGE" "$img/full.jpg" 64 64
: > "$img/empty.png"
head -c 300 "$img/full.png" > "$img/cut.png"
head -c 400 "$img/full.jpg" > "$img/cutj.jpg"
echo "not an image" > "$img/text.png"
# A valid PNG whose header claims 100000 x 100000 pixels.
cp "$img/full.png" "$img/huge.png"
printf '\x00\x01\x86\xa0\x00\x01\x86\xa0' | dd of="$img/huge.png" bs=1 seek=16 conv=notrunc status=none
"$MAKE_TEST_IMAGE" "$img/good1.bmp" 12 12   # an output of its own: good1.bmp.mat
# The same pixels as a PNG and as an OS/2 BMP (12-byte header, 16-bit width
# and height), 260 rows by 300 columns: both sides need the high byte.
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8)); }
"$MAKE_TEST_IMAGE" "$img/os2same.png" 260 300 3 8 7
"$MAKE_TEST_IMAGE" "$img/win.bmp" 260 300 3 8 7
{ printf 'BM'; printf "$(le16 $((26 + 900 * 260 & 65535)))$(le16 $((26 + 900 * 260 >> 16)))"
  printf '\x00\x00\x00\x00\x1a\x00\x00\x00\x0c\x00\x00\x00'
  printf "$(le16 300)$(le16 260)"; printf '\x01\x00\x18\x00'
  tail -c +55 "$img/win.bmp"; } > "$img/os2.bmp"
rm "$img/win.bmp"
echo "outside" > "$work/outside.png"

# source | expected reason (extended regular expression, whole field)
table=(
  "missing.png|cannot open: No such file or directory"
  "empty.png|empty file \(0 bytes\)"
  "cut.png|truncated PNG .*"
  "cutj.jpg|truncated JPEG .*"
  "text.png|cannot decode .*"
  "huge.png|the header claims 100000 x 100000 pixels, more than the limit of 268435456 .*"
  "big.png|tamrisk:tooLarge: (tamrisk: )?the descriptor matrix \(800000000 rows by [0-9]+ columns\) is too large"
  "../outside.png|the path leaves the list's folder .*"
  "./sub/../good1.png|its output good1.png.mat is that of list entry 1 \(good1.png\)"
)
{
  echo "good1.png"
  echo "# comment"
  echo "sub/good2.png"
  echo
  echo "good3.jpg"
  echo "good1.bmp"
  for row in "${table[@]}"; do echo "${row%%|*}"; done
} > "$img/list.txt"

"$IMFEAT" run --no-progress --command tamrisk --opt num_cells=10000 --images "$img/list.txt" \
  --out "$work/out" > "$work/run.log" 2>&1
rc=$?
[ $rc -eq 1 ] || { cat "$work/run.log"; fail "exit status $rc, expected 1 (some failed)"; }
tsv=$work/out/_imfeat/failures-0-of-1.tsv
[ "$(grep -vc '^#' "$tsv")" -eq ${#table[@]} ] || { cat "$tsv"; fail "expected ${#table[@]} rows"; }
for row in "${table[@]}"; do
  src=${row%%|*}
  want=${row#*|}
  got=$(awk -F'\t' -v s="$src" '$1 == s { print $2 }' "$tsv")
  [[ "$got" =~ ^($want)$ ]] || fail "$src: reason '$got' does not match '$want'"
done
for f in good1.png sub/good2.png good3.jpg good1.bmp; do
  [ -f "$work/out/$f.mat" ] || fail "$f.mat not written"
done
[ "$(find "$work/out" -name '*.mat' | wc -l)" -eq 4 ] || fail "outputs other than the good images"
[ -z "$(find "$work/out" -name '.*' ! -name . -print -quit)" ] || fail "temporary files left"

# --max-pixels: one pixel fewer than 260 x 300 refuses both files by their
# headers; exactly that many lets them through, and both decode to the same
# pixels (the same values out of Quorvane).
printf 'os2.bmp\nos2same.png\ngood1.png\n' > "$img/pixels.txt"
quorvane=(--command Quorvane --opt start=1 --opt stop=3 --opt bins=16 --opt sigma=1 --opt antialias=0)
"$IMFEAT" run --no-progress "${quorvane[@]}" --max-pixels 77999 --images "$img/pixels.txt" \
  --out "$work/below" > "$work/below.log" 2>&1
[ $? -eq 1 ] || { cat "$work/below.log"; fail "--max-pixels 77999: expected exit status 1"; }
for f in os2.bmp os2same.png; do
  got=$(awk -F'\t' -v s="$f" '$1 == s { print $2 }' "$work/below/_imfeat/failures-0-of-1.tsv")
  [ "$got" = "the header claims 300 x 260 pixels, more than the limit of 77999 (--max-pixels)" ] ||
    fail "--max-pixels 77999: $f: reason '$got'"
done
[ "$(find "$work/below" -name '*.mat' | wc -l)" -eq 1 ] || fail "--max-pixels 77999: expected one output"
"$IMFEAT" run --no-progress "${quorvane[@]}" --max-pixels 78000 --images "$img/pixels.txt" \
  --out "$work/at" > "$work/at.log" 2>&1 || { cat "$work/at.log"; fail "--max-pixels 78000 refused a file"; }
/usr/bin/python3 - "$work/at" <<'PY' || fail "the OS/2 BMP and the PNG of the same pixels differ"
import glob, sys
import scipy.io
bmp, png = (scipy.io.loadmat(glob.glob(sys.argv[1] + '/' + n + '.*mat')[0]) for n in ('os2', 'os2same'))
assert bmp['R'].shape == png['R'].shape and bmp['R'].size > 0, bmp['R'].shape
assert (bmp['R'] == png['R']).all() and bmp['R'].dtype == png['R'].dtype
assert bmp['conversion'][0] == png['conversion'][0]
PY

"$IMFEAT" status "$work/out" > "$work/status.log"
rc=$?
[ $rc -eq 1 ] || fail "status exit $rc, expected 1"
grep -qx "all 13 images: 4 done, 9 failed, 0 pending" "$work/status.log" || { cat "$work/status.log"; fail "status counts"; }

# Usage errors: exit status 2, nothing read or written.
usage=(
  "--command tamrisk --opt nosuch=1|unknown option 'nosuch' for tamrisk"
  "--command tamrisk --opt max_size=abc|the value is not a number"
  "--command tamrisk --opt num_bins=0|the options are refused: tamrisk:"
  "--command Quorvane --opt start=1|Quorvane has no defaults, every option must be given: missing --opt stop, bins, sigma, antialias"
  "--command drimmel --opt s0=2 --opt ip_type=0|missing --opt s_k, n_levels, s_ratio, threshold1, threshold2"
  "--command points --opt velkor.skip_orientation=0|Check Orientation code first"
  "--command sift|unknown command 'sift'"
  "--command tamrisk --shard 3/3|--shard must be i/n"
)
for row in "${usage[@]}"; do
  read -r -a args <<< "${row%%|*}"
  out=$("$IMFEAT" run --no-progress "${args[@]}" --images "$img/list.txt" --out "$work/u" 2>&1)
  rc=$?
  [ $rc -eq 2 ] || fail "${row%%|*}: exit status $rc, expected 2"
  [[ "$out" == *"${row#*|}"* ]] || fail "${row%%|*}: message '$out'"
  [ ! -e "$work/u" ] || fail "${row%%|*}: wrote $work/u"
done
"$IMFEAT" run --command tamrisk --images "$work/none.txt" --out "$work/u" > /dev/null 2>&1
[ $? -eq 2 ] || fail "a missing list is not a usage error"
echo "every failure is a row with its reason; usage errors exit with 2"
