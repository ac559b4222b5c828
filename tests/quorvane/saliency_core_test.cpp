// The scale saliency computing code without a host: masks, the Parzen kernel
// and smoothing, the entropy lookup, records worked out by hand for every
// variant, agreement with a plain restatement of the arithmetic on random
// images, and identical results on one and on many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "CalcEntropyScalesOpt.h"
#include "Hists.h"
#include "reference.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class Saliency : public ::testing::Test {
 protected:
  void SetUp() override { FillPLOGP(); }
};

SalImage view(const Bytes& data, int rows, int cols, int channels = 1) {
  SalImage im;
  im.data = data.data();
  im.rows = rows;
  im.cols = cols;
  im.channels = channels;
  return im;
}

Bytes random_bytes(std::size_t n, int levels, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(0, levels - 1);
  Bytes v(n);
  for (auto& x : v) x = static_cast<std::uint8_t>(d(gen));
  return v;
}

// Random discs of random values on a background of the two lowest levels:
// entropy over scale peaks near the disc edges, so these give many records.
Bytes blobs(int rows, int cols, int levels, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> value(0, levels - 1), background(0, 1), row(0, rows - 1),
      col(0, cols - 1), radius(1, 5);
  Bytes v(static_cast<std::size_t>(rows) * cols);
  for (auto& x : v) x = static_cast<std::uint8_t>(std::min(background(gen), levels - 1));
  const int n = rows * cols / 40;
  for (int k = 0; k < n; ++k) {
    const int ci = row(gen), cj = col(gen), r = radius(gen), val = value(gen);
    for (int j = std::max(0, cj - r); j <= std::min(cols - 1, cj + r); ++j)
      for (int i = std::max(0, ci - r); i <= std::min(rows - 1, ci + r); ++i)
        if ((i - ci) * (i - ci) + (j - cj) * (j - cj) <= r * r)
          v[i + static_cast<std::size_t>(j) * rows] = static_cast<std::uint8_t>(val);
  }
  return v;
}

// Squared distance class of sample (i, j) from the centre (c, c).
int d2(int i, int j, int c) { return (i - c) * (i - c) + (j - c) * (j - c); }

double sum_weights(const std::vector<int>& w) {
  return std::accumulate(w.begin(), w.end(), 0.0);
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tbx::Error& e) {
    return e.reason() + " | " + e.text();
  }
  return "no error";
}

// ---- Masks -------------------------------------------------------------------

TEST_F(Saliency, HardRingsOfTenRowImage) {
  RingOffsets r = CirclePix2(1, 2, 10);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].empty());
  EXPECT_EQ(r[1], (std::vector<std::ptrdiff_t>{12, 21, 22, 23, 32}));
  EXPECT_EQ(r[2], (std::vector<std::ptrdiff_t>{2, 11, 13, 20, 24, 31, 33, 42}));
}

TEST_F(Saliency, HardRingSizesAndTiling) {
  RingOffsets r = CirclePix2(1, 6, 40);
  std::vector<std::size_t> sizes;
  for (int s = 1; s <= 6; ++s) sizes.push_back(r[s].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 8, 16, 20, 32, 32}));

  RingOffsets r3 = CirclePix2(3, 6, 40);
  EXPECT_EQ(r3[3].size(), 29u);
  EXPECT_TRUE(r3[1].empty() && r3[2].empty());
  // Rings never overlap, and their union is the disc of radius stop.
  std::vector<std::ptrdiff_t> all;
  for (int s = 3; s <= 6; ++s) all.insert(all.end(), r3[s].begin(), r3[s].end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 113u);
}

TEST_F(Saliency, HardRingsEqualTheRadiusByRadiusWalk) {
  const std::vector<std::tuple<int, int, int>> cases = {
      {1, 9, 23}, {4, 13, 31}, {2, 3, 7}, {5, 40, 101}};
  for (auto [start, stop, M] : cases) {
    RingOffsets r = CirclePix2(start, stop, M);
    ref::Lists expected = ref::hard_rings(start, stop, M);
    for (int s = 0; s <= stop; ++s) {
      std::vector<std::ptrdiff_t> e(expected[s].begin(), expected[s].end());
      ASSERT_EQ(r[s], e) << start << " " << stop << " radius " << s;
    }
  }
}

TEST_F(Saliency, SoftRingTotalsAndCounts) {
  const int M = 50;
  RingOffsets off;
  RingWeights wt;
  AACirclePix(1, 3, M, off, wt, 1);
  ASSERT_EQ(off.size(), 4u);
  // Ring 1: the 4 samples at distance 1, 500 each; the centre is in no ring.
  EXPECT_EQ(off[1], (std::vector<std::ptrdiff_t>{-M, -1, 1, M}));
  EXPECT_EQ(wt[1], (std::vector<int>{500, 500, 500, 500}));
  // Ring 2: 4 at distance 1 (500), 4 at sqrt 2 (1000), 4 at 2 (500), 8 at sqrt 5 (9).
  ASSERT_EQ(off[2].size(), 20u);
  EXPECT_EQ(sum_weights(wt[2]), 8072);
  std::map<int, std::vector<int>> by_d2;
  for (std::size_t k = 0; k < off[2].size(); ++k) {
    std::ptrdiff_t o = off[2][k];
    int dy = static_cast<int>(std::lround(static_cast<double>(o) / M));
    int dx = static_cast<int>(o - dy * M);
    by_d2[dx * dx + dy * dy].push_back(wt[2][k]);
  }
  EXPECT_EQ(by_d2[1], std::vector<int>(4, 500));
  EXPECT_EQ(by_d2[2], std::vector<int>(4, 1000));
  EXPECT_EQ(by_d2[4], std::vector<int>(4, 500));
  EXPECT_EQ(by_d2[5], std::vector<int>(8, 9));
  // Ring 3: 36 samples of total 16408, 8 of weight 0.
  ASSERT_EQ(off[3].size(), 36u);
  EXPECT_EQ(sum_weights(wt[3]), 16408);
  EXPECT_EQ(std::count(wt[3].begin(), wt[3].end(), 0), 8);
  for (int r = 1; r <= 3; ++r) {
    EXPECT_EQ(off[r].size(), wt[r].size());
    EXPECT_LT(*std::min_element(off[r].begin(), off[r].end()), 0) << r;
  }
}

TEST_F(Saliency, SoftRingsEqualTheLiteralWalkOnAnyThreadCount) {
  const std::vector<std::tuple<int, int, int>> cases = {{1, 12, 37}, {3, 30, 80}};
  for (auto [start, stop, M] : cases) {
    ref::Lists eo, ew;
    ref::soft_rings(start, stop, M, eo, ew);
    for (unsigned threads : {1u, 7u}) {
      RingOffsets off;
      RingWeights wt;
      AACirclePix(start, stop, M, off, wt, threads);
      for (int r = start; r <= stop; ++r) {
        std::vector<std::ptrdiff_t> o;
        for (std::uint32_t v : eo[r]) o.push_back(static_cast<std::int32_t>(v));
        std::vector<int> w(ew[r].begin(), ew[r].end());
        ASSERT_EQ(off[r], o) << "radius " << r << " threads " << threads;
        ASSERT_EQ(wt[r], w) << "radius " << r << " threads " << threads;
      }
    }
  }
}

// ---- Parzen kernel, smoothing and entropy lookup -------------------------------

TEST_F(Saliency, ParzenKernelForSigmaTwo) {
  tbx::MessageLog log;
  ParzenKernel k = CreateParzen(2.0, log);
  EXPECT_EQ(log.printed(), "size 6\n");
  EXPECT_EQ(k.size, 6);
  EXPECT_EQ(k.half, 3);
  ASSERT_EQ(k.first, 0);
  ASSERT_EQ(k.values.size(), 6u);
  const double expected[] = {0.073377, 0.155338, 0.199458, 0.155338, 0.073377, 0.021023};
  for (int m = 0; m < 6; ++m) {
    EXPECT_NEAR(k.at(m), expected[m], 5e-7) << m;
    const double x = (m - 3.0 + 1) / 2.0;
    EXPECT_EQ(k.at(m), std::exp(-x * x) / (2.0 * std::sqrt(6.284))) << m;
  }
}

TEST_F(Saliency, ParzenSizesAndRefusals) {
  struct Case {
    double sigma;
    int size, half;
  } cases[] = {{0.5, 1, 0}, {2.5, 7, 3}, {0.7, 2, 1}, {100.2, 300, 150}, {1e6, 3000000, 1500000}};
  for (const Case& c : cases) {
    tbx::MessageLog log;
    ParzenKernel k = CreateParzen(c.sigma, log);
    EXPECT_EQ(log.printed(), "size " + std::to_string(c.size) + "\n");
    EXPECT_EQ(k.size, c.size);
    EXPECT_EQ(k.half, c.half);
    EXPECT_LE(k.values.size(), 510u);
  }
  for (double bad : {0.0, -1.0, std::nan("")}) {
    tbx::MessageLog log;
    EXPECT_EQ(error_of([&] { CreateParzen(bad, log); }),
              "badArgument | sigma must be greater than 0");
    EXPECT_TRUE(log.empty());
  }
  tbx::MessageLog log;
  EXPECT_EQ(error_of([&] { CreateParzen(INFINITY, log); }),
            "badArgument | sigma is too large (3*sigma must be within the range of a "
            "32-bit int)");
}

TEST_F(Saliency, ParzenSmoothingReachesTheDescribedBins) {
  tbx::MessageLog log;
  ParzenKernel k = CreateParzen(2.0, log);
  // A single source bin v feeds smoothed bins v-2 .. v+3, bin v+1 the most.
  for (int v : {0, 1, 100, 254}) {
    int hist[256] = {};
    hist[v] = 1;
    double sm[256];
    ParzenSmooth(hist, sm, k);
    for (int l = 0; l < 256; ++l) {
      const int m = v - l + 3;  // l + m - h = v
      const double e = (m >= 0 && m < 6) ? k.at(m) : 0.0;
      ASSERT_EQ(sm[l], e) << "v " << v << " l " << l;
    }
  }
  // Bin 255 feeds nothing; with sigma below 2/3 nothing is smoothed at all.
  int hist[256] = {};
  hist[255] = 7;
  double sm[256];
  ParzenSmooth(hist, sm, k);
  EXPECT_EQ(std::vector<double>(sm, sm + 256), std::vector<double>(256, 0.0));
  std::fill(hist, hist + 256, 3);
  ParzenSmooth(hist, sm, CreateParzen(0.5, log));
  EXPECT_EQ(std::vector<double>(sm, sm + 256), std::vector<double>(256, 0.0));
  // A wide kernel stored as a window still gives the full sums.
  ParzenKernel wide = CreateParzen(200.0, log);
  for (int l = 0; l < 256; ++l) hist[l] = (l * 37) % 11;
  ParzenSmooth(hist, sm, wide);
  const double h = 300;
  for (int l : {0, 17, 128, 255}) {
    double e = 0;
    const int lo = (l - h < 0) ? static_cast<int>(h - l) : 0;
    const int hi = static_cast<int>(std::min(2 * h, 256 - l + h - 1));
    for (int m = lo; m < hi; ++m) {
      const double x = (m - h + 1) / 200.0;
      e += hist[static_cast<int>(l + m - h)] * (std::exp(-x * x) / (200.0 * std::sqrt(6.284)));
    }
    EXPECT_EQ(sm[l], e) << l;
  }
}

TEST_F(Saliency, EntropyTable) {
  EXPECT_EQ(PLOGP[0], 0.0);
  EXPECT_EQ(PLOGP[5000], 0.5 * std::log(0.5));
  EXPECT_EQ(PLOGP[9999], (9999 / 10000.0) * std::log(9999 / 10000.0));
  EXPECT_EQ(plogp(0.0), 0.0);
  // Lookup truncates p * 10000; p = 1 is past the table and contributes 0.
  EXPECT_EQ(PlogpLookup(1.0), 0.0);
  EXPECT_EQ(PlogpLookup(0.99999), PLOGP[9999]);
  EXPECT_EQ(PlogpLookup(0.25), PLOGP[2500]);
  EXPECT_EQ(PlogpLookup(1.0 / 3.0), PLOGP[3333]);
  EXPECT_EQ(PlogpLookup(0.0), 0.0);
}

TEST_F(Saliency, SoftHistogramCountsPastTwoToThe31) {
  // 2.2 million samples of weight 1000 in one bin: beyond a 32-bit count.
  const int n = 2200000;
  std::uint8_t base[1] = {3};
  std::vector<std::ptrdiff_t> off(n, 0);
  std::vector<int> w(n, 1000);
  std::vector<std::int64_t> hist(4, 0);
  int fresh[1];
  EXPECT_EQ(HistUint8_1DOpt4AA(base, hist.data(), off.data(), w.data(), n, fresh), 1);
  EXPECT_EQ(hist[3], 2200000000LL);
  EXPECT_EQ(fresh[0], 3);
}

TEST_F(Saliency, HistogramsNoteBinsThatBecomeOccupied) {
  // Two planes of a 3-row image; window offsets 0..5.
  const std::uint8_t ch1[] = {0, 1, 1, 2, 0, 1};
  const std::uint8_t ch2[] = {1, 0, 0, 1, 1, 2};
  std::vector<std::ptrdiff_t> off = {0, 1, 2, 3, 4, 5};
  std::vector<int> h2(9, 0), fresh(6);
  EXPECT_EQ(HistUint8_2DOpt4(ch1, ch2, h2.data(), off.data(), 6, 3, fresh.data()), 4);
  EXPECT_EQ(h2, (std::vector<int>{0, 2, 0, 2, 0, 1, 0, 1, 0}));
  EXPECT_EQ(std::vector<int>(fresh.begin(), fresh.begin() + 4), (std::vector<int>{3, 1, 5, 7}));
  // A second ring adds to the same bins: nothing new.
  EXPECT_EQ(HistUint8_2DOpt4(ch1, ch2, h2.data(), off.data(), 2, 3, fresh.data()), 0);
  std::vector<int> h3(27, 0);
  HistUint8_3DOpt4(ch1, ch2, ch1, h3.data(), off.data(), 6, 3, fresh.data());
  EXPECT_EQ(h3[0 + (1 + 0 * 3) * 3], 2);  // (0, 1, 0) twice: offsets 0 and 4
  EXPECT_EQ(h3[2 + (1 + 2 * 3) * 3], 1);  // (2, 1, 2)
  // Weight-0 samples leave a bin empty.
  std::vector<std::int64_t> ha(3, 0);
  std::vector<int> w = {0, 0, 5, 0, 0, 0};
  EXPECT_EQ(HistUint8_1DOpt4AA(ch1, ha.data(), off.data(), w.data(), 6, fresh.data()), 1);
  EXPECT_EQ(ha, (std::vector<std::int64_t>{0, 5, 0}));
}

// ---- Records worked out by hand -----------------------------------------------

// One pixel (c, c) of a (2c+1)-square image whose value depends on the squared
// distance from the centre.
template <class F>
Bytes by_distance(int side, F value) {
  const int c = side / 2;
  Bytes v(static_cast<std::size_t>(side) * side);
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) v[i + j * side] = static_cast<std::uint8_t>(value(d2(i, j, c)));
  return v;
}

double L(double p) { return ref::lookup(p); }

TEST_F(Saliency, PlainRecordByHand) {
  // 7x7, start 1, stop 3: disc 1 is value 0 (5 samples), ring 2 value 1 (8),
  // ring 3 value 0 (16). Only pixel (3, 3); H peaks at scale 2.
  Bytes img = by_distance(7, [](int q) { return q > 1 && q <= 4 ? 1 : 0; });
  tbx::MessageLog log;
  std::vector<double> rec = do_CalcSalScale1D(view(img, 7, 7), 1, 3, 2, log);
  const double H2 = 0 - L(5 / 13.0) - L(8 / 13.0);
  const double W2 = std::fabs(5 / 13.0 - 1) + std::fabs(8 / 13.0 - 0);
  const double W3 = std::fabs(21 / 29.0 - 5 / 13.0) + std::fabs(8 / 29.0 - 8 / 13.0);
  const double W2s = (W2 + W2 + W3) / 3;  // W(1) replaced by W(2)
  const double f = 4 / 3.0;
  EXPECT_EQ(rec, (std::vector<double>{3, 3, 2, H2, f * W2s, (f * H2) * W2s}));
  EXPECT_TRUE(log.empty());
  // The same image with more bins than values: the same record.
  EXPECT_EQ(do_CalcSalScale1D(view(img, 7, 7), 1, 3, 200, log), rec);
}

TEST_F(Saliency, AntiAliasedRecordByHand) {
  // 9x9, start 1, stop 3: value 1 on the 4 samples at distance 1, else 0.
  // Soft ring 1 is exactly those 4 (weight 500 each); ring 2 holds them again
  // (500 each) and 6072 more weight on value 0; ring 3 (16408) is all value 0.
  Bytes img = by_distance(9, [](int q) { return q == 1 ? 1 : 0; });
  tbx::MessageLog log;
  std::vector<double> rec = do_CalcSalScale1DAA(view(img, 9, 9), 1, 3, 2, log);
  const double T2 = 2000 + 8072, T3 = T2 + 16408;
  const double H2 = 0 - L(6072 / T2) - L(4000 / T2);
  const double W2 = std::fabs(6072 / T2 - 0) + std::fabs(4000 / T2 - 1);
  const double W3 = std::fabs(22480 / T3 - 6072 / T2) + std::fabs(4000 / T3 - 4000 / T2);
  const double W2s = (W2 + W2 + W3) / 3;
  EXPECT_EQ(rec, (std::vector<double>{4, 4, 2, H2, 2 * W2s, (2 * H2) * W2s}));
  // The anti-aliased border is one wider: a 7x7 image has no pixel.
  EXPECT_TRUE(do_CalcSalScale1DAA(view(img, 7, 7), 1, 3, 2, log).empty());
}

TEST_F(Saliency, ParzenRecordByHand) {
  // 7x7, start 1, stop 3, sigma 2: disc 1 is value 100, rings 2 and 3 value 200.
  Bytes img = by_distance(7, [](int q) { return q <= 1 ? 100 : 200; });
  tbx::MessageLog log;
  std::vector<double> rec = do_CalcSalScale1DParzen(view(img, 7, 7), 1, 3, 2.0, log);
  EXPECT_EQ(log.printed(), "size 6\n");
  double k[6];
  for (int m = 0; m < 6; ++m) {
    const double x = (m - 3.0 + 1) / 2.0;
    k[m] = std::exp(-x * x) / (2.0 * std::sqrt(6.284));
  }
  // Smoothed bin l holds count(v) * k[v - l + 3] for the values v present.
  auto dist = [&](double c100, double c200, double T) {
    std::vector<double> p(256, 0.0);
    for (int l = 0; l < 256; ++l) {
      int m1 = 100 - l + 3, m2 = 200 - l + 3;
      if (m1 >= 0 && m1 < 6) p[l] = (c100 * k[m1]) / T;
      if (m2 >= 0 && m2 < 6) p[l] = (c200 * k[m2]) / T;
    }
    return p;
  };
  std::vector<double> p1 = dist(5, 0, 5), p2 = dist(5, 8, 13), p3 = dist(5, 24, 29);
  double H[4] = {}, W[4] = {};
  std::vector<double> q(256, 0.0);
  const std::vector<double>* ps[] = {nullptr, &p1, &p2, &p3};
  for (int s = 1; s <= 3; ++s) {
    for (int l = 0; l < 256; ++l) {
      const double p = (*ps[s])[l];
      H[s] = H[s] - L(p);
      W[s] = W[s] + std::fabs(p - q[l]);
      q[l] = p;
    }
  }
  ASSERT_GT(H[2], H[1]);
  ASSERT_GT(H[2], H[3]);
  const double W2s = (W[2] + W[2] + W[3]) / 3;
  const double f = 4 / 3.0;
  EXPECT_EQ(rec, (std::vector<double>{3, 3, 2, H[2], f * W2s, (f * H[2]) * W2s}));
}

TEST_F(Saliency, JointRecordsByHand) {
  // 9x9, start 1, stop 4, pixel (4, 4). Two channels: ring 1 (0,0), ring 2
  // (1,0), ring 3 (0,1), ring 4 (1,0): joint bins 0, 1, b. H peaks at 3.
  auto ring = [](int q) { return q <= 1 ? 1 : q <= 4 ? 2 : q <= 9 ? 3 : q <= 16 ? 4 : 5; };
  const int b = 2;
  Bytes img2(2 * 81);
  Bytes img3(3 * 81);
  for (int j = 0; j < 9; ++j)
    for (int i = 0; i < 9; ++i) {
      const int r = ring(d2(i, j, 4));
      img2[i + 9 * j] = (r == 2 || r == 4) ? 1 : 0;
      img2[81 + i + 9 * j] = r == 3 ? 1 : 0;
      // Three channels: ring 2 and 4 (0,0,1) -> bin b^2, ring 3 (1,1,0) -> bin 1 + b.
      img3[i + 9 * j] = r == 3 ? 1 : 0;
      img3[81 + i + 9 * j] = r == 3 ? 1 : 0;
      img3[162 + i + 9 * j] = (r == 2 || r == 4) ? 1 : 0;
    }
  // Distributions in increasing bin order: two channels bins (0, 1, b), three
  // channels bins (0, 1 + b, b^2); counts (ring 1, rings 3, rings 2 + 4).
  const double H3 = 0 - L(5 / 29.0) - L(8 / 29.0) - L(16 / 29.0);
  const double W2 = std::fabs(5 / 13.0 - 1) + std::fabs(8 / 13.0);
  const double W3_2ch = std::fabs(5 / 29.0 - 5 / 13.0) + std::fabs(8 / 29.0 - 8 / 13.0) + 16 / 29.0;
  const double W4_2ch = std::fabs(5 / 49.0 - 5 / 29.0) + std::fabs(28 / 49.0 - 8 / 29.0) +
                        std::fabs(16 / 49.0 - 16 / 29.0);
  tbx::MessageLog log;
  {
    const double W3s = (((W2 + W2 + W3_2ch) / 3) + W3_2ch + W4_2ch) / 3;
    const double f = 9 / 5.0;
    EXPECT_EQ(do_CalcSalScale2D(view(img2, 9, 9, 2), 1, 4, b, log),
              (std::vector<double>{4, 4, 3, H3, f * W3s, (f * H3) * W3s}));
  }
  {
    const double H3b = 0 - L(5 / 29.0) - L(16 / 29.0) - L(8 / 29.0);
    const double W3 = std::fabs(5 / 29.0 - 5 / 13.0) + 16 / 29.0 + std::fabs(8 / 29.0 - 8 / 13.0);
    const double W4 = std::fabs(5 / 49.0 - 5 / 29.0) + std::fabs(16 / 49.0 - 16 / 29.0) +
                      std::fabs(28 / 49.0 - 8 / 29.0);
    const double W3s = (((W2 + W2 + W3) / 3) + W3 + W4) / 3;
    const double f = 9 / 5.0;
    EXPECT_EQ(do_CalcSalScale3D(view(img3, 9, 9, 3), 1, 4, b, log),
              (std::vector<double>{4, 4, 3, H3b, f * W3s, (f * H3b) * W3s}));
  }
}

// ---- Cases without records -----------------------------------------------------

TEST_F(Saliency, NoRecordsForConstantImagesTinyImagesAndAdjacentScales) {
  tbx::MessageLog log;
  Bytes flat(30 * 30, 5);
  EXPECT_TRUE(do_CalcSalScale1D(view(flat, 30, 30), 1, 8, 6, log).empty());
  EXPECT_TRUE(do_CalcSalScale1DAA(view(flat, 30, 30), 1, 8, 6, log).empty());
  EXPECT_TRUE(do_CalcSalScale1DParzen(view(flat, 30, 30), 1, 8, 2.0, log).empty());
  Bytes zeros(2 * 30 * 30, 0);
  EXPECT_TRUE(do_CalcSalScale2D(view(zeros, 30, 30, 2), 1, 8, 1, log).empty());
  // stop = start + 1: no scale can be selected.
  Bytes noise = random_bytes(30 * 30, 8, 3);
  EXPECT_TRUE(do_CalcSalScale1D(view(noise, 30, 30), 4, 5, 8, log).empty());
  // Images too small for any pixel, however large stop is: no masks are built.
  EXPECT_TRUE(do_CalcSalScale1D(view(noise, 30, 30), 1, 15, 8, log).empty());
  EXPECT_TRUE(do_CalcSalScale1DAA(view(noise, 30, 30), 1, 14, 8, log).empty());
  EXPECT_TRUE(do_CalcSalScale1D(view(noise, 30, 30), 1, 2000000000, 8, log).empty());
  log.clear();
  EXPECT_TRUE(do_CalcSalScale1DParzen(view(noise, 30, 30), 1, 2000000000, 2.0, log).empty());
  EXPECT_EQ(log.printed(), "size 6\n");
  // A (2*stop+1)-row image has pixels on row stop only.
  Bytes strip = random_bytes(9 * 40, 8, 4);
  std::vector<double> rec = do_CalcSalScale1D(view(strip, 9, 40), 1, 4, 8, log);
  ASSERT_FALSE(rec.empty());
  for (std::size_t k = 0; k < rec.size(); k += 6) EXPECT_EQ(rec[k], 4);
}

TEST_F(Saliency, Refusals) {
  tbx::MessageLog log;
  Bytes img = random_bytes(20 * 20 * 3, 8, 5);
  img[17] = 9;
  img[400 + 3] = 12;  // second plane
  struct Case {
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {[&] { do_CalcSalScale1D(view(img, 20, 20), 1, 5, 9, log); },
       "pixelOutOfRange | pixel values must be below the bin count 9 (the largest "
       "value found is 9)"},
      {[&] { do_CalcSalScale2D(view(img, 20, 20, 2), 1, 5, 10, log); },
       "pixelOutOfRange | pixel values must be below the bin count 10 (the largest "
       "value found is 12)"},
      {[&] { do_CalcSalScale1DAA(view(img, 20, 20), 0, 5, 16, log); },
       "badArgument | start must be at least 1 (got 0)"},
      {[&] { do_CalcSalScale3D(view(img, 20, 20, 3), 3, 3, 16, log); },
       "badArgument | stop must be greater than start (got start 3, stop 3)"},
      {[&] { do_CalcSalScale1D(view(img, 20, 20), 1, 5, -2, log); },
       "badArgument | bins must not be negative (got -2)"},
      {[&] { do_CalcSalScale2D(view(img, 20, 20, 2), 1, 5, 0, log); },
       "badArgument | bins must be at least 1 for a two- or three-channel image (got "
       "0)"},
      {[&] { do_CalcSalScale3D(view(img, 20, 20, 3), 1, 5, 1291, log); },
       "tooLarge | the joint histogram of 1291^3 bins is too large (more than "
       "2147483647 bins)"},
      {[&] { do_CalcSalScale2D(view(img, 20, 20, 2), 1, 5, 46341, log); },
       "tooLarge | the joint histogram of 46341^2 bins is too large (more than "
       "2147483647 bins)"},
      {[&] { do_CalcSalScale1DParzen(view(img, 20, 20), 1, 5, -0.5, log); },
       "badArgument | sigma must be greater than 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.expected);
  EXPECT_TRUE(log.empty());
  // The largest allowed joint histogram is accepted (and needs little memory:
  // only the values present are numbered).
  Bytes small = random_bytes(20 * 20 * 3, 8, 6);
  EXPECT_EQ(do_CalcSalScale3D(view(small, 20, 20, 3), 1, 5, 1290, log),
            do_CalcSalScale3D(view(small, 20, 20, 3), 1, 5, 8, log));
}

// ---- Agreement with the plain restatement ---------------------------------------

TEST_F(Saliency, ScalarVariantsAgreeWithTheLiteralArithmetic) {
  struct Case {
    int rows, cols, start, stop, bins;
  } cases[] = {{31, 29, 1, 6, 16}, {40, 33, 2, 9, 5}, {24, 50, 3, 5, 2}, {26, 27, 1, 10, 32}};
  int seed = 10;
  std::size_t total = 0;
  for (const Case& c : cases) {
    Bytes img = blobs(c.rows, c.cols, c.bins, seed++);
    tbx::MessageLog log;
    std::vector<double> plain = do_CalcSalScale1D(view(img, c.rows, c.cols), c.start, c.stop,
                                                  c.bins, log, 1);
    EXPECT_EQ(plain, ref::scalar(img.data(), c.rows, c.cols, c.start, c.stop, c.bins, false))
        << c.rows << "x" << c.cols;
    std::vector<double> aa = do_CalcSalScale1DAA(view(img, c.rows, c.cols), c.start, c.stop,
                                                 c.bins, log, 1);
    EXPECT_EQ(aa, ref::scalar(img.data(), c.rows, c.cols, c.start, c.stop, c.bins, true))
        << c.rows << "x" << c.cols;
    total += plain.size() + aa.size();
  }
  EXPECT_GT(total, 6u * 100);
}

TEST_F(Saliency, ParzenAgreesWithTheLiteralArithmetic) {
  int seed = 40;
  for (double sigma : {0.5, 0.9, 2.0, 2.5, 4.3}) {
    Bytes img = blobs(27, 30, 256, seed++);
    tbx::MessageLog log;
    std::vector<double> rec = do_CalcSalScale1DParzen(view(img, 27, 30), 1, 7, sigma, log, 1);
    EXPECT_EQ(rec, ref::parzen(img.data(), 27, 30, 1, 7, sigma)) << sigma;
    if (sigma >= 2) {
      EXPECT_FALSE(rec.empty()) << sigma;
    }
  }
  // Values next to the top of the range: bin 255 feeds nothing.
  Bytes top = random_bytes(25 * 25, 6, 77);
  for (auto& v : top) v = static_cast<std::uint8_t>(250 + v);
  tbx::MessageLog log;
  EXPECT_EQ(do_CalcSalScale1DParzen(view(top, 25, 25), 2, 8, 3.0, log, 1),
            ref::parzen(top.data(), 25, 25, 2, 8, 3.0));
}

TEST_F(Saliency, VectorVariantsAgreeWithTheLiteralArithmetic) {
  struct Case {
    int C, rows, cols, start, stop, bins;
  } cases[] = {{2, 30, 28, 1, 7, 4}, {2, 22, 35, 2, 6, 9}, {3, 27, 26, 1, 6, 4},
               {3, 25, 25, 3, 8, 5}};
  int seed = 60;
  for (const Case& c : cases) {
    Bytes img;
    for (int k = 0; k < c.C; ++k) {
      Bytes plane = blobs(c.rows, c.cols, c.bins, seed++);
      img.insert(img.end(), plane.begin(), plane.end());
    }
    tbx::MessageLog log;
    SalImage im = view(img, c.rows, c.cols, c.C);
    std::vector<double> rec = c.C == 2 ? do_CalcSalScale2D(im, c.start, c.stop, c.bins, log, 1)
                                       : do_CalcSalScale3D(im, c.start, c.stop, c.bins, log, 1);
    EXPECT_FALSE(rec.empty());
    EXPECT_EQ(rec, ref::vector(img.data(), c.rows, c.cols, c.C, c.start, c.stop, c.bins))
        << c.C << " channels";
  }
}

TEST_F(Saliency, IdenticalChannelsGiveTheScalarRecords) {
  Bytes plane = blobs(33, 31, 12, 90);
  Bytes two = plane, three = plane;
  two.insert(two.end(), plane.begin(), plane.end());
  three.insert(three.end(), two.begin(), two.end());
  tbx::MessageLog log;
  std::vector<double> scalar = do_CalcSalScale1D(view(plane, 33, 31), 1, 8, 12, log);
  ASSERT_FALSE(scalar.empty());
  EXPECT_EQ(do_CalcSalScale2D(view(two, 33, 31, 2), 1, 8, 12, log), scalar);
  EXPECT_EQ(do_CalcSalScale3D(view(three, 33, 31, 3), 1, 8, 12, log), scalar);
}

// The histogram is counted in different ways depending on the number of joint
// bins (up to 16, 32, 64, or more) and on the size of the largest disc (more
// than 65535 samples, or too many for per-scale tables), eight pixel rows at
// once or one by one for the rows left over: every way gives the records of
// the plain restatement, on any thread count.
TEST_F(Saliency, EveryHistogramSizeAndDiscSizeAgreesWithTheLiteralArithmetic) {
  struct Case {
    int C;
    bool aa;
    int bins, rows, cols, start, stop;
  } cases[] = {
      {1, false, 16, 40, 37, 1, 7},      {1, false, 29, 40, 37, 1, 7},
      {1, false, 60, 40, 37, 2, 8},      {1, false, 200, 40, 37, 1, 7},
      {1, true, 16, 40, 37, 1, 7},       {1, true, 120, 40, 37, 1, 7},
      {1, false, 5, 43, 37, 1, 7},       {1, true, 5, 43, 37, 1, 7},
      {1, true, 50, 41, 37, 2, 8},       {1, true, 16, 45, 38, 3, 9},
      {2, false, 4, 38, 36, 1, 6},       {2, false, 5, 38, 36, 1, 6},
      {2, false, 7, 38, 36, 1, 6},       {2, false, 9, 38, 36, 1, 6},
      {3, false, 2, 38, 36, 1, 6},       {3, false, 3, 38, 36, 1, 6},
      {3, false, 4, 38, 36, 1, 6},       {3, false, 5, 38, 36, 1, 6},
      {1, false, 12, 304, 303, 1, 150},  {1, false, 40, 304, 303, 2, 150},
  };
  int seed = 300;
  for (const Case& c : cases) {
    Bytes img;
    for (int k = 0; k < c.C; ++k) {
      Bytes plane = blobs(c.rows, c.cols, c.bins, seed++);
      img.insert(img.end(), plane.begin(), plane.end());
    }
    const SalImage im = view(img, c.rows, c.cols, c.C);
    auto run = [&](unsigned threads) {
      tbx::MessageLog log;
      if (c.C == 2) return do_CalcSalScale2D(im, c.start, c.stop, c.bins, log, threads);
      if (c.C == 3) return do_CalcSalScale3D(im, c.start, c.stop, c.bins, log, threads);
      return c.aa ? do_CalcSalScale1DAA(im, c.start, c.stop, c.bins, log, threads)
                  : do_CalcSalScale1D(im, c.start, c.stop, c.bins, log, threads);
    };
    const std::vector<double> want =
        c.C == 1 ? ref::scalar(img.data(), c.rows, c.cols, c.start, c.stop, c.bins, c.aa)
                 : ref::vector(img.data(), c.rows, c.cols, c.C, c.start, c.stop, c.bins);
    const std::string what = std::to_string(c.C) + " channel(s), " + std::to_string(c.bins) +
                             " bins, stop " + std::to_string(c.stop) + (c.aa ? ", soft" : "");
    EXPECT_FALSE(want.empty()) << what;
    for (unsigned threads : {1u, 2u, 3u})
      EXPECT_EQ(run(threads), want) << what << ", threads " << threads;
  }
}

// ---- Threads ----------------------------------------------------------------------

TEST_F(Saliency, ManyThreadsGiveTheSingleThreadedRecords) {
  Bytes img = blobs(90, 110, 16, 123);
  Bytes rgb;
  for (int k = 0; k < 3; ++k) {
    Bytes p = blobs(90, 110, 16, 200 + k);
    rgb.insert(rgb.end(), p.begin(), p.end());
  }
  tbx::MessageLog log;
  const SalImage grey = view(img, 90, 110);
  const SalImage colour = view(rgb, 90, 110, 3);
  for (unsigned threads : {3u, 8u, 16u}) {
    EXPECT_EQ(do_CalcSalScale1D(grey, 1, 10, 16, log, threads),
              do_CalcSalScale1D(grey, 1, 10, 16, log, 1));
    EXPECT_EQ(do_CalcSalScale1DAA(grey, 2, 9, 16, log, threads),
              do_CalcSalScale1DAA(grey, 2, 9, 16, log, 1));
    EXPECT_EQ(do_CalcSalScale1DParzen(grey, 1, 8, 2.0, log, threads),
              do_CalcSalScale1DParzen(grey, 1, 8, 2.0, log, 1));
    EXPECT_EQ(do_CalcSalScale3D(colour, 1, 7, 16, log, threads),
              do_CalcSalScale3D(colour, 1, 7, 16, log, 1));
  }
  // Default thread count.
  EXPECT_EQ(do_CalcSalScale1D(grey, 1, 10, 16, log), do_CalcSalScale1D(grey, 1, 10, 16, log, 1));
}

}  // namespace
