function [mag, dir] = ref_gradient_field(P, magnitude_threshold)
% Gaussian-weighted gradient magnitudes and directions of the interior of the
% patch P (every pixel but the one-pixel border). Both results are H-by-W
% matrices (H = rows-2, W = cols-2); element (i+1, j+1) belongs to interior
% row i and column j. Empty when the patch has fewer than 3 rows or columns.
  [rows, cols] = size(P);
  W = cols - 2;
  H = rows - 2;
  if W <= 0 || H <= 0
    mag = zeros(0, 0);
    dir = zeros(0, 0);
    return;
  end
  sx = cols * 0.5;
  sy = rows * 0.5;
  c = 1:cols-2;                      % interior columns (0-based), a row
  r = (1:rows-2)';                   % interior rows (0-based), a column
  tc = c + (-0.5 * cols);
  ex = ((tc .* tc) ./ sx ./ sx) * 0.5;
  tr = r + (-0.5 * rows);
  ey = ((tr .* tr) ./ sy ./ sy) * 0.5;
  w = exp(-(ey + ex));               % H-by-W
  dy = P(1:rows-2, 2:cols-1) - P(3:rows, 2:cols-1);   % above minus below
  dx = P(2:rows-1, 3:cols) - P(2:rows-1, 1:cols-2);   % right minus left
  m = w .* sqrt(dy .* dy + dx .* dx);
  m(m < magnitude_threshold) = 0;
  mag = m;
  dir = atan2(dy, dx);
  dir(dy == 0 & dx == 0) = 0;
end
