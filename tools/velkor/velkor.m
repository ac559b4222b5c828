function varargout = velkor(varargin)
% VELKOR  Gradient-orientation histogram descriptors of image patches.
%
%   D = velkor(P, num_cells, num_bins, MODULO_PI, skip_orientation, cap, ...
%              magnitude_threshold, angle_offset)
%   [D, O] = velkor(...)
%
%   P is one patch (a real double matrix) or a cell array of patches of any
%   shape; the patches are taken in linear-index order. Every descriptor is
%   computed at orientation 0: the fifth argument must be nonzero, otherwise
%   the call stops with "Check Orientation code first".
%
%   Intensity scale: either 0..255 (double(imread(f))) or 0..1; with the
%   default magnitude_threshold of 0 each descriptor is normalised to unit
%   length, so both give the same columns up to rounding.
%
%   Arguments (only P is required; integer options are truncated toward zero):
%     num_cells            C, spatial cells per side of the grid      default 4
%     num_bins             K, orientation bins per cell               default 8
%     MODULO_PI            nonzero: bins cover a half turn (orientation
%                          without sign). Stored in the module and kept for
%                          later calls; 1 when the module is loaded.
%     skip_orientation     must be nonzero to compute descriptors     default 0
%     cap                  after the first normalisation to unit length,
%                          entries above cap are set to cap and the column
%                          is normalised again, so entries above cap are
%                          normal in D (not an upper bound)           default 0.2
%     magnitude_threshold  weighted gradient magnitudes below it are set
%                          to 0. Absolute, in the units of the patch
%                          values: a magnitude is a Gaussian weight (at
%                          most 1) times the length of the differences
%                          between the neighbours of a pixel          default 0
%     angle_offset         radians added to every gradient direction  default 0
%
%   Outputs:
%     D  C*C*K rows, one column per patch. Entry 1 + b + K*(x + C*y) is
%        orientation bin b of spatial cell row y, cell column x (from 0). Each
%        column has unit length after capping; a patch with no gradient (for
%        instance one with fewer than 3 rows or columns) gives a zero column and
%        the line "CapAndNormalizeFV cannot normalize with norm = 0.0".
%     O  (only when exactly two outputs are requested) a 1-by-N row of zeros:
%        the orientation every descriptor is computed at.
%
%   Refused with an error naming the command and the problem:
%     - a patch that is not a real, full double matrix, a missing cell
%       element, or a patch holding NaN or Inf (the 1-based patch number is
%       given); a patch without exactly two dimensions;
%     - an option that is empty or holds no number (a cell, a struct, ...),
%       or text: the options are positional, so velkor(P, 'cap', 0.3) is
%       refused rather than read as character codes (logical values count
%       as numbers);
%     - an integer option that is NaN or outside the 32-bit int range;
%     - num_bins below 1 or negative num_cells (num_cells 0 stops with
%       "OUT OF BOUNDS" at the first pixel of a patch of at least 3 by 3);
%     - a descriptor matrix of more than 2^31-1 elements;
%     - cap of 0, below 0 or NaN;
%     - angle_offset that is not finite or larger than 32*pi in magnitude.
%   Running out of memory ends the call with an error; nothing is returned.
%
%   Console lines: with IMFEAT_QUIET=1 in the environment (in Octave
%   setenv('IMFEAT_QUIET', '1')) the command prints none of its console
%   lines; warnings and errors are shown as always. Unset, or any other
%   value, prints them. The variable is read at every call.
%   Threads: IMFEAT_NUM_THREADS (a whole number, 1 to 1024) sets how many
%   threads the call uses; by default the CPUs the process may run on. Any
%   other value is refused (error velkor:badThreadCount). Results are the same
%   for every thread count.
%   Ctrl-C: stops the call within a fraction of a second with the error
%   velkor:interrupted; no output is assigned, and the next call gives the
%   same results as ever (Octave; MATLAB where its interrupt query is
%   found, see the README).
%
%   Example:
%     P = rand(16, 16);
%     D = velkor(P, 4, 8, 1, 1);          % 128-by-1, unit length
%     [D, O] = velkor({P, P'}, 4, 8, 0, 1); % 128-by-2 and a 1-by-2 zero row
%
%   See also BRENVOLD, TAMRISK.
  error('velkor:notBuilt', ...
        'velkor: the compiled module is missing; build the toolbox with "make" and add its octave folder to the path');
end
