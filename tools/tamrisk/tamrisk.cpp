// Gateway of the dense grid command: descriptors of every window of a grid of
// square windows of growing odd sides, with the centre and half-size of each.
#include <climits>
#include <cmath>
#include <cstddef>

#include "dense_grid.h"
#include "descriptor_options.h"
#include "gateway.h"
#include "sift_func.h"

namespace {

const char* const kCommand = "tamrisk";

const char* const kArgumentNames[] = {"source_image", "min_size",         "max_size",
                                      "num_cells",    "num_bins",         "MODULO_PI",
                                      "skip_orientation", "cap",          "magnitude_threshold",
                                      "angle_offset"};

struct Options {
  int min_size = 7;
  int max_size = 41;
  int num_cells = 2;
  int num_bins = 8;
  int skip_orientation = 1;
  double cap = 0.4;
  double magnitude_threshold = 0.015625;
  double angle_offset = 0;
};

double scalar_arg(int nrhs, const mxArray* prhs[], int position, double fallback) {
  return nrhs >= position
             ? tbx::scalar_value(prhs[position - 1], kCommand, kArgumentNames[position - 1])
             : fallback;
}

int int_arg(int nrhs, const mxArray* prhs[], int position, int fallback) {
  return nrhs >= position ? tbx::int_option(scalar_arg(nrhs, prhs, position, 0), kCommand,
                                            kArgumentNames[position - 1])
                          : fallback;
}

// An even side is raised to the next odd one (INT_MAX is odd, so this cannot
// overflow; -4 becomes -3).
int odd_side(int side) { return side % 2 == 0 ? side + 1 : side; }

Options read_options(int nrhs, const mxArray* prhs[]) {
  Options o;
  // Argument 6 goes into MODULO_PI first: it stays set even when a later
  // check refuses the call.
  if (nrhs >= 6) MODULO_PI = int_arg(nrhs, prhs, 6, 0);
  o.min_size = odd_side(int_arg(nrhs, prhs, 2, o.min_size));
  o.max_size = odd_side(int_arg(nrhs, prhs, 3, o.max_size));
  o.num_cells = int_arg(nrhs, prhs, 4, o.num_cells);
  o.num_bins = int_arg(nrhs, prhs, 5, o.num_bins);
  o.skip_orientation = int_arg(nrhs, prhs, 7, o.skip_orientation);
  o.cap = scalar_arg(nrhs, prhs, 8, o.cap);
  o.magnitude_threshold = scalar_arg(nrhs, prhs, 9, o.magnitude_threshold);
  o.angle_offset = scalar_arg(nrhs, prhs, 10, o.angle_offset);

  check_descriptor_options(kCommand, o.num_cells, o.num_bins, o.cap, o.angle_offset);
  return o;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  tbx::run_gateway(kCommand, [&](tbx::MessageLog& log) {
    if (nrhs < 1)
      throw tbx::Error("noInput", "SIFT DESC: Expecting at least one parameter\n");
    if (nlhs < 1) throw tbx::Error("noOutput", "SIFT DEC: Expecting at least one  output\n");
    Options o = read_options(nrhs, prhs);

    const mxArray* image = prhs[0];
    if (mxGetNumberOfDimensions(image) != 2)
      throw tbx::Error("badDimensions", "SIFT DESC: Image should have exactly  2 dimensions\n");
    if (!tbx::is_real_full_double(image))
      throw tbx::Error("badImage",
                       tbx::format("%s: the image must be a real, full double matrix (it is %s)",
                                   kCommand, tbx::describe_class(image).c_str()));
    const mwSize* dims = mxGetDimensions(image);
    const int M = tbx::checked_extent(dims[0], kCommand, "the row count of the image");
    const int N = tbx::checked_extent(dims[1], kCommand, "the column count of the image");
    const double* data = mxGetPr(image);
    const std::size_t pixels = static_cast<std::size_t>(M) * static_cast<std::size_t>(N);
    for (std::size_t k = 0; k < pixels; ++k)
      if (!std::isfinite(data[k]))
        throw tbx::Error("badImage", tbx::format("%s: the image holds NaN or Inf values", kCommand));

    if (o.min_size < 7) o.min_size = 7;
    const unsigned __int128 L = static_cast<unsigned __int128>(o.num_cells) *
                                static_cast<unsigned>(o.num_cells) *
                                static_cast<unsigned>(o.num_bins);
    const dense_grid::WindowGrid grid = dense_grid::enumerate_windows(M, N, o.min_size, o.max_size);
    const long long n = grid.count;
    if (L > INT_MAX || n > INT_MAX || L * static_cast<unsigned long long>(n) > INT_MAX)
      throw tbx::Error("tooLarge",
                       tbx::format("%s: the descriptor matrix (%s rows by %lld columns) is too "
                                   "large",
                                   kCommand, tbx::decimal(L).c_str(), n));
    if (nlhs >= 2 && 3 * n > INT_MAX)
      throw tbx::Error("tooLarge",
                       tbx::format("%s: the window table (3 rows by %lld columns) is too large",
                                   kCommand, n));

    plhs[0] = mxCreateDoubleMatrix(static_cast<mwSize>(L), static_cast<mwSize>(n), mxREAL);
    double* table = nullptr;
    if (nlhs >= 2) {
      plhs[1] = mxCreateDoubleMatrix(3, static_cast<mwSize>(n), mxREAL);
      table = mxGetPr(plhs[1]);
    }

    dense_grid::Options d;
    d.num_cells = o.num_cells;
    d.num_bins = o.num_bins;
    d.orientation = o.skip_orientation == 0;
    d.cap = o.cap;
    d.magnitude_threshold = o.magnitude_threshold;
    d.angle_offset = o.angle_offset;
    d.constants = module_constants();
    dense_grid::describe_windows(data, M, grid, static_cast<int>(n), d, mxGetPr(plhs[0]), table,
                                 log);
  });
}
