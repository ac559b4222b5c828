% Quorvane in GNU Octave: console texts, results, the shape refusal and the
% errors of bad input. Run by CTest against the Octave-built module (and the
% installed Octave package); CMake writes the toolbox version into this file.

%!shared banner, Q, I, rows7, byhand
%! banner = ["Quorvane, toolbox version @PROJECT_VERSION@\n" ...
%!           "Free software under the BSD 2-Clause licence.\n"];
%! rand("seed", 3);
%! Q = uint8(floor(rand(40, 45) * 8));
%! I = uint8(floor(rand(40, 45) * 256));
%! % 7x7: disc of radius 1 is 0, ring 2 is 1, ring 3 is 0; one pixel (3, 3).
%! [x, y] = meshgrid(-3:3, -3:3);
%! rows7 = uint8((x.^2 + y.^2) > 1 & (x.^2 + y.^2) <= 4);
%! t = @(p) (floor(p * 10000) / 10000) * log(floor(p * 10000) / 10000);
%! H2 = 0 - t(5/13) - t(8/13);
%! W2 = abs(5/13 - 1) + abs(8/13 - 0);
%! W3 = abs(21/29 - 5/13) + abs(8/29 - 8/13);
%! W2s = (W2 + W2 + W3) / 3;
%! f = 4/3;
%! byhand = [3; 3; 2; H2; f * W2s; (f * H2) * W2s];

%!test
%! % A record worked out by hand, to the bit.
%! R = Quorvane(rows7, 1, 3, 2, 1, 0);
%! assert (R, byhand);

%!test
%! out = evalc ("R = Quorvane(Q, 1, 9, 8, 1, 0);");
%! assert (out, [banner "Input is scalar image. Histogram with 8 bins. Calculating Scale Saliency...done.\n"]);
%! assert (rows (R), 6);
%! assert (columns (R) > 0);
%! assert (all (R(1,:) >= 9 & R(1,:) <= 40 - 10));
%! assert (all (R(2,:) >= 9 & R(2,:) <= 45 - 10));
%! assert (all (ismember (R(3,:), 2:8)));
%! assert (R(6,:), R(4,:) .* R(5,:), 1e-12);
%! % Truncated options give the same call.
%! assert (Quorvane(Q, 1.9, 9.99, 8.5, 7, 0.5), R);

%!test
%! out = evalc ("R = Quorvane(Q, 2, 8, 8, 1, -1);");
%! assert (out, [banner "Input is scalar image. Histogram with 8 bins. Calculating Scale Saliency...using anti-aliased sampling...done.\n"]);
%! assert (columns (R) > 0);
%! % One ring more of border than hard rings; scales strictly inside 2..8.
%! assert (all (R(1,:) >= 9 & R(1,:) <= 40 - 10 & R(2,:) >= 9 & R(2,:) <= 45 - 10));
%! assert (all (ismember (R(3,:), 3:7)));
%! % Any non-zero flag turns the soft rings on; they give other records.
%! assert (Quorvane(Q, 2, 8, 8, 1, 3), R);
%! assert (! isequal (Quorvane(Q, 2, 8, 8, 1, 0), R));
%! % The soft rings weigh dx and dy alike: the transposed image gives the
%! % same records, rows and columns swapped, bit for bit (the values
%! % themselves are compared with a reference in sal_reference_tests.m).
%! T = Quorvane(Q', 2, 8, 8, 1, -1);
%! assert (sortrows (T([2 1 3:6],:)'), sortrows (R'));

%!test
%! out = evalc ("R = Quorvane(I, 1, 9, 0, 2, 1);");
%! assert (out, [banner "Input is scalar image. Parzen window with sigma=2.00.\nCalculating Scale Saliency...size 6\ndone.\n"]);
%! assert (rows (R), 6);
%! out = evalc ("R = Quorvane(I, 1, 9, 0, 2.5, 0);");
%! assert (out, [banner "Input is scalar image. Parzen window with sigma=2.50.\nCalculating Scale Saliency...size 7\ndone.\n"]);

%!test
%! % Identical channels give the grey records.
%! out = evalc ("R2 = Quorvane(cat(3, Q, Q), 1, 9, 8, 1, 0);");
%! assert (out, [banner "Input is a 2D vector image. Histogram with 8 bins.\nCalculating Scale Saliency...done.\n"]);
%! out = evalc ("R3 = Quorvane(cat(3, Q, Q, Q), 1, 9, 8, 1, 0);");
%! assert (out, [banner "Input is a 3D vector image. Histogram with 8 bins.\nCalculating Scale Saliency...done.\n"]);
%! R = Quorvane(Q, 1, 9, 8, 1, 0);
%! assert (R2, R);
%! assert (R3, R);

%!test
%! % No pixel inside the border, a constant image, adjacent scales: 6-by-0.
%! assert (size (Quorvane(Q, 1, 20, 8, 1, 0)), [6 0]);
%! assert (size (Quorvane(Q, 1, 19, 8, 1, 1)), [6 0]);
%! assert (size (Quorvane(zeros(30, 30, "uint8"), 1, 8, 1, 1, 0)), [6 0]);
%! assert (size (Quorvane(Q, 3, 4, 8, 1, 0)), [6 0]);

%!test
%! % Other shapes: the printed refusal, then an error (also with no output
%! % asked for, where returning nothing would pass for success).
%! for img = {zeros(20, 20, 4, "uint8"), zeros(20, 20, 3, 2, "uint8")}
%!   err = [];
%!   out = evalc ("try, Quorvane(img{1}, 1, 5, 4, 1, 0); catch err, end");
%!   assert (out, [banner "Sorry cannot handle greater than 3 dimensional input images.\n"]);
%!   assert (err.identifier, "Quorvane:tooManyChannels");
%! end

%!error <Quorvane: the image must be M-by-N, M-by-N-by-2 or M-by-N-by-3 \(it is 20 by 20 by 4\)> R = Quorvane(zeros(20, 20, 4, "uint8"), 1, 5, 4, 1, 0);

%!test
%! % The banner comes before a refusal.
%! out = evalc ("try, Quorvane(uint8(1), 0, 5, 4, 1, 0); catch, end");
%! assert (out, banner);

%!test
%! s = evalc ("help Quorvane");
%! assert (! isempty (strfind (s, "Entropy-based scale saliency")));

%!error <Quorvane: expecting 6 arguments> Quorvane(uint8(1), 1, 5, 4, 1)
%!error <the image must be a real uint8 array \(it is double\)> Quorvane(rand(20), 1, 5, 4, 1, 0)
%!error <the image must be a real uint8 array \(it is int16\)> Quorvane(int16(ones(20)), 1, 5, 4, 1, 0)
%!error <start must be a number within the range of a 32-bit int> Quorvane(uint8(1), NaN, 5, 4, 1, 0)
%!error <stop must be a number within the range of a 32-bit int> Quorvane(uint8(1), 1, Inf, 4, 1, 0)
%!error <bins must not be empty> Quorvane(uint8(1), 1, 5, [], 1, 0)
%!error <sigma must not be NaN> Quorvane(uint8(1), 1, 5, 4, NaN, 0)
%!error <antialias must be a number within the range of a 32-bit int> Quorvane(uint8(1), 1, 5, 4, 1, NaN)
%!error <antialias must be a real, full numeric value \(it is complex double\)> Quorvane(uint8(1), 1, 5, 4, 1, 1i)
%!error <start must be a real, full numeric value \(it is cell\)> Quorvane(uint8(1), {1}, 5, 4, 1, 0)
%!error <start must be at least 1 \(got 0\)> Quorvane(uint8(1), 0.5, 5, 4, 1, 0)
%!error <stop must be greater than start \(got start 5, stop 5\)> Quorvane(uint8(1), 5, 5, 4, 1, 0)
%!error <bins must not be negative \(got -3\)> Quorvane(uint8(1), 1, 5, -3, 1, 0)
%!error <bins must be at least 1 for a two- or three-channel image> Quorvane(zeros(9, 9, 2, "uint8"), 1, 3, 0, 1, 0)
%!error <joint histogram of 1291\^3 bins is too large> Quorvane(zeros(9, 9, 3, "uint8"), 1, 3, 1291, 1, 0)
%!error <sigma must be greater than 0> Quorvane(uint8(1), 1, 5, 0, 0, 0)
%!error <sigma is too large> Quorvane(uint8(1), 1, 5, 0, Inf, 0)
%!error <pixel values must be below the bin count 4 \(the largest value found is 7\)> Quorvane(uint8([1 7]), 1, 5, 4, 1, 0)
%!error id=Quorvane:pixelOutOfRange Quorvane(uint8([1 7]), 1, 5, 4, 1, 1)
%!error id=Quorvane:badArgument Quorvane(uint8(1), 0, 5, 4, 1, 0)
