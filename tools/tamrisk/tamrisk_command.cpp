// Entry point of the dense grid command: descriptors of every window of a grid
// of square windows of growing odd sides, with the centre and half-size of each.
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "dense_grid.h"
#include "descriptor_options.h"
#include "imfeat.h"
#include "option_checks.h"
#include "sift_func.h"

namespace imfeat {

namespace {

// Turns one image and its options into a matrix with one descriptor column per window, plus an
// optional table of window positions. Options are converted and checked before the image, and the
// grid is enumerated before the outputs are created, because the window count sets their width.
// describe_windows then fills those outputs directly. The order of the checks decides which error
// is reported when a call breaks several rules.
const char* const kCommand = "tamrisk";

// Each value indexes both the arguments and the rows of tamrisk_options(), so the two orders must
// change together: kCap is 6, and row 6 is "cap".
enum {
  kMinSize, kMaxSize, kNumCells, kNumBins, kModuloPi, kSkipOrientation, kCap,
  kMagnitudeThreshold, kAngleOffset
};

struct Options {
  int min_size, max_size, num_cells, num_bins, skip_orientation;
  double cap, magnitude_threshold, angle_offset;
};

double real_option(const Arguments& a, std::size_t k) {
  return a.given(k) ? a.value(k) : tamrisk_options()[k].default_value;
}

// Only a given value passes through tbx::int_option; the default is cast directly, which loses
// nothing because the rows read this way hold whole numbers.
int int_option(const Arguments& a, std::size_t k) {
  return a.given(k) ? tbx::int_option(a.value(k), kCommand, tamrisk_options()[k].name)
                    : static_cast<int>(tamrisk_options()[k].default_value);
}

// An even side is raised to the next odd one (INT_MAX is odd, so this cannot
// overflow; -4 becomes -3).
int odd_side(int side) { return side % 2 == 0 ? side + 1 : side; }

}  // namespace

const std::vector<Option>& tamrisk_options() {
  static const std::vector<Option> table = {
      {"min_size", true, 7},      {"max_size", true, 41},
      {"num_cells", true, 2},     {"num_bins", true, 8},
      {"MODULO_PI", true, 0},     {"skip_orientation", true, 1},
      {"cap", true, 0.4},         {"magnitude_threshold", true, 0.015625},
      {"angle_offset", true, 0}};
  return table;
}

void tamrisk(const ArrayView& image, const Arguments& args, const SiftConstants& constants_in,
             Outputs& outputs, tbx::MessageLog& log, int* modulo_pi_store) {
  if (image.missing)
    throw tbx::Error("noInput", "SIFT DESC: Expecting at least one parameter\n");
  if (outputs.requested() < 1)
    throw tbx::Error("noOutput", "SIFT DEC: Expecting at least one  output\n");

  // MODULO_PI is read first: a module keeps it even when a later check
  // refuses the call.
  SiftConstants constants = constants_in;
  // When the argument is absent, the value in constants_in stays in force and the table's default
  // is not applied.
  if (args.given(kModuloPi)) {
    constants.modulo_pi = int_option(args, kModuloPi);
    if (modulo_pi_store) *modulo_pi_store = constants.modulo_pi;
  }
  Options o;
  o.min_size = odd_side(int_option(args, kMinSize));
  o.max_size = odd_side(int_option(args, kMaxSize));
  o.num_cells = int_option(args, kNumCells);
  o.num_bins = int_option(args, kNumBins);
  o.skip_orientation = int_option(args, kSkipOrientation);
  o.cap = real_option(args, kCap);
  o.magnitude_threshold = real_option(args, kMagnitudeThreshold);
  o.angle_offset = real_option(args, kAngleOffset);
  check_descriptor_options(kCommand, o.num_cells, o.num_bins, o.cap, o.angle_offset);

  if (image.extents.size() != 2)
    throw tbx::Error("badDimensions", "SIFT DESC: Image should have exactly  2 dimensions\n");
  if (!image.real_full_double())
    throw tbx::Error("badImage",
                     tbx::format("the image must be a real, full double matrix (it is %s)",
                                 image.describe().c_str()));
  const int M = tbx::checked_extent(image.extents[0], kCommand, "the row count of the image");
  const int N = tbx::checked_extent(image.extents[1], kCommand, "the column count of the image");
  const double* data = static_cast<const double*>(image.data);
  const std::size_t pixels = static_cast<std::size_t>(M) * static_cast<std::size_t>(N);
  for (std::size_t k = 0; k < pixels; ++k)
    if (!std::isfinite(data[k])) throw tbx::Error("badImage", "the image holds NaN or Inf values");

  // enumerate_windows needs an odd side of at least 7. The side is already odd here and 7 is odd
  // too, so the clamp keeps the parity: a request of 8 has become 9, and -3 becomes 7.
  if (o.min_size < 7) o.min_size = 7;
  const unsigned __int128 L = static_cast<unsigned __int128>(o.num_cells) *
                              static_cast<unsigned>(o.num_cells) *
                              static_cast<unsigned>(o.num_bins);
  // For a 100 by 100 image, side 7 steps by 3 from centre 7 to 91, which is 29 centres each way
  // and 841 windows for that side alone.
  const dense_grid::WindowGrid grid = dense_grid::enumerate_windows(M, N, o.min_size, o.max_size);
  const long long n = grid.count;
  // Three int factors can exceed 64 bits, hence the 128-bit L. With the defaults L is 2*2*8 = 32,
  // so at most 67108863 windows pass.
  if (L > INT_MAX || n > INT_MAX || L * static_cast<unsigned long long>(n) > INT_MAX)
    throw tbx::Error("tooLarge",
                     tbx::format("the descriptor matrix (%s rows by %lld columns) is too "
                                 "large",
                                 tbx::decimal(L).c_str(), n));
  const int requested = outputs.requested();
  // This limit is the tighter one when L is below 3. n already fits an int, so 3 * n cannot
  // overflow a long long.
  if (requested >= 2 && 3 * n > INT_MAX)
    throw tbx::Error("tooLarge",
                     tbx::format("the window table (3 rows by %lld columns) is too large", n));

  // Every window's descriptor and table column is written (a descriptor is
  // cleared before its histogram), so the outputs need no fill beforehand.
  double* descriptors =
      outputs.create_unfilled(0, {static_cast<std::size_t>(L), static_cast<std::size_t>(n)});
  double* table =
      requested >= 2 ? outputs.create_unfilled(1, {3, static_cast<std::size_t>(n)}) : nullptr;

  dense_grid::Options d;
  d.num_cells = o.num_cells;
  d.num_bins = o.num_bins;
  d.orientation = o.skip_orientation == 0;
  d.cap = o.cap;
  d.magnitude_threshold = o.magnitude_threshold;
  d.angle_offset = o.angle_offset;
  d.constants = constants;
  // The capacity equals the grid's own count, so every window index lies below it and each window
  // is described. A null table leaves the positions unwritten.
  dense_grid::describe_windows(data, M, grid, static_cast<int>(n), d, descriptors, table, log);
}

}  // namespace imfeat
