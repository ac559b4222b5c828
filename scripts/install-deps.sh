#!/usr/bin/env bash
# Installs the Debian packages the toolbox needs to build, test and run its demo,
# but only those that are missing. Without the rights to install, it stops and
# prints the exact command that would install them.
set -euo pipefail

packages=(g++ make cmake pkg-config googletest libgtest-dev libbenchmark-dev octave liboctave-dev
  libopencv-dev slurm-wlm munge libmatio-dev libdeflate-dev libcli11-dev
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-scipy python3-pil python3-pytest
  python3-setuptools python3-wheel python3-pip python3-venv
  clang-14 libfuzzer-14-dev libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

cmd="apt-get update && apt-get install -y ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo_cmd=(sudo -n)
else
  echo "The toolbox needs these Debian packages, which are not installed: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  echo "  sudo sh -c '$cmd'" >&2
  exit 1
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
