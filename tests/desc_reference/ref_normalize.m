function [v, console] = ref_normalize(v, cap)
% Unit length, cap every entry, unit length again. A zero vector is left as
% it is and reported.
  console = '';
  nrm = sqrt(sum(v .* v));           % sum runs in index order
  if nrm == 0
    console = "CapAndNormalizeFV cannot normalize with norm = 0.0\n";
    return;
  end
  v = v / nrm;
  v(v > cap) = cap;
  nrm2 = sqrt(sum(v .* v));
  v = v / nrm2;
end
