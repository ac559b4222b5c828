## Octave tests of the drimmel command (run against the Octave-built module).

%!function I = blobs (M, N, list)
%!  ## list: one row per blob: centre row, centre column (1-based), sigma, amplitude
%!  [r, c] = ndgrid (1:M, 1:N);
%!  I = zeros (M, N);
%!  for k = 1:rows (list)
%!    b = list(k,:);
%!    I += b(4) * exp (-((r - b(1)).^2 + (c - b(2)).^2) / (2 * b(3)^2));
%!  end
%!endfunction

## Exactly eight inputs; the usage text is the command's own.
%!error <Wrong number of parameters\nExpected input: drimmel\(I, s0, s_k, n_levels, s_ratio, threshold1, threshold2, ip_type\) \(ip_type 0 - LOG, 1 - HL\)$> drimmel (rand (8), 2, 1.4, 4, 1, 1, 0)
%!error id=drimmel:wrongNumberOfInputs drimmel (rand (8), 2, 1.4, 4, 0.7, 1, 1, 0, 0)
%!error id=drimmel:wrongNumberOfInputs drimmel ()

%!test
%! ## The stack is the working image (255 * I, rounded to nearest even, not
%! ## clipped) smoothed per level; a tiny scale smooths with a one-tap kernel.
%! [L, P] = drimmel ([0.5 1.5 -0.2; 0.3 1 0], 0.01, 1, 2, 0.7, 1, 1, 0);
%! assert (size (L), [2 3 2]);
%! assert (L(:,:,1), [128 382 -51; 76 255 0] / 255);
%! assert (L(:,:,2), L(:,:,1));
%! assert (size (P), [5 0]);

%!test
%! ## No levels: an M-by-N-by-0 stack and no points.
%! [L, P] = drimmel (rand (7, 9), 2, 1.5, 0.9, 0.7, 1, 1, 1);
%! assert (size (L), [7 9 0]);
%! assert (size (P), [5 0]);
%! [L, P] = drimmel (rand (7, 9), 2, 1.5, 2, 0.7, 1, 1, 0);
%! assert (size (L), [7 9 2]);
%! assert (size (P), [5 0]);

%!test
%! ## LOG finds blob centres at the level nearest their size; scales
%! ## sqrt(2)^(l+1) = 1.41 2 2.83 4 5.66 8 11.3.
%! I = blobs (160, 160, [41 41 2 1; 45 113 4 1; 113 77 8 1]);
%! [L, P] = drimmel (I, sqrt (2), sqrt (2), 7, 0.7, 20, 0, 0);
%! assert (size (L), [160 160 7]);
%! assert (columns (P), 3);
%! expected = [41 41 2; 113 45 4; 77 113 6];   # column, row, level (1-based)
%! for k = 1:3
%!   d = abs (P(1,:) - expected(k,1)) <= 1 & abs (P(2,:) - expected(k,2)) <= 1;
%!   assert (nnz (d), 1);
%!   assert (P(4,d), expected(k,3));
%!   assert (P(3,d), sqrt (2) ^ expected(k,3), 1e-12);
%! end
%! assert (issorted (-P(5,:)));
%! ## LOG does not look at s_ratio: values HL refuses give the same result.
%! for ratio = [0, -3, NaN]
%!   [L2, P2] = drimmel (I, sqrt (2), sqrt (2), 7, ratio, 20, 0, 0);
%!   assert (isequal (L2, L) && isequal (P2, P), sprintf ("s_ratio %g", ratio));
%! end
%!error <s_ratio must be greater than 0 and finite> drimmel (rand (9), 2, 1.4, 3, NaN, 1, 1, 1)

%!test
%! ## Harris-Laplace finds the four corners of a rectangle.
%! I = zeros (96, 96);
%! I(29:64, 33:62) = 200 / 255;
%! [L, P] = drimmel (I, 1.5, 1.4, 6, 0.7, 1000, 10, 1);
%! assert (columns (P), 4);
%! corners = [33 29; 62 29; 33 64; 62 64];   # column, row
%! for k = 1:4
%!   d = hypot (P(1,:) - corners(k,1), P(2,:) - corners(k,2));
%!   assert (min (d) < 5);
%! end
%! assert (all (P(4,:) > 1 & P(4,:) < 6));

%!test
%! ## Equal responses keep their detection order (image column, then row).
%! [c, r] = meshgrid (23:24:119, 23:24:119);
%! I = blobs (140, 140, [r(:) c(:) 2 * ones(25, 1) 0.8 * ones(25, 1)]);
%! [~, P] = drimmel (I, sqrt (2), sqrt (2), 4, 0.7, 10, 0, 0);
%! assert (columns (P), 75);
%! assert (all (P(5,:) == P(5,1)));
%! key = P(1,:) * 1000 + P(2,:);
%! assert (all (diff (key) > 0));

%!test
%! ## One output: only the stack.
%! L = drimmel (rand (20, 30), 1.5, 1.4, 3, 0.7, 1, 1, 0);
%! assert (size (L), [20 30 3]);

## Refusals, before any output.
%!error <the image must be a real, full double matrix \(it is uint8\)> drimmel (uint8 (ones (9)), 2, 1.4, 4, 0.7, 1, 1, 0)
%!error <the image must be a real, full double matrix \(it is complex double\)> drimmel (complex (ones (9), 1), 2, 1.4, 4, 0.7, 1, 1, 0)
%!error <the image must not have a zero extent \(it is 0 by 4\)> drimmel (zeros (0, 4), 2, 1.4, 4, 0.7, 1, 1, 0)
%!error <the image holds NaN or Inf values> drimmel ([1 NaN; 0 0], 2, 1.4, 4, 0.7, 1, 1, 0)
%!error <the image holds NaN or Inf values> drimmel ([1 Inf; 0 0], 2, 1.4, 4, 0.7, 1, 1, 0)
%!error <n_levels must not be negative \(got -2\)> drimmel (rand (9), 2, 1.4, -2, 0.7, 1, 1, 0)
%!error <n_levels must be a number within the range of a 32-bit int> drimmel (rand (9), 2, 1.4, NaN, 0.7, 1, 1, 0)
%!error <s0 must be greater than 0 and finite> drimmel (rand (9), 0, 1.4, 4, 0.7, 1, 1, 0)
%!error <s_k must be greater than 0 and finite> drimmel (rand (9), 2, Inf, 4, 0.7, 1, 1, 0)
%!error <s_ratio must be greater than 0 and finite> drimmel (rand (9), 2, 1.4, 4, -0.7, 1, 1, 1)
%!error <s_k must be a numeric scalar> drimmel (rand (9), 2, {1.4}, 4, 0.7, 1, 1, 1)
%!error <threshold2 must be a numeric scalar> drimmel (rand (9), 2, 1.4, 4, 0.7, 1, [], 1)
%!error <ip_type must be 0 \(LOG\) or 1 \(HL\) \(got 2\)> drimmel (rand (9), 2, 1.4, 4, 0.7, 1, 1, 2)
%!error <the scale-space stack \(9 by 9 by 100000000\) is too large> drimmel (rand (9), 2, 1, 1e8, 0.7, 1, 1, 0)
%!error <the scale of level 3 \(2e\+06\) must be greater than 0 and at most 10000> drimmel (rand (9), 2, 1e3, 4, 0.7, 1, 1, 0)

%!test
%! ## The detector's progress lines go to the process's standard output (C
%! ## printf), library errors to the console, in the order they happen.
%! dir = fileparts (which ("drimmel"));
%! script = [tempname() ".m"];
%! fid = fopen (script, "w");
%! fprintf (fid, "addpath ('%s');\n", dir);
%! fprintf (fid, "[r, c] = ndgrid (1:64, 1:64);\n");
%! fprintf (fid, "I = exp (-((r - 33).^2 + (c - 33).^2) / (2 * 0.8^2));\n");
%! fprintf (fid, "printf ('start\\n');\n");
%! fprintf (fid, "[L, P] = drimmel (I, 0.5, 1.25, 5, 0.7, 1, 1, 0);\n");
%! fprintf (fid, "printf ('end %%d %%g %%g\\n', columns (P), P(1), P(2));\n");
%! fprintf (fid, "[L, P] = drimmel (I, 0.5, 1.25, 0, 0.7, 1, 1, 1);\n");
%! fclose (fid);
%! octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%! [status, out] = system (sprintf ('"%s" --norc --no-history --quiet --no-window-system "%s"', octave, script));
%! unlink (script);
%! assert (status, 0);
%! expected = ["start\n" ...
%!             "BEFORE LMAXSCALE WE HAVE 7 points\n" ...
%!             "ERROR AT cornerSubPix err msg win.width > 0 && win.height > 0 file [^ ]*cornersubpix.cpp line [0-9]+\n" ...
%!             "AFTER LMAXSCALE WE HAVE 1 points\n" ...
%!             "end 1 32 32\n" ...
%!             "BEFORE LMAXSCALE WE HAVE 0 points\n" ...
%!             "AFTER LMAXSCALE WE HAVE 0 points\n"];
%! assert (! isempty (regexp (out, ["^" expected "$"], "once")), out);

## An image with values above 1 (0..255 instead of 0..1) is computed as given,
## with the warning drimmel:intensityRange; an image in 0..1 gives none.
%!warning id=drimmel:intensityRange drimmel (255 * rand (24), 1.5, 1.3, 4, 0.7, 0.5, 0.5, 0);
%!test
%! lastwarn ("");
%! [L, P] = drimmel (rand (24), 1.5, 1.3, 4, 0.7, 0.5, 0.5, 0);
%! assert (lastwarn (), "");
%!test
%! I = 255 * rand (24);
%! s = warning ("off", "drimmel:intensityRange");
%! [L1, P1] = drimmel (I, 1.5, 1.3, 4, 0.7, 0.5, 0.5, 0);
%! warning (s);
%! [L2, P2] = drimmel (I, 1.5, 1.3, 4, 0.7, 0.5, 0.5, 0);
%! assert (isequal (L1, L2) && isequal (P1, P2));
