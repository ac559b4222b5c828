function [outs, console, err, modulo_pi] = ref_tamrisk(args, nout, modulo_pi)
% What the dense grid command returns for the inputs args (a cell) with nout
% requested outputs, given the module's MODULO_PI before the call; modulo_pi
% is its value after the call. err as in ref_velkor.
  PI = 3.141592653589793; TWO_PI = 6.283185307179586;
  outs = {};
  console = '';
  err = '';
  if isempty(args)
    err = 'tamrisk: SIFT DESC: Expecting at least one parameter';
    return;
  end
  if nout == 0
    err = 'tamrisk: SIFT DEC: Expecting at least one  output';
    return;
  end
  [min_size, ok2] = ref_options(args, 2, 7, true);
  [max_size, ok3] = ref_options(args, 3, 41, true);
  [C, ok4] = ref_options(args, 4, 2, true);
  [K, ok5] = ref_options(args, 5, 8, true);
  [mp, ok6] = ref_options(args, 6, modulo_pi, true);
  if ok6                  % stored whatever the other options are
    modulo_pi = mp;
  end
  [skip, ok7] = ref_options(args, 7, 1, true);
  [cap, ok8] = ref_options(args, 8, 0.4, false);
  [thr, ok9] = ref_options(args, 9, 0.015625, false);
  [off, ok10] = ref_options(args, 10, 0, false);
  if ~(ok2 && ok3 && ok4 && ok5 && ok6 && ok7 && ok8 && ok9 && ok10)
    err = '*';
    return;
  end
  if rem(min_size, 2) == 0
    min_size = min_size + 1;
  end
  if rem(max_size, 2) == 0
    max_size = max_size + 1;
  end
  L = K * C * C;
  if K < 1 || C < 0 || L > 2^31 - 1 || ~(cap > 0) || ~isfinite(off) || abs(off) > 32 * PI
    err = '*';
    return;
  end
  X = args{1};
  if ~(isa(X, 'double') && isreal(X) && ~issparse(X))
    err = '*';
    return;
  end
  if ndims(X) ~= 2
    err = 'tamrisk: SIFT DESC: Image should have exactly  2 dimensions';
    return;
  end
  if ~all(isfinite(X(:)))
    err = '*';
    return;
  end
  [M, N] = size(X);
  if min_size < 7
    min_size = 7;
  end
  % window enumeration: side, then centre column, then centre row; a side
  % gives windows only when both extents are at least twice the side
  win = zeros(3, 0);
  s = min_size;
  while s <= max_size && 2 * s <= min(M, N)
    h = (s - 1) / 2;
    cs = s:h:N-s;
    rs = s:h:M-s;
    [RR, CC] = ndgrid(rs, cs);       % rows fastest
    win = [win, [CC(:)'; RR(:)'; repmat(h, 1, numel(RR))]];
    s = s + 2;
  end
  n = size(win, 2);
  if L * n > 2^31 - 1 || (nout >= 2 && 3 * n > 2^31 - 1)
    err = '*';
    return;
  end
  D = zeros(L, n);
  for k = 1:n
    c = win(1, k); r = win(2, k); h = win(3, k);
    B = X(r-h+1:r+h+1, c-h+1:c+h+1);
    [d, cons, e] = ref_sift_descriptor(B, C, K, skip == 0, cap, thr, off, modulo_pi, PI, TWO_PI);
    console = [console cons];
    if ~isempty(e)
      err = ['tamrisk: ' e];
      return;
    end
    D(:, k) = d;
  end
  outs = {D};
  if nout >= 2
    outs{2} = [win(1, :) + 1; win(2, :) + 1; win(3, :)];
  end
end
