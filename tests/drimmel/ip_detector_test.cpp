// The scale-space detector on synthetic images, without a host.
#include "ip_detector.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "drimmel_test_support.h"
#include "toolbox_error.h"

using namespace drimmel_testing;

namespace {

struct Reported {
  int status;
  std::string func, msg, file;
  int line;
};

int collect(int status, const char* func, const char* msg, const char* file, int line, void* data) {
  static_cast<std::vector<Reported>*>(data)->push_back({status, func, msg, file, line});
  return 0;
}

struct Detection {
  std::vector<cv::Mat> levels;
  std::vector<point_desc> points;
  std::vector<Reported> reports;
  std::string out;  // the process's standard output during the call
};

Detection detect(const cv::Mat& image, double s0, double s_k, int n, double s_ratio, double t1,
                 double t2, IP_DETECTORT type, unsigned threads = 0) {
  Detection r;
  StdoutCapture capture;
  ip_detector(image, s0, s_k, n, s_ratio, t1, t2, type, &r.levels, r.points, collect, &r.reports,
              threads);
  r.out = capture.finish();
  return r;
}

// A working image (x along a row, y down the rows) of Gaussian blobs of the
// given amplitudes (0..1), scaled by 255 and rounded.
struct Spot {
  double x, y, sigma, amplitude;
};
cv::Mat spots(int width, int height, const std::vector<Spot>& list) {
  cv::Mat m(height, width, CV_32FC1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double s = 0;
      for (const Spot& b : list)
        s += b.amplitude *
             std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (2 * b.sigma * b.sigma));
      m.at<float>(y, x) = static_cast<float>(std::lrint(255 * s));
    }
  return m;
}

// Twelve blobs of random sizes, amplitudes and places.
cv::Mat random_spots(int width, int height, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Spot> list;
  for (int k = 0; k < 12; ++k)
    list.push_back({u(g) * width, u(g) * height, 1.5 + 4 * u(g), 0.3 + 0.7 * u(g)});
  return spots(width, height, list);
}

bool same_bits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         std::equal(a.datastart, a.dataend, b.datastart);
}

void expect_same_points(const std::vector<point_desc>& a, const std::vector<point_desc>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].x, b[k].x) << k;
    EXPECT_EQ(a[k].y, b[k].y) << k;
    EXPECT_EQ(a[k].sigma, b[k].sigma) << k;
    EXPECT_EQ(a[k].level, b[k].level) << k;
    EXPECT_EQ(a[k].value, b[k].value) << k;
  }
}

TEST(Detector, ScalesByRepeatedMultiplication) {
  EXPECT_EQ(level_scales(2, 1.5, 4), (std::vector<double>{2, 3, 4.5, 6.75}));
  const std::vector<double> s = level_scales(1.1, 1.3, 6);
  EXPECT_EQ(s[5], ((((1.1 * 1.3) * 1.3) * 1.3) * 1.3) * 1.3);
  EXPECT_TRUE(level_scales(2, 1.5, 0).empty());
  EXPECT_TRUE(level_scales(2, 1.5, -4).empty());
}

TEST(Detector, LevelImagesAreTheImageSmoothedAtEachScale) {
  cv::Mat image = random_spots(53, 41, 3);
  Detection r = detect(image, 1.2, 1.7, 4, 0.7, 5, 5, LOG);
  ASSERT_EQ(r.levels.size(), 4u);
  double sigma = 1.2;
  for (const cv::Mat& level : r.levels) {
    cv::Mat expected;
    cv::GaussianBlur(image, expected, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    EXPECT_TRUE(same_bits(level, expected)) << sigma;
    sigma *= 1.7;
  }
  // Without a place for them, no level images are made; the points are the same.
  std::vector<point_desc> points;
  StdoutCapture capture;
  ip_detector(image, 1.2, 1.7, 4, 0.7, 5, 5, LOG, nullptr, points);
  EXPECT_EQ(capture.finish(), r.out);
  expect_same_points(points, r.points);
}

TEST(Detector, LogFindsBlobCentresAtTheLevelOfTheirSize) {
  // Scales sqrt(2)^(l+1): 1.41, 2, 2.83, 4, 5.66, 8, 11.3.
  const std::vector<Spot> blobs = {{40, 40, 2, 1}, {112, 44, 4, 1}, {76, 112, 8, 1}};
  const int expected_level[] = {1, 3, 5};
  cv::Mat image = spots(160, 160, blobs);
  Detection r = detect(image, std::sqrt(2.0), std::sqrt(2.0), 7, 0.7, 20, 0, LOG);
  ASSERT_EQ(r.points.size(), 3u) << r.out;
  for (std::size_t b = 0; b < blobs.size(); ++b) {
    bool found = false;
    for (const point_desc& p : r.points)
      if (std::fabs(p.x - blobs[b].x) <= 1 && std::fabs(p.y - blobs[b].y) <= 1) {
        found = true;
        EXPECT_EQ(p.level, expected_level[b]) << "blob " << b;
        // Scale-normalised: about half the amplitude at the matching scale.
        EXPECT_NEAR(p.value, 127.5, 10) << "blob " << b;
      }
    EXPECT_TRUE(found) << "blob " << b;
  }
  for (std::size_t k = 1; k < r.points.size(); ++k)
    EXPECT_GE(r.points[k - 1].value, r.points[k].value);
  EXPECT_TRUE(r.reports.empty());
}

TEST(Detector, HarrisFindsTheCornersOfARectangle) {
  cv::Mat image(96, 96, CV_32FC1, cv::Scalar(0));
  image(cv::Rect(32, 28, 30, 36)) = 200;  // corners at x 32 / 61, y 28 / 63
  Detection r = detect(image, 1.5, 1.4, 6, 0.7, 1000, 10, HL);
  ASSERT_EQ(r.points.size(), 4u) << r.out;
  int corners[2][2] = {{0, 0}, {0, 0}};
  for (const point_desc& p : r.points) {
    const int right = p.x > 47, bottom = p.y > 46;
    EXPECT_NEAR(p.x, right ? 61 : 32, 4.5);
    EXPECT_NEAR(p.y, bottom ? 63 : 28, 4.5);
    ++corners[right][bottom];
    EXPECT_GT(p.level, 0);
    EXPECT_LT(p.level, 5);
  }
  EXPECT_TRUE(corners[0][0] == 1 && corners[0][1] == 1 && corners[1][0] == 1 && corners[1][1] == 1);

  // Scale selection in HL mode looks at the Laplacian thresholded by
  // threshold2: above every Laplacian value no point has a strict maximum.
  Detection none = detect(image, 1.5, 1.4, 6, 0.7, 1000, 1e9, HL);
  EXPECT_EQ(none.out, progress_lines(24, 0));
  EXPECT_EQ(r.out, progress_lines(24, 4));
}

TEST(Detector, LogIgnoresThreshold2AndRatio) {
  cv::Mat image = random_spots(80, 60, 4);
  Detection a = detect(image, 1.5, 1.3, 6, 0.7, 5, 2, LOG);
  Detection b = detect(image, 1.5, 1.3, 6, 3.1, 5, 1e9, LOG);
  EXPECT_FALSE(a.points.empty());
  expect_same_points(a.points, b.points);
  EXPECT_EQ(a.out, b.out);
}

TEST(Detector, EqualResponsesKeepTheirDetectionOrder) {
  // 25 identical blobs far enough apart to have identical neighbourhoods; each
  // has three neighbouring pixels of the same maximal response.
  std::vector<Spot> grid;
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) grid.push_back({22.0 + 24 * i, 22.0 + 24 * j, 2, 0.8});
  cv::Mat image = spots(140, 140, grid);
  Detection r = detect(image, std::sqrt(2.0), std::sqrt(2.0), 4, 0.7, 10, 0, LOG);
  ASSERT_EQ(r.points.size(), 75u) << r.out;
  for (std::size_t k = 0; k < r.points.size(); ++k) {
    EXPECT_EQ(r.points[k].value, r.points[0].value) << k;
    EXPECT_EQ(r.points[k].level, 1) << k;
  }
  // Detection order: row by row, and within a row by column.
  for (std::size_t k = 1; k < r.points.size(); ++k) {
    const point_desc &a = r.points[k - 1], &b = r.points[k];
    EXPECT_TRUE(a.y < b.y || (a.y == b.y && a.x < b.x))
        << k << ": (" << a.x << ", " << a.y << ") before (" << b.x << ", " << b.y << ")";
  }
}

TEST(Detector, RefinementThatFailsKeepsThePointAndIsReported) {
  // Scales 0.5 * 1.25^l: the point survives at level 3 (0.977), where the
  // window half-size truncates to 0.
  cv::Mat image = spots(64, 64, {{32, 32, 0.8, 1}});
  Detection r = detect(image, 0.5, 1.25, 5, 0.7, 1, 1, LOG);
  ASSERT_EQ(r.points.size(), 1u) << r.out;
  EXPECT_EQ(r.points[0].level, 3);
  EXPECT_LT(r.points[0].sigma, 1);
  EXPECT_EQ(r.points[0].x, std::floor(r.points[0].x));
  EXPECT_EQ(r.points[0].y, std::floor(r.points[0].y));
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].func, "cornerSubPix");
  EXPECT_EQ(r.reports[0].msg, "win.width > 0 && win.height > 0");
  EXPECT_EQ(r.reports[0].status, cv::Error::StsAssert);
  EXPECT_GT(r.reports[0].line, 0);
  EXPECT_NE(r.reports[0].file.find("cornersubpix"), std::string::npos);

  // A window larger than the image is refused the same way.
  cv::Mat tiny = spots(6, 6, {{3, 3, 1, 1}});
  Detection t = detect(tiny, 1, 1.5, 5, 0.7, 1, 1, LOG);
  ASSERT_FALSE(t.points.empty()) << t.out;
  EXPECT_EQ(t.reports.size(), t.points.size());
  for (const Reported& e : t.reports) EXPECT_EQ(e.func, "cornerSubPix");
}

TEST(Detector, TooFewLevelsGiveNoPoints) {
  cv::Mat image = random_spots(70, 50, 5);
  for (int n : {-3, 0, 1, 2}) {
    Detection r = detect(image, 2, 1.5, n, 0.7, 5, 5, LOG);
    EXPECT_TRUE(r.points.empty()) << n;
    EXPECT_EQ(r.levels.size(), static_cast<std::size_t>(n > 0 ? n : 0));
    const std::string before = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_EQ(r.out, before + "AFTER LMAXSCALE WE HAVE 0 points\n") << n;
    if (n > 0)
      EXPECT_NE(before, "BEFORE LMAXSCALE WE HAVE 0 points\n");
    else
      EXPECT_EQ(before, "BEFORE LMAXSCALE WE HAVE 0 points\n");
  }
}

TEST(Detector, ZeroResponsesNeverCountAndPlateausAllDo) {
  // All-zero image: zero response everywhere, nothing recorded even below a
  // negative threshold.
  cv::Mat zero(30, 40, CV_32FC1, cv::Scalar(0));
  EXPECT_EQ(detect(zero, 1, 1.5, 3, 0.7, -1, -1, LOG).out, progress_lines(0, 0));
  EXPECT_EQ(detect(zero, 1, 1.5, 3, 0.7, -1, -1, HL).out, progress_lines(0, 0));
  // A constant image gives the same small nonzero response at every pixel
  // (the sampling is uneven): every pixel equals the maximum of its window, and
  // all 30 * 40 pixels of each of the 3 levels are recorded.
  cv::Mat flat(30, 40, CV_32FC1, cv::Scalar(100));
  Detection r = detect(flat, 1, 1.5, 3, 0.7, -1, -1, LOG);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "BEFORE LMAXSCALE WE HAVE 3600 points\n");
}

TEST(Detector, ThresholdComparesTheFloatWithTheDouble) {
  cv::Mat image = spots(64, 64, {{32, 32, 3, 1}});
  Detection r = detect(image, 1.5, std::sqrt(2.0), 5, 0.7, 10, 0, LOG);
  ASSERT_EQ(r.points.size(), 1u);
  const double v = r.points[0].value;  // a float value, widened
  // Just below the value it is kept; at the value it is not. A threshold
  // rounded to float would drop it in both cases.
  Detection below = detect(image, 1.5, std::sqrt(2.0), 5, 0.7, std::nextafter(v, 0.0), 0, LOG);
  ASSERT_EQ(below.points.size(), 1u);
  EXPECT_EQ(below.points[0].value, v);
  Detection at = detect(image, 1.5, std::sqrt(2.0), 5, 0.7, v, 0, LOG);
  for (const point_desc& p : at.points) EXPECT_NE(p.value, v);
}

TEST(Detector, SequentialAndParallelRunsAreIdentical) {
  cv::Mat image = random_spots(203, 157, 6);
  // Factor 1.8 reaches scales whose kernels are long enough for the library to
  // filter by Fourier transform.
  for (double s_k : {1.3, 1.8}) {
    for (IP_DETECTORT type : {LOG, HL}) {
      const double t1 = type == HL ? 100 : 5;
      Detection one = detect(image, 1.5, s_k, 7, 0.7, t1, 2, type, 1);
      ASSERT_FALSE(one.points.empty());
      for (unsigned threads : {0u, 3u, 9u}) {
        Detection many = detect(image, 1.5, s_k, 7, 0.7, t1, 2, type, threads);
        EXPECT_EQ(many.out, one.out) << threads;
        expect_same_points(many.points, one.points);
        ASSERT_EQ(many.levels.size(), one.levels.size());
        for (std::size_t l = 0; l < one.levels.size(); ++l)
          EXPECT_TRUE(same_bits(many.levels[l], one.levels[l])) << l;
      }
    }
  }
}

TEST(Detector, RefusesWhatItCannotCompute) {
  std::vector<point_desc> points;
  cv::Mat image = random_spots(20, 20, 7);
  EXPECT_THROW(
      ip_detector(image, 1, 1.5, 3, 0.7, 1, 1, static_cast<IP_DETECTORT>(2), nullptr, points),
      tbx::Error);
  cv::Mat wrong_type(20, 20, CV_64FC1, cv::Scalar(0));
  EXPECT_THROW(ip_detector(wrong_type, 1, 1.5, 3, 0.7, 1, 1, LOG, nullptr, points), tbx::Error);
  EXPECT_THROW(ip_detector(cv::Mat(), 1, 1.5, 3, 0.7, 1, 1, LOG, nullptr, points), tbx::Error);
  // A scale no kernel can be made for fails the level, and the call.
  StdoutCapture capture;
  EXPECT_THROW(ip_detector(image, std::nan(""), 1.5, 3, 0.7, 1, 1, LOG, nullptr, points),
               tbx::Error);
  EXPECT_EQ(capture.finish(), "");
}

TEST(Detector, TheFirstFailingLevelIsReportedWhateverTheThreads) {
  // Scales 1, 1e200, inf, inf: levels 1 to 3 all fail, level 1 first.
  cv::Mat image = random_spots(40, 30, 8);
  for (unsigned threads : {1u, 4u}) {
    std::vector<point_desc> points;
    StdoutCapture capture;
    try {
      ip_detector(image, 1, 1e200, 4, 0.7, 1, 1, LOG, nullptr, points, nullptr, nullptr, threads);
      ADD_FAILURE() << "no failure with " << threads << " threads";
    } catch (const tbx::Error& e) {
      EXPECT_EQ(e.text(), "no Gaussian kernel can be made for the scale 1e+200")
          << threads;
    }
    EXPECT_EQ(capture.finish(), "") << threads;
  }
}

TEST(Detector, LocalMaximumAcrossLevels) {
  cv::Mat lo(4, 4, CV_32FC1, cv::Scalar(1)), mid(4, 4, CV_32FC1, cv::Scalar(2)),
      hi(4, 4, CV_32FC1, cv::Scalar(3)), nan(4, 4, CV_32FC1, cv::Scalar(std::nanf(""))),
      bytes(4, 4, CV_8UC1, cv::Scalar(1)), doubles(4, 4, CV_64FC1, cv::Scalar(2.0000000001));
  point_desc p{2.9, 1.2, 1, 1, 0};  // read at row 1, column 2
  mid.at<float>(1, 2) = 5;
  EXPECT_TRUE(is_local_maxima(&lo, &mid, &lo, &p));
  EXPECT_FALSE(is_local_maxima(&lo, &lo, &lo, &p));  // equality
  EXPECT_FALSE(is_local_maxima(&hi, &lo, &lo, &p));
  EXPECT_FALSE(is_local_maxima(&lo, &nan, &lo, &p));  // NaN
  EXPECT_TRUE(is_local_maxima(nullptr, &lo, nullptr, &p));
  EXPECT_TRUE(is_local_maxima(&bytes, &mid, nullptr, &p));
  // A double map is narrowed to float: 2.0000000001 becomes 2.
  EXPECT_FALSE(is_local_maxima(nullptr, &doubles, &mid.setTo(2), &p));
  cv::Mat lowest(4, 4, CV_32FC1, cv::Scalar(-FLT_MAX));
  EXPECT_FALSE(is_local_maxima(nullptr, &lowest, nullptr, &p));
}

TEST(Detector, ComparisonAndDiagnosticSum) {
  point_desc a{0, 0, 1, 0, 2.0}, b{0, 0, 1, 0, 3.0};
  int up = 1, down = -1;
  EXPECT_EQ(cmp_point_desc_func(&a, &b, &up), 1);
  EXPECT_EQ(cmp_point_desc_func(&b, &a, &up), -1);
  EXPECT_EQ(cmp_point_desc_func(&a, &a, &up), 0);
  EXPECT_EQ(cmp_point_desc_func(&a, &b, &down), -1);

  cv::Mat f(2, 3, CV_32FC1);
  f.at<float>(0, 0) = 0.1f;
  f.at<float>(0, 1) = 1e8f;
  f.at<float>(0, 2) = 1;
  f.at<float>(1, 0) = -1e8f;
  f.at<float>(1, 1) = 2;
  f.at<float>(1, 2) = 3;
  cv::Mat u8(2, 2, CV_8UC1, cv::Scalar(200));
  StdoutCapture capture;
  const double sum_f = mySum32F(f);
  const double sum_u8 = mySum32F(u8);
  EXPECT_EQ(capture.finish(), "SUM STARTSUM END\nSUM STARTSUM END\n");
  EXPECT_EQ(sum_f, ((((static_cast<double>(0.1f) + 1e8) + 1) - 1e8) + 2) + 3);
  EXPECT_EQ(sum_u8, 800);
}

}  // namespace
