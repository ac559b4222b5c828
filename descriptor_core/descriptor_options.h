// Refusals shared by the gateways of the descriptor core: options that the
// core cannot compute with (a bin count that reaches a remainder by 0, a
// negative grid, a cap that makes 0/0 descriptors, an angle whose reduction
// would take unbounded steps).
#ifndef TOOLBOX_DESCRIPTOR_CORE_DESCRIPTOR_OPTIONS_H
#define TOOLBOX_DESCRIPTOR_CORE_DESCRIPTOR_OPTIONS_H

#include <cmath>

#include "sift_func.h"
#include "toolbox_error.h"

inline void check_descriptor_options(const char* /*command*/, int num_cells, int num_bins,
                                     double cap, double angle_offset) {
  if (num_cells < 0)
    throw tbx::Error("badArgument",
                     tbx::format("num_cells must not be negative (got %d)", num_cells));
  if (num_bins < 1)
    throw tbx::Error("badArgument", tbx::format("num_bins must be at least 1 (got %d)", num_bins));
  if (!(cap > 0)) throw tbx::Error("badArgument", "cap must be greater than 0");
  // The same bound (16 turns) in every build, whatever its own value of pi.
  const double max_offset = 32 * 3.141592653589793;
  if (!std::isfinite(angle_offset) || std::fabs(angle_offset) > max_offset)
    throw tbx::Error("badArgument", "angle_offset must be finite and at most 32*pi in magnitude");
}

#endif
