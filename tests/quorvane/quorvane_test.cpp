// The Quorvane command through the test host: console texts of every kind of
// input, the refusal of other shapes, argument reading, the result matrix and
// every refusal of bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CalcEntropyScalesOpt.h"
#include "mex_host.h"
#include "reference.h"
#include "test_support.h"

using namespace testing_support;
using mexhost::CallResult;
using mexhost::make_scalar;

namespace {

// Runs the loaded module as its host would and compares each call with values built in the test
// process. Inputs are made as host arrays, passed as raw pointers with the image first and the
// positional options after it, and the CallResult is then checked. Wanted records come from
// calling the do_Calc functions directly on one thread, so these tests pin down the module's
// argument handling, texts and output shape, not the arithmetic itself. The module object is a
// function-local static: it is created on first use and shared by all the tests, so no test may
// rely on a fresh one.
mexhost::Module& quorvane() {
  static mexhost::Module m(mexhost::module_path("Quorvane"));
  return m;
}

// Expected at the front of the console text even when a call is refused, so the module has to
// print it before it checks any argument.
const std::string kBanner = std::string("Quorvane, toolbox version ") + TOOLBOX_VERSION +
                            "\nFree software under the BSD 2-Clause licence.\n";
const std::string kScalar = "Input is scalar image. ";
// Has no line end: what follows, such as "done." or the kernel size, continues on the same line.
// The pixel refusals below therefore expect an extra newline before the error.
const std::string kCalc = "Calculating Scale Saliency...";

using Bytes = std::vector<std::uint8_t>;

// Values lie in 0 .. levels - 1, so an image made with levels equal to the bin count passes the
// pixel range check. The fixed seed makes a run repeatable.
Bytes random_bytes(std::size_t n, int levels, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(0, levels - 1);
  Bytes v(n);
  for (auto& x : v) x = static_cast<std::uint8_t>(d(gen));
  return v;
}

// Passes the image first, then the options in order. opts owns the option arrays while in holds
// bare pointers to them, so opts has to live until the call returns.
CallResult run(const Array& image, std::initializer_list<double> options, int nlhs = 1) {
  std::vector<Array> opts = scalars(options);
  std::vector<const mxArray*> in{image.get()};
  for (const Array& a : opts) in.push_back(a.get());
  return quorvane().call(nlhs, in);
}

// Records as the computing code gives them, for comparison with the module.
std::vector<double> expected(const Bytes& data, int rows, int cols, int channels, int start,
                             int stop, int bins, double sigma, bool aa) {
  // The entropy table has to be filled before any of the variants looks values up in it.
  FillPLOGP();
  SalImage im;
  // The view borrows the bytes, so data has to outlive the calls below.
  im.data = data.data();
  im.rows = rows;
  im.cols = cols;
  im.channels = channels;
  tbx::MessageLog log;
  // The order of these tests is the selection rule: channel count first, then bins, then the flag.
  // With one channel and bins 0 the Parzen variant wins even if the flag is set, as in the "Parzen
  // sigma 2" case, which passes flag 1.
  if (channels == 2) return do_CalcSalScale2D(im, start, stop, bins, log, 1);
  if (channels == 3) return do_CalcSalScale3D(im, start, stop, bins, log, 1);
  if (bins == 0) return do_CalcSalScale1DParzen(im, start, stop, sigma, log, 1);
  if (aa) return do_CalcSalScale1DAA(im, start, stop, bins, log, 1);
  return do_CalcSalScale1D(im, start, stop, bins, log, 1);
}

// An ASSERT here leaves just this helper, and the calling test goes on. The values are compared
// for exact equality, so a change in the order of floating-point operations can fail the test.
void expect_records(const CallResult& r, const std::vector<double>& records) {
  ASSERT_FALSE(r.failed) << r.error_text;
  ASSERT_NE(r.out(0), nullptr);
  EXPECT_EQ(mexhost::dims(r.out(0)), (std::vector<std::size_t>{6, records.size() / 6}));
  EXPECT_EQ(mexhost::values(r.out(0)), records);
}

TEST(Quorvane, ConsoleAndResultOfEveryKindOfInput) {
  // Rows and columns differ, so swapping them would change the records.
  const int M = 34, N = 37;
  Bytes grey = random_bytes(M * N, 8, 1);
  // The Parzen variant works on 256 fixed bins, so this image can use the whole byte range.
  Bytes full = random_bytes(M * N, 256, 2);
  // Channels are stored as whole planes, one after the other.
  Bytes two = random_bytes(2 * M * N, 4, 3);
  Bytes three = random_bytes(3 * M * N, 4, 4);
  Array g = mexhost::make_uint8({M, N}, grey);
  Array f = mexhost::make_uint8({M, N}, full);
  Array v2 = mexhost::make_uint8({M, N, 2}, two);
  Array v3 = mexhost::make_uint8({M, N, 3}, three);
  struct Case {
    std::string what;
    // A reference, not a copy: g, f, v2 and v3 have to stay alive while the table is used.
    const Array& image;
    // Order is start, stop, bins, sigma, flag. All but sigma are truncated toward zero: flags 0.5
    // and -0.9 become 0 (plain), -1 stays nonzero (anti-aliased), and 2.9, 8.7, 8.2 run as 2, 8,
    // 8. Bins 0.7 becomes 0 and so selects Parzen, while sigma 2.5 keeps its fraction and gives a
    // kernel of int(7.5) = 7.
    std::vector<double> options;
    std::string console;
    // Worked out while the table is built, before the module is called. The three-channel case
    // passes sigma -3 and still succeeds, because sigma is checked just where the Parzen window is
    // used.
    std::vector<double> records;
  } cases[] = {
      {"plain", g, {1, 9, 8, 1, 0},
       kBanner + kScalar + "Histogram with 8 bins. " + kCalc + "done.\n",
       expected(grey, M, N, 1, 1, 9, 8, 1, false)},
      {"flag 0.5 is plain", g, {1, 9, 8, 1, 0.5},
       kBanner + kScalar + "Histogram with 8 bins. " + kCalc + "done.\n",
       expected(grey, M, N, 1, 1, 9, 8, 1, false)},
      {"flag -0.9 is plain", g, {1, 9, 8, 1, -0.9},
       kBanner + kScalar + "Histogram with 8 bins. " + kCalc + "done.\n",
       expected(grey, M, N, 1, 1, 9, 8, 1, false)},
      {"anti-aliased", g, {1, 9, 8, 1, 1},
       kBanner + kScalar + "Histogram with 8 bins. " + kCalc + "using anti-aliased sampling..." +
           "done.\n",
       expected(grey, M, N, 1, 1, 9, 8, 1, true)},
      {"flag -1 is anti-aliased", g, {2.9, 8.7, 8.2, 1, -1},
       kBanner + kScalar + "Histogram with 8 bins. " + kCalc + "using anti-aliased sampling..." +
           "done.\n",
       expected(grey, M, N, 1, 2, 8, 8, 1, true)},
      {"Parzen sigma 2", f, {1, 9, 0, 2, 1},
       kBanner + kScalar + "Parzen window with sigma=2.00.\n" + kCalc + "size 6\n" + "done.\n",
       expected(full, M, N, 1, 1, 9, 0, 2, false)},
      {"Parzen sigma 2.5", f, {1, 9, 0.7, 2.5, 0},
       kBanner + kScalar + "Parzen window with sigma=2.50.\n" + kCalc + "size 7\n" + "done.\n",
       expected(full, M, N, 1, 1, 9, 0, 2.5, false)},
      {"two channels", v2, {1, 7, 4, 1, 1},
       kBanner + "Input is a 2D vector image. Histogram with 4 bins.\n" + kCalc + "done.\n",
       expected(two, M, N, 2, 1, 7, 4, 1, false)},
      {"three channels", v3, {2, 7, 4, -3, 0},
       kBanner + "Input is a 3D vector image. Histogram with 4 bins.\n" + kCalc + "done.\n",
       expected(three, M, N, 3, 2, 7, 4, 1, false)},
  };
  for (const Case& c : cases) {
    std::vector<Array> opts;
    for (double v : c.options) opts.push_back(make_scalar(v));
    std::vector<const mxArray*> in{c.image.get()};
    for (const Array& a : opts) in.push_back(a.get());
    CallResult r = quorvane().call(1, in);
    EXPECT_EQ(r.console(), c.console) << c.what;
    // Without this, two empty results would agree and the case would prove nothing.
    EXPECT_FALSE(c.records.empty()) << c.what;
    expect_records(r, c.records);
  }
}

TEST(Quorvane, OtherShapesPrintTheRefusalThenFail) {
  const std::string refusal = "Sorry cannot handle greater than 3 dimensional input images.\n";
  for (const std::vector<std::size_t>& dims :
       std::vector<std::vector<std::size_t>>{{20, 20, 4}, {20, 20, 3, 2}, {20, 20, 2, 2, 2}}) {
    std::size_t n = 1;
    for (std::size_t d : dims) n *= d;
    Array img = mexhost::make_uint8(dims, Bytes(n, 0));
    // These options are valid for a scalar image, so the shape alone causes the refusal.
    CallResult r = run(img, {1, 5, 4, 1, 0});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error_id, "Quorvane:tooManyChannels");
    EXPECT_EQ(r.console(), kBanner + refusal);
    EXPECT_EQ(r.out(0), nullptr);
  }
}

// Each case has its own reason for giving no record. Stop 5 needs 2*5+1 = 11 rows and the image
// has 10; anti-aliasing widens the border by one, so 11x11 is too small as well; start 3 with stop
// 4 leaves no scale between them to be a peak; sigma 0.5 smooths nothing; a constant image has
// flat entropy.
TEST(Quorvane, SmallAndConstantImagesGiveSixByZero) {
  struct Case {
    std::vector<std::size_t> dims;
    std::vector<double> options;
  } cases[] = {
      {{0, 0}, {1, 3, 4, 1, 0}},          {{10, 40}, {1, 5, 4, 1, 0}},
      {{11, 11}, {1, 5, 4, 1, 1}},        {{30, 30}, {1, 2000000000, 4, 1, 0}},
      {{30, 30}, {3, 4, 4, 1, 0}},        {{30, 30}, {1, 6, 0, 0.5, 0}},
      {{25, 25, 3}, {1, 6, 1, 1, 0}},     {{4, 0, 2}, {1, 2, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    std::size_t n = 1;
    for (std::size_t d : c.dims) n *= d;
    // Value 0 is below every bin count used here, even 1. Parzen has no bin limit, so it gets 200.
    Array img = mexhost::make_uint8(c.dims, Bytes(n, c.options[2] == 0 ? 200 : 0));
    std::vector<Array> opts;
    for (double v : c.options) opts.push_back(make_scalar(v));
    std::vector<const mxArray*> in{img.get()};
    for (const Array& a : opts) in.push_back(a.get());
    CallResult r = quorvane().call(1, in);
    ASSERT_FALSE(r.failed) << r.error_text;
    // An empty result keeps its six rows, so callers can index rows without a special case.
    EXPECT_EQ(mexhost::dims(r.out(0)), (std::vector<std::size_t>{6, 0}));
  }
  // A too-small image with the Parzen window still prints the kernel size.
  Array tiny = mexhost::make_uint8({5, 5}, Bytes(25, 1));
  // Stop 3 needs 7 rows, so no pixel of a 5x5 image qualifies; the kernel size is int(3 * 0.5) =
  // 1.
  CallResult r = run(tiny, {1, 3, 0, 0.5, 0});
  EXPECT_EQ(r.console(),
            kBanner + kScalar + "Parzen window with sigma=0.50.\n" + kCalc + "size 1\ndone.\n");
}

TEST(Quorvane, ResultPastOneHundredThousandRecords) {
  // A checkerboard of 3-pixel squares, alternately 0 and 16-level noise: more
  // than one entropy peak per pixel over scales 1 to 10.
  const int M = 280, N = 280;
  Bytes img = random_bytes(M * N, 16, 7);
  // Pixels are stored column by column, hence i + j * M. Integer division numbers the squares: (0,
  // 0) gives 0 + 0, even, and is cleared; (3, 0) gives 1 + 0, odd, and keeps its noise.
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < M; ++i)
      if ((i / 3 + j / 3) % 2 == 0) img[i + j * M] = 0;
  Array a = mexhost::make_uint8({M, N}, img);
  std::vector<double> records = expected(img, M, N, 1, 1, 10, 16, 1, false);
  // Stop 10 leaves 260 x 260 = 67600 pixels, so this needs about 1.5 records per pixel. It fails
  // if the image no longer takes the result past the first growth step.
  ASSERT_GT(records.size() / 6, 100000u);
  // The plain restatement grows its result in steps of 100000 records.
  ASSERT_EQ(records, ref::scalar(img.data(), M, N, 1, 10, 16, false));
  CallResult r = run(a, {1, 10, 16, 1, 0});
  expect_records(r, records);
  // Records are in pixel order: row, then column, then scale.
  const std::vector<double> v = mexhost::values(r.out(0));
  // Starts at the second record and compares it with the one before: v[k - 6], v[k - 5] and v[k -
  // 4] are the previous row, column and scale. The comparison is strict, so a repeated record
  // fails too.
  for (std::size_t k = 6; k < v.size(); k += 6) {
    const bool ordered = v[k] > v[k - 6] || (v[k] == v[k - 6] && v[k + 1] > v[k - 5]) ||
                         (v[k] == v[k - 6] && v[k + 1] == v[k - 5] && v[k + 2] > v[k - 4]);
    ASSERT_TRUE(ordered) << "record " << k / 6;
  }
}

TEST(Quorvane, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Bytes grey = random_bytes(20 * 20, 8, 9);
  // The other values are 0 to 7. This single 13 passes with 16 bins, but is refused with 13 bins,
  // since values have to be strictly below the count, and with 8.
  grey[57] = 13;
  // Makes a new array on each call, because every Case owns its image.
  auto img = [&] { return mexhost::make_uint8({20, 20}, grey); };
  auto two = [] { return mexhost::make_uint8({20, 20, 2}, Bytes(800, 1)); };
  const std::string range = " must be a number within the range of a 32-bit int";
  struct Case {
    std::string what;
    Array image;
    std::vector<Array> options;
    std::string id, text, console;
  };
  std::vector<Case> cases;
  // The default console text is the banner alone, which says that these refusals come before any
  // text about the kind of image.
  auto add = [&](std::string what, Array image, std::vector<double> o, std::string id,
                 std::string text, std::string console = kBanner) {
    cases.push_back({what, std::move(image), scalars({}), id, text, console});
    for (double v : o) cases.back().options.push_back(make_scalar(v));
  };
  // The count in the message includes the image: one image and four options make 5.
  add("five arguments", img(), {1, 5, 16, 1}, "Quorvane:notEnoughInputs",
      "expecting 6 arguments (image, start, stop, bins, sigma, antialias), got 5");
  add("double image", mexhost::make_double(20, 20), {1, 5, 16, 1, 0}, "Quorvane:badImage",
      "the image must be a real uint8 array (it is double)");
  add("int8 image", mexhost::make_numeric({20, 20}, mxINT8_CLASS), {1, 5, 16, 1, 0},
      "Quorvane:badImage", "the image must be a real uint8 array (it is int8)");
  add("NaN start", img(), {nan, 5, 16, 1, 0}, "Quorvane:badArgument",
      "start" + range);
  add("huge stop", img(), {1, 3e9, 16, 1, 0}, "Quorvane:badArgument", "stop" + range);
  add("infinite bins", img(), {1, 5, -inf, 1, 0}, "Quorvane:badArgument",
      "bins" + range);
  add("NaN sigma", img(), {1, 5, 16, nan, 0}, "Quorvane:badArgument",
      "sigma must not be NaN");
  add("NaN flag", img(), {1, 5, 16, 1, nan}, "Quorvane:badArgument",
      "antialias" + range);
  add("huge flag", img(), {1, 5, 16, 1, 1e10}, "Quorvane:badArgument",
      "antialias" + range);
  // Truncation comes before the range check, so 0.9 is reported as 0. In the next case stop 4.5
  // becomes 4 and equals start.
  add("start 0", img(), {0.9, 5, 16, 1, 0}, "Quorvane:badArgument",
      "start must be at least 1 (got 0)");
  add("stop = start", img(), {4, 4.5, 16, 1, 0}, "Quorvane:badArgument",
      "stop must be greater than start (got start 4, stop 4)");
  add("stop below start", img(), {4, 2, 16, 1, 0}, "Quorvane:badArgument",
      "stop must be greater than start (got start 4, stop 2)");
  add("negative bins", img(), {1, 5, -1, 1, 0}, "Quorvane:badArgument",
      "bins must not be negative (got -1)");
  add("no bins for two channels", two(), {1, 5, 0.5, 1, 0}, "Quorvane:badArgument",
      "bins must be at least 1 for a two- or three-channel image (got 0)");
  // 2000^3 is 8000000000, past the limit of 2147483647, so the size has to be worked out in a type
  // wider than 32 bits.
  add("joint histogram too large", mexhost::make_uint8({20, 20, 3}), {1, 5, 2000, 1, 0},
      "Quorvane:tooLarge",
      "the joint histogram of 2000^3 bins is too large (more than 2147483647 bins)");
  add("sigma 0", img(), {1, 5, 0, 0, 0}, "Quorvane:badArgument",
      "sigma must be greater than 0");
  add("negative sigma", img(), {1, 5, 0, -2, 1}, "Quorvane:badArgument",
      "sigma must be greater than 0");
  add("infinite sigma", img(), {1, 5, 0, inf, 1}, "Quorvane:badArgument",
      "sigma is too large (3*sigma must be within the range of a 32-bit int)");
  // The pixel check runs in the variant, after its texts; the open line is
  // ended before the error.
  add("pixel value", img(), {1, 5, 13, 1, 0}, "Quorvane:pixelOutOfRange",
      "pixel values must be below the bin count 13 (the largest value found is 13)",
      kBanner + kScalar + "Histogram with 13 bins. " + kCalc + "\n");
  add("pixel value, anti-aliased", img(), {1, 5, 8, 1, 1}, "Quorvane:pixelOutOfRange",
      "pixel values must be below the bin count 8 (the largest value found is 13)",
      kBanner + kScalar + "Histogram with 8 bins. " + kCalc + "using anti-aliased sampling...\n");
  // Element 30 is in the second plane, at row 0, column 1. The one pixel with a full window is (2,
  // 2), at squared distance 5, outside the disc of radius 2. The check therefore covers the whole
  // image and not just the samples that get counted.
  add("pixel value, second plane", mexhost::make_uint8({5, 5, 2}, [] {
        Bytes b(50, 0);
        b[30] = 4;
        return b;
      }()),
      {1, 2, 4, 1, 0}, "Quorvane:pixelOutOfRange",
      "pixel values must be below the bin count 4 (the largest value found is 4)",
      kBanner + "Input is a 2D vector image. Histogram with 4 bins.\n" + kCalc + "\n");
  // Scalar arguments of other kinds.
  {
    // Built by hand, since add takes plain doubles and this option is of another kind.
    Case c{"complex start", img(), {}, "Quorvane:badArgument",
           "start must be a real, full numeric value (it is complex double)", kBanner};
    c.options.push_back(mexhost::make_complex(1, 1, {1}, {1}));
    for (double v : {5.0, 16.0, 1.0, 0.0}) c.options.push_back(make_scalar(v));
    cases.push_back(std::move(c));
  }
  {
    Case c{"empty bins", img(), {}, "Quorvane:badArgument", "bins must not be empty",
           kBanner};
    for (double v : {1.0, 5.0}) c.options.push_back(make_scalar(v));
    c.options.push_back(mexhost::make_double(0, 0));
    for (double v : {1.0, 0.0}) c.options.push_back(make_scalar(v));
    cases.push_back(std::move(c));
  }
  {
    // Bins is 16 here, so the histogram would not use sigma; text in its place is refused all the
    // same.
    Case c{"string sigma", img(), {}, "Quorvane:badArgument",
           "sigma (argument 5) must be a number, not text: the options are positional: "
           "Quorvane(I, start, stop, bins, sigma, antialias)",
           kBanner};
    for (double v : {1.0, 5.0, 16.0}) c.options.push_back(make_scalar(v));
    c.options.push_back(mexhost::make_string("2"));
    c.options.push_back(make_scalar(0));
    cases.push_back(std::move(c));
  }
  {
    Case c{"cell flag", img(), {}, "Quorvane:badArgument",
           "antialias must be a real, full numeric value (it is cell)", kBanner};
    for (double v : {1.0, 5.0, 16.0, 1.0}) c.options.push_back(make_scalar(v));
    c.options.push_back(mexhost::make_cell({1, 1}, {}));
    cases.push_back(std::move(c));
  }

  // Taken after all the inputs exist, so any difference at the end comes from the refused calls.
  std::size_t before = mexhost::bytes_in_use();
  for (Case& c : cases) {
    std::vector<const mxArray*> in{c.image.get()};
    for (const Array& a : c.options) in.push_back(a.get());
    CallResult r = quorvane().call(1, in);
    EXPECT_TRUE(r.failed) << c.what;
    // A refusal has to arrive as a reported error, not as a C++ exception that leaves the module.
    EXPECT_FALSE(r.exception_escaped) << c.what;
    EXPECT_EQ(r.error_id, c.id) << c.what;
    EXPECT_EQ(r.error_text, c.text) << c.what;
    EXPECT_EQ(r.console(), c.console) << c.what;
    EXPECT_EQ(r.out(0), nullptr) << c.what;
  }
  EXPECT_EQ(mexhost::bytes_in_use(), before);
}

TEST(Quorvane, ArgumentsOfOtherNumericClassesAndExtraArguments) {
  Bytes grey = random_bytes(30 * 30, 8, 11);
  Array img = mexhost::make_uint8({30, 30}, grey);
  std::vector<Array> in;
  in.push_back(mexhost::make_numeric({1, 1}, mxINT32_CLASS));  // start: set below
  static_cast<std::int32_t*>(mxGetData(in.back().get()))[0] = 1;
  in.push_back(make_scalar(7));
  in.push_back(mexhost::make_numeric({1, 1}, mxUINT8_CLASS));
  static_cast<std::uint8_t*>(mxGetData(in.back().get()))[0] = 8;
  in.push_back(make_scalar(1));
  in.push_back(make_scalar(0));
  in.push_back(make_scalar(99));  // a seventh argument is not looked at
  std::vector<const mxArray*> args{img.get()};
  for (const Array& a : in) args.push_back(a.get());
  // Asks for zero outputs, yet expect_records requires the first output to be set.
  CallResult r = quorvane().call(0, args);
  expect_records(r, expected(grey, 30, 30, 1, 1, 7, 8, 1, false));
}

TEST(Quorvane, OutOfMemoryIsAnErrorAndLeaksNothing) {
  Bytes grey = random_bytes(60 * 60, 16, 12);
  Array img = mexhost::make_uint8({60, 60}, grey);
  std::size_t before = mexhost::bytes_in_use();
  CallResult r = [&] {
    // The limit leaves 256 bytes above current use, while six records alone take 6 * 6 * 8 = 288.
    // It ends with the lambda, so the checks below run without it.
    mexhost::ScopedMemoryLimit limit(before + 256);
    return run(img, {1, 8, 16, 1, 0});
  }();
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.exception_escaped);
  EXPECT_EQ(r.out(0), nullptr);
  EXPECT_EQ(mexhost::bytes_in_use(), before);
}

}  // namespace
