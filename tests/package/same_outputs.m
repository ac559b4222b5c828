function ok = same_outputs (A, B)
% SAME_OUTPUTS  True when the structs A and B (of module_outputs) are the same to
% the bit: classes, sizes, every bit of every number, texts. Prints each
% difference.
  ok = walk ('', A, B);
  if (ok)
    printf ('same_outputs: %d calls, outputs identical to the bit\n', numel (fieldnames (A)));
  end
end

function ok = walk (where, a, b)
  ok = true;
  if (~strcmp (class (a), class (b)) || ~isequal (size (a), size (b)))
    printf ('differs: %s (%s %s against %s %s)\n', where, class (a), mat2str (size (a)), ...
            class (b), mat2str (size (b)));
    ok = false;
  elseif (isstruct (a))
    fa = sort (fieldnames (a));
    if (~isequal (fa, sort (fieldnames (b))))
      printf ('differs: %s (fields)\n', where);
      ok = false;
      return;
    end
    for k = 1:numel (fa)
      ok = walk ([where '.' fa{k}], a.(fa{k}), b.(fa{k})) && ok;
    end
  elseif (iscell (a))
    for k = 1:numel (a)
      ok = walk (sprintf ('%s{%d}', where, k), a{k}, b{k}) && ok;
    end
  elseif (isa (a, 'double'))
    ok = isequal (typecast (a(:), 'uint64'), typecast (b(:), 'uint64'));
  elseif (isa (a, 'single'))
    ok = isequal (typecast (a(:), 'uint32'), typecast (b(:), 'uint32'));
  else
    ok = isequal (a, b);
  end
  if (~ok && ~isstruct (a) && ~iscell (a) && strcmp (class (a), class (b)) && isequal (size (a), size (b)))
    printf ('differs: %s\n', where);
  end
end
