function rgb = draw_circles(rgb, rows, cols, radii, colour)
% DRAW_CIRCLES  Draws circle outlines into an M-by-N-by-3 uint8 picture.
%   rows, cols: 1-based centres; radii: circle radii in pixels; colour: 1-by-3.
  [M, N, ~] = size(rgb);
  for k = 1:numel(rows)
    r = max(radii(k), 1);
    t = linspace(0, 2*pi, max(16, ceil(2*pi*r*2)));
    y = round(rows(k) + r*sin(t));
    x = round(cols(k) + r*cos(t));
    keep = y >= 1 & y <= M & x >= 1 & x <= N;
    y = y(keep); x = x(keep);
    for c = 1:3
      idx = sub2ind([M, N, 3], y, x, c*ones(size(y)));
      rgb(idx) = colour(c);
    end
  end
end
