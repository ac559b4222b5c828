#!/usr/bin/env bash
# A run killed with SIGKILL in mid-run, then run again: every image is done
# exactly once, the temporary files of the killed run (and only those of this
# run's images) are cleared, and every MAT file loads as a whole result.
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}"
work=$(mktemp -d /tmp/imfeat-kill.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
n=40
mkdir -p "$work/img"
for i in $(seq -w 1 $n); do "$MAKE_TEST_IMAGE" "$work/img/im$i.png" 256 256 1 8 "$i" || fail "images"; done
out=$work/out
args=(run --no-progress --command tamrisk --opt skip_orientation=0 --images "$work/img" --out "$out")

IMFEAT_NUM_THREADS=1 "$IMFEAT" "${args[@]}" > "$work/first.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  [ "$(find "$out" -name '*.mat' 2>/dev/null | wc -l)" -ge 5 ] && break
  sleep 0.05
done
kill -9 "$pid"
wait "$pid" 2>/dev/null
killed=$pid
pid=
first=$(find "$out" -name 'im*.mat' | wc -l)
[ "$first" -ge 5 ] && [ "$first" -lt $n ] || fail "the first run was not stopped in mid-run ($first of $n done)"
# What a killed write leaves (its writer is gone), and temporary files of a
# live writer and of another machine, which must stay.
host=$(uname -n)
echo partial > "$out/.imfeat-tmp-$host-$killed-999"
echo live > "$out/.imfeat-tmp-$host-$$-0"
echo other > "$out/.imfeat-tmp-$host.elsewhere-$killed-0"
stat -c '%n %i %Y' "$out"/im*.mat | sort > "$work/before"

"$IMFEAT" "${args[@]}" > "$work/second.log" 2>&1 || { cat "$work/second.log"; fail "re-run failed"; }
grep -q "$n images: $((n - first)) done, $first skipped, 0 failed" "$work/second.log" ||
  { cat "$work/second.log"; fail "re-run did not do exactly the missing images"; }
stat -c '%n %i %Y' "$out"/im*.mat | sort > "$work/after"
# The files of the first run were not written again.
join "$work/before" "$work/after" |
  awk -v n="$first" 'NF != 5 || $2 != $4 || $3 != $5 { bad = 1 } END { exit bad || NR != n }' ||
  fail "files of the killed run were rewritten"
[ "$(find "$out" -name 'im*.mat' | wc -l)" -eq $n ] || fail "not every image has its file"
[ -z "$(find "$out" -name ".imfeat-tmp-$host-$killed-*")" ] || fail "the killed run's temporary files are left"
[ -e "$out/.imfeat-tmp-$host-$$-0" ] || fail "a live writer's temporary file was removed"
[ -e "$out/.imfeat-tmp-$host.elsewhere-$killed-0" ] || fail "another machine's temporary file was removed"
"$IMFEAT" status "$out" | grep -qx "all $n images: $n done, 0 failed, 0 pending" || fail "status"

/usr/bin/python3 - "$out" "$n" <<'PY' || fail "a MAT file does not load as a whole result"
import pathlib, sys
import scipy.io
files = sorted(pathlib.Path(sys.argv[1]).glob('im*.mat'))
assert len(files) == int(sys.argv[2])
for f in files:
    m = scipy.io.loadmat(str(f))
    assert m['D'].shape[0] == 32 and m['P'].shape == (3, m['D'].shape[1]), f
    assert m["source"][0] == f.stem, f
PY
echo "killed at $first of $n images; the re-run did the other $((n - first)) once"
