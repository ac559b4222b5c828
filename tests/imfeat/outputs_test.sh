#!/usr/bin/env bash
# imfeat's MAT files against the Octave commands on the same images, bit for
# bit, for every command and points; and scipy.io.loadmat reads every file.
set -euo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}" "${OCTAVE_CLI:?}" "${OCTAVE_MODULES:?}" "${TEST_DIR:?}"
work=$(mktemp -d /tmp/imfeat-outputs.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/img/sub"
"$MAKE_TEST_IMAGE" "$work/img/a.png" 96 80 1 8 1
"$MAKE_TEST_IMAGE" "$work/img/sub/b.png" 150 130 1 8 2
"$MAKE_TEST_IMAGE" "$work/img/c16.png" 90 100 1 16 3
"$MAKE_TEST_IMAGE" "$work/img/rgb.png" 100 90 3 8 4
"$MAKE_TEST_IMAGE" "$work/img/rgb16.png" 70 60 3 16 5
printf 'a.png\n# a comment\n\nsub/b.png\nc16.png\nrgb.png\nrgb16.png\n' > "$work/img/list.txt"

run() {
  local out=$1
  shift
  "$IMFEAT" run --no-progress --images "$work/img/list.txt" --out "$work/$out" "$@"
}
run tamrisk --command tamrisk --opt max_size=25
run tamrisk_orientation --command tamrisk --opt max_size=15 --opt skip_orientation=0 \
  --max-pixels 19500  # the largest image, 150 x 130, exactly
run quorvane1 --command Quorvane --opt start=1 --opt stop=6 --opt bins=16 --opt sigma=1 --opt antialias=0
# bins 0: the values as they are, for 8-bit files only (the 16-bit ones fail).
run quorvane0 --command Quorvane --opt start=1 --opt stop=4 --opt bins=0 --opt sigma=1 --opt antialias=0 ||
  [ $? -eq 1 ]
run quorvane3 --command Quorvane --opt start=1 --opt stop=4 --opt bins=4 --opt sigma=1 \
  --opt antialias=0 --opt channels=3
run drimmel --command drimmel --opt s0=2 --opt s_k=1.4 --opt n_levels=5 --opt s_ratio=0.7 \
  --opt threshold1=1000 --opt threshold2=10 --opt ip_type=1 --levels
# The same drimmel run in MAT 7.3 files: the variables count as too large for
# MAT 5 when they exceed the limit the program takes for tests.
IMFEAT_TEST_MAT5_LIMIT=1000 run drimmel73 --command drimmel --opt s0=2 --opt s_k=1.4 --opt n_levels=5 \
  --opt s_ratio=0.7 --opt threshold1=1000 --opt threshold2=10 --opt ip_type=1 --levels
for f in "$work"/drimmel73/*.mat "$work"/drimmel73/*/*.mat; do
  [ "$(head -c 19 "$f")" = "MATLAB 7.3 MAT-file" ] || { echo "FAIL: $f is not a MAT 7.3 file"; exit 1; }
done
run points --command points
run points_log --command points --opt ip_type=0 --opt velkor.num_cells=2 --patch-scale 4 \
  --opt descriptor=plain --opt fine_factor=2

"$OCTAVE_CLI" --norc --no-history --quiet --no-window-system \
  --eval "addpath('$OCTAVE_MODULES'); addpath('$TEST_DIR'); outputs_check('$work');"

/usr/bin/python3 - "$work" <<'PY'
import pathlib, sys
import scipy.io
files = sorted(p for p in pathlib.Path(sys.argv[1]).rglob('*.mat') if 'drimmel73' not in p.parts)
assert len(files) == 38, len(files)
for f in files:
    m = scipy.io.loadmat(str(f))
    for v in ('source', 'command', 'options', 'conversion', 'version', 'messages'):
        assert v in m, (f, v)
print('scipy.io.loadmat reads all', len(files), 'files')
PY
