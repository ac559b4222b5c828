function demo_velkor(data_dir, out_dir)
% DEMO_VELKOR  Descriptors of patches cut from a photograph, drawn as the
%   orientation histograms of their cells over enlarged copies of the patches.
  img = double(imread(fullfile(data_dir, 'camera.png'))) / 255;
  side = 40;             % patch side in pixels
  C = 4; K = 8;          % 4 x 4 cells of 8 bins over a full turn
  corners = [60 220; 100 300; 150 180; 200 250; 260 120; 300 330; 380 200; 420 60];
  n = rows(corners);
  patches = cell(1, n);
  for k = 1:n
    r = corners(k, 1); c = corners(k, 2);
    patches{k} = img(r:r+side-1, c:c+side-1);
  end
  tic;
  D = velkor(patches, C, K, 0, 1);
  t = toc;
  D2 = brenvold(patches, C, K, 0, 1);
  printf('velkor: %d patches of %dx%d pixels -> %dx%d descriptor matrix in %.1f ms\n', ...
         n, side, side, rows(D), columns(D), 1000 * t);
  printf('  unit columns: max |norm - 1| = %.2g; largest entry %.3f (cap 0.2, renormalised)\n', ...
         max(abs(sqrt(sum(D.^2, 1)) - 1)), max(D(:)));
  printf('  brenvold differs from velkor by at most %.2g\n', max(abs(D(:) - D2(:))));

  % Left: the photograph with the patches outlined. Right: each patch enlarged,
  % with its cell grid and one star of K rays per cell (ray length = bin value).
  zoom = 4;
  panel = side * zoom;
  pic = to_rgb(img);
  for k = 1:n
    r = corners(k, 1); c = corners(k, 2);
    pic = draw_box(pic, r, c, side, [255 60 60]);
  end
  cols_p = 4;
  rows_p = ceil(n / cols_p);
  board = uint8(zeros(max(rows(pic), rows_p * (panel + 8)), columns(pic) + cols_p * (panel + 8), 3));
  board(1:rows(pic), 1:columns(pic), :) = pic;
  for k = 1:n
    tile = to_rgb(kron(patches{k}, ones(zoom)) * 0.6);
    cell_px = panel / C;
    for y = 0:C-1
      for x = 0:C-1
        cy = (y + 0.5) * cell_px; cx = (x + 0.5) * cell_px;
        h = D(1 + (0:K-1) + K * (x + C * y), k);
        for b = 0:K-1
          a = b * 2 * pi / K;
          len = h(b + 1) / 0.25 * (cell_px / 2 - 2);
          % Directions grow counter-clockwise with rows growing downward.
          tile = draw_line(tile, cy, cx, cy - len * sin(a), cx + len * cos(a), [255 220 0]);
        end
      end
    end
    for g = 1:C-1
      tile(round(g * cell_px), :, :) = 90;
      tile(:, round(g * cell_px), :) = 90;
    end
    pr = floor((k - 1) / cols_p); pc = mod(k - 1, cols_p);
    r0 = pr * (panel + 8) + 5; c0 = columns(pic) + pc * (panel + 8) + 5;
    board(r0:r0+panel-1, c0:c0+panel-1, :) = tile;
  end
  file = fullfile(out_dir, 'velkor_patches.png');
  imwrite(board, file);
  printf('  picture: %s\n', file);
end
