// The descriptor core on the cases that catch real faults: weights, directions,
// cell and bin assignment, normalisation and the failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sift_func.h"

namespace {

const double kPi = 3.141592653589793;

struct Field {
  std::vector<double> mag, dir;
};

Field gradient_field(const std::vector<double>& patch, int rows, int cols, double threshold = 0) {
  int n = std::max(0, cols - 2) * std::max(0, rows - 2);
  Field f{std::vector<double>(n, -1), std::vector<double>(n, -1)};
  generate_magnitudes_and_directions(patch.data(), cols, rows, f.mag.data(), f.dir.data(),
                                     threshold);
  return f;
}

// Descriptor of a W-by-H field holding one pixel of magnitude 1 at (i, j).
std::vector<double> one_pixel_descriptor(int W, int H, int i, int j, double direction, int C,
                                         int K, double theta = 0, double cap = 1.0) {
  std::vector<double> mag(W * H, 0.0), dir(W * H, 0.0);
  mag[i * W + j] = 1;
  dir[i * W + j] = direction;
  std::vector<double> d(C * C * K, -1);
  tbx::MessageLog log;
  generate_descriptor(mag.data(), dir.data(), W, H, C, K, theta, d.data(), cap, 0, log);
  return d;
}

std::vector<double> unit(int n, int k) {
  std::vector<double> v(n, 0.0);
  v[k] = 1;
  return v;
}

class ModuloPi : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = MODULO_PI; }
  void TearDown() override { MODULO_PI = saved_; }
  int saved_;
};

TEST(GradientField, ThreeByThreePatchNeighbours) {
  const double w = 0.8948393168143698;
  struct Case {
    int r, c;
    double dir;
  } cases[] = {{0, 1, kPi / 2}, {1, 2, 0.0}, {1, 0, kPi}, {2, 1, -kPi / 2}};
  for (const Case& k : cases) {
    std::vector<double> p(9, 0.0);
    p[k.r + 3 * k.c] = 1;
    Field f = gradient_field(p, 3, 3);
    ASSERT_EQ(f.mag.size(), 1u);
    EXPECT_EQ(f.mag[0], w) << k.r << "," << k.c;
    EXPECT_EQ(f.dir[0], k.dir) << k.r << "," << k.c;
  }
}

TEST(GradientField, InteriorStoredColumnFastestAndWeightedAroundHalfExtent) {
  // 4 rows by 5 columns: W = 3, H = 2. P(1, 2) = 1 gives pixel (2, 2) a
  // gradient of length 1 straight up. Its row is rows/2, so only the column
  // (half a pixel off cols/2 = 2.5) contributes to the weight.
  std::vector<double> p(4 * 5, 0.0);
  p[1 + 4 * 2] = 1;  // row 1, column 2
  Field f = gradient_field(p, 4, 5);
  ASSERT_EQ(f.mag.size(), 6u);
  // (r, c) = (2, 2) is at (c-1) + (r-1)*W = 1 + 3 = 4; rows/2 = 2 so no row weight.
  const double t = 2 + (-0.5 * 5);
  EXPECT_EQ(f.mag[4], std::exp(-(0 + ((t * t) / 2.5 / 2.5) * 0.5)));
  EXPECT_EQ(f.dir[4], kPi / 2);
  // (r, c) = (1, 2) at 1 + 0 = 1 sees P(1,2) as its own value: dx = P(1,3) - P(1,1) = 0,
  // dy = P(0,2) - P(2,2) = 0: no gradient.
  EXPECT_EQ(f.mag[1], 0);
}

TEST(GradientField, FourByFourCentreHasWeightOne) {
  std::vector<double> p(16, 0.0);
  p[1 + 4 * 2] = 1;  // above (2, 2)
  Field f = gradient_field(p, 4, 4);
  EXPECT_EQ(f.mag[1 + 1 * 2], 1.0);
}

TEST(GradientField, ConstantPatchAndThreshold) {
  Field flat = gradient_field(std::vector<double>(25, 3.0), 5, 5);
  for (std::size_t k = 0; k < flat.mag.size(); ++k) {
    EXPECT_EQ(flat.mag[k], 0);
    EXPECT_EQ(flat.dir[k], 0);
  }
  std::vector<double> p(25);
  for (int k = 0; k < 25; ++k) p[k] = (k * 7) % 5;
  Field all = gradient_field(p, 5, 5);
  Field cut = gradient_field(p, 5, 5, 1e9);
  for (std::size_t k = 0; k < all.mag.size(); ++k) {
    EXPECT_EQ(cut.mag[k], 0);
    EXPECT_EQ(cut.dir[k], all.dir[k]);
  }
  // A magnitude equal to the threshold is kept.
  Field same = gradient_field(p, 5, 5, all.mag[4]);
  EXPECT_EQ(same.mag[4], all.mag[4]);
}

TEST_F(ModuloPi, OrientationBinsOverFullTurn) {
  MODULO_PI = 0;
  struct Case {
    double dir;
    int bin;
  } cases[] = {{kPi / 4, 1}, {-kPi / 2, 6}, {kPi, 4}, {-kPi, 4}, {0.0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(one_pixel_descriptor(1, 1, 0, 0, c.dir, 1, 8), unit(8, c.bin)) << c.dir;
}

TEST_F(ModuloPi, OrientationBinsOverHalfTurn) {
  MODULO_PI = 1;
  EXPECT_EQ(one_pixel_descriptor(1, 1, 0, 0, -kPi / 2, 1, 8), unit(8, 4));
  EXPECT_EQ(one_pixel_descriptor(1, 1, 0, 0, kPi / 2, 1, 8), unit(8, 4));
  EXPECT_EQ(one_pixel_descriptor(1, 1, 0, 0, kPi / 4, 1, 8), unit(8, 2));
}

TEST_F(ModuloPi, BinCoordinateRoundingUpToBinCountGoesToBinZero) {
  // Directions just below 0 wrap to just below 2 pi, where the bin coordinate
  // can round to exactly K; the pixel must then go wholly to bin 0.
  for (int modulo : {0, 1}) {
    MODULO_PI = modulo;
    int found = 0;
    double d = -0.0;
    for (int step = 0; step < 64; ++step) {
      d = std::nextafter(d, -1.0);
      double a = d + 2 * kPi;
      double bc = modulo ? (8 * (a - kPi)) / kPi : (8 * a) / (2 * kPi);
      if (bc != 8.0) continue;
      ++found;
      EXPECT_EQ(one_pixel_descriptor(1, 1, 0, 0, d, 1, 8), unit(8, 0)) << d;
    }
    EXPECT_GT(found, 0) << "no direction hits the rounding case";
  }
}

TEST_F(ModuloPi, CellAssignmentAlongX) {
  MODULO_PI = 1;
  // C = 4, W = 16, H = 1: columns 0 and 15 go wholly to cells 0 and 3.
  EXPECT_EQ(one_pixel_descriptor(16, 1, 0, 0, 0.0, 4, 1), unit(16, 0));
  EXPECT_EQ(one_pixel_descriptor(16, 1, 0, 15, 0.0, 4, 1), unit(16, 3));
  // Column 4 (cx = 0.5666666666666667) is split between cells 0 and 1.
  std::vector<double> d = one_pixel_descriptor(16, 1, 0, 4, 0.0, 4, 1);
  const double w0 = 0.43333333333333335, w1 = 1 - w0;
  const double norm = std::sqrt(w0 * w0 + w1 * w1);
  EXPECT_EQ(d[0], w0 / norm);
  EXPECT_EQ(d[1], w1 / norm);
  EXPECT_EQ(d[2], 0);
  // Cell rows follow interior rows: a W = 1, H = 16 field puts row 15 into cell row 3.
  EXPECT_EQ(one_pixel_descriptor(1, 16, 15, 0, 0.0, 4, 1), unit(16, 12));
}

TEST_F(ModuloPi, SinglePixelInteriorGoesToFirstCell) {
  MODULO_PI = 1;
  EXPECT_EQ(one_pixel_descriptor(1, 1, 0, 0, 0.0, 4, 8), unit(128, 0));
}

TEST_F(ModuloPi, RotatedCornersAreLeftOut) {
  MODULO_PI = 0;
  std::vector<double> mag(64, 0.0), dir(64, 0.0);
  mag[0] = mag[7] = mag[56] = mag[63] = 1;
  std::vector<double> d(32);
  tbx::MessageLog log;
  generate_descriptor(mag.data(), dir.data(), 8, 8, 2, 8, kPi / 4, d.data(), 0.2, 0, log);
  EXPECT_EQ(d, std::vector<double>(32, 0.0));
  EXPECT_EQ(log.printed(), "CapAndNormalizeFV cannot normalize with norm = 0.0\n");
}

TEST_F(ModuloPi, IndexOutOfBoundsForZeroCells) {
  MODULO_PI = 1;
  std::vector<double> mag{1}, dir{0};
  tbx::MessageLog log;
  try {
    generate_descriptor(mag.data(), dir.data(), 1, 1, 0, 8, 0, nullptr, 0.2, 0, log);
    FAIL() << "no error";
  } catch (const tbx::Error& e) {
    EXPECT_EQ(e.text(), "OUT OF BOUNDS");
  }
  EXPECT_EQ(log.printed(), "BAD INDEX 0 0 0 0\n");
}

TEST_F(ModuloPi, NotANumberDirectionFailsAlignment) {
  MODULO_PI = 0;
  std::vector<double> mag{1}, dir{std::nan("")};
  std::vector<double> d(8);
  tbx::MessageLog log;
  try {
    generate_descriptor(mag.data(), dir.data(), 1, 1, 1, 8, 0, d.data(), 0.2, 0, log);
    FAIL() << "no error";
  } catch (const tbx::Error& e) {
    EXPECT_EQ(e.text(), "Angel Alignment failed");
  }
}

TEST(CapAndNormalize, Cases) {
  tbx::MessageLog log;
  std::vector<double> v{3, 4};
  cap_and_normalize_fv(v.data(), 2, 0.2, log);
  EXPECT_EQ(v, (std::vector<double>{0.7071067811865475, 0.7071067811865475}));

  for (double cap : {0.01, 0.2, 5.0}) {
    std::vector<double> one{0, 0, 2.5, 0};
    cap_and_normalize_fv(one.data(), 4, cap, log);
    EXPECT_EQ(one, unit(4, 2)) << cap;
  }
  EXPECT_TRUE(log.empty());

  std::vector<double> zero(5, 0.0);
  cap_and_normalize_fv(zero.data(), 5, 0.2, log);
  EXPECT_EQ(zero, std::vector<double>(5, 0.0));
  EXPECT_EQ(log.printed(), "CapAndNormalizeFV cannot normalize with norm = 0.0\n");
}

TEST(BuildDescriptor, EmptyInteriorGivesZeroDescriptor) {
  for (int rows : {0, 1, 2, 7}) {
    for (int cols : {0, 2}) {
      std::vector<double> p(rows * cols, 1.0);
      std::vector<double> d(128, -1);
      tbx::MessageLog log;
      build_sift_descriptor(p.data(), cols, rows, nullptr, 4, 8, d.data(), 0.2, 0, 0, log);
      EXPECT_EQ(d, std::vector<double>(128, 0.0));
      EXPECT_EQ(log.printed(), "CapAndNormalizeFV cannot normalize with norm = 0.0\n");
    }
  }
}

}  // namespace
