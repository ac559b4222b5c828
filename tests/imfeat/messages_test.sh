#!/usr/bin/env bash
# What reaches the terminal and what the files keep: a decoder's warning goes
# into the image's messages, never onto standard error; equal console lines
# are stored once with their count; a source with characters beyond ASCII
# loads as the same text in Octave and in scipy.io.loadmat with its defaults.
set -euo pipefail
: "${IMFEAT:?}" "${OCTAVE_CLI:?}"
work=$(mktemp -d /tmp/imfeat-messages.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/img/odd"
# A grey PNG whose tEXt chunk has a wrong CRC: libpng warns ("tEXt: CRC error")
# and decodes the image; a flat one, whose every window has no gradient; the
# flat one again under a name with a space and an accented letter.
/usr/bin/python3 - "$work/img" <<'PY'
import struct, sys, zlib
def chunk(kind, data, crc=None):
    c = zlib.crc32(kind + data) if crc is None else crc
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', c & 0xffffffff)
def png(w, h, pixel, text_crc=None):
    rows = b''.join(b'\0' + bytes(pixel(x, y) for x in range(w)) for y in range(h))
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0))
    if text_crc is not None:
        out += chunk(b'tEXt', b'Comment\0made by the test', crc=text_crc)
    return out + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
d = sys.argv[1]
open(d + '/warns.png', 'wb').write(png(48, 40, lambda x, y: (x * 7 + y * 3) % 256, text_crc=1))
open(d + '/flat.png', 'wb').write(png(40, 40, lambda x, y: 100))
open(d + '/odd/with space \u00e9.png', 'wb').write(png(40, 40, lambda x, y: 100))
PY
printf 'warns.png\nflat.png\nodd/with space \xc3\xa9.png\n' > "$work/img/list.txt"

for compress in zlib none; do
  out="$work/out-$compress"
  "$IMFEAT" run --no-progress --command tamrisk --compress "$compress" \
    --images "$work/img/list.txt" --out "$out" > "$work/stdout" 2> "$work/stderr" ||
    fail "run ($compress) exit status $?: $(cat "$work/stderr")"
  # The decoder's line is in no stream of the program.
  ! grep -qi 'libpng\|CRC' "$work/stderr" "$work/stdout" ||
    fail "a decoder warning reached the terminal: $(cat "$work/stderr")"

  /usr/bin/python3 - "$out" <<'PY'
import sys
import numpy as np
import scipy.io
out = sys.argv[1]
w = scipy.io.loadmat(out + '/warns.png.mat')
texts = [str(t[0][0]) if t[0].size else '' for t in w['messages']]
assert texts[:1] == ['libpng warning: tEXt: CRC error'], texts
assert w['message_counts'][0, 0] == 1, w['message_counts']
# Every window of the flat image prints the zero-norm line: one text, counted.
f = scipy.io.loadmat(out + '/flat.png.mat')
windows = f['P'].shape[1]
assert windows > 1 and not f['D'].any()
assert [str(t[0][0]) for t in f['messages']] == ['CapAndNormalizeFV cannot normalize with norm = 0.0']
assert f['message_counts'].shape == (1, 1) and f['message_counts'][0, 0] == windows
# The name with a space and an accented letter, read with scipy's defaults.
o = scipy.io.loadmat(out + '/odd/with space \u00e9.png.mat')
assert o['source'].tolist() == ['odd/with space \u00e9.png'], repr(o['source'])
assert str(o['command'][0]) == 'tamrisk'
PY
  "$OCTAVE_CLI" --norc --no-history --quiet --no-window-system --eval "
    S = load('$out/odd/with space é.png.mat');
    if (! strcmp (S.source, 'odd/with space é.png') || ! strcmp (S.command, 'tamrisk'))
      printf ('source read by Octave: [%s] (%s)\n', S.source, num2str (double (S.source)));
      exit (1);
    end
    W = load('$out/warns.png.mat');
    if (! strcmp (W.messages{1}, 'libpng warning: tEXt: CRC error'))
      exit (1);
    end" || fail "Octave reads another source or messages ($compress)"
done
echo "decoder warnings kept in the files, console lines counted, non-ASCII sources read alike"
