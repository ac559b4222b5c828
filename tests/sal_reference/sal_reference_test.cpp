// The scale saliency command against the plain implementation of
// sal_reference.h, bit for bit: records (all six rows), their order and count,
// and the console text after the two banner lines.
#include "sal_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using mexhost::Array;
using testing_support::args;

// Feeds the same image and scalars to the loaded module and to the plain reference, then demands
// equal bit patterns, equal record order and equal console text. The first tests pin the reference
// itself to fixed numbers, so that it can serve as the oracle for the rest. make_image produces
// reproducible pictures from a seed, and compare carries one picture through both sides and
// returns how many records it reached, which some tests use to prove they were not empty. The
// module is a function-local static: it is loaded at the first call and shared by the tests after
// that.
mexhost::Module& module() {
  static mexhost::Module m(mexhost::module_path("Quorvane"));
  return m;
}

// The console text after the banner's two lines.
std::string after_banner(const std::string& text) {
  std::size_t first = text.find('\n');
  // With fewer than two newlines the marker is put in front of the whole text, so the comparison
  // fails and its message still shows what was printed.
  if (first == std::string::npos) return "<no banner>" + text;
  std::size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) return "<no banner>" + text;
  return text.substr(second + 1);
}

// Comparing bit patterns is stricter than ==: 0.0 and -0.0 count as different, while two NaNs with
// the same bits count as equal. The memcpy avoids reading a double through an integer pointer.
std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// Pixels are column-major, with one channel plane after another; data must hold exactly the
// product of dims.
struct Image {
  std::vector<std::size_t> dims;
  std::vector<std::uint8_t> data;
};

// Values below `levels`. Kind 0: independent uniform values. Kind 1: patches of
// constant value (random sizes 1 to 5) with a few stray pixels, which gives
// entropy peaks inside the scale range. Every channel is drawn on its own.
Image make_image(std::size_t rows, std::size_t cols, std::size_t channels, int levels, int kind,
                 std::uint32_t seed) {
  // The order of draws from gen fixes the picture, so adding or moving a draw changes the images
  // of existing seeds.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> value(0, levels - 1);
  Image im;
  im.dims = {rows, cols};
  if (channels > 1) im.dims.push_back(channels);
  im.data.resize(rows * cols * channels);
  for (std::size_t c = 0; c < channels; ++c) {
    // Pixel (r, q) of channel c lies at r + q * rows + c * rows * cols.
    std::uint8_t* plane = im.data.data() + c * rows * cols;
    if (kind == 0) {
      for (std::size_t k = 0; k < rows * cols; ++k) plane[k] = static_cast<std::uint8_t>(value(gen));
      continue;
    }
    std::uniform_int_distribution<std::size_t> side(1, 5);
    std::vector<std::size_t> row_cut, col_cut;
    // Each list starts at 0 and rises by 1 to 5, holding the first row or column of each patch.
    // Steps of 3 and 5 give cuts 0, 3, 8: patch 0 covers rows 0 to 2 and patch 1 rows 3 to 7.
    for (std::size_t r = 0; r < rows; r += side(gen)) row_cut.push_back(r);
    for (std::size_t q = 0; q < cols; q += side(gen)) col_cut.push_back(q);
    std::vector<int> patch(row_cut.size() * col_cut.size());
    for (int& v : patch) v = value(gen);
    std::size_t pr = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      while (pr + 1 < row_cut.size() && row_cut[pr + 1] <= r) ++pr;
      // The column patch restarts with each row because q runs from 0 again; pr only moves
      // forward, as r does.
      std::size_t pc = 0;
      for (std::size_t q = 0; q < cols; ++q) {
        while (pc + 1 < col_cut.size() && col_cut[pc + 1] <= q) ++pc;
        int v = patch[pr + pc * row_cut.size()];
        // About one pixel in ten is drawn again, and the new value may happen to equal the patch's
        // own.
        if (gen() % 10 == 0) v = value(gen);
        plane[r + q * rows] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return im;
}

// The fields stand in the order of the module's arguments after the image, and stay doubles so
// that fractions and NaN can be passed.
struct Call {
  double start, stop, bins, sigma, flag;
};

// Runs the module and the reference on the same arguments and compares
// everything the caller can see. Returns the number of records compared.
std::size_t compare(const Image& im, const Call& c, const std::string& label) {
  SCOPED_TRACE(label);
  Array image = mexhost::make_uint8(im.dims, im.data);
  std::vector<Array> s = testing_support::scalars({c.start, c.stop, c.bins, c.sigma, c.flag});
  // The call receives raw pointers, so image and s must stay alive until it returns.
  mexhost::CallResult got =
      module().call(1, {image.get(), s[0].get(), s[1].get(), s[2].get(), s[3].get(), s[4].get()});
  salref::Result want = salref::quorvane(im.data, im.dims, c.start, c.stop, c.bins, c.sigma, c.flag);
  EXPECT_FALSE(got.exception_escaped);
  // For a breach only the failure itself is compared, not the error text, and the call counts as 0
  // records.
  if (want.error) {
    EXPECT_TRUE(got.failed) << "a call outside the contract was not refused";
    return 0;
  }
  if (want.shape_refused) {
    // The refusal line, then the call fails (no output would pass for success).
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.error_id, "Quorvane:tooManyChannels");
    EXPECT_EQ(after_banner(got.console()), want.console);
    EXPECT_EQ(got.out(0), nullptr);
    return 0;
  }
  // The ASSERT macros return void and cannot be used in a function with a result, so each check
  // that guards later code is an EXPECT followed by an explicit return.
  EXPECT_FALSE(got.failed) << got.error_text;
  if (got.failed) return 0;
  EXPECT_EQ(after_banner(got.console()), want.console);
  const mxArray* out = got.out(0);
  EXPECT_NE(out, nullptr);
  if (!out) return 0;
  EXPECT_TRUE(mxIsDouble(out) && !mxIsComplex(out));
  // One column per record, six rows each; in column-major order record n occupies entries 6n to 6n
  // + 5 of the flat vector.
  EXPECT_EQ(mexhost::dims(out), (std::vector<std::size_t>{6, want.columns()}));
  std::vector<double> v = mexhost::values(out);
  EXPECT_EQ(v.size(), want.records.size());
  if (v.size() != want.records.size()) return 0;
  // At most five differing values are reported per call, so one shifted record does not flood the
  // log.
  int reported = 0;
  for (std::size_t k = 0; k < v.size() && reported < 5; ++k) {
    // For k = 14 the message names record 2, row 3; k - k % 6 = 12 is where that record starts,
    // and its first three entries give the pixel and scale.
    if (bits(v[k]) != bits(want.records[k])) {
      ++reported;
      ADD_FAILURE() << "record " << k / 6 << " row " << k % 6 + 1 << ": got " << v[k] << " want "
                    << want.records[k] << " (pixel " << want.records[k - k % 6] << ", "
                    << want.records[k - k % 6 + 1] << ", scale " << want.records[k - k % 6 + 2] << ")";
    }
  }
  return want.columns();
}

// --- the reference itself, against the documented numbers ------------------

TEST(SalReference, HardRingsAsDocumented) {
  // The first ring is the whole disc of the start radius and each later one adds only the new
  // pixels. Radius 1 holds 5 pixels and radius 2 holds 13, hence 5 and then 8.
  std::vector<salref::Ring> r = salref::hard_rings(1, 6, 20);
  std::vector<std::size_t> sizes;
  for (const auto& ring : r) sizes.push_back(ring.offsets.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 8, 16, 20, 32, 32}));
  std::vector<salref::Ring> ten = salref::hard_rings(1, 2, 10);
  // Offsets count from the corner of the square around the largest disc. With 10 rows and stop = 2
  // the centre is 2 + 2 * 10 = 22, its row neighbours are 21 and 23, and its column neighbours 12
  // and 32.
  EXPECT_EQ(ten[0].offsets, (std::vector<std::int64_t>{12, 21, 22, 23, 32}));
  EXPECT_EQ(ten[1].offsets, (std::vector<std::int64_t>{2, 11, 13, 20, 24, 31, 33, 42}));
  // Starting at radius 3 merges the first three rings: 5 + 8 + 16 = 29.
  EXPECT_EQ(salref::hard_rings(3, 4, 20)[0].offsets.size(), 29u);
}

TEST(SalReference, SoftRingsAsDocumented) {
  std::vector<salref::Ring> r = salref::soft_rings(1, 3, 30);
  auto total = [](const salref::Ring& ring) {
    std::int64_t t = 0;
    for (auto w : ring.weights) t += w;
    return t;
  };
  EXPECT_EQ(r[0].offsets.size(), 4u);
  EXPECT_EQ(total(r[0]), 2000);
  EXPECT_EQ(r[1].offsets.size(), 20u);
  EXPECT_EQ(total(r[1]), 8072);
  EXPECT_EQ(r[2].offsets.size(), 36u);
  EXPECT_EQ(total(r[2]), 16408);
  // Offsets of weight 0 stay in the ring, so of its 36 entries only 28 contribute; the size alone
  // does not tell how many pixels count.
  int zeros = 0;
  for (auto w : r[2].weights) zeros += w == 0;
  EXPECT_EQ(zeros, 8);
}

TEST(SalReference, ParzenKernelAsDocumented) {
  double h;
  int L;
  std::vector<double> k = salref::parzen_kernel(2.0, &h, &L);
  EXPECT_EQ(L, 6);
  EXPECT_EQ(h, 3.0);
  // The peak is at index 2 and entries 0 to 4 mirror around it, but index 5 has no partner, so the
  // kernel is not symmetric. The tolerance is half a unit of the sixth decimal printed here.
  const double want[] = {0.073377, 0.155338, 0.199458, 0.155338, 0.073377, 0.021023};
  for (int m = 0; m < 6; ++m) EXPECT_NEAR(k[m], want[m], 5e-7);
}

// --- the module against the reference ---------------------------------------

struct RandomCase {
  std::size_t rows, cols, channels;
  // In rows with a positive bin count this must not exceed that count, since a pixel value at or
  // beyond the last bin is refused.
  int levels;  // pixel values below this
  int kind;
  Call call;
};

TEST(SalCompare, RandomImagesAllVariants) {
  // The row number goes into the image seed, so inserting a row changes the pictures of those
  // after it. Flags 0.5 and -0.9 belong to the plain group, -1 and 2.5 to the anti-aliased one;
  // bins = 0 selects Parzen, the group where sigma varies for its own sake.
  const RandomCase cases[] = {
      // plain
      {9, 9, 1, 4, 1, {1, 3, 4, 1, 0}},
      {17, 13, 1, 8, 1, {1, 5, 8, 1, 0}},
      {23, 29, 1, 2, 0, {1, 4, 2, 1, 0}},
      {30, 21, 1, 16, 1, {2, 6, 16, 1, 0}},
      {25, 25, 1, 5, 1, {3, 7, 5, 1, 0}},
      {14, 19, 1, 3, 1, {1, 2, 3, 1, 0}},  // stop = start + 1
      {20, 20, 1, 6, 1, {4, 5, 6, 1, 0}},  // stop = start + 1, start > 1
      {26, 18, 1, 200, 0, {1, 4, 256, 1, 0}},
      {22, 22, 1, 255, 1, {1, 5, 300, 1, 0}},
      {19, 24, 1, 1, 0, {1, 4, 1, 1, 0}},  // one bin: constant image
      {21, 16, 1, 4, 1, {2.9, 5.7, 4.8, 1, 0.5}},
      {18, 27, 1, 7, 1, {1, 4, 7, -3, -0.9}},
      // anti-aliased
      {13, 13, 1, 4, 1, {1, 3, 4, 1, 1}},
      {24, 19, 1, 8, 1, {1, 5, 8, 1, 1}},
      {28, 30, 1, 3, 0, {2, 6, 3, 1, -1}},
      {25, 25, 1, 16, 1, {3, 7, 16, 1, 2.5}},
      {16, 21, 1, 5, 1, {1, 2, 5, 1, 1}},
      {20, 20, 1, 6, 1, {3, 4, 6, 1, 1}},
      {26, 23, 1, 200, 1, {1, 4, 256, 1, 1}},
      // Parzen
      {9, 9, 1, 256, 1, {1, 3, 0, 2, 0}},
      {21, 17, 1, 256, 1, {1, 5, 0, 2.5, 1}},
      {19, 23, 1, 256, 0, {1, 4, 0, 0.5, 0}},
      {20, 18, 1, 256, 1, {1, 4, 0, 0.66, 0}},
      {20, 18, 1, 256, 1, {1, 4, 0, 0.67, 0}},
      {22, 22, 1, 256, 1, {2, 6, 0, 1.3, 0}},
      {23, 20, 1, 16, 1, {1, 5, 0, 3.7, 0}},
      {18, 18, 1, 256, 1, {3, 6, 0, 1, 0}},
      {17, 17, 1, 256, 1, {1, 2, 0, 2, 0}},
      {25, 21, 1, 256, 1, {1, 4, 0, 10.1, 0}},
      {20, 20, 1, 8, 1, {1, 4, 0, 90.3, 0}},
      {20, 20, 1, 256, 1, {1, 4, 0, 0.2, 0}},
      // two channels
      {9, 9, 2, 3, 1, {1, 3, 3, 1, 0}},
      {18, 23, 2, 4, 1, {1, 5, 4, 1, 1}},
      {24, 17, 2, 16, 1, {2, 6, 16, 1, 0}},
      {21, 21, 2, 2, 0, {1, 4, 2, 0, 0}},
      {16, 20, 2, 5, 1, {3, 4, 5, 1, 0}},
      {20, 19, 2, 1, 0, {1, 4, 1, 1, 0}},
      // three channels
      {9, 9, 3, 2, 1, {1, 3, 2, 1, 0}},
      {19, 16, 3, 4, 1, {1, 5, 4, 1, 1}},
      {20, 22, 3, 16, 1, {2, 5, 16, 1, 0}},
      {17, 18, 3, 3, 0, {1, 4, 3, 1, 0}},
      {18, 18, 3, 5, 1, {2, 3, 7, 1, 0}},
  };
  std::size_t records = 0;
  for (std::size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
    const RandomCase& c = cases[n];
    for (std::uint32_t seed : {11u, 12u}) {
      // Row 3 uses seeds 3011 and 3012, so no two runs of the table share a seed.
      Image im = make_image(c.rows, c.cols, c.channels, c.levels, c.kind,
                            1000 * static_cast<std::uint32_t>(n) + seed);
      records += compare(im, c.call, "case " + std::to_string(n) + " seed " + std::to_string(seed));
    }
  }
  // Refused calls and images without peaks return 0 from compare, so without this bound a table
  // that yields no records could pass.
  EXPECT_GT(records, 1000u);  // the table reaches the record-writing paths
}

// Equal channels: the joint histogram is the scalar one under other bin
// numbers, visited in the same order, so the records are the plain scalar ones.
TEST(SalCompare, IdenticalChannelsGiveScalarRecords) {
  for (int bins : {2, 5, 9}) {
    Image scalar = make_image(22, 19, 1, bins, 1, 77 + bins);
    for (std::size_t channels : {2u, 3u}) {
      Image vec = scalar;
      vec.dims.push_back(channels);
      // Plane 0 is already in the copy. The source is scalar.data because a vector must not insert
      // a range of itself.
      for (std::size_t c = 1; c < channels; ++c)
        vec.data.insert(vec.data.end(), scalar.data.begin(), scalar.data.end());
      // This ties the module to the reference on the vector image; the loop below ties the
      // reference's vector records to its scalar ones. Only together do they cover the module.
      compare(vec, {1, 5, static_cast<double>(bins), 1, 0}, "vector " + std::to_string(channels));
      salref::Result a = salref::quorvane(scalar.data, scalar.dims, 1, 5, bins, 1, 0);
      salref::Result b = salref::quorvane(vec.data, vec.dims, 1, 5, bins, 1, 0);
      ASSERT_GT(a.columns(), 0u);
      ASSERT_EQ(a.records.size(), b.records.size());
      for (std::size_t k = 0; k < a.records.size(); ++k) EXPECT_EQ(bits(a.records[k]), bits(b.records[k]));
    }
  }
}

// Images at and around the smallest size that has a pixel to evaluate, a
// constant image, an empty one.
TEST(SalCompare, SmallAndDegenerateImages) {
  // With stop = 3 a disc spans 2 * 3 + 1 = 7 pixels, so 7 by 7 just holds one and 6 by 30 holds
  // none.
  struct Small {
    std::size_t rows, cols, channels;
    Call call;
  } cases[] = {
      {7, 7, 1, {1, 3, 4, 1, 0}}, {7, 9, 1, {1, 3, 4, 1, 0}}, {6, 30, 1, {1, 3, 4, 1, 0}},
      {8, 8, 1, {1, 3, 4, 1, 1}}, {9, 9, 1, {1, 3, 4, 1, 1}}, {9, 12, 1, {1, 3, 4, 1, 1}},
      {7, 7, 1, {1, 3, 0, 2, 0}}, {7, 8, 2, {1, 3, 4, 1, 0}}, {7, 7, 3, {1, 3, 4, 1, 0}},
      {2, 2, 1, {1, 3, 4, 1, 0}}, {1, 1, 1, {1, 2, 4, 1, 1}}, {3, 40, 2, {1, 2, 4, 1, 0}},
      {0, 0, 1, {1, 3, 4, 1, 0}}, {0, 5, 1, {1, 3, 0, 2, 0}}, {0, 0, 3, {1, 3, 4, 1, 0}},
  };
  for (const Small& c : cases) {
    Image im = make_image(c.rows, c.cols, c.channels, 4, 0, 5);
    compare(im, c.call,
            std::to_string(c.rows) + "x" + std::to_string(c.cols) + "x" + std::to_string(c.channels));
  }
  for (double flag : {0.0, 1.0}) {
    Image flat{{15, 15}, std::vector<std::uint8_t>(225, 3)};
    // The value 3 is below the 4 bins, so the call is valid; a constant image has the same entropy
    // at all scales and therefore no peak to record.
    EXPECT_EQ(compare(flat, {1, 4, 4, 1, flag}, "constant"), 0u);
    compare(flat, {1, 4, 0, 2, flag}, "constant Parzen");
    // 255 puts all pixels at the upper edge of the uint8 range.
    Image white{{15, 15}, std::vector<std::uint8_t>(225, 255)};
    compare(white, {1, 4, 0, 2, 0}, "all 255 Parzen");
  }
}

// More than 100000 records: the result grows and comes back with exactly the
// records written.
TEST(SalCompare, ResultPastFirstCapacity) {
  Image im = make_image(640, 640, 1, 2, 0, 99);
  std::size_t n = compare(im, {1, 3, 2, 1, 0}, "large");
  // The image has 409600 pixels, so about one record for four pixels is enough; the check makes
  // sure the growth is really reached.
  EXPECT_GT(n, 100000u);
}

// Unsupported shapes: the message, no "done.", no output.
TEST(SalCompare, UnsupportedShapes) {
  for (std::vector<std::size_t> dims :
       {std::vector<std::size_t>{9, 9, 4}, std::vector<std::size_t>{9, 9, 2, 2},
        std::vector<std::size_t>{9, 9, 3, 1, 2}}) {
    std::size_t n = 1;
    for (auto d : dims) n *= d;
    // The value 1 fits the 4 bins, which leaves the shape as the only reason to refuse.
    Image im{dims, std::vector<std::uint8_t>(n, 1)};
    compare(im, {1, 3, 4, 1, 0}, "shape");
  }
}

// Scalars are read from their first element.
TEST(SalCompare, FirstElementOfEachScalar) {
  Image im = make_image(20, 20, 1, 6, 1, 3);
  Array image = mexhost::make_uint8(im.dims, im.data);
  // The trailing elements are chosen to matter: a start of 9 would lie beyond stop, and bins of -1
  // would be refused. compare builds 1 by 1 scalars, so this test makes its own call.
  Array start = mexhost::make_double(1, 3, {2, 9, 9});
  Array stop = mexhost::make_double(2, 1, {5, 0});
  Array bins = mexhost::make_double(2, 2, {6, -1, 0, 0});
  Array sigma = mexhost::make_double(1, 2, {1, 0});
  Array flag = mexhost::make_double(1, 2, {1, 0});
  mexhost::CallResult got = module().call(1, args({&image, &start, &stop, &bins, &sigma, &flag}));
  salref::Result want = salref::quorvane(im.data, im.dims, 2, 5, 6, 1, 1);
  ASSERT_FALSE(got.failed) << got.error_text;
  EXPECT_EQ(after_banner(got.console()), want.console);
  ASSERT_NE(got.out(0), nullptr);
  std::vector<double> v = mexhost::values(got.out(0));
  ASSERT_EQ(v.size(), want.records.size());
  for (std::size_t k = 0; k < v.size(); ++k) EXPECT_EQ(bits(v[k]), bits(want.records[k]));
}

// Calls outside the contract are refused with an error.
TEST(SalCompare, ContractBreachesRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Image im = make_image(12, 12, 1, 4, 1, 8);
  Image im2 = make_image(12, 12, 2, 4, 1, 8);
  // Most rows break one rule. A stop of 2.9 fails against start 2 because the fraction is dropped,
  // and 3 or 2 bins are too few for pixel values up to 3. A sigma of 0 or -1 is refused only with
  // bins = 0; the random table passes such values with positive bins.
  const Call bad[] = {
      {0, 3, 4, 1, 0},   {0.5, 3, 4, 1, 0}, {-2, 3, 4, 1, 0},  {3, 3, 4, 1, 0},   {3, 2, 4, 1, 0},
      {2, 2.9, 4, 1, 0}, {1, 3, -1, 1, 0},  {1, 3, 0, 0, 0},   {1, 3, 0, -1, 0},  {nan, 3, 4, 1, 0},
      {1, nan, 4, 1, 0}, {1, 3, nan, 1, 0}, {1, 3, 4, nan, 0}, {1, 3, 4, 1, nan}, {1, 3, 3, 1, 0},
      {1, 3, 2, 1, 1},   {1, 3, 0, nan, 0},
  };
  for (const Call& c : bad) {
    // The reference must report the breach itself; otherwise compare would take its ordinary path
    // and could pass with matching records.
    EXPECT_TRUE(salref::quorvane(im.data, im.dims, c.start, c.stop, c.bins, c.sigma, c.flag).error);
    compare(im, c, "scalar breach");
  }
  // bins = 0, which means Parzen for one channel, is a breach for two.
  for (const Call& c : {Call{1, 3, 0, 1, 0}, Call{1, 3, -2, 1, 0}, Call{1, 3, 3, 1, 0}})
    compare(im2, c, "vector breach");

  std::vector<Array> s = testing_support::scalars({1, 3, 4, 1, 0});
  // Same extents as the valid image, so only the class is wrong.
  Array as_double = mexhost::make_double(12, 12);
  Array empty = mexhost::make_double(0, 0);
  Array cplx = mexhost::make_complex(1, 1, {1}, {1});
  Array img = mexhost::make_uint8(im.dims, im.data);
  auto refused = [&](std::vector<const mxArray*> in) {
    mexhost::CallResult r = module().call(1, in);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.exception_escaped);
  };
  refused({as_double.get(), s[0].get(), s[1].get(), s[2].get(), s[3].get(), s[4].get()});
  refused({img.get(), s[0].get(), s[1].get(), s[2].get(), s[3].get()});
  refused({img.get()});
  refused({});
  // One scalar at a time is replaced, first by an empty and then by a complex array. The list is
  // rebuilt for each k so that the other arguments stay valid, and k + 1 skips the image in slot
  // 0.
  for (int k = 0; k < 5; ++k) {
    std::vector<const mxArray*> in{img.get(), s[0].get(), s[1].get(), s[2].get(), s[3].get(), s[4].get()};
    in[k + 1] = empty.get();
    refused(in);
    in[k + 1] = cplx.get();
    refused(in);
  }
}

}  // namespace
