// The points pipeline: drimmel's interest points, then one velkor descriptor
// per point (and per further orientation peak) from a patch resampled around
// the point's fractional position, rotated to its dominant gradient
// orientation. Host-free, like the command entry points (imfeat.h); the batch
// program, the Python module and the Octave module imfeat_points all call
// points() below, so their results are the same bits.
//
// Steps, for an M-by-N double image (intensities in 0..1, as drimmel takes
// them):
//  1. drimmel with the detector options; its scale-space stack (level l: the
//     image smoothed with the scale of level l) is what every later step reads.
//     Each point's position is then refined to the peak of the detector's
//     measure on its level, recomputed from the stack with symmetric
//     differences and weights (Harris: gradients by central differences on
//     the level nearest s_ratio times the scale, integrated by a Gaussian of
//     the scale; Laplacian: the five-point Laplacian of the level): the
//     quadratic through the measure at the 3 x 3 pixels around the point,
//     followed to a neighbouring pixel while the peak lies beyond it (at most
//     3 times), kept when within 2 px of the detector's position (the
//     half-size points below the same way, on their levels). Scale, level
//     and response are the detector's.
//     With half_levels h > 0, drimmel a second time on the image halved (the
//     stack's second level (scale s0 s_k; the first with one level), every second row and
//     column from the first: half-size sample (r, c) is pixel (2r, 2c),
//     0-based), its levels continuing the full-size series of scales: its
//     points are levels n_levels - 1 + j, j = 1 .. h (1-based), with scale
//     s0 s_k^(n_levels - 2 + j). Their positions are refined as the full-size
//     ones are, on the half-size levels, and doubled; their orientations are measured on the
//     half-size stack, their patches sampled from the full-size stack's
//     levels where one is near enough, from the half-size one otherwise. The
//     columns of P go by decreasing response, full-size points first among
//     equal ones.
//  2. orientation=dominant: per point, a 36-bin histogram of gradient
//     directions on a disc of radius 4.5 scales around the point, on the
//     level of the stack below the point's own (`level` - 1) sampled
//     (bilinear) every half scale, each sample weighted by its gradient
//     length and a Gaussian of 1.5 scales, voting into the two bins whose
//     centres are nearest its direction (in proportion to its nearness to
//     each); the histogram is smoothed by five circular three-bin means, and
//     each circular
//     local maximum of at least peak_ratio times the highest (peak_ratio < 1;
//     the highest alone otherwise) gives one orientation, refined by the
//     parabola through the peak bin and its neighbours. orientation=upright:
//     one orientation, 0.
//  3. Per orientation, a patch of patch_side x patch_side samples over a window
//     of half-side patch_scale scales centred on the point, its first axis
//     turned to the orientation, sampled bilinearly from the level of the
//     stack (at most the point's own) whose scale is nearest to 1.7 sample
//     spacings (about half the point's scale by default), so that the smoothing
//     grows with the spacing and large windows do not alias. border=replicate: samples outside the image take the nearest
//     border pixel; border=drop: an orientation whose window leaves the image
//     is left out, and a point left without any is counted as dropped. The
//     windows of half-size points that leave the image are left out (and
//     such points counted) with either rule.
//     Before this, the points of the finest level the detector gives points
//     at (level 2, scale s0 * s_k) are kept only when their detector response
//     exceeds fine_factor times threshold1: the finest corners are the ones
//     that compression and a change of scale lose first.
//  4. velkor on the patches, with velkor's options (velkor.<name>).
//     descriptor=root: each descriptor is then divided by the sum of its values
//     and square-rooted (still of unit length; Euclidean distances between
//     such descriptors are Hellinger distances between the histograms, which
//     weigh the few large bins less than Euclidean ones do); plain: velkor's
//     as it returns them.
//
// Orientations are angles in radians in (-pi, pi], counter-clockwise as the
// image is displayed (rows downward), 0 pointing toward higher columns: the
// direction in which the image grows fastest near the point. An image rotated
// counter-clockwise by a has its points' orientations larger by a.
#ifndef TOOLBOX_COMMON_POINTS_H
#define TOOLBOX_COMMON_POINTS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "imfeat.h"

namespace imfeat {

struct PointsOptions {
  PointsOptions() : detector(drimmel_options()), descriptor(velkor_options()) {}

  OptionValues detector;    // drimmel's options; the pipeline's defaults where unset
  OptionValues descriptor;  // velkor's options; the pipeline's defaults where unset
  bool upright = false;     // orientation=upright
  bool drop_border = false; // border=drop
  double patch_scale = 5;   // half-side of the window, in scales
  double patch_side = 41;   // samples per side of every patch
  double peak_ratio = 0.7;  // further orientation peaks from this fraction of the highest
  double fine_factor = 0;   // finest level's points: response above this times threshold1;
                            // 0: the default, 8 (1 with ip_type 0)
  bool plain_descriptor = false;  // descriptor=plain (velkor's); root otherwise
  double half_levels = 2;   // point levels found on the image halved, above the full-size ones
};

// Sets option `name` from its text: a drimmel option by its name, a velkor
// option as velkor.<name>, orientation (dominant or upright), border
// (replicate or drop), patch_scale, patch_side, peak_ratio, fine_factor,
// descriptor (root or plain), half_levels. Numbers are decimal. False, with the
// reason in `error`, for an unknown name, a text that is not a value of the
// option, or a value the option refuses (patch_scale, peak_ratio and
// fine_factor must be greater than 0 and finite, patch_side a whole number
// from 3 to 1001, half_levels a whole number from 0 to 16).
bool set_points_option(PointsOptions& options, const std::string& name, const std::string& text,
                       std::string& error);
// The same for a numeric value (the option must take numbers).
bool set_points_option(PointsOptions& options, const std::string& name, double value,
                       std::string& error);

// The names set_points_option takes, for usage texts: "s0, s_k, ..., velkor.<name>".
std::string points_option_names();

// Every setting of a call with the value used, in a fixed order: the
// detector's, orientation and border (as text), patch_scale, patch_side,
// peak_ratio, fine_factor, descriptor (as text), half_levels; then velkor's
// (names without the prefix) in their own list.
struct PointsSetting {
  std::string name;
  double value;
  std::string text;  // set for orientation, border and descriptor
};
std::vector<PointsSetting> points_settings(const PointsOptions& options);
std::vector<PointsSetting> points_velkor_settings(const PointsOptions& options);

struct PointsResult {
  // 6 x K, column-major, one column per descriptor: image column and row of
  // the point (1-based, fractional: the refined position of step 1), scale,
  // level (1-based), detector response, orientation (radians, see above).
  std::vector<double> P;
  std::vector<double> D;  // L x K descriptors
  std::size_t count = 0;  // K
  std::size_t rows = 0;   // L
  std::size_t dropped = 0;
};

// The pipeline on one image. Refusals and failures are thrown as tbx::Error
// (reason and text of the command that failed: drimmel's, velkor's or the
// pipeline's own "points:<reason>") with the messages logged before them
// still in `log`. `failed_command` (when not null) receives the name of the
// command whose error it is: "drimmel", "velkor" or "points".
void points(const ArrayView& image, const PointsOptions& options, PointsResult& result,
            tbx::MessageLog& log, std::string* failed_command = nullptr);

// points() run as imfeat::run runs a command: the outcome's identifier names
// the command that failed. With a cancel, the call stops when it says so
// (within drimmel, between orientation and patch tasks, within velkor) and
// fails as "<command>:interrupted".
Outcome run_points(const ArrayView& image, const PointsOptions& options, PointsResult& result,
                   tbx::MessageLog& log, tbx::Cancel* cancel = nullptr);

// The detector's and velkor's checks of their options (with the pipeline's
// defaults), on probe images that pass every image check, and the pipeline's
// own (half_levels needs n_levels of at least 1): the outcome of the first
// refusal, its identifier naming the command.
Outcome check_points_options(const PointsOptions& options);

}  // namespace imfeat

#endif
