#!/usr/bin/env bash
# Bytes per image and images per second of imfeat run, per command and per
# storage setting, on 320x240 crops of the sample photographs (demo/data),
# into a RAM-backed folder (/dev/shm) and onto the disk (a folder under
# $BENCH_DISK, default /var/tmp). The settings take turns in each round, so a
# load that comes and goes on a shared machine falls on all of them alike; the
# figure is the median of the rounds.
#
#   bash bench/collection_bench.sh [IMFEAT] [ROUNDS] [COPIES]
#
# COPIES (default 3) folders of the crops make the run long enough to measure.
# Then, in turns again, tamrisk's own rate (every thread computing one image at
# a time from memory through the Python module, when it is built) against
# imfeat run with the default settings into the RAM-backed folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
imfeat=${1:-$here/build/imfeat}
rounds=${2:-3}
copies=${3:-3}
python_dir=${IMFEAT_PYTHON_DIR:-$here/build/python}
ram=$(mktemp -d /dev/shm/imfeat-bench.XXXXXX)
disk=$(mktemp -d "${BENCH_DISK:-/var/tmp}/imfeat-bench.XXXXXX")
trap 'rm -rf "$ram" "$disk"' EXIT

# 320x240 crops of the photographs, 40 pixels apart.
/usr/bin/python3 - "$here/demo/data" "$ram/img" <<'PY'
import os, sys
from PIL import Image
src, dst = sys.argv[1], sys.argv[2]
os.makedirs(dst)
n = 0
for name in sorted(os.listdir(src)):
    if not name.endswith('.png'):
        continue
    im = Image.open(os.path.join(src, name))
    w, h = im.size
    for y in range(0, h - 240 + 1, 40):
        for x in range(0, w - 320 + 1, 40):
            im.crop((x, y, x + 320, y + 240)).save(os.path.join(dst, 'c%03d.png' % n))
            n += 1
print(n, 'crops of 320x240 from', src, file=sys.stderr)
PY
mkdir -p "$ram/set"
for c in $(seq 1 "$copies"); do
  mkdir -p "$ram/set/$c"
  for f in "$ram"/img/*.png; do ln -s "$f" "$ram/set/$c/"; done
done
images=$(find "$ram/set" -name '*.png' | wc -l)

commands=(
  "tamrisk|--command tamrisk"
  "Quorvane|--command Quorvane --opt start=1 --opt stop=6 --opt bins=16 --opt sigma=1 --opt antialias=0"
  "drimmel|--command drimmel --opt s0=2 --opt s_k=1.4 --opt n_levels=8 --opt s_ratio=0.7 --opt threshold1=1000 --opt threshold2=10 --opt ip_type=1"
  "points|--command points"
)
settings=("none double" "zlib double" "none single" "zlib single")

declare -A rate bytes
for round in $(seq 1 "$rounds"); do
  for c in "${commands[@]}"; do
    name=${c%%|*}
    read -r -a args <<< "${c#*|}"
    for s in "${settings[@]}"; do
      read -r comp prec <<< "$s"
      for where in ram disk; do
        for pack in plain pack; do
          [ "$where" = disk ] && [ "$pack" = pack ] && continue
          [ "$where" = disk ] && [ "$s" != "none double" ] && [ "$s" != "zlib single" ] && continue
          base=$([ "$where" = ram ] && echo "$ram" || echo "$disk")
          out=$base/out
          rm -rf "$out"
          extra=()
          [ "$pack" = pack ] && extra=(--pack)
          line=$("$imfeat" run --no-progress "${args[@]}" --images "$ram/set" --out "$out" \
                   --compress "$comp" --precision "$prec" "${extra[@]}" | tail -n 1)
          r=$(sed -n 's/.*(\([0-9.]*\) images\/s)$/\1/p' <<< "$line")
          b=$(du -sb --exclude=_imfeat "$out" | cut -f1)
          key="$name|$comp $prec|$where|$pack"
          rate[$key]="${rate[$key]:-} $r"
          bytes[$key]=$b
        done
      done
    done
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }
echo
echo "imfeat run on $images crops of 320x240, $(nproc) CPUs, median of $rounds rounds"
printf '%-9s %-13s %-5s %-6s %14s %10s\n' command setting where files "bytes/image" "images/s"
for c in "${commands[@]}"; do
  name=${c%%|*}
  for s in "${settings[@]}"; do
    for where in ram disk; do
      for pack in plain pack; do
        key="$name|$s|$where|$pack"
        [ -n "${bytes[$key]:-}" ] || continue
        printf '%-9s %-13s %-5s %-6s %14.0f %10s\n' "$name" "$s" "$where" "$pack" \
          "$(echo "${bytes[$key]} / $images" | bc -l)" "$(median <<< "${rate[$key]}")"
      done
    done
  done
done

own_rate() {
  PYTHONPATH=$python_dir /usr/bin/python3 - "$ram/img" "$copies" <<'PY'
import concurrent.futures, os, sys, time
import numpy as np
from PIL import Image
os.environ['IMFEAT_NUM_THREADS'] = '1'  # each thread computes one image
import imfeat
folder, copies = sys.argv[1], int(sys.argv[2])
ims = [np.asarray(Image.open(os.path.join(folder, n)).convert('L'), dtype=np.float64)
       for n in sorted(os.listdir(folder))] * copies  # 0..255, as imfeat run gives tamrisk
threads = len(os.sched_getaffinity(0))
with concurrent.futures.ThreadPoolExecutor(threads) as pool:
    list(pool.map(lambda a: imfeat.tamrisk(a, quiet=True), ims[:threads]))
    t = time.perf_counter()
    list(pool.map(lambda a: imfeat.tamrisk(a, quiet=True), ims))
    print('%.1f' % (len(ims) / (time.perf_counter() - t)))
PY
}
if [ -e "$python_dir" ] && PYTHONPATH=$python_dir /usr/bin/python3 -c 'import imfeat' 2>/dev/null; then
  own=; batch=
  for round in $(seq 1 "$rounds"); do
    own="$own $(own_rate)"
    rm -rf "$ram/out"
    line=$("$imfeat" run --no-progress --command tamrisk --images "$ram/set" --out "$ram/out" | tail -n 1)
    batch="$batch $(sed -n 's/.*(\([0-9.]*\) images\/s)$/\1/p' <<< "$line")"
  done
  o=$(median <<< "$own"); b=$(median <<< "$batch")
  echo
  echo "tamrisk itself: $o images/s ($(nproc) threads, one image each at a time, from memory)"
  echo "imfeat run, default settings, into RAM: $b images/s ($(echo "$b / $o" | bc -l | cut -c1-4) of it)"
  echo "rounds: itself$own; imfeat run$batch"
fi
