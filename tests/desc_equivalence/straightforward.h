// The first, straightforward descriptor core and dense window pass (test
// reference only; see straightforward.cpp).
#ifndef TOOLBOX_TESTS_DESC_EQUIVALENCE_STRAIGHTFORWARD_H
#define TOOLBOX_TESTS_DESC_EQUIVALENCE_STRAIGHTFORWARD_H

#include "dense_grid.h"
#include "sift_func.h"
#include "toolbox_error.h"

namespace straightforward {

void build_sift_descriptor(const double* image, int cols, int rows, double* main_orientation,
                           int num_cells, int num_bins, double* descriptor, double cap,
                           double magnitude_threshold, double angle_offset, tbx::MessageLog& log,
                           const SiftConstants& k);

// Sequential, in enumeration order, one window copy at a time.
void describe_windows(const double* image, int rows, const dense_grid::WindowGrid& grid,
                      int capacity, const dense_grid::Options& options, double* descriptors,
                      double* table, tbx::MessageLog& log);

}  // namespace straightforward

#endif
