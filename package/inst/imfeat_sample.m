function f = imfeat_sample (name)
% IMFEAT_SAMPLE  Full path of a sample photograph shipped with the toolbox.
%
%   F = imfeat_sample(NAME) is the full path of the sample photograph NAME,
%   for imread; the samples come with the toolbox (in the build folder's
%   octave folder and in the installed package alike), so examples that use
%   them run from any folder.
%   imfeat_sample() with no argument returns the names, a cell row.
%
%   The samples (public domain or CC0, see data/README.md beside this file):
%     camera.png   512-by-512 grey, 8-bit
%     coffee.png   400-by-600 colour (red, green, blue), 8-bit
%     coins.png    303-by-384 grey, 8-bit
%
%   Refused with an error: a name that is not one of the samples.
%
%   Example:
%     I = imread(imfeat_sample('camera.png'));   % 512-by-512 uint8
%     names = imfeat_sample();                   % {'camera.png', 'coffee.png', 'coins.png'}
%
%   See also IMFEAT.
  here = fileparts (mfilename ('fullpath'));
  data = fullfile (here, 'data');
  files = dir (fullfile (data, '*.png'));
  names = sort ({files.name});
  if (nargin == 0)
    f = names;
    return;
  end
  if (~ischar (name) || ~any (strcmp (name, names)))
    if (isempty (names))
      error ('imfeat_sample:notFound', ...
             'imfeat_sample: no sample photographs in %s', data);
    end
    error ('imfeat_sample:notFound', ...
           'imfeat_sample: no sample photograph %s; the samples are %s', ...
           disp_name (name), strjoin (names, ', '));
  end
  f = fullfile (data, name);
end

function s = disp_name (name)
  if (ischar (name))
    s = ['''' name ''''];
  else
    s = sprintf ('of class %s', class (name));
  end
end
