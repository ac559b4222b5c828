#!/usr/bin/env bash
# pkg install on a machine without the OpenCV development files: pkg-config
# finds no opencv4 (its search path is an empty folder). The install must fail
# with the package's one line naming what to install, before anything is
# compiled.
# Arguments: tarball, scratch folder.
set -uo pipefail
tarball=$1 work=$2

rm -rf "$work"
mkdir -p "$work/home" "$work/empty"
export HOME="$work/home" PKG_CONFIG_LIBDIR="$work/empty" PKG_CONFIG_PATH="$work/empty"
out=$(octave-cli --norc --no-history --quiet --no-window-system --eval "
  pkg prefix '$work/pkgs' '$work/pkgs'; pkg local_list '$work/octave_packages';
  pkg global_list '$work/global_packages'; pkg install -local -verbose '$tarball';" 2>&1)
status=$?
printf '%s\n' "$out"
fail() { echo "FAILED: $1"; exit 1; }
[ $status -ne 0 ] || fail "pkg install succeeded without OpenCV"
grep -qx "imfeat: the OpenCV development files (pkg-config opencv4) were not found; install them first (on Debian/Ubuntu: sudo apt-get install libopencv-dev pkg-config), then run pkg install again." <<<"$out" \
  || fail "no line naming what to install"
! grep -q -- "--mex" <<<"$out" || fail "something was compiled"
echo "the install stopped with the message"
