## Octave test blocks for velkor and brenvold, run against the Octave-built modules.

%!shared P, Q
%! P = reshape (mod ((1:256) * 37, 101), 16, 16) / 101;
%! Q = P';

%!test
%! D = velkor (P, 4, 8, 1, 1);
%! assert (size (D), [128, 1]);
%! assert (norm (D), 1, 1e-12);
%! assert (all (D >= 0));
%! assert (velkor (P, 4, 8, 1, 1, 0.2, 0, 0), D);
%! ## Options are truncated toward zero.
%! assert (velkor (P, 4.7, 8.9, 1, 1), D);

%!test
%! [D, O] = brenvold ({P, Q; Q, P}, 2, 4, 0, 1);
%! assert (size (D), [16, 4]);
%! assert (O, zeros (1, 4));
%! assert (D(:, 1), D(:, 4));
%! assert (D(:, 2), brenvold (Q, 2, 4, 0, 1));

%!test
%! ## The two builds differ only in their last digits.
%! a = velkor (P, 4, 8, 0, 1);
%! b = brenvold (P, 4, 8, 0, 1);
%! assert (a, b, 1e-12);
%! assert (any (a != b));

%!test
%! [D, O] = velkor ({});
%! assert (size (D), [128, 0]);
%! assert (size (O), [1, 0]);

%!test
%! ## A patch without interior gives a zero column and a console line.
%! out = evalc ("D = velkor (ones (2, 5), 4, 8, 1, 1);");
%! assert (D, zeros (128, 1));
%! assert (out, "CapAndNormalizeFV cannot normalize with norm = 0.0\n");

%!test
%! ## A 3-by-3 patch puts its pixel at cell coordinate 0, beyond the empty
%! ## grid: the clamping warning comes first.
%! out = evalc ("try, D = velkor ([0 1 0; 0 0 0; 0 0 0], 0, 8, 1, 1); catch err, end");
%! assert (regexp (out, "^warning: Numerical problems when converting to desc. dimension\n"));
%! assert (regexp (out, "\nBAD INDEX 4 0 0 4\n$"));
%! ## From 4 by 4 on, the first pixel maps onto -0.5: no warning.
%! X = zeros (5);
%! X(1, 2) = 1;
%! out = evalc ("try, D = velkor (X, 0, 8, 1, 1); catch err, end");
%! assert (out, "BAD INDEX 4 0 0 4\n");
%! assert (err.message, "velkor: OUT OF BOUNDS");
%! assert (err.identifier, "velkor:indexOutOfBounds");

%!error <SIFT DESC: Expecting at least one parameter> D = velkor ()
%!error <SIFT DEC: Expecting at least one  output> velkor (P, 4, 8, 1, 1)
%!error <Check Orientation code first> D = velkor (P)
%!error <Check Orientation code first> D = brenvold ({P}, 4, 8, 1, 0)
%!error <SIFT DESC: Image should have  2 dimensions> D = velkor (ones (4, 4, 2), 4, 8, 1, 1)
%!error <SIFT DESC: Image should have  2 dimensions> D = velkor ({P, ones(4, 4, 2)}, 4, 8, 1, 1)
%!error id=velkor:badPatch D = velkor (uint8 (P), 4, 8, 1, 1)
%!error <patch 2 must be a real, full double matrix \(it is complex double\)> D = velkor ({P, P*i}, 4, 8, 1, 1)
%!error <patch 1 must be a real, full double matrix \(it is sparse double\)> D = velkor (sparse (P), 4, 8, 1, 1)
%!error <patch 2 holds NaN or Inf values> D = velkor ({P, [P(:, 1:end-1), NaN(16, 1)]}, 4, 8, 1, 1)
%!error <num_bins must be at least 1> D = velkor (P, 4, 0, 1, 1)
%!error <num_cells must not be negative> D = velkor (P, -1, 8, 1, 1)
%!error <num_cells must be a number within the range of a 32-bit int> D = velkor (P, NaN, 8, 1, 1)
%!error <cap must be greater than 0> D = velkor (P, 4, 8, 1, 1, 0)
%!error <angle_offset must be finite> D = velkor (P, 4, 8, 1, 1, 0.2, 0, Inf)
%!error <is too large> D = velkor (P, 20000, 8, 1, 1)
%!error <num_cells must be a numeric scalar> D = velkor (P, {4}, 8, 1, 1)
%!error <cap must be a numeric scalar> D = velkor (P, 4, 8, 1, 1, [])
%!error <MODULO_PI must be a numeric scalar> D = velkor (P, 4, 8, struct ("a", 1), 1)
%!error id=brenvold:badArgument D = brenvold (P, 4, 8, 1, 1, -1)
