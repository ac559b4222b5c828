function varargout = imfeat_points(varargin)
% IMFEAT_POINTS  Interest points with rotation-invariant descriptors.
%
%   [P, D, dropped] = imfeat_points(I)
%   [P, D, dropped] = imfeat_points(I, name, value, ...)
%
%   Finds interest points with drimmel and describes each with velkor, from a
%   patch resampled around the point and turned to its dominant gradient
%   orientation, so that the descriptors of a rotated or rescaled view match
%   those of the original. The same pipeline, with the same results bit for
%   bit, is `imfeat run --command points` and imfeat.points in Python.
%
%   I is a real double matrix with intensities in 0..1, as drimmel takes it.
%
%   Steps:
%     1. drimmel(I, s0, s_k, n_levels, s_ratio, threshold1, threshold2, ip_type)
%        with the options below; its scale-space stack is what the later
%        steps sample. Each point's position is refined to the peak of the
%        detector's measure (Harris or Laplacian) on its level, recomputed
%        from the stack: the quadratic through its values at the 3 x 3 pixels
%        around the point, followed to a neighbouring pixel while the peak
%        lies beyond it; a peak more than 2 px from drimmel's position is
%        not taken. With half_levels h > 0, a second drimmel call on the
%        image smoothed by the stack's level 2 and halved (every second row
%        and column, from the first) gives h point levels above the
%        full-size ones, continuing their scales (level n_levels - 1 + j,
%        scale s0 * s_k^(n_levels - 2 + j), j = 1..h); their positions are
%        refined as the full-size ones, on the half-size levels, and mapped back (half-size sample r
%        is pixel 2r - 1), and their orientations are measured on the
%        half-size stack.
%     2. orientation 'dominant': a 36-bin histogram of gradient directions on
%        a disc of radius 4.5 scales around the point (the level below the
%        point's, sampled every half scale), weighted by gradient length and a
%        Gaussian of 1.5 scales, each sample shared between the two bins
%        nearest its direction, smoothed five times by a circular three-bin
%        mean; every
%        local maximum of at least peak_ratio times the highest gives an
%        orientation (refined by a parabola), and each orientation its own
%        descriptor (a column of P and D). 'upright': one orientation, 0.
%     3. A patch_side-by-patch_side patch over a window of half-side
%        patch_scale scales, centred on the point's fractional position and
%        turned to the orientation, sampled bilinearly from the level (at
%        most the point's own) whose scale is nearest to 1.7 sample spacings,
%        so that large windows do not alias. border 'replicate': samples beyond the image take the
%        nearest border pixel; 'drop': orientations whose window leaves the
%        image are left out. The windows of half-size points that leave the
%        image are left out with either rule. Before this, the points of the finest level
%        (level 2, scale s0*s_k: 1.68) are kept only when their response
%        exceeds fine_factor times threshold1 (the finest corners are those
%        that compression and a change of scale lose first).
%     4. velkor on the patches (orientation 0; they are already turned).
%        descriptor 'root': each descriptor is then divided by the sum of its
%        values and square-rooted (still of unit length; Euclidean distances
%        between them are Hellinger distances between the histograms);
%        'plain': velkor's descriptors as they are.
%
%   Options (name, default):
%     s0 1.2, s_k 1.4, n_levels 9, s_ratio 0.7, threshold1 3000 (10 with
%     ip_type 0), threshold2 10, ip_type 1      drimmel's (points at scales
%                                               1.68 to 12.6)
%     orientation 'dominant'                    or 'upright'
%     border 'replicate'                        or 'drop'
%     patch_scale 5                             window half-side, in scales
%     patch_side 41                             samples per patch side (3..1001)
%     peak_ratio 0.7                            further orientation peaks; 1 or
%                                               more: the highest only
%     fine_factor 8 (1 with ip_type 0)          finest level's points: response
%                                               above this times threshold1
%     descriptor 'root'                         or 'plain'
%     half_levels 2                             point levels found on the
%                                               image halved (0..16), above
%                                               the full-size ones (with the
%                                               defaults 17.7 and 24.8)
%     velkor.num_cells 4, velkor.num_bins 8, velkor.MODULO_PI 0,
%     velkor.skip_orientation 1, velkor.cap 0.2,
%     velkor.magnitude_threshold 0, velkor.angle_offset 0   velkor's
%
%   Outputs:
%     P        6 rows, one column per descriptor: image column and row of the
%              point (1-based, fractional: the refined position), scale and
%              level (drimmel's), detector response,
%              orientation (radians in (-pi, pi], counter-clockwise as the
%              image is displayed, 0 toward higher columns: the direction in
%              which the image grows fastest). A point with several
%              orientations has several columns; columns go by decreasing
%              response (full-size points first among equal ones).
%     D        the descriptors, one column per column of P.
%     dropped  points left without a descriptor (with border 'replicate',
%              half-size points only).
%
%   The console lines of drimmel and velkor are printed after the call.
%   Errors have identifiers imfeat_points:<reason>, with the text of the
%   step that refused (drimmel's or velkor's texts for theirs).
%
%   Example:
%     I = zeros(128, 128);  I(33:72, 41:90) = 0.8;  I(81:110, 21:50) = 0.5;
%     [P, D] = imfeat_points(I);          % P: 6 x K, D: 128 x K
%     [Q, E] = imfeat_points(rot90(I));   % a quarter turn counter-clockwise
%     % A point at column c, row r of I is at column r, row 129 - c of
%     % rot90(I), its orientations larger by pi/2 with nearly the same
%     % descriptors. A point has a column per orientation, highest peak
%     % first; peaks of nearly equal height (as at these right-angled
%     % corners) may come in either order, so take the nearest descriptor:
%     k = 1;  js = find(abs(Q(1, :) - P(2, k)) < 0.5 & abs(Q(2, :) - (129 - P(1, k))) < 0.5);
%     [~, i] = min(sum((E(:, js) - D(:, k)) .^ 2));  j = js(i);
%     [mod(Q(6, j) - P(6, k), 2 * pi), norm(E(:, j) - D(:, k))]   % pi/2, near 0
%
%   See also DRIMMEL, VELKOR.
  error('imfeat_points:notBuilt', ...
        'imfeat_points: the compiled module is missing; build the toolbox with "make" and add its octave folder to the path');
end
