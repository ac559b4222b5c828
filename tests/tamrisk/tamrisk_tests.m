## Octave test blocks for tamrisk, run against the Octave-built module.

%!shared I, J
%! I = reshape (mod ((1:600) * 37, 101), 20, 30) / 101;
%! J = reshape (mod ((1:4096) * 53, 97), 64, 64) / 97;

%!test
%! ## 20 rows, 30 columns, defaults: 18 windows of side 7, then 4 of side 9.
%! [D, P] = tamrisk (I);
%! assert (size (D), [32, 22]);
%! assert (P(:, [1:4, 19, 22]), [8 8 8 11 10 22; 8 11 14 8 10 10; 3 3 3 3 4 4]);
%! assert (P(1, 1:18), kron ([8 11 14 17 20 23], [1 1 1]));
%! assert (P(2, 1:18), repmat ([8 11 14], 1, 6));
%! assert (P(1, 19:22), [10 14 18 22]);
%! assert (all (abs (sqrt (sum (D .^ 2)) - 1) < 1e-12));
%! ## One output gives the same D.
%! assert (tamrisk (I), D);

%!test
%! ## Window counts by side on 64 by 64.
%! [D, P] = tamrisk (J);
%! assert (columns (D), 633);
%! assert (accumarray ((2 * P(3, :)' + 1 - 7) / 2 + 1, 1)', ...
%!         [289 144 81 49 25 16 9 9 4 4 1 1 1]);

%!test
%! ## The single window of a 14-by-14 image is I(5:11, 5:11), described as the
%! ## patch command describes it (same core, same options).
%! K = J(1:14, 1:14);
%! [D, P] = tamrisk (K, 7, 41, 2, 8, 1);
%! assert (P, [8; 8; 3]);
%! assert (D, velkor (K(5:11, 5:11), 2, 8, 1, 1, 0.4, 1/64, 0));
%! assert (tamrisk (K, 7, 41, 3, 5, 0, 1, 0.3, 0.01, 0.2), ...
%!         velkor (K(5:11, 5:11), 3, 5, 0, 1, 0.3, 0.01, 0.2));

%!test
%! ## Too small for any window: empty outputs, nothing printed.
%! for sz = {[13, 40], [40, 13], [0, 0]}
%!   out = evalc ("[D, P] = tamrisk (zeros (sz{1}));");
%!   assert (size (D), [32, 0]);
%!   assert (size (P), [3, 0]);
%!   assert (out, "");
%! endfor

%!test
%! ## Even sizes are raised by 1; min_size below 7 becomes 7.
%! sides = @(varargin) unique (nthargout (2, @tamrisk, J, varargin{:})(3, :) * 2 + 1);
%! assert (sides (8, 12), [9 11 13]);
%! assert (sides (1, 9), [7 9]);
%! assert (sides (-4, 8), [7 9]);
%! assert (isempty (sides (2, 3)));
%! assert (sides (7, 2^31 - 1), 7:2:31);
%! assert (tamrisk (J, 8, 12), tamrisk (J, 9, 13));

%!test
%! ## MODULO_PI: 0 when loaded, kept from the last call that set it.
%! clear tamrisk
%! K = J(1:14, 1:14);
%! W = K(5:11, 5:11);
%! assert (tamrisk (K), velkor (W, 2, 8, 0, 1, 0.4, 1/64));
%! D = tamrisk (K, 7, 41, 2, 8, 1);
%! assert (tamrisk (K), velkor (W, 2, 8, 1, 1, 0.4, 1/64));
%! ## The dimension error comes after argument 6 was stored.
%! try
%!   D = tamrisk (ones (20, 20, 2), 7, 41, 2, 8, 0, 1, 0.4, 0, 0);
%!   error ("no error");
%! catch err
%!   assert (err.message, "tamrisk: SIFT DESC: Image should have exactly  2 dimensions");
%!   assert (err.identifier, "tamrisk:badDimensions");
%! end_try_catch
%! assert (tamrisk (K), velkor (W, 2, 8, 0, 1, 0.4, 1/64));
%! D = tamrisk (K, 7, 41, 2, 8, 1);
%! clear tamrisk
%! assert (tamrisk (K), velkor (W, 2, 8, 0, 1, 0.4, 1/64));

%!test
%! ## Constant windows with the orientation estimate: a flat histogram, a zero
%! ## column and one zero-norm line per window.
%! X = [0.5 * ones(20, 15), I(:, 1:15)];
%! out = evalc ("[D, P] = tamrisk (X, 7, 7, 2, 8, 0, 0);");
%! flat = P(1, :) + P(3, :) <= 15;
%! assert (nnz (flat), 6);
%! assert (D(:, flat), zeros (32, 6));
%! assert (out, repmat ("CapAndNormalizeFV cannot normalize with norm = 0.0\n", 1, 6));
%! ## The textured windows change with the orientation.
%! evalc ("D1 = tamrisk (X, 7, 7, 2, 8, 0, 1);");
%! assert (D1(:, flat), D(:, flat));
%! assert (any (any (D1(:, !flat) != D(:, !flat))));

%!test
%! ## Refused parabola fits print their line and the call goes on.
%! rand ("state", 3);
%! X = rand (64);
%! out = evalc ("D = tamrisk (X, 7, 41, 2, 8, 0, 0);");
%! assert (! isempty (out));
%! lines = strsplit (out(1:end-1), "\n");
%! fmt = '^InterpolateOrientation: off peak \]-0\.5 ; 0\.5\[ \d+\.\d{6} \d+\.\d{6} \d+\.\d{6}$';
%! assert (all (! cellfun (@isempty, regexp (lines, fmt, "once"))));
%! assert (columns (D), 633);

%!test
%! ## A window and its copy rotated by a quarter turn. The one window of side 7
%! ## of a 15-by-15 image is centred on pixel (8, 8), which rot90 keeps in
%! ## place. Its pattern has gradients in its middle column only, where the
%! ## gradient weighting (centred half a pixel off the middle pixel) is the same
%! ## after the turn: the orientations are a quarter turn apart, and the
%! ## descriptors agree (to the bit with one cell, to rounding with 2 by 2).
%! A = rand (15);
%! v = [0.2 0.9; 0.4 0.1; 0.7 0.3];
%! for c = 5:11
%!   off = c - 8;
%!   kind = 1 + (mod (off, 2) != 0) * (1 + (off < 0));
%!   A(5:11, c) = v(kind, 1 + mod (5:11, 2));
%! endfor
%! B = rot90 (A);
%! assert (tamrisk (B, 7, 7, 1, 8, 0, 0), tamrisk (A, 7, 7, 1, 8, 0, 0));
%! assert (tamrisk (B, 7, 7, 2, 8, 0, 0), tamrisk (A, 7, 7, 2, 8, 0, 0), 1e-15);
%! assert (max (abs (tamrisk (B, 7, 7, 2, 8, 0, 1) - tamrisk (A, 7, 7, 2, 8, 0, 1))) > 0.1);

%!test
%! ## An error in the middle of the windows: nothing returned, the lines of the
%! ## windows before it were printed.
%! X = [ones(30, 20), [1e308 * ones(5, 20); -1e308 * ones(25, 20)]];
%! out = evalc ("try, D = tamrisk (X, 7, 41, 2, 8, 0, 0); catch err, end");
%! assert (err.message, "tamrisk: Angel Alignment failed");
%! assert (! exist ("D", "var"));
%! assert (strncmp (out, "CapAndNormalizeFV cannot normalize with norm = 0.0\n", 51));

%!error <SIFT DESC: Expecting at least one parameter> D = tamrisk ()
%!error <SIFT DEC: Expecting at least one  output> tamrisk (I)
%!error <SIFT DESC: Image should have exactly  2 dimensions> D = tamrisk (ones (20, 20, 3))
%!error <the image must be a real, full double matrix \(it is uint8\)> D = tamrisk (uint8 (I))
%!error <the image must be a real, full double matrix \(it is complex double\)> D = tamrisk (I * i)
%!error <the image must be a real, full double matrix \(it is sparse double\)> D = tamrisk (sparse (I))
%!error <the image must be a real, full double matrix \(it is single\)> D = tamrisk (single (I))
%!error <the image holds NaN or Inf values> D = tamrisk ([I, NaN(20, 1)])
%!error <the image holds NaN or Inf values> D = tamrisk ([I; -Inf(1, 30)])
%!error <min_size must be a number within the range of a 32-bit int> D = tamrisk (I, NaN)
%!error <max_size must be a number within the range of a 32-bit int> D = tamrisk (I, 7, 2^31)
%!error <num_bins must be at least 1> D = tamrisk (I, 7, 41, 2, 0)
%!error <num_cells must not be negative> D = tamrisk (I, 7, 41, -1)
%!error <cap must be greater than 0> D = tamrisk (I, 7, 41, 2, 8, 0, 1, 0)
%!error <angle_offset must be finite> D = tamrisk (I, 7, 41, 2, 8, 0, 1, 0.4, 0, Inf)
%!error <is too large> D = tamrisk (I, 7, 41, 20000, 8)
%!error <min_size must be a numeric scalar> D = tamrisk (I, [])
%!error <MODULO_PI must be a numeric scalar> D = tamrisk (I, 7, 41, 2, 8, {1})
%!error id=tamrisk:indexOutOfBounds D = tamrisk (I, 7, 41, 0, 8)
