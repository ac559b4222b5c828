function varargout = tamrisk(varargin)
% TAMRISK  Dense gradient-orientation histogram descriptors over a grid of windows.
%
%   D = tamrisk(I, min_size, max_size, num_cells, num_bins, MODULO_PI, ...
%               skip_orientation, cap, magnitude_threshold, angle_offset)
%   [D, P] = tamrisk(...)
%
%   I is an M-by-N real double matrix. Square windows of the odd sides
%   s = min_size, min_size+2, ... up to max_size are laid on a regular grid
%   over I, and every window gets one descriptor column of D. For a side s
%   with half-size h = (s-1)/2, the window centres (1-based) are the columns
%   s+1, s+1+h, s+1+2h, ... up to N-s+1 and the rows s+1, s+1+h, ... up to
%   M-s+1; a window covers rows r-h..r+h and columns c-h..c+h of I. A side
%   yields windows only when M and N are both at least 2*s. Windows are
%   ordered by side (ascending), then centre column, then centre row.
%
%   Intensity scale: 0..255, as double(imread(f)) gives for an 8-bit
%   image. The default magnitude_threshold (1/64) is absolute and made for
%   that scale; on an image in 0..1 it zeroes the windows of weak gradient
%   (or pass 1/(64*255) as magnitude_threshold).
%
%   Arguments (only I is required; integer options are truncated toward zero,
%   arguments after the tenth are ignored):
%     min_size             smallest side; an even value is raised by 1, then
%                          a value below 7 becomes 7             default 7
%     max_size             largest side; an even value is raised by 1;
%                          any size is accepted                  default 41
%     num_cells            C, spatial cells per side of the grid  default 2
%     num_bins             K, orientation bins per cell           default 8
%     MODULO_PI            nonzero: bins cover a half turn (orientation
%                          without sign). Stored in the module and kept for
%                          later calls; 0 when the module is loaded. Without
%                          this argument the stored value is used.
%     skip_orientation     nonzero: every window is described at orientation
%                          0; zero: each window's dominant orientation is
%                          estimated and its descriptor computed relative
%                          to it                                  default 1
%     cap                  after the first normalisation to unit
%                          length, entries above cap are set to cap
%                          and the column is normalised again, so
%                          entries above cap are normal in D (not an
%                          upper bound)                           default 0.4
%     magnitude_threshold  weighted gradient magnitudes below it are
%                          set to 0. Absolute, in the units of I (a
%                          magnitude is a Gaussian weight, at most 1,
%                          times the length of the differences between
%                          the neighbours of a pixel): the default
%                          suits intensities in 0..255. On an image
%                          in 0..1 it removes weak gradients: 22,800
%                          of the 83,131 windows of
%                          imfeat_sample('camera.png') divided by 255 become
%                          zero columns (none in 0..255, none with
%                          1/(64*255))                            default 1/64
%     angle_offset         radians added to every relative gradient
%                          direction before binning               default 0
%
%   Outputs:
%     D  C*C*K rows, one column per window (32 rows with the defaults).
%        Entry 1 + b + K*(x + C*y) is orientation bin b of spatial cell row y,
%        cell column x (from 0). Each column has unit length after capping; a
%        window without gradient gives a zero column and the console line
%        "CapAndNormalizeFV cannot normalize with norm = 0.0".
%     P  (only with two or more outputs) 3 rows, one column per window:
%        the 1-based centre column, the 1-based centre row and the
%        half-size h of the window (its side is 2h+1).
%
%   Dominant orientation (skip_orientation 0): a 36-bin histogram of the
%   gradient directions in the central part of the window, weighted by
%   magnitude and a Gaussian, smoothed once; its peak is refined by a parabola
%   through the peak bin and its neighbours. A fit whose vertex falls off the
%   peak bin prints "InterpolateOrientation: off peak ]-0.5 ; 0.5[ l c r" and
%   the bin centre is used. When all 36 bins are equal (for instance a window
%   of constant value, with no gradient at all) there is no peak: the
%   orientation is then taken as -pi + pi/36 (the centre of the first 10-degree
%   bin, -175 degrees); such a window's descriptor is a zero column as above.
%   The orientations themselves are not returned.
%
%   Refused with an error naming the command and the problem, before any
%   output is made:
%     - an image that is not a real, full double matrix, or that holds NaN
%       or Inf; an image without exactly two dimensions ("SIFT DESC: Image
%       should have exactly  2 dimensions", after MODULO_PI was stored);
%     - an option that holds no number (empty, cell, struct), or an integer
%       option that is NaN or outside the 32-bit int range;
%     - an option given as text: the options are positional, so
%       tamrisk(I, 'min_size', 9) is refused rather than read as character
%       codes (logical values count as numbers);
%     - num_bins below 1 or negative num_cells (num_cells 0 stops with
%       "OUT OF BOUNDS" at the first window);
%     - cap of 0, below 0 or NaN;
%     - angle_offset that is not finite or larger than 32*pi in magnitude;
%     - a D or P of more than 2^31-1 elements.
%   Running out of memory ends the call with an error; nothing is returned.
%
%   Console lines: with IMFEAT_QUIET=1 in the environment (in Octave
%   setenv('IMFEAT_QUIET', '1')) the command prints none of its console
%   lines (a photograph with flat regions prints many zero-norm lines);
%   warnings and errors are shown as always. Unset, or any other value,
%   prints them. The variable is read at every call.
%   Threads: IMFEAT_NUM_THREADS (a whole number, 1 to 1024) sets how many
%   threads the call uses; by default the CPUs the process may run on. Any
%   other value is refused (error tamrisk:badThreadCount). Results are the same
%   for every thread count.
%   Ctrl-C: stops the call within a fraction of a second with the error
%   tamrisk:interrupted; no output is assigned, and the next call gives the
%   same results as ever (Octave; MATLAB where its interrupt query is
%   found, see the README).
%
%   Example:
%     I = rand(64, 64);
%     [D, P] = tamrisk(I);                     % 32-by-633 and 3-by-633
%     D1 = tamrisk(I, 7, 41, 2, 8, 0, 0);      % relative to each window's orientation
%     W = P(:, 1);                             % first window: centre (8, 8), h = 3
%     patch = I(W(2)-W(3):W(2)+W(3), W(1)-W(3):W(1)+W(3));
%
%   See also VELKOR.
  error('tamrisk:notBuilt', ...
        'tamrisk: the compiled module is missing; build the toolbox with "make" and add its octave folder to the path');
end
