#include "dense_grid.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "parallel.h"
#include "sift_func.h"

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

// Bytes one window needs while it is described: its copy and the core's two
// gradient arrays.
std::size_t window_scratch_bytes(int side) {
  const std::size_t s = static_cast<std::size_t>(side);
  const std::size_t interior = side > 2 ? static_cast<std::size_t>(side - 2) : 0;
  return (s * s + 2 * interior * interior) * sizeof(double);
}

}  // namespace

void describe_windows(const double* image, int rows, const WindowGrid& grid,
                      int capacity, const Options& o, double* descriptors, double* table,
                      tbx::MessageLog& log) {
  // One task per column of centres of one side, in enumeration order.
  std::vector<std::size_t> task_first;  // first task of each side
  std::size_t tasks = 0;
  std::size_t work = 0;
  for (const SideWindows& w : grid.sides) {
    task_first.push_back(tasks);
    tasks += static_cast<std::size_t>(w.columns);
    const std::size_t n = static_cast<std::size_t>(w.columns) * static_cast<std::size_t>(w.rows);
    work += n * static_cast<std::size_t>(w.side) * static_cast<std::size_t>(w.side);
  }
  unsigned threads = tbx::worker_count(tasks, work);
  // Every running window holds its own scratch: keep their sum modest when the
  // windows are very large.
  const std::size_t budget = std::size_t(512) << 20;
  const std::size_t per_window = window_scratch_bytes(grid.largest_side);
  if (per_window > 0)
    threads = static_cast<unsigned>(
        std::max<std::size_t>(1, std::min<std::size_t>(threads, budget / per_window)));

  const std::size_t L = static_cast<std::size_t>(o.num_cells) *
                        static_cast<std::size_t>(o.num_cells) *
                        static_cast<std::size_t>(o.num_bins);
  const std::ptrdiff_t M = rows;

  tbx::run_ordered(tasks, threads, log, [&](std::size_t task, tbx::MessageLog& task_log) {
    const std::size_t side_index = static_cast<std::size_t>(
        std::upper_bound(task_first.begin(), task_first.end(), task) - task_first.begin() - 1);
    const SideWindows& w = grid.sides[side_index];
    const int s = w.side, h = w.half;
    const int t = static_cast<int>(task - task_first[side_index]);
    const int c = s + t * h;
    const long long first = w.first + static_cast<long long>(t) * w.rows;

    // This column's own window copy and orientation value.
    std::vector<double> buffer(static_cast<std::size_t>(s) * static_cast<std::size_t>(s));
    double orientation = 0;
    for (int u = 0; u < w.rows; ++u) {
      const long long k = first + u;
      if (k >= capacity) {
        // Every window before this one was described, so the running index
        // has stopped at the total.
        task_log.print("OUT OF ALL  %d %d\n", capacity, capacity);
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
      build_sift_descriptor(buffer.data(), s, s, o.orientation ? &orientation : nullptr,
                            o.num_cells, o.num_bins, descriptors + kk * L, o.cap,
                            o.magnitude_threshold, o.angle_offset, task_log, o.constants);
    }
  });
}

}  // namespace dense_grid
