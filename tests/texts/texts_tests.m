## Texts the user sees in Octave, against the Octave-built modules.

%!function check_refusals (cases)
%!  ## Each row: command, arguments, identifier, message as Octave shows it.
%!  for k = 1:rows (cases)
%!    [name, args, id, message] = cases{k, :};
%!    where = sprintf ("%s, case %d", name, k);
%!    err = [];
%!    evalc ("try, D = feval (name, args{:}); catch err, end");
%!    assert (! isempty (err), [where ": no error"]);
%!    assert (err.identifier, id, where);
%!    assert (err.message, message, where);
%!    assert (lasterr (), message, where);
%!  endfor
%!endfunction

%!test
%! ## Octave puts "<command>: " in front of every error text: exactly one prefix,
%! ## for the documented texts and for the toolbox's own.
%! P = rand (16);
%! usage = ["drimmel: Wrong number of parameters\nExpected input: pentwick(I, s0, s_k, " ...
%!          "n_levels, threshold1, threshold2, ip_type ( 0 - LOG, 1 - HL)"];
%! check_refusals ({
%!   "velkor",   {},                        "velkor:noInput", ...
%!               "velkor: SIFT DESC: Expecting at least one parameter"
%!   "velkor",   {P},                       "velkor:orientationNotSupported", ...
%!               "velkor: Check Orientation code first"
%!   "velkor",   {P, 4, 8, 1, 1, 0},        "velkor:badArgument", ...
%!               "velkor: cap must be greater than 0"
%!   "velkor",   {{P, int8(P)}, 4, 8, 1, 1},"velkor:badPatch", ...
%!               "velkor: patch 2 must be a real, full double matrix (it is int8)"
%!   "brenvold", {P, 4, 0, 1, 1},           "brenvold:badArgument", ...
%!               "brenvold: num_bins must be at least 1 (got 0)"
%!   "tamrisk",  {rand(20, 20, 2)},         "tamrisk:badDimensions", ...
%!               "tamrisk: SIFT DESC: Image should have exactly  2 dimensions"
%!   "tamrisk",  {single(P)},               "tamrisk:badImage", ...
%!               "tamrisk: the image must be a real, full double matrix (it is single)"
%!   "tamrisk",  {P, NaN},                  "tamrisk:badArgument", ...
%!               "tamrisk: min_size must be a number within the range of a 32-bit int"
%!   "Quorvane", {uint8(1), 0.5, 5, 4, 1, 0}, "Quorvane:badArgument", ...
%!               "Quorvane: start must be at least 1 (got 0)"
%!   "Quorvane", {uint8([1 7]), 1, 5, 4, 1, 0}, "Quorvane:pixelOutOfRange", ...
%!               "Quorvane: pixel values must be below the bin count 4 (the largest value found is 7)"
%!   "drimmel",  {P},                       "drimmel:wrongNumberOfInputs", usage
%!   "drimmel",  {P, 2, 1.4, -1, 0.7, 1, 1, 1}, "drimmel:badArgument", ...
%!               "drimmel: n_levels must not be negative (got -1)"
%!   "drimmel",  {P, 2, 1.4, 4, 0.7, 1, 1, 2}, "drimmel:badArgument", ...
%!               "drimmel: ip_type must be 0 (LOG) or 1 (HL) (got 2)"
%! });
