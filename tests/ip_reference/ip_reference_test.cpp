// The drimmel module against the independent implementation in ip_reference.h:
// scale-space stack and point matrix bit for bit, the progress lines on the
// process's standard output and the refinement errors on the console.
#include <algorithm>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ip_reference.h"
#include "mex_host.h"
#include "test_support.h"

namespace {

using mexhost::Array;
using testing_support::args;
using testing_support::scalars;

// The element at row r and column c is data[r + c * M], so data must hold exactly M * N values.
// With M = 48, row 3 of column 2 is element 99.
struct Image {
  std::string name;
  int M, N;
  std::vector<double> data;  // column-major, M rows
};

struct Options {
  double s0, s_k, n_levels, s_ratio, t1, t2, type;
};

// Runs fn with the process's standard output sent to a file and returns what
// was written there.
template <class Fn>
std::string capture_stdout(Fn&& fn) {
  // Text still buffered from before the call must go to the real output, or it would turn up in
  // the captured text.
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  // The duplicate keeps the real output open while descriptor 1 points to the temporary file.
  int saved = dup(1);
  dup2(fileno(tmp), 1);
  fn();
  // What fn printed may still sit in the stdio buffer; it has to be flushed before descriptor 1 is
  // switched back, or it would miss the file.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  // Descriptor 1 shared its file offset with tmp, so after the writes the position is at the end,
  // and reading has to start over from the beginning.
  std::rewind(tmp);
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, got);
  std::fclose(tmp);
  return text;
}

// Comparing bytes is stricter than == for zeros, as 0.0 and -0.0 differ, and looser for
// not-a-numbers, as two with the same bits are equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Index of the first element that differs bit for bit, or -1.
long first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  // A length mismatch is reported as a difference at index 0, so a caller that tests only for -1
  // catches it too. Two empty vectors give -1.
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return static_cast<long>(i);
  return -1;
}

// Formats the five values of one point, which lie at 5 * col to 5 * col + 4. A column beyond the
// end gives "(none)": 10 values hold columns 0 and 1, and column 2 would need 15. Seventeen
// significant digits are enough to tell any two different doubles apart.
std::string describe_point(const std::vector<double>& p, std::size_t col) {
  if (p.size() < 5 * (col + 1)) return "(none)";
  char s[200];
  std::snprintf(s, sizeof s, "[%.17g %.17g %.17g %.17g %.17g]", p[5 * col], p[5 * col + 1], p[5 * col + 2],
                p[5 * col + 3], p[5 * col + 4]);
  return s;
}

// Loads both builds of the module once for the whole suite. The tests therefore call the same
// loaded copies one after another, and a result must not depend on which calls came before.
class IpReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = new mexhost::Module(mexhost::module_path("drimmel"));
    windows_ = new mexhost::Module(mexhost::module_path("drimmel_windows"));
  }
  static void TearDownTestSuite() {
    delete module_;
    delete windows_;
    module_ = windows_ = nullptr;
  }

  // One call of the module (or of its Windows build) and of the reference;
  // every difference is reported.
  void compare(const Image& img, const Options& o, bool windows = false) {
    // The trace names the image and options of a failing case, since one test runs many of them.
    // std::to_string writes six decimals, so an s_k of 1e-100 appears as 0.000000.
    SCOPED_TRACE(std::string(windows ? "windows " : "") + img.name + " s0=" + std::to_string(o.s0) + " s_k=" + std::to_string(o.s_k) +
                 " n=" + std::to_string(o.n_levels) + " ratio=" + std::to_string(o.s_ratio) +
                 " t1=" + std::to_string(o.t1) + " t2=" + std::to_string(o.t2) +
                 " type=" + std::to_string(o.type));
    Array I = mexhost::make_double(img.M, img.N, img.data);
    std::vector<Array> opts = scalars({o.s0, o.s_k, o.n_levels, o.s_ratio, o.t1, o.t2, o.type});
    std::vector<const mxArray*> in{I.get()};
    for (const Array& a : opts) in.push_back(a.get());
    mexhost::CallResult r;
    std::string out = capture_stdout([&] { r = (windows ? windows_ : module_)->call(2, in); });
    // A failed assertion leaves only this compare; the loops in the tests go on with their next
    // case.
    ASSERT_FALSE(r.failed) << r.error_text;

    // The reference takes whole numbers, so the truncation towards zero that is expected of the
    // module is done here: 3.7 levels become 3, -0.5 becomes 0, and type 1.6 becomes 1.
    const int n_levels = static_cast<int>(std::trunc(o.n_levels));
    ipref::Result want = ipref::drimmel(img.data, img.M, img.N, o.s0, o.s_k, n_levels, o.s_ratio, o.t1,
                                        o.t2, static_cast<int>(std::trunc(o.type)), windows);

    EXPECT_EQ(out, want.out);
    EXPECT_EQ(r.console(), want.console);
    // An image with values above 1 (0..255 rather than 0..1) is computed as
    // given, with one warning of the call; any other image gives none.
    const bool above_one = std::any_of(img.data.begin(), img.data.end(), [](double v) { return v > 1; });
    std::vector<std::string> ids;
    for (const mexhost::Event& e : r.events)
      if (e.kind == mexhost::Event::Warning) ids.push_back(e.id);
    // The whole list is compared, so a second warning, or one with another identifier, fails as
    // well, however many pixels lie above 1.
    EXPECT_EQ(ids, above_one ? std::vector<std::string>{"drimmel:intensityRange"}
                             : std::vector<std::string>{});

    ASSERT_NE(r.out(0), nullptr);
    std::vector<std::size_t> d = mexhost::dims(r.out(0));
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[0], static_cast<std::size_t>(img.M));
    EXPECT_EQ(d[1], static_cast<std::size_t>(img.N));
    // An array of one level has no third dimension, because trailing dimensions of 1 are dropped,
    // so a missing one counts as 1. For 0 levels the third dimension has to be present and 0.
    std::size_t depth = d.size() > 2 ? d[2] : 1;
    EXPECT_EQ(depth, static_cast<std::size_t>(n_levels));
    std::vector<double> stack = mexhost::values(r.out(0));
    long sd = first_difference(stack, want.stack);
    EXPECT_EQ(sd, -1) << "stack differs at " << sd << " of " << want.stack.size()
                      << (sd >= 0 && static_cast<std::size_t>(sd) < stack.size() &&
                                  static_cast<std::size_t>(sd) < want.stack.size()
                              ? ": " + std::to_string(stack[sd]) + " vs " + std::to_string(want.stack[sd])
                              : std::string(" (sizes ") + std::to_string(stack.size()) + ")");

    ASSERT_NE(r.out(1), nullptr);
    std::vector<std::size_t> pd = mexhost::dims(r.out(1));
    ASSERT_EQ(pd.size(), 2u);
    EXPECT_EQ(pd[0], 5u);
    // The reference stores five values for each point, so 15 values mean three columns. Without
    // points the module still has to return a matrix of 5 rows and 0 columns.
    EXPECT_EQ(pd[1], want.points.size() / 5);
    std::vector<double> pts = mexhost::values(r.out(1));
    // The index of the first differing value divided by 5 gives its column: value 12 belongs to
    // column 2. Both versions of that point are then printed in full.
    long pdiff = first_difference(pts, want.points);
    EXPECT_EQ(pdiff, -1) << "points differ at column " << (pdiff < 0 ? 0 : pdiff / 5) << " of "
                         << want.points.size() / 5 << ": got "
                         << describe_point(pts, pdiff < 0 ? 0 : pdiff / 5) << " want "
                         << describe_point(want.points, pdiff < 0 ? 0 : pdiff / 5);
  }

  static mexhost::Module* module_;
  static mexhost::Module* windows_;
};

mexhost::Module* IpReference::module_ = nullptr;
mexhost::Module* IpReference::windows_ = nullptr;

// Gaussian blobs of several radii on a mid-grey ramp.
Image blobs(int M, int N, std::uint32_t seed) {
  // The seed fixes the image and is part of its name, so a trace tells which one failed. Module
  // and reference get the same data, so no expected value is tied to the exact numbers drawn.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Image img{"blobs" + std::to_string(seed), M, N, std::vector<double>(static_cast<std::size_t>(M) * N)};
  struct Blob { double r, c, s, a; };
  std::vector<Blob> bl;
  // Radii run from 1 to 6 pixels and amplitudes from -0.3 to 0.7, so there are dark blobs as well
  // as bright ones. A braced list is evaluated left to right, which keeps the order of the draws
  // fixed.
  for (int k = 0; k < 12; ++k) bl.push_back({u(gen) * M, u(gen) * N, 1 + 5 * u(gen), u(gen) - 0.3});
  for (int c = 0; c < N; ++c)
    for (int r = 0; r < M; ++r) {
      double v = 0.3 + 0.1 * r / M;
      for (const Blob& b : bl)
        v += b.a * std::exp(-((r - b.r) * (r - b.r) + (c - b.c) * (c - b.c)) / (2 * b.s * b.s));
      // Sums are not clipped. Where bright blobs overlap a value can pass 1, and compare then
      // expects the range warning.
      img.data[r + static_cast<std::size_t>(c) * M] = v;
    }
  return img;
}

// Bright and dark squares of several sizes, with a little noise.
Image squares(int M, int N, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Image img{"squares" + std::to_string(seed), M, N,
            std::vector<double>(static_cast<std::size_t>(M) * N, 0.2)};
  for (int k = 0; k < 10; ++k) {
    // Sides are 3 to 14 pixels long.
    int s = 3 + static_cast<int>(u(gen) * 12);
    // The corner lies inside the image, and the loops below cut the square at the far edges: with
    // N = 50, c0 = 45 and s = 10, columns 45 to 49 are painted. A later square overwrites an
    // earlier one.
    int r0 = static_cast<int>(u(gen) * M), c0 = static_cast<int>(u(gen) * N);
    double v = u(gen);
    for (int c = c0; c < std::min(N, c0 + s); ++c)
      for (int r = r0; r < std::min(M, r0 + s); ++r) img.data[r + static_cast<std::size_t>(c) * M] = v;
  }
  // The noise reaches almost 0.02, so a very bright square can end slightly above 1 and cause the
  // range warning.
  for (double& v : img.data) v += 0.02 * u(gen);
  return img;
}

Image noise(int M, int N, std::uint32_t seed) {
  return {"noise" + std::to_string(seed), M, N,
          testing_support::random_values(static_cast<std::size_t>(M) * N, seed)};
}

// A window of one of the sample photographs, intensities in 0..contrast.
Image photo(const std::string& file, int r0, int c0, int M, int N, double contrast = 1) {
  const std::string path = std::string(TOOLBOX_DEMO_DATA) + "/" + file;
  // imread reports a file it cannot read by returning an empty matrix, not by throwing.
  cv::Mat g = cv::imread(path, cv::IMREAD_GRAYSCALE);
  // A missing photograph or a window beyond it would leave the cases comparing nothing.
  if (g.empty()) throw std::runtime_error("cannot read the photograph " + path);
  // cv::Mat::at checks its indices only in debug builds, so the window has to be checked before
  // the copy.
  if (r0 < 0 || c0 < 0 || r0 + M > g.rows || c0 + N > g.cols)
    throw std::runtime_error(path + " has no " + std::to_string(M) + "x" + std::to_string(N) +
                             " window at " + std::to_string(r0) + ", " + std::to_string(c0));
  Image img{file, M, N, std::vector<double>(static_cast<std::size_t>(M) * N)};
  // OpenCV stores rows one after another, so this loop also turns the window into column order. A
  // pixel of 255 becomes contrast itself, and a contrast of 255 gives back the 0..255 range.
  for (int c = 0; c < N; ++c)
    for (int r = 0; r < M; ++r)
      img.data[r + static_cast<std::size_t>(c) * M] = g.at<std::uint8_t>(r0 + r, c0 + c) / 255.0 * contrast;
  return img;
}

TEST_F(IpReference, SyntheticImagesOverOptions) {
  const std::vector<Image> images = {blobs(48, 56, 1), blobs(61, 40, 2), squares(50, 50, 3),
                                     squares(37, 64, 4), noise(40, 33, 5)};
  // Level k has the scale s0 * s_k^k, counted from 0: the first entry runs from 2 to 2 * 1.4^7,
  // about 21.
  const std::vector<Options> options = {
      // LOG
      {2, 1.4, 8, 0.7, 10, 10, 0},
      {1.5, 1.3, 3, 0.7, 1, 0, 0},
      {1.2, 1.25, 5, 0.5, 0.5, 1e9, 0},
      {0.5, 1.5, 4, 0.7, 2, 0, 0},   // scales 0.5 and 0.75: refinement windows of 0
      {3, 1.2, 2, 0.7, 1, 1, 0},     // no level with two neighbours
      {2, 1, 4, 0.7, 1, 1, 0},       // equal scales: equal maps across levels, no survivor
      // HL
      {2, 1.4, 8, 0.7, 100, 5, 1},
      {1.5, 1.3, 3, 0.5, 10, 2, 1},
      {1, 1.2, 5, 1, 1e-3, 0.1, 1},
      {0.6, 1.3, 5, 0.7, 1, 1, 1},   // level scales below 1
      {0.5, 1.2, 5, 0.7, 1e-4, 1e-3, 1},
      {0.5, 1.2, 5, 0.7, 0.01, 0.01, 0},
      {4, 1.3, 5, 0.7, 10, 1, 1},   // wide refinement windows
      {4, 1.3, 5, 0.7, 1, 1, 0},
      {2, 1.5, 4, 0.7, -1e9, 1, 1},  // negative Harris values above threshold
      {2, 1.3, 5, 0.7, 1, 1e9, 1},   // Laplacian maps all 0: equal across levels, no survivor
      {1.7, 1.1, 1, 0.7, 1, 1, 1},
  };
  for (const Image& img : images)
    for (const Options& o : options) compare(img, o);
}

// A fixed set of random images and options over the whole range the command
// accepts: scales shrinking and growing, level counts 0 to 8, thresholds from
// far below to far above the responses.
TEST_F(IpReference, RandomImagesAndOptions) {
  // All cases draw from this one generator, so adding, removing or moving a draw changes every
  // case after it.
  std::mt19937 gen(12345);
  std::uniform_real_distribution<double> u(0, 1);
  for (int k = 0; k < 120; ++k) {
    // Sides are 5 to 74 pixels. Photograph windows start at row and column 199 at most, so they
    // end by 273 and fit into the 303 by 384 pixels of coins.png.
    const int M = 5 + static_cast<int>(gen() % 70), N = 5 + static_cast<int>(gen() % 70);
    const unsigned kind = gen() % 4;
    const std::uint32_t seed = gen();
    Image img = kind == 0   ? blobs(M, N, seed)
                : kind == 1 ? squares(M, N, seed)
                : kind == 2 ? noise(M, N, seed)
                            : photo(seed % 2 ? "camera.png" : "coins.png", static_cast<int>(seed % 200),
                                    static_cast<int>(seed / 7 % 200), M, N, 0.1 + u(gen));
    Options o;
    o.s0 = 0.05 + 4 * u(gen);
    // Factors run from 0.8 to 1.8; those below 1 make the scales shrink from level to level.
    o.s_k = 0.8 + u(gen);
    o.n_levels = static_cast<double>(gen() % 9);
    o.s_ratio = 0.3 + 1.7 * u(gen);
    // The type has to be drawn before t1, whose range depends on it.
    o.type = static_cast<double>(gen() % 2);
    // LOG thresholds span 0.01 to 100 and HL thresholds 0.01 to 10000. About one HL threshold in
    // five is made negative, because Harris values can be negative too.
    o.t1 = o.type == 0 ? std::pow(10, 4 * u(gen) - 2)
                       : std::pow(10, 6 * u(gen) - 2) * (gen() % 5 == 0 ? -1 : 1);
    // This spans about 0.03 to 32, evenly on a logarithmic scale.
    o.t2 = std::pow(10, 3 * u(gen) - 1.5);
    compare(img, o);
  }
}

TEST_F(IpReference, Photographs) {
  compare(photo("camera.png", 0, 0, 512, 512), {2, 1.4, 8, 0.7, 1000, 10, 1});
  compare(photo("camera.png", 0, 0, 512, 512), {2, 1.4, 8, 0.7, 10, 10, 0});
  compare(photo("coins.png", 0, 0, 303, 384), {1.5, 1.5, 5, 0.7, 500, 20, 1});
  compare(photo("coins.png", 0, 0, 303, 384), {0.7, 1.2, 8, 0.7, 1, 1, 0});  // many refinement failures
  // Low contrast keeps the 8-bit maps below saturation, where refinement moves points.
  compare(photo("camera.png", 100, 180, 128, 144, 0.1), {2, 1.4, 8, 0.7, 0.5, 0.5, 0});
  compare(photo("camera.png", 100, 180, 128, 144, 0.2), {2, 1.4, 8, 0.7, 1000, 10, 1});
  compare(photo("camera.png", 100, 180, 128, 144, 0.3), {1.5, 1.3, 8, 1, 1, 1, 1});
  compare(photo("coins.png", 150, 200, 80, 100), {0.8, 1.3, 4, 0.7, 5, 5, 0});
  // The same photograph in 0..255: a warning, and the points of that image.
  compare(photo("camera.png", 100, 180, 128, 144, 255), {2, 1.4, 8, 0.7, 1000, 10, 1});
  compare(photo("coins.png", 150, 200, 80, 100, 255), {0.8, 1.3, 4, 0.7, 5, 5, 0});
}

// Level counts of 0 to 3 and truncated option values, awkward intensities
// (ties to even, values outside 0..1) and small images, where the refinement
// window does not fit.
TEST_F(IpReference, EdgeCases) {
  Image ties{"ties", 9, 11, {}};
  // Scaled by 255 the values lie halfway between whole numbers, from -19.5 up to at most 279.5.
  // Elements 1 and 74 stand for 17.5 and 18.5, which both round to 18 when ties go to even;
  // rounding halves up would give 18 and 19.
  for (int k = 0; k < 99; ++k) ties.data.push_back(((k * 37) % 300 - 20 + 0.5) / 255.0);
  ties.data[5] = 1.5;
  // This is a tie as well, since 0.5 * 255 is 127.5.
  ties.data[6] = 0.5;
  ties.data[7] = -0.2;
  const Image b = blobs(30, 34, 9);
  // 0.9 has to act as 0 levels and 3.7 as 3; the type 1.6 below has to act as 1.
  for (double n : {0.0, 0.9, 1.0, 2.0, 3.0, 3.7}) {
    compare(b, {1.5, 1.3, n, 0.7, 0.5, 0.5, 0});
    compare(b, {1.5, 1.3, n, 0.7, 0.5, 0.5, 1.6});
  }
  compare(ties, {1, 1.5, 4, 0.7, 0.1, 0.1, 0});
  compare(ties, {1.2, 1.5, 4, 0.7, 0.01, 0.1, 1});
  compare(blobs(2, 3, 11), {1, 1.3, 3, 0.7, -1, -1, 0});
  compare(squares(6, 9, 12), {1.5, 1.4, 5, 0.7, 0.1, 0.1, 0});
  compare(squares(6, 9, 12), {1.5, 1.4, 5, 0.7, 0.01, 0.01, 1});
  // Every ordered comparison with a not-a-number is false, so the outcome depends on which way
  // round the threshold test is written. Module and reference have to agree on that.
  compare(noise(20, 20, 13), {1, 1.2, 4, 0.7, std::numeric_limits<double>::quiet_NaN(), 1, 0});
  compare(noise(20, 20, 14), {1, 1.2, 4, 0.7, -std::numeric_limits<double>::infinity(), 1, 1});
  // Type -0.5 is truncated to 0 and runs as LOG, whereas -1 is refused in UsageAndRefusals.
  compare(noise(16, 20, 15), {2, 1.5, 4, 0.7, 1, 1, -0.5});
  compare(noise(1, 1, 18), {1, 1.3, 4, 0.7, -1, -1, 0});
  compare(noise(1, 9, 18), {1, 1.3, 4, 0.7, -1, -1, 1});
  compare(noise(9, 9, 18), {1, 1.3, -0.5, 0.7, -1, -1, 0});   // n_levels truncated to 0
  compare(noise(9, 9, 18), {2, 1e-100, 4, 0.7, -1, -1, 1});   // scales down to 2e-300
  // A response equal to the threshold is cleared: the strongest point goes.
  const Image sq = squares(40, 40, 17);
  // A first run of the reference supplies the threshold: points[4] is the fifth value of the first
  // point, its response, and goes back in unchanged as t1. The assertion after it guards that
  // access against an empty result.
  ipref::Result first = ipref::drimmel(sq.data, sq.M, sq.N, 1.5, 1.3, 5, 0.7, 1, 1, 0);
  ASSERT_FALSE(first.points.empty());
  compare(sq, {1.5, 1.3, 5, 0.7, first.points[4], 1, 0});
  first = ipref::drimmel(sq.data, sq.M, sq.N, 1.5, 1.3, 5, 0.7, 1, 1, 1);
  ASSERT_FALSE(first.points.empty());
  compare(sq, {1.5, 1.3, 5, 0.7, first.points[4], 1, 1});
  // Only the first plane of a three-dimensional image is used.
  Image flat = noise(12, 14, 16);
  Array I3 = mexhost::make_double_nd({12, 14, 2}, [&] {
    std::vector<double> v = flat.data;
    // The first plane has 168 values and the second is filled with 0.75, so a module that read
    // beyond the first plane would give a different stack.
    v.resize(v.size() * 2, 0.75);
    return v;
  }());
  std::vector<Array> opts = scalars({1.2, 1.3, 4, 0.7, 0.5, 0.5, 0});
  std::vector<const mxArray*> in{I3.get()};
  for (const Array& a : opts) in.push_back(a.get());
  mexhost::CallResult r;
  // The progress lines are caught only to keep them out of the test's own output.
  capture_stdout([&] { r = module_->call(2, in); });
  ASSERT_FALSE(r.failed) << r.error_text;
  ipref::Result want = ipref::drimmel(flat.data, 12, 14, 1.2, 1.3, 4, 0.7, 0.5, 0.5, 0);
  EXPECT_EQ(first_difference(mexhost::values(r.out(0)), want.stack), -1);
  EXPECT_EQ(first_difference(mexhost::values(r.out(1)), want.points), -1);
}

// The Windows build's detector: cascaded levels, end levels kept (a single
// level keeps every record), whole-number positions.
TEST_F(IpReference, WindowsBuild) {
  const std::vector<Image> images = {blobs(48, 56, 41), squares(50, 50, 42), noise(40, 33, 43),
                                     photo("camera.png", 100, 180, 128, 144)};
  // The list includes 0, 1 and 2 levels, where the end levels are all there is.
  const std::vector<Options> options = {
      {2, 1.4, 8, 0.7, 10, 10, 0},   {1.5, 1.3, 3, 0.7, 1, 0, 0},   {0.5, 1.5, 4, 0.7, 2, 0, 0},
      {3, 1.2, 2, 0.7, 1, 1, 0},     {2, 1.3, 1, 0.7, 1, 1, 0},     {2, 1.4, 8, 0.7, 100, 5, 1},
      {1.5, 1.3, 3, 0.5, 10, 2, 1},  {0.6, 1.3, 5, 0.7, 1, 1, 1},   {2, 1.5, 4, 0.7, -1e9, 1, 1},
      {1.7, 1.1, 1, 0.7, 1, 1, 1},   {2, 1.3, 2, 0.7, 1, 1e9, 1},   {1.5, 1.3, 0, 0.7, 1, 1, 1},
  };
  for (const Image& img : images)
    for (const Options& o : options) compare(img, o, true);
}

TEST_F(IpReference, OneOutputSlotHoldsTheStackOnly) {
  Image b = blobs(24, 26, 21);
  Array I = mexhost::make_double(b.M, b.N, b.data);
  std::vector<Array> opts = scalars({1.5, 1.3, 4, 0.7, 0.5, 0.5, 0});
  std::vector<const mxArray*> in{I.get()};
  for (const Array& a : opts) in.push_back(a.get());
  mexhost::CallResult r;
  std::string out = capture_stdout([&] { r = module_->call(1, in); });
  ASSERT_FALSE(r.failed) << r.error_text;
  ipref::Result want = ipref::drimmel(b.data, b.M, b.N, 1.5, 1.3, 4, 0.7, 0.5, 0.5, 0);
  // The progress lines must be the same as with two outputs, so the missing slot may not cut the
  // detection short.
  EXPECT_EQ(out, want.out);
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(first_difference(mexhost::values(r.out(0)), want.stack), -1);
}

TEST_F(IpReference, UsageAndRefusals) {
  const std::string usage =
      "Wrong number of parameters\nExpected input: drimmel(I, s0, s_k, n_levels, s_ratio, "
      "threshold1, threshold2, ip_type) (ip_type 0 - LOG, 1 - HL)\n";
  Array I = mexhost::make_double(8, 8, testing_support::random_values(64, 31));
  std::vector<Array> good = scalars({1.5, 1.3, 3, 0.7, 0.5, 0.5, 0});
  // n counts the image too, and 8 is the right number, so 7 and 9 are its direct neighbours.
  for (std::size_t n : {0u, 1u, 7u, 9u}) {
    std::vector<const mxArray*> in;
    if (n > 0) in.push_back(I.get());
    // Writing k + 1 < n avoids n - 1, which would wrap around to a huge value for n = 0. With n =
    // 9 the eighth option reuses good[0].
    for (std::size_t k = 0; k + 1 < n; ++k) in.push_back(good[k % good.size()].get());
    ASSERT_EQ(in.size(), n);
    mexhost::CallResult r = module_->call(2, in);
    EXPECT_TRUE(r.failed) << n;
    EXPECT_EQ(r.error_text, usage) << n;
    // A refused call may leave no output behind, whether the host reports no slots or empty ones.
    EXPECT_TRUE(r.outputs.empty() || (!r.out(0) && !r.out(1))) << n;
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Bad options: position (1-based, the image is 1) and value.
  const std::vector<std::pair<int, double>> bad_options = {
      {2, 0},   {2, -1},  {2, nan},  {2, inf}, {2, 20000}, {3, 0},     {3, -1.2}, {3, nan},
      {3, inf}, {4, -1},  {4, nan},  {4, 1e12}, {5, 0},    {5, -0.7},  {5, nan},  {5, inf},
      {8, 2},   {8, -1},  {8, nan},  {8, 1e12}, {3, 10},   {4, 2e9}};
  for (const auto& [pos, value] : bad_options) {
    // The s_k of 10 gets six levels, which push the largest scale to 1.5 * 10^5 = 150000, beyond
    // the 20000 refused for s0. Three levels would stop at 150.
    std::vector<Array> opts = scalars({1.5, 1.3, pos == 3 && value == 10 ? 6.0 : 3.0, 0.7, 0.5, 0.5, 0});
    // Position 2 is opts[0] and position 8 is opts[6]. The other options keep valid values, so the
    // refusal can come only from this one.
    opts[static_cast<std::size_t>(pos - 2)] = mexhost::make_scalar(value);
    // s_ratio is refused in HL mode only; LOG does not look at it.
    if (pos == 5) opts[6] = mexhost::make_scalar(1);
    std::vector<const mxArray*> in{I.get()};
    for (const Array& a : opts) in.push_back(a.get());
    mexhost::CallResult r;
    capture_stdout([&] { r = module_->call(2, in); });
    EXPECT_TRUE(r.failed) << "option " << pos << " = " << value;
    // The refusal has to arrive as a host error; a C++ exception that leaves the module would
    // count as a failure of its own.
    EXPECT_FALSE(r.exception_escaped);
  }

  std::vector<double> with_nan(64, 0.5), with_inf(64, 0.5);
  // One bad element among the 64 has to be enough for a refusal.
  with_nan[10] = nan;
  with_inf[20] = -inf;
  std::vector<Array> bad_images;
  bad_images.push_back(mexhost::make_double(0, 5));
  bad_images.push_back(mexhost::make_double(5, 0));
  bad_images.push_back(mexhost::make_double(8, 8, with_nan));
  bad_images.push_back(mexhost::make_double(8, 8, with_inf));
  bad_images.push_back(mexhost::make_complex(8, 8, with_inf, with_inf));
  bad_images.push_back(mexhost::make_sparse(8, 8));
  // From here on the class is wrong rather than the values: integer, single, text and cell arrays
  // are all refused, not converted.
  bad_images.push_back(mexhost::make_uint8({8, 8}, std::vector<std::uint8_t>(64, 3)));
  bad_images.push_back(mexhost::make_numeric({8, 8}, mxSINGLE_CLASS));
  bad_images.push_back(mexhost::make_string("abcdefgh"));
  bad_images.push_back(mexhost::make_cell({1, 1}, {}));
  // The index in the message follows the order in which the images were added: 0 and 1 are the
  // empty ones, 4 is the complex one and 9 the cell.
  for (std::size_t k = 0; k < bad_images.size(); ++k) {
    std::vector<const mxArray*> in{bad_images[k].get()};
    for (const Array& a : good) in.push_back(a.get());
    mexhost::CallResult r;
    capture_stdout([&] { r = module_->call(2, in); });
    EXPECT_TRUE(r.failed) << "image " << k;
    EXPECT_FALSE(r.exception_escaped);
  }
}

}  // namespace
