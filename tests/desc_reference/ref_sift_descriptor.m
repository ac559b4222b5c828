function [desc, console, err] = ref_sift_descriptor(P, C, K, with_orientation, cap, magnitude_threshold, angle_offset, modulo_pi, PI, TWO_PI)
% One patch's descriptor: gradient field, optionally the dominant orientation
% as reference, then the normalised capped histogram.
  [rows, cols] = size(P);
  W = cols - 2;
  H = rows - 2;
  [mag, dir] = ref_gradient_field(P, magnitude_threshold);
  console = '';
  theta = 0;
  if with_orientation
    [theta, console] = ref_main_orientation(mag, dir, W, H, PI, TWO_PI);
  end
  [desc, c2, err] = ref_descriptor(mag, dir, W, H, C, K, theta, cap, angle_offset, modulo_pi, PI, TWO_PI);
  console = [console c2];
end
