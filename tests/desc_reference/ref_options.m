function [v, ok] = ref_options(args, pos, default, is_int)
% The option at position pos (1-based) of args read as the command reads it:
% the first element as a double, integer options truncated toward zero.
% ok is false for an option the commands refuse (empty, no number, an integer
% option that is NaN or outside the 32-bit int range).
  ok = true;
  if numel(args) < pos
    v = default;
    return;
  end
  a = args{pos};
  if isempty(a) || issparse(a) || ~(isnumeric(a) || islogical(a) || ischar(a))
    v = NaN;
    ok = false;
    return;
  end
  v = real(double(a(1)));
  if is_int
    v = fix(v);
    if isnan(v) || v < -2^31 || v > 2^31 - 1
      ok = false;
    end
  end
end
