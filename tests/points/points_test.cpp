// The points pipeline on a synthetic scene whose rotated copies are sampled
// from the same continuous picture (no interpolation between the views): the
// descriptors of a rotated copy match their originals, and the orientations
// differ by the angle; the points of a copy moved by a fraction of a pixel
// move by as much; the border rule; the options.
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
// errors are a small part of a bin (median 0.24, mean 0.34 degrees; one vote
// per sample into its own bin gave 1.2 and 1.4, gradients of the point's own
// level 0.4 and 0.8).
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
  EXPECT_LE(all[all.size() / 2], 0.6 * degree)
      << "median, degrees: " << all[all.size() / 2] / degree;
  EXPECT_LE(sum / all.size(), 0.6 * degree) << "mean, degrees: " << sum / all.size() / degree;
}

// drimmel's points (5 x K) with the pipeline's default detector settings.
std::vector<double> detector_points(const std::vector<double>& I, int M, int N) {
  imfeat::OptionValues det(imfeat::drimmel_options());
  for (const auto& s : imfeat::points_settings(imfeat::PointsOptions()))
    if (s.text.empty()) det.set(s.name, s.value);
  imfeat::VectorOutputs out(2);
  tbx::MessageLog log;
  imfeat::drimmel(imfeat::ArrayView::doubles(I.data(), {std::size_t(M), std::size_t(N)}), det,
                  out, log);
  return out.outputs[1].values;
}

TEST(PointsPipeline, UprightIsOneDescriptorPerPointAtOrientationZero) {
  // fine_factor 1: every point drimmel gives; half_levels 0: no others.
  const std::vector<double> I = turned(0);
  const imfeat::PointsResult r = run(
      I, kSide, kSide, {{"orientation", "upright"}, {"fine_factor", "1"}, {"half_levels", "0"}});
  const std::vector<double> P = detector_points(I, kSide, kSide);
  ASSERT_EQ(r.count, P.size() / 5);
  for (std::size_t k = 0; k < r.count; ++k) {
    // The position refined, at most 2 px from the detector's; scale, level
    // and response the detector's.
    EXPECT_LE(std::hypot(r.P[6 * k] - P[5 * k], r.P[6 * k + 1] - P[5 * k + 1]), 2.0);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(r.P[6 * k + i], P[5 * k + i]);
    EXPECT_EQ(r.P[6 * k + 5], 0.0);
  }
}

// The scene moved by (dx, dy) pixels (toward higher columns and rows).
std::vector<double> shifted(double dx, double dy) {
  const double m = (kSide - 1) / 2.0;
  std::vector<double> I(static_cast<std::size_t>(kSide) * kSide);
  for (int x = 0; x < kSide; ++x)
    for (int y = 0; y < kSide; ++y)
      I[static_cast<std::size_t>(x) * kSide + y] = scene(x - m - dx, y - m - dy);
  return I;
}

// Positions (1-based column, row), scale and level of each point once.
struct Located {
  double x, y, sigma, level;
};
std::vector<Located> located(const std::vector<double>& P, std::size_t rows) {
  std::vector<Located> out;
  for (std::size_t k = 0; k < P.size() / rows; ++k) {
    const Located l{P[rows * k], P[rows * k + 1], P[rows * k + 2], P[rows * k + 3]};
    if (out.empty() || out.back().x != l.x || out.back().y != l.y) out.push_back(l);
  }
  return out;
}

// For the points of the scene with a point of the moved copy on the same
// level within 1.5 px of where the move takes them: the errors of those
// positions against the move.
std::vector<double> errors(const std::vector<Located>& a, const std::vector<Located>& b, double dx,
                           double dy) {
  std::vector<double> e;
  for (const Located& p : a) {
    double best = 1.5;
    bool found = false;
    for (const Located& q : b)
      if (q.level == p.level && std::hypot(q.x - p.x - dx, q.y - p.y - dy) <= best) {
        best = std::hypot(q.x - p.x - dx, q.y - p.y - dy);
        found = true;
      }
    if (found) e.push_back(best);
  }
  return e;
}

// A copy of the scene moved by a fraction of a pixel has its points moved by
// the same amount: within a tenth of a pixel or so for the Harris detector,
// a quarter for the Laplacian, where the detector's own positions are off by
// half a pixel and more.
TEST(PointsPipeline, MovedCopiesMoveTheirPoints) {
  const struct {
    const char* ip_type;
    double mean_error;  // at most
  } detectors[] = {{"1", 0.15}, {"0", 0.3}};
  for (const auto& d : detectors)
    for (const auto& [dx, dy] : std::vector<std::pair<double, double>>{
             {0.5, 0}, {0, 0.3}, {0.25, -0.4}, {-0.7, 0.6}, {1.5, 0.5}}) {
      SCOPED_TRACE(std::string("ip_type ") + d.ip_type + ", move " + std::to_string(dx) + ", " +
                   std::to_string(dy));
      const std::vector<std::pair<std::string, std::string>> opts = {
          {"ip_type", d.ip_type}, {"orientation", "upright"}};
      const std::vector<double> e = errors(located(run(shifted(0, 0), kSide, kSide, opts).P, 6),
                                           located(run(shifted(dx, dy), kSide, kSide, opts).P, 6),
                                           dx, dy);
      ASSERT_GE(e.size(), 10u);
      double sum = 0;
      for (double v : e) sum += v;
      EXPECT_LE(sum / static_cast<double>(e.size()), d.mean_error);
    }
}

// The scene twice as large, on a 401 x 401 image, its centre at column
// `centre`: corners at scales up to 25.
std::vector<double> enlarged(int centre = 200) {
  const int side = 401;
  std::vector<double> I(static_cast<std::size_t>(side) * side);
  for (int x = 0; x < side; ++x)
    for (int y = 0; y < side; ++y)
      I[static_cast<std::size_t>(x) * side + y] = scene((x - centre) / 2.0, (y - 200) / 2.0);
  return I;
}

// Points of the half-size octave continue the levels: the full-size points are
// the detector's, in the order of the responses; the others have the scales
// of the levels above, and lie where the detector run at full size over all
// those levels finds points of the same level.
TEST(PointsPipeline, HalfSizeLevelsContinueTheFullSizeOnes) {
  const std::vector<double> I = enlarged();
  const int side = 401;
  const imfeat::PointsResult r =
      run(I, side, side,
          {{"orientation", "upright"}, {"n_levels", "8"}, {"half_levels", "3"}, {"fine_factor", "1"}});
  const imfeat::PointsResult full =
      run(I, side, side, {{"orientation", "upright"}, {"n_levels", "11"}, {"half_levels", "0"}});
  imfeat::OptionValues det(imfeat::drimmel_options());
  for (const auto& s : imfeat::points_settings(imfeat::PointsOptions()))
    if (s.text.empty() && s.name != "half_levels") det.set(s.name, s.value);
  det.set("n_levels", 8);
  imfeat::VectorOutputs out(2);
  tbx::MessageLog log;
  imfeat::drimmel(imfeat::ArrayView::doubles(I.data(), {std::size_t(side), std::size_t(side)}), det,
                  out, log);
  const std::vector<double>& P = out.outputs[1].values;
  std::size_t k = 0, half = 0, near = 0;
  double previous = INFINITY, offset = 0;
  for (std::size_t q = 0; q < r.count; ++q) {
    EXPECT_LE(r.P[6 * q + 4], previous) << "column " << q;
    previous = r.P[6 * q + 4];
    const double level = r.P[6 * q + 3];
    if (level <= 7) {
      ASSERT_LT(k, P.size() / 5);
      EXPECT_LE(std::hypot(r.P[6 * q] - P[5 * k], r.P[6 * q + 1] - P[5 * k + 1]), 2.0)
          << "column " << q;
      for (int i = 2; i < 5; ++i) EXPECT_EQ(r.P[6 * q + i], P[5 * k + i]) << "column " << q;
      ++k;
      continue;
    }
    ++half;
    EXPECT_TRUE(level == 8 || level == 9 || level == 10) << level;
    EXPECT_NEAR(r.P[6 * q + 2], 1.2 * std::pow(1.4, level - 1), 1e-9);
    double best = INFINITY;
    for (std::size_t j = 0; j < full.count; ++j)
      if (full.P[6 * j + 3] == level)
        best = std::min(best, std::hypot(full.P[6 * j] - r.P[6 * q], full.P[6 * j + 1] - r.P[6 * q + 1]));
    if (best <= 2) {
      ++near;
      offset += best;
    }
  }
  EXPECT_EQ(k, P.size() / 5);
  ASSERT_GE(half, 8u);
  EXPECT_GE(near, 0.7 * half) << near << " of " << half;
  // Placed to a fraction of a full-size pixel: 0.1 px here, 1 px at the
  // half-size sample found, more with the mapping off by one pixel.
  EXPECT_LE(offset / near, 0.4) << "mean distance over " << near;
}

TEST(PointsPipeline, FinestLevelKeepsItsStrongPointsOnly) {
  // Small squares of several contrasts on grey: corners at scale 1.68 (level
  // 2, the finest) of responses from about 2e4 to 1e6. (fine_factor 1 keeps
  // every point: see the test above.)
  const int M = 120, N = 120;
  std::vector<double> I(static_cast<std::size_t>(M) * N, 0.3);
  const double levels[] = {0.55, 0.6, 0.8, 1.0, 0.05, 0.0};
  for (int q = 0; q < 36; ++q) {
    const int x0 = 12 + 17 * (q % 6), y0 = 12 + 17 * (q / 6);
    for (int x = x0; x < x0 + 4; ++x)
      for (int y = y0; y < y0 + 4; ++y) I[static_cast<std::size_t>(x) * M + y] = levels[q % 6];
  }
  const std::vector<double> P = detector_points(I, M, N);
  // Kept: the points above level 2, and those of level 2 whose response
  // exceeds fine_factor 8 times threshold1 3000 (the defaults).
  std::vector<std::size_t> kept;
  int weak = 0, strong = 0;
  for (std::size_t k = 0; k < P.size() / 5; ++k) {
    const bool finest = P[5 * k + 3] == 2, above = P[5 * k + 4] > 8 * 3000;
    if (finest) (above ? strong : weak) += 1;
    if (!finest || above) kept.push_back(k);
  }
  ASSERT_GT(weak, 0);
  ASSERT_GT(strong, 0);
  const imfeat::PointsResult r = run(I, M, N, {{"orientation", "upright"}});
  ASSERT_EQ(r.count, kept.size());
  for (std::size_t j = 0; j < kept.size(); ++j) {
    const double* q = P.data() + 5 * kept[j];
    EXPECT_LE(std::hypot(r.P[6 * j] - q[0], r.P[6 * j + 1] - q[1]), 2.0);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(r.P[6 * j + i], q[i]);
  }
}

TEST(PointsPipeline, RootDescriptorsAreSquareRootsOfTheHistograms) {
  // descriptor=root: each column the square root of velkor's divided by its
  // sum, so of unit length; plain: velkor's, of unit length too.
  const std::vector<double> I = turned(30);
  const imfeat::PointsResult root = run(I, kSide, kSide),
                             plain = run(I, kSide, kSide, {{"descriptor", "plain"}});
  ASSERT_GT(root.count, 0u);
  ASSERT_EQ(root.P, plain.P);
  ASSERT_EQ(root.D.size(), plain.D.size());
  int differ = 0;
  for (std::size_t k = 0; k < root.count; ++k) {
    const double* r = root.D.data() + k * root.rows;
    const double* p = plain.D.data() + k * plain.rows;
    double sum = 0, rr = 0, pp = 0;
    for (std::size_t i = 0; i < root.rows; ++i) sum += p[i], rr += r[i] * r[i], pp += p[i] * p[i];
    EXPECT_NEAR(rr, 1, 1e-12);
    EXPECT_NEAR(pp, 1, 1e-12);
    for (std::size_t i = 0; i < root.rows; ++i) {
      EXPECT_NEAR(r[i] * r[i] * sum, p[i], 1e-12) << "column " << k << ", row " << i;
      differ += std::fabs(r[i] - p[i]) > 1e-3;
    }
  }
  EXPECT_GT(differ, 0);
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

  // The windows of half-size points that leave the image are left out with
  // replicate too; the full-size points keep theirs, and their descriptors
  // are those of a call without half-size levels.
  // The scene's left part off the image.
  const std::vector<double> J = enlarged(60);
  const imfeat::PointsResult with = run(J, 401, 401), without = run(J, 401, 401, {{"half_levels", "0"}});
  EXPECT_GT(with.dropped, 0u);
  EXPECT_EQ(without.dropped, 0u);
  std::size_t half = 0, k = 0;
  for (std::size_t q = 0; q < with.count; ++q) {
    if (with.P[6 * q + 3] <= 8) {  // full size: levels 2 .. n_levels - 1
      ASSERT_LT(k, without.count);
      EXPECT_TRUE(std::equal(with.P.begin() + 6 * q, with.P.begin() + 6 * q + 6,
                             without.P.begin() + 6 * k) &&
                  std::equal(with.D.begin() + with.rows * q, with.D.begin() + with.rows * (q + 1),
                             without.D.begin() + without.rows * k))
          << "column " << q;
      ++k;
      continue;
    }
    ++half;
    const double h = imfeat::PointsOptions().patch_scale * with.P[6 * q + 2],
                 c = std::cos(with.P[6 * q + 5]), s = std::sin(with.P[6 * q + 5]);
    for (double u : {-h, h})
      for (double v : {-h, h}) {
        const double x = with.P[6 * q] + u * c + v * s, y = with.P[6 * q + 1] + v * c - u * s;
        EXPECT_TRUE(x >= 1 - 1e-9 && x <= 401 + 1e-9 && y >= 1 - 1e-9 && y <= 401 + 1e-9)
            << "column " << q;
      }
  }
  EXPECT_EQ(k, without.count);
  EXPECT_GT(half, 0u);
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
            "s0=1.200000 s_k=1.400000 n_levels=9.000000 s_ratio=0.700000 threshold1=10.000000 "
            "threshold2=10.000000 ip_type=0.000000 orientation=upright border=replicate "
            "patch_scale=5.000000 patch_side=21.000000 peak_ratio=0.700000 fine_factor=1.000000 "
            "descriptor=root half_levels=2.000000 ");
  // fine_factor is 1 with ip_type 0 unless given, 8 with Harris-Laplace.
  for (const auto& s : imfeat::points_settings(imfeat::PointsOptions())) {
    if (s.name == "fine_factor") {
      EXPECT_EQ(s.value, 8);
    }
  }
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
      {"half_levels", "1.5", "half_levels must be a whole number from 0 to 16"},
      {"half_levels", "-1", "half_levels must be a whole number from 0 to 16"},
      {"half_levels", "17", "half_levels must be a whole number from 0 to 16"},
      {"fine_factor", "-1", "fine_factor must be greater than 0 and finite"},
      {"descriptor", "sift", "descriptor must be root or plain"},
      {"s0", "two", "s0=two: the value is not a number"},
  };
  for (const auto& r : refused) {
    imfeat::PointsOptions p;
    std::string error;
    EXPECT_FALSE(imfeat::set_points_option(p, r.name, r.text, error)) << r.name;
    EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
  }
  // Half-size levels continue a full-size series, which must have a level.
  {
    imfeat::PointsOptions p;
    std::string error;
    ASSERT_TRUE(imfeat::set_points_option(p, "n_levels", 0.0, error));
    ASSERT_TRUE(imfeat::set_points_option(p, "half_levels", 2.0, error));
    const imfeat::Outcome out = imfeat::check_points_options(p);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error_id, "points:badArgument");
    EXPECT_EQ(out.error_text.rfind("half_levels needs a full-size level", 0), 0u) << out.error_text;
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
  const std::vector<double> J = enlarged();
  setenv("IMFEAT_NUM_THREADS", "1", 1);
  const imfeat::PointsResult one_half = run(J, 401, 401, {{"half_levels", "3"}});
  unsetenv("IMFEAT_NUM_THREADS");
  const imfeat::PointsResult all_half = run(J, 401, 401, {{"half_levels", "3"}});
  EXPECT_EQ(one_half.P, all_half.P);
  EXPECT_EQ(one_half.D, all_half.D);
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
