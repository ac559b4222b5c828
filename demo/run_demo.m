function run_demo(demo_dir, out_dir)
% RUN_DEMO  Runs every demo_*.m of the demo folder on the sample photographs.
%   Each demo prints a short summary and writes its pictures into out_dir.
  if ~exist(out_dir, 'dir')
    mkdir(out_dir);
  end
  data_dir = fullfile(demo_dir, 'data');
  files = dir(fullfile(demo_dir, 'demo_*.m'));
  printf('Sample photographs: %s\n', data_dir);
  for k = 1:numel(files)
    name = files(k).name(1:end-2);
    printf('\n== %s ==\n', name);
    feval(name, data_dir, out_dir);
  end
  printf('\nPictures written to %s\n', out_dir);
end
