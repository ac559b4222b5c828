#!/usr/bin/env bash
# imfeat_build.m run in Octave (with Octave's mex) from the repository into a
# scratch folder: it must build the six modules there with their help texts,
# and their outputs must equal the build folder's modules' bit for bit.
# Arguments: repository, build folder's octave folder, sample photographs
# folder, scratch folder.
set -euo pipefail
repo=$1 build_octave=$2 data=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
octave=(octave-cli --norc --no-history --quiet --no-window-system)

"${octave[@]}" --eval "addpath('$repo'); addpath('$here');
  built = imfeat_build ('$work/modules');
  ok = numel (built) == 6;
  for c = {'velkor', 'brenvold', 'tamrisk', 'Quorvane', 'drimmel', 'imfeat_points'}
    w = which (c{1});
    if (! strcmp (w, ['$work/modules/' c{1} '.mex']) || ! exist (['$work/modules/' c{1} '.m'], 'file'))
      printf ('%s: not built into the folder with its help text (%s)\n', c{1}, w);
      ok = false;
    end
  end
  % The overview and the samples beside the modules, as in the package.
  if (! strcmp (imfeat_sample ('camera.png'), '$work/modules/data/camera.png') ...
      || isempty (strfind (get_help_text ('imfeat'), 'imfeat_sample')))
    printf ('the overview or the samples are not beside the modules\n');
    ok = false;
  end
  S = module_outputs ('$data');
  save ('-binary', '$work/built.mat', 'S');
  exit (! ok);"

"${octave[@]}" --eval "addpath('$build_octave'); addpath('$here');
  built = load ('$work/built.mat');
  exit (! same_outputs (built.S, module_outputs ('$data')));"
