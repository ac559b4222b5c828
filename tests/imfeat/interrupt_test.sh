#!/usr/bin/env bash
# imfeat run under SIGINT and SIGTERM: no new image is started, the image in
# flight stops through the commands' cancellation check (its output is not
# written), finished outputs stay, no temporary file is left, the summary says
# "interrupted" with the counts, the exit status is 130 or 143, and a re-run
# does the rest. A second signal ends the program at once.
#
# The list holds a small image, a long one (uninterrupted it takes far longer
# than the test waits; being large, it is computed alone, while the other
# worker waits) and more small ones, on two workers: once the first small
# image's output exists, the long image is taken or about to be, so the signal
# finds it in flight. Nothing is left to a guessed time.
set -uo pipefail
: "${IMFEAT:?}" "${MAKE_TEST_IMAGE:?}"
work=$(mktemp -d /tmp/imfeat-interrupt.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

n=30  # small images
mkdir -p "$work/img"
"$MAKE_TEST_IMAGE" "$work/img/long.png" 2400 2400 1 8 3 || fail "images"
for i in $(seq -w 1 $n); do "$MAKE_TEST_IMAGE" "$work/img/small$i.png" 48 48 1 8 "$i" || fail "images"; done
list=$work/list.txt
{ echo "$work/img/small01.png"; echo "$work/img/long.png"
  for i in $(seq -w 2 $n); do echo "$work/img/small$i.png"; done; } > "$list"
total=$((n + 1))
args=(run --no-progress --command tamrisk --opt skip_orientation=0 --opt max_size=301
      --images "$list")

# Starts a run in the background (with job control, so that it does not start
# with SIGINT ignored, as a script's background jobs do).
start_run() {
  set -m
  IMFEAT_NUM_THREADS=2 "$IMFEAT" "${args[@]}" --out "$1" > "$work/run.log" 2>&1 &
  pid=$!
  set +m
}

# Waits (within a generous bound) for a file to exist while the run lives.
wait_for() {
  for _ in $(seq 1 6000); do
    [ -e "$1" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/run.log"
  fail "$1 never appeared"
}

no_temporaries() {
  local left
  left=$(find "$1" -name '*imfeat-tmp*' -o -name '*.tmp-*' | head -5)
  [ -z "$left" ] || fail "temporary files left in $1: $left"
}

for sig in INT TERM; do
  out=$work/out-$sig
  start_run "$out"
  wait_for "$out/img/small01.png.mat"
  kill -s "$sig" "$pid"
  wait "$pid"
  status=$?
  pid=
  want=$([ "$sig" = INT ] && echo 130 || echo 143)
  [ "$status" -eq "$want" ] || { cat "$work/run.log"; fail "SIG$sig: exit status $status, not $want"; }
  line=$(grep "interrupted by SIG$sig" "$work/run.log") ||
    { cat "$work/run.log"; fail "SIG$sig: no interrupted summary"; }
  # "N images: D done, 0 skipped, 0 failed, L not processed: interrupted by ..."
  read -r images done_ left < <(sed -E 's/.* ([0-9]+) images: ([0-9]+) done, 0 skipped, 0 failed, ([0-9]+) not processed: .*/\1 \2 \3/' <<< "$line")
  [ "$images" = "$total" ] && [ $((done_ + left)) -eq "$total" ] ||
    fail "SIG$sig: the counts do not add up: $line"
  [ ! -e "$out/img/long.png.mat" ] || fail "SIG$sig: the long image was not stopped"
  # The finished outputs are there, and images after the signal were not started.
  written=$(find "$out/img" -name '*.mat' | wc -l)
  [ "$written" -eq "$done_" ] || fail "SIG$sig: $written outputs for $done_ done"
  [ "$done_" -lt "$n" ] || fail "SIG$sig: every small image was still done"
  no_temporaries "$out"
  [ "$sig" = INT ] && { done_int=$done_; left_int=$left; }
  echo "SIG$sig: $line"
done

# The re-run does the rest.
"$IMFEAT" "${args[@]}" --out "$work/out-INT" > "$work/rerun.log" 2>&1 ||
  { cat "$work/rerun.log"; fail "the re-run failed"; }
grep -q "$total images: $left_int done, $done_int skipped, 0 failed" "$work/rerun.log" ||
  { cat "$work/rerun.log"; fail "the re-run did not do the rest"; }
[ "$(find "$work/out-INT/img" -name '*.mat' | wc -l)" -eq "$total" ] || fail "the re-run left images out"
no_temporaries "$work/out-INT"

# A second signal ends the run at once. SIGINT is caught first (the run goes
# on stopping: the long image is still being read and decoded, which takes
# seconds, when the signals come), then SIGTERM, whose default ends the
# program: no summary. A run that ignored the second signal would end by the
# first, after the decoding, with its summary.
"$MAKE_TEST_IMAGE" "$work/img/huge.png" 8000 8000 1 8 4 || fail "images"
echo "$work/img/huge.png" > "$list"
start_run "$work/out-twice"
# The handlers are in place once the run's caught-signal mask has both.
for _ in $(seq 1 6000); do
  mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
  [ -n "$mask" ] && (( (16#$mask >> 1 & 1) && (16#$mask >> 14 & 1) )) && break
  sleep 0.01
done
kill -s INT "$pid"
kill -s TERM "$pid"
wait "$pid"
status=$?
pid=
[ "$status" -eq 143 ] || [ "$status" -eq 130 ] ||
  { cat "$work/run.log"; fail "second signal: exit status $status, not a signal's"; }
! grep -q "interrupted by" "$work/run.log" || fail "second signal: the run went on to its summary"
echo "a second signal ended the run at once"

# imfeat submit asks Slurm for SIGTERM before the time limit (to the batch
# shell, which is imfeat itself): a stand-in sbatch records what it is given.
mkdir -p "$work/bin"
cat > "$work/bin/sbatch" <<SH
#!/bin/sh
printf '%s\n' "\$@" > "$work/sbatch-args"
echo 4242
SH
chmod +x "$work/bin/sbatch"
echo "$work/img/small01.png" > "$list"
for case in "--time 10:00|--signal=B:TERM@60" "--time 10:00 --stop-before 300|--signal=B:TERM@300" \
            "--stop-before 0|"; do
  opts=${case%%|*} want=${case#*|}
  rm -f "$work/sbatch-args"
  # shellcheck disable=SC2086
  PATH="$work/bin:$PATH" "$IMFEAT" submit --array 1 $opts -- --command tamrisk --images "$list" \
    --out "$work/out-submit" > "$work/submit.log" 2>&1 || { cat "$work/submit.log"; fail "submit $opts"; }
  got=$(grep -- '^--signal' "$work/sbatch-args")
  [ "$got" = "$want" ] || fail "submit $opts: sbatch was given '$got', not '$want'"
done
echo "submit asks for the warning signal"
