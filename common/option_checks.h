// Checked conversions of option values and extents into the ints the tools
// compute with, shared by the command entry points. No host in them. The
// refusal texts name the option, not the command: the host puts the command
// in front of every error text (the command argument is kept for callers).
#ifndef TOOLBOX_COMMON_OPTION_CHECKS_H
#define TOOLBOX_COMMON_OPTION_CHECKS_H

#include <climits>
#include <cmath>
#include <cstddef>
#include <string>

#include "toolbox_error.h"

namespace tbx {

// An integer option: the double truncated toward zero. NaN, and values whose
// truncation does not fit a 32-bit int, are refused.
inline int int_option(double value, const char* /*command*/, const char* name) {
  double t = std::trunc(value);
  if (std::isnan(t) || t < static_cast<double>(INT_MIN) || t > static_cast<double>(INT_MAX))
    throw Error("badArgument",
                format("%s must be a number within the range of a 32-bit int", name));
  return static_cast<int>(t);
}

// An extent or count as an int; one that does not fit is refused.
inline int checked_extent(unsigned long long value, const char* /*command*/,
                          const std::string& what) {
  if (value > static_cast<unsigned long long>(INT_MAX))
    throw Error("tooLarge", format("%s is too large (more than %d)", what.c_str(), INT_MAX));
  return static_cast<int>(value);
}

// Decimal digits of a non-negative count that may not fit 64 bits, such as the
// product of three ints, for refusal messages.
inline std::string decimal(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

}  // namespace tbx

#endif
