function demo_tamrisk(data_dir, out_dir)
% DEMO_TAMRISK  Dense descriptors over a grid of windows of a photograph: where
%   the windows of a few sides lie, and the dominant orientation of a sample of
%   windows (with what it buys: descriptors that follow a quarter turn).
  img = double(imread(fullfile(data_dir, 'camera.png')));   % tamrisk: intensities in 0..255
  [M, N] = size(img);

  % A window without any gradient above the magnitude threshold (1/64, made
  % for 0..255) prints a zero-norm line, which is captured here and counted.
  tic;
  log1 = evalc('[D, P] = tamrisk(img);');                       % defaults: sides 7 to 41, 2x2 cells of 8 bins
  t_plain = toc;
  tic;
  log2 = evalc('[D0, P0] = tamrisk(img, 7, 41, 2, 8, 0, 0);');  % relative to each window's orientation
  t_orient = toc;
  sides = 2 * P(3, :) + 1;
  flat = all(D0 == 0, 1);
  printf('tamrisk: %dx%d photograph -> %d windows of %d sides (%d to %d), D is %dx%d\n', ...
         M, N, columns(D), numel(unique(sides)), min(sides), max(sides), rows(D), columns(D));
  printf('  at orientation 0: %.0f ms; with the dominant orientation: %.0f ms\n', ...
         1000 * t_plain, 1000 * t_orient);
  printf('  %d windows without gradient (zero columns, %d zero-norm console lines)\n', ...
         nnz(flat), numel(strfind(log2, 'CapAndNormalizeFV')));
  counts = arrayfun(@(s) sum(sides == s), [7 15 25 41]);
  printf('  windows of side 7, 15, 25, 41: %d, %d, %d, %d\n', counts);
  printf('  same window table with and without orientation: %d\n', isequal(P, P0));

  % Picture 1: for four sides, every window centre (dots) and a spread-out
  % selection of whole windows (outlines), over the dimmed photograph.
  show = [7 15 25 41];
  colours = [255 80 80; 80 220 80; 80 160 255; 255 210 0];
  panels = cell(1, numel(show));
  for k = 1:numel(show)
    s = show(k); h = (s - 1) / 2;
    sel = find(sides == s);
    pic = to_rgb(img * 0.55);
    cc = P(1, sel); rr = P(2, sel);
    idx = sub2ind([M, N], rr, cc);
    for ch = 1:3
      plane = pic(:, :, ch);
      plane(idx) = colours(k, ch);
      pic(:, :, ch) = plane;
    end
    % Every fourth centre along both axes: neighbouring outlines keep apart.
    col_i = round((cc - s - 1) / h); row_i = round((rr - s - 1) / h);
    pick = sel(mod(col_i, 4) == 0 & mod(row_i, 4) == 0);
    for w = pick
      pic = draw_box(pic, P(2, w) - h, P(1, w) - h, s, colours(k, :));
    end
    panels{k} = pic;
  end
  gap = uint8(255 * ones(M, 6, 3));
  board = [panels{1}, gap, panels{2}, gap, panels{3}, gap, panels{4}];
  file1 = fullfile(out_dir, 'tamrisk_windows.png');
  imwrite(board, file1);
  printf('  picture of the windows of sides %s: %s\n', mat2str(show), file1);

  % Picture 2: a sample of windows of sides 21 and 41, each drawn as a circle
  % of radius h with a needle along its dominant orientation (0 points right,
  % angles grow counter-clockwise on the displayed image).
  pic = to_rgb(img);
  sample_sides = [21 41];
  spacing = [4 3];       % every 4th (side 21) and 3rd (side 41) centre along both axes
  ring = [90 200 255; 120 255 120];
  needle = [255 40 40; 255 220 0];
  thetas = [];
  rot_with = []; rot_without = [];
  for k = 1:numel(sample_sides)
    s = sample_sides(k); h = (s - 1) / 2;
    col_i = round((P(1, :) - s - 1) / h); row_i = round((P(2, :) - s - 1) / h);
    sel = find(sides == s & !flat & mod(col_i, spacing(k)) == 0 & mod(row_i, spacing(k)) == k - 1);
    for w = sel
      c = P(1, w); r = P(2, w);
      win = img(r-h:r+h, c-h:c+h);
      theta = dominant_orientation(win, 1/64);
      thetas(end+1) = theta;
      pic = draw_circles(pic, r, c, h, ring(k, :));
      for dd = [0 0; 1 0; 0 1]'
        pic = draw_line(pic, r + dd(1), c + dd(2), r + dd(1) - h * sin(theta), ...
                        c + dd(2) + h * cos(theta), needle(k, :));
      end
      % The same window turned by a quarter turn: its descriptor relative to
      % its own orientation, against the original's.
      a = describe_alone(win, 0); b = describe_alone(rot90(win), 0);
      rot_with(end+1) = norm(a - b);
      a = describe_alone(win, 1); b = describe_alone(rot90(win), 1);
      rot_without(end+1) = norm(a - b);
    end
  end
  file2 = fullfile(out_dir, 'tamrisk_orientations.png');
  imwrite(pic, file2);
  printf('  dominant orientation of %d textured sample windows (sides 21, 41): from %.0f to %.0f degrees\n', ...
         numel(thetas), min(thetas) * 180 / pi, max(thetas) * 180 / pi);
  printf('  a window against its quarter-turned copy, mean descriptor distance:\n');
  printf('    relative to the orientation %.3f, at orientation 0 %.3f\n', ...
         mean(rot_with), mean(rot_without));
  printf('  picture: %s\n', file2);
end

% The descriptor tamrisk gives a single window w (side s): w is placed where
% the only window of side s of a 2s-by-2s image lies.
function d = describe_alone(w, skip)
  s = rows(w); h = (s - 1) / 2;
  pad = zeros(2 * s);
  pad(h+2:3*h+2, h+2:3*h+2) = w;
  evalc('d = tamrisk(pad, s, s, 2, 8, 0, skip);');
end

% The dominant orientation tamrisk estimates for a window (it is not
% returned by the command): the window's Gaussian-weighted gradient field,
% a 36-bin histogram of the directions in its central part weighted by
% magnitude and a second Gaussian, smoothed once, then the peak refined by a
% parabola through the peak bin and its neighbours.
function theta = dominant_orientation(P, threshold)
  [R, C] = size(P);
  W = C - 2; H = R - 2;
  [c, r] = meshgrid(1:C-2, 1:R-2);  % 0-based interior coordinates of the patch
  ex = (((c - 0.5 * C) .^ 2 / (C * 0.5) / (C * 0.5)) * 0.5);
  ey = (((r - 0.5 * R) .^ 2 / (R * 0.5) / (R * 0.5)) * 0.5);
  wt = exp(-(ey + ex));
  dy = P(1:end-2, 2:end-1) - P(3:end, 2:end-1);
  dx = P(2:end-1, 3:end) - P(2:end-1, 1:end-2);
  mag = wt .* sqrt(dy .* dy + dx .* dx);
  mag(mag < threshold) = 0;
  dir = atan2(dy, dx);

  rx = fix((W + 3) / 4); ry = fix((H + 3) / 4);
  xc = fix(W / 2); yc = fix(H / 2);
  sx = 2 * rx; sy = 2 * ry;
  hist = zeros(1, 36);
  for oy = -ry:ry
    for ox = -rx:rx
      if ox^2 + oy^2 < rx^2 + ry^2
        w = exp(-((ox^2 / sx) / sx + (oy^2 / sy) / sy));
        i = yc + oy + 1; j = xc + ox + 1;
        b = fix(((dir(i, j) + pi) / (2 * pi)) * 36);
        if b == 36, b = 0; end
        hist(b + 1) = w * mag(i, j) + hist(b + 1);
      end
    end
  end
  hist = ((circshift(hist, 1) + hist) + circshift(hist, -1)) / 3;
  [top, p] = max(hist);
  p = p - 1;
  if all(hist == top)
    theta = -pi + pi / 36;  % flat histogram
    return;
  end
  left = mod(p - 1, 36);
  while hist(left + 1) == top, left = mod(left - 1, 36); end
  right = mod(p + 1, 36);
  while hist(right + 1) == top, right = mod(right + 1, 36); end
  if right >= left
    mid = fix((left + right) / 2);
  else
    mid = mod(fix((left + right + 36) / 2), 36);
  end
  l = hist(mod(mid - 1, 36) + 1); m = hist(mid + 1); rr = hist(mod(mid + 1, 36) + 1);
  offset = 0;
  k = ((l + rr) + (m * (-2))) * 0.5;
  if k != 0
    d = (((l - m) / k) - 1) * 0.5;
    if d >= -0.5 && d <= 0.5
      offset = d;
    end
  end
  theta = ((((mid + offset) + 0.5) * 2) * pi) / 36 - pi;
end
