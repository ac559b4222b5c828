// Turns fuzzer input bytes into an argument list for one command.
//
// The bytes are read as decisions: how many inputs and outputs, and for every
// argument whether it takes the form the command expects at that position (an
// image of a capped size, an option scalar) or any other form a user could
// pass (another class, an empty, a cell, a complex or sparse array, a matrix
// where a scalar belongs). Option values favour the values where code tends
// to break: 0, +-1, NaN, +-Inf, huge and tiny magnitudes, the 32-bit int
// limits, half-integers and each bound the command documents, with its
// neighbours. So most inputs pass the checks and reach the computing code.
// Missing bytes read as 0, so every byte string decodes.
#ifndef TOOLBOX_TESTS_FUZZ_FUZZ_ARGS_H
#define TOOLBOX_TESTS_FUZZ_FUZZ_ARGS_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mex_host.h"

namespace fuzz_args {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::uint8_t byte() { return pos_ < n_ ? p_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
  double raw_double() {
    std::uint64_t bits = u32() | static_cast<std::uint64_t>(u32()) << 32;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // 0 .. n-1
  unsigned below(unsigned n) { return n <= 256 ? byte() % n : u16() % n; }
  bool chance(unsigned percent) { return byte() % 100 < percent; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// A small deterministic generator for image contents, seeded from the input.
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s >> 33);
  }
  double unit() { return next() / 2147483648.0; }
};

enum class Role {
  DoubleImage,  // a real double matrix (drimmel, tamrisk)
  Patches,      // a real double matrix or a cell of them (velkor, brenvold)
  Uint8Image,   // a uint8 matrix or M-by-N-by-2/3 array (Quorvane)
  Option,       // a scalar option
};

// One argument position of a command.
struct ArgSpec {
  Role role;
  std::vector<double> usual;   // the values a user passes there
  std::vector<double> bounds;  // documented bounds: each is tried with its neighbours
};

struct Profile {
  const char* command;        // the command name in its error identifiers
  std::vector<ArgSpec> args;  // positions 1, 2, ... as documented
  std::vector<int> arities;   // input counts a user passes most often
  int max_side;               // cap on image rows and columns
};

inline const std::vector<double>& special_values() {
  static const std::vector<double> v = {
      0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 1.5, 2.5, -1.5, 3.5,
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), 1e300, -1e300, DBL_MAX, -DBL_MAX, 1e-300,
      DBL_MIN, 4.9406564584124654e-324, -4.9406564584124654e-324, 2147483647.0, -2147483648.0,
      2147483648.0, -2147483649.0, 2147483647.5, -2147483648.5, 4294967296.0, 9.3e18, -9.3e18,
      1e10, -1e10, 3e9, FLT_MAX, 255.0, 256.0, 65535.0, 1e-7, 0.9999999999999999};
  return v;
}

// A value for an option: usual ones, special ones, bounds with their
// neighbours, small integers and half-integers, a scaled value, any double.
inline double option_value(Reader& in, const ArgSpec& want) {
  const unsigned kind = in.byte();
  if (kind < 90 && !want.usual.empty()) return want.usual[in.below(want.usual.size())];
  if (kind < 140) return special_values()[in.below(special_values().size())];
  if (kind < 180 && !want.bounds.empty()) {
    const double b = want.bounds[in.below(want.bounds.size())];
    switch (in.below(5)) {
      case 0: return b;
      case 1: return std::nextafter(b, -INFINITY);
      case 2: return std::nextafter(b, INFINITY);
      case 3: return b - 1;
      default: return b + 1;
    }
  }
  if (kind < 215) return static_cast<double>(static_cast<int>(in.byte()) - 32) / (in.chance(25) ? 2 : 1);
  if (kind < 240) return in.u16() / 256.0;
  return in.raw_double();
}

inline mxClassID numeric_class(Reader& in) {
  static const mxClassID classes[] = {mxSINGLE_CLASS, mxINT8_CLASS,   mxUINT8_CLASS,
                                      mxINT16_CLASS,  mxUINT16_CLASS, mxINT32_CLASS,
                                      mxUINT32_CLASS, mxINT64_CLASS,  mxUINT64_CLASS};
  return classes[in.below(sizeof classes / sizeof classes[0])];
}

// Stores v into element k of a numeric array of any class (converted as a
// host would on assignment, saturating; NaN becomes 0 in the integer classes).
inline void store(mxArray* a, std::size_t k, double v) {
  void* d = mxGetData(a);
  auto sat = [&](double lo, double hi) { return std::isnan(v) ? 0.0 : v < lo ? lo : v > hi ? hi : std::round(v); };
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: static_cast<double*>(d)[k] = v; break;
    case mxSINGLE_CLASS: static_cast<float*>(d)[k] = static_cast<float>(v); break;
    case mxINT8_CLASS: static_cast<std::int8_t*>(d)[k] = static_cast<std::int8_t>(sat(-128, 127)); break;
    case mxUINT8_CLASS: static_cast<std::uint8_t*>(d)[k] = static_cast<std::uint8_t>(sat(0, 255)); break;
    case mxINT16_CLASS: static_cast<std::int16_t*>(d)[k] = static_cast<std::int16_t>(sat(-32768, 32767)); break;
    case mxUINT16_CLASS: static_cast<std::uint16_t*>(d)[k] = static_cast<std::uint16_t>(sat(0, 65535)); break;
    case mxINT32_CLASS: static_cast<std::int32_t*>(d)[k] = static_cast<std::int32_t>(sat(-2147483648.0, 2147483647.0)); break;
    case mxUINT32_CLASS: static_cast<std::uint32_t*>(d)[k] = static_cast<std::uint32_t>(sat(0, 4294967295.0)); break;
    case mxINT64_CLASS: static_cast<std::int64_t*>(d)[k] = static_cast<std::int64_t>(sat(-9.2e18, 9.2e18)); break;
    case mxUINT64_CLASS: static_cast<std::uint64_t*>(d)[k] = static_cast<std::uint64_t>(sat(0, 1.8e19)); break;
    default: break;
  }
}

// An image side: mostly small, sometimes 0, 1 or up to the cap.
inline std::size_t side(Reader& in, int max_side) {
  const unsigned k = in.byte();
  if (k < 16) return k % 3;  // 0, 1, 2
  if (k < 128) return 3 + k % 14;
  return static_cast<std::size_t>(k) % static_cast<std::size_t>(max_side + 1);
}

// Contents of a real image: a pattern from a seed, with a few elements set to
// chosen values. Doubles lie mostly in 0..1; uint8 values are below `levels`.
inline void fill_image(Reader& in, mxArray* a, unsigned levels) {
  const std::size_t n = mxGetNumberOfElements(a);
  if (n == 0) return;
  Lcg g{in.u32()};
  const unsigned pattern = in.below(6);
  const std::size_t rows = mxGetM(a) ? mxGetM(a) : 1;
  const bool integral = !mxIsDouble(a) && !mxIsSingle(a);
  const double scale = integral ? static_cast<double>(levels == 0 ? 1 : levels) : 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double r = static_cast<double>(k % rows), c = static_cast<double>(k / rows);
    double v;
    switch (pattern) {
      case 0: v = 0.5; break;                                            // constant
      case 1: v = g.unit(); break;                                       // noise
      case 2: v = std::fmod((r + 2 * c) / 16.0, 1.0); break;             // ramps
      case 3: v = ((static_cast<int>(r) / 3 + static_cast<int>(c) / 3) % 2) ? 1.0 : 0.0; break;  // checks
      case 4: v = std::exp(-((r - 8) * (r - 8) + (c - 8) * (c - 8)) / 18.0); break;  // a blob
      default: v = std::floor(g.unit() * 4) / 4; break;                  // few levels
    }
    if (integral) v = std::floor(v * (scale - 1) + 0.5);
    store(a, k, v);
  }
  const unsigned overrides = in.below(4) == 0 ? in.below(8) : 0;
  for (unsigned o = 0; o < overrides; ++o) {
    const std::size_t k = in.u16() % n;
    const double v = in.chance(50) ? special_values()[in.below(special_values().size())]
                                   : in.byte() / (integral ? 1.0 : 255.0);
    store(a, k, v);
  }
}

mexhost::Array any_argument(Reader& in, int depth);

inline mexhost::Array double_image(Reader& in, int max_side) {
  std::size_t m = side(in, max_side), n = side(in, max_side);
  std::vector<std::size_t> dims{m, n};
  if (in.below(8) == 0) dims.push_back(1 + in.below(3));
  mexhost::Array a = mexhost::make_double_nd(dims);
  fill_image(in, a.get(), 0);
  return a;
}

inline mexhost::Array uint8_image(Reader& in, int max_side) {
  std::size_t m = side(in, max_side), n = side(in, max_side);
  std::vector<std::size_t> dims{m, n};
  const unsigned shape = in.below(8);
  if (shape == 5) dims.push_back(2);
  if (shape >= 6) dims.push_back(3);
  mexhost::Array a = mexhost::make_uint8(dims);
  static const unsigned levels[] = {2, 4, 8, 16, 32, 64, 255, 256};
  fill_image(in, a.get(), levels[in.below(8)]);
  return a;
}

// Any argument a user could pass, of any class and shape.
inline mexhost::Array any_argument(Reader& in, int depth) {
  switch (in.below(10)) {
    case 0: return mexhost::make_scalar(special_values()[in.below(special_values().size())]);
    case 1: {
      mexhost::Array a = mexhost::make_numeric({1 + in.below(3), 1 + in.below(3)}, numeric_class(in));
      for (std::size_t k = 0; k < mxGetNumberOfElements(a.get()); ++k)
        store(a.get(), k, special_values()[in.below(special_values().size())]);
      return a;
    }
    case 2: return mexhost::make_double(in.below(3), in.below(3) * in.below(2));  // empties
    case 3: return mexhost::make_string(in.chance(50) ? "" : "abc");
    case 4: return mexhost::make_complex(1 + in.below(2), 1 + in.below(2), {0.5, 1}, {1, 0});
    case 5: return mexhost::make_sparse(in.below(4), in.below(4));
    case 6: {
      if (depth > 1) return mexhost::make_double(0, 0);
      std::vector<mexhost::Array> elems;
      const unsigned n = in.below(4);
      for (unsigned k = 0; k < n; ++k)
        elems.push_back(in.chance(20) ? mexhost::Array() : any_argument(in, depth + 1));
      return mexhost::make_cell({1, n}, std::move(elems));
    }
    case 7: {
      mxArray* a = mxCreateLogicalScalar(in.chance(50));
      return mexhost::Array(a);
    }
    case 8: return double_image(in, 12);
    default: return uint8_image(in, 12);
  }
}

inline mexhost::Array patches(Reader& in, int max_side) {
  if (in.below(3) != 0) return double_image(in, max_side);
  std::vector<mexhost::Array> elems;
  const unsigned n = in.below(6);
  for (unsigned k = 0; k < n; ++k) {
    const unsigned kind = in.below(10);
    elems.push_back(kind == 0 ? mexhost::Array()
                    : kind == 1 ? any_argument(in, 1)
                                : double_image(in, max_side));
  }
  std::vector<std::size_t> dims{1, n};
  if (n == 4 && in.chance(50)) dims = {2, 2};
  return mexhost::make_cell(dims, std::move(elems));
}

// An option scalar: mostly a double 1-by-1, sometimes another class holding the
// same value, or a row whose first element is the value.
inline mexhost::Array option(Reader& in, const ArgSpec& want) {
  const double v = option_value(in, want);
  const unsigned form = in.below(16);
  if (form < 12) return mexhost::make_scalar(v);
  if (form == 12) {
    mexhost::Array a = mexhost::make_numeric({1, 1}, numeric_class(in));
    store(a.get(), 0, v);
    return a;
  }
  if (form == 13) return mexhost::make_double(1, 1 + in.below(3), {v, 1, 2});
  return any_argument(in, 0);
}

struct Call {
  int nlhs = 1;
  std::vector<mexhost::Array> inputs;
  std::vector<const mxArray*> pointers() const {
    std::vector<const mxArray*> p;
    for (const mexhost::Array& a : inputs) p.push_back(a.get());
    return p;
  }
};

// A one-line account of an argument, for reading findings.
inline std::string describe(const mxArray* a) {
  std::string d = mxGetClassName(a);
  if (mxIsComplex(a)) d = "complex " + d;
  if (mxIsSparse(a)) d = "sparse " + d;
  d += " ";
  for (std::size_t k = 0; k < mxGetNumberOfDimensions(a); ++k)
    d += (k ? "x" : "") + std::to_string(mxGetDimensions(a)[k]);
  if (mxIsCell(a)) {
    d += " {";
    for (std::size_t k = 0; k < mxGetNumberOfElements(a); ++k)
      d += (k ? ", " : "") + (mxGetCell(a, k) ? describe(mxGetCell(a, k)) : std::string("[]"));
    d += "}";
  } else if (!mxIsSparse(a) && mxGetNumberOfElements(a) > 0 && !mxIsChar(a)) {
    char v[64];
    std::snprintf(v, sizeof v, " = %.17g", mxGetScalar(a));
    d += mxGetNumberOfElements(a) == 1 ? v : std::string(" first") + v;
  }
  return d;
}

inline Call decode(const std::uint8_t* data, std::size_t size, const Profile& profile) {
  Reader in(data, size);
  Call call;
  const unsigned counts = in.byte();
  int nrhs = counts % 4 != 0 ? profile.arities[(counts / 4) % profile.arities.size()]
                             : static_cast<int>((counts / 4) % 13);
  call.nlhs = static_cast<int>(in.byte() % 5);
  for (int k = 0; k < nrhs; ++k) {
    const bool documented = k < static_cast<int>(profile.args.size());
    if (!documented || in.below(16) == 0) {
      call.inputs.push_back(any_argument(in, 0));
      continue;
    }
    const ArgSpec& want = profile.args[static_cast<std::size_t>(k)];
    switch (want.role) {
      case Role::DoubleImage: call.inputs.push_back(double_image(in, profile.max_side)); break;
      case Role::Patches: call.inputs.push_back(patches(in, profile.max_side)); break;
      case Role::Uint8Image: call.inputs.push_back(uint8_image(in, profile.max_side)); break;
      case Role::Option: call.inputs.push_back(option(in, want)); break;
    }
  }
  return call;
}

}  // namespace fuzz_args

#endif
