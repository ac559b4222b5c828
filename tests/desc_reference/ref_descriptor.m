function [desc, console, err] = ref_descriptor(mag, dir, W, H, C, K, theta, cap, angle_offset, modulo_pi, PI, TWO_PI)
% Orientation histogram descriptor of one gradient field (H-by-W matrices as
% made by ref_gradient_field) relative to orientation theta, normalised and
% capped. console is the text the core prints (warnings as "warning: ..."
% lines), err the text of the error that stops the call ('' when none).
  console = '';
  err = '';
  L = C * C * K;
  desc = zeros(L, 1);
  hw = W * 0.5;
  hh = H * 0.5;
  st = sin(theta);
  ct = cos(theta);
  if W > 0 && H > 0
    % pixels in the order the core visits them: row by row, columns fastest
    [J, I] = meshgrid(0:W-1, 0:H-1);
    J = reshape(J.', [], 1);
    I = reshape(I.', [], 1);
    m = reshape(mag.', [], 1);
    d = reshape(dir.', [], 1);
  else
    J = zeros(0, 1); I = J; m = J; d = J;
  end
  px = (J - hw) + 0.5;
  py = (I - hh) + 0.5;
  ux = px * ct - py * st;
  uy = px * st + py * ct;
  skip = (0.5 - hw) > ux | ux > (hw - 0.5) | (0.5 - hh) > uy | uy > (hh - 0.5);
  keep = ~skip;
  ux = ux(keep); uy = uy(keep); m = m(keep); d = d(keep);
  n = numel(m);

  if hw > 0.5
    cx = C * ((hw + ux) - 0.5) / ((hw + hw) - 1) - 0.5;
  else
    cx = zeros(n, 1);
  end
  if hh > 0.5
    cy = C * ((hh + uy) - 0.5) / ((hh + hh) - 1) - 0.5;
  else
    cy = zeros(n, 1);
  end
  warned = cx < -0.5 | cx > C - 0.5 | cy < -0.5 | cy > C - 0.5;
  cx(warned) = min(max(cx(warned), -0.5), C - 0.5);
  cy(warned) = min(max(cy(warned), -0.5), C - 0.5);
  [x0, wx0, x1, wx1] = cell_pair(cx, C);
  [y0, wy0, y1, wy1] = cell_pair(cy, C);

  a = (d - theta) + angle_offset;
  t = a <= 0;
  while any(t)
    a(t) = a(t) + TWO_PI;
    t = a <= 0;
  end
  t = a >= TWO_PI;
  while any(t)
    a(t) = a(t) - TWO_PI;
    t = a >= TWO_PI;
  end
  fatal = zeros(n, 1);               % 1: angle, 2: angle for pi, 3: index
  fatal(a < 0 | ~(a < TWO_PI)) = 1;
  if modulo_pi ~= 0
    t = a >= PI & fatal == 0;
    a(t) = a(t) - PI;
    fatal(fatal == 0 & (a < 0 | ~(a < PI))) = 2;
    bc = (K * a) / PI;
  else
    bc = (K * a) / TWO_PI;
  end
  tb = fix(bc);
  b0 = rem(tb, K);
  b1 = rem(b0 + 1, K);
  q0 = 1 - (bc - tb);
  q1 = 1 - q0;

  % the eight (cell row, cell column, bin) combinations of every pixel, in
  % the order the core adds them: row outer, column middle, bin inner
  Y  = [y0  y0  y0  y0  y1  y1  y1  y1];
  WY = [wy0 wy0 wy0 wy0 wy1 wy1 wy1 wy1];
  X  = [x0  x0  x1  x1  x0  x0  x1  x1];
  WX = [wx0 wx0 wx1 wx1 wx0 wx0 wx1 wx1];
  B  = [b0  b1  b0  b1  b0  b1  b0  b1];
  Q  = [q0  q1  q0  q1  q0  q1  q0  q1];
  idx = Y * C * K + X * K + B;
  bad = B < 0 | B >= K | Y < 0 | Y >= C | X < 0 | X >= C;
  fatal(fatal == 0 & any(bad, 2)) = 3;

  first = find(fatal, 1);
  if ~isempty(first)
    nwarn = nnz(warned(1:first));
    console = repmat("warning: Numerical problems when converting to desc. dimension\n", 1, nwarn);
    switch fatal(first)
      case 1
        err = 'Angel Alignment failed';
      case 2
        err = 'Angel Alignment for PI failed';
      case 3
        k = find(bad(first, :), 1);
        console = [console sprintf("BAD INDEX %d %d %d %d\n", idx(first, k), Y(first, k), X(first, k), B(first, k))];
        err = 'OUT OF BOUNDS';
    end
    return;
  end
  console = repmat("warning: Numerical problems when converting to desc. dimension\n", 1, nnz(warned));

  val = ((WX .* WY) .* Q) .* m;
  idx = reshape(idx.', [], 1);
  val = reshape(val.', [], 1);
  if L > 0 && ~isempty(idx)
    % accumarray adds in input order, as the core does
    desc = accumarray(idx + 1, val, [L 1]);
  end
  [desc, c2] = ref_normalize(desc, cap);
  console = [console c2];
end

function [p0, w0, p1, w1] = cell_pair(cc, C)
  n = numel(cc);
  p0 = zeros(n, 1); w0 = ones(n, 1); p1 = zeros(n, 1); w1 = zeros(n, 1);
  hi = ~(cc < 0) & cc >= C - 1;
  p0(hi) = C - 1;
  mid = ~(cc < 0) & ~hi;
  p0(mid) = fix(cc(mid));
  if C == 1
    p1(mid) = 0;
  else
    p1(mid) = p0(mid) + 1;
  end
  w0(mid) = 1 - (cc(mid) - p0(mid));
  w1(mid) = 1 - w0(mid);
end
