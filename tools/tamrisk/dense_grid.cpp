#include "dense_grid.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "parallel.h"
#include "sift_func.h"
#include "sift_kernels.h"

namespace dense_grid {

WindowGrid enumerate_windows(int rows, int cols, int min_side, int max_side) {
  WindowGrid grid;
  const long long extent = std::min(rows, cols);
  // Sides are walked in 64 bits: max_side may be the largest int.
  for (long long s = min_side; s <= max_side && 2 * s <= extent; s += 2) {
    const long long h = (s - 1) / 2;
    SideWindows w;
    w.side = static_cast<int>(s);
    w.half = static_cast<int>(h);
    w.columns = static_cast<int>((cols - 2 * s) / h + 1);
    w.rows = static_cast<int>((rows - 2 * s) / h + 1);
    w.first = grid.count;
    grid.count += static_cast<long long>(w.columns) * w.rows;
    grid.sides.push_back(w);
    grid.largest_side = w.side;
  }
  return grid;
}

namespace {

using namespace sift_kernels;

// Sides up to this one are described from the gradient planes; the windows of
// larger sides (only in images of more than 2050 pixels a side) are computed
// pixel by pixel from the image, which needs no scratch of their size.
const int kLargestPlaneSide = 1025;
// Bytes of one tile of planes, of the tabulated weights and taps of all sides,
// and the interior pixels of one work item (about).
const std::size_t kPlaneBudget = std::size_t(256) << 20;
const std::size_t kTableBudget = std::size_t(64) << 20;
const std::size_t kItemWork = std::size_t(1) << 16;

// The orientation-0 bin pair of one image pixel; b0 = kRecompute where the
// pair is to be computed, with its checks, by the window that uses the pixel.
struct PlaneBins {
  double q0, q1;
  int b0, b1;
};
const int kRecompute = INT_MIN;

// Gradient length sqrt(dy*dy + dx*dx) of the image pixels of rows
// [y0, y0+height) and columns [x0, x0+width), row by row, and what the windows
// take from their direction: the orientation-0 bin pair, or the direction
// itself and its rotation bin.
struct Plane {
  int y0 = 0, x0 = 0, height = 0, width = 0;
  bool finite = false;      // every length is finite
  bool bins_ready = false;  // every bin pair is given (none is kRecompute)
  // Left uninitialised until filled: every entry is written before it is read,
  // and the first touch of the pages happens on the threads that fill them.
  std::unique_ptr<double[]> length, direction;
  std::unique_ptr<signed char[]> rotation;
  std::unique_ptr<PlaneBins[]> bins;
  std::size_t at(int R, int X) const {
    return static_cast<std::size_t>(R - y0) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(X - x0);
  }
};

// A run of consecutive interior columns (or rows) of a window at orientation
// 0 with the same cell pair: both cells, or only the first when the weight of
// the second is exactly 0 (the first is then exactly 1: w1 = 1 - w0 is 0 only
// for w0 = 1).
struct CellRun {
  int begin, end;  // columns [begin, end)
  int o0, o1;      // cell offsets (times the axis stride)
  bool two;        // both cells
};

// The runs of an axis of the geometry, in order.
std::vector<CellRun> cell_runs(const std::vector<AxisCell>& axis) {
  std::vector<CellRun> runs;
  for (std::size_t j = 0; j < axis.size(); ++j) {
    const AxisCell& a = axis[j];
    const bool two = !(a.pair.w1 == 0 && a.pair.w0 == 1);
    const int at = static_cast<int>(j);
    if (!runs.empty() && runs.back().o0 == a.o0 && runs.back().o1 == a.o1 &&
        runs.back().two == two) {
      runs.back().end = at + 1;
    } else {
      runs.push_back({at, at + 1, a.o0, a.o1, two});
    }
  }
  return runs;
}

struct Side {
  const SideWindows* w = nullptr;
  bool plane = false;
  bool has_taps = false;
  GeometryTables g;
  std::vector<OrientationTap> taps;
  // Orientation 0: the column runs, and the two cell weights of every column.
  std::vector<CellRun> column_runs;
  std::vector<double> wx0, wx1;
};

// The orientation-0 updates of the pixels of columns [j0, j1) of one window
// row whose cells are the same for all of them: the updates of the plain loop
// in its order, those of a cell weight exactly 0 left out (finite magnitudes:
// they add +0 to entries that are +0 or more). A cell weight exactly 1 makes
// its product with the other axis's weight that weight itself, bit for bit:
// a run of one cell takes the row weights as the products, a row of one cell
// (wy0 = 1) the column weights.
template <bool kTwoRows, bool kTwoColumns>
void add_run(int j0, int j1, const double* wrow, const double* lrow, const PlaneBins* brow,
             double threshold, double wy0, double wy1, const double* wx0, const double* wx1,
             double* c00, double* c01, double* c10, double* c11) {
  for (int j = j0; j < j1; ++j) {
    const double mm = wrow[j] * lrow[j];
    const double m = below_to_zero(mm, threshold);
    // Every addend is a product of weights, a bin share and a magnitude, all
    // +0 or more, so the entries are never -0: a pixel of magnitude 0 adds +0
    // and changes no bit.
    if (m == 0) continue;
    const PlaneBins& b = brow[j];
    const int b0 = b.b0, b1 = b.b1;
    const double q0 = b.q0, q1 = b.q1;
    double wxy = kTwoColumns ? (kTwoRows ? wx0[j] * wy0 : wx0[j]) : (kTwoRows ? wy0 : 1.0);
    c00[b0] = (wxy * q0) * m + c00[b0];
    c00[b1] = (wxy * q1) * m + c00[b1];
    if (kTwoColumns) {
      wxy = kTwoRows ? wx1[j] * wy0 : wx1[j];
      c01[b0] = (wxy * q0) * m + c01[b0];
      c01[b1] = (wxy * q1) * m + c01[b1];
    }
    if (kTwoRows) {
      wxy = kTwoColumns ? wx0[j] * wy1 : wy1;
      c10[b0] = (wxy * q0) * m + c10[b0];
      c10[b1] = (wxy * q1) * m + c10[b1];
      if (kTwoColumns) {
        wxy = wx1[j] * wy1;
        c11[b0] = (wxy * q0) * m + c11[b0];
        c11[b1] = (wxy * q1) * m + c11[b1];
      }
    }
  }
}

// Row centres [u0, u1) of column t of one side; key is the running index of
// its first window, which orders the items as the enumeration does.
struct Item {
  int side, column, u0, u1;
  long long key;
  std::size_t work;
  tbx::MessageLog log;
  std::exception_ptr error;
};

struct Pass {
  const double* image;
  std::ptrdiff_t M;
  const Options& o;
  int capacity;
  double* descriptors;
  double* table;
  std::size_t L;
  std::vector<Side> sides;
  std::vector<Item> items;
  std::atomic<long long> failed{LLONG_MAX};

  Pass(const double* im, int rows, const Options& opt, int cap, double* d, double* t)
      : image(im), M(rows), o(opt), capacity(cap), descriptors(d), table(t),
        L(static_cast<std::size_t>(opt.num_cells) * static_cast<std::size_t>(opt.num_cells) *
          static_cast<std::size_t>(opt.num_bins)) {}

  // Central differences of the image at (R, X), as the gradient field takes them.
  void gradient(int R, int X, double* dy, double* dx) const {
    const double* col = image + static_cast<std::ptrdiff_t>(X) * M;
    *dy = col[R - 1] - col[R + 1];
    *dx = col[R + M] - col[R - M];
  }
  static double direction_of(double dy, double dx) {
    return (dy == 0 && dx == 0) ? 0.0 : std::atan2(dy, dx);
  }

  void add_items(int side_index, int t, int u_begin, int u_end) {
    const Side& sd = sides[static_cast<std::size_t>(side_index)];
    const int W = sd.w->side - 2;
    const std::size_t per_window = static_cast<std::size_t>(W) * static_cast<std::size_t>(W);
    // Items of about kItemWork pixels, but no more than four per column, so
    // that their number stays that of the columns.
    const std::size_t by_work = kItemWork / std::max<std::size_t>(1, per_window);
    const std::size_t quarter = (static_cast<std::size_t>(sd.w->rows) + 3) / 4;
    const int chunk = static_cast<int>(
        std::min<std::size_t>(std::max<std::size_t>({1, by_work, quarter}), INT_MAX));
    const long long first = sd.w->first + static_cast<long long>(t) * sd.w->rows;
    for (int u = u_begin; u < u_end;) {
      const int e = u_end - u > chunk ? u + chunk : u_end;
      items.push_back({side_index, t, u, e, first + u,
                       static_cast<std::size_t>(e - u) * per_window, tbx::MessageLog(), nullptr});
      u = e;
    }
  }

  // Returns whether every length of these rows is finite (bit 0) and whether
  // every bin pair is given (bit 1).
  int fill_plane(Plane& p, int row_begin, int row_end) const {
    const SiftConstants& kc = o.constants;
    bool finite = true, ready = true;
    for (int R = row_begin; R < row_end; ++R) {
      for (int X = p.x0; X < p.x0 + p.width; ++X) {
        double dy, dx;
        gradient(R, X, &dy, &dx);
        const std::size_t q = p.at(R, X);
        p.length[q] = std::sqrt(dy * dy + dx * dx);
        finite = finite && std::isfinite(p.length[q]);
        const double d = direction_of(dy, dx);
        if (o.orientation) {
          p.direction[q] = d;
          p.rotation[q] = static_cast<signed char>(find_closest_rotation_bin(kOrientationBins, d, kc));
        } else {
          BinPair bp;
          if (angle_bins(d, 0.0, o.angle_offset, o.num_bins, kc, &bp) == kAngleOk &&
              bp.b0 >= 0 && bp.b0 < o.num_bins && bp.b1 >= 0 && bp.b1 < o.num_bins)
            p.bins[q] = {bp.q0, bp.q1, bp.b0, bp.b1};
          else {
            p.bins[q] = {0.0, 0.0, kRecompute, kRecompute};
            ready = false;
          }
        }
      }
    }
    return (finite ? 1 : 0) | (ready ? 2 : 0);
  }

  // Window of side sd centred on (r, c), from the planes.
  void describe_from_plane(const Side& sd, const Plane& p, int c, int r, double* desc,
                           std::vector<double>& scratch, tbx::MessageLog& log) const {
    const SiftConstants& kc = o.constants;
    const int h = sd.w->half, W = sd.w->side - 2;
    const GeometryTables& g = sd.g;
    const int R0 = r - h + 1, X0 = c - h + 1;
    const std::size_t stride = static_cast<std::size_t>(p.width);
    const std::size_t base = p.at(R0, X0);
    const double* length = p.length.get() + base;
    const double* wt = g.has_weights ? g.weights.data() : nullptr;
    const double threshold = o.magnitude_threshold;
    const int K = o.num_bins;
    auto magnitude = [&](int i, int j) {
      const double w = wt ? wt[static_cast<std::size_t>(i) * static_cast<std::size_t>(W) + j]
                          : g.weight(i, j);
      const double m = w * length[static_cast<std::size_t>(i) * stride + j];
      return m < threshold ? 0.0 : m;
    };
    for (std::size_t k = 0; k < L; ++k) desc[k] = 0;
    if (!o.orientation && g.plain && wt && p.finite && p.bins_ready) {
      // The common case with finite lengths and every bin pair given: each
      // window row is cut into runs of columns with the same cells, and each
      // run takes the updates of its cells only (add_run).
      const PlaneBins* bins = p.bins.get() + base;
      for (int i = 0; i < W; ++i) {
        const AxisCell& ys = g.y[static_cast<std::size_t>(i)];
        // A row of one cell has w0 = 1 and w1 = 0 (see CellRun).
        const bool two_rows = !(ys.pair.w1 == 0 && ys.pair.w0 == 1);
        const double wy0 = ys.pair.w0, wy1 = ys.pair.w1;
        double* row0 = desc + ys.o0;
        double* row1 = desc + ys.o1;
        const double* wrow = wt + static_cast<std::size_t>(i) * static_cast<std::size_t>(W);
        const double* lrow = length + static_cast<std::size_t>(i) * stride;
        const PlaneBins* brow = bins + static_cast<std::size_t>(i) * stride;
        const double* wx0 = sd.wx0.data();
        const double* wx1 = sd.wx1.data();
        for (const CellRun& run : sd.column_runs) {
          double* c00 = row0 + run.o0;
          double* c01 = row0 + run.o1;
          double* c10 = row1 + run.o0;
          double* c11 = row1 + run.o1;
          if (two_rows) {
            if (run.two)
              add_run<true, true>(run.begin, run.end, wrow, lrow, brow, threshold, wy0, wy1, wx0,
                                  wx1, c00, c01, c10, c11);
            else
              add_run<true, false>(run.begin, run.end, wrow, lrow, brow, threshold, wy0, wy1,
                                   wx0, wx1, c00, c01, c10, c11);
          } else {
            if (run.two)
              add_run<false, true>(run.begin, run.end, wrow, lrow, brow, threshold, wy0, wy1,
                                   wx0, wx1, c00, c01, c10, c11);
            else
              add_run<false, false>(run.begin, run.end, wrow, lrow, brow, threshold, wy0, wy1,
                                    wx0, wx1, c00, c01, c10, c11);
          }
        }
      }
    } else if (!o.orientation && g.plain && wt) {
      // The common case: no pixel skipped, clamped or with a cell outside the
      // grid. The updates of accumulate_theta0 in its order, written out. With
      // finite magnitudes an update of cell weight exactly 0 adds +0 to an entry
      // that is +0 or more, so it is left out (about half the columns and rows
      // of a window lie wholly in one cell).
      const PlaneBins* bins = p.bins.get() + base;
      const AxisCell* xcells = g.x.data();
      const bool skip_zero = p.finite;
      for (int i = 0; i < W; ++i) {
        const AxisCell& ys = g.y[static_cast<std::size_t>(i)];
        const double wy0 = ys.pair.w0, wy1 = ys.pair.w1;
        const bool two_rows = !(skip_zero && wy1 == 0);
        double* row0 = desc + ys.o0;
        double* row1 = desc + ys.o1;
        const double* wrow = wt + static_cast<std::size_t>(i) * static_cast<std::size_t>(W);
        const double* lrow = length + static_cast<std::size_t>(i) * stride;
        const PlaneBins* brow = bins + static_cast<std::size_t>(i) * stride;
        for (int j = 0; j < W; ++j) {
          const double mm = wrow[j] * lrow[j];
          const double m = below_to_zero(mm, threshold);
          const PlaneBins& b = brow[j];
          const AxisCell& xs = xcells[j];
          if (b.b0 < 0) {
            double dy, dx;
            gradient(R0 + i, X0 + j, &dy, &dx);
            const BinPair bp = angle_bins_or_throw(direction_of(dy, dx), 0.0, o.angle_offset, K, kc);
            add_checked(xs.pair, ys.pair, bp, m, o.num_cells, K, desc, log);
            continue;
          }
          const int b0 = b.b0, b1 = b.b1;
          const double q0 = b.q0, q1 = b.q1;
          const double wx0 = xs.pair.w0, wx1 = xs.pair.w1;
          const bool two_columns = !(skip_zero && wx1 == 0);
          double* c00 = row0 + xs.o0;
          double wxy = wx0 * wy0;
          c00[b0] = (wxy * q0) * m + c00[b0];
          c00[b1] = (wxy * q1) * m + c00[b1];
          if (two_columns) {
            double* c01 = row0 + xs.o1;
            wxy = wx1 * wy0;
            c01[b0] = (wxy * q0) * m + c01[b0];
            c01[b1] = (wxy * q1) * m + c01[b1];
          }
          if (two_rows) {
            double* c10 = row1 + xs.o0;
            wxy = wx0 * wy1;
            c10[b0] = (wxy * q0) * m + c10[b0];
            c10[b1] = (wxy * q1) * m + c10[b1];
            if (two_columns) {
              double* c11 = row1 + xs.o1;
              wxy = wx1 * wy1;
              c11[b0] = (wxy * q0) * m + c11[b0];
              c11[b1] = (wxy * q1) * m + c11[b1];
            }
          }
        }
      }
    } else if (!o.orientation) {
      const PlaneBins* bins = p.bins.get() + base;
      accumulate_theta0(
          g, W, W, desc, o.angle_offset, kc, log,
          [&](int i, int j, double* m, BinPair* bp) {
            *m = magnitude(i, j);
            const PlaneBins& b = bins[static_cast<std::size_t>(i) * stride + j];
            if (b.b0 == kRecompute) return kPixelAngle;
            if (*m == 0 && static_cast<unsigned>(b.b0) < static_cast<unsigned>(K) &&
                static_cast<unsigned>(b.b1) < static_cast<unsigned>(K))
              return kPixelNothing;
            bp->b0 = b.b0;
            bp->b1 = b.b1;
            bp->q0 = b.q0;
            bp->q1 = b.q1;
            return kPixelReady;
          },
          [&](int i, int j) {
            double dy, dx;
            gradient(R0 + i, X0 + j, &dy, &dx);
            return direction_of(dy, dx);
          });
    } else {
      // With tabulated weights the magnitudes are weighted where they are
      // used (the same product and threshold), otherwise computed once here.
      MagnitudePlane mags{length, static_cast<std::ptrdiff_t>(stride), wt, W, threshold};
      if (!wt) {
        scratch.resize(static_cast<std::size_t>(W) * static_cast<std::size_t>(W));
        for (int i = 0; i < W; ++i)
          for (int j = 0; j < W; ++j)
            scratch[static_cast<std::size_t>(i) * static_cast<std::size_t>(W) + j] =
                magnitude(i, j);
        mags = MagnitudePlane{scratch.data(), W};
      }
      double hist[kOrientationBins] = {0};
      const signed char* rotation = p.rotation.get() + base;
      auto tap = [&](int y, int x, double w) {
        const int b = rotation[static_cast<std::size_t>(y) * stride + x];
        if (b < 0 || b >= kOrientationBins) return;
        hist[b] = w * mags.at(y, x) + hist[b];
      };
      if (sd.has_taps) {
        for (const OrientationTap& t : sd.taps) tap(t.y, t.x, t.w);
      } else {
        visit_orientation_taps(W, W, tap);
      }
      const double theta = orientation_from_histogram(hist, log, kc);
      const double* direction = p.direction.get() + base;
      accumulate_rotated_planes(W, W, o.num_cells, K, theta, desc, o.angle_offset, kc, log, mags,
                                direction, static_cast<std::ptrdiff_t>(stride), p.finite);
    }
    cap_and_normalize_fv(desc, static_cast<int>(L), o.cap, log);
  }

  // Window of side sd centred on (r, c), computed from the image as it goes.
  void describe_directly(const Side& sd, int c, int r, double* desc, tbx::MessageLog& log) const {
    const SiftConstants& kc = o.constants;
    const int s = sd.w->side, h = sd.w->half, W = s - 2;
    const GeometryTables& g = sd.g;
    if (!o.orientation) {
      describe_theta0(image + (r - h) + static_cast<std::ptrdiff_t>(c - h) * M, M, s, s, g, desc,
                      o.cap, o.magnitude_threshold, o.angle_offset, log, kc);
      return;
    }
    const int R0 = r - h + 1, X0 = c - h + 1;
    auto magnitude = [&](int i, int j) {
      double dy, dx;
      gradient(R0 + i, X0 + j, &dy, &dx);
      const double m = g.weight(i, j) * std::sqrt(dy * dy + dx * dx);
      return m < o.magnitude_threshold ? 0.0 : m;
    };
    auto direction = [&](int i, int j) {
      double dy, dx;
      gradient(R0 + i, X0 + j, &dy, &dx);
      return direction_of(dy, dx);
    };
    double hist[kOrientationBins] = {0};
    visit_orientation_taps(W, W, [&](int y, int x, double w) {
      const int b = find_closest_rotation_bin(kOrientationBins, direction(y, x), kc);
      if (b < 0 || b >= kOrientationBins) return;
      hist[b] = w * magnitude(y, x) + hist[b];
    });
    const double theta = orientation_from_histogram(hist, log, kc);
    for (std::size_t k = 0; k < L; ++k) desc[k] = 0;
    accumulate_rotated(W, W, o.num_cells, o.num_bins, theta, desc, o.angle_offset, kc, log,
                       magnitude, direction);
    cap_and_normalize_fv(desc, static_cast<int>(L), o.cap, log);
  }

  void run_item(Item& it, const Plane* p, std::vector<double>& scratch) {
    const Side& sd = sides[static_cast<std::size_t>(it.side)];
    const SideWindows& w = *sd.w;
    const int s = w.side, h = w.half;
    const int c = s + it.column * h;
    const long long first = w.first + static_cast<long long>(it.column) * w.rows;
    // The row at which the running index reaches the capacity prints the line
    // and ends its column.
    const long long stop = std::max<long long>(0, static_cast<long long>(capacity) - first);
    const tbx::CancelPoint stop_here;  // a window is a unit of work
    for (int u = it.u0; u < it.u1; ++u) {
      stop_here();
      const long long k = first + u;
      if (k >= capacity) {
        if (u == stop) it.log.print("OUT OF ALL  %d %d\n", capacity, capacity);
        break;
      }
      const int r = s + u * h;
      const std::size_t kk = static_cast<std::size_t>(k);
      if (table) {
        table[3 * kk] = c + 1;
        table[3 * kk + 1] = r + 1;
        table[3 * kk + 2] = h;
      }
      double* desc = descriptors + kk * L;
      if (p)
        describe_from_plane(sd, *p, c, r, desc, scratch, it.log);
      else
        describe_directly(sd, c, r, desc, it.log);
    }
  }

  // Items first..last-1, heaviest first, on several threads. Each keeps its
  // own messages and failure; an item after a failed one in enumeration order
  // is not needed and is left out.
  void run_items(std::size_t first, std::size_t last, const Plane* p) {
    if (first == last) return;
    std::vector<std::size_t> order;
    std::size_t work = 0;
    for (std::size_t i = first; i < last; ++i) {
      order.push_back(i);
      work += items[i].work;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].work > items[b].work; });
    const unsigned threads = tbx::worker_count(order.size(), work);
    tbx::MessageLog unused;
    tbx::run_ordered(order.size(), threads, unused, [&](std::size_t n, tbx::MessageLog&) {
      Item& it = items[order[n]];
      if (it.key > failed.load()) return;
      try {
        std::vector<double> scratch;  // the magnitudes of one window at a time
        run_item(it, p, scratch);
      } catch (...) {
        it.error = std::current_exception();
        long long seen = failed.load();
        while (it.key < seen && !failed.compare_exchange_weak(seen, it.key)) {
        }
      }
    });
  }
};

std::size_t plane_bytes_per_pixel(bool orientation) {
  return orientation ? 2 * sizeof(double) + sizeof(signed char)
                     : sizeof(double) + sizeof(PlaneBins);
}

}  // namespace

void describe_windows(const double* image, int rows, const WindowGrid& grid, int capacity,
                      const Options& o, double* descriptors, double* table,
                      tbx::MessageLog& log) {
  Pass pass(image, rows, o, capacity, descriptors, table);

  // Tables of every side; weights and taps are tabulated for the sides (from
  // the smallest) that fit the table budget, the others take them as they go.
  std::size_t table_bytes = 0;
  int largest_half = 0;  // of the sides described from the planes
  int row_end = 0, col_end = 0;  // one past the last centre row and column of those
  int row_begin = INT_MAX, col_begin = INT_MAX;
  pass.sides.resize(grid.sides.size());
  for (std::size_t i = 0; i < grid.sides.size(); ++i) {
    const SideWindows& w = grid.sides[i];
    Side& sd = pass.sides[i];
    sd.w = &w;
    sd.plane = w.side <= kLargestPlaneSide;
    const int W = w.side - 2;
    const std::size_t pixels = static_cast<std::size_t>(W) * static_cast<std::size_t>(W);
    const std::size_t bytes = pixels * sizeof(double) +
                              (o.orientation ? pixels * sizeof(OrientationTap) / 4 : 0);
    const bool tabulate = sd.plane && table_bytes + bytes <= kTableBudget;
    if (tabulate) table_bytes += bytes;
    sd.g.build(W, W, o.num_cells, o.num_bins, tabulate);
    if (!o.orientation && sd.g.plain && tabulate) {
      sd.column_runs = cell_runs(sd.g.x);
      for (const AxisCell& a : sd.g.x) {
        sd.wx0.push_back(a.pair.w0);
        sd.wx1.push_back(a.pair.w1);
      }
    }
    if (tabulate && o.orientation) {
      sd.taps = orientation_taps(W, W);
      sd.has_taps = true;
    }
    if (sd.plane) {
      largest_half = std::max(largest_half, w.half);
      row_begin = std::min(row_begin, w.side);
      col_begin = std::min(col_begin, w.side);
      row_end = std::max(row_end, w.side + (w.rows - 1) * w.half + 1);
      col_end = std::max(col_end, w.side + (w.columns - 1) * w.half + 1);
    }
  }

  // Tiles of window centres; the planes of a tile cover the interiors of its
  // windows. A tile of Tr by Tc centres needs about (Tr + 2h)(Tc + 2h) pixels.
  if (row_end > 0) {
    const std::size_t per_pixel = plane_bytes_per_pixel(o.orientation);
    const long long margin = 2LL * largest_half;
    const long long span_rows = row_end - row_begin, span_cols = col_end - col_begin;
    long long tile_rows = span_rows, tile_cols = span_cols;
    const long long budget = static_cast<long long>(kPlaneBudget / per_pixel);
    if (o.tile_centres > 0) {
      tile_rows = tile_cols = o.tile_centres;
    } else if ((span_rows + margin) * (span_cols + margin) > budget) {
      // The narrower extent is cut the least, so that a long thin image gets
      // few long tiles.
      const long long edge = static_cast<long long>(std::sqrt(static_cast<double>(budget)));
      if (span_rows <= span_cols) {
        tile_rows = std::min(span_rows, std::max<long long>(64, edge - margin));
        tile_cols = std::max<long long>(64, budget / (tile_rows + margin) - margin);
      } else {
        tile_cols = std::min(span_cols, std::max<long long>(64, edge - margin));
        tile_rows = std::max<long long>(64, budget / (tile_cols + margin) - margin);
      }
    }
    for (long long cx0 = col_begin; cx0 < col_end; cx0 += tile_cols) {
      const long long cx1 = std::min<long long>(col_end, cx0 + tile_cols);
      for (long long cy0 = row_begin; cy0 < row_end; cy0 += tile_rows) {
        const long long cy1 = std::min<long long>(row_end, cy0 + tile_rows);
        const std::size_t items_first = pass.items.size();
        int y_lo = INT_MAX, y_hi = 0, x_lo = INT_MAX, x_hi = 0;  // interior pixels used
        for (std::size_t i = 0; i < pass.sides.size(); ++i) {
          const Side& sd = pass.sides[i];
          if (!sd.plane) continue;
          const SideWindows& w = *sd.w;
          const long long s = w.side, h = w.half;
          // Centres s + k*h inside [lo, hi): k from ceil((lo-s)/h) to ceil((hi-s)/h).
          auto first_at = [&](long long lo, int count) {
            long long k = lo <= s ? 0 : (lo - s + h - 1) / h;
            return static_cast<int>(std::min<long long>(k, count));
          };
          const int t0 = first_at(cx0, w.columns), t1 = first_at(cx1, w.columns);
          const int u0 = first_at(cy0, w.rows), u1 = first_at(cy1, w.rows);
          if (t0 >= t1 || u0 >= u1) continue;
          for (int t = t0; t < t1; ++t) pass.add_items(static_cast<int>(i), t, u0, u1);
          x_lo = std::min<int>(x_lo, static_cast<int>(s + t0 * h - h + 1));
          x_hi = std::max<int>(x_hi, static_cast<int>(s + (t1 - 1) * h + h - 1) + 1);
          y_lo = std::min<int>(y_lo, static_cast<int>(s + u0 * h - h + 1));
          y_hi = std::max<int>(y_hi, static_cast<int>(s + (u1 - 1) * h + h - 1) + 1);
        }
        bool needed = false;
        for (std::size_t i = items_first; i < pass.items.size(); ++i)
          needed = needed || pass.items[i].key <= pass.failed.load();
        if (!needed) continue;

        Plane p;
        p.y0 = y_lo;
        p.x0 = x_lo;
        p.height = y_hi - y_lo;
        p.width = x_hi - x_lo;
        const std::size_t n = static_cast<std::size_t>(p.height) * static_cast<std::size_t>(p.width);
        p.length.reset(new double[n]);
        if (o.orientation) {
          p.direction.reset(new double[n]);
          p.rotation.reset(new signed char[n]);
        } else {
          p.bins.reset(new PlaneBins[n]);
        }
        const int band = 16;
        const std::size_t bands = static_cast<std::size_t>((p.height + band - 1) / band);
        std::vector<int> flags(bands);
        tbx::MessageLog unused;
        tbx::run_ordered(bands, tbx::worker_count(bands, 16 * n), unused,
                         [&](std::size_t b, tbx::MessageLog&) {
                           const int R = p.y0 + static_cast<int>(b) * band;
                           flags[b] = pass.fill_plane(p, R, std::min(R + band, p.y0 + p.height));
                         });
        p.finite = std::all_of(flags.begin(), flags.end(), [](int f) { return (f & 1) != 0; });
        p.bins_ready = !o.orientation &&
                       std::all_of(flags.begin(), flags.end(), [](int f) { return (f & 2) != 0; });
        pass.run_items(items_first, pass.items.size(), &p);
      }
    }
  }

  // Sides too large for the planes.
  const std::size_t direct_first = pass.items.size();
  for (std::size_t i = 0; i < pass.sides.size(); ++i)
    if (!pass.sides[i].plane)
      for (int t = 0; t < pass.sides[i].w->columns; ++t)
        pass.add_items(static_cast<int>(i), t, 0, pass.sides[i].w->rows);
  pass.run_items(direct_first, pass.items.size(), nullptr);

  // Messages in enumeration order, up to the first failure.
  std::vector<std::size_t> order(pass.items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return pass.items[a].key < pass.items[b].key;
  });
  for (std::size_t i : order) {
    Item& it = pass.items[i];
    log.append(std::move(it.log));
    if (it.error) std::rethrow_exception(it.error);
  }
}

}  // namespace dense_grid
