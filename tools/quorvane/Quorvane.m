function varargout = Quorvane(varargin)
% QUORVANE  Entropy-based scale saliency of an 8-bit grey, two-channel or colour image.
%
%   R = Quorvane(I, start, stop, bins, sigma, antialias)
%
%   For every pixel far enough from the border, Quorvane grows a circular
%   region from radius start to radius stop, one ring at a time, and measures
%   at every scale s the entropy H(s) of the pixel values inside it and the
%   change W(s) of their distribution from scale s-1 (the sum of the absolute
%   differences of the probabilities). W is smoothed over scale, and every
%   scale where H has a strict local maximum gives one record.
%
%   All six arguments are required.
%     I          uint8 image: M-by-N (grey), M-by-N-by-2 or M-by-N-by-3. The
%                values ARE the histogram bins: quantise the image to `bins`
%                levels first (for example uint8(floor(double(I) * bins / 256))).
%     start      first radius in pixels, at least 1
%     stop       last radius, greater than start (peaks need stop >= start+2)
%     bins       histogram bins per channel. 0 with a grey image selects a
%                256-bin histogram smoothed with a Gaussian Parzen window.
%     sigma      width of the Parzen window (used only when bins is 0)
%     antialias  nonzero: anti-aliased (soft-edged) rings, grey images with
%                bins > 0 only
%   The first element of each of start, stop, bins and antialias is truncated
%   toward zero (2.9 acts as 2, 0.5 as 0, -1 as -1).
%
%   Variants:
%     grey, bins > 0, antialias 0   plain rings, bins bins
%     grey, bins > 0, antialias ~0  soft rings (weights 0..1000 per sample);
%                                   the region of scale s is the soft annulus
%                                   between radii start-1 and s
%     grey, bins = 0                256 bins smoothed with the Parzen window
%                                   (kernel length trunc(3*sigma), printed)
%     two or three channels         joint histogram of bins^2 or bins^3 bins
%
%   Output: R, a 6-by-K double matrix, one column per selected (pixel, scale):
%     R(1,:)  pixel row, 0-based        R(4,:)  entropy H(s)
%     R(2,:)  pixel column, 0-based     R(5,:)  f(s)*W(s), W smoothed
%     R(3,:)  scale s (radius)          R(6,:)  saliency f(s)*H(s)*W(s)
%   with f(s) = s^2/(2s-1), and f(s) = s for anti-aliased rings. Columns come
%   pixel by pixel (row 0 first, columns ascending within a row), the scales
%   of one pixel ascending. Only pixels whose largest region lies inside the
%   image are evaluated (border stop, or stop+1 with anti-aliasing); an image
%   without such pixels, or without any entropy peak, gives 6-by-0.
%
%   Console: two banner lines, the kind of input and histogram, then
%   "done." (the Parzen variant also prints "size L" with its kernel length).
%   An image with a third extent other than 2 or 3, or with more than three
%   dimensions, is refused: the line "Sorry cannot handle greater than 3
%   dimensional input images." is printed, then the call ends with the error
%   Quorvane:tooManyChannels, which names the accepted shapes.
%   When a refusal comes after "Calculating Scale Saliency...", that line is
%   ended first, so the error starts a line of its own.
%
%   Refused with an error (identifier Quorvane:<reason>), after the banner:
%     - fewer than six arguments;
%     - an image that is not a real uint8 array;
%     - start, stop, bins, sigma or antialias that is empty or not a real,
%       full numeric (or logical) value (text is refused, naming the order
%       of the arguments: they are positional); start, stop, bins or
%       antialias that is NaN or outside the range of a 32-bit int; a NaN
%       sigma (even when the Parzen window is not used);
%     - start below 1; stop not greater than start; bins below 0;
%   then, once the shape of the image has chosen the variant, before its
%   console lines:
%     - bins below 1 for a two- or three-channel image, or bins^channels
%       above 2147483647;
%     - with the Parzen window: sigma not greater than 0, or 3*sigma beyond
%       the range of a 32-bit int;
%   and after the variant's console lines, before any pixel is evaluated:
%     - a pixel value not below bins (the largest value found is named).
%   Running out of memory ends the call with an error; nothing is returned.
%
%   Pixel rows are computed on all cores; the result is the same as on one.
%
%   Console lines: with IMFEAT_QUIET=1 in the environment (in Octave
%   setenv('IMFEAT_QUIET', '1')) the command prints none of its console
%   lines; warnings and errors are shown as always. Unset, or any other
%   value, prints them. The variable is read at every call.
%   Threads: IMFEAT_NUM_THREADS (a whole number, 1 to 1024) sets how many
%   threads the call uses; by default the CPUs the process may run on. Any
%   other value is refused (error Quorvane:badThreadCount). Results are the same
%   for every thread count.
%   Ctrl-C: stops the call within a fraction of a second with the error
%   Quorvane:interrupted; no output is assigned, and the next call gives the
%   same results as ever (Octave; MATLAB where its interrupt query is
%   found, see the README).
%
%   Example:
%     I = 128 * ones(60, 80, 'uint8');         % 8-bit grey image: flat, with
%     I(21:40, 31:50) = uint8(255 * rand(20)); % a square of noise
%     Q = uint8(floor(double(I) / 16));        % 16 levels: 0..15
%     R = Quorvane(Q, 1, 10, 16, 1, 0);        % sigma unused here
%     [~, k] = max(R(6,:));                    % the most salient region
%     fprintf('row %d, column %d, radius %d\n', R(1,k)+1, R(2,k)+1, R(3,k));
%     P = Quorvane(I, 1, 10, 0, 2, 0);         % Parzen window, sigma 2
%
%   See also DRIMMEL, VELKOR.
  error('Quorvane:notBuilt', ...
        'Quorvane: the compiled module is missing; build the toolbox with "make" and add its octave folder to the path');
end
