function [theta, console] = ref_main_orientation(mag, dir, W, H, PI, TWO_PI)
% Dominant gradient orientation of a gradient field (H-by-W matrices as made
% by ref_gradient_field): 36-bin histogram over the central window, smoothed
% once, plateau midpoint of the peak, parabola refinement.
  console = '';
  rx = fix((W + 3) / 4);
  ry = fix((H + 3) / 4);
  xc = fix(W / 2);
  yc = fix(H / 2);
  sx = 2 * rx;
  sy = 2 * ry;
  R = rx * rx + ry * ry;
  [DX, DY] = meshgrid(-rx:rx, -ry:ry);
  DX = reshape(DX.', [], 1);         % dy outer, dx inner
  DY = reshape(DY.', [], 1);
  in = DX .* DX + DY .* DY < R;
  DX = DX(in);
  DY = DY(in);
  dx2 = DX .* DX;
  dy2 = DY .* DY;
  w = exp(-((dx2 / sx) / sx + (dy2 / sy) / sy));
  lin = sub2ind([H W], yc + DY + 1, xc + DX + 1);
  m = mag(lin);
  d = dir(lin);
  b = fix(((d + PI) / TWO_PI) * 36);
  b(b == 36) = 0;
  hist = accumarray(b + 1, w .* m, [36 1]);
  % smoothing from the values before smoothing, circularly
  prev = hist([36 1:35]);
  next = hist([2:36 1]);
  hist = ((prev + hist) + next) / 3;

  mx = 0;
  p = 0;
  for k = 0:35
    if hist(k + 1) > mx
      mx = hist(k + 1);
      p = k;
    end
  end
  if all(hist == mx)
    % no bin outside the run of maxima: the centre of bin 0
    theta = (((0 + 0.5) * 2) * PI) / 36 - PI;
    return;
  end
  left = p;
  left = mod(left + 35, 36);
  while hist(left + 1) == mx
    left = mod(left + 35, 36);
  end
  right = p;
  right = mod(right + 1, 36);
  while hist(right + 1) == mx
    right = mod(right + 1, 36);
  end
  if right >= left
    mid = fix((left + right) / 2);
  else
    mid = mod(fix((left + right + 36) / 2), 36);
  end
  l = hist(mod(mid + 35, 36) + 1);
  c = hist(mid + 1);
  r = hist(mod(mid + 1, 36) + 1);
  offset = 0;
  k = ((l + r) + (c * (-2))) * 0.5;
  if k ~= 0
    dv = (((l - c) / k) - 1) * 0.5;
    if dv < -0.5 || dv > 0.5
      console = sprintf("InterpolateOrientation: off peak ]-0.5 ; 0.5[ %f %f %f\n", l, c, r);
    else
      offset = dv;
    end
  end
  theta = ((((mid + offset) + 0.5) * 2) * PI) / 36 - PI;
end
