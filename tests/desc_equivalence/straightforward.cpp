// The descriptor core and the window pass of the dense command as they were
// first written: one window copy, two gradient arrays and one exponential and
// arc tangent per interior pixel of every window. Kept only as the
// straightforward reference the fast code is compared with, bit for bit.
#include "straightforward.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace straightforward {
namespace {
const int kOrientationBins = 36;

// A cell coordinate becomes a pair of cells with linear weights.
struct CellPair {
  int c0, c1;
  double w0, w1;
};

CellPair cell_pair(double coord, int C) {
  if (coord < 0) return {0, 0, 1.0, 0.0};
  // A coordinate that is not a number (only from an orientation that is not a
  // number, whose pixel then fails the angle alignment before any bin is
  // written) must not reach the conversion to int.
  if (std::isnan(coord)) return {0, 0, 1.0, 0.0};
  if (coord >= C - 1) return {C - 1, 0, 1.0, 0.0};
  int c0 = static_cast<int>(coord);
  int c1 = C == 1 ? 0 : c0 + 1;
  double w0 = 1 - (coord - c0);
  return {c0, c1, w0, 1 - w0};
}
}  // namespace

void generate_magnitudes_and_directions(const double* image, int cols, int rows,
                                        double* magnitudes, double* directions,
                                        double magnitude_threshold) {
  const std::ptrdiff_t W = cols - 2, H = rows - 2;
  if (W <= 0 || H <= 0) return;
  for (std::ptrdiff_t k = 0; k < W * H; ++k) {
    magnitudes[k] = 0;
    directions[k] = 0;
  }
  const double sx = cols * 0.5;
  const double sy = rows * 0.5;
  const std::ptrdiff_t M = rows;

  // The row share of the Gaussian exponent is the same in every column.
  std::vector<double> row_share(static_cast<std::size_t>(H));
  for (int r = 1; r <= rows - 2; ++r) {
    double t = r + (-0.5 * rows);
    row_share[static_cast<std::size_t>(r - 1)] = ((t * t) / sy / sy) * 0.5;
  }

  for (int c = 1; c <= cols - 2; ++c) {
    double t = c + (-0.5 * cols);
    const double ex = ((t * t) / sx / sx) * 0.5;
    const double* col = image + c * M;
    for (int r = 1; r <= rows - 2; ++r) {
      const double w = std::exp(-(row_share[static_cast<std::size_t>(r - 1)] + ex));
      const double dy = col[r - 1] - col[r + 1];
      const double dx = col[r + M] - col[r - M];
      const double m = w * std::sqrt(dy * dy + dx * dx);
      const std::ptrdiff_t k = (c - 1) + static_cast<std::ptrdiff_t>(r - 1) * W;
      magnitudes[k] = m < magnitude_threshold ? 0.0 : m;
      directions[k] = (dy == 0 && dx == 0) ? 0.0 : std::atan2(dy, dx);
    }
  }
}

void cap_and_normalize_fv(double* values, int n, double cap, tbx::MessageLog& log) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += values[i] * values[i];
  const double norm = std::sqrt(sum);
  if (norm == 0) {
    log.print("CapAndNormalizeFV cannot normalize with norm = 0.0\n");
    return;
  }
  for (int i = 0; i < n; ++i) values[i] /= norm;
  for (int i = 0; i < n; ++i)
    if (values[i] > cap) values[i] = cap;
  double sum2 = 0;
  for (int i = 0; i < n; ++i) sum2 += values[i] * values[i];
  const double norm2 = std::sqrt(sum2);
  for (int i = 0; i < n; ++i) values[i] /= norm2;
}

void generate_descriptor(const double* magnitudes, const double* directions, int W, int H,
                         int num_cells, int num_bins, double theta, double* descriptor,
                         double cap, double angle_offset, tbx::MessageLog& log,
                         const SiftConstants& kc) {
  const double kPi = kc.pi, kTwoPi = kc.two_pi;
  const int C = num_cells;
  const int K = num_bins;
  const int L = C * C * K;
  for (int k = 0; k < L; ++k) descriptor[k] = 0;

  const double hw = W * 0.5;
  const double hh = H * 0.5;
  const double st = std::sin(theta);
  const double ct = std::cos(theta);
  const double cell_max = C - 0.5;

  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) {
      const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * W + j;
      const double m = magnitudes[k];
      const double d = directions[k];

      const double px = (j - hw) + 0.5;
      const double py = (i - hh) + 0.5;
      const double ux = px * ct - py * st;
      const double uy = px * st + py * ct;
      if ((0.5 - hw) > ux || ux > (hw - 0.5) || (0.5 - hh) > uy || uy > (hh - 0.5)) continue;

      double cx = hw > 0.5 ? C * ((hw + ux) - 0.5) / ((hw + hw) - 1) - 0.5 : 0.0;
      double cy = hh > 0.5 ? C * ((hh + uy) - 0.5) / ((hh + hh) - 1) - 0.5 : 0.0;
      if (cx < -0.5 || cx > cell_max || cy < -0.5 || cy > cell_max) {
        cx = cx < -0.5 ? -0.5 : (cx > cell_max ? cell_max : cx);
        cy = cy < -0.5 ? -0.5 : (cy > cell_max ? cell_max : cy);
        log.warn("Numerical problems when converting to desc. dimension");
      }
      const CellPair xs = cell_pair(cx, C);
      const CellPair ys = cell_pair(cy, C);

      double a = (d - theta) + angle_offset;
      while (a <= 0) a += kTwoPi;
      while (a >= kTwoPi) a -= kTwoPi;
      if (a < 0 || !(a < kTwoPi)) throw tbx::Error("angleAlignment", "Angel Alignment failed");

      double bc;
      if (kc.modulo_pi) {
        if (a >= kPi) a -= kPi;
        if (a < 0 || !(a < kPi))
          throw tbx::Error("angleAlignmentPi", "Angel Alignment for PI failed");
        bc = (K * a) / kPi;
      } else {
        bc = (K * a) / kTwoPi;
      }
      // The weights come from the bin coordinate before the wrap to K bins, so a
      // coordinate that rounds up to exactly K gives bin 0 with weight 1.
      const int t = static_cast<int>(bc);
      const int b0 = t % K;
      const int b1 = (b0 + 1) % K;
      const double q0 = 1 - (bc - t);
      const double q1 = 1 - q0;

      const int yy[2] = {ys.c0, ys.c1};
      const double wy[2] = {ys.w0, ys.w1};
      const int xx[2] = {xs.c0, xs.c1};
      const double wx[2] = {xs.w0, xs.w1};
      const int bb[2] = {b0, b1};
      const double qq[2] = {q0, q1};
      for (int u = 0; u < 2; ++u) {
        for (int v = 0; v < 2; ++v) {
          for (int w = 0; w < 2; ++w) {
            const int y = yy[u], x = xx[v], b = bb[w];
            const int index = y * C * K + x * K + b;
            if (b < 0 || b >= K || y < 0 || y >= C || x < 0 || x >= C) {
              log.print("BAD INDEX %d %d %d %d\n", index, y, x, b);
              throw tbx::Error("indexOutOfBounds", "OUT OF BOUNDS");
            }
            descriptor[index] = ((wx[v] * wy[u]) * qq[w]) * m + descriptor[index];
          }
        }
      }
    }
  }
  straightforward::cap_and_normalize_fv(descriptor, L, cap, log);
}

int find_closest_rotation_bin(int n, double angle, const SiftConstants& kc) {
  const double x = ((angle + kc.pi) / kc.two_pi) * n;
  // Only reachable from non-finite input; such a bin index is never used.
  if (!(x > -1.0 && x < static_cast<double>(n) + 1.0)) return -1;
  int b = static_cast<int>(x);
  if (b == n) b = 0;
  return b;
}

void average_weak_bins(double* values, int n) {
  if (n <= 0) return;
  std::vector<double> old(values, values + n);
  for (int i = 0; i < n; ++i) {
    const int prev = i == 0 ? n - 1 : i - 1;
    const int next = i == n - 1 ? 0 : i + 1;
    values[i] = ((old[static_cast<std::size_t>(prev)] + old[static_cast<std::size_t>(i)]) +
                 old[static_cast<std::size_t>(next)]) /
                3;
  }
}

bool interpolate_orientation(double left, double centre, double right, double* offset,
                             double* peak_value, tbx::MessageLog& log) {
  *offset = 0;
  *peak_value = 0;
  const double k = ((left + right) + (centre * (-2))) * 0.5;
  if (k == 0) return false;
  const double d = (((left - centre) / k) - 1) * 0.5;
  if (d < -0.5 || d > 0.5) {
    log.print("InterpolateOrientation: off peak ]-0.5 ; 0.5[ %lf %lf %lf\n", left, centre, right);
    return false;
  }
  *offset = d;
  *peak_value = centre - (d * d) * k;
  return true;
}

void calculate_main_orientation(const double* magnitudes, const double* directions, int W, int H,
                                double* main_orientation, tbx::MessageLog& log,
                                const SiftConstants& kc) {
  const int rx = (W + 3) / 4, ry = (H + 3) / 4;
  const int xc = W / 2, yc = H / 2;
  const double sx = 2 * rx, sy = 2 * ry;
  const int R = rx * rx + ry * ry;

  double hist[kOrientationBins] = {0};
  for (int dy = -ry; dy <= ry; ++dy) {
    for (int dx = -rx; dx <= rx; ++dx) {
      if (dx * dx + dy * dy >= R) continue;
      const int x = xc + dx, y = yc + dy;
      // Interiors narrower than 3 pixels cannot hold the window; what is outside is left out.
      if (x < 0 || x >= W || y < 0 || y >= H) continue;
      const double w = std::exp(-((static_cast<double>(dx * dx) / sx) / sx +
                                  (static_cast<double>(dy * dy) / sy) / sy));
      const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * W + x;
      const int b = straightforward::find_closest_rotation_bin(kOrientationBins, directions[i], kc);
      if (b < 0 || b >= kOrientationBins) continue;
      hist[b] = w * magnitudes[i] + hist[b];
    }
  }
  straightforward::average_weak_bins(hist, kOrientationBins);

  double max = 0;
  int p = 0;
  for (int b = 0; b < kOrientationBins; ++b) {
    if (hist[b] > max) {
      max = hist[b];
      p = b;
    }
  }

  // All 36 bins equal (for instance no pixel of the window with a magnitude):
  // no bin lies outside the run of maxima, so there is no peak to search for.
  // Such a histogram is given the centre of bin 0, without the parabola fit.
  bool flat = true;
  for (int b = 0; b < kOrientationBins; ++b) flat = flat && hist[b] == max;
  int mid = 0;
  double offset = 0;
  if (!flat) {
    // The run of bins equal to the maximum around p, ended by the first bin
    // outside it on either side.
    int left = (p + kOrientationBins - 1) % kOrientationBins;
    while (hist[left] == max) left = (left + kOrientationBins - 1) % kOrientationBins;
    int right = (p + 1) % kOrientationBins;
    while (hist[right] == max) right = (right + 1) % kOrientationBins;
    if (right >= left)
      mid = (left + right) / 2;
    else
      mid = ((left + right + kOrientationBins) / 2) % kOrientationBins;

    // A refused fit leaves the offset at 0: the centre of bin mid.
    double peak_value = 0;
    straightforward::interpolate_orientation(hist[(mid + kOrientationBins - 1) % kOrientationBins], hist[mid],
                            hist[(mid + 1) % kOrientationBins], &offset, &peak_value, log);
  }
  *main_orientation = ((((mid + offset) + 0.5) * 2) * kc.pi) / kOrientationBins - kc.pi;
}

void build_sift_descriptor(const double* image, int cols, int rows, double* main_orientation,
                           int num_cells, int num_bins, double* descriptor, double cap,
                           double magnitude_threshold, double angle_offset, tbx::MessageLog& log,
                           const SiftConstants& kc) {
  const int W = cols - 2, H = rows - 2;
  const std::size_t n =
      (W > 0 && H > 0) ? static_cast<std::size_t>(W) * static_cast<std::size_t>(H) : 0;
  std::vector<double> magnitudes(n), directions(n);
  straightforward::generate_magnitudes_and_directions(image, cols, rows, magnitudes.data(), directions.data(),
                                     magnitude_threshold);
  double theta = 0;
  if (main_orientation) {
    straightforward::calculate_main_orientation(magnitudes.data(), directions.data(), W, H, main_orientation, log,
                               kc);
    theta = *main_orientation;
  }
  straightforward::generate_descriptor(magnitudes.data(), directions.data(), W, H, num_cells, num_bins, theta,
                      descriptor, cap, angle_offset, log, kc);
}


void describe_windows(const double* image, int rows, const dense_grid::WindowGrid& grid,
                      int capacity, const dense_grid::Options& o, double* descriptors,
                      double* table, tbx::MessageLog& log) {
  const std::size_t L = static_cast<std::size_t>(o.num_cells) *
                        static_cast<std::size_t>(o.num_cells) *
                        static_cast<std::size_t>(o.num_bins);
  const std::ptrdiff_t M = rows;
  for (const dense_grid::SideWindows& w : grid.sides) {
    const int s = w.side, h = w.half;
    std::vector<double> buffer(static_cast<std::size_t>(s) * static_cast<std::size_t>(s));
    double orientation = 0;
    for (int t = 0; t < w.columns; ++t) {
      const int c = s + t * h;
      const long long first = w.first + static_cast<long long>(t) * w.rows;
      for (int u = 0; u < w.rows; ++u) {
        const long long k = first + u;
        if (k >= capacity) {
          log.print("OUT OF ALL  %d %d\n", capacity, capacity);
          break;
        }
        const int r = s + u * h;
        for (int j = 0; j < s; ++j) {
          const double* src = image + (r - h) + static_cast<std::ptrdiff_t>(c - h + j) * M;
          std::copy(src, src + s, buffer.data() + static_cast<std::size_t>(j) * s);
        }
        const std::size_t kk = static_cast<std::size_t>(k);
        if (table) {
          table[3 * kk] = c + 1;
          table[3 * kk + 1] = r + 1;
          table[3 * kk + 2] = h;
        }
        straightforward::build_sift_descriptor(buffer.data(), s, s, o.orientation ? &orientation : nullptr,
                              o.num_cells, o.num_bins, descriptors + kk * L, o.cap,
                              o.magnitude_threshold, o.angle_offset, log, o.constants);
      }
    }
  }
}

}  // namespace straightforward
