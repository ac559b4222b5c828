#include "sift_func.h"

#include <atomic>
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
// 256-bit lanes for the rotated histogram and the bin pairs at orientation 0,
// chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SIFT_VECTOR_LANES 1
#include <immintrin.h>
#else
#define SIFT_VECTOR_LANES 0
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
    sift_kernels::accumulate_rotated_planes(W, H, C, K, theta, descriptor, angle_offset, kc, log,
                                            {magnitudes, W}, directions, W, false);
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

namespace sift_kernels {
namespace {

// The bin pairs of a stretch of pixels at orientation 0, one array per field.
struct Theta0Bins {
  int* b0;
  int* b1;
  double* q0;
  double* q1;
  AngleStatus* status;
};

// Pixel u's bin pair by angle_bins.
inline void theta0_bin(const Theta0Bins& out, const double* d, int u, int K, double angle_offset,
                       const SiftConstants& kc) {
  BinPair bp;
  out.status[u] = angle_bins(d[u], 0.0, angle_offset, K, kc, &bp);
  if (out.status[u] != kAngleOk) return;
  out.b0[u] = bp.b0;
  out.b1[u] = bp.b1;
  out.q0[u] = bp.q0;
  out.q1[u] = bp.q1;
}

#if SIFT_VECTOR_LANES
__attribute__((target("avx2"))) void theta0_bins_lanes(const Theta0Bins& out, const double* d,
                                                       int n, int K, double angle_offset,
                                                       const SiftConstants& kc);
#endif

}  // namespace
}  // namespace sift_kernels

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
    // Each row a stretch of pixels at a time, in passes: the first three work
    // out the magnitude, the direction and the bin pair of every pixel (steps
    // without side effects, independent from pixel to pixel, each in a loop of
    // its own, so that the processor overlaps their long chains of latency,
    // the square roots, the divisions, and does not wait for each atan2 in
    // turn); the last makes the updates in pixel order, a refused angle ending
    // the call at its pixel as before.
    const int K = g.K;
    const int kStretch = 32;
    double mags[kStretch], dys[kStretch], dxs[kStretch];
    // Per kept pixel, in order: direction and bin pair (three more for the
    // last lanes).
    double dirs[kStretch + 3], q0s[kStretch + 3], q1s[kStretch + 3];
    int kept[kStretch], b0s[kStretch + 3], b1s[kStretch + 3];
    AngleStatus status[kStretch + 3];
    const Theta0Bins bins{b0s, b1s, q0s, q1s, status};
    const bool lanes = vector_lanes();
    (void)lanes;
    for (int i = 0; i < H; ++i) {
      const AxisCell& ys = g.y[static_cast<std::size_t>(i)];
      const double wy[2] = {ys.pair.w0, ys.pair.w1};
      double* row0 = descriptor + ys.o0;
      double* row1 = descriptor + ys.o1;
      const double* wrow = weights + static_cast<std::size_t>(i) * static_cast<std::size_t>(W);
      const int r = i + 1;
      for (int j0 = 0; j0 < W; j0 += kStretch) {
        const int n = W - j0 < kStretch ? W - j0 : kStretch;
        int nk = 0;
        for (int u = 0; u < n; ++u) {
          const int j = j0 + u;
          const double* col = patch + static_cast<std::ptrdiff_t>(j + 1) * ld;
          const double dy = col[r - 1] - col[r + 1];
          const double dx = col[r + ld] - col[r - ld];
          const double mm = wrow[j] * std::sqrt(dy * dy + dx * dx);
          const double m = below_to_zero(mm, magnitude_threshold);
          mags[u] = m;
          dys[u] = dy;
          dxs[u] = dx;
          // A magnitude of 0 comes from differences that are numbers: its
          // pixel adds nothing.
          kept[nk] = u;
          nk += m != 0;
        }
        for (int k = 0; k < nk; ++k) {
          const int u = kept[k];
          const double dy = dys[u], dx = dxs[u];
          dirs[k] = (dy == 0 && dx == 0) ? 0.0 : std::atan2(dy, dx);
        }
#if SIFT_VECTOR_LANES
        if (lanes) {
          for (int k = nk; k < nk + 3; ++k) dirs[k] = 0;
          theta0_bins_lanes(bins, dirs, nk, K, angle_offset, kc);
        } else
#endif
        {
          for (int k = 0; k < nk; ++k) theta0_bin(bins, dirs, k, K, angle_offset, kc);
        }
        for (int k = 0; k < nk; ++k) {
          const int u = kept[k];
          const double m = mags[u];
          if (status[k] != kAngleOk) throw_angle_failure(status[k]);
          const BinPair bp{b0s[k], b1s[k], q0s[k], q1s[k]};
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

// ---------------------------------------------------------------------------
// The rotated histogram of two planes, in chunks of pixels gathered in order:
// first the preparation of every pixel of a chunk (cell pairs, bin pair, the
// eight products, which updates apply), four pixels at a time in 256-bit lanes,
// then the updates in pixel order. One pixel's preparation is a long chain of
// dependent steps (a division among them) and takes about a hundred scalar
// instructions, so the processor overlaps only about two pixels; four lanes
// carry four chains at once. Each lane performs the operations of
// accumulate_rotated for its pixel in the same order (sums, products and
// quotients round the same in a lane as in a scalar register, and nothing is
// contracted into fused products, see the build flags), so every value is the
// same bit for bit.

namespace sift_kernels {
namespace {

std::atomic<int> lanes_choice{-1};  // -1: as the processor allows

bool processor_has_lanes() {
#if SIFT_VECTOR_LANES
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// A chunk of pixels, prepared: per pixel the offsets of its four cells (cell
// row times C*K plus cell column times K, in the order c00, c01, c10, c11), its
// two bins, the products ((wx * wy) * q) * m of its eight updates (cells in
// that order, bins inner) and flags: 1 the second cell column adds nothing, 2
// the second cell row adds nothing, 4 the pixel adds nothing (magnitude 0 and
// finite weights: every product is +0).
struct PreparedChunk {
  int* offsets[4];
  int* bins[2];
  int* flags;
  double* products[8];
};

// Pixels gathered for the lanes: rotated position, magnitude, direction.
const int kChunk = 256;
struct Chunk {
  double ux[kChunk + 3], uy[kChunk + 3], m[kChunk + 3], d[kChunk + 3];
};

struct RowConstants {
  double hw, hh;
  int C, K;
  double theta, angle_offset;
  bool all_finite;
  const SiftConstants* kc;
  // A pixel of magnitude 0 with a direction that is a number passes the
  // alignment into valid bins (see accumulate_rotated) and adds nothing.
  bool zero_adds_nothing;
};

// One pixel prepared as accumulate_rotated does it; the alignment status.
inline AngleStatus prepare_pixel(const RowConstants& rc, double ux, double uy, double m,
                                 double d, const PreparedChunk& out, int k) {
  const int C = rc.C, K = rc.K;
  BinPair bp;
  const AngleStatus s = angle_bins(d, rc.theta, rc.angle_offset, K, *rc.kc, &bp);
  if (s != kAngleOk) return s;
  const CellPair xs = cell_pair(cell_coordinate(ux, rc.hw, C), C);
  const CellPair ys = cell_pair(cell_coordinate(uy, rc.hh, C), C);
  const int y0 = ys.c0 * C * K, y1 = ys.c1 * C * K, x0 = xs.c0 * K, x1 = xs.c1 * K;
  out.offsets[0][k] = y0 + x0;
  out.offsets[1][k] = y0 + x1;
  out.offsets[2][k] = y1 + x0;
  out.offsets[3][k] = y1 + x1;
  out.bins[0][k] = bp.b0;
  out.bins[1][k] = bp.b1;
  const double wy[2] = {ys.w0, ys.w1};
  const double wx[2] = {xs.w0, xs.w1};
  const double q[2] = {bp.q0, bp.q1};
  for (int u = 0; u < 2; ++u)
    for (int v = 0; v < 2; ++v) {
      const double wxy = wx[v] * wy[u];
      for (int w = 0; w < 2; ++w) out.products[4 * u + 2 * v + w][k] = (wxy * q[w]) * m;
    }
  const bool skip_zero = rc.all_finite || std::isfinite(m);
  out.flags[k] = (skip_zero && wx[1] == 0 ? 1 : 0) | (skip_zero && wy[1] == 0 ? 2 : 0) |
                 (m == 0 ? 4 : 0);
  return kAngleOk;
}

#if SIFT_VECTOR_LANES
#define SIFT_LANES __attribute__((target("avx2")))
#define SIFT_LANES_INLINE __attribute__((target("avx2"), always_inline)) inline

// The constants of a call, in every lane.
struct Lanes {
  __m256d zero, one, two, four, half, pi, two_pi, K, C, last, CK, theta, offset;
  __m256d hw, hh, x_span, y_span, abs_mask, infinity;
};

SIFT_LANES_INLINE Lanes make_lanes(const RowConstants& rc) {
  Lanes L;
  L.zero = _mm256_setzero_pd();
  L.one = _mm256_set1_pd(1.0);
  L.two = _mm256_set1_pd(2.0);
  L.four = _mm256_set1_pd(4.0);
  L.half = _mm256_set1_pd(0.5);
  L.pi = _mm256_set1_pd(rc.kc->pi);
  L.two_pi = _mm256_set1_pd(rc.kc->two_pi);
  L.K = _mm256_set1_pd(rc.K);
  L.C = _mm256_set1_pd(rc.C);
  L.last = _mm256_set1_pd(rc.C - 1);
  L.CK = _mm256_set1_pd(static_cast<double>(rc.C) * rc.K);
  L.theta = _mm256_set1_pd(rc.theta);
  L.offset = _mm256_set1_pd(rc.angle_offset);
  L.hw = _mm256_set1_pd(rc.hw);
  L.hh = _mm256_set1_pd(rc.hh);
  L.x_span = _mm256_set1_pd((rc.hw + rc.hw) - 1);
  L.y_span = _mm256_set1_pd((rc.hh + rc.hh) - 1);
  L.abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  L.infinity = _mm256_set1_pd(HUGE_VAL);
  return L;
}

// The cell coordinates of four rotated positions, as cell_coordinate gives
// each (span: half + half - 1, for an axis whose half exceeds 0.5).
SIFT_LANES_INLINE __m256d cell_coordinates(const Lanes& L, __m256d half, __m256d span, __m256d u) {
  return _mm256_sub_pd(
      _mm256_div_pd(_mm256_mul_pd(L.C, _mm256_sub_pd(_mm256_add_pd(half, u), L.half)), span),
      L.half);
}

// The cell pairs of four coordinates, as cell_pair gives each.
SIFT_LANES_INLINE void cell_pairs(const Lanes& L, __m256d coord, __m256d* c0, __m256d* c1,
                                  __m256d* w0, __m256d* w1) {
  const __m256d low = _mm256_cmp_pd(coord, L.zero, _CMP_NGE_UQ);  // below 0 or not a number
  const __m256d high = _mm256_cmp_pd(coord, L.last, _CMP_GE_OQ);
  const __m256d edge = _mm256_or_pd(low, high);
  const __m256d t = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(_mm256_andnot_pd(edge, coord)));
  const __m256d w = _mm256_sub_pd(L.one, _mm256_sub_pd(coord, t));
  *w0 = _mm256_blendv_pd(w, L.one, edge);
  *w1 = _mm256_andnot_pd(edge, _mm256_sub_pd(L.one, w));
  *c0 = _mm256_blendv_pd(t, L.last, high);  // t is 0 at the low edge
  // With C = 1 every coordinate is at an edge.
  *c1 = _mm256_andnot_pd(edge, _mm256_add_pd(t, L.one));
}

SIFT_LANES_INLINE void store_ints(int* to, __m256d exact_integers) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_cvttpd_epi32(exact_integers));
}

// The bin coordinates of four directions, with the steps of angle_bins: one
// turn up or down, the half turn with modulo_pi. False when a lane would need
// the wrap loops, fails the alignment or lies past K (those pixels go the
// scalar way).
SIFT_LANES_INLINE bool bin_coordinates(const Lanes& L, bool modulo_pi, __m256d d, __m256d* out) {
  __m256d a = _mm256_add_pd(_mm256_sub_pd(d, L.theta), L.offset);
  a = _mm256_blendv_pd(a, _mm256_add_pd(a, L.two_pi), _mm256_cmp_pd(a, L.zero, _CMP_LE_OQ));
  __m256d irregular = _mm256_cmp_pd(a, L.zero, _CMP_LE_OQ);
  a = _mm256_blendv_pd(a, _mm256_sub_pd(a, L.two_pi), _mm256_cmp_pd(a, L.two_pi, _CMP_GE_OQ));
  irregular = _mm256_or_pd(irregular, _mm256_cmp_pd(a, L.two_pi, _CMP_NLT_UQ));
  __m256d bc;
  if (modulo_pi) {
    a = _mm256_blendv_pd(a, _mm256_sub_pd(a, L.pi), _mm256_cmp_pd(a, L.pi, _CMP_GE_OQ));
    irregular = _mm256_or_pd(irregular, _mm256_cmp_pd(a, L.zero, _CMP_LT_OQ));
    irregular = _mm256_or_pd(irregular, _mm256_cmp_pd(a, L.pi, _CMP_NLT_UQ));
    bc = _mm256_div_pd(_mm256_mul_pd(L.K, a), L.pi);
  } else {
    irregular = _mm256_or_pd(irregular, _mm256_cmp_pd(a, L.zero, _CMP_LT_OQ));
    bc = _mm256_div_pd(_mm256_mul_pd(L.K, a), L.two_pi);
  }
  irregular = _mm256_or_pd(irregular, _mm256_cmp_pd(bc, L.K, _CMP_GT_OQ));
  *out = bc;
  return _mm256_movemask_pd(irregular) == 0;
}

// The two bins and their weights of four bin coordinates in [0, K]: the
// integer part is a bin, or K for bin 0.
SIFT_LANES_INLINE void split_bins(const Lanes& L, __m256d bc, __m256d* b0, __m256d* b1,
                                  __m256d* q0, __m256d* q1) {
  const __m256d t = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(bc));
  *q0 = _mm256_sub_pd(L.one, _mm256_sub_pd(bc, t));
  *q1 = _mm256_sub_pd(L.one, *q0);
  *b0 = _mm256_andnot_pd(_mm256_cmp_pd(t, L.K, _CMP_EQ_OQ), t);
  const __m256d n1 = _mm256_add_pd(*b0, L.one);
  *b1 = _mm256_andnot_pd(_mm256_cmp_pd(n1, L.K, _CMP_EQ_OQ), n1);
}

// Pixels k .. k+3 of a chunk; false when the angle of a lane needs the wrap
// loops or fails the alignment (those pixels are then prepared one at a time).
SIFT_LANES_INLINE bool prepare_four(const Lanes& L, bool modulo_pi, bool all_finite,
                                    bool x_cells, bool y_cells, const Chunk& ch,
                                    const PreparedChunk& out, int k) {
  const __m256d mv = _mm256_loadu_pd(ch.m + k);
  __m256d bc;
  if (!bin_coordinates(L, modulo_pi, _mm256_loadu_pd(ch.d + k), &bc)) return false;
  __m256d b0, b1, q0, q1;
  split_bins(L, bc, &b0, &b1, &q0, &q1);
  store_ints(out.bins[0] + k, b0);
  store_ints(out.bins[1] + k, b1);

  // The cell pairs of both axes.
  const __m256d cx =
      x_cells ? cell_coordinates(L, L.hw, L.x_span, _mm256_loadu_pd(ch.ux + k)) : L.zero;
  const __m256d cy =
      y_cells ? cell_coordinates(L, L.hh, L.y_span, _mm256_loadu_pd(ch.uy + k)) : L.zero;
  __m256d xc0, xc1, wx0, wx1, yc0, yc1, wy0, wy1;
  cell_pairs(L, cx, &xc0, &xc1, &wx0, &wx1);
  cell_pairs(L, cy, &yc0, &yc1, &wy0, &wy1);
  const __m256d y0 = _mm256_mul_pd(yc0, L.CK), y1 = _mm256_mul_pd(yc1, L.CK);
  const __m256d x0 = _mm256_mul_pd(xc0, L.K), x1 = _mm256_mul_pd(xc1, L.K);
  store_ints(out.offsets[0] + k, _mm256_add_pd(y0, x0));
  store_ints(out.offsets[1] + k, _mm256_add_pd(y0, x1));
  store_ints(out.offsets[2] + k, _mm256_add_pd(y1, x0));
  store_ints(out.offsets[3] + k, _mm256_add_pd(y1, x1));

  // The products, and which updates apply.
  const __m256d w00 = _mm256_mul_pd(wx0, wy0), w01 = _mm256_mul_pd(wx1, wy0);
  const __m256d w10 = _mm256_mul_pd(wx0, wy1), w11 = _mm256_mul_pd(wx1, wy1);
  _mm256_storeu_pd(out.products[0] + k, _mm256_mul_pd(_mm256_mul_pd(w00, q0), mv));
  _mm256_storeu_pd(out.products[1] + k, _mm256_mul_pd(_mm256_mul_pd(w00, q1), mv));
  _mm256_storeu_pd(out.products[2] + k, _mm256_mul_pd(_mm256_mul_pd(w01, q0), mv));
  _mm256_storeu_pd(out.products[3] + k, _mm256_mul_pd(_mm256_mul_pd(w01, q1), mv));
  _mm256_storeu_pd(out.products[4] + k, _mm256_mul_pd(_mm256_mul_pd(w10, q0), mv));
  _mm256_storeu_pd(out.products[5] + k, _mm256_mul_pd(_mm256_mul_pd(w10, q1), mv));
  _mm256_storeu_pd(out.products[6] + k, _mm256_mul_pd(_mm256_mul_pd(w11, q0), mv));
  _mm256_storeu_pd(out.products[7] + k, _mm256_mul_pd(_mm256_mul_pd(w11, q1), mv));
  const __m256d finite =
      all_finite ? _mm256_cmp_pd(L.zero, L.zero, _CMP_EQ_OQ)
                 : _mm256_cmp_pd(_mm256_and_pd(mv, L.abs_mask), L.infinity, _CMP_LT_OQ);
  const __m256d column = _mm256_and_pd(finite, _mm256_cmp_pd(wx1, L.zero, _CMP_EQ_OQ));
  const __m256d row = _mm256_and_pd(finite, _mm256_cmp_pd(wy1, L.zero, _CMP_EQ_OQ));
  const __m256d nothing = _mm256_cmp_pd(mv, L.zero, _CMP_EQ_OQ);
  store_ints(out.flags + k,
             _mm256_add_pd(_mm256_add_pd(_mm256_and_pd(column, L.one), _mm256_and_pd(row, L.two)),
                           _mm256_and_pd(nothing, L.four)));
  return true;
}

// The bin pairs of n directions at orientation 0, four at a time, each as
// angle_bins gives it; d holds three harmless values after the n, the arrays
// room for three more.
SIFT_LANES void theta0_bins_lanes(const Theta0Bins& out, const double* d, int n, int K,
                                  double angle_offset, const SiftConstants& kc) {
  const RowConstants rc{0, 0, 1, K, 0.0, angle_offset, true, &kc, false};
  const Lanes L = make_lanes(rc);
  const bool modulo_pi = kc.modulo_pi != 0;
  for (int k = 0; k < n; k += 4) {
    __m256d bc;
    if (!bin_coordinates(L, modulo_pi, _mm256_loadu_pd(d + k), &bc)) {
      const int end = k + 4 < n ? k + 4 : n;
      for (int u = k; u < end; ++u) theta0_bin(out, d, u, K, angle_offset, kc);
      continue;
    }
    __m256d b0, b1, q0, q1;
    split_bins(L, bc, &b0, &b1, &q0, &q1);
    store_ints(out.b0 + k, b0);
    store_ints(out.b1 + k, b1);
    _mm256_storeu_pd(out.q0 + k, q0);
    _mm256_storeu_pd(out.q1 + k, q1);
    for (int u = k; u < k + 4; ++u) out.status[u] = kAngleOk;
  }
  _mm256_zeroupper();
}

// Prepares the n pixels of the chunk into out and adds them in order; after
// a pixel whose angle fails, only the pixels before it are added and its
// status is returned.
SIFT_LANES_INLINE AngleStatus add_chunk(const Lanes& L, const RowConstants& rc, Chunk& ch, int n,
                                        const PreparedChunk& out, double* descriptor) {
  const bool modulo_pi = rc.kc->modulo_pi != 0;
  const bool x_cells = rc.hw > 0.5, y_cells = rc.hh > 0.5;
  // Harmless values after the end, for the last lanes.
  for (int k = n; k < n + 3; ++k) ch.ux[k] = ch.uy[k] = ch.m[k] = ch.d[k] = 0;
  AngleStatus failure = kAngleOk;
  int ready = 0;
  while (ready < n) {
    if (prepare_four(L, modulo_pi, rc.all_finite, x_cells, y_cells, ch, out, ready)) {
      ready += 4;
      continue;
    }
    const int end = ready + 4 < n ? ready + 4 : n;
    for (; ready < end; ++ready) {
      failure = prepare_pixel(rc, ch.ux[ready], ch.uy[ready], ch.m[ready], ch.d[ready], out, ready);
      if (failure != kAngleOk) break;
    }
    if (failure != kAngleOk) break;
  }
  if (ready > n) ready = n;
  const int* const o00 = out.offsets[0];
  const int* const o01 = out.offsets[1];
  const int* const o10 = out.offsets[2];
  const int* const o11 = out.offsets[3];
  const int* const bins0 = out.bins[0];
  const int* const bins1 = out.bins[1];
  const int* const flags = out.flags;
  const double* const p0 = out.products[0];
  const double* const p1 = out.products[1];
  const double* const p2 = out.products[2];
  const double* const p3 = out.products[3];
  const double* const p4 = out.products[4];
  const double* const p5 = out.products[5];
  const double* const p6 = out.products[6];
  const double* const p7 = out.products[7];
  for (int k = 0; k < ready; ++k) {
    const int f = flags[k];
    if (f & 4) continue;
    const int b0 = bins0[k], b1 = bins1[k];
    double* c = descriptor + o00[k];
    c[b0] = p0[k] + c[b0];
    c[b1] = p1[k] + c[b1];
    if (!(f & 1)) {
      c = descriptor + o01[k];
      c[b0] = p2[k] + c[b0];
      c[b1] = p3[k] + c[b1];
    }
    if (!(f & 2)) {
      c = descriptor + o10[k];
      c[b0] = p4[k] + c[b0];
      c[b1] = p5[k] + c[b1];
      if (!(f & 1)) {
        c = descriptor + o11[k];
        c[b0] = p6[k] + c[b0];
        c[b1] = p7[k] + c[b1];
      }
    }
  }
  return failure;
}

// For each set of kept lanes (bit l: lane l of four doubles), the 32-bit
// elements that bring the kept lanes to the front in order, and their count.
alignas(32) const int kKeptFirst[16][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0}, {2, 3, 0, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 0, 0, 0, 0}, {4, 5, 0, 0, 0, 0, 0, 0}, {0, 1, 4, 5, 0, 0, 0, 0},
    {2, 3, 4, 5, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 0, 0}, {6, 7, 0, 0, 0, 0, 0, 0},
    {0, 1, 6, 7, 0, 0, 0, 0}, {2, 3, 6, 7, 0, 0, 0, 0}, {0, 1, 2, 3, 6, 7, 0, 0},
    {4, 5, 6, 7, 0, 0, 0, 0}, {0, 1, 4, 5, 6, 7, 0, 0}, {2, 3, 4, 5, 6, 7, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7}};
const int kKeptCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// The four lanes of v in the given order, stored at to.
SIFT_LANES_INLINE void store_kept(double* to, __m256d v, __m256i order) {
  _mm256_storeu_pd(to, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), order)));
}

// The rows of accumulate_rotated_planes: the pixels inside the rotated limits
// that may add something, gathered in order into chunks, each prepared and
// added before the next. Returns the status of the pixel whose angle failed.
SIFT_LANES AngleStatus rotated_rows(const RowConstants& rc, int W, int H, double st, double ct,
                                    const double* cpx, const double* cpy,
                                    const MagnitudePlane& mag, const double* dir,
                                    std::ptrdiff_t dir_stride, Chunk& ch, const PreparedChunk& out,
                                    double* descriptor) {
  const Lanes L = make_lanes(rc);
  const double hw = rc.hw, hh = rc.hh;
  const __m256d threshold = _mm256_set1_pd(mag.threshold);
  AngleStatus failure = kAngleOk;
  int n = 0;
  for (int i = 0; i < H && failure == kAngleOk; ++i) {
    const double py = (i - hh) + 0.5;
    const double py_st = py * st, py_ct = py * ct;
    // ux and uy are monotone along the row (see accumulate_rotated), so the
    // columns inside the rotated limits form one run, found from its ends;
    // inside it no coordinate needs clamping and every index is valid.
    auto outside = [&](int j) {
      const double ux = cpx[j] - py_st, uy = cpy[j] + py_ct;
      return (0.5 - hw) > ux || ux > (hw - 0.5) || (0.5 - hh) > uy || uy > (hh - 0.5);
    };
    int j0 = 0, j1 = W - 1;
    while (j0 <= j1 && outside(j0)) ++j0;
    while (j1 >= j0 && outside(j1)) --j1;
    const double* const lrow = mag.length + i * mag.length_stride;
    const double* const wrow = mag.weights ? mag.weights + i * mag.weight_stride : nullptr;
    const double* const drow = dir + i * dir_stride;
    // Four columns at a time: the kept lanes moved to the front and stored
    // together.
    const __m256d vst = _mm256_set1_pd(py_st), vct = _mm256_set1_pd(py_ct);
    int j = j0;
    for (; j + 3 <= j1; j += 4) {
      if (n > kChunk - 4) {
        failure = add_chunk(L, rc, ch, n, out, descriptor);
        n = 0;
        if (failure != kAngleOk) break;
      }
      const __m256d ux = _mm256_sub_pd(_mm256_loadu_pd(cpx + j), vst);
      const __m256d uy = _mm256_add_pd(_mm256_loadu_pd(cpy + j), vct);
      __m256d m = _mm256_loadu_pd(lrow + j);
      if (wrow) {
        m = _mm256_mul_pd(_mm256_loadu_pd(wrow + j), m);
        m = _mm256_andnot_pd(_mm256_cmp_pd(m, threshold, _CMP_LT_OQ), m);
      }
      const __m256d d = _mm256_loadu_pd(drow + j);
      int keep = 15;
      if (rc.zero_adds_nothing) {
        __m256d quiet = _mm256_cmp_pd(m, L.zero, _CMP_EQ_OQ);
        if (!rc.all_finite) quiet = _mm256_and_pd(quiet, _mm256_cmp_pd(d, d, _CMP_ORD_Q));
        keep = ~_mm256_movemask_pd(quiet) & 15;
      }
      const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeptFirst[keep]));
      store_kept(ch.ux + n, ux, order);
      store_kept(ch.uy + n, uy, order);
      store_kept(ch.m + n, m, order);
      store_kept(ch.d + n, d, order);
      n += kKeptCount[keep];
    }
    for (; j <= j1 && failure == kAngleOk; ++j) {
      if (n == kChunk) {
        failure = add_chunk(L, rc, ch, n, out, descriptor);
        n = 0;
        if (failure != kAngleOk) break;
      }
      const double m = wrow ? below_to_zero(wrow[j] * lrow[j], mag.threshold) : lrow[j];
      const double d = drow[j];
      ch.ux[n] = cpx[j] - py_st;
      ch.uy[n] = cpy[j] + py_ct;
      ch.m[n] = m;
      ch.d[n] = d;
      // A pixel of magnitude 0 that passes the alignment adds nothing: left
      // out here, without a branch.
      n += !(rc.zero_adds_nothing && m == 0 && (rc.all_finite || !std::isnan(d)));
    }
  }
  if (failure == kAngleOk && n > 0) failure = add_chunk(L, rc, ch, n, out, descriptor);
  // The code around is built for the older encoding, whose instructions are
  // slowed down while the upper halves of the vector registers hold values.
  _mm256_zeroupper();
  return failure;
}
#endif

}  // namespace

bool vector_lanes(int choice) {
  static const bool available = processor_has_lanes();
  if (choice >= 0) lanes_choice.store(choice && available ? 1 : 0, std::memory_order_relaxed);
  const int c = lanes_choice.load(std::memory_order_relaxed);
  return c < 0 ? available : c == 1;
}

void accumulate_rotated_planes(int W, int H, int C, int K, double theta, double* descriptor,
                               double angle_offset, const SiftConstants& kc, tbx::MessageLog& log,
                               const MagnitudePlane& mag, const double* dir,
                               std::ptrdiff_t dir_stride, bool all_finite) {
  auto m_at = [&](int i, int j) { return mag.at(i, j); };
  auto d_at = [&](int i, int j) { return dir[i * dir_stride + j]; };
  if (!(C >= 1 && K >= 1 && std::isfinite(theta)) || W < 1 || H < 1 || !vector_lanes()) {
    accumulate_rotated(W, H, C, K, theta, descriptor, angle_offset, kc, log, m_at, d_at,
                       all_finite);
    return;
  }
#if SIFT_VECTOR_LANES
  const double hw = W * 0.5;
  const double hh = H * 0.5;
  const double st = std::sin(theta);
  const double ct = std::cos(theta);
  const RowConstants rc{hw,         hh,  C,
                        K,          theta, angle_offset,
                        all_finite, &kc,   std::fabs(theta) <= 1e6 &&
                                               zero_pixels_add_nothing(K, angle_offset)};

  // The column products of the rotation, the gathered pixels and their
  // preparation.
  std::vector<double> heap_columns;
  double local_columns[2 * 256];
  if (W > 256) heap_columns.resize(2 * static_cast<std::size_t>(W));
  double* const cpx = W > 256 ? heap_columns.data() : local_columns;
  double* const cpy = cpx + W;
  for (int j = 0; j < W; ++j) {
    const double px = (j - hw) + 0.5;
    cpx[j] = px * ct;
    cpy[j] = px * st;
  }
  Chunk ch;
  double products[8 * (kChunk + 3)];
  int ints[7 * (kChunk + 3)];
  PreparedChunk out;
  for (int p = 0; p < 8; ++p) out.products[p] = products + p * (kChunk + 3);
  for (int p = 0; p < 4; ++p) out.offsets[p] = ints + p * (kChunk + 3);
  out.bins[0] = ints + 4 * (kChunk + 3);
  out.bins[1] = ints + 5 * (kChunk + 3);
  out.flags = ints + 6 * (kChunk + 3);
  const AngleStatus failure =
      rotated_rows(rc, W, H, st, ct, cpx, cpy, mag, dir, dir_stride, ch, out, descriptor);
  if (failure != kAngleOk) throw_angle_failure(failure);
#endif
}

}  // namespace sift_kernels
