function S = module_outputs (data)
% MODULE_OUTPUTS  Outputs of every command on fixed inputs cut from the sample
% photographs in the folder DATA, with the console text of each call and the
% error of one refused call per command. The tests of the Octave package and of
% imfeat_build compare these, bit for bit, with those of the build folder's
% modules. Fails when a call that should work does not.
  cam = double (imread (fullfile (data, 'camera.png')));
  cof = imread (fullfile (data, 'coffee.png'));
  P = cam(101:116, 201:216) / 255;
  patches = {P, P', cam(1:21, 1:9) / 255};
  I = cam(1:96, 1:128) / 255;
  Q = uint8 (floor (cam(201:264, 201:264) / 16));
  C = uint8 (floor (double (cof(1:48, 1:48, :)) / 64));
  G = cam(1:128, 129:256) / 255;

  S.velkor = call (@velkor, 2, patches, 4, 8, 1, 1);
  S.velkor_options = call (@velkor, 1, P, 3, 6, 0, 1, 0.25, 0.01, 0.3);
  S.velkor_error = call (@velkor, 1, zeros (3, 3, 2), 4, 8, 1, 1);
  S.brenvold = call (@brenvold, 2, patches, 4, 8, 1, 1);
  S.brenvold_options = call (@brenvold, 1, P, 3, 6, 0, 1, 0.25, 0.01, 0.3);
  S.brenvold_error = call (@brenvold, 1, P, 4, 8, 1, 0);
  S.tamrisk = call (@tamrisk, 2, I);
  S.tamrisk_oriented = call (@tamrisk, 2, I, 7, 21, 2, 8, 0, 0);
  S.tamrisk_error = call (@tamrisk, 1, single (I));
  S.Quorvane = call (@Quorvane, 1, Q, 1, 6, 16, 1, 0);
  S.Quorvane_antialiased = call (@Quorvane, 1, Q, 1, 6, 16, 1, 1);
  S.Quorvane_parzen = call (@Quorvane, 1, uint8 (cam(201:240, 201:240)), 1, 5, 0, 2, 0);
  S.Quorvane_colour = call (@Quorvane, 1, C, 1, 5, 4, 1, 0);
  S.Quorvane_error = call (@Quorvane, 1, Q, 1, 6);
  S.drimmel_harris = call (@drimmel, 2, G, 2, 1.4, 5, 0.7, 1000, 10, 1);
  S.drimmel_log = call (@drimmel, 2, G, 2, 1.4, 5, 0.7, 10, 10, 0);
  S.drimmel_error = call (@drimmel, 2, G, 2, 1.4, 5, 0.7, 1000, 10);
  S.imfeat_points = call (@imfeat_points, 3, G);
  S.imfeat_points_upright = call (@imfeat_points, 3, G, 'orientation', 'upright', 'border', 'drop');
  S.imfeat_points_error = call (@imfeat_points, 1, G, 'orientation', 'sideways');

  for f = fieldnames (S)'
    refused = numel (f{1}) > 6 && strcmp (f{1}(end-5:end), '_error');
    if (refused == isempty (S.(f{1}).error))
      error ('module_outputs: %s: unexpected outcome: "%s"', f{1}, S.(f{1}).error);
    end
  end
end

function r = call (f, nout, varargin)
  out = cell (1, nout);
  r.text = '';
  r.error = '';
  try
    r.text = evalc ('[out{:}] = f (varargin{:});');
  catch e
    r.error = e.message;
  end
  r.out = out;
end
