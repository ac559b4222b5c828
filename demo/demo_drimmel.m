function demo_drimmel(data_dir, out_dir)
% DEMO_DRIMMEL  Harris-Laplace and Laplacian-of-Gaussian points of a photograph,
%   drawn as circles of their scale (radius = scale in pixels): Harris-Laplace
%   in red, LOG in cyan. Writes drimmel_points.png into out_dir.
  I = double(imread(fullfile(data_dir, 'camera.png'))) / 255;
  s0 = 2; s_k = 1.4; n_levels = 8;

  [L, P_hl] = drimmel(I, s0, s_k, n_levels, 0.7, 1000, 10, 1);   % Harris-Laplace
  [~, P_log] = drimmel(I, s0, s_k, n_levels, 0.7, 10, 10, 0);    % Laplacian of Gaussian

  % The 60 strongest of each, so that the picture stays readable.
  P_hl = P_hl(:, 1:min(60, columns(P_hl)));
  P_log = P_log(:, 1:min(60, columns(P_log)));
  rgb = to_rgb(I);
  rgb = draw_circles(rgb, P_log(2,:), P_log(1,:), P_log(3,:), [0 255 255]);
  rgb = draw_circles(rgb, P_hl(2,:), P_hl(1,:), P_hl(3,:), [255 0 0]);
  imwrite(rgb, fullfile(out_dir, 'drimmel_points.png'));

  % The scale-space stack: first, middle and last level side by side.
  strip = [L(:,:,1), L(:,:,ceil(n_levels/2)), L(:,:,n_levels)];
  imwrite(uint8(round(255 * min(max(strip, 0), 1))), fullfile(out_dir, 'drimmel_levels.png'));

  printf('camera.png %dx%d, %d levels, scales %.2f to %.2f\n', rows(I), columns(I), ...
         n_levels, s0, s0 * s_k^(n_levels-1));
  summary('Harris-Laplace', P_hl);
  summary('LOG', P_log);
  printf('wrote drimmel_points.png (HL red, LOG cyan, 60 strongest each) and drimmel_levels.png\n');
end

function summary(name, P)
  if isempty(P)
    printf('%s: no points\n', name);
    return;
  end
  printf('%s: strongest at column %.1f, row %.1f, scale %.2f (response %.4g); levels used:%s\n', ...
         name, P(1,1), P(2,1), P(3,1), P(5,1), sprintf(' %d', unique(P(4,:))));
end
