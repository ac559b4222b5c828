// The argument positions of every command, with the values users pass there
// and the bounds each command documents, for the fuzz targets.
#ifndef TOOLBOX_TESTS_FUZZ_PROFILES_H
#define TOOLBOX_TESTS_FUZZ_PROFILES_H

#include <cfloat>
#include <cmath>
#include <string>

#include "fuzz_args.h"

namespace fuzz_args {

// Supplies the tables that steer the decoder towards plausible calls: profile_for picks one by
// module name, the fuzz target keeps it in a static, and decode consults it for every input. The
// order of args is the order of the inputs, and inputs past its end become arbitrary arguments.
// The arity list must not be empty, because decode takes an index modulo its size. The command
// string is also the prefix checked on error identifiers.
inline Profile descriptor_profile(const char* command) {
  const double pi = 3.141592653589793;
  // Values are drawn by index, so repeats act as weights: skip_orientation gets 1 in about three
  // of five usual draws.
  return {command,
          {{Role::Patches, {}, {}},
           {Role::Option, {4, 2, 1, 0, 3, 5}, {0, 46340, 46341}},                   // num_cells
           {Role::Option, {8, 4, 1, 2, 12, 36}, {1, 2147483647}},                   // num_bins
           {Role::Option, {1, 0, 2, -1}, {}},                                       // MODULO_PI
           {Role::Option, {1, 1, 1, 0, 2}, {}},                                     // skip_orientation
           {Role::Option, {0.2, 0.1, 1, 0.5, 1e-9}, {0}},                           // cap
           {Role::Option, {0, 0.01, 0.1, 1, -1}, {}},                               // magnitude_threshold
           {Role::Option, {0, pi, -pi, 1, 2 * pi, 3.14159265358979}, {32 * pi, -32 * pi}}},  // angle_offset
          {5, 5, 5, 6, 7, 8, 8, 1, 2, 3, 4},
          32};
}

inline Profile tamrisk_profile() {
  const double pi = 3.141592653589793;
  // With empty bounds, option_value falls through to small integers and half-integers. Otherwise a
  // bound is also tried with its neighbours, so -2147483648 for max_size can become -2147483649,
  // outside the 32-bit range.
  return {"tamrisk",
          {{Role::DoubleImage, {}, {}},
           {Role::Option, {7, 9, 5, 11, 3, 8}, {7, 2147483647}},                    // min_size
           {Role::Option, {41, 9, 15, 13, 21, 7}, {7, -2147483648.0}},              // max_size
           {Role::Option, {2, 4, 1, 0, 3}, {0, 46340}},                             // num_cells
           {Role::Option, {8, 4, 1, 16}, {1}},                                      // num_bins
           {Role::Option, {0, 1}, {}},                                              // MODULO_PI
           {Role::Option, {1, 0}, {}},                                              // skip_orientation
           {Role::Option, {0.4, 0.2, 1}, {0}},                                      // cap
           {Role::Option, {0.015625, 0, 0.1, 1}, {}},                               // magnitude_threshold
           {Role::Option, {0, pi, -pi}, {32 * pi, -32 * pi}}},                      // angle_offset
          {10, 10, 7, 7, 1, 3, 5, 6, 8, 9, 2, 4},
          40};
}

inline Profile quorvane_profile() {
  // Arity 7 is one more than the six positions described, so the seventh input is arbitrary.
  return {"Quorvane",
          {{Role::Uint8Image, {}, {}},
           {Role::Option, {1, 2, 3, 1}, {1}},                                       // start
           {Role::Option, {4, 5, 6, 8, 10, 3, 2}, {2}},                             // stop
           {Role::Option, {16, 8, 32, 64, 256, 0, 0, 2, 255},                       // bins
            {0, 1, 256, 1290, 1291, 46340, 46341, 2147483647}},
           {Role::Option, {1, 0.5, 2, 5, 10}, {0, 2147483648.0 / 3}},               // sigma
           {Role::Option, {0, 1, 0, 2}, {}}},                                       // antialias
          {6, 6, 6, 5, 7},
          32};
}

inline Profile drimmel_profile() {
  // Six of the eight arity slots give 8 inputs, the only count for which affordable estimates this
  // command's cost. An s0 just above 10000 counts there as refused and so is still called.
  return {"drimmel",
          {{Role::DoubleImage, {}, {}},
           {Role::Option, {1, 1.5, 2, 0.5, 3}, {10000}},                            // s0
           {Role::Option, {1.2, 1.4, 2, 1, 0.5}, {10000}},                          // s_k
           {Role::Option, {3, 4, 5, 1, 2, 0, 6}, {0}},                              // n_levels
           {Role::Option, {0.7, 1, 0.5, 2}, {}},                                    // s_ratio
           {Role::Option, {0, 1e-3, 10, 100, -1}, {}},                              // threshold1
           {Role::Option, {0, 1e-3, 10}, {}},                                       // threshold2
           {Role::Option, {0, 1, 0, 1, 2, -1}, {0, 1}}},                            // ip_type
          {8, 8, 8, 8, 8, 8, 7, 9},
          40};
}

inline Profile profile_for(const std::string& target) {
  // Profile stores a bare pointer, so literals are passed, not target.c_str(): target may be a
  // temporary, while the fuzz target keeps the profile for the whole run.
  if (target == "velkor" || target == "brenvold") return descriptor_profile(target == "velkor" ? "velkor" : "brenvold");
  if (target == "tamrisk") return tamrisk_profile();
  if (target == "Quorvane") return quorvane_profile();
  // Any unrecognised name also ends up here.
  return drimmel_profile();  // drimmel and its Windows build
}

}  // namespace fuzz_args

#endif
