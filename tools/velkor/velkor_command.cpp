// Entry point of the patch descriptor command (velkor and brenvold): one
// descriptor column per patch.
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "descriptor_options.h"
#include "imfeat.h"
#include "option_checks.h"
#include "parallel.h"
#include "sift_func.h"

namespace imfeat {

namespace {

// Describes a list of patches, one output column per patch. Options are checked and the matrix is
// created first; the patches are then fetched one by one, and those accepted before the first
// refusal are described by run_ordered. The refusal is held back and thrown last, so a failure in
// an earlier patch takes precedence over it. The enum values index both the arguments and the rows
// of velkor_options(), so the two orders must match.
enum { kNumCells, kNumBins, kModuloPi, kSkipOrientation, kCap, kMagnitudeThreshold, kAngleOffset };

struct Options {
  int num_cells;
  int num_bins;
  int skip_orientation;
  double cap;
  double magnitude_threshold;
  double angle_offset;
};

// A view that does not own its data: the patch's memory must stay valid until run_ordered has
// returned.
struct Patch {
  const double* data;
  int rows, cols;
};

// Returns the raw double; the caller passes integer options through tbx::int_option, defaults
// included.
double option(const Arguments& a, std::size_t k) {
  return a.given(k) ? a.value(k) : velkor_options()[k].default_value;
}

// Checks patch n where the command looks at its dimensions, and describes it.
Patch fetch_patch(const char* command, const ArrayView& patch, int n) {
  // The index n is 0-based while the messages count from 1, so n = 0 is reported as patch 1.
  if (patch.missing)
    throw tbx::Error("badPatch", tbx::format("patch %d is missing (an empty cell element)", n + 1));
  if (patch.extents.size() != 2)
    throw tbx::Error("badDimensions", "SIFT DESC: Image should have  2 dimensions\n");
  if (!patch.real_full_double())
    throw tbx::Error("badPatch",
                     tbx::format("patch %d must be a real, full double matrix (it is %s)", n + 1,
                                 patch.describe().c_str()));
  Patch p;
  p.rows = tbx::checked_extent(patch.extents[0], command,
                               tbx::format("the row count of patch %d", n + 1));
  p.cols = tbx::checked_extent(patch.extents[1], command,
                               tbx::format("the column count of patch %d", n + 1));
  // The cast relies on the real_full_double check above; the values themselves are not looked at
  // until the patch is described.
  p.data = static_cast<const double*>(patch.data);
  return p;
}

}  // namespace

const std::vector<Option>& velkor_options() {
  static const std::vector<Option> table = {
      {"num_cells", true, 4},  {"num_bins", true, 8},           {"MODULO_PI", true, 1},
      {"skip_orientation", true, 0}, {"cap", true, 0.2},        {"magnitude_threshold", true, 0},
      {"angle_offset", true, 0}};
  return table;
}

void velkor(const char* command, const PatchList& patches, const Arguments& args,
            const SiftConstants& constants_in, Outputs& outputs, tbx::MessageLog& log,
            int* modulo_pi_store) {
  if (patches.missing)
    throw tbx::Error("noInput", "SIFT DESC: Expecting at least one parameter\n");
  if (outputs.requested() < 1)
    throw tbx::Error("noOutput", "SIFT DEC: Expecting at least one  output\n");

  // MODULO_PI is read first: a module keeps it even when a later check
  // refuses the call.
  SiftConstants constants = constants_in;
  // Without the argument, constants_in decides and the table's default of 1 is not applied.
  if (args.given(kModuloPi)) {
    constants.modulo_pi = tbx::int_option(args.value(kModuloPi), command, "MODULO_PI");
    if (modulo_pi_store) *modulo_pi_store = constants.modulo_pi;
  }
  Options o;
  o.num_cells = tbx::int_option(option(args, kNumCells), command, "num_cells");
  o.num_bins = tbx::int_option(option(args, kNumBins), command, "num_bins");
  o.skip_orientation =
      tbx::int_option(option(args, kSkipOrientation), command, "skip_orientation");
  o.cap = option(args, kCap);
  o.magnitude_threshold = option(args, kMagnitudeThreshold);
  o.angle_offset = option(args, kAngleOffset);
  check_descriptor_options(command, o.num_cells, o.num_bins, o.cap, o.angle_offset);

  const int N = tbx::checked_extent(patches.count, command, "the number of patches");
  // num_cells >= 0 and num_bins >= 1 here; their product may not fit 64 bits.
  const unsigned __int128 length = static_cast<unsigned __int128>(o.num_cells) *
                                   static_cast<unsigned>(o.num_cells) *
                                   static_cast<unsigned>(o.num_bins);
  // The first test bounds length to an int before it is multiplied by N. With the defaults length
  // is 4*4*8 = 128, so at most 16777215 patches pass.
  if (length > INT_MAX || length * static_cast<unsigned>(N) > INT_MAX)
    throw tbx::Error("tooLarge", tbx::format("the descriptor matrix (%s rows by %d columns) is too "
                                             "large",
                                             tbx::decimal(length).c_str(), N));
  const std::size_t L = static_cast<std::size_t>(length);

  // Each described patch clears its column before its histogram, and a call
  // that leaves a patch out fails: the matrix needs no fill beforehand.
  double* out = outputs.create_unfilled(0, {L, static_cast<std::size_t>(N)});
  // No later step writes to this row, so it comes from create and not from create_unfilled.
  if (outputs.requested() == 2) outputs.create(1, {1, static_cast<std::size_t>(N)});

  // Every patch is asked for first, in order; the first one refused ends the
  // call after the patches before it are described.
  std::vector<Patch> list;
  list.reserve(static_cast<std::size_t>(N));
  bool refused = false;
  // A placeholder that is thrown only after the catch below has replaced it.
  tbx::Error refusal("", "");
  std::size_t work = 0;
  for (int n = 0; n < N && !refused; ++n) {
    try {
      list.push_back(fetch_patch(command, patches.patch(static_cast<std::size_t>(n)), n));
      // Thrown after the fetch, so a malformed patch reports its own error first. With
      // skip_orientation at 0, which is the default, the first well-formed patch ends the loop and
      // nothing is described; an empty list never gets here.
      if (o.skip_orientation == 0)
        throw tbx::Error("orientationNotSupported", "Check Orientation code first");
      work += static_cast<std::size_t>(list.back().rows) *
              static_cast<std::size_t>(list.back().cols);
    } catch (const tbx::Error& e) {
      refused = true;
      refusal = e;
      // Drops the patch only if it was refused after being added. For n = 2, a failed fetch leaves
      // 2 entries and nothing is removed, while the orientation error leaves 3 and the last is
      // removed. Either way the list holds exactly the patches before the refused one.
      if (list.size() > static_cast<std::size_t>(n)) list.pop_back();
    }
  }

  // The total element count in work helps choose the number of workers. If this call throws, the
  // held refusal below is never reached.
  tbx::run_ordered(list.size(), tbx::worker_count(list.size(), work), log,
                   [&](std::size_t n, tbx::MessageLog& patch_log) {
                     const Patch& p = list[n];
                     const std::size_t count = static_cast<std::size_t>(p.rows) *
                                               static_cast<std::size_t>(p.cols);
                     // Values are checked here and not during the fetch, so a NaN in patch 1 is
                     // reported ahead of a wrong shape in patch 3.
                     for (std::size_t k = 0; k < count; ++k)
                       if (!std::isfinite(p.data[k]))
                         throw tbx::Error("badPatch",
                                          tbx::format("patch %d holds NaN or Inf values",
                                                      static_cast<int>(n) + 1));
                     // The column count goes before the row count. Each patch writes only its own
                     // L elements: with L = 128, n = 2 starts at element 256, so parallel patches
                     // do not overlap.
                     build_sift_descriptor(p.data, p.cols, p.rows, nullptr, o.num_cells,
                                           o.num_bins, out + n * L, o.cap, o.magnitude_threshold,
                                           o.angle_offset, patch_log, constants);
                   });
  if (refused) throw refusal;
}

}  // namespace imfeat
