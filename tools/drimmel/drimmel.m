function varargout = drimmel(varargin)
% DRIMMEL  Multi-scale interest points: Harris-Laplace or Laplacian of Gaussian.
%
%   [L, P] = drimmel(I, s0, s_k, n_levels, s_ratio, threshold1, threshold2, ip_type)
%   L = drimmel(...)
%
%   All eight arguments are required. I is a real double matrix with
%   intensities in 0..1, as double(imread(f)) / 255 gives for an 8-bit image
%   (they are multiplied by 255 and rounded to the nearest integer, ties to
%   even, without clipping). An image with values above 1, which is what an
%   image in 0..255 looks like, is computed as given with the warning
%   drimmel:intensityRange (once per call): its contrast is 255 times the
%   intended one and it gives far more points; of a 3-D array only the first
%   plane is used, so an M-by-N-by-3 colour image gives the points of its
%   first (red) plane, not of its brightness: combine the planes into one
%   first to detect on grey values. The image is smoothed over n_levels scales
%   s0, s0*s_k, s0*s_k^2, ...; at each level a response is computed, values
%   not above threshold1 are set to 0, and every pixel that is the maximum of
%   its 7-by-7 neighbourhood becomes a candidate. A candidate is kept only if a
%   Laplacian map at its level is strictly greater than at the levels below and
%   above (so the first and last levels never keep points, and at least three
%   levels are needed for any point). Its position is then moved by the image
%   library's corner refinement (window half-size: the level scale truncated
%   toward zero), run on an 8-bit copy of the level's 7-by-7 maximum map of the
%   detection response, saturated to 0..255. This is not an estimate of the
%   response peak. Harris responses of an image of ordinary contrast lie far
%   above 255, so the copy is flat at the maxima and HL points in practice
%   keep whole-number positions (none of the 88 points that
%   demo/data/camera.png, in 0..1, gives with the options 2, 1.4, 8, 0.7,
%   1000, 10, 1 moves). Scale-normalised Laplacian responses mostly stay below
%   255, and there the same refinement can move a LOG point by up to about a
%   pixel: the blob of the example below, centred at column 60, row 50, is
%   reported at column 59, row 49.
%   Points are sorted by response, largest first; equal responses keep their
%   detection order.
%
%   Arguments:
%     s0          scale (Gaussian standard deviation, pixels) of the first level
%     s_k         factor between the scales of successive levels
%     n_levels    number of levels (truncated toward zero; 0 gives no levels)
%     s_ratio     differentiation scale / level scale (HL only; in LOG mode it
%                 is not looked at, so any value, even 0, negative or NaN,
%                 gives the same result)
%     threshold1  threshold of the detection response (Harris for HL,
%                 scale-normalised Laplacian for LOG)
%     threshold2  threshold of the Laplacian used for scale selection (HL only)
%     ip_type     0 = LOG (Laplacian of Gaussian), 1 = HL (Harris-Laplace);
%                 truncated toward zero
%
%   Outputs:
%     L  M-by-N-by-n_levels double: level l is the image (times 255, rounded)
%        smoothed with a Gaussian of that level's scale, divided by 255.
%     P  5-by-K double, one column per point (only when asked for):
%          1  image column, 1-based (fractional where the refinement
%             moved the point)
%          2  image row, 1-based
%          3  scale of the point's level
%          4  level, 1 to n_levels
%          5  response at the point
%
%   Printed on the process's standard output (not the Octave/MATLAB console,
%   so it shows in a terminal or a redirected output):
%     BEFORE LMAXSCALE WE HAVE <candidates> points
%     AFTER LMAXSCALE WE HAVE <points> points
%   A refinement the image library refuses (for instance at a level scale
%   below 1, where the refinement window has half-size 0, or on an image
%   smaller than the window) prints "ERROR AT <function> err msg <message>
%   file <file> line <line>" on the console and keeps the point where it was.
%
%   Refused with an error naming the command and the problem, before any
%   output is made:
%     - I not a real, full double matrix; I with an extent of 0; I holding NaN
%       or Inf, or values whose 255-fold exceeds the single-precision range;
%     - an option that is empty or holds no number (a cell, a struct, ...),
%       or text (the options are positional; logical values count as
%       numbers);
%     - n_levels negative, NaN or outside the 32-bit int range;
%     - s0 or s_k not greater than 0 or not finite; in HL mode also s_ratio;
%     - ip_type other than 0 or 1 (after truncation), or NaN;
%     - a stack of more than 2^31-1 elements, or one that needs more memory
%       than the machine has (about 17 bytes per pixel and level);
%     - a level scale (or, for HL, a differentiation scale) that is 0 or above
%       10000 pixels;
%     - scales whose kernels (3*round(2*scale+1) samples) are more than twice
%       the larger extent of I, when all filters together would take more
%       than 2^40 multiply-adds (on a small image such a call would run for
%       hours, filtering mostly the padding around it).
%   Any other failure of the image library, and running out of memory, ends
%   the call with an error; nothing is returned.
%
%   Console lines: with IMFEAT_QUIET=1 in the environment (in Octave
%   setenv('IMFEAT_QUIET', '1')) neither the two progress lines nor the
%   "ERROR AT" lines are printed; errors are shown as always. Unset, or any
%   other value, prints them. The variable is read at every call.
%   Threads: IMFEAT_NUM_THREADS (a whole number, 1 to 1024) sets how many
%   threads the call uses; by default the CPUs the process may run on. Any
%   other value is refused (error drimmel:badThreadCount). Results are the same
%   for every thread count.
%   Ctrl-C: stops the call within a fraction of a second with the error
%   drimmel:interrupted; no output is assigned, and the next call gives the
%   same results as ever (Octave; MATLAB where its interrupt query is
%   found, see the README).
%
%   Example:
%     I = zeros(96, 96);  I(29:64, 33:62) = 0.8;          % a bright rectangle
%     [L, P] = drimmel(I, 1.5, 1.4, 6, 0.7, 1000, 10, 1); % Harris-Laplace:
%     P(1:2, :)          % near its corners: columns 35 and 59, rows 31 and 61
%     [x, y] = meshgrid(1:120, 1:100);                    % a Gaussian blob of
%     B = 0.1 + 0.8 * exp(-((x-60).^2 + (y-50).^2) / 32); % sigma 4 at (60, 50)
%     [L, Q] = drimmel(B, 2, 1.4, 8, 0.7, 10, 10, 0);     % Laplacian of Gaussian
%     Q(:, 1)            % column 59, row 49, scale 3.92, level 3, response 100.7
%
%   See also VELKOR, TAMRISK.
  error('drimmel:notBuilt', ...
        'drimmel: the compiled module is missing; build the toolbox with "make" and add its octave folder to the path');
end
