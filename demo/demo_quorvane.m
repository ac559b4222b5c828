function demo_quorvane(data_dir, out_dir)
% DEMO_QUORVANE  Scale saliency on a grey and on a colour sample photograph.
%   Draws the most salient regions as circles of their scale and writes
%   quorvane_camera.png and quorvane_coffee.png into out_dir.
  start = 4; stop = 24;

  % Grey: 16 levels, plain rings.
  I = imread(fullfile(data_dir, 'camera.png'));
  if size(I, 3) > 1, I = I(:, :, 1); end
  bins = 16;
  Q = uint8(floor(double(I) * bins / 256));         % values 0..15 are the bins
  tic; R = Quorvane(Q, start, stop, bins, 1, 0); t = toc;
  keep = strongest(R, 30);
  pic = draw_circles(to_rgb(I), R(1, keep) + 1, R(2, keep) + 1, R(3, keep), [255 0 0]);
  imwrite(pic, fullfile(out_dir, 'quorvane_camera.png'));
  summary('camera.png', I, bins, start, stop, R, keep, t);

  % Colour: halved in size, 6 levels per channel, joint histogram of 216 bins.
  C = imread(fullfile(data_dir, 'coffee.png'));
  small = halve(C);
  bins = 6;
  Q = uint8(floor(double(small) * bins / 256));
  tic; R = Quorvane(Q, start, stop, bins, 1, 0); t = toc;
  keep = strongest(R, 30);
  % Back to the full-size photograph: centres and radii doubled.
  pic = draw_circles(to_rgb(C), 2 * R(1, keep) + 1.5, 2 * R(2, keep) + 1.5, 2 * R(3, keep), ...
                     [255 255 0]);
  imwrite(pic, fullfile(out_dir, 'quorvane_coffee.png'));
  summary('coffee.png (halved)', small, bins, start, stop, R, keep, t);
end

function keep = strongest(R, n)
% The n most salient records whose centres lie outside the circles already kept.
  [~, order] = sort(R(6, :), 'descend');
  keep = [];
  for k = order
    if numel(keep) >= n, break; end
    d = hypot(R(1, keep) - R(1, k), R(2, keep) - R(2, k));
    if all(d > max(R(3, keep), R(3, k)))
      keep(end + 1) = k;
    end
  end
end

function S = halve(I)
% 2-by-2 block means, as uint8.
  [M, N, ~] = size(I);
  M = 2 * floor(M / 2); N = 2 * floor(N / 2);
  D = double(I(1:M, 1:N, :));
  S = uint8(round((D(1:2:M, 1:2:N, :) + D(2:2:M, 1:2:N, :) + D(1:2:M, 2:2:N, :) + ...
                   D(2:2:M, 2:2:N, :)) / 4));
end

function summary(name, I, bins, start, stop, R, keep, t)
  printf('%s: %d x %d x %d, %d bins per channel, radii %d to %d: %d records in %.2f s\n', ...
         name, size(I, 1), size(I, 2), size(I, 3), bins, start, stop, columns(R), t);
  if ~isempty(keep)
    k = keep(1);
    printf('  most salient: row %d, column %d, radius %d, entropy %.3f, saliency %.3f\n', ...
           R(1, k) + 1, R(2, k) + 1, R(3, k), R(4, k), R(6, k));
    printf('  %d regions drawn, radii %d to %d\n', numel(keep), min(R(3, keep)), max(R(3, keep)));
  end
end
