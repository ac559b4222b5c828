// The dominant orientation of the descriptor core: bins, smoothing, the peak
// and plateau search, the parabola fit, the central window and its weights, and
// the rotated-pattern property the dense command relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "sift_func.h"

namespace {

const double kPi = 3.141592653589793;

// The orientation given to the centre of bin b (10-degree bins from -pi).
double bin_centre(int b) { return (((b + 0.0) + 0.5) * 2 * kPi) / 36 - kPi; }
const double kFlat = bin_centre(0);  // the value chosen for a flat histogram

// A direction well inside bin b.
double in_bin(int b) { return -kPi + (b + 0.5) * (2 * kPi / 36); }

struct Field {
  int W, H;
  std::vector<double> mag, dir;
  Field(int w, int h) : W(w), H(h), mag(w * h, 0.0), dir(w * h, 0.0) {}
  void set(int i, int j, double m, double d) {
    mag[i * W + j] = m;
    dir[i * W + j] = d;
  }
  double orientation(tbx::MessageLog& log) const {
    double t = std::nan("");
    calculate_main_orientation(mag.data(), dir.data(), W, H, &t, log);
    return t;
  }
  double orientation() const {
    tbx::MessageLog log;
    double t = orientation(log);
    EXPECT_TRUE(log.empty()) << log.printed();
    return t;
  }
};

// The angle from a to b, wrapped into (-pi, pi].
double turn(double a, double b) {
  double d = b - a;
  if (d <= -kPi) d += 2 * kPi;
  if (d > kPi) d -= 2 * kPi;
  return d;
}

TEST(FindClosestRotationBin, Cases) {
  struct Case {
    double angle;
    int bin;
  } cases[] = {{0.0, 18},
               {kPi, 0},
               {-kPi, 0},
               {kPi / 2, 27},
               {-kPi / 2, 9},
               {kPi - 1e-9, 35},
               // Just below pi the sum with pi rounds to 2 pi: bin 36, which is bin 0.
               {std::nextafter(kPi, 0.0), 0},
               {-kPi + 2 * kPi / 36 * 0.999, 0},
               {-kPi + 2 * kPi / 36 * 1.001, 1}};
  for (const Case& c : cases) EXPECT_EQ(find_closest_rotation_bin(36, c.angle), c.bin) << c.angle;
  // Other bin counts divide the same turn.
  EXPECT_EQ(find_closest_rotation_bin(8, 0.0), 4);
  EXPECT_EQ(find_closest_rotation_bin(8, kPi), 0);
  // Angles that are not numbers give no bin of the histogram.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    int b = find_closest_rotation_bin(36, bad);
    EXPECT_TRUE(b < 0 || b > 35) << bad;
  }
}

TEST(AverageWeakBins, CircularMeanOfTheOldValues) {
  std::vector<double> v{3, 6, 9, 12};
  average_weak_bins(v.data(), 4);
  EXPECT_EQ(v, (std::vector<double>{7, 6, 9, 8}));
  std::vector<double> one{5};
  average_weak_bins(one.data(), 1);
  EXPECT_EQ(one, std::vector<double>{5});
  std::vector<double> two{3, 6};
  average_weak_bins(two.data(), 2);
  EXPECT_EQ(two, (std::vector<double>{5, 4}));
  std::vector<double> untouched{1, 2};
  average_weak_bins(untouched.data(), 0);
  average_weak_bins(untouched.data(), -3);
  EXPECT_EQ(untouched, (std::vector<double>{1, 2}));
}

TEST(InterpolateOrientation, Cases) {
  struct Case {
    double l, c, r;
    bool accepted;
    double offset, peak;
    std::string printed;
  } cases[] = {
      {1, 3, 2, true, 0.16666666666666663, 3.0416666666666665, ""},
      {2, 3, 1, true, -0.16666666666666669, 3.0416666666666665, ""},
      // The vertex exactly on the bin's edge is accepted.
      {2, 2, 0, true, -0.5, 2.25, ""},
      {0, 2, 2, true, 0.5, 2.25, ""},
      // Flat top: refused without a message.
      {1, 2, 3, false, 0, 0, ""},
      {4, 4, 4, false, 0, 0, ""},
      // A valley: the vertex lies off the centre bin.
      {1, 2, 5, false, 0, 0, "InterpolateOrientation: off peak ]-0.5 ; 0.5[ 1.000000 2.000000 5.000000\n"},
  };
  for (const Case& k : cases) {
    double offset = 99, peak = 99;
    tbx::MessageLog log;
    EXPECT_EQ(interpolate_orientation(k.l, k.c, k.r, &offset, &peak, log), k.accepted) << k.l << k.c << k.r;
    EXPECT_EQ(offset, k.offset) << k.l << k.c << k.r;
    EXPECT_EQ(peak, k.peak) << k.l << k.c << k.r;
    EXPECT_EQ(log.printed(), k.printed);
  }
}

TEST(MainOrientation, AllDirectionsZeroGiveTheCentreOfBin18) {
  Field f(16, 16);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) f.set(i, j, 0.5 + (i * 16 + j) % 7, 0.0);
  EXPECT_EQ(f.orientation(), 0.08726646259971638);
}

TEST(MainOrientation, CentralWindowWithoutItsCorners) {
  // A single pixel of direction pi/2 (bin 27) counts only inside the window;
  // outside it the histogram stays flat.
  Field square(16, 16);
  int inside = 0;
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      Field f(16, 16);
      f.set(i, j, 1, kPi / 2);
      double t = f.orientation();
      if (t == bin_centre(27))
        ++inside;
      else
        EXPECT_EQ(t, kFlat);
    }
  }
  EXPECT_EQ(inside, 77);

  // W = 10, H = 20: rx = 3, ry = 5, centre column 5, row 10, dx^2 + dy^2 < 34.
  struct Case {
    int dy, dx;
    bool inside;
  } cases[] = {{0, 0, true},  {5, 0, true},   {-5, 0, true},  {0, 3, true},  {0, -3, true},
               {5, 2, true},  {4, 3, true},   {-4, -3, true}, {5, 3, false}, {-5, -3, false},
               {6, 0, false}, {0, 4, false},  {0, -4, false}, {-6, 0, false}};
  for (const Case& c : cases) {
    Field f(10, 20);
    f.set(10 + c.dy, 5 + c.dx, 1, kPi / 2);
    EXPECT_EQ(f.orientation(), c.inside ? bin_centre(27) : kFlat) << c.dy << "," << c.dx;
  }
}

TEST(MainOrientation, GaussianOfTheWindowHasNoFactorOneHalf) {
  // The centre pixel (weight 1) in bin 27 against one pixel in bin 9 whose
  // weight is exp(-((dx^2/sx)/sx + (dy^2/sy)/sy)), sx = 2 rx and sy = 2 ry: the
  // second wins exactly when its magnitude beats 1/weight.
  struct Case {
    int dy, dx;
    double weight;
  } cases[] = {{0, 2, std::exp(-((4.0 / 6) / 6))},  // W = 10: rx = 3
               {2, 0, std::exp(-((4.0 / 10) / 10))},  // H = 20: ry = 5
               {-3, 2, std::exp(-((4.0 / 6) / 6 + (9.0 / 10) / 10))}};
  for (const Case& c : cases) {
    for (double factor : {0.999, 1.001}) {
      Field f(10, 20);
      f.set(10, 5, 1, kPi / 2);
      f.set(10 + c.dy, 5 + c.dx, factor / c.weight, -kPi / 2);
      EXPECT_EQ(f.orientation(), factor > 1 ? bin_centre(9) : bin_centre(27))
          << c.dy << "," << c.dx << " x" << factor;
    }
  }
}

TEST(MainOrientation, PeakRunsThatWrapPastBinZero) {
  // One pixel smooths into a run of three equal bins; the run's middle is the
  // answer, also when the run crosses bin 0.
  for (int b : {35, 1, 0, 17}) {
    Field f(16, 16);
    f.set(8, 8, 2, in_bin(b));
    EXPECT_EQ(f.orientation(), bin_centre(b)) << b;
  }

  // Bins 35 and 0 equal and highest, 34 and 1 lower: mid = 35, and the fit's
  // vertex lies on the edge between bins 35 and 0 (offset 0.5 when the
  // rounding keeps it there): the orientation is pi.
  auto two_pixels = [](int W) {
    Field f(W, W);
    f.set(W / 2, W / 2 - 1, 1, in_bin(35));
    f.set(W / 2, W / 2 + 1, 1, in_bin(0));
    return f;
  };
  EXPECT_EQ(two_pixels(16).orientation(), kPi);
  // For W = 25 the rounding puts the vertex just beyond 0.5: the fit is
  // refused with its line and the centre of bin 35 is used.
  tbx::MessageLog log;
  EXPECT_EQ(two_pixels(25).orientation(log), bin_centre(35));
  EXPECT_EQ(log.printed(),
            "InterpolateOrientation: off peak ]-0.5 ; 0.5[ 0.331637 0.663274 0.663274\n");
}

TEST(MainOrientation, EqualMaximaApartGoToTheLowerBin) {
  // Pixels left and right of the centre have the same weight.
  for (bool swap : {false, true}) {
    Field f(16, 16);
    f.set(8, 7, 1.5, in_bin(swap ? 20 : 5));
    f.set(8, 9, 1.5, in_bin(swap ? 5 : 20));
    EXPECT_EQ(f.orientation(), bin_centre(5)) << swap;
  }
}

TEST(MainOrientation, FlatHistogramEndsWithTheCentreOfBinZero) {
  tbx::MessageLog log;
  Field none(16, 16);
  EXPECT_EQ(none.orientation(log), kFlat);
  EXPECT_EQ(kFlat, -3.0543261909900767);
  EXPECT_TRUE(log.empty());

  // A constant patch through the driver: orientation written, zero
  // descriptor with its line.
  std::vector<double> patch(7 * 7, 0.25);
  std::vector<double> d(32, -1);
  double t = 0;
  build_sift_descriptor(patch.data(), 7, 7, &t, 2, 8, d.data(), 0.4, 0, 0, log);
  EXPECT_EQ(t, kFlat);
  EXPECT_EQ(d, std::vector<double>(32, 0.0));
  EXPECT_EQ(log.printed(), "CapAndNormalizeFV cannot normalize with norm = 0.0\n");
}

TEST(MainOrientation, InteriorsTooSmallForTheWindowAreClipped) {
  // W or H below 3: the window reaches past the arrays; only what lies inside
  // counts (the sanitizer build sees any read beyond them). The window is the
  // disc dx^2 + dy^2 < rx^2 + ry^2 around (W/2, H/2), rx = (W+3)/4, ry = (H+3)/4.
  struct Case {
    int W, H, i, j;
    bool inside;  // pixel (row i, column j) lies in the window
  } cases[] = {{1, 1, 0, 0, true},  {2, 1, 0, 1, true}, {2, 1, 0, 0, true}, {1, 2, 1, 0, true},
               {2, 2, 0, 0, false}, {2, 2, 0, 1, true}, {5, 1, 0, 4, true}, {1, 7, 6, 0, false},
               {1, 7, 5, 0, true}};
  for (const Case& c : cases) {
    Field f(c.W, c.H);
    f.set(c.i, c.j, 1, kPi / 2);
    EXPECT_EQ(f.orientation(), c.inside ? bin_centre(27) : kFlat)
        << c.W << "x" << c.H << " at " << c.i << ", " << c.j;
  }
  // In a field one column wide the step dx = -1 from the centre (row 1) lands,
  // unclipped, on row 0 again: counted twice, its bin 20 would outweigh bin 5.
  Field column(1, 2);
  column.set(1, 0, 1, in_bin(5));
  column.set(0, 0, 1, in_bin(20));
  EXPECT_EQ(column.orientation(), bin_centre(5));
  for (int W : {0, -1}) {
    double t = 7;
    tbx::MessageLog log;
    calculate_main_orientation(nullptr, nullptr, W, 4, &t, log);
    EXPECT_EQ(t, kFlat);
  }
}

TEST(MainOrientation, DirectionsThatAreNotNumbersAreLeftOut) {
  Field f(16, 16);
  f.set(8, 8, 1, kPi / 2);
  f.set(8, 9, 50, std::nan(""));
  f.set(9, 8, 50, std::numeric_limits<double>::infinity());
  EXPECT_EQ(f.orientation(), bin_centre(27));
}

TEST(MainOrientation, OverflowingGradientsFailTheAngleAlignment) {
  // Pixels of +-1e308 give infinite magnitudes; the fit turns them into an
  // orientation that is not a number, and the descriptor refuses it.
  std::vector<double> patch(9 * 9);
  for (int k = 0; k < 81; ++k) patch[k] = (k * 5 % 3 == 0) ? 1e308 : -1e308;
  std::vector<double> d(32);
  double t = 0;
  tbx::MessageLog log;
  try {
    build_sift_descriptor(patch.data(), 9, 9, &t, 2, 8, d.data(), 0.4, 0, 0, log);
    FAIL() << "no error";
  } catch (const tbx::Error& e) {
    EXPECT_EQ(e.text(), "Angel Alignment failed");
  }
  EXPECT_TRUE(std::isnan(t));
}

// --- A pattern and its copy rotated by a quarter turn ---------------------
//
// The orientation window and the descriptor's cell grid are centred on the
// interior's middle pixel when the interior is odd (every window of the dense
// command), so a quarter turn about that pixel maps both onto themselves. The
// gradient weighting is not: it is centred on (rows/2, cols/2), half a pixel
// below and right of the middle pixel, so a rotated patch does not in general
// have the rotated gradient magnitudes. Two checks follow from this:
//  - on a rotated gradient field (magnitudes moved with their pixels,
//    directions turned by pi/2), the orientation turns by pi/2 and the
//    descriptor stays the same, up to rounding;
//  - on a patch whose gradients all lie in the middle column, where the
//    weighting is the same before and after the turn, the gradient field of
//    the rotated patch is exactly the rotated field; the orientations are then
//    exactly pi/2 apart and the descriptors equal to the last bits.

// B(i', j') = A(i, j) with i' = n-1-j, j' = i: the counter-clockwise turn of a
// square grid stored at i*n + j (or of a column-major patch at i + j*n).
template <class F>
void quarter_turn(int n, F&& move) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) move(i, j, n - 1 - j, i);
}

TEST(RotatedPattern, RotatedGradientFieldTurnsTheOrientationAndKeepsTheDescriptor) {
  MODULO_PI = 0;
  for (int W : {5, 15, 39}) {
    std::mt19937 gen(static_cast<unsigned>(W));
    std::uniform_real_distribution<double> angle(-kPi, kPi), size(0, 1);
    Field a(W, W), b(W, W);
    for (int k = 0; k < W * W; ++k) {
      a.mag[k] = size(gen);
      a.dir[k] = angle(gen);
    }
    // A dominant direction, so that the peak is well defined.
    for (int k = 0; k < W * W; k += 3) a.dir[k] = 0.7 + 0.05 * size(gen);
    quarter_turn(W, [&](int i, int j, int i2, int j2) {
      double d = a.dir[i * W + j] + kPi / 2;
      if (d > kPi) d -= 2 * kPi;
      b.set(i2, j2, a.mag[i * W + j], d);
    });
    double ta = a.orientation(), tb = b.orientation();
    EXPECT_NEAR(turn(ta, tb), kPi / 2, 1e-13) << W;
    for (int C : {1, 2, 4}) {
      std::vector<double> da(C * C * 8), db(C * C * 8);
      tbx::MessageLog log;
      generate_descriptor(a.mag.data(), a.dir.data(), W, W, C, 8, ta, da.data(), 0.4, 0, log);
      generate_descriptor(b.mag.data(), b.dir.data(), W, W, C, 8, tb, db.data(), 0.4, 0, log);
      for (std::size_t k = 0; k < da.size(); ++k)
        EXPECT_NEAR(da[k], db[k], 1e-12) << "W " << W << " C " << C << " entry " << k;
    }
  }
}

// An s-by-s patch whose only interior gradients lie in the middle column h:
// columns h, h+-2, ... hold one row-periodic column, columns h+1, h+3, ... a
// second and h-1, h-3, ... a third, each alternating between two values down
// the rows. Every interior pixel off column h then has a zero gradient, and
// those of column h point left or right with magnitudes that vary down it.
std::vector<double> middle_column_pattern(int s, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  double v[3][2];
  for (auto& row : v)
    for (double& x : row) x = u(gen);
  const int h = (s - 1) / 2;
  std::vector<double> p(static_cast<std::size_t>(s * s));
  for (int r = 0; r < s; ++r)
    for (int c = 0; c < s; ++c) {
      int off = c - h;
      int kind = off % 2 == 0 ? 0 : (off > 0 ? 1 : 2);
      p[r + c * s] = v[kind][r % 2];
    }
  return p;
}

TEST(RotatedPattern, MiddleColumnPatternTurnsExactly) {
  MODULO_PI = 0;
  for (int s : {7, 9, 15, 41}) {
    std::vector<double> a = middle_column_pattern(s, static_cast<unsigned>(s));
    std::vector<double> b(a.size());
    quarter_turn(s, [&](int i, int j, int i2, int j2) { b[i2 + j2 * s] = a[i + j * s]; });

    // The gradient field of the rotated patch is the rotated field, bit for bit.
    const int W = s - 2;
    Field fa(W, W), fb(W, W);
    generate_magnitudes_and_directions(a.data(), s, s, fa.mag.data(), fa.dir.data(), 0);
    generate_magnitudes_and_directions(b.data(), s, s, fb.mag.data(), fb.dir.data(), 0);
    quarter_turn(W, [&](int i, int j, int i2, int j2) {
      ASSERT_EQ(fb.mag[i2 * W + j2], fa.mag[i * W + j]);
      double d = fa.dir[i * W + j] == kPi ? -kPi / 2 : fa.dir[i * W + j] + kPi / 2;
      if (fa.mag[i * W + j] != 0) {
        ASSERT_EQ(fb.dir[i2 * W + j2], d);
      }
    });

    for (int C : {1, 2, 4}) {
      const int L = C * C * 8;
      std::vector<double> da(L), db(L), da0(L), db0(L);
      double ta = 0, tb = 0;
      tbx::MessageLog log;
      build_sift_descriptor(a.data(), s, s, &ta, C, 8, da.data(), 0.4, 0, 0, log);
      build_sift_descriptor(b.data(), s, s, &tb, C, 8, db.data(), 0.4, 0, 0, log);
      EXPECT_EQ(turn(ta, tb), kPi / 2) << s;
      if (C == 1) {
        // One cell: only the relative angles matter, and they are the same.
        EXPECT_EQ(da, db) << s;
      } else {
        // The cell positions come from sin and cos of the two orientations.
        for (int k = 0; k < L; ++k) EXPECT_NEAR(da[k], db[k], 1e-15) << s << " " << C << " " << k;
      }
      // Without the orientation the two differ: the test is not vacuous.
      build_sift_descriptor(a.data(), s, s, nullptr, C, 8, da0.data(), 0.4, 0, 0, log);
      build_sift_descriptor(b.data(), s, s, nullptr, C, 8, db0.data(), 0.4, 0, 0, log);
      double most = 0;
      for (int k = 0; k < L; ++k) most = std::fmax(most, std::fabs(da0[k] - db0[k]));
      EXPECT_GT(most, 0.1) << s << " " << C;
      EXPECT_TRUE(log.empty()) << log.printed();
    }
  }
}

}  // namespace
