// Gateway of the patch descriptor command: one descriptor column per patch.
//
// Built twice from this source: as velkor and as brenvold (VELKOR_COMMAND names
// the command; the descriptor core gets each build's own constants).
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "descriptor_options.h"
#include "gateway.h"
#include "parallel.h"
#include "sift_func.h"

#ifndef VELKOR_COMMAND
#define VELKOR_COMMAND "velkor"
#endif

namespace {

const char* const kCommand = VELKOR_COMMAND;

struct Options {
  int num_cells = 4;
  int num_bins = 8;
  int skip_orientation = 0;
  double cap = 0.2;
  double magnitude_threshold = 0;
  double angle_offset = 0;
};

struct Patch {
  const double* data;
  int rows, cols;
};

const char* const kOptionNames[] = {"patches", "num_cells", "num_bins", "MODULO_PI",
                                    "skip_orientation", "cap", "magnitude_threshold",
                                    "angle_offset"};

double scalar_arg(int nrhs, const mxArray* prhs[], int position, double fallback) {
  return nrhs >= position
             ? tbx::scalar_value(prhs[position - 1], kCommand, kOptionNames[position - 1])
             : fallback;
}

Options read_options(int nrhs, const mxArray* prhs[]) {
  Options o;
  // Argument 4 goes into MODULO_PI first: it stays set even when a later
  // check refuses the call.
  if (nrhs >= 4) MODULO_PI = tbx::int_option(scalar_arg(nrhs, prhs, 4, 0), kCommand, "MODULO_PI");
  o.num_cells = tbx::int_option(scalar_arg(nrhs, prhs, 2, 4), kCommand, "num_cells");
  o.num_bins = tbx::int_option(scalar_arg(nrhs, prhs, 3, 8), kCommand, "num_bins");
  o.skip_orientation = tbx::int_option(scalar_arg(nrhs, prhs, 5, 0), kCommand, "skip_orientation");
  o.cap = scalar_arg(nrhs, prhs, 6, 0.2);
  o.magnitude_threshold = scalar_arg(nrhs, prhs, 7, 0);
  o.angle_offset = scalar_arg(nrhs, prhs, 8, 0);

  check_descriptor_options(kCommand, o.num_cells, o.num_bins, o.cap, o.angle_offset);
  return o;
}

// Checks patch n where the gateway looks at its dimensions, and describes it.
Patch fetch_patch(const mxArray* patch, int n) {
  if (!patch)
    throw tbx::Error("badPatch", tbx::format("%s: patch %d is missing (an empty cell element)",
                                             kCommand, n + 1));
  if (mxGetNumberOfDimensions(patch) != 2)
    throw tbx::Error("badDimensions", "SIFT DESC: Image should have  2 dimensions\n");
  if (!tbx::is_real_full_double(patch))
    throw tbx::Error("badPatch",
                     tbx::format("%s: patch %d must be a real, full double matrix (it is %s)",
                                 kCommand, n + 1, tbx::describe_class(patch).c_str()));
  const mwSize* dims = mxGetDimensions(patch);
  Patch p;
  p.rows = tbx::checked_extent(dims[0], kCommand, tbx::format("the row count of patch %d", n + 1));
  p.cols =
      tbx::checked_extent(dims[1], kCommand, tbx::format("the column count of patch %d", n + 1));
  p.data = mxGetPr(patch);
  return p;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  tbx::run_gateway(kCommand, [&](tbx::MessageLog& log) {
    if (nrhs < 1)
      throw tbx::Error("noInput", "SIFT DESC: Expecting at least one parameter\n");
    if (nlhs < 1) throw tbx::Error("noOutput", "SIFT DEC: Expecting at least one  output\n");
    const Options o = read_options(nrhs, prhs);

    const mxArray* arg = prhs[0];
    const bool is_cell = mxIsCell(arg);
    const int N = is_cell ? tbx::checked_extent(mxGetNumberOfElements(arg), kCommand,
                                                "the number of patches")
                          : 1;
    // num_cells >= 0 and num_bins >= 1 here; their product may not fit 64 bits.
    const unsigned __int128 length = static_cast<unsigned __int128>(o.num_cells) *
                                     static_cast<unsigned>(o.num_cells) *
                                     static_cast<unsigned>(o.num_bins);
    if (length > INT_MAX || length * static_cast<unsigned>(N) > INT_MAX)
      throw tbx::Error("tooLarge",
                       tbx::format("%s: the descriptor matrix (%s rows by %d columns) is too "
                                   "large",
                                   kCommand, tbx::decimal(length).c_str(), N));
    const long long L = static_cast<long long>(length);

    if (plhs[0]) throw tbx::Error("outputSlotSet", "OUTPUT ARRAYS SHOULD BE NULL");
    plhs[0] = mxCreateDoubleMatrix(static_cast<mwSize>(L), static_cast<mwSize>(N), mxREAL);
    if (nlhs == 2) {
      if (plhs[1]) throw tbx::Error("outputSlotSet", "OUTPUT ARRAYS SHOULD BE NULL");
      plhs[1] = mxCreateDoubleMatrix(1, static_cast<mwSize>(N), mxREAL);
    }
    double* out = mxGetPr(plhs[0]);
    const SiftConstants constants = module_constants();

    // The host is asked for every patch first, in order; the first patch it
    // refuses ends the call after the patches before it are described.
    std::vector<Patch> patches;
    patches.reserve(static_cast<std::size_t>(N));
    bool refused = false;
    tbx::Error refusal("", "");
    std::size_t work = 0;
    for (int n = 0; n < N && !refused; ++n) {
      try {
        patches.push_back(fetch_patch(is_cell ? mxGetCell(arg, static_cast<mwIndex>(n)) : arg, n));
        if (o.skip_orientation == 0)
          throw tbx::Error("orientationNotSupported", "Check Orientation code first");
        work += static_cast<std::size_t>(patches.back().rows) *
                static_cast<std::size_t>(patches.back().cols);
      } catch (const tbx::Error& e) {
        refused = true;
        refusal = e;
        if (patches.size() > static_cast<std::size_t>(n)) patches.pop_back();
      }
    }

    tbx::run_ordered(patches.size(), tbx::worker_count(patches.size(), work), log,
                     [&](std::size_t n, tbx::MessageLog& patch_log) {
                       const Patch& p = patches[n];
                       const std::size_t count = static_cast<std::size_t>(p.rows) *
                                                 static_cast<std::size_t>(p.cols);
                       for (std::size_t k = 0; k < count; ++k)
                         if (!std::isfinite(p.data[k]))
                           throw tbx::Error(
                               "badPatch",
                               tbx::format("%s: patch %d holds NaN or Inf values", kCommand,
                                           static_cast<int>(n) + 1));
                       build_sift_descriptor(p.data, p.cols, p.rows, nullptr, o.num_cells,
                                             o.num_bins, out + n * static_cast<std::size_t>(L),
                                             o.cap, o.magnitude_threshold, o.angle_offset,
                                             patch_log, constants);
                     });
    if (refused) throw refusal;
  });
}
