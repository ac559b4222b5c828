// The points pipeline (see points.h): detection by drimmel, orientation,
// resampled patches, descriptors by velkor.
#include "points.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>

#include "cancel.h"
#include "parallel.h"
#include "sift_func.h"

namespace imfeat {

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

// The detector's settings where none is given: levels from 1.2 by factors of
// 1.4, so that points (which need a level above and below) have scales from
// 1.68 to 12.6 at full size, and (half_levels 2, points.h) 17.7 and 24.8 on the image
// halved; threshold2 10 as in the drimmel example, threshold1 3000 (the
// example's 1000 keeps a fifth more weak corners, which match less often: 64 %
// against 67 % matching score on the matching benchmark) and 10 for the
// Laplacian detector. At full size the levels up to 24.8 took 1.28-1.37 times the
// time of release 1.1's pipeline on the matching benchmark (make
// bench-matching; the detector's kernels grow with the scale), the half-size
// ones take 1.00-1.05 times, with the same matching score (70-72 %) once the windows of
// half-size points that leave the image are left out (kept with replicated
// border pixels, the large points' windows cost 1 to 1.5 points of matching
// score, at full size as on the image halved).
struct DetectorDefault {
  const char* name;
  double value;
};
const DetectorDefault kDetectorDefaults[] = {{"s0", 1.2},         {"s_k", 1.4},
                                             {"n_levels", 9},    {"s_ratio", 0.7},
                                             {"threshold1", 3000}, {"threshold2", 10},
                                             {"ip_type", 1}};

// velkor's settings where none is given: descriptors are computed (the patch
// is already turned to the point's orientation) over a full turn of bins.
const DetectorDefault kDescriptorDefaults[] = {{"skip_orientation", 1}, {"MODULO_PI", 0}};

// The smoothing of a patch's source, in patch sample spacings: each patch is
// sampled from the level of the scale space whose scale is nearest to this
// times the spacing (and not above the point's own level). With the default
// window (half-side 5 scales over 41 samples, a spacing of 0.25 scales) that
// is about 0.4 times the point's scale; the point's own level (its scale, 4
// spacings) measured worse on the matching benchmark.
const double kSmoothingPerSpacing = 1.7;

// Patch samples per velkor call at most (2^24 doubles, 128 MiB), so that the
// copies of the patches stay small whatever patch_side is; at least one patch.
const std::size_t kPatchElementsPerCall = std::size_t(1) << 24;

// The finest level at which the detector gives points (it needs a level
// below), and the factor of threshold1 its points' responses must exceed by
// default. These corners (scale 1.68 by default) are the ones a change of
// the image loses first: on the matching benchmark 76 % of them are found
// again under JPEG against 90 % and more of the larger ones, and at half size
// their counterpart (0.84) lies below every level, so most of their matches
// there are wrong. Keeping only the strong ones (factor 8) raises JPEG's
// matching score on the check set from 82 to 87 % and the precision at scale
// 0.5 from 86 to 88 %. With the Laplacian detector (ip_type 0), whose
// responses are of another kind, the factor is 1 (no rule) unless given: 8
// lowered its precision there.
const double kFinestLevel = 2;
const double kFineFactor = 8;
const char* const kHalfLevelsNeedLevel =
    "half_levels needs a full-size level to start from (n_levels must be at least 1)";

const int kBins = 36;
// The orientation disc: radius 4.5 scales, samples every half scale, Gaussian
// weight of 1.5 scales (in samples: exp(-(du^2 + dv^2) / 18)).
const int kDiscRadius = 9;
// Each sample votes into the two bins whose centres are nearest its direction
// (in proportion to its nearness to each), the histogram is smoothed by five
// circular three-bin means, and the gradients are those of the stack level
// below the point's own (the point's scale over s_k), whose edges are
// sharper: the peaks then move smoothly with the gradients rather than by
// whole bins, and a point's orientation changes less between two views
// (scaled, blurred, seen from the side). Measured on the matching benchmark
// (dev / check) against one vote per sample into its bin, two means and the
// point's own level: matching score 73.4 / 74.0 % against 71.3 / 72.0 %,
// scale family 65.4 / 63.5 % against 61.6 / 61.1 %, precision at scale 0.5
// 88.6 / 87.7 % against 91.8 / 87.4 % (at 0.5 it finds more correct matches
// and more wrong ones). Each part alone: two-bin voting 71.6 / 72.7 %, the
// level below 70.5 / 71.5 %; with four or six means 73.5 / 73.8 % and
// 73.4 / 73.7 %; two levels below 73.6 / 73.9 % (four means).
const int kSmoothingPasses = 5;
const int kOrientationLevelsBelow = 1;

bool parse_number(const std::string& text, double& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

std::string names_of(const std::vector<Option>& table, const char* prefix) {
  std::string s;
  for (const Option& o : table) s += std::string(s.empty() ? "" : ", ") + prefix + o.name;
  return s;
}

bool known_name(const std::string& name) {
  const bool velkor = name.rfind("velkor.", 0) == 0;
  for (const Option& o : velkor ? velkor_options() : drimmel_options())
    if ((velkor ? name.substr(7) : name) == o.name) return true;
  return name == "orientation" || name == "border" || name == "patch_scale" ||
         name == "patch_side" || name == "peak_ratio" || name == "fine_factor" ||
         name == "descriptor" || name == "half_levels";
}

// The options with the pipeline's defaults filled in.
struct Effective {
  OptionValues detector;
  OptionValues descriptor;
  double fine_factor;
  explicit Effective(const PointsOptions& o)
      : detector(o.detector), descriptor(o.descriptor), fine_factor(o.fine_factor) {
    const std::vector<Option>& dt = drimmel_options();
    double type = 1;
    for (std::size_t k = 0; k < dt.size(); ++k)
      if (std::string(dt[k].name) == "ip_type" && o.detector.given(k)) type = o.detector.value(k);
    for (const DetectorDefault& d : kDetectorDefaults) {
      std::size_t k = 0;
      while (std::string(dt[k].name) != d.name) ++k;
      if (!o.detector.given(k))
        detector.set(d.name, std::string(d.name) == "threshold1" && std::trunc(type) == 0 ? 10
                                                                                        : d.value);
    }
    if (!(fine_factor > 0)) fine_factor = std::trunc(type) == 0 ? 1 : kFineFactor;
    const std::vector<Option>& vt = velkor_options();
    for (const DetectorDefault& d : kDescriptorDefaults) {
      std::size_t k = 0;
      while (std::string(vt[k].name) != d.name) ++k;
      if (!o.descriptor.given(k)) descriptor.set(d.name, d.value);
    }
  }
};

// Bilinear value of a column-major M-by-N plane at column x, row y (0-based);
// positions outside the image take the nearest border pixel.
inline double sample(const double* plane, int M, int N, double x, double y) {
  x = x < 0 ? 0 : (x > N - 1 ? N - 1 : x);
  y = y < 0 ? 0 : (y > M - 1 ? M - 1 : y);
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = x0 + 1 < N ? x0 + 1 : x0, y1 = y0 + 1 < M ? y0 + 1 : y0;
  const double fx = x - x0, fy = y - y0;
  const double* c0 = plane + static_cast<std::size_t>(x0) * static_cast<std::size_t>(M);
  const double* c1 = plane + static_cast<std::size_t>(x1) * static_cast<std::size_t>(M);
  const double top = (1 - fx) * c0[y0] + fx * c1[y0];
  const double bottom = (1 - fx) * c0[y1] + fx * c1[y1];
  return (1 - fy) * top + fy * bottom;
}

struct Point {
  double x, y;  // 0-based column and row
  double sigma;
  int level;    // 0-based
};

// The localisation of a point (see localise): the Harris measure is
// integrated over 3 scales around each pixel; the peak is followed to a
// neighbouring pixel at most this many times, and a peak found farther than
// this from the detector's position is not taken (the detector's maxima are
// unique over 7 x 7 pixels, so such a peak is taken to be another corner's).
const double kIntegrationRadius = 3;
const int kLocaliseMoves = 3;
const double kLocaliseReach = 2;

// A scale-space stack as drimmel gives it: `levels` column-major M-by-N
// planes, level l the image smoothed with sigmas[l].
struct Stack {
  const double* data;
  int M, N, levels;
  std::vector<double> sigmas;
  const double* plane(int l) const {
    return data + static_cast<std::size_t>(l) * static_cast<std::size_t>(M) *
                      static_cast<std::size_t>(N);
  }
};

// The view of a stack of `levels` planes whose scales go from s0 by factors of s_k.
Stack stack_of(const double* data, int M, int N, int levels, double s0, double s_k) {
  Stack s{data, M, N, levels, {}};
  for (double sigma = s0; static_cast<int>(s.sigmas.size()) < levels; sigma *= s_k)
    s.sigmas.push_back(sigma);
  return s;
}

// Pixel (x, y) of a plane, the nearest border pixel outside it.
inline double pixel(const double* plane, int M, int N, int x, int y) {
  x = x < 0 ? 0 : (x > N - 1 ? N - 1 : x);
  y = y < 0 ? 0 : (y > M - 1 ? M - 1 : y);
  return plane[static_cast<std::size_t>(x) * static_cast<std::size_t>(M) +
               static_cast<std::size_t>(y)];
}

// The detector's measure of level `level` at the 3 x 3 pixels centred on
// (x, y), out[row][column]. Harris (the default): the gradients by central
// differences on the stack level nearest the differentiation scale (s_ratio
// times the level's), their products weighted by a Gaussian of the level's
// scale out to kIntegrationRadius scales, and AB - C^2 - 0.06 (A + B)^2 of the
// weighted sums, as the detector forms it. Laplacian (ip_type 0): the
// absolute five-point Laplacian of the level times its scale squared.
void measure_3x3(const Stack& s, bool harris, double s_ratio, int level, int x, int y,
                 double out[3][3]) {
  const double sigma = s.sigmas[static_cast<std::size_t>(level)];
  if (!harris) {
    const double* pl = s.plane(level);
    for (int oy = 0; oy < 3; ++oy)
      for (int ox = 0; ox < 3; ++ox) {
        const int px = x + ox - 1, py = y + oy - 1;
        const double v = pixel(pl, s.M, s.N, px + 1, py) + pixel(pl, s.M, s.N, px - 1, py) +
                         pixel(pl, s.M, s.N, px, py + 1) + pixel(pl, s.M, s.N, px, py - 1) -
                         4 * pixel(pl, s.M, s.N, px, py);
        out[oy][ox] = std::fabs(sigma * sigma * v);
      }
    return;
  }
  const double sd = s_ratio * sigma;
  int d = 0;
  for (int l = 1; l < s.levels; ++l)
    if (std::fabs(std::log(s.sigmas[static_cast<std::size_t>(l)] / sd)) <
        std::fabs(std::log(s.sigmas[static_cast<std::size_t>(d)] / sd)))
      d = l;
  const double* pl = s.plane(d);
  const int R = static_cast<int>(std::ceil(kIntegrationRadius * sigma));
  const std::size_t side = static_cast<std::size_t>(2 * R + 3), taps = side - 2;
  std::vector<double> w(taps);
  for (int k = -R; k <= R; ++k)
    w[static_cast<std::size_t>(k + R)] =
        std::exp(-static_cast<double>(k) * static_cast<double>(k) / (2 * sigma * sigma));
  // The Gaussian is separable: each row of the products is summed along the
  // row for the three column offsets, and those sums down the columns for
  // the three row offsets.
  std::vector<double> xx(side), yy(side), xy(side), h(9 * side);
  for (std::size_t b = 0; b < side; ++b) {
    const int py = y - R - 1 + static_cast<int>(b);
    for (std::size_t a = 0; a < side; ++a) {
      const int px = x - R - 1 + static_cast<int>(a);
      const double gx = 0.5 * (pixel(pl, s.M, s.N, px + 1, py) - pixel(pl, s.M, s.N, px - 1, py));
      const double gy = 0.5 * (pixel(pl, s.M, s.N, px, py + 1) - pixel(pl, s.M, s.N, px, py - 1));
      xx[a] = gx * gx;
      yy[a] = gy * gy;
      xy[a] = gx * gy;
    }
    for (std::size_t ox = 0; ox < 3; ++ox) {
      double A = 0, B = 0, C = 0;
      for (std::size_t i = 0; i < taps; ++i) {
        A += w[i] * xx[ox + i];
        B += w[i] * yy[ox + i];
        C += w[i] * xy[ox + i];
      }
      double* t = h.data() + (ox * side + b) * 3;
      t[0] = A;
      t[1] = B;
      t[2] = C;
    }
  }
  for (std::size_t oy = 0; oy < 3; ++oy)
    for (std::size_t ox = 0; ox < 3; ++ox) {
      double A = 0, B = 0, C = 0;
      for (std::size_t j = 0; j < taps; ++j) {
        const double* t = h.data() + (ox * side + j + oy) * 3;
        A += w[j] * t[0];
        B += w[j] * t[1];
        C += w[j] * t[2];
      }
      out[oy][ox] = A * B - C * C - 0.06 * (A + B) * (A + B);
    }
}

// The point's position refined to the peak of the detector's measure on its
// level (Harris, or the Laplacian when `harris` is false): the quadratic through the measure at the 3 x 3 pixels around the
// pixel nearest the point gives the peak; while it lies more than half a
// pixel away, the same is done around the neighbouring pixel toward it (at
// most kLocaliseMoves times). Where the measure has no peak there (the
// quadratic is not concave), or the peak is farther than kLocaliseReach from
// the point, the point stays as it is. Scale and level are kept.
Point localise(const Stack& s, bool harris, double s_ratio, Point p) {
  int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
  for (int move = 0;; ++move) {
    double r[3][3];
    measure_3x3(s, harris, s_ratio, p.level, x, y, r);
    const double gx = 0.5 * (r[1][2] - r[1][0]), gy = 0.5 * (r[2][1] - r[0][1]);
    const double hxx = r[1][2] + r[1][0] - 2 * r[1][1], hyy = r[2][1] + r[0][1] - 2 * r[1][1];
    const double hxy = 0.25 * ((r[2][2] - r[2][0]) - (r[0][2] - r[0][0]));
    const double det = hxx * hyy - hxy * hxy;
    if (!(hxx < 0 && det > 0)) return p;
    const double ox = -(hyy * gx - hxy * gy) / det, oy = -(hxx * gy - hxy * gx) / det;
    if (std::fabs(ox) <= 0.5 && std::fabs(oy) <= 0.5) {
      if (std::hypot(x + ox - p.x, y + oy - p.y) <= kLocaliseReach) {
        p.x = x + ox;
        p.y = y + oy;
      }
      return p;
    }
    if (move == kLocaliseMoves) return p;
    x += ox > 0.5 ? 1 : (ox < -0.5 ? -1 : 0);
    y += oy > 0.5 ? 1 : (oy < -0.5 ? -1 : 0);
    if (x < 0 || y < 0 || x > s.N - 1 || y > s.M - 1) return p;
  }
}

// The stack level whose gradients give a point's orientations (see
// kOrientationLevelsBelow); the point's own when it is the lowest.
std::size_t orientation_level(const Point& p) {
  return static_cast<std::size_t>(std::max(0, p.level - kOrientationLevelsBelow));
}

// The orientations of one point, highest peak first (see points.h).
std::vector<double> orientations(const double* plane, int M, int N, const Point& p,
                                 double peak_ratio) {
  const int n = kDiscRadius, side = 2 * n + 3;
  const double h = 0.5 * p.sigma;
  std::vector<double> g(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
  for (int a = 0; a < side; ++a)
    for (int b = 0; b < side; ++b)
      g[static_cast<std::size_t>(a * side + b)] =
          sample(plane, M, N, p.x + (b - (n + 1)) * h, p.y + (a - (n + 1)) * h);
  double hist[kBins] = {0};
  for (int a = 1; a < side - 1; ++a)
    for (int b = 1; b < side - 1; ++b) {
      const int du = b - (n + 1), dv = a - (n + 1);
      const int r2 = du * du + dv * dv;
      if (r2 > n * n) continue;
      const double dx = g[static_cast<std::size_t>(a * side + b + 1)] -
                        g[static_cast<std::size_t>(a * side + b - 1)];
      const double dy = g[static_cast<std::size_t>((a - 1) * side + b)] -
                        g[static_cast<std::size_t>((a + 1) * side + b)];
      if (dx == 0 && dy == 0) continue;
      const double w = std::exp(-static_cast<double>(r2) / 18.0) * std::sqrt(dx * dx + dy * dy);
      // Bin b covers directions -pi + [b, b + 1) * 2 pi / kBins; its centre is
      // at b + 0.5 in units of bins.
      const double f = (std::atan2(dy, dx) + kPi) * (kBins / kTwoPi) - 0.5;
      const double lower = std::floor(f), t = f - lower;
      int b0 = static_cast<int>(lower) % kBins;
      if (b0 < 0) b0 += kBins;
      hist[b0] += (1 - t) * w;
      hist[(b0 + 1) % kBins] += t * w;
    }
  for (int pass = 0; pass < kSmoothingPasses; ++pass) average_weak_bins(hist, kBins);
  double top = 0;
  int top_bin = 0;
  for (int b = 0; b < kBins; ++b)
    if (hist[b] > top) {
      top = hist[b];
      top_bin = b;
    }
  if (!(top > 0)) return {0.0};
  struct Peak {
    double value, angle;
    int bin;
  };
  std::vector<Peak> peaks;
  for (int b = 0; b < kBins; ++b) {
    const double l = hist[(b + kBins - 1) % kBins], c = hist[b], r = hist[(b + 1) % kBins];
    if (!(c > l && c > r)) continue;
    if (peak_ratio < 1 ? !(c >= peak_ratio * top) : c != top) continue;
    const double k = (l - 2 * c) + r;
    const double offset = k < 0 ? 0.5 * (l - r) / k : 0.0;
    double angle = -kPi + ((b + 0.5) + offset) * (kTwoPi / kBins);
    if (angle <= -kPi) angle += kTwoPi;
    if (angle > kPi) angle -= kTwoPi;
    peaks.push_back({c, angle, b});
    if (peak_ratio >= 1) break;
  }
  if (peaks.empty()) {  // the highest bins form a plateau: its first bin's centre
    double angle = -kPi + (top_bin + 0.5) * (kTwoPi / kBins);
    if (angle > kPi) angle -= kTwoPi;
    return {angle};
  }
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const Peak& u, const Peak& v) { return u.value > v.value; });
  std::vector<double> out;
  for (const Peak& q : peaks) out.push_back(q.angle);
  return out;
}

struct Window {
  double cos_t, sin_t, step, half;
  int side;
};

Window window(const Point& p, double theta, double patch_scale, int side) {
  Window w;
  w.cos_t = theta == 0 ? 1.0 : std::cos(theta);
  w.sin_t = theta == 0 ? 0.0 : std::sin(theta);
  w.half = patch_scale * p.sigma;
  w.step = (2 * w.half) / (side - 1);
  w.side = side;
  return w;
}

// Whether all four corners of the turned window lie on the image.
bool inside(const Window& w, const Point& p, int M, int N) {
  for (int su = -1; su <= 1; su += 2)
    for (int sv = -1; sv <= 1; sv += 2) {
      const double u = su * w.half, v = sv * w.half;
      const double x = p.x + (u * w.cos_t + v * w.sin_t);
      const double y = p.y + (v * w.cos_t - u * w.sin_t);
      if (!(x >= 0 && x <= N - 1 && y >= 0 && y <= M - 1)) return false;
    }
  return true;
}

// Patch sample (i, j) (row i, column j) lies at offset u along the window's
// first axis (the orientation) and v along its second (a quarter turn
// clockwise from it, as displayed).
void resample(const double* plane, int M, int N, const Point& p, const Window& w, double* patch) {
  const double centre = 0.5 * (w.side - 1);
  for (int j = 0; j < w.side; ++j) {
    const double u = (j - centre) * w.step;
    for (int i = 0; i < w.side; ++i) {
      const double v = (i - centre) * w.step;
      const double x = p.x + (u * w.cos_t + v * w.sin_t);
      const double y = p.y + (v * w.cos_t - u * w.sin_t);
      patch[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * w.side] =
          sample(plane, M, N, x, y);
    }
  }
}

// descriptor=root: each column of L values divided by its sum and
// square-rooted. velkor's values are at least 0 and of unit length, so the
// results are too; a column velkor could not normalise (all zero) stays zero.
void root_descriptors(std::vector<double>& D, std::size_t L) {
  if (L == 0) return;
  for (std::size_t c = 0; c + L <= D.size(); c += L) {
    double* d = D.data() + c;
    double sum = 0;
    for (std::size_t t = 0; t < L; ++t) sum += d[t];
    if (!(sum > 0)) continue;
    for (std::size_t t = 0; t < L; ++t) d[t] = std::sqrt(d[t] / sum);
  }
}

// The options that take one of two words: the default, and the one that sets `flag`.
struct WordOption {
  const char* name;
  const char* usual;
  const char* other;
  bool PointsOptions::*flag;
};
const WordOption kWordOptions[] = {{"orientation", "dominant", "upright", &PointsOptions::upright},
                                   {"border", "replicate", "drop", &PointsOptions::drop_border},
                                   {"descriptor", "root", "plain", &PointsOptions::plain_descriptor}};

}  // namespace

bool set_points_option(PointsOptions& o, const std::string& name, double value,
                       std::string& error) {
  auto refuse = [&](const std::string& why) {
    error = why;
    return false;
  };
  for (const WordOption& w : kWordOptions)
    if (name == w.name) return refuse(name + " takes a word: " + w.usual + " or " + w.other);
  if (name == "patch_scale" || name == "peak_ratio" || name == "fine_factor") {
    if (!(value > 0) || !std::isfinite(value))
      return refuse(name + " must be greater than 0 and finite");
    (name == "patch_scale" ? o.patch_scale : name == "peak_ratio" ? o.peak_ratio : o.fine_factor) =
        value;
    return true;
  }
  if (name == "patch_side") {
    if (!(value >= 3 && value <= 1001) || value != std::floor(value))
      return refuse("patch_side must be a whole number from 3 to 1001");
    o.patch_side = value;
    return true;
  }
  if (name == "half_levels") {
    if (!(value >= 0 && value <= 16) || value != std::floor(value))
      return refuse("half_levels must be a whole number from 0 to 16");
    o.half_levels = value;
    return true;
  }
  if (name.rfind("velkor.", 0) == 0) {
    if (!o.descriptor.set(name.substr(7), value))
      return refuse("unknown option '" + name + "' (velkor's options: " +
                    names_of(velkor_options(), "velkor.") + ")");
    return true;
  }
  if (!o.detector.set(name, value))
    return refuse("unknown option '" + name + "' for points (its options: " +
                  points_option_names() + ")");
  return true;
}

bool set_points_option(PointsOptions& o, const std::string& name, const std::string& text,
                       std::string& error) {
  for (const WordOption& w : kWordOptions)
    if (name == w.name) {
      if (text != w.usual && text != w.other) {
        error = name + " must be " + w.usual + " or " + w.other + " (not '" + text + "')";
        return false;
      }
      o.*w.flag = text == w.other;
      return true;
    }
  double v = 0;
  // An unknown name is reported as such, whatever its value.
  if (known_name(name) && !parse_number(text, v)) {
    error = name + "=" + text + ": the value is not a number";
    return false;
  }
  return set_points_option(o, name, v, error);
}

std::string points_option_names() {
  return names_of(drimmel_options(), "") +
         ", orientation, border, patch_scale, patch_side, peak_ratio, fine_factor, descriptor, "
         "half_levels, velkor.<name>";
}

std::vector<PointsSetting> points_settings(const PointsOptions& o) {
  const Effective e(o);
  std::vector<PointsSetting> s;
  const std::vector<Option>& dt = drimmel_options();
  for (std::size_t k = 0; k < dt.size(); ++k) s.push_back({dt[k].name, e.detector.value(k), ""});
  s.push_back({"orientation", 0, o.upright ? "upright" : "dominant"});
  s.push_back({"border", 0, o.drop_border ? "drop" : "replicate"});
  s.push_back({"patch_scale", o.patch_scale, ""});
  s.push_back({"patch_side", o.patch_side, ""});
  s.push_back({"peak_ratio", o.peak_ratio, ""});
  s.push_back({"fine_factor", e.fine_factor, ""});
  s.push_back({"descriptor", 0, o.plain_descriptor ? "plain" : "root"});
  s.push_back({"half_levels", o.half_levels, ""});
  return s;
}

std::vector<PointsSetting> points_velkor_settings(const PointsOptions& o) {
  const Effective e(o);
  std::vector<PointsSetting> s;
  const std::vector<Option>& vt = velkor_options();
  for (std::size_t k = 0; k < vt.size(); ++k)
    s.push_back({vt[k].name,
                 e.descriptor.given(k) ? e.descriptor.value(k) : vt[k].default_value, ""});
  return s;
}

void points(const ArrayView& image, const PointsOptions& o, PointsResult& result,
            tbx::MessageLog& log, std::string* failed_command) {
  std::string ignored;
  std::string& failing = failed_command ? *failed_command : ignored;
  const Effective e(o);
  result = PointsResult();

  failing = "drimmel";
  VectorOutputs det(2);
  drimmel(image, e.detector, det, log);
  const int M = static_cast<int>(image.extents[0]);
  const int N = static_cast<int>(image.extents[1]);
  const std::size_t plane_size = static_cast<std::size_t>(M) * static_cast<std::size_t>(N);
  const std::vector<double>& stack = det.outputs[0].values;
  const std::vector<double>& P5 = det.outputs[1].values;
  const double s0 = e.detector.value(0), s_k = e.detector.value(1);
  const int levels = static_cast<int>(e.detector.value(2));

  // The half-size octave: the image smoothed by the full-size stack's level 1
  // (0 with one level) and every second sample kept (half-size sample (r, c)
  // is pixel (2r, 2c), 0-based), then drimmel on it with levels that continue
  // the full-size series: its level j has the scale (in full-size pixels) of
  // the series' level levels - 2 + j, so its points (levels 1 .. half_levels)
  // lie above the full-size ones (levels 1 .. levels - 2).
  const int H = static_cast<int>(o.half_levels);
  int Mh = 0, Nh = 0;
  double half_s0 = 0;
  VectorOutputs half(2);
  if (H > 0) {
    failing = "points";
    if (levels < 1)
      throw tbx::Error("badArgument", kHalfLevelsNeedLevel);
    Mh = (M + 1) / 2;
    Nh = (N + 1) / 2;
    const double* from = stack.data() + (levels > 1 ? plane_size : 0);
    std::vector<double> halved(static_cast<std::size_t>(Mh) * static_cast<std::size_t>(Nh));
    for (int c = 0; c < Nh; ++c)
      for (int r = 0; r < Mh; ++r)
        halved[static_cast<std::size_t>(c) * static_cast<std::size_t>(Mh) +
               static_cast<std::size_t>(r)] =
            from[static_cast<std::size_t>(2 * c) * static_cast<std::size_t>(M) +
                 static_cast<std::size_t>(2 * r)];
    double start = s0;
    for (int l = 0; l < levels - 2; ++l) start *= s_k;
    for (int l = 0; l > levels - 2; --l) start /= s_k;
    OptionValues hd(e.detector);
    half_s0 = start / 2;
    hd.set("s0", half_s0);
    hd.set("n_levels", H + 2);
    failing = "drimmel";
    // Its lines follow the first run's; the warning about the intensity range,
    // which the first run has given already for the same values, is not repeated.
    tbx::MessageLog second;
    auto keep = [&] {
      for (const tbx::MessageLog::Entry& m : second.entries())
        if (m.id == "drimmel:intensityRange")
          continue;
        else if (m.warning)
          log.warn(m.id, m.text);
        else
          log.print("%s", m.text.c_str());
    };
    try {
      drimmel(ArrayView::doubles(halved.data(),
                                 {static_cast<std::size_t>(Mh), static_cast<std::size_t>(Nh)}),
              hd, half, second);
    } catch (...) {
      keep();
      throw;
    }
    keep();
  }
  const std::size_t half_plane = static_cast<std::size_t>(Mh) * static_cast<std::size_t>(Nh);
  const std::vector<double> no_points;
  const std::vector<double>& P5h = H > 0 ? half.outputs[1].values : no_points;

  failing = "points";
  // Every point on the grid it was found on (pts), whether that is the half
  // grid, and its column of P (1-based full-size position, scale, level of the
  // series, response), largest response first (full-size points first among
  // equal ones).
  // The detector's full-size points that stay (see kFinestLevel).
  const double fine_threshold = e.fine_factor * e.detector.value(4);
  std::vector<std::size_t> detected;
  for (std::size_t q = 0; q < P5.size() / 5; ++q)
    if (P5[5 * q + 3] > kFinestLevel || P5[5 * q + 4] > fine_threshold) detected.push_back(q);
  const std::size_t K = detected.size() + P5h.size() / 5;
  std::vector<Point> pts(K);
  std::vector<char> on_half(K, 0);
  std::vector<double> columns(5 * K);
  {
    std::size_t k = 0;
    for (std::size_t q : detected) {
      pts[k] = {P5[5 * q] - 1, P5[5 * q + 1] - 1, P5[5 * q + 2],
                static_cast<int>(P5[5 * q + 3]) - 1};
      std::copy(P5.begin() + static_cast<std::ptrdiff_t>(5 * q),
                P5.begin() + static_cast<std::ptrdiff_t>(5 * q + 5),
                columns.begin() + static_cast<std::ptrdiff_t>(5 * k));
      ++k;
    }
    // Half-size points: positions mapped to full size once refined (below).
    for (std::size_t q = 0; q < P5h.size() / 5; ++q, ++k) {
      pts[k] = {P5h[5 * q] - 1, P5h[5 * q + 1] - 1, P5h[5 * q + 2],
                static_cast<int>(P5h[5 * q + 3]) - 1};
      on_half[k] = 1;
      columns[5 * k + 2] = 2 * pts[k].sigma;
      columns[5 * k + 3] = levels - 2 + P5h[5 * q + 3];
      columns[5 * k + 4] = P5h[5 * q + 4];
    }
    if (H > 0) {
      std::vector<std::size_t> order(K);
      for (std::size_t q = 0; q < K; ++q) order[q] = q;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t u, std::size_t v) {
        return columns[5 * u + 4] > columns[5 * v + 4];
      });
      std::vector<Point> p2(K);
      std::vector<char> h2(K);
      std::vector<double> c2(5 * K);
      for (std::size_t q = 0; q < K; ++q) {
        p2[q] = pts[order[q]];
        h2[q] = on_half[order[q]];
        std::copy(columns.begin() + static_cast<std::ptrdiff_t>(5 * order[q]),
                  columns.begin() + static_cast<std::ptrdiff_t>(5 * order[q] + 5),
                  c2.begin() + static_cast<std::ptrdiff_t>(5 * q));
      }
      pts.swap(p2);
      on_half.swap(h2);
      columns.swap(c2);
    }
  }
  // Every point refined on the stack it was found on; P holds the refined
  // position at full size.
  {
    const Stack full_stack = stack_of(stack.data(), M, N, levels, s0, s_k);
    const Stack half_stack =
        stack_of(H > 0 ? half.outputs[0].values.data() : nullptr, Mh, Nh, H > 0 ? H + 2 : 0,
                 half_s0, s_k);
    const bool harris = std::trunc(e.detector.value(6)) != 0;
    const double s_ratio = e.detector.value(3);
    tbx::run_ordered(K, tbx::worker_count(K, K * 20000), log, [&](std::size_t k, tbx::MessageLog&) {
      pts[k] = localise(on_half[k] ? half_stack : full_stack, harris, s_ratio, pts[k]);
      const double f = on_half[k] ? 2 : 1;
      columns[5 * k] = f * pts[k].x + 1;
      columns[5 * k + 1] = f * pts[k].y + 1;
    });
  }
  const std::vector<double>& half_stack = H > 0 ? half.outputs[0].values : no_points;
  // A point at full size (position and scale in full-size pixels).
  auto full_size = [&](std::size_t k) {
    return on_half[k] ? Point{2 * pts[k].x, 2 * pts[k].y, 2 * pts[k].sigma, pts[k].level}
                      : pts[k];
  };
  const int side = static_cast<int>(o.patch_side);
  const std::size_t patch_elements = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);

  // Orientations (on the grid of the point's own stack, the level below its
  // own: see orientation_level), and the windows that stay.
  std::vector<std::vector<double>> thetas(K);
  const unsigned threads = tbx::worker_count(K, K * 2000);
  tbx::run_ordered(K, threads, log, [&](std::size_t k, tbx::MessageLog&) {
    if (o.upright)
      thetas[k] = {0.0};
    else if (on_half[k])
      thetas[k] = orientations(half_stack.data() + orientation_level(pts[k]) * half_plane, Mh, Nh,
                               pts[k], o.peak_ratio);
    else
      thetas[k] = orientations(stack.data() + orientation_level(pts[k]) * plane_size, M, N, pts[k],
                               o.peak_ratio);
    // Windows of half-size points (177 px across and more by default) that
    // leave the image are left out whatever the border rule: largely made of
    // replicated border pixels, they matched less often than the others (see
    // kDetectorDefaults).
    if (o.drop_border || on_half[k]) {
      const Point p = full_size(k);
      std::vector<double> kept;
      for (double t : thetas[k])
        if (inside(window(p, t, o.patch_scale, side), p, M, N)) kept.push_back(t);
      thetas[k] = std::move(kept);
    }
  });
  // The level each point's patches are sampled from (see kSmoothingPerSpacing),
  // counted along the series of scales: full-size levels 0 .. levels - 1, then
  // the half-size ones above them.
  std::vector<int> source(K);
  for (std::size_t k = 0; k < K; ++k) {
    const Point p = full_size(k);
    const double target = kSmoothingPerSpacing * ((2 * o.patch_scale * p.sigma) / (side - 1));
    int l = on_half[k] ? levels - 2 + pts[k].level : pts[k].level;
    double sigma = p.sigma;
    while (l > 0 && std::fabs(sigma / s_k - target) <= std::fabs(sigma - target)) {
      sigma /= s_k;
      --l;
    }
    source[k] = l;
  }
  std::vector<std::pair<std::size_t, double>> jobs;
  for (std::size_t k = 0; k < K; ++k) {
    if (thetas[k].empty()) ++result.dropped;
    for (double t : thetas[k]) jobs.push_back({k, t});
  }
  // Patch q of a call: sampled from the full-size level source[k] when there
  // is one, from the half-size level above otherwise.
  auto patch = [&](std::size_t k, double t, double* out) {
    const Point p = full_size(k);
    if (source[k] < levels) {
      resample(stack.data() + static_cast<std::size_t>(source[k]) * plane_size, M, N, p,
               window(p, t, o.patch_scale, side), out);
    } else {
      const Point h = {p.x / 2, p.y / 2, p.sigma / 2, p.level};
      resample(half_stack.data() + static_cast<std::size_t>(source[k] - (levels - 2)) * half_plane,
               Mh, Nh, h, window(h, t, o.patch_scale, side), out);
    }
  };

  // Patches and descriptors, a bounded number per velkor call.
  std::size_t first = 0;
  do {
    tbx::check_cancel();
    const std::size_t per_call = std::max<std::size_t>(1, kPatchElementsPerCall / patch_elements);
    const std::size_t last = std::min(jobs.size(), first + per_call);
    const std::size_t n = last - first;
    std::vector<double> patches(n * patch_elements);
    failing = "points";
    tbx::run_ordered(n, tbx::worker_count(n, n * patch_elements), log,
                     [&](std::size_t q, tbx::MessageLog&) {
                       const auto& [k, t] = jobs[first + q];
                       patch(k, t, patches.data() + q * patch_elements);
                     });
    std::vector<ArrayView> views;
    views.reserve(n);
    for (std::size_t q = 0; q < n; ++q)
      views.push_back(ArrayView::doubles(patches.data() + q * patch_elements,
                                         {static_cast<std::size_t>(side),
                                          static_cast<std::size_t>(side)}));
    failing = "velkor";
    VectorOutputs d(1);
    velkor("velkor", PatchList::of(std::move(views)), e.descriptor, velkor_constants(), d, log);
    result.rows = d.outputs[0].extents[0];
    if (!o.plain_descriptor) root_descriptors(d.outputs[0].values, result.rows);
    result.D.insert(result.D.end(), d.outputs[0].values.begin(), d.outputs[0].values.end());
    first = last;
  } while (first < jobs.size());
  failing = "points";

  result.count = jobs.size();
  result.P.resize(6 * jobs.size());
  for (std::size_t q = 0; q < jobs.size(); ++q) {
    const std::size_t k = jobs[q].first;
    std::copy(columns.begin() + static_cast<std::ptrdiff_t>(5 * k),
              columns.begin() + static_cast<std::ptrdiff_t>(5 * k + 5),
              result.P.begin() + static_cast<std::ptrdiff_t>(6 * q));
    result.P[6 * q + 5] = jobs[q].second;
  }
}

Outcome check_points_options(const PointsOptions& o) {
  const Effective e(o);
  Outcome out = run("drimmel", [&] {
    const double zero = 0;
    VectorOutputs det(2);
    tbx::MessageLog log;
    drimmel(ArrayView::doubles(&zero, {1, 1}), e.detector, det, log);
  });
  if (out.failed) return out;
  if (o.half_levels > 0 && !(e.detector.value(2) >= 1)) {
    out.failed = true;
    out.error_id = "points:badArgument";
    out.error_text = kHalfLevelsNeedLevel;
    return out;
  }
  return run("velkor", [&] {
    const std::vector<double> zeros(9, 0.0);
    VectorOutputs d(1);
    tbx::MessageLog log;
    velkor("velkor", PatchList::of({ArrayView::doubles(zeros.data(), {3, 3})}), e.descriptor,
           velkor_constants(), d, log);
  });
}

Outcome run_points(const ArrayView& image, const PointsOptions& options, PointsResult& result,
                   tbx::MessageLog& log, tbx::Cancel* cancel) {
  std::string command = "points";
  Outcome out;
  std::optional<tbx::CancelScope> scope;
  if (cancel) scope.emplace(cancel, true);
  try {
    tbx::check_thread_setting("points");
    points(image, options, result, log, &command);
  } catch (const tbx::Error& e) {
    out.failed = true;
    out.error_id = command + ":" + e.reason();
    out.error_text = e.text();
  } catch (const std::bad_alloc&) {
    out.failed = true;
    out.error_id = command + ":outOfMemory";
    out.error_text = "out of memory";
  }
  if (out.failed) result = PointsResult();
  return out;
}

}  // namespace imfeat
