function modulo_pi = check_call(name, args, nout, modulo_pi, label)
% Calls the module name with the inputs args (a cell) and nout outputs, and
% compares outputs (bit for bit, shapes), console text and error text with
% the reference. modulo_pi is the module's MODULO_PI before the call as the
% caller tracks it; the value after the call is returned.
  if nargin < 5
    label = '';
  end
  if strcmp(name, 'tamrisk')
    [want, want_console, want_err, modulo_pi] = ref_tamrisk(args, nout, modulo_pi);
  else
    [want, want_console, want_err, modulo_pi] = ref_velkor(name, args, nout, modulo_pi);
  end
  got = cell(1, nout);
  e = [];
  bt = warning('query', 'backtrace');
  warning('off', 'backtrace');
  if nout == 0
    console = evalc('try; feval(name, args{:}); ok = true; catch e; ok = false; end');
  else
    % named outputs, so that Octave refuses an output the command did not make
    lhs = sprintf('o%d,', 1:nout);
    console = evalc(['try; [' lhs(1:end-1) '] = feval(name, args{:}); ok = true; catch e; ok = false; end']);
    for k = 1:nout
      if exist(sprintf('o%d', k), 'var')
        got{k} = eval(sprintf('o%d', k));
      end
    end
  end
  warning(bt.state, 'backtrace');
  where = sprintf('%s %s (%d outputs)', name, label, nout);
  if isempty(want_err) && nout > numel(want)
    % the command creates fewer outputs than requested: Octave refuses
    want_err = sprintf('element number %d undefined in return list', numel(want) + 1);
  end
  if isempty(want_err)
    if ~ok
      error('%s: unexpected error "%s"', where, e.message);
    end
    for k = 1:numel(want)
      a = got{k};
      b = want{k};
      if ~isa(a, 'double') || ~isreal(a) || ~isequal(size(a), size(b))
        error('%s: output %d is %s %s, expected double %s', where, k, class(a), ...
              mat2str(size(a)), mat2str(size(b)));
      end
      diff = find(typecast(a(:), 'uint64') ~= typecast(b(:), 'uint64'), 1);
      if ~isempty(diff)
        error('%s: output %d differs first at element %d: %.17g, expected %.17g (%d elements differ, largest difference %g)', ...
              where, k, diff, a(diff), b(diff), nnz(a(:) ~= b(:)), max(abs(a(:) - b(:))));
      end
    end
  elseif strcmp(want_err, '*')
    if ok
      error('%s: the call should have been refused', where);
    end
    return;
  else
    if ok
      error('%s: no error, expected "%s"', where, want_err);
    end
    if ~strcmp(e.message, want_err)
      error('%s: error "%s", expected "%s"', where, e.message, want_err);
    end
  end
  if ~(isempty(console) && isempty(want_console)) && ~strcmp(console, want_console)
    error('%s: console text\n[%s]\nexpected\n[%s]', where, console, want_console);
  end
end
