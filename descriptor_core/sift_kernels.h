// Building blocks of the descriptor core shared by its entry points: the
// per-pixel steps of the histogram (cell pair, bin pair, the eight updates),
// the tables of one patch geometry at orientation 0, and the accumulation
// loops. Every step is written once here, so the straightforward entry points
// and the fast ones (tabulated weights, gradient planes shared by the windows
// of an image) perform the same operations in the same order.
#ifndef TOOLBOX_DESCRIPTOR_CORE_SIFT_KERNELS_H
#define TOOLBOX_DESCRIPTOR_CORE_SIFT_KERNELS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sift_func.h"
#include "toolbox_error.h"

namespace sift_kernels {

const int kOrientationBins = 36;
const char* const kNumericalWarning = "Numerical problems when converting to desc. dimension";

// A cell coordinate becomes a pair of cells with linear weights.
struct CellPair {
  int c0, c1;
  double w0, w1;
};

inline CellPair cell_pair(double coord, int C) {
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

// The cell coordinate of a rotated position u along an axis of half-length
// half (the interior's width or height times 0.5), before clamping.
inline double cell_coordinate(double u, double half, int C) {
  return half > 0.5 ? C * ((half + u) - 0.5) / ((half + half) - 1) - 0.5 : 0.0;
}

// The two orientation bins of one gradient direction d relative to theta.
struct BinPair {
  int b0, b1;
  double q0, q1;
};

enum AngleStatus { kAngleOk = 0, kAlignmentFailed = 1, kAlignmentPiFailed = 2 };

// Wraps (d - theta) + angle_offset into one turn (a half turn with modulo_pi)
// and splits it between two of the K bins. The remainders by K are taken only
// when the value is not already in [0, K), which gives the same bins.
// x where c holds, y otherwise, without a branch: the direction of a pixel
// decides these, so a branch would be mispredicted about every other pixel.
inline double select(bool c, double x, double y) {
  std::uint64_t bx, by;
  std::memcpy(&bx, &x, sizeof bx);
  std::memcpy(&by, &y, sizeof by);
  const std::uint64_t mask = 0 - static_cast<std::uint64_t>(c);
  const std::uint64_t r = (bx & mask) | (by & ~mask);
  double out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

// m < threshold ? 0.0 : m without a branch (a not-a-number m stays): with
// SSE2 a compare mask and an and-not, two instructions.
inline double below_to_zero(double m, double threshold) {
#if defined(__SSE2__)
  const __m128d v = _mm_set_sd(m);
  return _mm_cvtsd_f64(_mm_andnot_pd(_mm_cmplt_sd(v, _mm_set_sd(threshold)), v));
#else
  return select(m < threshold, 0.0, m);
#endif
}

// a <= bound ? x : a and a >= bound ? x : a without a branch (false for a
// not-a-number a): with SSE2 a compare mask and three logical operations.
inline double replace_if_at_most(double a, double bound, double x) {
#if defined(__SSE2__)
  const __m128d v = _mm_set_sd(a);
  const __m128d mask = _mm_cmple_sd(v, _mm_set_sd(bound));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, _mm_set_sd(x)), _mm_andnot_pd(mask, v)));
#else
  return select(a <= bound, x, a);
#endif
}
inline double replace_if_at_least(double a, double bound, double x) {
#if defined(__SSE2__)
  const __m128d v = _mm_set_sd(a);
  const __m128d mask = _mm_cmpge_sd(v, _mm_set_sd(bound));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, _mm_set_sd(x)), _mm_andnot_pd(mask, v)));
#else
  return select(a >= bound, x, a);
#endif
}

inline AngleStatus angle_bins(double d, double theta, double angle_offset, int K,
                              const SiftConstants& kc, BinPair* out) {
  const double kPi = kc.pi, kTwoPi = kc.two_pi;
  double a = (d - theta) + angle_offset;
  // One turn up or down, then the loops for what is left (only with offsets of
  // more than a turn).
  a = replace_if_at_most(a, 0.0, a + kTwoPi);
  while (a <= 0) a += kTwoPi;
  a = replace_if_at_least(a, kTwoPi, a - kTwoPi);
  while (a >= kTwoPi) a -= kTwoPi;
  if (a < 0 || !(a < kTwoPi)) return kAlignmentFailed;
  double bc;
  if (kc.modulo_pi) {
    a = replace_if_at_least(a, kPi, a - kPi);
    if (a < 0 || !(a < kPi)) return kAlignmentPiFailed;
    bc = (K * a) / kPi;
  } else {
    bc = (K * a) / kTwoPi;
  }
  // The weights come from the bin coordinate before the wrap to K bins, so a
  // coordinate that rounds up to exactly K gives bin 0 with weight 1.
  // bc lies in [0, K], so t and b0 + 1 lie in [0, K] too, and the remainder
  // of K itself is 0: taken without a division (a division costs tens of
  // cycles, and every K-th pixel needs one).
  const int t = static_cast<int>(bc);
  const int b0 = (t >= 0 && t < K) ? t : (t == K ? 0 : t % K);
  const int n1 = b0 + 1;
  const int b1 = (n1 >= 0 && n1 < K) ? n1 : (n1 == K ? 0 : n1 % K);
  out->b0 = b0;
  out->b1 = b1;
  out->q0 = 1 - (bc - t);
  out->q1 = 1 - out->q0;
  return kAngleOk;
}

[[noreturn]] inline void throw_angle_failure(AngleStatus s) {
  if (s == kAlignmentFailed) throw tbx::Error("angleAlignment", "Angel Alignment failed");
  throw tbx::Error("angleAlignmentPi", "Angel Alignment for PI failed");
}

inline BinPair angle_bins_or_throw(double d, double theta, double angle_offset, int K,
                                   const SiftConstants& kc) {
  BinPair b;
  const AngleStatus s = angle_bins(d, theta, angle_offset, K, kc, &b);
  if (s != kAngleOk) throw_angle_failure(s);
  return b;
}

// The eight updates of one pixel (cell rows outer, cell columns, bins inner),
// each index checked first: a bad one prints its line and ends the call.
inline void add_checked(const CellPair& xs, const CellPair& ys, const BinPair& bp, double m,
                        int C, int K, double* descriptor, tbx::MessageLog& log) {
  const int yy[2] = {ys.c0, ys.c1};
  const double wy[2] = {ys.w0, ys.w1};
  const int xx[2] = {xs.c0, xs.c1};
  const double wx[2] = {xs.w0, xs.w1};
  const int bb[2] = {bp.b0, bp.b1};
  const double qq[2] = {bp.q0, bp.q1};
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

// The same eight updates with indices known to be valid: cell offsets already
// multiplied by their strides (y by C*K, x by K).
inline void add_unchecked(int y0, int y1, double wy0, double wy1, int x0, int x1, double wx0,
                          double wx1, int b0, int b1, double q0, double q1, double m,
                          double* descriptor) {
  const int yy[2] = {y0, y1};
  const double wy[2] = {wy0, wy1};
  const int xx[2] = {x0, x1};
  const double wx[2] = {wx0, wx1};
  for (int u = 0; u < 2; ++u) {
    for (int v = 0; v < 2; ++v) {
      const double wxy = wx[v] * wy[u];
      double* cell = descriptor + yy[u] + xx[v];
      cell[b0] = (wxy * q0) * m + cell[b0];
      cell[b1] = (wxy * q1) * m + cell[b1];
    }
  }
}

// The eight updates of add_unchecked for pair cells of two axes, leaving out
// the updates of a cell weight exactly 0 when the magnitude is finite: they
// add +0 to entries that are +0 or more.
inline void add_pixel(const double* wy, double* row0, double* row1, const double* wx, int x0,
                      int x1, int b0, int b1, double q0, double q1, double m, bool skip_zero) {
  const bool two_rows = !(skip_zero && wy[1] == 0);
  const bool two_columns = !(skip_zero && wx[1] == 0);
  double* c00 = row0 + x0;
  double wxy = wx[0] * wy[0];
  c00[b0] = (wxy * q0) * m + c00[b0];
  c00[b1] = (wxy * q1) * m + c00[b1];
  if (two_columns) {
    double* c01 = row0 + x1;
    wxy = wx[1] * wy[0];
    c01[b0] = (wxy * q0) * m + c01[b0];
    c01[b1] = (wxy * q1) * m + c01[b1];
  }
  if (two_rows) {
    double* c10 = row1 + x0;
    wxy = wx[0] * wy[1];
    c10[b0] = (wxy * q0) * m + c10[b0];
    c10[b1] = (wxy * q1) * m + c10[b1];
    if (two_columns) {
      double* c11 = row1 + x1;
      wxy = wx[1] * wy[1];
      c11[b0] = (wxy * q0) * m + c11[b0];
      c11[b1] = (wxy * q1) * m + c11[b1];
    }
  }
}

// One axis of the cell assignment at orientation 0. With theta = 0 the
// rotation is exact (cos 0 = 1, sin 0 = 0: ux = px and uy = py bit for bit),
// so the skip test, the clamping and the cell pair of a pixel depend on its
// column alone along x and on its row alone along y.
struct AxisCell {
  CellPair pair;  // after clamping
  bool skip;      // outside the rotated limits
  bool out;       // outside [-0.5, C-0.5] before clamping (the warning)
  int o0, o1;     // pair.c0 and pair.c1 times the axis stride
};

inline AxisCell axis_cell(int position, double half, int C, int stride) {
  const double cell_max = C - 0.5;
  const double p = (position - half) + 0.5;
  AxisCell a;
  a.skip = (0.5 - half) > p || p > (half - 0.5);
  double coord = cell_coordinate(p, half, C);
  a.out = coord < -0.5 || coord > cell_max;
  if (a.out) coord = coord < -0.5 ? -0.5 : (coord > cell_max ? cell_max : coord);
  a.pair = cell_pair(coord, C);
  a.o0 = a.pair.c0 * stride;
  a.o1 = a.pair.c1 * stride;
  return a;
}

// Everything of a W-by-H interior at orientation 0 that does not depend on
// the pixel values: the Gaussian weight of every interior pixel (interior row
// i, column j at i*W + j) and the cell assignment of every column and row.
// The weights are tabulated only when asked (with_weights): they cost one
// exponential each, worth it when many patches share the geometry.
struct GeometryTables {
  int cols = -1, rows = -1;  // the interior's width W and height H
  int C = -1, K = -1;
  bool has_weights = false;
  bool cells_valid = false;  // every cell pair lies in [0, C)
  bool plain = false;        // cells_valid, and no pixel skipped or clamped
  std::vector<double> row_share;  // row part of the Gaussian exponent, per interior row
  std::vector<double> col_share;  // column part, per interior column
  std::vector<double> weights;    // H*W, when has_weights
  std::vector<AxisCell> x, y;

  bool matches(int c, int r, int nc, int nb, bool w) const {
    return cols == c && rows == r && C == nc && K == nb && (has_weights || !w);
  }
  // Tables of a W-by-H interior (the patch is W+2 by H+2) for C cells and K bins.
  void build(int W, int H, int nc, int nb, bool with_weights);

  // Gaussian weight of interior pixel (i, j), as the gradient field computes it.
  double weight(int i, int j) const {
    return std::exp(-(row_share[static_cast<std::size_t>(i)] +
                      col_share[static_cast<std::size_t>(j)]));
  }
};

// Whether a pixel of magnitude 0 may be left out of the orientation-0
// histogram: its direction is then finite, and with such an offset its angle
// passes the alignment into valid bins.
inline bool zero_pixels_add_nothing(int K, double angle_offset) {
  return K >= 1 && std::fabs(angle_offset) <= 1e6;
}

// What a pixel source tells the orientation-0 histogram about one pixel.
enum PixelState {
  kPixelReady,    // magnitude and bin pair given
  kPixelAngle,    // magnitude given; the bin pair is to be taken from direction(i, j)
  kPixelNothing,  // magnitude 0 and a finite direction: the pixel adds nothing
};

// Orientation-0 histogram of a W-by-H interior into descriptor (L entries,
// zeroed by the caller). pixel(i, j, &m, &bins) describes interior pixel (i, j)
// (PixelState); direction(i, j) gives its direction when the pair has to be
// computed here. Pixels are visited as the straightforward loop visits them,
// rows outer, with the warning, the alignment test and the index test at the
// same points. A pixel of magnitude 0 adds +0 to entries that are +0 or more,
// so leaving it out changes no bit; its indices are still tested when the cell
// pairs are not all valid.
template <class Pixel, class Direction>
void accumulate_theta0(const GeometryTables& g, int W, int H, double* descriptor,
                       double angle_offset, const SiftConstants& kc, tbx::MessageLog& log,
                       Pixel pixel, Direction direction) {
  const int C = g.C, K = g.K;
  for (int i = 0; i < H; ++i) {
    const AxisCell& ys = g.y[static_cast<std::size_t>(i)];
    for (int j = 0; j < W; ++j) {
      const AxisCell& xs = g.x[static_cast<std::size_t>(j)];
      if (xs.skip || ys.skip) continue;
      if (xs.out || ys.out) log.warn(kNumericalWarning);
      double m;
      BinPair bp;
      const PixelState state = pixel(i, j, &m, &bp);
      if (state == kPixelNothing && g.cells_valid) continue;
      if (state != kPixelReady) bp = angle_bins_or_throw(direction(i, j), 0.0, angle_offset, K, kc);
      if (g.cells_valid && static_cast<unsigned>(bp.b0) < static_cast<unsigned>(K) &&
          static_cast<unsigned>(bp.b1) < static_cast<unsigned>(K)) {
        add_unchecked(ys.o0, ys.o1, ys.pair.w0, ys.pair.w1, xs.o0, xs.o1, xs.pair.w0, xs.pair.w1,
                      bp.b0, bp.b1, bp.q0, bp.q1, m, descriptor);
      } else {
        add_checked(xs.pair, ys.pair, bp, m, C, K, descriptor, log);
      }
    }
  }
}

// The histogram relative to any theta, every step as written for one pixel:
// mag(i, j) and dir(i, j) give the weighted magnitude and the direction.
// all_finite: the caller knows every magnitude and direction to be finite.
template <class Mag, class Dir>
void accumulate_rotated(int W, int H, int C, int K, double theta, double* descriptor,
                        double angle_offset, const SiftConstants& kc, tbx::MessageLog& log,
                        Mag mag, Dir dir, bool all_finite = false) {
  const double hw = W * 0.5;
  const double hh = H * 0.5;
  const double st = std::sin(theta);
  const double ct = std::cos(theta);
  const double cell_max = C - 0.5;
  // The column products of the rotation, once per column instead of per pixel.
  const std::size_t n_products = 2 * static_cast<std::size_t>(W > 0 ? W : 0);
  double local[512];
  std::vector<double> heap;
  if (n_products > 512) heap.resize(n_products);
  double* column_products = n_products > 512 ? heap.data() : local;
  for (int j = 0; j < W; ++j) {
    const double px = (j - hw) + 0.5;
    column_products[2 * static_cast<std::size_t>(j)] = px * ct;
    column_products[2 * static_cast<std::size_t>(j) + 1] = px * st;
  }
  // A pixel of magnitude 0 whose angle passes the alignment into valid bins and
  // cells adds +0 to entries that are +0 or more: it is left out, before its
  // position is looked at. With C >= 1 a pixel inside the rotated limits never
  // needs clamping (its coordinate is a monotone function of a position within
  // the limits, and the limits map exactly onto -0.5 and C-0.5), so leaving out
  // the position test leaves out no warning either.
  const bool leave_out_zero = C >= 1 && std::fabs(theta) <= 1e6 &&
                              zero_pixels_add_nothing(K, angle_offset);
  // With C >= 1 and K >= 1 every index is valid: cell_pair gives c0 in
  // [0, C-1] and c1 = c0 + 1 only for a coordinate below C - 1; an angle that
  // passes the alignment lies in [0, one turn), so bc lies in [0, K] and the
  // wrap leaves both bins in [0, K).
  const bool indices_valid = C >= 1 && K >= 1;
  if (indices_valid && std::isfinite(theta)) {
    // Along a row, ux and uy are monotone in the column (a product by a
    // fixed factor and a sum with a fixed term, each rounded, are monotone),
    // so the columns inside the rotated limits form one run [j0, j1]: the
    // limits are tested only at its ends. Inside the limits no coordinate
    // needs clamping (see above), and every index is valid.
    for (int i = 0; i < H; ++i) {
      const double py = (i - hh) + 0.5;
      const double py_st = py * st, py_ct = py * ct;
      auto ux_of = [&](int j) { return column_products[2 * static_cast<std::size_t>(j)] - py_st; };
      auto uy_of = [&](int j) {
        return column_products[2 * static_cast<std::size_t>(j) + 1] + py_ct;
      };
      auto outside = [&](int j) {
        const double ux = ux_of(j), uy = uy_of(j);
        return (0.5 - hw) > ux || ux > (hw - 0.5) || (0.5 - hh) > uy || uy > (hh - 0.5);
      };
      int j0 = 0, j1 = W - 1;
      while (j0 <= j1 && outside(j0)) ++j0;
      while (j1 >= j0 && outside(j1)) --j1;
      for (int j = j0; j <= j1; ++j) {
        if (leave_out_zero && mag(i, j) == 0 && (all_finite || !std::isnan(dir(i, j)))) continue;
        const double ux = ux_of(j), uy = uy_of(j);
        const double cx = cell_coordinate(ux, hw, C);
        const double cy = cell_coordinate(uy, hh, C);
        const CellPair xs = cell_pair(cx, C);
        const CellPair ys = cell_pair(cy, C);
        const BinPair bp = angle_bins_or_throw(dir(i, j), theta, angle_offset, K, kc);
        const double m = mag(i, j);
        const double wy[2] = {ys.w0, ys.w1};
        const double wx[2] = {xs.w0, xs.w1};
        add_pixel(wy, descriptor + ys.c0 * C * K, descriptor + ys.c1 * C * K, wx, xs.c0 * K,
                  xs.c1 * K, bp.b0, bp.b1, bp.q0, bp.q1, m, all_finite || std::isfinite(m));
      }
    }
    return;
  }
  for (int i = 0; i < H; ++i) {
    const double py = (i - hh) + 0.5;
    const double py_st = py * st, py_ct = py * ct;
    for (int j = 0; j < W; ++j) {
      if (leave_out_zero && mag(i, j) == 0 && (all_finite || !std::isnan(dir(i, j)))) continue;
      const double ux = column_products[2 * static_cast<std::size_t>(j)] - py_st;
      const double uy = column_products[2 * static_cast<std::size_t>(j) + 1] + py_ct;
      if ((0.5 - hw) > ux || ux > (hw - 0.5) || (0.5 - hh) > uy || uy > (hh - 0.5)) continue;

      double cx = cell_coordinate(ux, hw, C);
      double cy = cell_coordinate(uy, hh, C);
      if (cx < -0.5 || cx > cell_max || cy < -0.5 || cy > cell_max) {
        cx = cx < -0.5 ? -0.5 : (cx > cell_max ? cell_max : cx);
        cy = cy < -0.5 ? -0.5 : (cy > cell_max ? cell_max : cy);
        log.warn(kNumericalWarning);
      }
      const CellPair xs = cell_pair(cx, C);
      const CellPair ys = cell_pair(cy, C);
      const BinPair bp = angle_bins_or_throw(dir(i, j), theta, angle_offset, K, kc);
      const double m = mag(i, j);
      if (indices_valid ||
          (C > 0 && static_cast<unsigned>(bp.b0) < static_cast<unsigned>(K) &&
           static_cast<unsigned>(bp.b1) < static_cast<unsigned>(K) &&
           static_cast<unsigned>(xs.c0) < static_cast<unsigned>(C) &&
           static_cast<unsigned>(xs.c1) < static_cast<unsigned>(C) &&
           static_cast<unsigned>(ys.c0) < static_cast<unsigned>(C) &&
           static_cast<unsigned>(ys.c1) < static_cast<unsigned>(C))) {
        const double wy[2] = {ys.w0, ys.w1};
        const double wx[2] = {xs.w0, xs.w1};
        add_pixel(wy, descriptor + ys.c0 * C * K, descriptor + ys.c1 * C * K, wx, xs.c0 * K,
                  xs.c1 * K, bp.b0, bp.b1, bp.q0, bp.q1, m, all_finite || std::isfinite(m));
      } else {
        add_checked(xs, ys, bp, m, C, K, descriptor, log);
      }
    }
  }
}

// The magnitudes of an interior held in planes: the lengths of row i at
// length + i*length_stride, and either the magnitudes themselves (no
// weights) or to be weighted: below_to_zero(w * length, threshold) with the
// weights of row i at weights + i*weight_stride, as the gradient field
// computes them.
struct MagnitudePlane {
  const double* length;
  std::ptrdiff_t length_stride;
  const double* weights = nullptr;
  std::ptrdiff_t weight_stride = 0;
  double threshold = 0;

  double at(int i, int j) const {
    const double l = length[i * length_stride + j];
    return weights ? below_to_zero(weights[i * weight_stride + j] * l, threshold) : l;
  }
};

// accumulate_rotated for magnitudes and directions in planes (directions of
// interior row i at dir + i*dir_stride). Where the processor has 256-bit
// lanes the pixels that may add something are gathered in order, prepared
// four at a time with the same operations in each lane, and added in order.
void accumulate_rotated_planes(int W, int H, int C, int K, double theta, double* descriptor,
                               double angle_offset, const SiftConstants& kc, tbx::MessageLog& log,
                               const MagnitudePlane& mag, const double* dir,
                               std::ptrdiff_t dir_stride, bool all_finite);

// Whether the descriptors use the 256-bit lanes (accumulate_rotated_planes,
// and the bin pairs of describe_theta0). choice 0 or 1 sets it (1 only takes
// effect where the processor has them), -1 only asks; for tests that compare
// both ways.
bool vector_lanes(int choice = -1);

// The offsets of the circular window of the dominant orientation estimate of a
// W-by-H interior, in the order the histogram visits them, with their weights:
// f(y, x, w) for each.
template <class F>
void visit_orientation_taps(int W, int H, F f) {
  const int rx = (W + 3) / 4, ry = (H + 3) / 4;
  const int xc = W / 2, yc = H / 2;
  const double sx = 2 * rx, sy = 2 * ry;
  const int R = rx * rx + ry * ry;
  for (int dy = -ry; dy <= ry; ++dy) {
    for (int dx = -rx; dx <= rx; ++dx) {
      if (dx * dx + dy * dy >= R) continue;
      const int x = xc + dx, y = yc + dy;
      // Interiors narrower than 3 pixels cannot hold the window; what is outside is left out.
      if (x < 0 || x >= W || y < 0 || y >= H) continue;
      const double w = std::exp(-((static_cast<double>(dx * dx) / sx) / sx +
                                  (static_cast<double>(dy * dy) / sy) / sy));
      f(y, x, w);
    }
  }
}

struct OrientationTap {
  int y, x;
  double w;
};
std::vector<OrientationTap> orientation_taps(int W, int H);

// Orientation-0 descriptor of one rows-by-cols patch whose column k starts at
// patch + k*ld, computed from the pixels as it goes (no gradient arrays): the
// gradient field and the histogram of build_sift_descriptor without an
// orientation, then the normalisation. g holds the tables of this geometry
// (with or without the weights).
void describe_theta0(const double* patch, std::ptrdiff_t ld, int cols, int rows,
                     const GeometryTables& g, double* descriptor, double cap,
                     double magnitude_threshold, double angle_offset, tbx::MessageLog& log,
                     const SiftConstants& kc);


// Dominant orientation from the 36-bin histogram (smoothed here, in place).
double orientation_from_histogram(double* hist, tbx::MessageLog& log, const SiftConstants& kc);

}  // namespace sift_kernels

#endif
