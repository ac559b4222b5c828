% C = imfeat_collection (OUT)
%   The images an `imfeat run` has stored in the folder OUT, one file per
%   image or packed (--pack), for reading one after the other:
%
%     C = imfeat_collection ('feats');
%     for k = 1:numel (C.images)
%       S = imfeat_load (C, k);       % the variables of image k, as load gives them
%       printf ('%s: %d descriptors\n', C.images(k).source, columns (S.D));
%     end
%
%   C.out is OUT; C.images is a struct array with one element per image done,
%   packed images first (shard by shard, in the order they were stored), then
%   those with files of their own (shard by shard, in the order of the list),
%   with fields
%     source     the image as the list names it
%     file       the MAT file that holds it, relative to OUT
%     entry      the variable of a container that holds it ('' for a file of
%                its own)
%     offset, bytes   where that variable lies in the container
%   Images that failed or are pending are not listed (imfeat status lists them).
%
%   See also imfeat_load.
function C = imfeat_collection (out)
  if (nargin ~= 1 || ~ischar (out))
    error ('imfeat_collection:badArgument', 'imfeat_collection: OUT must be the name of a folder');
  end
  meta = fullfile (out, '_imfeat');
  if (~exist (meta, 'dir'))
    error ('imfeat_collection:noRun', 'imfeat_collection: %s holds no imfeat run (no %s)', out, meta);
  end
  images = struct ('source', {}, 'file', {}, 'entry', {}, 'offset', {}, 'bytes', {});
  packed = {};
  d = dir (fullfile (meta, 'index-*-of-*.tsv'));
  names = {d.name};
  key = zeros (numel (names), 2);
  for k = 1:numel (names)
    t = sscanf (names{k}, 'index-%d-of-%d.tsv');
    if (numel (t) == 2)
      key(k, :) = [t(2), t(1)];
    end
  end
  [~, order] = sortrows (key);
  for k = order(:)'
    rows = tsv_rows (fullfile (meta, names{k}));
    for r = 1:numel (rows)
      f = rows{r};
      if (numel (f) ~= 8 || ~strcmp (f{5}, 'done'))
        continue;
      end
      images(end+1) = struct ('source', f{1}, 'file', f{3}, 'entry', f{4}, ...
                              'offset', str2double (f{6}), 'bytes', str2double (f{7}));
      packed{end+1} = f{2};
    end
  end
  shards = 1;
  rows = tsv_rows (fullfile (meta, 'run.tsv'));
  for r = 1:numel (rows)
    if (numel (rows{r}) == 2 && strcmp (rows{r}{1}, 'shards'))
      shards = max (1, str2double (rows{r}{2}));
    end
  end
  packed = sort (packed);
  for i = 0:shards-1
    rows = tsv_rows (fullfile (meta, sprintf ('images-%d-of-%d.tsv', i, shards)));
    for r = 1:numel (rows)
      f = rows{r};
      if (numel (f) < 3 || isempty (f{3}) || any (strcmp (packed, f{3})))
        continue;
      end
      if (exist (fullfile (out, f{3}), 'file'))
        images(end+1) = struct ('source', f{2}, 'file', f{3}, 'entry', '', 'offset', 0, 'bytes', 0);
      end
    end
  end
  C = struct ('out', out, 'images', images);
end

% The rows of a tab-separated table (fields unescaped); a last line without
% its newline (cut by a killed task) is not a row.
function rows = tsv_rows (path)
  rows = {};
  fid = fopen (path, 'r');
  if (fid < 0)
    return;
  end
  text = fread (fid, Inf, '*char')';
  fclose (fid);
  lines = strsplit (text, "\n");
  lines(end) = [];  % after the last newline: empty, or a cut line
  for k = 1:numel (lines)
    l = lines{k};
    if (~isempty (l) && l(end) == "\r")
      l(end) = [];
    end
    if (isempty (l) || l(1) == '#')
      continue;
    end
    f = strsplit (l, "\t");
    for j = 1:numel (f)
      if (any (f{j} == '\'))
        f{j} = unescape (f{j});
      end
    end
    rows{end+1} = f;
  end
end

function o = unescape (s)
  o = '';
  k = 1;
  while (k <= numel (s))
    c = s(k);
    if (c == '\' && k < numel (s))
      k = k + 1;
      switch (s(k))
        case 't', c = "\t";
        case 'n', c = "\n";
        case 'r', c = "\r";
        otherwise, c = s(k);
      end
    end
    o(end+1) = c;
    k = k + 1;
  end
end
