#!/usr/bin/env bash
# imfeat submit --pack on a private single-node Slurm cluster started here: a
# 3-task array over 20 images writes packed shards from task lists; status
# agrees with the indexes and the containers, and the containers hold what a
# local packed run holds. Fails (never skips) when the cluster cannot start.
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}" "${SLURM_HARNESS:?}"
dir=$(mktemp -d /tmp/imfeat-slurm-pack.XXXXXX) || { echo "FAIL: no temporary folder"; exit 1; }
trap 'bash "$SLURM_HARNESS" stop "$dir"; rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*"
  for f in slurmctld.log slurmd.log; do
    [ -s "$dir/$f" ] && { echo "---- $f ----"; tail -n 15 "$dir/$f"; }
  done
  for f in "$dir"/out/_imfeat/slurm-*.out; do [ -s "$f" ] && { echo "---- $f ----"; tail -n 5 "$f"; }; done
  exit 1
}
n=20
img=$dir/img
mkdir -p "$img"
for i in $(seq -w 1 $n); do "$MAKE_TEST_IMAGE" "$img/im$i.png" 96 80 1 8 "$i" || fail "images"; done
ls "$img" | grep "^im" > "$img/list.txt"
bash "$SLURM_HARNESS" start "$dir" || fail "the Slurm cluster did not start (reason above)"
# shellcheck disable=SC1091
source "$dir/env.sh"
export IMFEAT_NUM_THREADS=1
"$IMFEAT" submit --array 3 --wait -- --command tamrisk --images "$img/list.txt" --out "$dir/out" \
  --pack --pack-size 3 --compress zlib > "$dir/submit.log" 2>&1 || { cat "$dir/submit.log"; fail "submit --wait"; }
"$IMFEAT" status "$dir/out" > "$dir/status.txt" || { cat "$dir/status.txt"; fail "status exit status"; }
for s in "0/3: 7" "1/3: 7" "2/3: 6"; do
  grep -qx "shard ${s%%:*}: ${s##*: } done, 0 failed, 0 pending" "$dir/status.txt" || { cat "$dir/status.txt"; fail "shard $s"; }
done
grep -qx "all $n images: $n done, 0 failed, 0 pending" "$dir/status.txt" || fail "status of all"
# 7, 7 and 6 images in containers of 3: 3 + 3 + 2, and no file per image.
[ "$(ls "$dir/out/_packs" | wc -l)" -eq 8 ] || { ls "$dir/out/_packs"; fail "containers"; }
[ -z "$(find "$dir/out" -name 'im*.mat')" ] || fail "a file per image was written"
[ "$(cat "$dir"/out/_imfeat/index-*-of-3.tsv | cut -f1 | sort -u | wc -l)" -eq $n ] || fail "the indexes do not hold every image once"
# The same images in a local packed run: the same variables, image by image.
"$IMFEAT" run --no-progress --command tamrisk --images "$img/list.txt" --out "$dir/local" --pack \
  --compress zlib > /dev/null || fail "local run"
/usr/bin/python3 - "$dir" <<'PY' || fail "the cluster's containers differ from a local run's"
import io, sys, glob, scipy.io
d = sys.argv[1]
def entries(out):
    r = {}
    for index in glob.glob(f'{out}/_imfeat/index-*.tsv'):
        for line in open(index):
            source, output, container, entry, status, offset, size, crc = line.rstrip('\n').split('\t')
            data = open(f'{out}/{container}', 'rb').read()
            m = scipy.io.loadmat(io.BytesIO(data[:128] + data[int(offset):int(offset) + int(size)]))
            r[source] = m[entry]
    return r
a, b = entries(f'{d}/out'), entries(f'{d}/local')
assert sorted(a) == sorted(b) and len(a) == 20
for s in a:
    for k in ('D', 'P'):
        assert (a[s][k][0, 0] == b[s][k][0, 0]).all(), (s, k)
PY
echo "PASS: 3 Slurm tasks wrote 8 containers of 20 images; status agrees"
