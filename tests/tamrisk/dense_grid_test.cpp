// The window enumeration of the dense command and the guard of its filling
// pass, on the computing code itself.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "dense_grid.h"
#include "sift_func.h"

namespace {

using dense_grid::WindowGrid;

// Checks which windows are enumerated for given extents and side limits, and what the filling pass
// does when its output has room for fewer of them. Side copies the numbers of a grid entry into a
// type with ==, so whole lists can be compared at once. The filling test first runs with enough
// room, then expects smaller capacities to give a prefix of that result plus log lines.
struct Side {
  int side, columns, rows;
  long long first;
  bool operator==(const Side& o) const {
    return side == o.side && columns == o.columns && rows == o.rows && first == o.first;
  }
};

std::vector<Side> sides(const WindowGrid& g) {
  std::vector<Side> out;
  for (const auto& w : g.sides) {
    // The half width is left out of Side, so it is checked here for each list that is converted;
    // side 7 gives 3.
    EXPECT_EQ(w.half, (w.side - 1) / 2);
    out.push_back({w.side, w.columns, w.rows, w.first});
  }
  return out;
}

TEST(EnumerateWindows, Cases) {
  WindowGrid g = dense_grid::enumerate_windows(20, 30, 7, 41);
  EXPECT_EQ(g.count, 22);
  EXPECT_EQ(g.largest_side, 9);
  // Along an extent there are (extent - 2 * side) / half + 1 positions. Side 7 fits (20 - 14) / 3
  // + 1 = 3 rows and (30 - 14) / 3 + 1 = 6 columns; side 9 then starts at index 18. Side 11 would
  // need 22 rows.
  EXPECT_EQ(sides(g), (std::vector<Side>{{7, 6, 3, 0}, {9, 4, 1, 18}}));

  g = dense_grid::enumerate_windows(14, 14, 7, 41);
  EXPECT_EQ(sides(g), (std::vector<Side>{{7, 1, 1, 0}}));

  for (auto mn : {std::pair<int, int>{13, 50}, {50, 13}, {0, 0}, {13, 13}}) {
    g = dense_grid::enumerate_windows(mn.first, mn.second, 7, 41);
    EXPECT_EQ(g.count, 0);
    EXPECT_TRUE(g.sides.empty());
    EXPECT_EQ(g.largest_side, 0);
  }

  g = dense_grid::enumerate_windows(64, 64, 7, 41);
  EXPECT_EQ(g.count, 633);
  std::vector<long long> per_side;
  // Widened before multiplying, so the product is not computed in int.
  for (const auto& w : g.sides) per_side.push_back(static_cast<long long>(w.columns) * w.rows);
  EXPECT_EQ(per_side, (std::vector<long long>{289, 144, 81, 49, 25, 16, 9, 9, 4, 4, 1, 1, 1}));

  EXPECT_EQ(dense_grid::enumerate_windows(64, 64, 9, 7).count, 0);
}

TEST(EnumerateWindows, AnyMaximumSideAndExtremeExtents) {
  // Sides past half the smaller extent add nothing, however many there are.
  WindowGrid all = dense_grid::enumerate_windows(64, 64, 7, INT_MAX);
  // Side 31 needs 62 of the 64 pixels and side 33 would need 66.
  EXPECT_EQ(sides(all), sides(dense_grid::enumerate_windows(64, 64, 7, 31)));
  EXPECT_EQ(all.largest_side, 31);

  // Extents at the int limit (no image is needed to enumerate).
  WindowGrid wide = dense_grid::enumerate_windows(14, INT_MAX, 7, INT_MAX);
  EXPECT_EQ(sides(wide), (std::vector<Side>{{7, (INT_MAX - 14) / 3 + 1, 1, 0}}));
  WindowGrid huge = dense_grid::enumerate_windows(INT_MAX, INT_MAX, 1073741823, INT_MAX);
  // Twice this side is 2147483646, one below INT_MAX, so exactly one window fits; doubling the
  // next side no longer fits an int.
  EXPECT_EQ(sides(huge), (std::vector<Side>{{1073741823, 1, 1, 0}}));
  EXPECT_EQ(dense_grid::enumerate_windows(INT_MAX, INT_MAX, INT_MAX, INT_MAX).count, 0);
}

TEST(DescribeWindows, WindowsBeyondTheCapacityAreSkippedWithALine) {
  // A global shared with other tests, so it is set here before anything is computed.
  MODULO_PI = 0;
  const int M = 20, N = 30;
  std::vector<double> image(M * N);
  for (int k = 0; k < M * N; ++k) image[k] = (k * 37 % 101) / 101.0;
  const WindowGrid grid = dense_grid::enumerate_windows(M, N, 7, 41);
  dense_grid::Options o{2, 8, true, 0.4, 0.015625, 0, module_constants()};

  // The grid has 22 windows, each with 32 descriptor values (2 by 2 cells of 8 directions) and 3
  // values in the second array.
  std::vector<double> all_d(32 * 22), all_p(3 * 22);
  tbx::MessageLog all_log;
  dense_grid::describe_windows(image.data(), M, grid, 22, o, all_d.data(), all_p.data(), all_log);
  EXPECT_TRUE(all_log.empty());

  // Capacity 16: the last column of side 7 (windows 15, 16, 17) stops after
  // window 15, then each of the four columns of side 9 stops at once. The
  // running index stays at the capacity.
  struct Case {
    int capacity;
    int lines;
  } cases[] = {{16, 5}, {20, 2}, {0, 10}};
  // With 20, side 7 fits whole and two of the four side 9 columns fail. With 0, all 6 + 4 columns
  // fail.
  for (const Case& c : cases) {
    // The buffers hold exactly the capacity, with no slack for a window written past it.
    std::vector<double> d(32 * static_cast<std::size_t>(c.capacity));
    std::vector<double> p(3 * static_cast<std::size_t>(c.capacity));
    tbx::MessageLog log;
    dense_grid::describe_windows(image.data(), M, grid, c.capacity, o, d.data(), p.data(), log);
    std::string line = "OUT OF ALL  " + std::to_string(c.capacity) + " " +
                       std::to_string(c.capacity) + "\n";
    std::string expected;
    for (int k = 0; k < c.lines; ++k) expected += line;
    EXPECT_EQ(log.printed(), expected) << c.capacity;
    // Windows that fit must be bit-equal in value and place to the full run; for 16 that is the
    // first 512 descriptor values.
    EXPECT_EQ(d, std::vector<double>(all_d.begin(), all_d.begin() + 32 * c.capacity));
    EXPECT_EQ(p, std::vector<double>(all_p.begin(), all_p.begin() + 3 * c.capacity));
  }
}

}  // namespace
