// The points pipeline on a synthetic scene whose rotated copies are sampled
// from the same continuous picture (no interpolation between the views): the
// descriptors of a rotated copy match their originals, and the orientations
// differ by the angle; the border rule; the options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cancel.h"
#include "imfeat.h"
#include "points.h"

namespace {

const double kPi = 3.141592653589793;

// Rectangles with soft edges (a logistic of width 0.7 px) at several angles and
// intensities on a grey background, all within 65 px of the centre.
struct Rect {
  double x, y, hw, hh, angle, level;
};
const Rect kScene[] = {{-30, -25, 18, 9, 0.3, 0.6},  {25, -30, 10, 14, -0.5, 0.35},
                       {20, 25, 16, 7, 1.1, 0.8},    {-25, 28, 8, 12, 0.0, 0.5},
                       {-45, 0, 5, 15, -0.2, 0.7},
                       {45, 5, 12, 5, 0.25, 0.45}};

double soft(double t) { return 1.0 / (1.0 + std::exp(-t / 0.7)); }

double scene(double x, double y) {
  double v = 0.15;
  for (const Rect& r : kScene) {
    const double c = std::cos(r.angle), s = std::sin(r.angle);
    const double u = c * (x - r.x) + s * (y - r.y), w = -s * (x - r.x) + c * (y - r.y);
    v += (r.level - 0.15) * soft(r.hw - std::fabs(u)) * soft(r.hh - std::fabs(w));
  }
  return v;
}

const int kSide = 201;  // odd: the centre is pixel (100, 100)

// The scene turned counter-clockwise (as displayed, rows downward) by `deg`
// about the centre: pixel (x, y) shows the scene at the point that the turn
// takes there.
std::vector<double> turned(double deg) {
  const double a = deg * kPi / 180, c = std::cos(a), s = std::sin(a), m = (kSide - 1) / 2.0;
  std::vector<double> I(static_cast<std::size_t>(kSide) * kSide);
  for (int x = 0; x < kSide; ++x)
    for (int y = 0; y < kSide; ++y) {
      const double dx = x - m, dy = y - m;
      I[static_cast<std::size_t>(x) * kSide + y] = scene(c * dx - s * dy, s * dx + c * dy);
    }
  return I;
}

imfeat::PointsResult run(const std::vector<double>& I, int M, int N,
                         const std::vector<std::pair<std::string, std::string>>& opts = {}) {
  imfeat::PointsOptions o;
  std::string error;
  for (const auto& [n, v] : opts) EXPECT_TRUE(imfeat::set_points_option(o, n, v, error)) << error;
  imfeat::PointsResult r;
  tbx::MessageLog log;
  const imfeat::Outcome out = imfeat::run_points(
      imfeat::ArrayView::doubles(I.data(), {std::size_t(M), std::size_t(N)}), o, r, log);
  EXPECT_FALSE(out.failed) << out.error_id << ": " << out.error_text;
  return r;
}

double wrapped(double a) {
  while (a <= -kPi) a += 2 * kPi;
  while (a > kPi) a -= 2 * kPi;
  return a;
}

// For each angle: the points of the original whose turned position has a
// point of the turned copy. Of those, the share whose nearest descriptor (over
// all of the copy's) lies there, and the share with a point there with an
// orientation larger by the angle (within 0.1 rad) than one of the original's.
struct Agreement {
  int pairs = 0, matched = 0, oriented = 0;
};

Agreement agreement(double deg, const std::vector<std::pair<std::string, std::string>>& opts) {
  const std::vector<double> I = turned(0), J = turned(deg);
  const imfeat::PointsResult a = run(I, kSide, kSide, opts), b = run(J, kSide, kSide, opts);
  const double t = deg * kPi / 180, c = std::cos(t), s = std::sin(t), m = (kSide + 1) / 2.0;
  Agreement g;
  for (std::size_t k = 0; k < a.count; ++k) {
    // Each point once (its further orientations are the next columns).
    if (k > 0 && a.P[6 * k] == a.P[6 * k - 6] && a.P[6 * k + 1] == a.P[6 * k - 5]) continue;
    const double dx = a.P[6 * k] - m, dy = a.P[6 * k + 1] - m;
    const double qx = m + c * dx + s * dy, qy = m - s * dx + c * dy;  // 1-based
    auto at = [&](std::size_t j) {
      return std::hypot(b.P[6 * j] - qx, b.P[6 * j + 1] - qy) <= 1.5;
    };
    // A point has as many columns as orientations, one after another; the
    // same orientation peaks need not pass peak_ratio in both views.
    bool any = false, oriented = false;
    for (std::size_t j = 0; j < b.count; ++j)
      if (at(j)) {
        any = true;
        for (std::size_t i = 0; i < a.count; ++i)
          if (a.P[6 * i] == a.P[6 * k] && a.P[6 * i + 1] == a.P[6 * k + 1])
            oriented = oriented || std::fabs(wrapped(b.P[6 * j + 5] - a.P[6 * i + 5] - t)) <= 0.1;
      }
    if (!any) continue;
    ++g.pairs;
    g.oriented += oriented;
    double best = INFINITY;
    std::size_t nearest = 0;
    for (std::size_t j = 0; j < b.count; ++j) {
      double d = 0;
      for (std::size_t i = 0; i < a.rows; ++i) {
        const double e = a.D[k * a.rows + i] - b.D[j * b.rows + i];
        d += e * e;
      }
      if (d < best) best = d, nearest = j;
    }
    g.matched += at(nearest);
  }
  return g;
}

TEST(PointsPipeline, TurnedCopiesMatchTheirOriginals) {
  for (double deg : {10.0, 30.0, 45.0, 60.0, 90.0, 135.0, 180.0, 250.0}) {
    const Agreement g = agreement(deg, {});
    SCOPED_TRACE("angle " + std::to_string(deg));
    ASSERT_GE(g.pairs, 10);
    EXPECT_GE(g.matched, 0.85 * g.pairs) << g.matched << " of " << g.pairs;
    EXPECT_GE(g.oriented, 0.9 * g.pairs) << g.oriented << " of " << g.pairs;
  }
  // Upright descriptors do not survive a turn of the scene.
  const Agreement u = agreement(60, {{"orientation", "upright"}});
  EXPECT_LT(u.matched, 0.5 * u.pairs) << u.matched << " of " << u.pairs;
}

// For copies turned by small angles that fall between the histogram's bins:
// the errors of the orientations of the copy's points against the original's
// plus the angle, for each orientation of an original's point that the copy's
// point has too (within 0.1 rad).
std::vector<double> orientation_errors(double deg) {
  const std::vector<double> I = turned(0), J = turned(deg);
  const imfeat::PointsResult a = run(I, kSide, kSide), b = run(J, kSide, kSide);
  const double t = deg * kPi / 180, c = std::cos(t), s = std::sin(t), m = (kSide + 1) / 2.0;
  std::vector<double> errors;
  for (std::size_t k = 0; k < a.count; ++k) {
    const double dx = a.P[6 * k] - m, dy = a.P[6 * k + 1] - m;
    const double qx = m + c * dx + s * dy, qy = m - s * dx + c * dy;  // 1-based
    double best = INFINITY;
    for (std::size_t j = 0; j < b.count; ++j)
      if (std::hypot(b.P[6 * j] - qx, b.P[6 * j + 1] - qy) <= 1.5)
        best = std::min(best, std::fabs(wrapped(b.P[6 * j + 5] - a.P[6 * k + 5] - t)));
    if (best <= 0.1) errors.push_back(best);
  }
  return errors;
}

// The orientation follows the scene's direction smoothly, not in steps of
// the histogram's 10-degree bins: over turns that fall between bins, the
// errors are well under a bin (0.8 degrees median, 1.25 mean; one vote per
// sample into its own bin gave 2.2 and 2.3 degrees here).
TEST(PointsPipeline, OrientationsFollowSmallTurns) {
  std::vector<double> all;
  for (double deg : {1.5, 2.5, 3.5, 4.5, 6.5, 7.5, 8.5}) {
    const std::vector<double> e = orientation_errors(deg);
    EXPECT_GE(e.size(), 15u) << "angle " << deg;
    all.insert(all.end(), e.begin(), e.end());
  }
  ASSERT_FALSE(all.empty());
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double v : all) sum += v;
  const double degree = kPi / 180;
  EXPECT_LE(all[all.size() / 2], 1.2 * degree)
      << "median, degrees: " << all[all.size() / 2] / degree;
  EXPECT_LE(sum / all.size(), 1.6 * degree) << "mean, degrees: " << sum / all.size() / degree;
}

TEST(PointsPipeline, UprightIsOneDescriptorPerPointAtOrientationZero) {
  const std::vector<double> I = turned(0);
  const imfeat::PointsResult r = run(I, kSide, kSide, {{"orientation", "upright"}});
  imfeat::OptionValues det(imfeat::drimmel_options());
  for (const auto& s : imfeat::points_settings(imfeat::PointsOptions()))
    if (s.text.empty()) det.set(s.name, s.value);
  imfeat::VectorOutputs out(2);
  tbx::MessageLog log;
  imfeat::drimmel(imfeat::ArrayView::doubles(I.data(), {kSide, kSide}), det, out, log);
  const std::vector<double>& P = out.outputs[1].values;
  ASSERT_EQ(r.count, P.size() / 5);
  for (std::size_t k = 0; k < r.count; ++k) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.P[6 * k + i], P[5 * k + i]);
    EXPECT_EQ(r.P[6 * k + 5], 0.0);
  }
}

TEST(PointsPipeline, BorderRule) {
  // The scene moved so that its left part runs off the image.
  const int M = 160, N = 130;
  std::vector<double> I(static_cast<std::size_t>(M) * N);
  for (int x = 0; x < N; ++x)
    for (int y = 0; y < M; ++y) I[static_cast<std::size_t>(x) * M + y] = scene(x - 40, y - 80);
  const imfeat::PointsResult keep = run(I, M, N), drop = run(I, M, N, {{"border", "drop"}});
  EXPECT_EQ(keep.dropped, 0u);
  EXPECT_GT(drop.dropped, 0u);
  EXPECT_LT(drop.count, keep.count);
  // Every window that stays lies on the image, turned as its orientation.
  for (std::size_t k = 0; k < drop.count; ++k) {
    const double h = imfeat::PointsOptions().patch_scale * drop.P[6 * k + 2],
                 c = std::cos(drop.P[6 * k + 5]),
                 s = std::sin(drop.P[6 * k + 5]);
    for (double u : {-h, h})
      for (double v : {-h, h}) {
        const double x = drop.P[6 * k] + u * c + v * s, y = drop.P[6 * k + 1] + v * c - u * s;
        EXPECT_TRUE(x >= 1 - 1e-9 && x <= N + 1e-9 && y >= 1 - 1e-9 && y <= M + 1e-9)
            << "column " << k;
      }
  }
  // Kept descriptors are those of replicate, where their windows do not reach the border.
  std::size_t same = 0;
  for (std::size_t k = 0; k < drop.count; ++k)
    for (std::size_t j = 0; j < keep.count; ++j)
      if (std::equal(drop.P.begin() + 6 * k, drop.P.begin() + 6 * k + 6, keep.P.begin() + 6 * j) &&
          std::equal(drop.D.begin() + drop.rows * k, drop.D.begin() + drop.rows * (k + 1),
                     keep.D.begin() + keep.rows * j)) {
        ++same;
        break;
      }
  EXPECT_EQ(same, drop.count);
}

TEST(PointsPipeline, OptionsAndRefusals) {
  imfeat::PointsOptions o;
  std::string e;
  ASSERT_TRUE(imfeat::set_points_option(o, "ip_type", "0", e));
  ASSERT_TRUE(imfeat::set_points_option(o, "orientation", "upright", e));
  ASSERT_TRUE(imfeat::set_points_option(o, "patch_side", 21.0, e));
  ASSERT_TRUE(imfeat::set_points_option(o, "velkor.MODULO_PI", "1", e));
  std::string stored;
  for (const auto& s : imfeat::points_settings(o))
    stored += s.name + "=" + (s.text.empty() ? std::to_string(s.value) : s.text) + " ";
  EXPECT_EQ(stored,
            "s0=1.200000 s_k=1.400000 n_levels=10.000000 s_ratio=0.700000 threshold1=10.000000 "
            "threshold2=10.000000 ip_type=0.000000 orientation=upright border=replicate "
            "patch_scale=5.000000 patch_side=21.000000 peak_ratio=0.700000 ");
  std::string velkor;
  for (const auto& s : imfeat::points_velkor_settings(o))
    velkor += s.name + "=" + std::to_string(s.value) + " ";
  EXPECT_EQ(velkor,
            "num_cells=4.000000 num_bins=8.000000 MODULO_PI=1.000000 skip_orientation=1.000000 "
            "cap=0.200000 magnitude_threshold=0.000000 angle_offset=0.000000 ");

  const struct {
    const char* name;
    const char* text;
    const char* error;
  } refused[] = {
      {"sigma", "2", "unknown option 'sigma' for points"},
      {"velkor.bins", "2", "unknown option 'velkor.bins' (velkor's options: velkor.num_cells"},
      {"orientation", "sideways", "orientation must be dominant or upright"},
      {"border", "wrap", "border must be replicate or drop"},
      {"patch_side", "2", "patch_side must be a whole number from 3 to 1001"},
      {"patch_side", "40.5", "patch_side must be a whole number from 3 to 1001"},
      {"patch_scale", "0", "patch_scale must be greater than 0 and finite"},
      {"peak_ratio", "nan", "peak_ratio must be greater than 0 and finite"},
      {"s0", "two", "s0=two: the value is not a number"},
  };
  for (const auto& r : refused) {
    imfeat::PointsOptions p;
    std::string error;
    EXPECT_FALSE(imfeat::set_points_option(p, r.name, r.text, error)) << r.name;
    EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
  }
  // What the detector and velkor refuse, they refuse with their own texts.
  for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
           {"s0", "drimmel:badArgument"}, {"velkor.skip_orientation", "velkor:"}}) {
    imfeat::PointsOptions p;
    std::string error;
    ASSERT_TRUE(imfeat::set_points_option(p, name, 0.0 - (name == "s0"), error));
    const imfeat::Outcome out = imfeat::check_points_options(p);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error_id.rfind(id, 0), 0u) << out.error_id;
  }
}

TEST(PointsPipeline, OneThreadGivesTheSameBits) {
  const std::vector<double> I = turned(30);
  setenv("IMFEAT_NUM_THREADS", "1", 1);
  const imfeat::PointsResult one = run(I, kSide, kSide);
  unsetenv("IMFEAT_NUM_THREADS");
  const imfeat::PointsResult all = run(I, kSide, kSide);
  EXPECT_EQ(one.P, all.P);
  EXPECT_EQ(one.D, all.D);
  EXPECT_GT(one.count, 0u);
}

TEST(PointsPipeline, StopsWhenAsked) {
  const std::vector<double> I = turned(0);
  tbx::Cancel stop;
  stop.request();
  imfeat::PointsResult r;
  tbx::MessageLog log;
  const imfeat::Outcome out = imfeat::run_points(
      imfeat::ArrayView::doubles(I.data(), {kSide, kSide}), imfeat::PointsOptions(), r, log, &stop);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.error_id, "drimmel:interrupted");
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.P.empty() && r.D.empty());
}

}  // namespace
