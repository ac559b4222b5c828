## Independent reference of the descriptor core and its three commands,
## compared bit for bit with the Octave-built velkor, brenvold and tamrisk:
## descriptor values and shapes, window table, console text, error text and
## the MODULO_PI kept by each module between calls. check_call runs one call
## of a module and of the reference (ref_velkor / ref_tamrisk) and fails on
## the first difference. CMake writes the reference folder into this file.

%!shared refdir
%! refdir = '@DESC_REFERENCE_DIR@';
%! addpath(refdir);

## ---------------------------------------------------------------- velkor

%!test
%! ## random patches of every shape class (empty, thin, odd, even, non-square),
%! ## random options, one or two outputs, single patches and cell arrays
%! for name = {'velkor', 'brenvold'}
%!   name = name{1};
%!   clear(name);
%!   mp = 1;
%!   rand('state', 11); randn('state', 12);
%!   offsets = [0 0 0.3 -0.3 -5 12.5 100 -100 32*pi -32*pi pi -pi 2*pi -2*pi 1e-12];
%!   for trial = 1:120
%!     npatch = randi([1 3]);
%!     patches = cell(1, npatch);
%!     for n = 1:npatch
%!       P = randn(randi([0 19]), randi([0 19]));
%!       if rand < 0.3
%!         P = round(P * 2);              % ties, zero differences
%!       end
%!       patches{n} = P;
%!     end
%!     if npatch == 1 && rand < 0.5
%!       arg1 = patches{1};
%!     else
%!       arg1 = patches;
%!     end
%!     args = {arg1, randi([1 6]), randi([1 12]), [0 1 2 -1 0.5 -0.7 7 1e9](randi(8)), ...
%!             [1 2 -1 0.5e1](randi(4)), [0.2 0.05 0.5 1 Inf 1e-3](randi(6)), ...
%!             [0 0 0.1 -1 0.5 Inf](randi(6)), offsets(randi(numel(offsets)))};
%!     mp = check_call(name, args, randi(2), mp, sprintf('random %d', trial));
%!   end
%! end

%!test
%! ## fractional options are truncated toward zero; larger grids and bins
%! rand('state', 13);
%! P = rand(16, 16); Q = rand(9, 14);
%! mp = 1;
%! for name = {'velkor', 'brenvold'}
%!   name = name{1};
%!   mp = check_call(name, {P, 4.7, 8.9, 1.99, 1}, 1, mp, 'truncation');
%!   mp = check_call(name, {P, -0.5, 8, 1, 1}, 1, mp, 'num_cells -0.5');
%!   mp = check_call(name, {{P, Q}, 10, 36, 0, 1, 0.2, 0, 0}, 2, mp, 'C 10 K 36');
%!   mp = check_call(name, {{P, Q}, 1, 1, 1, 1}, 1, mp, 'C 1 K 1');
%!   mp = check_call(name, {Q, 7, 3, -3, -1, 0.1, 0.01, -7.25}, 2, mp, 'negative options');
%!   mp = check_call(name, {P, 4, 8, 1, 1, 0.2, 0, 32 * pi}, 1, mp, 'offset 32*pi');
%!   mp = check_call(name, {P, 4, 8, 0, 1, 0.2, 0, -32 * pi}, 1, mp, 'offset -32*pi');
%! end
%! ## defaults: the same column as the options written out
%! assert(isequal(velkor(P, 4, 8, 1, 1), velkor(P, 4, 8, 1, 1, 0.2, 0, 0)));
%! ## options given as other numeric classes, logicals, vectors: first element
%! mp = check_call('velkor', {P, int8(3), [5 9], true, true}, 1, mp, 'option classes');
%! mp = check_call('velkor', {P, single(2.5), uint16(4), [0 1], [2; 0], [0.3 9], [0.01 5], [1 2]}, 1, mp, 'option vectors');

%!test
%! ## the command's own errors and messages, in the order it checks them
%! rand('state', 14);
%! P = rand(8, 6);
%! mp = 1;
%! for name = {'velkor', 'brenvold'}
%!   name = name{1};
%!   mp = check_call(name, {}, 1, mp, 'no input');
%!   mp = check_call(name, {}, 0, mp, 'no input, no output');
%!   mp = check_call(name, {P, 4, 8, 1, 1}, 0, mp, 'no output');
%!   mp = check_call(name, {P}, 1, mp, 'one argument');
%!   mp = check_call(name, {P, 4, 8, 1}, 2, mp, 'four arguments');
%!   mp = check_call(name, {P, 4, 8, 1, 0.5}, 1, mp, 'skip 0.5');
%!   mp = check_call(name, {rand(4, 4, 2), 4, 8, 1, 1}, 1, mp, '3-D patch');
%!   mp = check_call(name, {rand(4, 4, 2), 4, 8, 1, 0}, 1, mp, '3-D patch before skip test');
%!   mp = check_call(name, {{zeros(2), rand(4, 4, 2)}, 4, 8, 1, 1}, 1, mp, '3-D second patch');
%!   mp = check_call(name, {{P, rand(4, 4, 2)}, 4, 8, 1, 0}, 1, mp, 'skip test at first patch');
%!   mp = check_call(name, {{}, 4, 8, 1}, 2, mp, 'empty cell');
%!   mp = check_call(name, {cell(0, 3), 3, 5, 0, 0}, 1, mp, 'empty cell 0x3');
%!   mp = check_call(name, {reshape(num2cell(rand(1, 8)), 2, 2, 2), 2, 4, 1, 1}, 2, mp, '1x1 patches in 2x2x2 cell');
%!   c = cell(2, 2, 2);
%!   for k = 1:8
%!     c{k} = rand(k + 2, 11 - k);
%!   end
%!   mp = check_call(name, {c, 3, 6, 0, 1}, 2, mp, '2x2x2 cell');
%!   mp = check_call(name, {{zeros(0, 0), zeros(2, 9), ones(5), rand(1, 7), rand(7, 2)}, 4, 8, 1, 1}, 2, mp, 'patches without gradient');
%!   mp = check_call(name, {P, 4, 8, 1, 1, 0.2, 1e9}, 1, mp, 'threshold above all');
%!   mp = check_call(name, {P, 4, 8, 1, 1}, 3, mp, 'three outputs');
%!   mp = check_call(name, {P, 4, 8, 1, 1, 0.2, 0, 0, {}, struct(), NaN}, 2, mp, 'arguments after the eighth');
%!   many = cell(1, 40);
%!   for k = 1:40
%!     many{k} = rand(randi([1 9]), randi([1 9])) * (rand < 0.6);
%!   end
%!   mp = check_call(name, {many, 2, 4, 1, 1}, 2, mp, '40 patches, some without gradient');
%!   ## num_cells 0: the first pixel is out of bounds; a one-pixel-high or
%!   ## -wide interior is first clamped with a warning
%!   mp = check_call(name, {P, 0, 8, 1, 1}, 1, mp, 'num_cells 0');
%!   mp = check_call(name, {rand(3), 0, 8, 1, 1}, 1, mp, 'num_cells 0, 3x3');
%!   mp = check_call(name, {rand(3, 7), 0, 5, 0, 1}, 1, mp, 'num_cells 0, 3x7');
%!   mp = check_call(name, {rand(6, 3), 0, 5, 0, 1}, 1, mp, 'num_cells 0, 6x3');
%!   mp = check_call(name, {{zeros(2), rand(3, 5)}, 0, 8, 1, 1}, 2, mp, 'num_cells 0 after a flat patch');
%!   mp = check_call(name, {{}, 0, 8, 1, 1}, 1, mp, 'num_cells 0, no patch');
%!   mp = check_call(name, {zeros(2), 0, 8, 1, 1}, 1, mp, 'num_cells 0, no interior');
%! end

%!test
%! ## refusals of bad input: only that the call is refused is compared
%! P = rand(8, 6);
%! bad = {{int8(P), 4, 8, 1, 1}, {single(P), 4, 8, 1, 1}, {P > 0.5, 4, 8, 1, 1}, ...
%!        {P + 1i, 4, 8, 1, 1}, {sparse(P), 4, 8, 1, 1}, {'abc', 4, 8, 1, 1}, ...
%!        {{P, {P}}, 4, 8, 1, 1}, {[P; NaN(1, 6)], 4, 8, 1, 1}, {{P, [P; -Inf(1, 6)]}, 4, 8, 1, 1}, ...
%!        {P, 4, 0, 1, 1}, {P, 4, -1, 1, 1}, {P, -1, 8, 1, 1}, {P, 50000, 8, 1, 1}, ...
%!        {P, 4, 8, 1, 1, 0}, {P, 4, 8, 1, 1, -0.2}, {P, 4, 8, 1, 1, NaN}, ...
%!        {P, 4, 8, 1, 1, 0.2, 0, Inf}, {P, 4, 8, 1, 1, 0.2, 0, NaN}, {P, 4, 8, 1, 1, 0.2, 0, 33 * pi}, ...
%!        {P, 4, 8, 1, 1, 0.2, 0, -33 * pi}, {P, NaN, 8, 1, 1}, {P, 4, 3e9, 1, 1}, {P, 4, 8, NaN, 1}, ...
%!        {P, 4, 8, 1, -3e9}, {P, [], 8, 1, 1}, {P, 4, {8}, 1, 1}, {P, 4, 8, struct(), 1}, ...
%!        {P, 4, 8, 1, 1, []}, {P, 4, 8, 1, 1, 0.2, {0}}, {P, 4, 8, 1, 1, 0.2, 0, []}};
%! for name = {'velkor', 'brenvold'}
%!   for k = 1:numel(bad)
%!     check_call(name{1}, bad{k}, 1, 1, sprintf('refusal %d', k));
%!   end
%! end

%!test
%! ## rounding corners: a bin coordinate that rounds up to num_bins (it wraps
%! ## to bin 0 with full weight), signed zeros in the patch, thresholds that
%! ## compare false, a cap so small that the second norm underflows
%! ramp = repmat(0:11, 12, 1);                 % every direction 0
%! back = fliplr(ramp);                        % every direction pi
%! z = round(randn(9, 10));
%! z(z == 0 & rand(9, 10) < 0.5) = -0;
%! mp = 1;
%! for name = {'velkor', 'brenvold'}
%!   name = name{1};
%!   for K = [8 23 33 37]
%!     for off = [6.283185307179586 - eps(4), 6.28318530717958 - eps(4), ...
%!                3.141592653589793 - eps(2), 3.14159265358979 - eps(2), -eps(4), eps(0)]
%!       for m = [0 1]
%!         mp = check_call(name, {{ramp, back}, 2, K, m, 1, 0.2, 0, off}, 1, mp, sprintf('K %d offset %.17g', K, off));
%!       end
%!     end
%!   end
%!   mp = check_call(name, {{z, -z, z'}, 3, 8, 0, 1, 0.2, 0, 0.3}, 1, mp, 'signed zeros');
%!   mp = check_call(name, {z, 3, 8, 1, 1, 0.2, NaN}, 1, mp, 'threshold NaN');
%!   mp = check_call(name, {z, 3, 8, 1, 1, 0.2, -Inf}, 1, mp, 'threshold -Inf');
%!   mp = check_call(name, {z, 3, 8, 1, 1, 1e-200}, 1, mp, 'cap 1e-200');
%!   ## pixel differences whose squares overflow or underflow
%!   mp = check_call(name, {{1e200 * z, 1e-300 * z, 1e308 * z}, 3, 8, 1, 1}, 1, mp, 'extreme values');
%! end
%! Y = repmat(0:23, 24, 1);
%! clear tamrisk;
%! mp = 0;
%! for K = [23 33]
%!   for m = [0 1]
%!     mp = check_call('tamrisk', {Y, 7, 11, 2, K, m, 1, 0.4, 0, 6.283185307179586 - eps(4)}, 2, mp, 'wrap to bin 0');
%!     mp = check_call('tamrisk', {Y, 7, 11, 2, K, m, 1, 0.4, 0, 3.141592653589793 - eps(2)}, 2, mp, 'wrap to bin 0');
%!   end
%! end
%! mp = check_call('tamrisk', {[z z; -z z], 7, 9, 2, 8, 0, 0, 0.4, 0, 0.3}, 2, mp, 'signed zeros');
%! for skip = [1 0]
%!   for v = [1e200 1e-300]
%!     mp = check_call('tamrisk', {v * [z z; -z z], 7, 9, 2, 8, 0, skip, 0.4, 0}, 2, mp, 'extreme values');
%!   end
%! end

## --------------------------------------------------------------- tamrisk

%!test
%! ## random images and options, descriptors at orientation 0 and relative to
%! ## each window's dominant orientation, with MODULO_PI carried between calls
%! clear tamrisk;
%! mp = 0;
%! rand('state', 21);
%! offsets = [0 0 0.3 -0.3 -5 12.5 100 -100 32*pi -32*pi pi];
%! for trial = 1:60
%!   M = randi([10 32]); N = randi([10 32]);
%!   X = rand(M, N);
%!   if rand < 0.3
%!     X = double(rand(M, N) > 0.5);
%!   elseif rand < 0.3
%!     X = round(X * 3) / 3;
%!     X(5:end-4, 5:end-4) = 0.5;
%!   end
%!   args = {X, randi([-3 12]), randi([5 21]), randi([1 5]), randi([1 12]), ...
%!           [0 1 2 -1 0.5 -0.7 7](randi(7)), [0 1 0 2 -1](randi(5)), ...
%!           [0.4 0.05 0.2 1 Inf](randi(5)), [1/64 0 0.1 -1](randi(4)), ...
%!           offsets(randi(numel(offsets)))};
%!   args = args(1:randi([1 10]));
%!   mp = check_call('tamrisk', args, randi(2), mp, sprintf('random %d', trial));
%! end

%!test
%! ## the window grid: the worked examples, then the reference on the rest
%! clear tamrisk;
%! X = rand(20, 30);
%! [D, P] = tamrisk(X);
%! assert(size(D), [32 22]);
%! assert(P(:, [1 2 3 4 19 22]), [8 8 8 11 10 22; 8 11 14 8 10 10; 3 3 3 3 4 4]);
%! [D, P] = tamrisk(rand(14));
%! assert(P, [8; 8; 3]);
%! [D, P] = tamrisk(rand(64));
%! assert(accumarray(P(3, :)', 1)', [0 0 289 144 81 49 25 16 9 9 4 4 1 1 1]);
%! mp = 0;
%! X = rand(36, 31);
%! sizes = {{}, {7, 7}, {8, 12}, {1}, {2, 3}, {-4, 9}, {9, 8}, {15, 1e6}, ...
%!          {7, 2147483647}, {7, 2147483646}, {2147483646, 2147483647}, ...
%!          {-2147483648, 11}, {7, -2147483648}, {7.9, 11.99}, {-7.5, 9}};
%! for k = 1:numel(sizes)
%!   args = [{X}, sizes{k}, {2, 4}];
%!   mp = check_call('tamrisk', args, 2, mp, sprintf('sizes %d', k));
%! end
%! for img = {rand(13, 40), rand(40, 13), zeros(0, 0), rand(14, 100), rand(100, 14)}
%!   mp = check_call('tamrisk', img, 2, mp, 'small image');
%! end
%! mp = check_call('tamrisk', {X, 7, 11}, 1, mp, 'one output');
%! mp = check_call('tamrisk', {X, 7, 11}, 3, mp, 'three outputs');
%! mp = check_call('tamrisk', {X, 7, 11, 2, 4, 1, 1, 0.4, 0, 0, {}, NaN}, 2, mp, 'arguments after the tenth');

%!test
%! ## MODULO_PI: 0 at load, kept between calls, stored from argument 6 even
%! ## by a call that then fails
%! rand('state', 22);
%! X = rand(22, 19);
%! clear tamrisk;
%! mp = 0;
%! mp = check_call('tamrisk', {X}, 1, mp, 'fresh module');
%! D0 = tamrisk(X);
%! seq = {{X, 7, 41, 2, 8, 1}, {X}, {X, 7, 41, 2, 8, 0}, {X}, {X, 7, 41, 2, 8, 3}, ...
%!        {X, 9, 11, 2, 8}, {rand(9, 9, 2), 7, 41, 2, 8, 0}, {X}, ...
%!        {rand(9, 9, 2), 7, 41, 2, 8, 1, 0, 0.4, 0, 0}, {X, 7, 41, 3, 6}, ...
%!        {X, 7, 41, 2, 8, 0, 1, -1}, {X}, {X, NaN, 41, 2, 8, 1}, {X, 7, 9}, ...
%!        {X, 7, 41, 2, 0, 0}, {X}, {single(X), 7, 41, 2, 8, 1}, {X}, ...
%!        {X, 7, 41, 2, 8, NaN}, {X}, {X, 7, 41, 2, 8, -0.9}, {X}, ...
%!        {X, 7, 41, 2, 8, 1, 0, 0.4, 0, 1e3}, {X, 7, 41, 2, 8, 0, 0}, {X}};
%! for k = 1:numel(seq)
%!   mp = check_call('tamrisk', seq{k}, 1, mp, sprintf('sequence %d', k));
%! end
%! clear tamrisk;
%! assert(isequal(tamrisk(X), D0));

%!test
%! ## errors, printed lines and refusals
%! clear tamrisk;
%! mp = 0;
%! X = rand(30, 28);
%! mp = check_call('tamrisk', {}, 1, mp, 'no input');
%! mp = check_call('tamrisk', {X}, 0, mp, 'no output');
%! mp = check_call('tamrisk', {rand(30, 28, 3)}, 2, mp, '3-D image');
%! mp = check_call('tamrisk', {X, 7, 41, 0, 8}, 2, mp, 'num_cells 0');
%! mp = check_call('tamrisk', {X, 7, 41, 0, 8, 1, 0}, 2, mp, 'num_cells 0, with orientation');
%! mp = check_call('tamrisk', {rand(12), 7, 41, 0, 8}, 2, mp, 'num_cells 0, no window');
%! ## a later window fails: only the lines of the windows before it appear
%! Z = zeros(30, 34);
%! Z(:, 19:end) = 1e200 * rand(30, 16);
%! mp = check_call('tamrisk', {Z, 7, 9, 2, 8, 0, 0, 0.4, 0}, 2, mp, 'failure after printed lines');
%! ## constant regions: zero descriptors with their line, flat orientation
%! ## histograms; a constant centre with texture around it
%! Y = rand(30, 28);
%! Y(8:24, 6:20) = 0.25;
%! for skip = [1 0]
%!   mp = check_call('tamrisk', {zeros(30, 28), 7, 13, 2, 8, 0, skip}, 2, mp, 'constant image');
%!   mp = check_call('tamrisk', {Y, 7, 15, 2, 8, 0, skip, 0.4, 0}, 2, mp, 'constant centre');
%!   mp = check_call('tamrisk', {X, 7, 15, 2, 8, 1, skip, 0.4, 1e9}, 2, mp, 'threshold above all');
%! end
%! bad = {{int8(X)}, {single(X)}, {X > 0.5}, {X + 1i}, {sparse(X)}, {{X}}, {'abc'}, ...
%!        {[X; NaN(1, 28)]}, {[X; Inf(1, 28)]}, {X, 7, 41, 2, 0}, {X, 7, 41, -1, 8}, ...
%!        {X, 7, 41, 2, 8, 0, 1, 0}, {X, 7, 41, 2, 8, 0, 1, -1}, {X, 7, 41, 2, 8, 0, 1, NaN}, ...
%!        {X, 7, 41, 2, 8, 0, 1, 0.4, 0, Inf}, {X, 7, 41, 2, 8, 0, 1, 0.4, 0, -33 * pi}, ...
%!        {X, NaN}, {X, 7, 3e9}, {X, 7, 41, 2, 8, 0, NaN}, {X, []}, {X, 7, 41, {2}}, ...
%!        {X, 7, 41, 100000, 100000}};
%! for k = 1:numel(bad)
%!   mp = check_call('tamrisk', bad{k}, 1, mp, sprintf('refusal %d', k));
%! end

%!test
%! ## windows whose smoothed orientation histogram has a two-bin plateau:
%! ## the parabola fit then lands on the edge of the peak bin and is often
%! ## refused with its printed line. Two planes of close gradient direction.
%! clear tamrisk;
%! mp = 0;
%! rand('state', 23);
%! printed = 0;
%! for trial = 1:120
%!   s = 2 * randi([3 8]) + 1;
%!   h = (s - 1) / 2;
%!   t1 = (rand * 360 - 180) * pi / 180;
%!   t2 = t1 + (rand * 20) * pi / 180;
%!   [c, r] = meshgrid(0:s-1, 0:s-1);
%!   X = cos(t1) * c - sin(t1) * r;
%!   X2 = cos(t2) * c - sin(t2) * r;
%!   sp = randi([2 s - 2]);
%!   if rand < 0.5
%!     X(:, sp:end) = X2(:, sp:end);
%!   else
%!     X(sp:end, :) = X2(sp:end, :);
%!   end
%!   if rand < 0.5
%!     X = round(X * 8) / 8;
%!   end
%!   X = X * [1 1 1e100 1e-100](randi(4));     % long and short printed values
%!   Y = zeros(2 * s, 2 * s);
%!   Y(s-h+1:s+h+1, s-h+1:s+h+1) = X;          % the one window of side s
%!   args = {Y, s, s, randi([1 4]), randi([4 12]), randi([0 1]), 0, 0.4, 0};
%!   [~, cons] = ref_tamrisk(args, 2, mp);
%!   printed = printed + ! isempty(strfind(cons, 'off peak'));
%!   mp = check_call('tamrisk', args, 2, mp, sprintf('two planes %d', trial));
%! end
%! assert(printed > 0);
