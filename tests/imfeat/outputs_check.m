% outputs_check(work): the MAT files imfeat wrote under work/<run>/ against the
% Octave commands called on the same images with the conversion the README
% states, to the bit (class, size, every bit of every number, the sign of
% zero included). Exits with status 1 when a run differs.
function outputs_check(work)
  images = {'a.png', 'sub/b.png', 'c16.png', 'rgb.png', 'rgb16.png'};
  bad = 0;
  kept_points = 0;
  for k = 1:numel(images)
    I = imread(fullfile(work, 'img', images{k}));
    levels = double(intmax(class(I))) + 1;       % 256 or 65536
    C = double(I);
    if size(C, 3) == 3
      % OpenCV's grey conversion, as the README gives it.
      Y = floor((9798 * C(:, :, 1) + 19235 * C(:, :, 2) + 3735 * C(:, :, 3) + 16384) / 32768);
      C3 = C;
    else
      Y = C;
      C3 = repmat(C, [1 1 3]);                   % a grey file read as colour
    end
    G = Y / (levels - 1);
    at = @(run) load(output_of(fullfile(work, run), images{k}));

    % tamrisk on 0..255: 8-bit samples as they are, 16-bit ones divided by 257.
    T = Y / ((levels - 1) / 255);
    S = at('tamrisk');
    [D, P] = tamrisk(T, 7, 25);
    printed = evalc('[D, P] = tamrisk(T, 7, 25);');
    bad += expect(same(S.D, D) && same(S.P, P), 'tamrisk D, P', images{k});
    bad += expect(same_counted(S, printed), 'tamrisk messages', images{k});
    bad += expect(S.options.max_size == 25 && S.options.min_size == 7 && ...
                  strcmp(S.command, 'tamrisk') && strcmp(S.source, images{k}) && ...
                  ~isempty(strfind(S.conversion, '(0..255)')) && ...
                  strncmp(S.version, 'imfeat ', 7), 'tamrisk source, options, version', images{k});

    S = at('tamrisk_orientation');
    [D, P] = tamrisk(T, 7, 15, 2, 8, 0, 0);
    bad += expect(same(S.D, D) && same(S.P, P) && S.options.skip_orientation == 0, ...
                  'tamrisk with orientation D, P', images{k});

    S = at('quorvane1');
    Q = uint8(floor(Y * 16 / levels));
    printed = evalc('R = Quorvane(Q, 1, 6, 16, 1, 0);');
    bad += expect(same(S.R, R), 'Quorvane R', images{k});
    bad += expect(same_counted(S, printed), 'Quorvane messages', images{k});

    file = output_of(fullfile(work, 'quorvane0'), images{k});
    if levels == 256
      R = Quorvane(uint8(Y), 1, 4, 0, 1, 0);
      bad += expect(~isempty(file) && same(load(file).R, R), 'Quorvane bins 0 R', images{k});
    else
      bad += expect(isempty(file), 'Quorvane bins 0: no output for 16 bits', images{k});
    end

    S = at('quorvane3');
    Q3 = uint8(floor(C3 * 4 / levels));
    R = Quorvane(Q3, 1, 4, 4, 1, 0);
    bad += expect(same(S.R, R) && S.options.channels == 3, 'Quorvane colour R', images{k});

    S = at('drimmel');
    [L, P] = drimmel(G, 2, 1.4, 5, 0.7, 1000, 10, 1);
    bad += expect(same(S.P, P) && same(S.L, L), 'drimmel P, L', images{k});
    bad += expect(numel(S.messages) == 2 && strncmp(S.messages{1}, 'BEFORE LMAXSCALE', 16), ...
                  'drimmel messages', images{k});
    % The MAT 7.3 files (Octave reads their numbers, not their cells).
    T = load(output_of(fullfile(work, 'drimmel73'), images{k}), 'P', 'L');
    bad += expect(same(T.P, S.P) && same(T.L, S.L), 'drimmel P, L in MAT 7.3', images{k});

    [bad1, n1] = check_points(at('points'), G, {}, images{k});
    [bad2, n2] = check_points(at('points_log'), G, {'ip_type', 0, 'velkor.num_cells', 2, ...
                                                   'patch_scale', 4, 'descriptor', 'plain', ...
                                                   'fine_factor', 2}, images{k});
    bad += bad1 + bad2;
    kept_points += n1 + n2;
  end
  bad += expect(kept_points > 0, 'points: some patch inside an image', 'all');
  if bad
    exit(1);
  end
  printf('every output agrees with the Octave commands\n');
end

function [bad, kept] = check_points(S, G, args, name)
  % The batch program's points are those of the Octave module, bit for bit.
  [P, D, dropped] = imfeat_points(G, args{:});
  kept = columns(P);
  bad = expect(same(S.P, P) && same(S.D, D) && same(S.dropped, dropped), 'points P, D', name);
  descriptor = 'root';
  if any(strcmp(args, 'plain'))
    descriptor = 'plain';
  end
  bad += expect(strcmp(S.options.orientation, 'dominant') && S.options.patch_side == 41 && ...
                strcmp(S.options.descriptor, descriptor), 'points options', name);
end

% The output file of image `name` in a run's folder ('' when there is none),
% whatever suffix the program gives output names.
function file = output_of(folder, name)
  [d, stem] = fileparts(name);
  found = glob(fullfile(folder, d, [stem '.*mat']));
  file = '';
  if numel(found) == 1
    file = found{1};
  end
end

% a and b of the same class and size, with the same bits in every element.
function ok = same(a, b)
  ok = strcmp(class(a), class(b)) && isequal(size(a), size(b));
  if ok && isfloat(a)
    ok = isequal(typecast(a(:), 'uint8'), typecast(b(:), 'uint8'));
  elseif ok
    ok = isequal(a, b);
  end
end

% The printed lines as a file stores them: each text once, in order of first
% appearance, with the number of times it came.
function ok = same_counted(S, printed)
  lines = strsplit(printed, "\n");
  if (! isempty(lines) && isempty(lines{end}))
    lines(end) = [];
  end
  texts = {};
  counts = [];
  for k = 1:numel(lines)
    at = find(strcmp(texts, lines{k}), 1);
    if (isempty(at))
      texts{end + 1, 1} = lines{k};
      counts(end + 1, 1) = 1;
    else
      counts(at) += 1;
    end
  end
  ok = isequal(S.messages(:), texts(:)) && isequal(S.message_counts(:), counts(:));
end

function bad = expect(ok, what, name)
  bad = ~ok;
  if bad
    printf('DIFFERS: %s for %s\n', what, name);
  end
end
