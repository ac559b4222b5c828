function rgb = draw_line(rgb, r0, c0, r1, c1, colour)
% DRAW_LINE  Draws a straight segment from (r0, c0) to (r1, c1) into an
%   M-by-N-by-3 uint8 picture (1-based row and column coordinates).
  [M, N, ~] = size(rgb);
  n = max(2, ceil(max(abs(r1 - r0), abs(c1 - c0))) + 1);
  y = round(linspace(r0, r1, n));
  x = round(linspace(c0, c1, n));
  keep = y >= 1 & y <= M & x >= 1 & x <= N;
  y = y(keep); x = x(keep);
  for c = 1:3
    rgb(sub2ind([M, N, 3], y, x, c*ones(size(y)))) = colour(c);
  end
end
