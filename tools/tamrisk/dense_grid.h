// Dense descriptors of one image over a grid of square windows of growing odd
// sides: the window enumeration and the pass that describes every window.
//
// Computing code only: raw column-major arrays, messages into a MessageLog,
// failures as tbx::Error.
#ifndef TOOLBOX_TOOLS_TAMRISK_DENSE_GRID_H
#define TOOLBOX_TOOLS_TAMRISK_DENSE_GRID_H

#include <vector>

#include "sift_func.h"
#include "toolbox_error.h"

namespace dense_grid {

// The windows of one side s: half-size h = (s-1)/2, which is also the step
// between centres; column centres s, s+h, ... up to cols-s (nc of them), row
// centres s, s+h, ... up to rows-s (nr of them), all 0-based.
struct SideWindows {
  int side;
  int half;
  int columns;  // nc
  int rows;     // nr
  long long first;  // running index of the side's first window
};

struct WindowGrid {
  // Only the sides that hold at least one window, in ascending order.
  std::vector<SideWindows> sides;
  long long count = 0;  // windows of all sides
  int largest_side = 0;  // 0 when there is no window
};

// Windows of the sides min_side, min_side+2, ... up to max_side over a
// rows-by-cols image, sides odd and min_side at least 7. A side yields windows
// only when both extents are at least twice the side, so the walk ends at the
// first side that does not: no loop runs over the sides beyond it, however
// large max_side is.
WindowGrid enumerate_windows(int rows, int cols, int min_side, int max_side);

struct Options {
  int num_cells;
  int num_bins;
  bool orientation;  // estimate each window's dominant orientation
  double cap;
  double magnitude_threshold;
  double angle_offset;
  SiftConstants constants;  // pi, 2 pi and MODULO_PI of the computation
  // Window centres per tile side (rows and columns); 0 chooses tiles by the
  // scratch budget. Only tests set it, to put tile boundaries everywhere.
  int tile_centres = 0;
};

// Describes the windows of the grid (made for this image, whose column
// stride is rows) in enumeration order. Window k (running
// index) gets its descriptor in descriptors[k*L ... k*L + L-1], L =
// num_cells*num_cells*num_bins, and, when table is not null, its 1-based centre
// column, centre row and half-size in table[3k ... 3k+2]. Windows whose running
// index is not below capacity are not described: such a window prints
// "OUT OF ALL  %d %d\n" and ends its column of centres.
//
// The gradient length and direction of every image pixel are computed once,
// in planes shared by all windows (by tiles of window centres with their
// margins, so the scratch stays bounded whatever the image size); the weights
// and cell assignment of a side are tabulated once. Windows are described on
// several threads; the results, the messages and the first failure are those
// of a run in enumeration order.
void describe_windows(const double* image, int rows, const WindowGrid& grid,
                      int capacity, const Options& options, double* descriptors,
                      double* table, tbx::MessageLog& log);

}  // namespace dense_grid

#endif
