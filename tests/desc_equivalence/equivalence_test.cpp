// The fast descriptor code (tabulated geometry, gradient planes shared by the
// windows, tiles of window centres, several threads) against the
// straightforward code it replaced: every descriptor bit, every message in
// order and the first error must be the same, over a table of images and
// options that reach the edges of the arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dense_grid.h"
#include "sift_func.h"
#include "sift_kernels.h"
#include "straightforward.h"

namespace {

const double kPi = 3.141592653589793;

// Pixel values of a rows-by-cols image: smooth noise, or few levels (flat
// regions, zero gradients, equal histogram bins), with optional specials.
enum class Kind { Smooth, Levels, Huge, NotANumber };

std::vector<double> make_image(int rows, int cols, Kind kind, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> v(static_cast<std::size_t>(rows) * cols);
  for (double& x : v) x = kind == Kind::Levels ? static_cast<int>(u(gen) * 3) / 2.0 : u(gen);
  if (kind == Kind::Huge && !v.empty()) {
    // Differences that overflow: infinite lengths, not-a-number descriptors.
    for (std::size_t k = 0; k < v.size(); k += 7) v[k] = (k % 2 ? 1 : -1) * 1.5e308;
  }
  if (kind == Kind::NotANumber && v.size() > 40) v[v.size() / 2 + 3] = std::nan("");
  return v;
}

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> b(v.size());
  if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
  return b;
}

struct Outcome {
  std::vector<double> values, table;
  std::vector<tbx::MessageLog::Entry> messages;
  std::string error;
};

void expect_same(const Outcome& fast, const Outcome& ref, const std::string& what) {
  EXPECT_EQ(fast.error, ref.error) << what;
  ASSERT_EQ(fast.messages.size(), ref.messages.size()) << what;
  for (std::size_t i = 0; i < ref.messages.size(); ++i) {
    EXPECT_EQ(fast.messages[i].warning, ref.messages[i].warning) << what << " message " << i;
    EXPECT_EQ(fast.messages[i].text, ref.messages[i].text) << what << " message " << i;
  }
  // After an error no output reaches the caller; only the messages count.
  if (ref.error.empty()) {
    EXPECT_EQ(bits(fast.values), bits(ref.values)) << what;
    EXPECT_EQ(bits(fast.table), bits(ref.table)) << what;
  }
}

struct Setting {
  int C, K, modulo;
  double cap, threshold, offset;
  bool decimal;  // the constants of the decimal build
};

std::string describe(const Setting& s) {
  return "C=" + std::to_string(s.C) + " K=" + std::to_string(s.K) +
         " modulo=" + std::to_string(s.modulo) + " cap=" + std::to_string(s.cap) +
         " threshold=" + std::to_string(s.threshold) + " offset=" + std::to_string(s.offset) +
         (s.decimal ? " decimal" : "");
}

SiftConstants constants(const Setting& s) {
  return s.decimal ? decimal_constants(s.modulo) : exact_constants(s.modulo);
}

const std::vector<Setting>& settings() {
  static const std::vector<Setting> all = {
      {4, 8, 1, 0.2, 0, 0, false},
      {2, 8, 0, 0.4, 0.015625, 0, false},
      {1, 1, 0, 0.4, 0, 0, false},
      {3, 12, 1, 0.05, 0, 2.5, true},
      {4, 5, 0, 1.0, 0.3, -7.0, false},
      {2, 3, 1, 0.01, 0.001, 32 * kPi, false},
      {0, 8, 0, 0.4, 0, 0, false},
      {4, 7, 0, 0.2, 0, -32 * kPi, true},
  };
  return all;
}

// Switches the vector lanes on or off and stops the test when the switch did
// not take: comparing "both ways" would otherwise compare the scalar code with
// itself (a processor without the 256-bit lanes cannot run this comparison).
void set_lanes(int lanes) {
  sift_kernels::vector_lanes(lanes);
  ASSERT_EQ(sift_kernels::vector_lanes(), lanes == 1)
      << (lanes ? "the vector lanes did not switch on: this processor lacks them, so the lane "
                  "code cannot be compared with the straightforward core"
                : "the vector lanes did not switch off");
}

// One patch after another through both cores: the fast one keeps the tables of
// the last size between patches, so sizes repeat and alternate.
TEST(PatchEquivalence, SameBitsMessagesAndErrorsAsTheStraightforwardCore) {
  const std::vector<std::pair<int, int>> sizes = {{41, 41}, {41, 41}, {9, 17}, {41, 41}, {3, 3},
                                                  {2, 7},   {1, 1},   {17, 9}, {4, 4},   {16, 23}};
  // Rotated histograms with and without the vector lanes (where the
  // processor has them).
  for (int lanes : {1, 0}) {
    ASSERT_NO_FATAL_FAILURE(set_lanes(lanes));
    for (const Setting& s : settings()) {
      const SiftConstants kc = constants(s);
      for (bool orientation : {false, true}) {
        for (Kind kind : {Kind::Smooth, Kind::Levels, Kind::Huge, Kind::NotANumber}) {
          Outcome fast, ref;
          tbx::MessageLog fast_log, ref_log;
          const std::size_t L = static_cast<std::size_t>(s.C * s.C * s.K);
          std::uint32_t seed = 1;
          for (bool is_fast : {true, false}) {
            Outcome& out = is_fast ? fast : ref;
            tbx::MessageLog& log = is_fast ? fast_log : ref_log;
            try {
              seed = 1;
              for (auto rc : sizes) {
                const std::vector<double> p = make_image(rc.first, rc.second, kind, seed++);
                std::vector<double> d(L, -1.0);
                double theta = 0;
                if (is_fast)
                  build_sift_descriptor(p.data(), rc.second, rc.first,
                                        orientation ? &theta : nullptr, s.C, s.K, d.data(), s.cap,
                                        s.threshold, s.offset, log, kc);
                else
                  straightforward::build_sift_descriptor(p.data(), rc.second, rc.first,
                                                         orientation ? &theta : nullptr, s.C, s.K,
                                                         d.data(), s.cap, s.threshold, s.offset,
                                                         log, kc);
                out.values.insert(out.values.end(), d.begin(), d.end());
                out.table.push_back(theta);
              }
            } catch (const tbx::Error& e) {
              out.error = e.text();
            }
            out.messages = log.entries();
          }
          expect_same(fast, ref,
                      describe(s) + " orientation=" + std::to_string(orientation) +
                          " kind=" + std::to_string(static_cast<int>(kind)) +
                          " lanes=" + std::to_string(sift_kernels::vector_lanes()));
        }
      }
    }
  }
  sift_kernels::vector_lanes(1);
}

Outcome run_windows(bool fast, const std::vector<double>& image, int M, int N, const Setting& s,
                    bool orientation, int min_side, int max_side, int tile, long long capacity) {
  const dense_grid::WindowGrid grid = dense_grid::enumerate_windows(M, N, min_side, max_side);
  dense_grid::Options o{s.C, s.K, orientation, s.cap, s.threshold, s.offset, constants(s), tile};
  const std::size_t L = static_cast<std::size_t>(s.C * s.C * s.K);
  const long long cap = capacity < 0 ? grid.count : capacity;
  Outcome out;
  out.values.assign(L * static_cast<std::size_t>(grid.count), -1.0);
  out.table.assign(3 * static_cast<std::size_t>(grid.count), -1.0);
  tbx::MessageLog log;
  try {
    if (fast)
      dense_grid::describe_windows(image.data(), M, grid, static_cast<int>(cap), o,
                                   out.values.data(), out.table.data(), log);
    else
      straightforward::describe_windows(image.data(), M, grid, static_cast<int>(cap), o,
                                        out.values.data(), out.table.data(), log);
  } catch (const tbx::Error& e) {
    out.error = e.text();
  }
  out.messages = log.entries();
  return out;
}

// Dense windows: every setting, both orientation modes, several image kinds and
// odd extents, and tiles of window centres from one centre a side to the whole
// image, so that tile boundaries fall between and across every kind of window.
TEST(WindowEquivalence, SameBitsMessagesAndErrorsForAnyTiling) {
  struct Image {
    int M, N;
    Kind kind;
  };
  const std::vector<Image> images = {{37, 53, Kind::Smooth},
                                     {64, 41, Kind::Levels},
                                     {29, 30, Kind::Huge},
                                     {33, 35, Kind::NotANumber}};
  for (int lanes : {1, 0}) {
    ASSERT_NO_FATAL_FAILURE(set_lanes(lanes));
    for (const Setting& s : settings()) {
      for (bool orientation : {false, true}) {
        std::uint32_t seed = 11;
        for (const Image& im : images) {
          const std::vector<double> image = make_image(im.M, im.N, im.kind, seed++);
          const Outcome ref = run_windows(false, image, im.M, im.N, s, orientation, 7, 41, 0, -1);
          for (int tile : {0, 1, 4, 13}) {
            const Outcome fast = run_windows(true, image, im.M, im.N, s, orientation, 7, 41, tile, -1);
            expect_same(fast, ref,
                        describe(s) + " orientation=" + std::to_string(orientation) + " image " +
                            std::to_string(im.M) + "x" + std::to_string(im.N) +
                            " tile=" + std::to_string(tile) +
                            " lanes=" + std::to_string(sift_kernels::vector_lanes()));
          }
        }
      }
    }
  }
  sift_kernels::vector_lanes(1);
}

// Windows beyond the capacity print their line and end their column, in the
// order of the enumeration, however the windows are split among tiles.
TEST(WindowEquivalence, CapacityBelowTheCountAcrossTiles) {
  const Setting s{2, 8, 0, 0.4, 0.015625, 0, false};
  const std::vector<double> image = make_image(40, 44, Kind::Smooth, 5);
  for (long long capacity : {0LL, 1LL, 17LL, 50LL}) {
    const Outcome ref = run_windows(false, image, 40, 44, s, true, 7, 41, 0, capacity);
    for (int tile : {0, 2, 9}) {
      const Outcome fast = run_windows(true, image, 40, 44, s, true, 7, 41, tile, capacity);
      expect_same(fast, ref, "capacity " + std::to_string(capacity) + " tile " +
                                 std::to_string(tile));
    }
  }
}

// Windows too large for the gradient planes are computed from the image as
// they go; one such window per orientation mode.
TEST(WindowEquivalence, WindowsLargerThanThePlanesAllow) {
  const int M = 2057, N = 2055, side = 1027;
  const std::vector<double> image = make_image(M, N, Kind::Levels, 3);
  const Setting s{4, 8, 1, 0.2, 0.001, 0.5, false};
  for (bool orientation : {false, true}) {
    const Outcome ref = run_windows(false, image, M, N, s, orientation, side, side + 2, 0, -1);
    ASSERT_EQ(ref.table.size(), 3u);
    const Outcome fast = run_windows(true, image, M, N, s, orientation, side, side + 2, 0, -1);
    expect_same(fast, ref, "orientation " + std::to_string(orientation));
  }
}

}  // namespace
