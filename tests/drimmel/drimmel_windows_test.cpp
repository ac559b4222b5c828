// The build for Windows hosts (built here as the test-only module
// drimmel_windows) against the main build: its four differences, and nothing
// else. This binary holds that build's detector functions.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "drimmel_test_support.h"
#include "ip_detector.h"
#include "kernels.h"
#include "mex_host.h"
#include "test_support.h"

using namespace testing_support;
using namespace drimmel_testing;
using mexhost::CallResult;

namespace {

mexhost::Module& main_build() {
  static mexhost::Module m(mexhost::module_path("drimmel"));
  return m;
}
mexhost::Module& windows_build() {
  static mexhost::Module m(mexhost::module_path("drimmel_windows"));
  return m;
}

struct Outcome {
  CallResult r;
  std::string out;
  std::vector<double> stack, points;
};

Outcome call(mexhost::Module& m, const Array& image, std::vector<double> options) {
  std::vector<Array> opts;
  for (double v : options) opts.push_back(mexhost::make_scalar(v));
  std::vector<const mxArray*> in{image.get()};
  for (const Array& a : opts) in.push_back(a.get());
  Outcome o;
  StdoutCapture capture;
  o.r = m.call(2, in);
  o.out = capture.finish();
  if (!o.r.failed) {
    o.stack = mexhost::values(o.r.out(0));
    o.points = mexhost::values(o.r.out(1));
  }
  return o;
}

void smooth(const cv::Mat& src, cv::Mat& dst, double sigma) {
  cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
}

bool same_bits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         std::equal(a.datastart, a.dataend, b.datastart);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(WindowsBuild, LevelImagesFormACascade) {
  const int M = 40, N = 50;
  const std::vector<double> v = random_blobs(M, N, 1);
  Array img = mexhost::make_double(M, N, v);
  Outcome w = call(windows_build(), img, {1.2, 1.5, 4, 0.7, 5, 5, 0});
  Outcome m = call(main_build(), img, {1.2, 1.5, 4, 0.7, 5, 5, 0});
  ASSERT_FALSE(w.r.failed) << w.r.error_text;
  cv::Mat level = working_image(v, M, N);
  for (int l = 0; l < 4; ++l) {
    cv::Mat next;
    smooth(level, next, l == 0 ? 1.2 : 1.5);  // s0 first, then s_k itself each time
    level = next;
    for (int c = 0; c < N; ++c)
      for (int r = 0; r < M; ++r)
        ASSERT_EQ(w.stack[r + M * c + M * N * l],
                  static_cast<double>(level.at<float>(c, r)) / 255.0)
            << r << "," << c << "," << l;
  }
  // The first level is the same in both builds, the later ones are not.
  EXPECT_TRUE(std::equal(w.stack.begin(), w.stack.begin() + M * N, m.stack.begin()));
  EXPECT_FALSE(std::equal(w.stack.begin() + M * N, w.stack.end(), m.stack.begin() + M * N));
}

TEST(WindowsBuild, ResponsesTakeTheLevelIndexAndUsePow) {
  cv::Mat src = working_image(random_blobs(37, 45, 2), 37, 45);
  const double s0 = 1.1, s_k = 1.3, s_ratio = 0.7;
  for (int l : {0, 2, 5}) {
    const double sigma = s0 * std::pow(s_k, l);
    // Laplacian at the pow scale.
    cv::Mat lap, expected;
    log_image(src, lap, s0, s_k, l, s_ratio);
    fast_gauss_convolution(KERNEL_LAPLACIAN, src, expected, sigma);
    expected.convertTo(expected, -1, sigma * sigma, 0);
    expected = cv::abs(expected);
    EXPECT_TRUE(same_bits(lap, expected)) << l;

    // Harris: derivatives at sigma * s_ratio, integration by one blur with s0
    // and l more with s_k.
    cv::Mat harris;
    harris_image(src, harris, s0, s_k, l, s_ratio);
    const double sd = s0 * std::pow(s_k, l) * s_ratio;
    cv::Mat a, b, c;
    fast_gauss_convolution(KERNEL_DX, src, a, sd);
    fast_gauss_convolution(KERNEL_DY, src, b, sd);
    c = a.mul(b);
    a = a.mul(a);
    b = b.mul(b);
    for (cv::Mat* m : {&a, &b, &c}) {
      smooth(*m, *m, s0);
      for (int k = 0; k < l; ++k) smooth(*m, *m, s_k);
      m->convertTo(*m, -1, sd * sd, 0);
    }
    cv::Mat trace = a + b;
    trace = trace.mul(trace);
    trace.convertTo(trace, -1, 0.06, 0);
    cv::Mat det = a.mul(b);
    det -= c.mul(c);
    det -= trace;
    EXPECT_TRUE(same_bits(harris, det)) << l;
  }
}

TEST(WindowsBuild, PointsCarryTheRepeatedProductScale) {
  const int M = 60, N = 70;
  Array img = mexhost::make_double(M, N, random_blobs(M, N, 3));
  for (double type : {0.0, 1.0}) {
    Outcome w = call(windows_build(), img, {1.1, 1.3, 7, 0.7, type ? 100.0 : 5.0, 2, type});
    ASSERT_FALSE(w.r.failed) << w.r.error_text;
    ASSERT_FALSE(w.points.empty());
    const std::vector<double> sigmas = level_scales(1.1, 1.3, 7);
    for (std::size_t k = 0; k < w.points.size(); k += 5)
      EXPECT_EQ(w.points[k + 2], sigmas[static_cast<std::size_t>(w.points[k + 3]) - 1]) << k;
  }
}

TEST(WindowsBuild, EndLevelsTakePartInScaleSelection) {
  const int M = 60, N = 70;
  Array img = mexhost::make_double(M, N, random_blobs(M, N, 4));
  // One level: both neighbours are missing and every record survives. Its
  // records are those of the main build, which drops them all.
  for (double type : {0.0, 1.0}) {
    Outcome w = call(windows_build(), img, {1.5, 1.4, 1, 0.7, type ? 100.0 : 5.0, 2, type});
    Outcome m = call(main_build(), img, {1.5, 1.4, 1, 0.7, type ? 100.0 : 5.0, 2, type});
    const std::string before = m.out.substr(0, m.out.find('\n') + 1);
    const int records = std::stoi(before.substr(std::string("BEFORE LMAXSCALE WE HAVE ").size()));
    ASSERT_GT(records, 0);
    EXPECT_EQ(m.out, progress_lines(records, 0));
    EXPECT_EQ(w.out, progress_lines(records, records));
    EXPECT_EQ(w.points.size(), 5u * records);
  }
  // Several levels: points at the first and the last level are kept when they
  // beat their one neighbour.
  Outcome w = call(windows_build(), img, {1.5, 1.4, 4, 0.7, 5, 2, 0});
  Outcome m = call(main_build(), img, {1.5, 1.4, 4, 0.7, 5, 2, 0});
  bool first = false, last = false;
  for (std::size_t k = 0; k < w.points.size(); k += 5) {
    first = first || w.points[k + 3] == 1;
    last = last || w.points[k + 3] == 4;
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(last);
  for (std::size_t k = 0; k < m.points.size(); k += 5) {
    EXPECT_GT(m.points[k + 3], 1);
    EXPECT_LT(m.points[k + 3], 4);
  }
}

TEST(WindowsBuild, NoRefinementAndNoRefinementErrors) {
  // Where the main build's refinement fails (scale below 1), this build prints
  // nothing and keeps every position whole.
  Array img = mexhost::make_double(64, 64, blob_image(64, 64, {{32, 32, 0.8, 1}}));
  Outcome m = call(main_build(), img, {0.5, 1.25, 5, 0.7, 1, 1, 0});
  Outcome w = call(windows_build(), img, {0.5, 1.25, 5, 0.7, 1, 1, 0});
  EXPECT_EQ(count(m.r.console(), "ERROR AT cornerSubPix"), 1);
  EXPECT_EQ(w.r.console(), "");
  ASSERT_FALSE(w.points.empty());
  for (std::size_t k = 0; k < w.points.size(); k += 5) {
    EXPECT_EQ(w.points[k], std::floor(w.points[k]));
    EXPECT_EQ(w.points[k + 1], std::floor(w.points[k + 1]));
  }
}

TEST(WindowsBuild, RefinementIsTheOnlyDifferenceOfInteriorPoints) {
  // With s_k = 2 the pow and repeated-product scales agree, and in LOG mode the
  // responses of both builds are the same: the main build's points are this
  // build's points of the inner levels, moved by the sub-pixel refinement on
  // the 8-bit maximum map of their level.
  const int M = 90, N = 120;
  const std::vector<double> v = random_blobs(M, N, 5);
  Array img = mexhost::make_double(M, N, v);
  const std::vector<double> opt = {1.5, 2, 4, 0.7, 5, 2, 0};
  Outcome m = call(main_build(), img, opt);
  Outcome w = call(windows_build(), img, opt);
  ASSERT_FALSE(m.r.failed || w.r.failed);
  std::vector<double> inner;
  for (std::size_t k = 0; k < w.points.size(); k += 5)
    if (w.points[k + 3] > 1 && w.points[k + 3] < 4)
      inner.insert(inner.end(), w.points.begin() + k, w.points.begin() + k + 5);
  ASSERT_EQ(inner.size(), m.points.size());
  ASSERT_FALSE(inner.empty());

  const cv::Mat work = working_image(v, M, N);
  bool moved = false;
  for (std::size_t k = 0; k < inner.size(); k += 5) {
    EXPECT_EQ(inner[k + 2], m.points[k + 2]);
    EXPECT_EQ(inner[k + 3], m.points[k + 3]);
    EXPECT_EQ(inner[k + 4], m.points[k + 4]);
    const int l = static_cast<int>(inner[k + 3]) - 1;
    cv::Mat response, map, bytes;
    log_image(work, response, 1.5, 2, l, 0.7);
    response.setTo(0, response <= 5);
    cv::dilate(response, map, cv::Mat(), cv::Point(-1, -1), 3);
    map.convertTo(bytes, CV_8U);
    std::vector<cv::Point2f> p{
        cv::Point2f(static_cast<float>(inner[k + 1] - 1), static_cast<float>(inner[k] - 1))};
    const int half = static_cast<int>(inner[k + 2]);
    cv::cornerSubPix(bytes, p, cv::Size(half, half), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.01f));
    EXPECT_EQ(m.points[k + 1], static_cast<double>(p[0].x) + 1) << k;
    EXPECT_EQ(m.points[k], static_cast<double>(p[0].y) + 1) << k;
    moved = moved || m.points[k] != inner[k] || m.points[k + 1] != inner[k + 1];
  }
  EXPECT_TRUE(moved) << "no point was moved by the refinement";
}

TEST(WindowsBuild, SameArgumentsMessagesAndRefusals) {
  Array img = random_matrix(10, 10, 6);
  Outcome usage = call(windows_build(), img, {2, 1.4, 4, 0.7, 1, 1});
  EXPECT_EQ(usage.r.error_id, "drimmel:wrongNumberOfInputs");
  EXPECT_EQ(usage.r.error_text, call(main_build(), img, {2, 1.4, 4, 0.7, 1, 1}).r.error_text);
  Outcome bad = call(windows_build(), img, {2, 1.4, 4, 0.7, 1, 1, 3});
  EXPECT_EQ(bad.r.error_text, "ip_type must be 0 (LOG) or 1 (HL) (got 3)");
  // The added blur of the cascade is s_k itself.
  Outcome blur = call(windows_build(), img, {1e-3, 2e4, 2, 0.7, 1, 1, 0});
  EXPECT_EQ(blur.r.error_text,
            "the added blur of level 2 (20000) must be greater than 0 and at most 10000");
  EXPECT_FALSE(call(main_build(), img, {1e-3, 2e4, 2, 0.7, 1, 1, 0}).r.failed);
}

}  // namespace
