// Gaussian derivative kernels and the separable filtering of the detector.
#include "kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "toolbox_error.h"

namespace {

const double kTwoPi = 6.283185307179586;

std::vector<float> values(const cv::Mat& m) {
  cv::Mat c = m.clone();
  return std::vector<float>(c.begin<float>(), c.end<float>());
}

TEST(Kernels, LengthIsThreeTimesTheRoundedWidthWithTiesToEven) {
  const struct {
    double sigma;
    int n;
  } table[] = {{0.2, 3}, {0.25, 6}, {0.75, 6}, {1.0, 9}, {1.25, 12}, {2.0, 15}, {2.8, 21}};
  for (const auto& t : table) {
    EXPECT_EQ(kernel_length(t.sigma), static_cast<unsigned>(t.n)) << t.sigma;
    for (KERNELS kind : {KERNEL_DX, KERNEL_DY, KERNEL_DXX, KERNEL_DYY}) {
      cv::Mat row, column;
      create_sep_gaussian_kernel(kind, t.sigma, row, column);
      EXPECT_EQ(row.type(), CV_32FC1);
      EXPECT_EQ(row.size(), cv::Size(t.n, 1)) << t.sigma << " kind " << kind;
      EXPECT_EQ(column.size(), cv::Size(1, t.n)) << t.sigma << " kind " << kind;
    }
  }
  // Scales that give no usable length are refused, not rounded into nonsense.
  for (double bad : {-0.25, -3.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e12})
    EXPECT_THROW(kernel_length(bad), tbx::Error) << bad;
}

TEST(Kernels, FirstDerivativeFactorsAtUnitScale) {
  cv::Mat row, column;
  create_sep_gaussian_kernel(KERNEL_DX, 1.0, row, column);
  std::vector<float> r = values(row), c = values(column);
  ASSERT_EQ(r.size(), 9u);
  // Positions -4.5 .. 3.5: entries 4 and 5 sit at -0.5 and 0.5.
  EXPECT_NEAR(r[4], 0.0702269, 1e-7);
  EXPECT_NEAR(r[5], -0.0702269, 1e-7);
  EXPECT_NEAR(c[4], 0.882497, 1e-6);
  EXPECT_NEAR(c[5], 0.882497, 1e-6);
  // Uneven sampling: entry i mirrors entry 9 - i; entry 0 (at -4.5) has no partner.
  for (int i = 1; i < 9; ++i) {
    EXPECT_EQ(r[i], -r[9 - i]) << i;
    EXPECT_EQ(c[i], c[9 - i]) << i;
  }
  EXPECT_NEAR(c[0], std::exp(-4.5 * 4.5 / 2), 1e-9);
  // The normalising factor sits in the derivative factor only.
  EXPECT_NEAR(c[4] * r[4], std::exp(-0.25) / kTwoPi * 0.5, 1e-8);

  // KERNEL_DY is the same pair with the roles of row and column swapped.
  cv::Mat row_y, column_y;
  create_sep_gaussian_kernel(KERNEL_DY, 1.0, row_y, column_y);
  EXPECT_EQ(values(row_y), c);
  EXPECT_EQ(values(column_y), r);
}

TEST(Kernels, EvenLengthsHaveIntegerPositions) {
  cv::Mat row, column;
  create_sep_gaussian_kernel(KERNEL_DX, 1.25, row, column);  // n = 12, positions -6 .. 5
  std::vector<float> r = values(row), c = values(column);
  EXPECT_EQ(r[6], 0.0f);
  EXPECT_EQ(c[6], 1.0f);
  for (int k = 1; k <= 5; ++k) EXPECT_EQ(r[6 - k], -r[6 + k]) << k;
  EXPECT_GT(r[0], 0.0f);
}

TEST(Kernels, SecondDerivativeFactorsComputedInDouble) {
  const double sigma = 1.4;
  cv::Mat row, column, row_y, column_y;
  create_sep_gaussian_kernel(KERNEL_DXX, sigma, row, column);
  create_sep_gaussian_kernel(KERNEL_DYY, sigma, row_y, column_y);
  const int n = static_cast<int>(kernel_length(sigma));  // 12
  ASSERT_EQ(n, 12);
  const double s2 = sigma * sigma, s4 = s2 * s2, c = 1 / (kTwoPi * s2);
  for (int i = 0; i < n; ++i) {
    const double x = i - n * 0.5;
    const double g = std::exp(-(x * x) / (2 * s2));
    const float along = static_cast<float>(c * g * (x * x / s4 - 1 / s2));
    EXPECT_EQ(row.at<float>(0, i), along) << i;
    EXPECT_EQ(column.at<float>(i, 0), static_cast<float>(g)) << i;
    EXPECT_EQ(row_y.at<float>(0, i), static_cast<float>(g)) << i;
    EXPECT_EQ(column_y.at<float>(i, 0), along) << i;
  }
  EXPECT_NEAR(row.at<float>(0, 6), -1 / (kTwoPi * s2 * s2), 1e-7);  // at x = 0
}

TEST(Kernels, OtherKindsBuildNothing) {
  cv::Mat row(1, 3, CV_32FC1), column(3, 1, CV_32FC1);
  create_sep_gaussian_kernel(KERNEL_LAPLACIAN, 1.0, row, column);
  EXPECT_TRUE(row.empty());
  EXPECT_TRUE(column.empty());
  create_sep_gaussian_kernel(static_cast<KERNELS>(7), 1.0, row, column);
  EXPECT_TRUE(row.empty());
  EXPECT_TRUE(create_gaussian_kernel(KERNEL_DXX, 1.0f).empty());
  EXPECT_TRUE(create_gaussian_kernel(static_cast<KERNELS>(-1), 1.0f).empty());
}

TEST(Kernels, SquareKernelsSampleTheAnalyticFunctions) {
  struct Case {
    KERNELS kind;
    double (*f)(double, double, double);
  };
  for (Case k : {Case{KERNEL_LAPLACIAN, d_laplacian}, Case{KERNEL_DX, d_x}, Case{KERNEL_DY, d_y}}) {
    const float sigma = 1.3f;
    cv::Mat sq = create_gaussian_kernel(k.kind, sigma);
    ASSERT_EQ(sq.size(), cv::Size(12, 12));  // 2 * 1.3 + 1 = 3.6 rounds to 4
    for (int r = 0; r < 12; ++r)
      for (int c = 0; c < 12; ++c)
        ASSERT_EQ(sq.at<float>(r, c), static_cast<float>(k.f(c - 6.0, r - 6.0, sigma)))
            << k.kind << " at " << r << "," << c;
  }
  // The separable factors multiply out to the same samples (x along a row).
  cv::Mat sq = create_gaussian_kernel(KERNEL_DX, 1.0f), row, column;
  create_sep_gaussian_kernel(KERNEL_DX, 1.0, row, column);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c)
      EXPECT_NEAR(column.at<float>(r, 0) * row.at<float>(0, c), sq.at<float>(r, c), 1e-7);
  // Closed forms: at the origin the Laplacian is -1/(pi sigma^4); at unit scale
  // it is G (x^2 + y^2 - 2).
  EXPECT_NEAR(d_laplacian(0, 0, 2.0), -1 / (kTwoPi / 2 * 16), 1e-15);
  EXPECT_NEAR(d_laplacian(0.7, -1.2, 1.0),
              std::exp(-(0.49 + 1.44) / 2) / kTwoPi * (0.49 + 1.44 - 2), 1e-15);
  EXPECT_DOUBLE_EQ(d_x(0.5, 0.3, 1.0), -0.5 * std::exp(-0.17) / kTwoPi);
  EXPECT_DOUBLE_EQ(d_y(0.5, 0.3, 1.0), -0.3 * std::exp(-0.17) / kTwoPi);
}

TEST(Kernels, ConstantImageGivesTheUnevenSamplingOffset) {
  cv::Mat constant(20, 24, CV_32FC1, cv::Scalar(255));
  for (KERNELS kind : {KERNEL_DX, KERNEL_DY}) {
    cv::Mat dst(constant.size(), CV_32FC1);
    fast_gauss_convolution(kind, constant, dst, 1.0);
    double lo, hi;
    cv::minMaxLoc(dst, &lo, &hi);
    EXPECT_NEAR(lo, 0.0183, 0.00005) << kind;  // 7.19e-5 * 255, not 0
    EXPECT_NEAR(hi, lo, 1e-6) << kind;
  }
}

TEST(Kernels, FilteringIsACorrelationAnchoredAtTheCentre) {
  // One bright pixel in one row: the row pass writes the kernel backwards
  // around it, entry i landing at impulse + floor(n/2) - i.
  cv::Mat impulse(1, 31, CV_32FC1, cv::Scalar(0));
  impulse.at<float>(0, 15) = 1;
  cv::Mat dst(impulse.size(), CV_32FC1), row, column;
  fast_gauss_convolution(KERNEL_DX, impulse, dst, 1.0);
  create_sep_gaussian_kernel(KERNEL_DX, 1.0, row, column);
  const double column_sum = cv::sum(column)[0];  // a one-row image replicates its row
  for (int i = 0; i < 9; ++i)
    EXPECT_NEAR(dst.at<float>(0, 15 + 4 - i), row.at<float>(0, i) * column_sum, 1e-6) << i;
  EXPECT_EQ(dst.at<float>(0, 15 + 5), 0.0f);
  EXPECT_EQ(dst.at<float>(0, 15 - 5), 0.0f);
}

TEST(Kernels, LaplacianIsTheSumOfTheTwoSeparableSecondDerivatives) {
  cv::Mat src(37, 41, CV_32FC1);
  cv::randu(src, 0, 255);
  for (double sigma : {0.9, 2.3}) {
    cv::Mat lap(src.size(), CV_32FC1);
    fast_gauss_convolution(KERNEL_LAPLACIAN, src, lap, sigma);
    cv::Mat expected(src.size(), CV_32FC1), tmp, yy;
    for (KERNELS kind : {KERNEL_DXX, KERNEL_DYY}) {
      cv::Mat row, column;
      create_sep_gaussian_kernel(kind, sigma, row, column);
      cv::filter2D(src, tmp, -1, row, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
      cv::filter2D(tmp, kind == KERNEL_DXX ? expected : yy, -1, column, cv::Point(-1, -1), 0,
                   cv::BORDER_REPLICATE);
    }
    expected += yy;
    EXPECT_EQ(cv::countNonZero(lap != expected), 0) << sigma;
  }
  // Kinds without a separable route leave the destination as it was.
  for (KERNELS kind : {KERNEL_DXX, KERNEL_DYY, static_cast<KERNELS>(9)}) {
    cv::Mat dst(src.size(), CV_32FC1, cv::Scalar(7));
    fast_gauss_convolution(kind, src, dst, 1.0);
    EXPECT_EQ(cv::countNonZero(dst != 7), 0) << kind;
  }
}

}  // namespace
