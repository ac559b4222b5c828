// The interest point command through the test host: arguments, refusals, the
// working image and the stack, the point rows, progress lines on the process's
// standard output, library errors and the segmentation-fault handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "drimmel_test_support.h"
#include "ip_detector.h"
#include "mex_host.h"
#include "test_support.h"

using namespace testing_support;
using namespace drimmel_testing;
using mexhost::CallResult;

namespace {

// The module is loaded on the first call and then shared by the tests of this process. A test that
// limits resources has to call this once beforehand, or the loading itself runs under the limit.
mexhost::Module& drimmel() {
  static mexhost::Module m(mexhost::module_path("drimmel"));
  return m;
}

// Compared whole with the error text, so the line breaks, including the last one, are part of what
// is checked.
const std::string kUsage =
    "Wrong number of parameters\nExpected input: drimmel(I, s0, s_k, n_levels, s_ratio, "
    "threshold1, threshold2, ip_type) (ip_type 0 - LOG, 1 - HL)\n";

// The module's result and its standard output are kept apart: progress lines arrive in out, while
// library errors appear in the console text of r.
struct Outcome {
  CallResult r;
  std::string out;  // the process's standard output during the call
};

// I first, then s0, s_k, n_levels, s_ratio, threshold1, threshold2, ip_type.
Outcome call(int nlhs, const mxArray* image, std::vector<double> options,
             const mexhost::CallOptions& co = {}) {
  // opts owns the scalars and in only borrows their pointers, so opts has to stay alive until the
  // call has returned. The vector is filled completely before any pointer is taken from it.
  std::vector<Array> opts;
  for (double v : options) opts.push_back(mexhost::make_scalar(v));
  std::vector<const mxArray*> in{image};
  for (const Array& a : opts) in.push_back(a.get());
  Outcome o;
  // Capturing starts after the arguments exist and stops right after the call. The test framework
  // also reports on standard output, so a capture still open during a failing check would swallow
  // its message.
  StdoutCapture capture;
  o.r = drimmel().call(nlhs, in, co);
  o.out = capture.finish();
  return o;
}

// The points the detector itself gives for the command's working image.
std::vector<point_desc> direct(const std::vector<double>& image, int rows, int cols,
                               std::vector<double> o, std::string* out = nullptr) {
  // The vector o has the order of call()'s options, so o[0] is s0 and o[6] is ip_type. Both
  // integer options are truncated toward zero by the casts, as in 2.9 giving 2.
  std::vector<point_desc> points;
  StdoutCapture capture;
  ip_detector(working_image(image, rows, cols), o[0], o[1], static_cast<int>(o[2]), o[3], o[4],
              o[5], static_cast<IP_DETECTORT>(static_cast<int>(o[6])), nullptr, points);
  // Without a receiver the text is dropped: the destructor of capture restores standard output and
  // nothing is printed.
  if (out) *out = capture.finish();
  return points;
}

// A SIGSEGV handler of the test's own, to see that a call puts it back.
void sentinel_handler(int, siginfo_t*, void*) {}

// Installs the handler for as long as the object lives and then restores what was there before.
// Signal handlers belong to the whole process, which is why in_place() needs no object.
class SentinelHandler {
 public:
  SentinelHandler() {
    struct sigaction sa {};
    sa.sa_sigaction = sentinel_handler;
    // The flags are set to values that in_place() can recognise. A call that put back the function
    // but lost SA_ONSTACK would still be noticed.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &saved_);
  }
  ~SentinelHandler() { sigaction(SIGSEGV, &saved_, nullptr); }
  static bool in_place() {
    // With a null new action sigaction only reads the current one, so the check changes nothing.
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    // SA_SIGINFO is tested before the pointer, because that flag says whether sa_sigaction or
    // sa_handler is the valid member; the two may share storage.
    return (now.sa_flags & SA_SIGINFO) && (now.sa_flags & SA_ONSTACK) &&
           now.sa_sigaction == sentinel_handler;
  }

 private:
  struct sigaction saved_ {};
};

TEST(Drimmel, UsageErrorForAnyOtherNumberOfInputs) {
  SentinelHandler sentinel;
  Array img = random_matrix(8, 8, 1);
  // n counts the image too: 1 is the image alone, 7 is one input short and 9 is one too many. The
  // eight scalars are just enough for 9, where k runs to 8 and reads opts[7].
  for (std::size_t n : {0u, 1u, 7u, 9u}) {
    std::vector<Array> opts = scalars({2, 1.4, 4, 0.7, 1, 1, 0, 0});
    std::vector<const mxArray*> in{img.get()};
    for (std::size_t k = 1; k < n; ++k) in.push_back(opts[k - 1].get());
    // The list starts out holding the image, so the case of no inputs has to empty it again.
    if (n == 0) in.clear();
    StdoutCapture capture;
    CallResult r = drimmel().call(2, in);
    // The capture ends here, before any other check can fail, so that later failure messages reach
    // the real output.
    EXPECT_EQ(capture.finish(), "") << n;
    EXPECT_TRUE(r.failed) << n;
    EXPECT_EQ(r.error_text, kUsage) << n;
    EXPECT_EQ(r.error_id, "drimmel:wrongNumberOfInputs") << n;
    EXPECT_EQ(r.out(0), nullptr);
    EXPECT_TRUE(SentinelHandler::in_place()) << n;
  }
}

TEST(Drimmel, WorkingImageRoundsToNearestEvenWithoutClipping) {
  // A scale this small smooths with a one-tap kernel: the stack is the
  // working image divided by 255. Columns of 8 rows, so that runs of four
  // in-range values and values beyond 2^30 and 2^62 (times 255) meet in one
  // column. 127.5 -> 128, 382.5 -> 382, -51 -> -51, 76.5 -> 76, -0.255 -> +0.
  const std::vector<double> v = {0.5,    1.5,  -0.2,       0.3,  -0.001,   1.0,  2.5, -0.5,
                                 1e6 + 0.5, -2.5, 1e7 + 0.5, 0.5, -1e7 - 0.5, 1.5, 0.3, 1e17,
                                 -1e17,  0.3,  -0.001,     1.5,  1e9,      0.5,  -0.2, 2.5};
  // The working values written out (255 v rounded half to even, then to the
  // nearest single): a rounding mistake the formula below shares with the
  // code still shows against these.
  const std::vector<double> working = {128,       382,  -51,         76,   0,   255,  638, -128,
                                       255000128, -638, 2550000128., 128,  -2550000128., 382, 76,
                                       25499999015706558464.,        -25499999015706558464.,
                                       76,        0,    382,         255000002560., 128, -51, 638};
  const int M = 8, N = 3;
  ASSERT_EQ(working.size(), v.size());
  Array img = mexhost::make_double(M, N, v);
  // With s_k of 1 both levels have the scale 0.01 and must hold the same values. Two levels are
  // too few for points, so the test concerns the stack alone.
  Outcome o = call(2, img.get(), {0.01, 1, 2, 0.7, 1, 1, 0});
  ASSERT_FALSE(o.r.failed) << o.r.error_text;
  EXPECT_EQ(mexhost::dims(o.r.out(0)), (std::vector<std::size_t>{M, N, 2}));
  const std::vector<double> stack = mexhost::values(o.r.out(0));
  for (int l = 0; l < 2; ++l)
    for (int k = 0; k < M * N; ++k) {
      // The product is rounded in double, half to even under the default rounding mode, and only
      // then narrowed to single. For 1e6 + 0.5 this is 255000127.5, then 255000128. Narrowing
      // first could move a value off its tie.
      const double rounded = static_cast<float>(std::nearbyint(255.0 * v[k]));
      const double got = stack[k + M * N * l];
      // The comparison is exact: the division by 255 is done in double on both sides, so no
      // tolerance is needed.
      EXPECT_EQ(got, rounded / 255.0) << "element " << k << ", level " << l;
      EXPECT_EQ(got, working[k] / 255.0) << "element " << k << " (listed), level " << l;
      // Equality cannot tell -0 from +0, and the formula above itself yields -0 for -0.001. The
      // sign bit is therefore examined separately.
      EXPECT_FALSE(std::signbit(got) && got == 0) << "negative zero at " << k;
    }
}

TEST(Drimmel, StackLevelsInStorageOrder) {
  const int M = 23, N = 31;
  const std::vector<double> v = random_blobs(M, N, 2);
  Array img = mexhost::make_double(M, N, v);
  Outcome o = call(1, img.get(), {1.3, 1.6, 3, 0.7, 5, 5, 1});
  ASSERT_FALSE(o.r.failed) << o.r.error_text;
  EXPECT_EQ(mexhost::dims(o.r.out(0)), (std::vector<std::size_t>{M, N, 3}));
  const std::vector<double> stack = mexhost::values(o.r.out(0));
  // The working image is transposed: its rows are the image's columns. That is why a pixel is read
  // below as at<float>(c, r), while the stack is indexed by r + M * c.
  const cv::Mat work = working_image(v, M, N);
  double sigma = 1.3;
  // The scale grows by repeated multiplication: 1.3, 2.08, 3.328. Using pow could differ in the
  // last bit, and the comparison with the stack is exact.
  for (int l = 0; l < 3; ++l, sigma *= 1.6) {
    cv::Mat level;
    // Each level is blurred from the working image itself and not from the level before it. The
    // empty size makes OpenCV derive the kernel size from sigma.
    cv::GaussianBlur(work, level, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    for (int c = 0; c < N; ++c)
      for (int r = 0; r < M; ++r)
        ASSERT_EQ(stack[r + M * c + M * N * l], static_cast<double>(level.at<float>(c, r)) / 255.0)
            << r << "," << c << "," << l;
  }

  // Of a three-dimensional array only the first plane is used.
  std::vector<double> planes = v;
  // resize keeps the first plane and fills only the second with 0.75, so any use of the second
  // plane would change the results.
  planes.resize(v.size() * 2, 0.75);
  Array cube = mexhost::make_double_nd({M, N, 2}, planes);
  Outcome c = call(2, cube.get(), {1.3, 1.6, 3, 0.7, 5, 5, 1});
  // The first call asked for the stack only, so the flat image is run again with two outputs to
  // have points to compare with.
  Outcome flat = call(2, img.get(), {1.3, 1.6, 3, 0.7, 5, 5, 1});
  ASSERT_FALSE(c.r.failed) << c.r.error_text;
  EXPECT_EQ(mexhost::values(c.r.out(0)), stack);
  EXPECT_EQ(mexhost::values(c.r.out(1)), mexhost::values(flat.r.out(1)));
}

TEST(Drimmel, PointRowsAreTheDetectorsRecords) {
  const int M = 70, N = 90;
  const std::vector<double> v = random_blobs(M, N, 3);
  Array img = mexhost::make_double(M, N, v);
  // The same image goes through both modes. The first threshold is 5 for LOG and 100 for HL, and
  // each choice has to leave some points, since the loop over the records would otherwise check
  // nothing.
  for (std::vector<double> opt : {std::vector<double>{1.5, 1.3, 7, 0.7, 5, 2, 0},
                                  std::vector<double>{1.5, 1.3, 7, 0.7, 100, 2, 1}}) {
    Outcome o = call(2, img.get(), opt);
    ASSERT_FALSE(o.r.failed) << o.r.error_text;
    std::string expected_out;
    const std::vector<point_desc> expected = direct(v, M, N, opt, &expected_out);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(o.out, expected_out);
    // The text after the first line break is the second progress line. Its count must equal the
    // number of columns returned, which ties the printed total to the data.
    EXPECT_EQ(o.out.substr(o.out.find('\n') + 1),
              "AFTER LMAXSCALE WE HAVE " + std::to_string(expected.size()) + " points\n");
    EXPECT_EQ(mexhost::dims(o.r.out(1)), (std::vector<std::size_t>{5, expected.size()}));
    const std::vector<double> P = mexhost::values(o.r.out(1));
    for (std::size_t k = 0; k < expected.size(); ++k) {
      // Because of the transposition a record's y is the image column and its x the image row, so
      // the output holds column first, then row. Positions and level become 1-based, while scale
      // and value pass through unchanged.
      EXPECT_EQ(P[5 * k + 0], expected[k].y + 1) << k;
      EXPECT_EQ(P[5 * k + 1], expected[k].x + 1) << k;
      EXPECT_EQ(P[5 * k + 2], expected[k].sigma) << k;
      EXPECT_EQ(P[5 * k + 3], expected[k].level + 1) << k;
      EXPECT_EQ(P[5 * k + 4], expected[k].value) << k;
    }
    EXPECT_EQ(o.r.console(), "");
    // A second call gives the same bits.
    Outcome again = call(2, img.get(), opt);
    EXPECT_EQ(mexhost::values(again.r.out(0)), mexhost::values(o.r.out(0)));
    EXPECT_EQ(mexhost::values(again.r.out(1)), P);
    EXPECT_EQ(again.out, o.out);
  }
}

TEST(Drimmel, LogModeIgnoresSRatio) {
  // The values HL refuses (see Refusals) compute in LOG mode, and the same bits
  // as a ratio HL accepts; the differentiation scale check is HL's only.
  const int M = 70, N = 90;
  Array img = mexhost::make_double(M, N, random_blobs(M, N, 3));
  const std::vector<double> log_mode{1.5, 1.3, 7, 0.7, 5, 2, 0};
  const Outcome want = call(2, img.get(), log_mode);
  ASSERT_FALSE(want.r.failed) << want.r.error_text;
  // Without at least one point, comparing the point outputs would prove nothing.
  ASSERT_NE(mexhost::dims(want.r.out(1))[1], 0u);
  for (double ratio : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(), 1e9}) {
    std::vector<double> o = log_mode;
    // Index 3 of the options is s_ratio; the image is not counted.
    o[3] = ratio;
    const Outcome got = call(2, img.get(), o);
    ASSERT_FALSE(got.r.failed) << ratio << ": " << got.r.error_text;
    EXPECT_EQ(mexhost::values(got.r.out(0)), mexhost::values(want.r.out(0))) << ratio;
    EXPECT_EQ(mexhost::values(got.r.out(1)), mexhost::values(want.r.out(1))) << ratio;
    EXPECT_EQ(got.out, want.out) << ratio;
  }
}

TEST(Drimmel, FewerThanThreeLevelsGiveNoPoints) {
  const int M = 40, N = 30;
  Array img = mexhost::make_double(M, N, random_blobs(M, N, 4));
  // n_levels is truncated toward zero, so 0.9 counts as no level and 2.9 as two. A point needs a
  // neighbouring level on both sides, which takes three levels at least.
  for (double n : {0.0, 0.9, 1.0, 2.0, 2.9}) {
    Outcome o = call(2, img.get(), {2, 1.5, n, 0.7, 1, 1, 0});
    ASSERT_FALSE(o.r.failed) << o.r.error_text;
    const std::size_t levels = static_cast<std::size_t>(n);
    std::vector<std::size_t> dims{M, N};
    if (levels != 1) dims.push_back(levels);  // the host drops a trailing extent of 1
    EXPECT_EQ(mexhost::dims(o.r.out(0)), dims) << n;
    EXPECT_EQ(mexhost::dims(o.r.out(1)), (std::vector<std::size_t>{5, 0})) << n;
    // The first progress line is taken as printed, because the number of candidates depends on the
    // image. Only the second line is fixed, at 0 points.
    const std::string before = o.out.substr(0, o.out.find('\n') + 1);
    EXPECT_EQ(o.out, before + "AFTER LMAXSCALE WE HAVE 0 points\n") << n;
    // With no level there are no candidates either, so here the first line is known as well.
    if (levels == 0) {
      EXPECT_EQ(o.out, progress_lines(0, 0));
    }
  }
}

TEST(Drimmel, SecondOutputOnlyWithASecondSlot) {
  Array img = mexhost::make_double(50, 60, random_blobs(50, 60, 5));
  // The first output is set even when none is asked for, the second from nlhs 2 on, and a third
  // slot stays empty.
  for (int nlhs : {0, 1, 3}) {
    Outcome o = call(nlhs, img.get(), {1.5, 1.3, 5, 0.7, 5, 2, 0});
    ASSERT_FALSE(o.r.failed) << o.r.error_text;
    EXPECT_NE(o.r.out(0), nullptr);
    EXPECT_EQ(o.r.out(1) != nullptr, nlhs >= 2) << nlhs;
    EXPECT_EQ(o.r.out(2), nullptr);
    // The search for points runs whether or not they are returned, as its progress line shows.
    EXPECT_NE(o.out.find("AFTER LMAXSCALE"), std::string::npos);
  }
}

TEST(Drimmel, FailedRefinementIsPrintedAndThePointKept) {
  // A blob at image pixel (31, 31); its point survives at scale 0.977, where the
  // refinement window half-size truncates to 0.
  Array img = mexhost::make_double(64, 64, blob_image(64, 64, {{32, 32, 0.8, 1}}));
  Outcome o = call(2, img.get(), {0.5, 1.25, 5, 0.7, 1, 1, 0});
  ASSERT_FALSE(o.r.failed) << o.r.error_text;
  // The file path and line number depend on the installed OpenCV and are left open. regex_match
  // has to cover the whole console text, so exactly one such line is allowed.
  const std::regex line(
      "ERROR AT cornerSubPix err msg win\\.width > 0 && win\\.height > 0 file "
      "[^ ]*cornersubpix\\.cpp line [0-9]+\n");
  EXPECT_TRUE(std::regex_match(o.r.console(), line)) << o.r.console();
  // Seven candidates are found before the selection across scales and one is left after it.
  EXPECT_EQ(o.out, progress_lines(7, 1));
  const std::vector<double> P = mexhost::values(o.r.out(1));
  ASSERT_EQ(P.size(), 5u);
  EXPECT_EQ(P[0], 32);  // column 31, 1-based, unrefined
  EXPECT_EQ(P[1], 32);
  // The scales are 0.5, 0.625, 0.78125 and 0.9765625, so the scale below 1 named above is that of
  // level 4.
  EXPECT_EQ(P[3], 4);
}

TEST(Drimmel, Refusals) {
  struct Case {
    std::string what;
    Array image;
    std::vector<double> options;
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> good = {2, 1.4, 4, 0.7, 1, 1, 1};
  // Changes one option and keeps the others good, so that only this option can cause the refusal.
  // k counts from s0, without the image.
  auto with = [&](std::size_t k, double v) {
    std::vector<double> o = good;
    o[k] = v;
    return o;
  };
  auto img = [] { return random_matrix(12, 10, 6); };
  auto holding = [](double bad) {
    std::vector<double> v = random_values(120, 7);
    // Element 77 lies at row 5, column 6 of the 12 by 10 image, counted from 0. It is neither the
    // first nor the last, so a check of the ends alone would miss it.
    v[77] = bad;
    return mexhost::make_double(12, 10, v);
  };
  std::vector<Case> cases;
  cases.push_back({"uint8", mexhost::make_uint8({12, 10}), good,
                   "the image must be a real, full double matrix (it is uint8)"});
  cases.push_back({"single", mexhost::make_numeric({12, 10}, mxSINGLE_CLASS), good,
                   "the image must be a real, full double matrix (it is single)"});
  cases.push_back({"complex", mexhost::make_complex(12, 10), good,
                   "the image must be a real, full double matrix (it is complex double)"});
  cases.push_back({"sparse", mexhost::make_sparse(12, 10), good,
                   "the image must be a real, full double matrix (it is sparse double)"});
  cases.push_back({"cell", mexhost::make_cell({1, 1}, {}), good,
                   "the image must be a real, full double matrix (it is cell)"});
  cases.push_back({"no rows", mexhost::make_double(0, 5), good,
                   "the image must not have a zero extent (it is 0 by 5)"});
  cases.push_back({"no columns", mexhost::make_double(5, 0), good,
                   "the image must not have a zero extent (it is 5 by 0)"});
  cases.push_back({"no planes", mexhost::make_double_nd({5, 5, 0}), good,
                   "the image must not have a zero extent (it is 5 by 5 by 0)"});
  for (double bad : {nan, inf, -inf})
    cases.push_back(
        {"non-finite pixel", holding(bad), good, "the image holds NaN or Inf values"});
  // 255 * 1e37 is 2.55e39, above the largest single. The value is negative to show that the limit
  // applies to the magnitude.
  cases.push_back({"huge pixel", holding(-1e37), good,
                   "the image holds values too large for single precision (255*|I| must "
                   "not exceed 3.40282e+38)"});
  const std::string range = " must be a number within the range of a 32-bit int";
  cases.push_back({"NaN n_levels", img(), with(2, nan), "n_levels" + range});
  cases.push_back({"huge n_levels", img(), with(2, 3e9), "n_levels" + range});
  // The value is truncated before it is checked, so -1.5 is reported as -1.
  cases.push_back({"negative n_levels", img(), with(2, -1.5),
                   "n_levels must not be negative (got -1)"});
  // Index 2 is left out because n_levels has its own messages. s_ratio can be tested here since
  // the good options select HL; LOG mode would ignore it.
  for (std::size_t k : {0u, 1u, 3u}) {
    const char* name = k == 0 ? "s0" : k == 1 ? "s_k" : "s_ratio";
    for (double bad : {0.0, -1.0, nan, inf})
      cases.push_back({name, img(), with(k, bad),
                       std::string(name) + " must be greater than 0 and finite"});
  }
  // The message shows the truncated number: 7.5 is reported as 7.
  for (double bad : {2.0, -1.0, 7.5})
    cases.push_back({"ip_type", img(), with(6, bad),
                     "ip_type must be 0 (LOG) or 1 (HL) (got " +
                         std::to_string(static_cast<int>(bad)) + ")"});
  cases.push_back({"NaN ip_type", img(), with(6, nan), "ip_type" + range});
  // The level count fits an int, but 12 * 10 * 20000000 is 2400000000 elements, more than
  // 2147483647.
  cases.push_back({"stack over 2^31-1 elements", img(), with(2, 2e7),
                   "the scale-space stack (12 by 10 by 20000000) is too large"});
  // Two thousand million elements stay below 2^31-1, so the element limit of the case before does
  // not catch this one. As doubles they would take 16 GB.
  cases.push_back({"stack beyond the machine",
                   mexhost::make_double(1, 1, {0.5}),
                   {2, 1, 2e9, 0.7, 1, 1, 0},
                   "the scale-space stack (1 by 1 by 2000000000) is too large"});
  // The scales run 2, 2000, 2000000. The second is still allowed, so the message has to name level
  // 3.
  cases.push_back(
      {"scale too large",
       img(),
       {2, 1000, 3, 0.7, 1, 1, 0},
       "the scale of level 3 (2e+06) must be greater than 0 and at most 10000"});
  // The first scale, 1e-200, is tiny but positive and passes. The product 1e-400 is below what a
  // double can hold and becomes 0, which is refused at level 2.
  cases.push_back({"scale underflows",
                   img(),
                   {1e-200, 1e-200, 3, 0.7, 1, 1, 0},
                   "the scale of level 2 (0) must be greater than 0 and at most 10000"});
  // The scale 2 itself is fine; multiplied by the s_ratio of 10000 it gives 20000. Only HL makes
  // this check, so ip_type is 1.
  cases.push_back({"differentiation scale",
                   img(),
                   {2, 1.5, 3, 1e4, 1, 1, 1},
                   "the differentiation scale of level 1 (20000) must be greater than 0 "
                   "and at most 10000"});
  // Kernels thousands of times wider than the image, on 90 levels: hours of
  // filtering the padding, refused before any of it.
  cases.push_back({"filters far wider than the image",
                   img(),
                   {1e4, 1, 90, 0.7, 1, 1, 0},
                   "the scales are too large for a 12 by 10 image: level 1 (scale 10000) needs "
                   "kernels of 60003 samples, and the filters would take more than 2^40 "
                   "multiply-adds"});

  SentinelHandler sentinel;
  // Measured once the images of all cases exist. They stay alive until the comparison after the
  // loop, so any difference comes from memory that a refused call left behind.
  std::size_t before = mexhost::bytes_in_use();
  for (Case& c : cases) {
    Outcome o = call(2, c.image.get(), c.options);
    EXPECT_TRUE(o.r.failed) << c.what;
    // The refusal must arrive as an error raised through the host, not as a C++ exception crossing
    // the module's boundary.
    EXPECT_FALSE(o.r.exception_escaped) << c.what;
    EXPECT_EQ(o.r.error_text, c.expected) << c.what;
    // rfind with start position 0 can match only at the beginning, so this tests the prefix of the
    // identifier.
    EXPECT_EQ(o.r.error_id.rfind("drimmel:", 0), 0u) << c.what;
    EXPECT_EQ(o.r.out(0), nullptr) << c.what;
    // No progress line may appear: the arguments are refused before the detector prints anything.
    EXPECT_EQ(o.out, "") << c.what;
    EXPECT_TRUE(SentinelHandler::in_place()) << c.what;
  }
  EXPECT_EQ(mexhost::bytes_in_use(), before);
  // The ends of the accepted ranges compute.
  Array small = random_matrix(12, 10, 8);
  // The scale of 10000 is the largest accepted. One level keeps the filter work within bounds,
  // where 90 levels of the same scale were refused, and LOG mode disregards the tiny s_ratio.
  EXPECT_FALSE(call(2, small.get(), {1e4, 1, 1, 1e-300, 1, 1, 0}).r.failed);
  EXPECT_FALSE(call(2, small.get(), {2, 1.4, 4, 0.7, 1, 1, -0.9}).r.failed);  // truncates to 0
}

TEST(Drimmel, HandlersDoNotOutliveTheCall) {
  SentinelHandler sentinel;
  Array img = mexhost::make_double(64, 64, blob_image(64, 64, {{32, 32, 0.8, 1}}));
  // A call that succeeds (with a library error on the way), one refused, and
  // one whose output the host cannot create.
  EXPECT_FALSE(call(2, img.get(), {0.5, 1.25, 5, 0.7, 1, 1, 0}).r.failed);
  EXPECT_TRUE(SentinelHandler::in_place());
  EXPECT_TRUE(call(2, img.get(), {-1, 1.25, 5, 0.7, 1, 1, 0}).r.failed);
  EXPECT_TRUE(SentinelHandler::in_place());
  // The image already exists and is part of this figure, so the allowance below is counted on top
  // of it.
  const std::size_t before = mexhost::bytes_in_use();
  {
    // The limit leaves room for 65536 bytes, two levels of 64 by 64 doubles. The stack of five
    // levels needs 163840, so creating the output has to fail. The block ends the limit and frees
    // the result before memory is compared again.
    mexhost::ScopedMemoryLimit limit(before + 64 * 64 * 8 * 2);
    Outcome o = call(2, img.get(), {0.5, 1.25, 5, 0.7, 1, 1, 0});
    EXPECT_TRUE(o.r.failed);
    EXPECT_FALSE(o.r.exception_escaped);
    EXPECT_EQ(o.r.out(0), nullptr);
  }
  EXPECT_EQ(mexhost::bytes_in_use(), before);
  EXPECT_TRUE(SentinelHandler::in_place());
  // No library error callback is left behind either.
  EXPECT_EQ(cv::redirectError(nullptr), nullptr);
}

// Death tests run in a fresh copy of this program.
class DrimmelDeathTest : public ::testing::Test {
 protected:
  // The style has to be chosen before EXPECT_EXIT runs, since that is where the child process is
  // started.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The module is called directly and not through call(), because StdoutCapture would send
// descriptor 1 to a temporary file and the message would never reach the standard error that is
// matched. Echo is on because the process dies inside the call, so no result comes back to read
// the console text from.
TEST_F(DrimmelDeathTest, SegmentationFaultDuringACallIsReportedAndAborts) {
  // One page inside the image is made unreadable. mprotect needs a page-aligned address: with
  // pages of 4096 bytes, a start of 0x10010 plus four pages is 0x14010, masked to 0x14000. That
  // lies inside the 524288 bytes of pixels, so reading the image raises SIGSEGV. The expected end
  // is SIGABRT, which shows that the module's handler ran and aborted. The core size limit of 0
  // avoids a dump.
  EXPECT_EXIT(
      {
        struct rlimit no_core {};
        setrlimit(RLIMIT_CORE, &no_core);
        // The console goes to standard error, unbuffered, for the check below.
        dup2(2, 1);
        setvbuf(stdout, nullptr, _IONBF, 0);
        Array img = mexhost::make_double(4096, 16, std::vector<double>(4096 * 16, 0.25));
        const long page = sysconf(_SC_PAGESIZE);
        auto start = reinterpret_cast<std::uintptr_t>(mxGetPr(img.get()));
        start = (start + 4 * page) & ~static_cast<std::uintptr_t>(page - 1);
        mprotect(reinterpret_cast<void*>(start), page, PROT_NONE);
        mexhost::CallOptions echo;
        echo.echo = true;
        std::vector<Array> opts = scalars({2, 1.4, 4, 0.7, 1, 1, 1});
        std::vector<const mxArray*> in{img.get()};
        for (const Array& a : opts) in.push_back(a.get());
        drimmel().call(2, in, echo);
      },
      ::testing::KilledBySignal(SIGABRT), "SEGMENTATION FAULT\n");
}

#if !defined(__SANITIZE_ADDRESS__)
// Address space held to just above what the process uses: the working image
// cannot be allocated, and the library's failure ends the call cleanly.
TEST_F(DrimmelDeathTest, LibraryFailureEndsTheCallWithAnError) {
  // The image and the module are in place before the limit is computed, so neither has to fit
  // under it. The first number in statm is the process's total size in pages; 16 MiB are added to
  // it. The working image needs 3000 * 3000 * 4 = 36000000 bytes and cannot fit. The checks are
  // gathered in ok before anything is printed, the values go to standard error for diagnosis, and
  // _Exit ends the child without running destructors under the tight limit.
  EXPECT_EXIT(
      {
        Array img = mexhost::make_double(3000, 3000, std::vector<double>(9000000, 0.5));
        drimmel();
        const std::size_t before = mexhost::bytes_in_use();
        std::ifstream statm("/proc/self/statm");
        unsigned long long pages = 0;
        statm >> pages;
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (16u << 20);
        setrlimit(RLIMIT_AS, &limit);
        Outcome o = call(2, img.get(), {2, 1.4, 4, 0.7, 1, 1, 1});
        const bool ok =
            o.r.failed && !o.r.exception_escaped && o.r.out(0) == nullptr &&
            o.r.error_id == "drimmel:outOfMemory" && o.r.error_text == "out of memory" &&
            o.r.console().rfind("ERROR AT OutOfMemoryError err msg Failed to allocate ", 0) == 0 &&
            o.out.empty() && mexhost::bytes_in_use() == before;
        std::fprintf(stderr, "%s|%s|%s|%s\n", o.r.error_id.c_str(), o.r.error_text.c_str(),
                     o.r.console().c_str(), o.out.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
