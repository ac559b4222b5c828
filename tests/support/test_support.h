// Helpers shared by the C++ tests that call modules through the test host.
#ifndef TOOLBOX_TESTS_TEST_SUPPORT_H
#define TOOLBOX_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "mex_host.h"

namespace testing_support {

using mexhost::Array;

// Raw pointers of a list of arrays, for Module::call.
inline std::vector<const mxArray*> args(std::initializer_list<const Array*> list) {
  std::vector<const mxArray*> out;
  for (const Array* a : list) out.push_back(a->get());
  return out;
}

inline std::vector<const mxArray*> args(const std::vector<Array>& list) {
  std::vector<const mxArray*> out;
  for (const Array& a : list) out.push_back(a.get());
  return out;
}

// Scalars, one argument each.
inline std::vector<Array> scalars(std::initializer_list<double> values) {
  std::vector<Array> out;
  for (double v : values) out.push_back(mexhost::make_scalar(v));
  return out;
}

inline std::vector<double> random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

inline Array random_matrix(std::size_t rows, std::size_t cols, std::uint32_t seed) {
  return mexhost::make_double(rows, cols, random_values(rows * cols, seed));
}

}  // namespace testing_support

#endif
