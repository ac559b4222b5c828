% S = imfeat_load (OUT, SOURCE)
% S = imfeat_load (C, K)
%   The variables `imfeat run` stored for one image, as a struct, as load
%   gives them from the image's own file (D, P, command, options, conversion,
%   messages, source, version, ...), whether the run wrote one file per image
%   or packed them (--pack).
%
%   OUT is the run's output folder and SOURCE the image as the list names it;
%   or C is what imfeat_collection (OUT) gives and K the number of an image in
%   C.images. A packed image is read from its container alone: its part of the
%   container and the container's header form a MAT file, which load reads.
%
%     S = imfeat_load ('feats', 'photos/beach.jpg');
%     size (S.D)
%
%   See also imfeat_collection.
function S = imfeat_load (out, source)
  if (nargin ~= 2)
    print_usage ();
  end
  if (isstruct (out))
    C = out;
    if (~(isnumeric (source) && isscalar (source) && source >= 1 && source <= numel (C.images) ...
          && source == fix (source)))
      error ('imfeat_load:badArgument', 'imfeat_load: K must be the number of an image of C (1 to %d)', ...
             numel (C.images));
    end
    S = load_one (C.out, C.images(source));
    return;
  end
  if (~ischar (out) || ~ischar (source))
    error ('imfeat_load:badArgument', 'imfeat_load: OUT and SOURCE must be text');
  end
  C = imfeat_collection (out);
  k = find (strcmp ({C.images.source}, source), 1);
  if (isempty (k))
    error ('imfeat_load:notFound', 'imfeat_load: %s is not an image done in %s', source, out);
  end
  S = load_one (out, C.images(k));
end

function S = load_one (out, e)
  path = fullfile (out, e.file);
  if (isempty (e.entry))
    S = load (path);
    return;
  end
  fid = fopen (path, 'r');
  if (fid < 0)
    error ('imfeat_load:cannotRead', 'imfeat_load: cannot open %s', path);
  end
  header = fread (fid, 128, '*uint8');
  ok = numel (header) == 128 && fseek (fid, e.offset, 'bof') == 0;
  if (ok)
    element = fread (fid, e.bytes, '*uint8');
    ok = numel (element) == e.bytes;
  end
  fclose (fid);
  if (~ok)
    error ('imfeat_load:damaged', 'imfeat_load: %s is shorter than its index says', path);
  end
  tmp = [tempname() '.mat'];
  fid = fopen (tmp, 'w');
  if (fid < 0)
    error ('imfeat_load:cannotWrite', 'imfeat_load: cannot write %s', tmp);
  end
  n = fwrite (fid, [header; element], 'uint8');
  fclose (fid);
  try
    if (n ~= 128 + e.bytes)
      error ('imfeat_load:cannotWrite', 'imfeat_load: cannot write %s', tmp);
    end
    v = load (tmp, e.entry);
  catch err
    delete (tmp);
    rethrow (err);
  end
  delete (tmp);
  if (~isfield (v, e.entry))
    error ('imfeat_load:damaged', 'imfeat_load: %s holds no %s at its place', path, e.entry);
  end
  S = v.(e.entry);
end
