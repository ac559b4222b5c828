#!/usr/bin/env bash
# Packed outputs (--pack): the containers hold exactly what one file per image
# holds (scipy, Octave's load, and the readers imfeat.collection, imfeat_load
# and imfeat_collection agree with the plain files), the index locates each
# image (offset, size, CRC-32), status counts the packed images, and a run
# killed in mid-run resumes: complete containers are kept as they are, what a
# killed task left (a temporary container, a container it renamed but did not
# index, a cut index line) is cleared, and only the unindexed images are done.
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}" "${OCTAVE_CLI:?}" "${OCTAVE_MODULES:?}" "${PYTHON_MODULE_DIR:?}"
work=$(mktemp -d /tmp/imfeat-pack.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
octave=("$OCTAVE_CLI" --norc --no-history --quiet --no-window-system)
export PYTHONPATH=$PYTHON_MODULE_DIR PYTHONDONTWRITEBYTECODE=1

mkdir -p "$work/img/sub"
: > "$work/img/list.txt"
for i in 1 2 3 4 5 6 7 8 9; do
  f=$([ "$i" -gt 6 ] && echo "sub/im$i.png" || echo "im$i.png")
  "$MAKE_TEST_IMAGE" "$work/img/$f" $((80 + 7 * i)) $((70 + 5 * i)) $((i % 2 ? 1 : 3)) 8 "$i" || fail images
  echo "$f" >> "$work/img/list.txt"
done
echo "missing.png" >> "$work/img/list.txt"  # a failure: in no container
n=10
common=(run --no-progress --command tamrisk --images "$work/img/list.txt")
for s in 0 1; do
  "$IMFEAT" "${common[@]}" --out "$work/plain" --shard $s/2 > /dev/null 2>&1
  "$IMFEAT" "${common[@]}" --out "$work/packed" --shard $s/2 --pack --pack-size 2 \
    --compress zlib > "$work/packed-$s.log" 2>&1
done
grep -q "5 images: 4 done, 0 skipped, 1 failed" "$work/packed-1.log" || { cat "$work/packed-1.log"; fail "packed run"; }

# Files: 4 and 5 images in containers of 2, no file per image.
[ "$(ls "$work/packed/_packs" | sort | tr '\n' ' ')" = \
  "0-of-2-000001.mat 0-of-2-000002.mat 0-of-2-000003.mat 1-of-2-000001.mat 1-of-2-000002.mat " ] ||
  { ls -la "$work/packed/_packs"; fail "the containers are not those expected"; }
[ -z "$(find "$work/packed" -name '*.mat' -not -path '*/_packs/*')" ] || fail "a file per image was written"

# status, as text and as JSON.
"$IMFEAT" status "$work/packed" > "$work/status.txt"
[ $? -eq 1 ] || fail "status exit status with a failure"
grep -qx "all $n images: 9 done, 1 failed, 0 pending" "$work/status.txt" || { cat "$work/status.txt"; fail "status"; }
grep -qx "shard 1/2: 4 done, 1 failed, 0 pending" "$work/status.txt" || fail "status of shard 1"
"$IMFEAT" status --json "$work/packed" > "$work/status.json"
/usr/bin/python3 - "$work/status.json" <<'PY' || fail "status --json"
import json, sys
s = json.load(open(sys.argv[1]))
assert (s['images'], s['done'], s['failed'], s['pending'], s['shards']) == (10, 9, 1, 0, 2), s
assert [(p['shard'], p['done'], p['failed']) for p in s['per_shard']] == [(0, 5, 0), (1, 4, 1)], s
assert [f['source'] for f in s['failures']] == ['missing.png'], s
PY

# scipy: every container whole, every index line against its container's
# bytes, and imfeat.collection over both folders.
/usr/bin/python3 - "$work" <<'PY' || fail "scipy and imfeat.collection"
import glob, io, os, sys, zlib
import numpy as np, scipy.io
import imfeat
w = sys.argv[1]
def same(a, b, where):
    if isinstance(a, dict):
        assert isinstance(b, dict) and sorted(a) == sorted(b), where
        for k in a: same(a[k], b[k], where + (k,))
    elif isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b), where
    else:
        assert a == b, where
plain = {}
for line in open(f'{w}/plain/_imfeat/images-0-of-2.tsv').readlines() + \
        open(f'{w}/plain/_imfeat/images-1-of-2.tsv').readlines():
    f = line.rstrip('\n').split('\t')
    if f[0] != '# index' and os.path.exists(f'{w}/plain/{f[2]}'):
        plain[f[1]] = scipy.io.loadmat(f'{w}/plain/{f[2]}', simplify_cells=True)
assert len(plain) == 9, sorted(plain)
seen = {}
for c in glob.glob(f'{w}/packed/_packs/*.mat'):
    m = scipy.io.loadmat(c, simplify_cells=True)
    for k, v in m.items():
        if not k.startswith('__'):
            seen[v['source']] = v
same({k: {x: y for x, y in v.items() if x != '__header__'} for k, v in seen.items()},
     {k: {x: y for x, y in v.items() if not x.startswith('__')} for k, v in plain.items()}, ('whole',))
lines = [l.rstrip('\n').split('\t') for f in sorted(glob.glob(f'{w}/packed/_imfeat/index-*.tsv'))
         for l in open(f)]
assert sorted(l[0] for l in lines) == sorted(plain), lines
for source, output, container, entry, status, offset, size, crc in lines:
    data = open(f'{w}/packed/{container}', 'rb').read()
    element = data[int(offset):int(offset) + int(size)]
    assert status == 'done' and zlib.crc32(element) == int(crc), (source, container)
    one = scipy.io.loadmat(io.BytesIO(data[:128] + element), simplify_cells=True)
    assert list(k for k in one if not k.startswith('__')) == [entry] and one[entry]['source'] == source
for folder in 'plain', 'packed':
    got = {im.source: im for im in imfeat.collection(f'{w}/{folder}')}
    assert sorted(got) == sorted(plain), (folder, sorted(got))
    for s, im in got.items():
        ref = plain[s]
        same(im.options, ref['options'], (folder, s, 'options'))
        assert im.outputs['D'].shape[0] == 32 and im.outputs['D'].dtype == np.float64
        for k in 'D', 'P', 'command', 'conversion', 'version':
            same(im.outputs[k], ref[k], (folder, s, k))
        want = ref['messages']
        want = [want] if isinstance(want, str) else list(want)
        assert im.outputs['messages'] == want, (folder, s)
print('scipy and imfeat.collection read the containers as the files')
PY

# Octave: load of a whole container, and the readers.
"${octave[@]}" --eval "addpath('$OCTAVE_MODULES'); w = '$work'; ok = true;
  P = imfeat_collection ([w '/plain']); K = imfeat_collection ([w '/packed']);
  ok = numel (P.images) == 9 && numel (K.images) == 9 && ...
       isequal (sort ({P.images.source}), sort ({K.images.source}));
  for k = 1:numel (K.images)
    A = imfeat_load (K, k);
    B = load ([w '/plain/' P.images(strcmp ({P.images.source}, K.images(k).source)).file]);
    C = imfeat_load ([w '/packed'], K.images(k).source);
    ok = ok && isequal (A, B) && isequal (C, B) && isa (A.D, 'double');
  end
  W = load ([w '/packed/_packs/1-of-2-000002.mat']);
  f = fieldnames (W);
  ok = ok && numel (f) == 2 && isequal (W.(f{1}), imfeat_load ([w '/packed'], W.(f{1}).source));
  try
    imfeat_load ([w '/packed'], 'missing.png'); ok = false;
  catch e
    ok = ok && strcmp (e.identifier, 'imfeat_load:notFound');
  end
  if (! ok) disp ('FAIL: Octave reads the containers otherwise'); end
  exit (! ok);" || fail "Octave"

# A run killed in mid-run (one thread, containers of 3), then run again.
mkdir -p "$work/kimg"
m=36
for i in $(seq -w 1 $m); do "$MAKE_TEST_IMAGE" "$work/kimg/k$i.png" 256 256 1 8 "$i" || fail images; done
out=$work/killed
args=(run --no-progress --command tamrisk --opt skip_orientation=0 --images "$work/kimg" --out "$out" --pack --pack-size 3)
index=$out/_imfeat/index-0-of-1.tsv
IMFEAT_NUM_THREADS=1 "$IMFEAT" "${args[@]}" > "$work/first.log" 2>&1 &
pid=$!
for _ in $(seq 1 1200); do
  [ -s "$index" ] && break
  sleep 0.05
done
kill -9 "$pid"
wait "$pid" 2>/dev/null
pid=
indexed=$(wc -l < "$index")
[ "$indexed" -ge 3 ] && [ "$indexed" -lt $m ] || fail "the first run was not stopped in mid-run ($indexed of $m indexed)"
kept=$(ls "$out/_packs" | grep -c '^0-of-1-.*\.mat$')
[ $((kept * 3)) -eq "$indexed" ] || fail "$kept complete containers for $indexed index lines"
stat -c '%n %i %Y %s' "$out"/_packs/0-of-1-*.mat | sort > "$work/before"
# What else a killed task may leave: a container renamed but not indexed, a
# temporary container, an index line cut short; and another shard's container.
cp "$out/_packs/0-of-1-000001.mat" "$out/_packs/0-of-1-000077.mat"
echo partial > "$out/_packs/.0-of-1-000078.mat.imfeat-tmp-999999"
cp "$out/_packs/0-of-1-000001.mat" "$out/_packs/0-of-2-000001.mat"
printf 'k99.png\tk99.mat\t_packs/0-of-1-000077.mat\ti99\tdo' >> "$index"

"$IMFEAT" "${args[@]}" > "$work/second.log" 2>&1 || { cat "$work/second.log"; fail "re-run failed"; }
grep -q "$m images: $((m - indexed)) done, $indexed skipped, 0 failed" "$work/second.log" ||
  { cat "$work/second.log"; fail "the re-run did not do exactly the unindexed images"; }
[ ! -e "$out/_packs/0-of-1-000077.mat" ] || fail "a container no index line names is left"
[ ! -e "$out/_packs/.0-of-1-000078.mat.imfeat-tmp-999999" ] || fail "a temporary container is left"
[ -e "$out/_packs/0-of-2-000001.mat" ] || fail "another shard's container was removed"
stat -c '%n %i %Y %s' "$out"/_packs/0-of-1-*.mat | sort | head -n "$kept" > "$work/after"
cmp -s "$work/before" "$work/after" || fail "complete containers of the killed run were rewritten"
"$IMFEAT" status "$out" | grep -qx "all $m images: $m done, 0 failed, 0 pending" || fail "status after the re-run"
# A run without --pack takes the packed images as done too.
plain_args=("${args[@]:0:${#args[@]}-3}")  # without --pack --pack-size 3
"$IMFEAT" "${plain_args[@]}" | grep -q "$m images: 0 done, $m skipped, 0 failed" || fail "a plain re-run redid packed images"
[ -z "$(find "$out" -name 'k*.mat')" ] || fail "a plain re-run wrote files of packed images"
/usr/bin/python3 - "$out" "$m" <<'PY' || fail "the resumed collection"
import sys, imfeat
out, m = sys.argv[1], int(sys.argv[2])
lines = open(f'{out}/_imfeat/index-0-of-1.tsv').read().split('\n')
assert lines[-1] == '' and len(lines) == m + 1, len(lines)
sources = [im.source for im in imfeat.collection(out)]
assert sorted(sources) == ['k%02d.png' % i for i in range(1, m + 1)], sources
PY
echo "PASS: killed with $indexed of $m images indexed; the re-run did the other $((m - indexed)) once"
