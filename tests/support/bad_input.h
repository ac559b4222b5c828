// Random argument lists of every kind a user can pass, thrown at a module: each
// call must either succeed or end with a host error, never let a C++ exception
// escape, never crash (the sanitizer build runs the same sweep), and leave no
// host memory behind.
#ifndef TOOLBOX_TESTS_BAD_INPUT_H
#define TOOLBOX_TESTS_BAD_INPUT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mex_host.h"

namespace testing_support {

// One random argument: scalars of awkward values, matrices of several classes
// and shapes, cells, strings, empties.
inline mexhost::Array random_argument(std::mt19937& gen, std::size_t max_side = 24) {
  const double awkward[] = {0,    1,     -1,   2,     7,    0.5,  -0.5, 41,
                            1e10, -1e10, 3e9,  -3e9,  1e300, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 2147483647.0, -2147483648.0};
  std::uniform_int_distribution<int> kind(0, 11);
  std::uniform_int_distribution<std::size_t> side(0, max_side);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof awkward / sizeof awkward[0] - 1);
  std::uniform_real_distribution<double> unit(0, 1);
  auto values = [&](std::size_t n, bool with_awkward) {
    std::vector<double> v(n);
    for (double& x : v) x = with_awkward && unit(gen) < 0.05 ? awkward[pick(gen)] : unit(gen);
    return v;
  };
  switch (kind(gen)) {
    case 0:
    case 1:
    case 2:
      return mexhost::make_scalar(awkward[pick(gen)]);
    case 3: {
      std::size_t m = side(gen), n = side(gen);
      return mexhost::make_double(m, n, values(m * n, false));
    }
    case 4: {
      std::size_t m = side(gen), n = side(gen);
      return mexhost::make_double(m, n, values(m * n, true));
    }
    case 5: {
      std::vector<std::size_t> d{side(gen), side(gen), 1 + side(gen) % 4};
      return mexhost::make_double_nd(d, values(d[0] * d[1] * d[2], false));
    }
    case 6: {
      std::vector<std::size_t> d{side(gen), side(gen), 1 + side(gen) % 4};
      std::vector<std::uint8_t> v(d[0] * d[1] * d[2]);
      for (auto& x : v) x = static_cast<std::uint8_t>(gen() % 256);
      return mexhost::make_uint8(d, v);
    }
    case 7: {
      std::size_t n = side(gen) % 4;
      std::vector<mexhost::Array> elems;
      for (std::size_t k = 0; k < n; ++k)
        elems.push_back(unit(gen) < 0.2 ? mexhost::Array() : random_argument(gen, max_side));
      return mexhost::make_cell({1, n}, std::move(elems));
    }
    case 8:
      return mexhost::make_string(unit(gen) < 0.5 ? "" : "abc");
    case 9:
      return mexhost::make_complex(side(gen) % 5, side(gen) % 5, {1, 2}, {3, 4});
    case 10:
      return mexhost::make_sparse(side(gen), side(gen));
    default:
      return mexhost::make_numeric({side(gen) % 6, side(gen) % 6},
                                   unit(gen) < 0.5 ? mxSINGLE_CLASS : mxINT32_CLASS);
  }
}

// `calls` random calls of the module, with nrhs up to max_args (the leading
// arguments taken from `base` where it has them, to reach deeper paths) and
// nlhs from 0 to 3. Host memory is capped so that huge requests fail as they
// would on an exhausted host.
inline void sweep_bad_inputs(mexhost::Module& module, std::uint32_t seed, int calls, int max_args,
                             const std::vector<const mxArray*>& base = {}) {
  std::mt19937 gen(seed);
  std::size_t before = mexhost::bytes_in_use();
  for (int k = 0; k < calls; ++k) {
    int nrhs = static_cast<int>(gen() % static_cast<unsigned>(max_args + 1));
    int nlhs = static_cast<int>(gen() % 4);
    std::vector<mexhost::Array> owned;
    std::vector<const mxArray*> in;
    for (int a = 0; a < nrhs; ++a) {
      bool keep_base = a < static_cast<int>(base.size()) && gen() % 3 != 0;
      if (keep_base) {
        in.push_back(base[static_cast<std::size_t>(a)]);
      } else {
        owned.push_back(random_argument(gen));
        in.push_back(owned.back().get());
      }
    }
    mexhost::CallResult r = [&] {
      mexhost::ScopedMemoryLimit limit(mexhost::bytes_in_use() + (256u << 20));
      return module.call(nlhs, in);
    }();
    ASSERT_FALSE(r.exception_escaped) << "call " << k << ": " << r.error_text;
    if (r.failed) {
      EXPECT_FALSE(r.error_text.empty()) << "call " << k;
    }
  }
  EXPECT_EQ(mexhost::bytes_in_use(), before);
}

}  // namespace testing_support

#endif
