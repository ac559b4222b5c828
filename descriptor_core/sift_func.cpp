#include "sift_func.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "sift_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef SIFT_PI
#define SIFT_PI 3.141592653589793
#endif
#ifndef SIFT_TWO_PI
#define SIFT_TWO_PI 6.283185307179586
#endif
#ifndef SIFT_MODULO_PI_AT_LOAD
#define SIFT_MODULO_PI_AT_LOAD 1
#endif

int MODULO_PI = SIFT_MODULO_PI_AT_LOAD;

using sift_kernels::kOrientationBins;

SiftConstants module_constants() { return {SIFT_PI, SIFT_TWO_PI, MODULO_PI}; }
SiftConstants exact_constants(int modulo_pi) {
  return {3.141592653589793, 6.283185307179586, modulo_pi};
}
SiftConstants decimal_constants(int modulo_pi) {
  return {3.14159265358979, 6.28318530717958, modulo_pi};
}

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
  // Division, cap and the second sum in one pass: each value is final before
  // it is added, and the sum takes them in the same order.
  double sum2 = 0;
  int i = 0;
#if defined(__SSE2__)
  // Two values at a time: the quotients and squares of both lanes are those
  // of one value each; min(cap, v) is cap < v ? cap : v, which keeps a
  // not-a-number v as the test v > cap does. The sums stay one value at a time.
  const __m128d vnorm = _mm_set1_pd(norm), vcap = _mm_set1_pd(cap);
  for (; i + 1 < n; i += 2) {
    const __m128d v = _mm_min_pd(vcap, _mm_div_pd(_mm_loadu_pd(values + i), vnorm));
    _mm_storeu_pd(values + i, v);
    const __m128d sq = _mm_mul_pd(v, v);
    sum2 += _mm_cvtsd_f64(sq);
    sum2 += _mm_cvtsd_f64(_mm_unpackhi_pd(sq, sq));
  }
#endif
  for (; i < n; ++i) {
    double v = values[i] / norm;
    if (v > cap) v = cap;
    values[i] = v;
    sum2 += v * v;
  }
  const double norm2 = std::sqrt(sum2);
  i = 0;
#if defined(__SSE2__)
  const __m128d vnorm2 = _mm_set1_pd(norm2);
  for (; i + 1 < n; i += 2)
    _mm_storeu_pd(values + i, _mm_div_pd(_mm_loadu_pd(values + i), vnorm2));
#endif
  for (; i < n; ++i) values[i] /= norm2;
}

void generate_descriptor(const double* magnitudes, const double* directions, int W, int H,
                         int num_cells, int num_bins, double theta, double* descriptor,
                         double cap, double angle_offset, tbx::MessageLog& log,
                         const SiftConstants& kc) {
  const int C = num_cells;
  const int K = num_bins;
  const int L = C * C * K;
  for (int k = 0; k < L; ++k) descriptor[k] = 0;
  auto at = [W](int i, int j) { return static_cast<std::ptrdiff_t>(i) * W + j; };
  if (theta == 0 && !std::signbit(theta)) {
    sift_kernels::GeometryTables g;
    g.build(W, H, C, K, false);
    sift_kernels::accumulate_theta0(
        g, W, H, descriptor, angle_offset, kc, log,
        [&](int i, int j, double* m, sift_kernels::BinPair*) {
          *m = magnitudes[at(i, j)];
          return sift_kernels::kPixelAngle;
        },
        [&](int i, int j) { return directions[at(i, j)]; });
  } else {
    sift_kernels::accumulate_rotated(
        W, H, C, K, theta, descriptor, angle_offset, kc, log,
        [&](int i, int j) { return magnitudes[at(i, j)]; },
        [&](int i, int j) { return directions[at(i, j)]; });
  }
  cap_and_normalize_fv(descriptor, L, cap, log);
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
  // The old values on the stack for the orientation histogram (one per window).
  double local[kOrientationBins];
  std::vector<double> heap;
  if (n > kOrientationBins) heap.resize(static_cast<std::size_t>(n));
  double* old = n > kOrientationBins ? heap.data() : local;
  std::memcpy(old, values, static_cast<std::size_t>(n) * sizeof(double));
  // Each bin with its two neighbours on the circle of bins: the first and the
  // last bin wrap around.
  values[0] = ((old[n - 1] + old[0]) + old[n == 1 ? 0 : 1]) / 3;
  for (int i = 1; i < n - 1; ++i) values[i] = ((old[i - 1] + old[i]) + old[i + 1]) / 3;
  if (n > 1) values[n - 1] = ((old[n - 2] + old[n - 1]) + old[0]) / 3;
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

namespace sift_kernels {

void GeometryTables::build(int w, int h, int nc, int nb, bool with_weights) {
  cols = -1;  // not valid until built in full
  const int W = w, H = h;
  const std::size_t nw = W > 0 ? static_cast<std::size_t>(W) : 0;
  const std::size_t nh = H > 0 ? static_cast<std::size_t>(H) : 0;
  x.resize(nw);
  y.resize(nh);
  const double hw = W * 0.5, hh = H * 0.5;
  bool valid = nc > 0;
  auto in = [nc](int c) { return c >= 0 && c < nc; };
  for (int j = 0; j < W; ++j) {
    x[static_cast<std::size_t>(j)] = axis_cell(j, hw, nc, nb);
    valid = valid && in(x[static_cast<std::size_t>(j)].pair.c0) &&
            in(x[static_cast<std::size_t>(j)].pair.c1);
  }
  for (int i = 0; i < H; ++i) {
    y[static_cast<std::size_t>(i)] = axis_cell(i, hh, nc, nc * nb);
    valid = valid && in(y[static_cast<std::size_t>(i)].pair.c0) &&
            in(y[static_cast<std::size_t>(i)].pair.c1);
  }
  // The Gaussian of the gradient field, over the patch of (W+2) by (H+2).
  const int pc = W + 2, pr = H + 2;
  const double sx = pc * 0.5;
  const double sy = pr * 0.5;
  row_share.resize(nh);
  for (int r = 1; r <= pr - 2; ++r) {
    double t = r + (-0.5 * pr);
    row_share[static_cast<std::size_t>(r - 1)] = ((t * t) / sy / sy) * 0.5;
  }
  col_share.resize(nw);
  for (int c = 1; c <= pc - 2; ++c) {
    double t = c + (-0.5 * pc);
    col_share[static_cast<std::size_t>(c - 1)] = ((t * t) / sx / sx) * 0.5;
  }
  weights.clear();
  if (with_weights) {
    weights.resize(nw * nh);
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) weights[static_cast<std::size_t>(i) * nw + j] = weight(i, j);
  }
  bool flagged = false;
  for (const AxisCell& a : x) flagged = flagged || a.skip || a.out;
  for (const AxisCell& a : y) flagged = flagged || a.skip || a.out;
  has_weights = with_weights;
  cells_valid = valid;
  plain = valid && !flagged;
  C = nc;
  K = nb;
  rows = h;
  cols = w;
}

std::vector<OrientationTap> orientation_taps(int W, int H) {
  std::vector<OrientationTap> taps;
  visit_orientation_taps(W, H, [&](int y, int x, double w) { taps.push_back({y, x, w}); });
  return taps;
}

double orientation_from_histogram(double* hist, tbx::MessageLog& log, const SiftConstants& kc) {
  average_weak_bins(hist, kOrientationBins);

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
    interpolate_orientation(hist[(mid + kOrientationBins - 1) % kOrientationBins], hist[mid],
                            hist[(mid + 1) % kOrientationBins], &offset, &peak_value, log);
  }
  return ((((mid + offset) + 0.5) * 2) * kc.pi) / kOrientationBins - kc.pi;
}

}  // namespace sift_kernels

void calculate_main_orientation(const double* magnitudes, const double* directions, int W, int H,
                                double* main_orientation, tbx::MessageLog& log,
                                const SiftConstants& kc) {
  double hist[kOrientationBins] = {0};
  sift_kernels::visit_orientation_taps(W, H, [&](int y, int x, double w) {
    const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * W + x;
    const int b = find_closest_rotation_bin(kOrientationBins, directions[i], kc);
    if (b < 0 || b >= kOrientationBins) return;
    hist[b] = w * magnitudes[i] + hist[b];
  });
  *main_orientation = sift_kernels::orientation_from_histogram(hist, log, kc);
}

void sift_kernels::describe_theta0(const double* patch, std::ptrdiff_t ld, int cols, int rows,
                                   const GeometryTables& g, double* descriptor, double cap,
                                   double magnitude_threshold, double angle_offset,
                                   tbx::MessageLog& log, const SiftConstants& kc) {
  const int W = cols - 2, H = rows - 2;
  const int L = g.C * g.C * g.K;
  for (int k = 0; k < L; ++k) descriptor[k] = 0;
  const bool leave_out_zero = zero_pixels_add_nothing(g.K, angle_offset);
  const double* weights = g.has_weights ? g.weights.data() : nullptr;
  if (g.plain && weights && leave_out_zero) {
    // The common case (no pixel skipped, clamped or with a cell outside the
    // grid), the steps of accumulate_theta0 written out for it.
    // Each row a stretch of pixels at a time, in two passes: the first works
    // out the magnitude, the direction and the bin pair of every pixel (steps
    // without side effects, independent from pixel to pixel, so the processor
    // overlaps their long chains of latency: square root, atan2, division);
    // the second makes the updates in pixel order, a refused angle ending the
    // call at its pixel as before.
    const int K = g.K;
    const int kStretch = 32;
    double mags[kStretch];
    BinPair bins[kStretch];
    AngleStatus status[kStretch];
    for (int i = 0; i < H; ++i) {
      const AxisCell& ys = g.y[static_cast<std::size_t>(i)];
      const double wy[2] = {ys.pair.w0, ys.pair.w1};
      double* row0 = descriptor + ys.o0;
      double* row1 = descriptor + ys.o1;
      const double* wrow = weights + static_cast<std::size_t>(i) * static_cast<std::size_t>(W);
      const int r = i + 1;
      for (int j0 = 0; j0 < W; j0 += kStretch) {
        const int n = W - j0 < kStretch ? W - j0 : kStretch;
        for (int u = 0; u < n; ++u) {
          const int j = j0 + u;
          const double* col = patch + static_cast<std::ptrdiff_t>(j + 1) * ld;
          const double dy = col[r - 1] - col[r + 1];
          const double dx = col[r + ld] - col[r - ld];
          const double mm = wrow[j] * std::sqrt(dy * dy + dx * dx);
          const double m = below_to_zero(mm, magnitude_threshold);
          mags[u] = m;
          // A magnitude of 0 comes from differences that are numbers: its
          // pixel adds nothing.
          if (m == 0) continue;
          const double d = (dy == 0 && dx == 0) ? 0.0 : std::atan2(dy, dx);
          status[u] = angle_bins(d, 0.0, angle_offset, K, kc, &bins[u]);
        }
        for (int u = 0; u < n; ++u) {
          const double m = mags[u];
          if (m == 0) continue;
          if (status[u] != kAngleOk) throw_angle_failure(status[u]);
          const BinPair& bp = bins[u];
          const AxisCell& xs = g.x[static_cast<std::size_t>(j0 + u)];
          if (static_cast<unsigned>(bp.b0) >= static_cast<unsigned>(K) ||
              static_cast<unsigned>(bp.b1) >= static_cast<unsigned>(K)) {
            add_checked(xs.pair, ys.pair, bp, m, g.C, K, descriptor, log);
            continue;
          }
          const double wx[2] = {xs.pair.w0, xs.pair.w1};
          add_pixel(wy, row0, row1, wx, xs.o0, xs.o1, bp.b0, bp.b1, bp.q0, bp.q1, m,
                    std::isfinite(m));
        }
      }
    }
    cap_and_normalize_fv(descriptor, L, cap, log);
    return;
  }
  double dy = 0, dx = 0;
  accumulate_theta0(
      g, W, H, descriptor, angle_offset, kc, log,
      [&](int i, int j, double* m, BinPair*) {
        const double* col = patch + static_cast<std::ptrdiff_t>(j + 1) * ld;
        const int r = i + 1;
        dy = col[r - 1] - col[r + 1];
        dx = col[r + ld] - col[r - ld];
        const double w =
            weights ? weights[static_cast<std::size_t>(i) * static_cast<std::size_t>(W) + j]
                    : g.weight(i, j);
        const double mm = w * std::sqrt(dy * dy + dx * dx);
        *m = mm < magnitude_threshold ? 0.0 : mm;
        // A magnitude of 0 comes from differences that are numbers.
        return (*m == 0 && leave_out_zero) ? kPixelNothing : kPixelAngle;
      },
      [&](int, int) { return (dy == 0 && dx == 0) ? 0.0 : std::atan2(dy, dx); });
  cap_and_normalize_fv(descriptor, L, cap, log);
}

namespace {

// The tables of the last patch geometry described, shared read-only by the
// threads that describe patches of that size; a patch of another size puts its
// own in their place. Interiors above this many pixels are described without a
// weight table (one exponential per pixel), so what stays held between calls is
// small. (Module-level, not thread-local: a thread-local object with a
// destructor would keep the module from being unloaded.)
const std::size_t kMaxTabulatedPixels = std::size_t(1) << 18;

std::mutex g_tables_mutex;
std::shared_ptr<const sift_kernels::GeometryTables> g_tables;

std::shared_ptr<const sift_kernels::GeometryTables> tables_for(int W, int H, int C, int K) {
  {
    std::lock_guard<std::mutex> lock(g_tables_mutex);
    if (g_tables && g_tables->matches(W, H, C, K, true)) return g_tables;
  }
  auto built = std::make_shared<sift_kernels::GeometryTables>();
  built->build(W, H, C, K, true);
  std::shared_ptr<const sift_kernels::GeometryTables> shared = std::move(built);
  std::lock_guard<std::mutex> lock(g_tables_mutex);
  g_tables = shared;
  return shared;
}

}  // namespace

void describe_patch(const double* image, int cols, int rows, int num_cells, int num_bins,
                    double* descriptor, double cap, double magnitude_threshold,
                    double angle_offset, tbx::MessageLog& log, const SiftConstants& kc) {
  const int W = cols - 2, H = rows - 2;
  const std::size_t pixels =
      (W > 0 && H > 0) ? static_cast<std::size_t>(W) * static_cast<std::size_t>(H) : 0;
  if (pixels <= kMaxTabulatedPixels) {
    const std::shared_ptr<const sift_kernels::GeometryTables> g =
        tables_for(W, H, num_cells, num_bins);
    sift_kernels::describe_theta0(image, rows, cols, rows, *g, descriptor, cap,
                                  magnitude_threshold, angle_offset, log, kc);
  } else {
    sift_kernels::GeometryTables g;
    g.build(W, H, num_cells, num_bins, false);
    sift_kernels::describe_theta0(image, rows, cols, rows, g, descriptor, cap,
                                  magnitude_threshold, angle_offset, log, kc);
  }
}

void build_sift_descriptor(const double* image, int cols, int rows, double* main_orientation,
                           int num_cells, int num_bins, double* descriptor, double cap,
                           double magnitude_threshold, double angle_offset, tbx::MessageLog& log,
                           const SiftConstants& kc) {
  if (!main_orientation) {
    describe_patch(image, cols, rows, num_cells, num_bins, descriptor, cap, magnitude_threshold,
                   angle_offset, log, kc);
    return;
  }
  const int W = cols - 2, H = rows - 2;
  const std::size_t n =
      (W > 0 && H > 0) ? static_cast<std::size_t>(W) * static_cast<std::size_t>(H) : 0;
  std::vector<double> magnitudes(n), directions(n);
  generate_magnitudes_and_directions(image, cols, rows, magnitudes.data(), directions.data(),
                                     magnitude_threshold);
  calculate_main_orientation(magnitudes.data(), directions.data(), W, H, main_orientation, log,
                             kc);
  generate_descriptor(magnitudes.data(), directions.data(), W, H, num_cells, num_bins,
                      *main_orientation, descriptor, cap, angle_offset, log, kc);
}
