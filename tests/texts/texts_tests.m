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
%! usage = ["drimmel: Wrong number of parameters\nExpected input: drimmel(I, s0, s_k, " ...
%!          "n_levels, s_ratio, threshold1, threshold2, ip_type) (ip_type 0 - LOG, 1 - HL)"];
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
%!   "tamrisk",  {P, "min_size", 9},        "tamrisk:badArgument", ...
%!               ["tamrisk: min_size (argument 2) must be a number, not text: the options are " ...
%!                "positional: tamrisk(I, min_size, max_size, num_cells, num_bins, MODULO_PI, " ...
%!                "skip_orientation, cap, magnitude_threshold, angle_offset)"]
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

%!test
%! ## IMFEAT_QUIET=1 leaves out the commands' console lines, never warnings or
%! ## errors; only "1" quiets, and the variable is read at every call.
%! old = getenv ("IMFEAT_QUIET");
%! bt = warning ("query", "backtrace");
%! warning ("off", "backtrace");
%! unwind_protect
%!   for v = {"1", "0", "", "1"}
%!     setenv ("IMFEAT_QUIET", v{1});
%!     quiet = strcmp (v{1}, "1");
%!     out = evalc ("D = tamrisk (zeros (14));");
%!     assert (isempty (out), quiet);
%!     if (! quiet)
%!       assert (out, "CapAndNormalizeFV cannot normalize with norm = 0.0\n");
%!     endif
%!     err = [];
%!     out = evalc ("try, D = velkor ([0 1 0; 0 0 0; 0 0 0], 0, 8, 1, 1); catch err, end");
%!     want = "warning: Numerical problems when converting to desc. dimension\n";
%!     if (! quiet)
%!       want = [want "BAD INDEX 4 0 0 4\n"];
%!     endif
%!     assert (out, want);
%!     assert (err.message, "velkor: OUT OF BOUNDS");
%!   endfor
%! unwind_protect_cleanup
%!   warning (bt.state, "backtrace");
%!   if (isempty (old))
%!     unsetenv ("IMFEAT_QUIET");
%!   else
%!     setenv ("IMFEAT_QUIET", old);
%!   endif
%! end_unwind_protect

%!test
%! ## drimmel's progress lines go to the process's standard output: a child
%! ## Octave shows them only while IMFEAT_QUIET is not 1.
%! script = [tempname() ".m"];
%! fid = fopen (script, "w");
%! fprintf (fid, "addpath ('%s');\n", fileparts (which ("drimmel")));
%! fprintf (fid, "setenv ('IMFEAT_QUIET', '1');\n");
%! fprintf (fid, "printf ('quiet\\n');\n");
%! fprintf (fid, "[L, P] = drimmel (zeros (20), 2, 1.4, 3, 0.7, 1, 1, 0);\n");
%! fprintf (fid, "setenv ('IMFEAT_QUIET', '0');\n");
%! fprintf (fid, "printf ('not quiet\\n');\n");
%! fprintf (fid, "[L, P] = drimmel (zeros (20), 2, 1.4, 3, 0.7, 1, 1, 0);\n");
%! fclose (fid);
%! octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%! [status, out] = system (sprintf ('"%s" --norc --no-history --quiet --no-window-system "%s"', octave, script));
%! unlink (script);
%! assert (status, 0);
%! assert (out, ["quiet\nnot quiet\n" ...
%!               "BEFORE LMAXSCALE WE HAVE 0 points\nAFTER LMAXSCALE WE HAVE 0 points\n"]);
