function [outs, console, err, modulo_pi] = ref_velkor(name, args, nout, modulo_pi)
% What the patch descriptor command (name 'velkor' or 'brenvold') returns for
% the inputs args (a cell) with nout requested outputs, given the module's
% MODULO_PI before the call; modulo_pi is its value after the call. outs
% holds the outputs the command creates; err is '' when the call succeeds,
% the message shown by Octave for the command's own errors, and '*' for a
% refusal of bad input whose wording is the toolbox's own.
  if strcmp(name, 'brenvold')
    PI = 3.14159265358979; TWO_PI = 6.28318530717958;
  else
    PI = 3.141592653589793; TWO_PI = 6.283185307179586;
  end
  outs = {};
  console = '';
  err = '';
  if isempty(args)
    err = [name ': SIFT DESC: Expecting at least one parameter'];
    return;
  end
  if nout == 0
    err = [name ': SIFT DEC: Expecting at least one  output'];
    return;
  end
  [C, ok2] = ref_options(args, 2, 4, true);
  [K, ok3] = ref_options(args, 3, 8, true);
  [mp, ok4] = ref_options(args, 4, modulo_pi, true);
  if ok4                  % stored whatever the other options are
    modulo_pi = mp;
  end
  [skip, ok5] = ref_options(args, 5, 0, true);
  [cap, ok6] = ref_options(args, 6, 0.2, false);
  [thr, ok7] = ref_options(args, 7, 0, false);
  [off, ok8] = ref_options(args, 8, 0, false);
  if ~(ok2 && ok3 && ok4 && ok5 && ok6 && ok7 && ok8)
    err = '*';
    return;
  end
  L = C * C * K;
  if K < 1 || C < 0 || L > 2^31 - 1 || ~(cap > 0) || ~isfinite(off) || abs(off) > 32 * pi  # one bound for every build
    err = '*';
    return;
  end
  P = args{1};
  if iscell(P)
    patches = P(:);
  else
    patches = {P};
  end
  N = numel(patches);
  D = zeros(L, N);
  for n = 1:N
    p = patches{n};
    if ~(isa(p, 'double') && isreal(p) && ~issparse(p))
      err = '*';
      return;
    end
    if ndims(p) ~= 2
      err = [name ': SIFT DESC: Image should have  2 dimensions'];
      return;
    end
    if ~all(isfinite(p(:)))
      err = '*';
      return;
    end
    if skip == 0
      err = [name ': Check Orientation code first'];
      return;
    end
    [d, c, e] = ref_sift_descriptor(p, C, K, false, cap, thr, off, modulo_pi, PI, TWO_PI);
    console = [console c];
    if ~isempty(e)
      err = [name ': ' e];
      return;
    end
    D(:, n) = d;
  end
  outs = {D};
  if nout == 2
    outs{2} = zeros(1, N);
  end
end
