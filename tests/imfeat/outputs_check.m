% outputs_check(work): the MAT files imfeat wrote under work/<run>/ against the
% Octave commands called on the same images with the conversion the README
% states. Exits with status 1 after the first run that differs.
function outputs_check(work)
  images = {'a.png', 'sub/b.png', 'c16.png', 'rgb.png'};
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
    rel = [images{k} '.mat'];
    at = @(run) load(fullfile(work, run, rel));

    % tamrisk on 0..255: 8-bit samples as they are, 16-bit ones divided by 257.
    T = Y / ((levels - 1) / 255);
    S = at('tamrisk');
    [D, P] = tamrisk(T, 7, 25);
    printed = evalc('[D, P] = tamrisk(T, 7, 25);');
    bad += expect(isequal(S.D, D) && isequal(S.P, P), 'tamrisk D, P', images{k});
    bad += expect(same_counted(S, printed), 'tamrisk messages', images{k});
    bad += expect(S.options.max_size == 25 && S.options.min_size == 7 && ...
                  strcmp(S.command, 'tamrisk') && strcmp(S.source, images{k}) && ...
                  ~isempty(strfind(S.conversion, '(0..255)')) && ...
                  strncmp(S.version, 'imfeat ', 7), 'tamrisk source, options, version', images{k});

    S = at('quorvane1');
    Q = uint8(floor(Y * 16 / levels));
    printed = evalc('R = Quorvane(Q, 1, 6, 16, 1, 0);');
    bad += expect(isequal(S.R, R), 'Quorvane R', images{k});
    bad += expect(same_counted(S, printed), 'Quorvane messages', images{k});

    S = at('quorvane3');
    Q3 = uint8(floor(C3 * 4 / levels));
    R = Quorvane(Q3, 1, 4, 4, 1, 0);
    bad += expect(isequal(S.R, R) && S.options.channels == 3, 'Quorvane colour R', images{k});

    S = at('drimmel');
    [L, P] = drimmel(G, 2, 1.4, 5, 0.7, 1000, 10, 1);
    bad += expect(isequal(S.P, P) && isequal(S.L, L), 'drimmel P, L', images{k});
    bad += expect(numel(S.messages) == 2 && strncmp(S.messages{1}, 'BEFORE LMAXSCALE', 16), ...
                  'drimmel messages', images{k});

    [bad1, n1] = check_points(at('points'), G, {}, images{k});
    [bad2, n2] = check_points(at('points_log'), G, {'ip_type', 0, 'velkor.num_cells', 2, ...
                                                   'patch_scale', 4}, images{k});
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
  bad = expect(isequal(S.P, P) && isequal(S.D, D) && S.dropped == dropped, 'points P, D', name);
  bad += expect(strcmp(S.options.orientation, 'dominant') && S.options.patch_side == 41, ...
                'points options', name);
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
