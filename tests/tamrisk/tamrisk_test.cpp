// The dense grid command through the test host: the window enumeration and its
// size adjustments, both outputs, MODULO_PI across calls, the messages and
// errors of a sequential run, and the refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bad_input.h"
#include "mex_host.h"
#include "sift_func.h"
#include "test_support.h"

using namespace testing_support;
using mexhost::CallResult;
using mexhost::make_scalar;

namespace {

// The edge test uses 32 * kPi as the largest accepted angle_offset, so this must stay the double
// nearest to pi; a rounder value could land on the wrong side of the limit.
const double kPi = 3.141592653589793;
const std::string kZeroNorm = "CapAndNormalizeFV cannot normalize with norm = 0.0\n";

// Loaded at the first call and then shared by the tests, so the MODULO_PI stored by one call is
// still there in the next test that leaves argument 6 out.
mexhost::Module& tamrisk() {
  static mexhost::Module m(mexhost::module_path("tamrisk"));
  return m;
}

// Sends the image and only the options listed, so a shorter list exercises the command's own
// defaults. A bare {} picks this overload, not the Settings one, and passes the image alone. opts
// owns the scalars while in holds plain pointers, so opts has to live until the call returns.
CallResult run(mexhost::Module& m, int nlhs, const Array& image,
               std::initializer_list<double> options) {
  std::vector<Array> opts = scalars(options);
  std::vector<const mxArray*> in{image.get()};
  for (const Array& a : opts) in.push_back(a.get());
  return m.call(nlhs, in);
}

// The defaults repeat those of the command: the first test compares a call without options against
// a default Settings. skip = 1 means that no orientation is computed.
struct Settings {
  int min_size = 7, max_size = 41, num_cells = 2, num_bins = 8, modulo = 0, skip = 1;
  double cap = 0.4, threshold = 0.015625, offset = 0;
  // The order is the argument order after the image: min_size is argument 2, modulo argument 6,
  // offset argument 10. Reordering this list would silently send values to the wrong option.
  std::vector<double> args() const {
    return {double(min_size), double(max_size), double(num_cells), double(num_bins),
            double(modulo),   double(skip),     cap,               threshold,
            offset};
  }
};

// Sends all nine options explicitly, so the result depends neither on the command's defaults nor
// on a MODULO_PI kept from an earlier call.
CallResult run(mexhost::Module& m, int nlhs, const Array& image, const Settings& s) {
  std::vector<Array> opts;
  for (double v : s.args()) opts.push_back(make_scalar(v));
  std::vector<const mxArray*> in{image.get()};
  for (const Array& a : opts) in.push_back(a.get());
  return m.call(nlhs, in);
}

// What a call computes, worked out here window by window in the order of the
// enumeration with the core of this test binary, on one thread: sides min,
// min+2, ... up to max, column centres s, s+h, ... up to N-s, row centres s,
// s+h, ... up to M-s. The sizes given are the adjusted ones.
struct Expected {
  // Both are filled column after column, as the output matrices are stored: L values per window in
  // D, three in P.
  std::vector<double> D, P;
  std::string console;
  std::vector<std::string> warnings;
  std::string error;
};

// The image is column-major with M rows and N columns. The sizes are used as given, so min_size
// must already be odd and at least 7. On an error the messages logged up to then are kept, which
// is what a failing call is compared with.
Expected sequential(const std::vector<double>& image, int M, int N, const Settings& s) {
  Expected e;
  // The core linked into this binary reads a global of its own, separate from the one in the
  // loaded module, so it is set anew for each expected result.
  MODULO_PI = s.modulo;
  const int L = s.num_cells * s.num_cells * s.num_bins;
  tbx::MessageLog log;
  double orientation = 0;
  try {
    // For side 7, h is 3: with N = 30 the zero-based column centres are 7, 10, ... 22, six in all,
    // and with M = 20 the row centres are 7, 10, 13. A side with no room, such as 11 for M = 20
    // (11 > 9), adds nothing.
    for (int side = s.min_size; side <= s.max_size; side += 2) {
      const int h = (side - 1) / 2;
      for (int c = side; c <= N - side; c += h) {
        for (int r = side; r <= M - side; r += h) {
          std::vector<double> window(side * side);
          // Copies rows r-h to r+h and columns c-h to c+h. Centres keep a distance of side from
          // the border, more than h, so the indices stay inside the image.
          for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) window[i + j * side] = image[(r - h + i) + (c - h + j) * M];
          // Centres are reported 1-based, column first, and the third value is the half width h,
          // not the side. The entry goes in before the descriptor is built, so after an error P
          // also holds the failing window; P is not compared in that case.
          e.P.insert(e.P.end(), {double(c + 1), double(r + 1), double(h)});
          std::vector<double> d(L);
          build_sift_descriptor(window.data(), side, side, s.skip ? nullptr : &orientation,
                                s.num_cells, s.num_bins, d.data(), s.cap, s.threshold, s.offset,
                                log);
          e.D.insert(e.D.end(), d.begin(), d.end());
        }
      }
    }
  } catch (const tbx::Error& err) {
    // The exception leaves all three loops at once, so no later window adds messages.
    e.error = err.text();
  }
  e.console = log.printed();
  e.warnings = log.warnings();
  return e;
}

// Doubles are compared for exact equality, since the command has to reproduce the sequential
// result bit by bit. Messages are checked for failed calls too, outputs only for successful ones,
// and P only when the call asked for it.
void expect_call_matches(const CallResult& r, const Expected& e, const std::string& what) {
  EXPECT_EQ(r.failed, !e.error.empty()) << what << ": " << r.error_text;
  EXPECT_EQ(r.error_text, e.error) << what;
  EXPECT_EQ(r.console(), e.console) << what;
  EXPECT_EQ(r.warnings(), e.warnings) << what;
  if (!r.failed) {
    EXPECT_EQ(mexhost::values(r.out(0)), e.D) << what;
    if (r.out(1)) {
      EXPECT_EQ(mexhost::values(r.out(1)), e.P) << what;
    }
  }
}

// k counts from 0; column k of a column-major matrix with m rows starts at element k * m.
std::vector<double> column(const mxArray* a, std::size_t k) {
  std::vector<double> v = mexhost::values(a);
  std::size_t m = mxGetM(a);
  return std::vector<double>(v.begin() + k * m, v.begin() + (k + 1) * m);
}

TEST(Tamrisk, TwentyByThirtyWithDefaults) {
  std::vector<double> v = random_values(20 * 30, 1);
  Array image = mexhost::make_double(20, 30, v);
  CallResult r = run(tamrisk(), 2, image, {});
  ASSERT_FALSE(r.failed) << r.error_text;
  // 32 is 2 * 2 cells times 8 bins. The 22 windows are 6 * 3 of side 7 and 4 * 1 of side 9.
  EXPECT_EQ(mexhost::dims(r.out(0)), (std::vector<std::size_t>{32, 22}));
  EXPECT_EQ(mexhost::dims(r.out(1)), (std::vector<std::size_t>{3, 22}));
  // Row 1 is the centre column, row 2 the centre row.
  std::vector<double> p;
  for (double c : {8, 11, 14, 17, 20, 23})
    for (double rr : {8, 11, 14}) p.insert(p.end(), {c, rr, 3});
  for (double c : {10, 14, 18, 22}) p.insert(p.end(), {c, 10, 4});
  EXPECT_EQ(mexhost::values(r.out(1)), p);
  EXPECT_EQ(r.console(), "");
  // Each column is the descriptor of that window, copied as it lies in the image.
  Settings s;
  expect_call_matches(r, sequential(v, 20, 30, s), "20x30");
}

TEST(Tamrisk, WindowCountsBySide) {
  struct Case {
    std::size_t M, N;
    std::vector<int> per_side;  // windows of sides 7, 9, 11, ...
  } cases[] = {{64, 64, {289, 144, 81, 49, 25, 16, 9, 9, 4, 4, 1, 1, 1}},
               {14, 14, {1}},
               {13, 50, {}},
               {50, 13, {}},
               {0, 0, {}},
               {14, 200, {63}}};
  // For 64 by 64 and side 7 the centres run from 7 to 57 in steps of 3, 17 per axis and so 289
  // windows; side 31 leaves only 31 to 33 with step 15, a single one. A length of 13 fails even
  // side 7, as 7 > 13 - 7.
  for (const Case& c : cases) {
    Array image = random_matrix(c.M, c.N, 2);
    CallResult r = run(tamrisk(), 2, image, {});
    ASSERT_FALSE(r.failed) << r.error_text;
    std::vector<double> p = mexhost::values(r.out(1));
    std::vector<int> per_side;
    // The side is recovered from the third row as 2h + 1, and slot 0 stands for side 7. Sides
    // without windows at the end add no entry, which is why the expected lists simply stop.
    for (std::size_t k = 0; k < p.size(); k += 3) {
      std::size_t side = static_cast<std::size_t>(2 * p[k + 2] + 1);
      std::size_t slot = (side - 7) / 2;
      if (per_side.size() <= slot) per_side.resize(slot + 1, 0);
      ++per_side[slot];
    }
    EXPECT_EQ(per_side, c.per_side) << c.M << "x" << c.N;
    // With no windows n is 0, and the outputs must still have 32 and 3 rows.
    std::size_t n = p.size() / 3;
    EXPECT_EQ(mexhost::dims(r.out(0)), (std::vector<std::size_t>{32, n}));
    EXPECT_EQ(mexhost::dims(r.out(1)), (std::vector<std::size_t>{3, n}));
    EXPECT_EQ(r.console(), "");
  }
  // The single window of a 14-by-14 image: centre (8, 8), rows and columns 5 to 11.
  std::vector<double> v = random_values(14 * 14, 3);
  Array image = mexhost::make_double(14, 14, v);
  CallResult r = run(tamrisk(), 2, image, {});
  EXPECT_EQ(mexhost::values(r.out(1)), (std::vector<double>{8, 8, 3}));
  std::vector<double> window;
  for (int c = 4; c <= 10; ++c)
    for (int rr = 4; rr <= 10; ++rr) window.push_back(v[rr + 14 * c]);
  // Earlier calls of sequential may have left another value in this binary's global.
  MODULO_PI = 0;
  std::vector<double> d(32);
  tbx::MessageLog log;
  build_sift_descriptor(window.data(), 7, 7, nullptr, 2, 8, d.data(), 0.4, 0.015625, 0, log);
  EXPECT_EQ(mexhost::values(r.out(0)), d);
}

TEST(Tamrisk, SizeAdjustments) {
  Array image = random_matrix(64, 64, 4);
  // Lists the distinct sides in the order they appear. Only neighbouring repeats are dropped, so a
  // side that came back later in the enumeration would show up twice and fail the comparison.
  auto sides_of = [&](std::initializer_list<double> sizes) {
    CallResult r = run(tamrisk(), 2, image, sizes);
    EXPECT_FALSE(r.failed) << r.error_text;
    std::vector<double> p = mexhost::values(r.out(1));
    std::vector<int> out;
    for (std::size_t k = 2; k < p.size(); k += 3) {
      int side = static_cast<int>(2 * p[k] + 1);
      if (out.empty() || out.back() != side) out.push_back(side);
    }
    return out;
  };
  const std::vector<int> all{7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31};
  // Even sizes go up to the next odd one: 8 becomes 9 and 12 becomes 13. Fractions do not change
  // that, as the next line shows.
  EXPECT_EQ(sides_of({8, 12}), (std::vector<int>{9, 11, 13}));
  EXPECT_EQ(sides_of({8.9, 12.5}), (std::vector<int>{9, 11, 13}));
  EXPECT_EQ(sides_of({1}), all);
  // A min_size below 7 is raised to 7, while max_size is not: {2, 3} becomes 7 to 3 and gives no
  // window.
  EXPECT_EQ(sides_of({-4, 9}), (std::vector<int>{7, 9}));
  EXPECT_EQ(sides_of({7, 8}), (std::vector<int>{7, 9}));
  EXPECT_EQ(sides_of({2, 3}), std::vector<int>{});
  EXPECT_EQ(sides_of({9, 7}), std::vector<int>{});
  EXPECT_EQ(sides_of({7, -1000}), std::vector<int>{});
  // 40 becomes 41, but the image stops the sides earlier: at 33 the first centre 33 would exceed
  // 64 - 33 = 31.
  EXPECT_EQ(sides_of({29, 40}), (std::vector<int>{29, 31}));
  // Any max_size: nothing is sized from it.
  std::size_t before = mexhost::bytes_in_use();
  // One MiB is ample for the 633 windows of this image, whose descriptors take 633 * 32 * 8 =
  // 162048 bytes, but not for anything sized by a max_size near 2^31.
  mexhost::ScopedMemoryLimit limit(before + (1u << 20));
  // The largest int is odd, and 2147483646 is rounded up to it. Stepping the side by 2 beyond that
  // value would overflow, so the enumeration has to end by the image size.
  EXPECT_EQ(sides_of({7, 2147483647.0}), all);
  EXPECT_EQ(sides_of({7, 2147483646.0}), all);
  EXPECT_EQ(sides_of({2147483647.0, 2147483647.0}), std::vector<int>{});
}

TEST(Tamrisk, OneOrTwoOutputs) {
  Array image = random_matrix(30, 25, 5);
  CallResult one = run(tamrisk(), 1, image, {7, 13, 2, 8, 0, 0});
  CallResult two = run(tamrisk(), 2, image, {7, 13, 2, 8, 0, 0});
  // A third requested output is no error; its slot just stays null.
  CallResult three = run(tamrisk(), 3, image, {7, 13, 2, 8, 0, 0});
  ASSERT_FALSE(one.failed);
  ASSERT_EQ(one.outputs.size(), 1u);
  EXPECT_EQ(mexhost::values(one.out(0)), mexhost::values(two.out(0)));
  EXPECT_NE(two.out(1), nullptr);
  EXPECT_EQ(mexhost::values(three.out(1)), mexhost::values(two.out(1)));
  EXPECT_EQ(three.out(2), nullptr);

  CallResult none = run(tamrisk(), 0, image, {});
  EXPECT_EQ(none.error_text, "SIFT DEC: Expecting at least one  output\n");
  EXPECT_EQ(none.error_id, "tamrisk:noOutput");
  CallResult no_input = tamrisk().call(1, {});
  EXPECT_EQ(no_input.error_text, "SIFT DESC: Expecting at least one parameter\n");
  EXPECT_EQ(no_input.error_id, "tamrisk:noInput");
}

TEST(Tamrisk, ModuloPiIsKeptAcrossCalls) {
  // A separate instance is needed here because the shared module may already hold a MODULO_PI
  // stored by an earlier test.
  mexhost::Module fresh(mexhost::module_path("tamrisk"), true);
  std::vector<double> v = random_values(30 * 30, 6);
  Array image = mexhost::make_double(30, 30, v);
  Settings half, full;
  half.modulo = 1;
  const Expected with0 = sequential(v, 30, 30, full), with1 = sequential(v, 30, 30, half);
  // Without a difference between the two modes, the comparisons below could not tell which one was
  // in force.
  ASSERT_NE(with0.D, with1.D);
  auto D = [&](std::initializer_list<double> options) {
    CallResult r = run(fresh, 1, image, options);
    EXPECT_FALSE(r.failed) << r.error_text;
    return mexhost::values(r.out(0));
  };
  EXPECT_EQ(D({}), with0.D);  // 0 when the module is loaded
  EXPECT_EQ(D({7, 41, 2, 8, 1}), with1.D);
  EXPECT_EQ(D({}), with1.D);
  EXPECT_EQ(D({7, 41, 2, 8}), with1.D);  // five arguments leave it alone
  // 0.9 is cut to 0, so this switches the mode off again.
  EXPECT_EQ(D({7, 41, 2, 8, 0.9}), with0.D);
  EXPECT_EQ(D({}), with0.D);

  // The dimension error comes after argument 6 was stored.
  Array cube = mexhost::make_double_nd({30, 30, 2});
  // The call fails, yet the 1 in argument 6 replaces the 0 stored before, as the next successful
  // call shows.
  CallResult dim = run(fresh, 2, cube, {7, 41, 2, 8, 1, 1, 0.4, 0.015625, 0});
  EXPECT_EQ(dim.error_text, "SIFT DESC: Image should have exactly  2 dimensions\n");
  EXPECT_EQ(dim.error_id, "tamrisk:badDimensions");
  EXPECT_EQ(dim.out(0), nullptr);
  EXPECT_EQ(D({}), with1.D);
  // So does a refused option after it.
  EXPECT_TRUE(run(fresh, 1, image, {7, 41, 2, 8, 0, 1, 0}).failed);
  EXPECT_EQ(D({}), with0.D);
}

TEST(Tamrisk, OrientationOptionAndConstantWindows) {
  // Constant left half: its windows have no gradient, a flat orientation
  // histogram and a zero descriptor with the zero-norm line.
  std::vector<double> v = random_values(40 * 60, 7);
  for (int c = 0; c < 30; ++c)
    for (int r = 0; r < 40; ++r) v[r + 40 * c] = 0.5;
  Array image = mexhost::make_double(40, 60, v);
  for (int skip : {0, 1}) {
    for (int modulo : {0, 1}) {
      Settings s;
      s.skip = skip;
      s.modulo = modulo;
      // Sides 7 to 15 are narrow enough to fit whole windows into the constant half.
      s.max_size = 15;
      CallResult r = run(tamrisk(), 2, image, s);
      Expected e = sequential(v, 40, 60, s);
      expect_call_matches(r, e, "skip " + std::to_string(skip));
      EXPECT_NE(e.console.find(kZeroNorm), std::string::npos);
      // The first window is centred on zero-based column 7 and covers columns 4 to 10, inside the
      // constant half, so its descriptor must be all zeros.
      EXPECT_EQ(column(r.out(0), 0), std::vector<double>(32, 0.0));
    }
  }
  // Orientation changes the descriptors of textured windows.
  Settings a, b;
  b.skip = 0;
  a.max_size = b.max_size = 15;
  EXPECT_NE(mexhost::values(run(tamrisk(), 1, image, a).out(0)),
            mexhost::values(run(tamrisk(), 1, image, b).out(0)));
}

TEST(Tamrisk, ManyWindowsGiveTheResultsAndMessagesOfASequentialRun) {
  // Large enough to be spread over the cores, with constant patches here and
  // there for console lines, and options away from the defaults.
  const int M = 150, N = 170;
  std::vector<double> v = random_values(M * N, 8);
  // Integer division cuts the image into blocks of 23 rows by 31 columns, and every fifth diagonal
  // of blocks is constant. Windows of side 7 fit inside such a block and have zero norm.
  for (int c = 0; c < N; ++c)
    for (int r = 0; r < M; ++r)
      if ((r / 23 + c / 31) % 5 == 0) v[r + M * c] = 0.25;
  Array image = mexhost::make_double(M, N, v);
  struct Case {
    int skip, modulo, cells, bins;
    double cap, threshold, offset;
  } cases[] = {{0, 0, 2, 8, 0.4, 0.015625, 0},
               {0, 1, 3, 6, 0.2, 0.002, 0.3},
               {1, 0, 4, 8, 0.3, 0, -2 * kPi}};
  for (const Case& c : cases) {
    Settings s;
    s.skip = c.skip;
    s.modulo = c.modulo;
    s.num_cells = c.cells;
    s.num_bins = c.bins;
    s.cap = c.cap;
    s.threshold = c.threshold;
    s.offset = c.offset;
    s.max_size = 45;
    CallResult r = run(tamrisk(), 2, image, s);
    Expected e = sequential(v, M, N, s);
    // Makes sure the data really produces console lines; otherwise the check of their order in the
    // threaded run would prove nothing.
    ASSERT_NE(e.console.find(kZeroNorm), std::string::npos);
    // Two neighbouring bins often come out equal (when the bins beside them
    // are empty): the fit's vertex then sits on a bin edge, and rounding puts
    // it beyond in about half of such windows.
    if (c.skip == 0) {
      ASSERT_NE(e.console.find("InterpolateOrientation: off peak"), std::string::npos);
    }
    expect_call_matches(r, e, "case skip " + std::to_string(c.skip));
  }
}

TEST(Tamrisk, CoreErrorInTheMiddleEndsTheCallAsASequentialRunWould) {
  // A constant region first (zero-norm lines), then pixels of +-1e308 whose
  // infinite gradients give an orientation that is not a number: the first
  // such window in enumeration order ends the call with "Angel Alignment
  // failed", after the lines of every window before it.
  const int M = 120, N = 140;
  std::vector<double> v = random_values(M * N, 9);
  for (int c = 0; c < N; ++c)
    for (int r = 0; r < M; ++r) {
      if (c < 40) v[r + M * c] = 1;
      // The sign flips between rows 54 and 55, so a difference across that edge is 2e308, beyond
      // the largest double, and becomes infinite.
      if (c >= 70 && c < 80 && r >= 50 && r < 60) v[r + M * c] = r < 55 ? 1e308 : -1e308;
    }
  Array image = mexhost::make_double(M, N, v);
  Settings s;
  // The angle alignment error arises from the orientation, so that step must be switched on.
  s.skip = 0;
  Expected e = sequential(v, M, N, s);
  ASSERT_EQ(e.error, "Angel Alignment failed");
  std::size_t before = mexhost::bytes_in_use();
  CallResult r = run(tamrisk(), 2, image, s);
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.exception_escaped);
  EXPECT_EQ(r.error_id, "tamrisk:angleAlignment");
  expect_call_matches(r, e, "huge values");
  EXPECT_EQ(r.out(0), nullptr);
  // The failed call must have released whatever it had allocated for its outputs.
  EXPECT_EQ(mexhost::bytes_in_use(), before);

  // num_cells 0: every window fails at its first pixel; the first one's line.
  Settings zero;
  // Zero cells pass the option check, unlike negative ones, and the error comes from the core.
  // However many windows fail, only the first one's line may be printed.
  zero.num_cells = 0;
  CallResult z = run(tamrisk(), 1, image, zero);
  EXPECT_EQ(z.error_text, "OUT OF BOUNDS");
  EXPECT_EQ(z.console(), "BAD INDEX 0 0 0 0\n");
}

TEST(Tamrisk, RotatedWindowGetsTheSameDescriptor) {
  // A 15-by-15 image has one window of side 7, centred on pixel (7, 7), which
  // a quarter turn of the image maps onto itself. Inside it the pattern has
  // gradients in its middle column only, where the gradient weighting (centred
  // half a pixel off the middle pixel) is the same after the turn; the
  // orientations are then a quarter turn apart and the descriptors agree.
  const int n = 15, s = 7, h = 3;
  std::vector<double> v = random_values(n * n, 10), turned(n * n);
  const double a[3][2] = {{0.2, 0.9}, {0.4, 0.1}, {0.7, 0.3}};
  for (int c = 7 - h; c <= 7 + h; ++c)
    for (int r = 7 - h; r <= 7 + h; ++r) {
      // Columns at even distance from 7 use a[0], odd ones a[1] on the right and a[2] on the left.
      // Pixels two apart in a row are therefore equal except across column 7, where even rows have
      // 0.7 and 0.4; pixels two apart in a column are always equal.
      int off = c - 7;
      v[r + n * c] = a[off % 2 == 0 ? 0 : (off > 0 ? 1 : 2)][r % 2];
    }
  // The pixel at row i, column j moves to row n-1-j, column i, so (7, 7) stays in place and the
  // top right corner goes to the top left.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) turned[(n - 1 - j) + n * i] = v[i + n * j];
  Array image = mexhost::make_double(n, n, v), rotated = mexhost::make_double(n, n, turned);
  for (int cells : {1, 2}) {
    Settings with, without;
    with.skip = 0;
    with.num_cells = without.num_cells = cells;
    with.max_size = without.max_size = s;
    std::vector<double> da = mexhost::values(run(tamrisk(), 1, image, with).out(0));
    std::vector<double> db = mexhost::values(run(tamrisk(), 1, rotated, with).out(0));
    ASSERT_EQ(da.size(), static_cast<std::size_t>(cells * cells * 8));
    // A single cell must match exactly; with four cells rounding differences up to 1e-15 are
    // allowed.
    if (cells == 1)
      EXPECT_EQ(da, db);
    else
      for (std::size_t k = 0; k < da.size(); ++k) EXPECT_NEAR(da[k], db[k], 1e-15) << k;
    std::vector<double> ua = mexhost::values(run(tamrisk(), 1, image, without).out(0));
    std::vector<double> ub = mexhost::values(run(tamrisk(), 1, rotated, without).out(0));
    // Without orientation the turn has to show, which proves that the agreement above comes from
    // the orientation step and not from a symmetric pattern.
    EXPECT_NE(ua, ub);
  }
}

TEST(Tamrisk, Refusals) {
  struct Case {
    std::string what;
    Array image;
    std::vector<double> options;
    std::string expected;
  };
  std::vector<Case> cases;
  auto good = [] { return random_matrix(30, 30, 11); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  cases.push_back({"uint8 image", mexhost::make_uint8({30, 30}), {},
                   "the image must be a real, full double matrix (it is uint8)"});
  cases.push_back({"complex image", mexhost::make_complex(30, 30), {},
                   "the image must be a real, full double matrix (it is complex double)"});
  cases.push_back({"sparse image", mexhost::make_sparse(30, 30), {},
                   "the image must be a real, full double matrix (it is sparse double)"});
  cases.push_back({"cell image", mexhost::make_cell({1, 1}, {}), {},
                   "the image must be a real, full double matrix (it is cell)"});
  for (double bad : {nan, inf, -inf}) {
    // Also outside every window: the image as a whole is refused.
    std::vector<double> v = random_values(30 * 30, 12);
    // The last pixel has zero-based index 29 on both axes, while the windows of a 30 by 30 image
    // reach only to 25.
    v[30 * 30 - 1] = bad;
    cases.push_back({"non-finite pixel", mexhost::make_double(30, 30, v), {},
                     "the image holds NaN or Inf values"});
  }
  const std::string range = " must be a number within the range of a 32-bit int";
  cases.push_back({"NaN min_size", good(), {nan}, "min_size" + range});
  // One more than the largest 32-bit int.
  cases.push_back({"huge max_size", good(), {7, 2147483648.0}, "max_size" + range});
  cases.push_back({"NaN num_cells", good(), {7, 41, nan}, "num_cells" + range});
  cases.push_back({"huge num_bins", good(), {7, 41, 2, -3e9}, "num_bins" + range});
  cases.push_back({"NaN MODULO_PI", good(), {7, 41, 2, 8, nan}, "MODULO_PI" + range});
  cases.push_back({"huge skip", good(), {7, 41, 2, 8, 0, inf}, "skip_orientation" + range});
  cases.push_back({"no bins", good(), {7, 41, 2, 0}, "num_bins must be at least 1 (got 0)"});
  cases.push_back({"negative cells", good(), {7, 41, -1.5},
                   "num_cells must not be negative (got -1)"});
  // NaN compares false with everything, so the check has to demand cap > 0 rather than reject cap
  // <= 0.
  for (double cap : {0.0, -0.5, nan})
    cases.push_back({"cap", good(), {7, 41, 2, 8, 0, 1, cap}, "cap must be greater than 0"});
  // 32 * 3.2 is 102.4, just over 32 * pi, which is about 100.53.
  for (double off : {nan, inf, 32 * 3.2})
    cases.push_back({"angle_offset", good(), {7, 41, 2, 8, 0, 1, 0.4, 0, off},
                     "angle_offset must be finite and at most 32*pi in magnitude"});
  // 20000 * 20000 * 8 gives the 3.2e9 rows. The 58 windows are 36 + 16 + 4 + 1 + 1 for sides 7 to
  // 15.
  cases.push_back({"huge L", good(), {7, 41, 20000, 8},
                   "the descriptor matrix (3200000000 rows by 58 columns) is too large"});
  // The row count is the cube of 2^31 - 1, about 93 bits, and the message must still print it
  // exactly.
  cases.push_back({"L beyond 64 bits", good(), {7, 41, 2147483647.0, 2147483647.0},
                   "the descriptor matrix (9903520300447984150353281023 rows by 58 "
                   "columns) is too large"});
  // Neither dimension is extreme here; only their product, about 3.9e9 elements, is too large.
  cases.push_back({"L times windows", random_matrix(400, 400, 13), {7, 41, 100, 8},
                   "the descriptor matrix (80000 rows by 49123 columns) is too large"});

  Array p = good(), seven = make_scalar(7), empty = mexhost::make_double(0, 0);
  Array cell = mexhost::make_cell({1, 1}, {});
  // Taken once all images and helper arrays exist, so the final comparison sees only what the
  // refused calls left behind.
  std::size_t before = mexhost::bytes_in_use();
  for (Case& c : cases) {
    std::vector<Array> opts;
    for (double v : c.options) opts.push_back(make_scalar(v));
    std::vector<const mxArray*> in{c.image.get()};
    for (const Array& a : opts) in.push_back(a.get());
    CallResult r = tamrisk().call(2, in);
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_FALSE(r.exception_escaped) << c.what;
    EXPECT_EQ(r.error_text, c.expected) << c.what;
    EXPECT_EQ(r.error_id.rfind("tamrisk:", 0), 0u) << c.what;
    EXPECT_EQ(r.out(0), nullptr) << c.what;
    // Refusals come before any window is computed, so nothing may have been printed.
    EXPECT_EQ(r.console(), "") << c.what;
  }
  // Options that hold no number.
  EXPECT_EQ(tamrisk().call(1, {p.get(), empty.get()}).error_text,
            "min_size must be a numeric scalar");
  // The cell is argument 10; the sevens before it are accepted for every other option, so the
  // message must name angle_offset.
  EXPECT_EQ(tamrisk().call(1, {p.get(), seven.get(), seven.get(), seven.get(), seven.get(),
                               seven.get(), seven.get(), seven.get(), seven.get(), cell.get()})
                .error_text,
            "angle_offset must be a numeric scalar");
  EXPECT_EQ(mexhost::bytes_in_use(), before);
}

TEST(Tamrisk, LargestOffsetAndArgumentsBeyondTheTenth) {
  Array image = random_matrix(30, 30, 14);
  // Exactly on the limit, which is still allowed, and with orientation on so that the offset is
  // used together with it.
  CallResult r = run(tamrisk(), 1, image, {7, 41, 2, 8, 0, 0, 0.4, 0, -32 * kPi});
  EXPECT_FALSE(r.failed) << r.error_text;
  CallResult base = run(tamrisk(), 1, image, {7, 41, 2, 8, 0, 1, 0.4, 0, 0});
  // 5 and 6 are arguments 11 and 12 and must have no effect.
  CallResult extra = run(tamrisk(), 1, image, {7, 41, 2, 8, 0, 1, 0.4, 0, 0, 5, 6});
  EXPECT_EQ(mexhost::values(extra.out(0)), mexhost::values(base.out(0)));
}

TEST(Tamrisk, OutOfMemoryIsAnErrorAndLeaksNothing) {
  Array image = random_matrix(64, 64, 15);
  std::size_t before = mexhost::bytes_in_use();
  CallResult r = [&] {
    // The descriptor matrix needs 32 rows * 633 windows * 8 bytes, and the limit is 8 bytes short
    // of that. The lambda ends the limit before the checks below run.
    mexhost::ScopedMemoryLimit limit(before + 32 * 633 * 8 - 8);
    return run(tamrisk(), 2, image, {});
  }();
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.exception_escaped);
  EXPECT_EQ(mexhost::bytes_in_use(), before);
}

TEST(Tamrisk, AnyArgumentsEndInResultOrError) {
  Array p = random_matrix(24, 24, 40);
  // The sweep starts from this valid call, an image and six options with orientation on. opts must
  // outlive it, as base holds only pointers.
  std::vector<Array> opts = scalars({7, 11, 2, 8, 0, 0});
  std::vector<const mxArray*> base{p.get()};
  for (const Array& a : opts) base.push_back(a.get());
  testing_support::sweep_bad_inputs(tamrisk(), 3, 1500, 12, base);
}

}  // namespace
