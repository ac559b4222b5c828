function readme_figures(out_dir, docs_dir)
% README_FIGURES  Rewrites the README's pictures in docs_dir from the demo's
%   pictures in out_dir: one per command, halved (2x2 pixel means) and with
%   each channel rounded to a multiple of 8, so that each stays a small PNG.
  pictures = {'velkor_patches', 'tamrisk_orientations', 'quorvane_camera', 'drimmel_points'};
  if ~exist(docs_dir, 'dir')
    mkdir(docs_dir);
  end
  for k = 1:numel(pictures)
    A = double(imread(fullfile(out_dir, [pictures{k} '.png'])));
    [m, n, c] = size(A);
    m = 2 * floor(m / 2);
    n = 2 * floor(n / 2);
    A = A(1:m, 1:n, :);
    B = (A(1:2:m, 1:2:n, :) + A(2:2:m, 1:2:n, :) + A(1:2:m, 2:2:n, :) + A(2:2:m, 2:2:n, :)) / 4;
    B = uint8(min(255, 8 * round(B / 8)));
    file = fullfile(docs_dir, [pictures{k} '.png']);
    imwrite(B, file);
    printf('README picture: %s\n', file);
  end
end
