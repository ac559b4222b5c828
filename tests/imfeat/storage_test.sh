#!/usr/bin/env bash
# How outputs are stored: compressed or not, double or single. Every setting
# reads back in Octave and in scipy as the uncompressed double file does, bit
# for bit in double and as the nearest single in single (positions, counts and
# records stay double), and `options.precision` says which.
set -euo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}" "${OCTAVE_CLI:?}"
work=$(mktemp -d /tmp/imfeat-storage.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/img"
"$MAKE_TEST_IMAGE" "$work/img/a.png" 200 160 1 8 11
"$MAKE_TEST_IMAGE" "$work/img/b.png" 180 200 3 8 12

for c in none zlib; do
  for p in double single; do
    "$IMFEAT" run --no-progress --command tamrisk --images "$work/img" --out "$work/t-$c-$p" \
      --compress "$c" --precision "$p" > /dev/null
    "$IMFEAT" run --no-progress --command drimmel --opt s0=2 --opt s_k=1.4 --opt n_levels=4 \
      --opt s_ratio=0.7 --opt threshold1=100 --opt threshold2=10 --opt ip_type=1 --levels \
      --images "$work/img" --out "$work/d-$c-$p" --compress "$c" --precision "$p" > /dev/null
    "$IMFEAT" run --no-progress --command points --opt threshold1=1000 --images "$work/img" \
      --out "$work/p-$c-$p" --compress "$c" --precision "$p" > /dev/null
  done
done

# scipy: every setting against the uncompressed double files.
/usr/bin/python3 - "$work" <<'PY'
import sys, numpy as np, scipy.io
w = sys.argv[1]
single_vars = {'t': ['D'], 'd': ['L'], 'p': ['D']}
double_vars = {'t': ['P'], 'd': ['P'], 'p': ['P', 'dropped']}
for cmd in 't', 'd', 'p':
    for img in 'a.png', 'b.png':
        ref = scipy.io.loadmat(f'{w}/{cmd}-none-double/{img}.mat')
        for v in single_vars[cmd]:
            assert ref[v].size > 0 and ref[v].dtype == np.float64, (cmd, v)
        for c in 'none', 'zlib':
            for p in 'double', 'single':
                m = scipy.io.loadmat(f'{w}/{cmd}-{c}-{p}/{img}.mat')
                where = (cmd, img, c, p)
                assert m['options']['precision'][0, 0][0] == p, where
                for v in double_vars[cmd]:
                    assert m[v].dtype == np.float64 and np.array_equal(m[v], ref[v]), where + (v,)
                for v in single_vars[cmd]:
                    want = ref[v] if p == 'double' else ref[v].astype(np.float32)
                    assert m[v].dtype == want.dtype and m[v].shape == want.shape, where + (v,)
                    assert np.array_equal(m[v], want), where + (v,)
                for v in 'source', 'command', 'conversion', 'version':
                    assert m[v][0] == ref[v][0], where + (v,)
                assert [x[0] for x in m['messages'].ravel()] == \
                    [x[0] for x in ref['messages'].ravel()], where
# Compression is real: the tamrisk files are much smaller.
import os
for img in 'a.png', 'b.png':
    n = os.path.getsize(f'{w}/t-none-double/{img}.mat')
    z = os.path.getsize(f'{w}/t-zlib-double/{img}.mat')
    assert z < 0.8 * n, (img, n, z)
print('scipy reads every setting back')
PY

# Octave: the same, with its own load.
"$OCTAVE_CLI" --norc --no-history --quiet --no-window-system --eval "
w = '$work'; bad = 0;
sv = struct('t', {{'D'}}, 'd', {{'L'}}, 'p', {{'D'}});
dv = struct('t', {{'P'}}, 'd', {{'P'}}, 'p', {{'P', 'dropped'}});
for cmd = {'t', 'd', 'p'}
  for img = {'a.png', 'b.png'}
    ref = load(sprintf('%s/%s-none-double/%s.mat', w, cmd{1}, img{1}));
    for c = {'none', 'zlib'}
      for p = {'double', 'single'}
        m = load(sprintf('%s/%s-%s-%s/%s.mat', w, cmd{1}, c{1}, p{1}, img{1}));
        ok = strcmp(m.options.precision, p{1}) && isequal(m.messages, ref.messages) ...
             && strcmp(m.source, ref.source);
        for v = dv.(cmd{1})
          ok = ok && isa(m.(v{1}), 'double') && isequal(m.(v{1}), ref.(v{1}));
        end
        for v = sv.(cmd{1})
          if strcmp(p{1}, 'double')
            ok = ok && isa(m.(v{1}), 'double') && isequal(m.(v{1}), ref.(v{1}));
          else
            ok = ok && isa(m.(v{1}), 'single') && isequal(m.(v{1}), single(ref.(v{1})));
          end
        end
        if ~ok
          printf('FAIL: %s %s %s %s\n', cmd{1}, img{1}, c{1}, p{1}); bad = bad + 1;
        end
      end
    end
  end
end
if bad, exit(1); end
disp('Octave reads every setting back');
"
echo "PASS"
