#!/usr/bin/env bash
# The Octave package as a user installs it: pkg install of the tarball into a
# temporary package prefix in a fresh octave-cli, then, in another, pkg load,
# every Octave test file of the build run against the installed modules, and the
# outputs of every command compared bit for bit with the build folder's modules.
# Arguments: tarball, file listing the Octave test files, build folder's octave
# folder, sample photographs folder, scratch folder.
set -euo pipefail
tarball=$1 test_list=$2 build_octave=$3 data=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work/home"
# pkg keeps its lists under HOME: the user's own must stay untouched.
export HOME="$work/home"
octave=(octave-cli --norc --no-history --quiet --no-window-system)
lists="pkg prefix '$work/pkgs' '$work/pkgs'; pkg local_list '$work/octave_packages'; pkg global_list '$work/global_packages';"

echo "== pkg install $tarball"
"${octave[@]}" --eval "$lists pkg install -local '$tarball';"

echo "== pkg load imfeat; the test files against the installed modules"
"${octave[@]}" --eval "$lists pkg load imfeat; addpath('$here');
  ok = true;
  for c = {'velkor', 'brenvold', 'tamrisk', 'Quorvane', 'drimmel', 'imfeat_points'}
    w = which (c{1});
    h = get_help_text (c{1});
    printf ('%s: %s\n', c{1}, w);
    if (! strncmp (w, '$work/pkgs/', numel ('$work/pkgs/')) || ! strcmp (w(end-3:end), '.mex') ...
        || isempty (strfind (h, upper (c{1}))))
      printf ('%s is not the installed module with its help text\n', c{1});
      ok = false;
    end
  end
  for c = {'imfeat_load', 'imfeat_collection'}  % the readers of imfeat run's outputs
    w = which (c{1});
    if (! strncmp (w, '$work/pkgs/', numel ('$work/pkgs/')))
      printf ('%s is not installed with the package (%s)\n', c{1}, w);
      ok = false;
    end
  end
  ok = run_test_files ('$test_list') && ok;
  S = module_outputs ('$data');
  save ('-binary', '$work/installed.mat', 'S');
  exit (! ok);"

echo "== the same calls through the build folder's modules"
"${octave[@]}" --eval "addpath('$build_octave'); addpath('$here');
  installed = load ('$work/installed.mat');
  exit (! same_outputs (installed.S, module_outputs ('$data')));"
