// Gradient-orientation histogram descriptor core.
//
// Compiled into each module that uses it, with the module's own defaults:
//   SIFT_PI, SIFT_TWO_PI      the values of pi and 2 pi the arithmetic uses
//   SIFT_MODULO_PI_AT_LOAD    the value of MODULO_PI when the module is loaded
// Console lines and warnings go to the caller's message log; fatal conditions
// are thrown as tbx::Error carrying the exact message text.
#ifndef TOOLBOX_DESCRIPTOR_CORE_SIFT_FUNC_H
#define TOOLBOX_DESCRIPTOR_CORE_SIFT_FUNC_H

#include "toolbox_error.h"

// Nonzero: orientation bins cover a half turn (angles taken modulo pi).
// The module's own setting, written only by its gateway before any descriptor
// of a call is computed.
extern int MODULO_PI;

// The values of pi and 2 pi the arithmetic uses and the MODULO_PI setting of
// one computation. Every function below takes them as its last argument; left
// out, it is the module's own (the build's constants and MODULO_PI as it is at
// the call). Callers without module state (the batch program, other language
// bindings) pass their own, so one binary can compute as every build does.
struct SiftConstants {
  double pi;
  double two_pi;
  int modulo_pi;
};

// The constants this build of the core was compiled with, and MODULO_PI now.
SiftConstants module_constants();
// The full-precision constants (velkor, tamrisk) and the decimal ones (brenvold).
SiftConstants exact_constants(int modulo_pi);
SiftConstants decimal_constants(int modulo_pi);

// Gradient field, dominant orientation (when main_orientation is not null) and
// normalised descriptor of one rows-by-cols column-major patch; the column count
// comes first. descriptor receives num_cells * num_cells * num_bins values.
void build_sift_descriptor(const double* image, int cols, int rows, double* main_orientation,
                           int num_cells, int num_bins, double* descriptor, double cap,
                           double magnitude_threshold, double angle_offset, tbx::MessageLog& log,
                           const SiftConstants& k = module_constants());

// build_sift_descriptor without an orientation (the descriptor at orientation
// 0), with the same results and messages, computed from the pixels as it goes.
// The weights and cell assignment of the last patch size are kept (shared by
// all threads) for the next patch of that size, so a run of equal-sized patches
// computes them once.
void describe_patch(const double* image, int cols, int rows, int num_cells, int num_bins,
                    double* descriptor, double cap, double magnitude_threshold,
                    double angle_offset, tbx::MessageLog& log,
                    const SiftConstants& k = module_constants());

// Weighted gradient magnitude and direction of every interior pixel, stored
// with the interior column index fastest: (r, c) at (c-1) + (r-1)*(cols-2).
void generate_magnitudes_and_directions(const double* image, int cols, int rows,
                                        double* magnitudes, double* directions,
                                        double magnitude_threshold);

// Spreads the gradient field of a W-by-H interior into num_cells x num_cells cells
// of num_bins orientation bins relative to theta, then normalises and caps it.
void generate_descriptor(const double* magnitudes, const double* directions, int W, int H,
                         int num_cells, int num_bins, double theta, double* descriptor,
                         double cap, double angle_offset, tbx::MessageLog& log,
                         const SiftConstants& k = module_constants());

// Unit length, entries capped at cap, unit length again. A zero vector is left
// as it is, with a console line.
void cap_and_normalize_fv(double* values, int n, double cap, tbx::MessageLog& log);

// Dominant gradient orientation of the interior's central window, in [-pi, pi].
void calculate_main_orientation(const double* magnitudes, const double* directions, int W, int H,
                                double* main_orientation, tbx::MessageLog& log,
                                const SiftConstants& k = module_constants());

// Bin of an angle in [-pi, pi] among n bins starting at -pi; pi falls into bin 0.
int find_closest_rotation_bin(int n, double angle, const SiftConstants& k = module_constants());

// Circular three-point mean of n values, in place.
void average_weak_bins(double* values, int n);

// Vertex of the parabola through (-1, left), (0, centre), (1, right). Returns
// false (offset and peak_value 0) for a flat top or a vertex off the centre bin.
bool interpolate_orientation(double left, double centre, double right, double* offset,
                             double* peak_value, tbx::MessageLog& log);

#endif
