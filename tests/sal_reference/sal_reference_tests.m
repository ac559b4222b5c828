## The Octave build of the scale saliency command against a plain m-code
## implementation (sal_ref below), bit for bit: records, their order and
## count, and the console text after the two banner lines.

%!function [rec, txt] = sal_ref (img, start, stop, b, sigma, flag)
%!  start = fix (start(1)); stop = fix (stop(1)); b = fix (b(1));
%!  flag = fix (flag(1)); sigma = sigma(1);
%!  sz = size (img);
%!  if (numel (sz) == 2)
%!    C = 1;
%!  elseif (numel (sz) == 3 && (sz(3) == 2 || sz(3) == 3))
%!    C = sz(3);
%!  else
%!    rec = []; txt = "Sorry cannot handle greater than 3 dimensional input images.\n";
%!    return;
%!  endif
%!  M = sz(1); N = sz(2);
%!  aa = false; parzen = false;
%!  if (C == 1 && b == 0)
%!    parzen = true;
%!    txt = [sprintf("Input is scalar image. Parzen window with sigma=%2.2f.\n", sigma), ...
%!           "Calculating Scale Saliency..."];
%!  elseif (C == 1)
%!    aa = flag != 0;
%!    txt = sprintf ("Input is scalar image. Histogram with %d bins. Calculating Scale Saliency...", b);
%!    if (aa)
%!      txt = [txt "using anti-aliased sampling..."];
%!    endif
%!  else
%!    txt = sprintf ("Input is a %dD vector image. Histogram with %d bins.\nCalculating Scale Saliency...", C, b);
%!  endif
%!  x = (0:9999) / 10000.0;
%!  table = x .* log (x);
%!  table(1) = 0;
%!  img = double (img);
%!  ## rings: cell arrays of offsets (0-based) and weights
%!  offs = cell (1, stop); wts = cell (1, stop);
%!  if (aa)
%!    E = ceil (stop) + 1;
%!    for r = start:stop
%!      o = []; w = [];
%!      for dy = -E:E
%!        for dx = -E:E
%!          d = sqrt (dx*dx + dy*dy);
%!          a = 1 / (1 + (d / r) ^ 42);
%!          bb = 1 / (1 + (d / (r - 1)) ^ 42);
%!          v = a - bb;
%!          if (v > 0.0001)
%!            o(end+1) = dx + dy*M; w(end+1) = round (v * 1000);
%!          endif
%!        endfor
%!      endfor
%!      offs{r} = o; wts{r} = w;
%!    endfor
%!    B = stop + 1;
%!  else
%!    n = 2*stop + 1; c = stop + 1; p = -1;
%!    for r = start:stop
%!      R = r*r; o = [];
%!      for j = 1:n
%!        for k = 1:n
%!          d2 = (k-c)^2 + (j-c)^2;
%!          if (p < d2 && d2 <= R)
%!            o(end+1) = (k-1) + (j-1)*M;
%!          endif
%!        endfor
%!      endfor
%!      offs{r} = o; wts{r} = ones (size (o)); p = R;
%!    endfor
%!    B = stop;
%!  endif
%!  if (parzen)
%!    L = fix (3.0 * sigma); h = fix (L / 2);
%!    txt = [txt sprintf("size %d\n", L)];
%!    kern = zeros (1, L);
%!    for m = 0:L-1
%!      xx = (m - h + 1) / sigma;
%!      kern(m+1) = exp (-xx*xx) / (sigma * sqrt (6.284));
%!    endfor
%!    nb = 256;
%!  else
%!    nb = b ^ C;
%!  endif
%!  txt = [txt "done.\n"];
%!  rec = zeros (6, 0);
%!  P = M * N;
%!  for i = B:M-B-1
%!    for j = B:N-B-1
%!      hist = zeros (nb, 1); q = zeros (nb, 1); T = 0;
%!      H = zeros (1, stop + 1); W = zeros (1, stop + 1);
%!      if (aa)
%!        base = i + j*M;
%!      else
%!        base = (i - stop) + (j - stop)*M;
%!      endif
%!      for s = start:stop
%!        at = base + offs{s} + 1;
%!        if (C == 1)
%!          bins = img(at);
%!        elseif (C == 2)
%!          bins = img(at) + img(P + at) * b;
%!        else
%!          bins = img(at) + (img(P + at) + img(2*P + at) * b) * b;
%!        endif
%!        for k = 1:numel (at)
%!          hist(bins(k) + 1) += wts{s}(k);
%!        endfor
%!        T = T + sum (wts{s});
%!        Hs = 0; Ws = 0;
%!        if (parzen)
%!          for l = 0:255
%!            if (l - h < 0) lo = fix (h - l); else lo = 0; endif
%!            hi = fix (min (2*h, 256 - l + h - 1));
%!            acc = 0;
%!            for m = lo:hi-1
%!              acc = acc + hist(l + m - h + 1) * kern(m + 1);
%!            endfor
%!            pp = acc / T;
%!            idx = fix (pp * 10000.0);
%!            if (idx < 10000) Hs = Hs - table(idx + 1); endif
%!            Ws = Ws + abs (pp - q(l + 1)); q(l + 1) = pp;
%!          endfor
%!        else
%!          for bin = find (hist > 0 | q > 0)'
%!            if (hist(bin) > 0)
%!              pp = hist(bin) / T;
%!              idx = fix (pp * 10000.0);
%!              if (idx < 10000) Hs = Hs - table(idx + 1); endif
%!              Ws = Ws + abs (pp - q(bin)); q(bin) = pp;
%!            else
%!              Ws = Ws + q(bin); q(bin) = 0;
%!            endif
%!          endfor
%!        endif
%!        H(s+1) = Hs; W(s+1) = Ws;
%!      endfor
%!      W(start+1) = W(start+2);
%!      for s = start+1:stop-1
%!        W(s+1) = (W(s) + W(s+1) + W(s+2)) / 3;
%!      endfor
%!      for s = start+1:stop-1
%!        if (H(s+1) > H(s) && H(s+1) > H(s+2))
%!          if (aa) f = s; else f = s*s / (2*s - 1); endif
%!          rec(:, end+1) = [i; j; s; H(s+1); f * W(s+1); f * H(s+1) * W(s+1)];
%!        endif
%!      endfor
%!    endfor
%!  endfor
%!endfunction

%!function t = after_banner (t)
%!  nl = find (t == "\n", 2);
%!  t = t(nl(2)+1:end);
%!endfunction

%!function img = patches (sz, levels, seed)
%!  rand ("seed", seed);
%!  img = floor (rand (sz) * levels);
%!  ## constant 3-by-3 patches with a few strays, for entropy peaks
%!  for k = 1:prod (sz(3:end))
%!    pl = img(:, :, k);
%!    pl = kron (pl(1:ceil (sz(1)/3), 1:ceil (sz(2)/3)), ones (3));
%!    pl = pl(1:sz(1), 1:sz(2));
%!    stray = rand (sz(1:2)) < 0.1;
%!    noise = floor (rand (sz(1:2)) * levels);
%!    pl(stray) = noise(stray);
%!    img(:, :, k) = pl;
%!  endfor
%!  img = uint8 (img);
%!endfunction

%!function n = compare (img, varargin)
%!  [want, wtxt] = sal_ref (img, varargin{:});
%!  r = [];
%!  txt = evalc ("r = Quorvane (img, varargin{:});");
%!  assert (after_banner (txt), wtxt);
%!  assert (size (r), size (want));
%!  assert (isequal (r, want));
%!  ## bit for bit, -0 and +0 told apart
%!  assert (isequal (typecast (r(:), "uint64"), typecast (want(:), "uint64")));
%!  n = columns (want);
%!endfunction

## A case chosen to give records: they are compared, not only the text.
%!function check (img, varargin)
%!  assert (compare (img, varargin{:}) > 0, "the case gives no records to compare");
%!endfunction

## A case that gives no records by construction.
%!function check_none (img, varargin)
%!  assert (compare (img, varargin{:}), 0);
%!endfunction

## plain, start > 1, 256 bins over 0..255
%!test check (patches ([14 13], 4, 1), 1, 4, 4, 1, 0)
%!test check (patches ([13 15], 6, 2), 2, 5, 6, 1, 0.5)
%!test check (patches ([16 11], 4, 4) * 85, 1, 4, 256, 1, 0)
## stop = start + 1 and truncated scalars: no scale between two others
%!test check_none (patches ([12 12], 3, 3), 2.9, 3.7, 3, 1, -0.9)
## anti-aliased
%!test check (patches ([13 14], 4, 5), 1, 4, 4, 1, 1)
%!test check (patches ([15 13], 5, 4), 2, 5, 5, 1, -1)
## Parzen: kernel lengths 2, 6, 7 and 39 (odd and even, non-integer sigma),
## values spread over 0..255 and reaching both ends
%!test check (patches ([12 12], 4, 7) * 50, 1, 4, 0, 2, 1)
%!test check (patches ([12 12], 4, 8) * 20, 1, 4, 0, 2.5, 0)
%!test check (patches ([12 12], 3, 12) * 20, 2, 4, 0, 0.7, 0)
%!test check (patches ([12 12], 4, 10) * 85, 1, 4, 0, 13.3, 0)
## kernels of length 1 and 0 sum no bin: every entropy is 0, no peak
%!test check_none (patches ([11 11], 256, 9), 1, 4, 0, 0.5, 0)
%!test check_none (patches ([11 11], 256, 10), 1, 4, 0, 0.2, 0)
## two and three channels, bins above the largest value, identical channels
%!test check (patches ([13 12 2], 2, 14), 1, 4, 2, 1, 0)
%!test check (patches ([13 12 2], 3, 15), 1, 4, 4, 1, 0)
%!test check (patches ([16 15 3], 2, 18), 1, 4, 2, 1, 1)
%!test check (patches ([16 15 3], 2, 18), 1, 4, 3, 1, 0)
%!test
%! a = patches ([14 14], 5, 15);
%! check (cat (3, a, a), 1, 5, 5, 1, 0)
%! check (cat (3, a, a, a), 1, 5, 5, 1, 0)
%! assert (Quorvane (cat (3, a, a), 1, 5, 5, 1, 0), Quorvane (a, 1, 5, 5, 1, 0))
## nothing to evaluate, constant images
%!test check_none (patches ([6 30], 4, 16), 1, 3, 4, 1, 0)
%!test check_none (patches ([8 8], 4, 17), 1, 3, 4, 1, 1)
%!test check_none (uint8 (ones (10, 10)), 1, 4, 2, 1, 0)
%!test check_none (uint8 (255 * ones (10, 10)), 1, 4, 0, 2, 0)
## refused shapes: the message, then an error and no output
%!test
%! txt = evalc ("try, Quorvane (uint8 (zeros (9, 9, 4)), 1, 3, 4, 1, 0); catch, end");
%! assert (after_banner (txt), "Sorry cannot handle greater than 3 dimensional input images.\n");
%!error id=Quorvane:tooManyChannels r = Quorvane (uint8 (zeros (9, 9, 2, 2)), 1, 3, 4, 1, 0);
## calls outside the contract
%!error Quorvane (uint8 (ones (9)), 1, 3, 4, 1)
%!error Quorvane (ones (9), 1, 3, 4, 1, 0)
%!error Quorvane (uint8 (ones (9)), 0, 3, 4, 1, 0)
%!error Quorvane (uint8 (ones (9)), 3, 3, 4, 1, 0)
%!error Quorvane (uint8 (ones (9)), 1, 3, -1, 1, 0)
%!error Quorvane (uint8 (ones (9)), 1, 3, 0, 0, 0)
%!error Quorvane (uint8 (ones (9)), 1, 3, 1, 1, 0)
%!error Quorvane (uint8 (ones (9)), 1, 3, 4, 1, NaN)
%!error Quorvane (uint8 (ones (9)), [], 3, 4, 1, 0)
%!error Quorvane (uint8 (ones (9, 9, 2)), 1, 3, 0, 1, 0)
