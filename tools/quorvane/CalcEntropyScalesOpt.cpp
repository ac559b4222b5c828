// Scale saliency command Quorvane: for every pixel far enough from the border,
// the entropy of the value distribution inside discs of growing radius, the
// radii where it peaks, and how fast the distribution changes there.
//
// The computing part (tables, masks, kernel, the five variants) works on raw
// pointers and reports through tbx::MessageLog / tbx::Error; the command's entry
// point is quorvane_command.cpp, its gateway quorvane_gateway.cpp.
#include "CalcEntropyScalesOpt.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Hists.h"
#include "parallel.h"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "1.0.0"
#endif

namespace {
const char* const kCommand = "Quorvane";
}

// ---- Entropy table ---------------------------------------------------------

double PLOGP[kPlogpSize];

double plogp(double x) { return x == 0 ? 0.0 : x * std::log(x); }

void FillPLOGP() {
  for (int i = 0; i < kPlogpSize; ++i) PLOGP[i] = plogp(static_cast<double>(i) / 10000.0);
}

// ---- Checks ----------------------------------------------------------------

void CheckScales(int start, int stop) {
  if (start < 1)
    throw tbx::Error("badArgument", tbx::format("start must be at least 1 (got %d)", start));
  if (stop <= start)
    throw tbx::Error(
        "badArgument",
        tbx::format("stop must be greater than start (got start %d, stop %d)", start, stop));
}

void CheckBins(int bins, int channels) {
  if (bins < 0)
    throw tbx::Error("badArgument", tbx::format("bins must not be negative (got %d)", bins));
  if (channels < 2) return;
  if (bins < 1)
    throw tbx::Error("badArgument",
                     tbx::format("bins must be at least 1 for a two- or three-channel image "
                                 "(got %d)",
                                 bins));
  long long total = 1;
  for (int c = 0; c < channels; ++c) {
    total *= bins;  // bins <= INT_MAX and total <= INT_MAX before: no overflow
    if (total > INT_MAX)
      throw tbx::Error("tooLarge",
                       tbx::format("the joint histogram of %d^%d bins is too large (more "
                                   "than %d bins)",
                                   bins, channels, INT_MAX));
  }
}

void CheckSigma(double sigma) {
  if (!(sigma > 0)) throw tbx::Error("badArgument", "sigma must be greater than 0");
  if (!(3.0 * sigma < 2147483648.0))
    throw tbx::Error("badArgument",
                     "sigma is too large (3*sigma must be within the range of a "
                     "32-bit int)");
}

int CheckPixelValues(const SalImage& image, int bins) {
  const std::size_t n = static_cast<std::size_t>(image.rows) *
                        static_cast<std::size_t>(image.cols) *
                        static_cast<std::size_t>(image.channels);
  if (n == 0) return -1;
  const int largest = *std::max_element(image.data, image.data + n);
  if (largest >= bins)
    throw tbx::Error("pixelOutOfRange",
                     tbx::format("pixel values must be below the bin count %d (the largest "
                                 "value found is %d)",
                                 bins, largest));
  return largest;
}

// ---- Circular sampling masks -----------------------------------------------

RingOffsets CirclePix2(int start, int stop, int M) {
  if (start < 1 || stop < start || M < 0)
    throw tbx::Error("badArgument",
                     tbx::format("masks need 1 <= start <= stop (got %d, %d)", start, stop));
  RingOffsets rings(static_cast<std::size_t>(stop) + 1);
  // One walk of the window in column-major order: every sample goes to the one
  // ring r with (r-1)^2 < d^2 <= r^2 (ring start: d^2 <= start^2), so each list
  // comes out in the window order the per-radius walks would give.
  const long long n = 2LL * stop + 1, c = static_cast<long long>(stop) + 1;
  const long long outer = static_cast<long long>(stop) * stop;
  const long long first = static_cast<long long>(start) * start;
  for (long long j = 1; j <= n; ++j) {
    const long long dy = j - c;
    for (long long k = 1; k <= n; ++k) {
      const long long dx = k - c;
      const long long d2 = dx * dx + dy * dy;
      if (d2 > outer) continue;
      long long r = start;
      if (d2 > first) {
        r = static_cast<long long>(std::sqrt(static_cast<double>(d2)));
        while (r * r < d2) ++r;
        while ((r - 1) * (r - 1) >= d2) --r;
      }
      rings[static_cast<std::size_t>(r)].push_back(
          static_cast<std::ptrdiff_t>((k - 1) + (j - 1) * static_cast<long long>(M)));
    }
  }
  return rings;
}

void AACirclePix(int start, int stop, int M, RingOffsets& offsets, RingWeights& weights,
                 unsigned threads) {
  if (start < 1 || stop < start || M < 0)
    throw tbx::Error("badArgument",
                     tbx::format("masks need 1 <= start <= stop (got %d, %d)", start, stop));
  const long long E = static_cast<long long>(std::ceil(static_cast<double>(stop))) + 1;
  offsets.assign(static_cast<std::size_t>(stop) + 1, {});
  weights.assign(static_cast<std::size_t>(stop) + 1, {});
  const std::size_t radii = static_cast<std::size_t>(stop - start) + 1;
  const std::size_t side = static_cast<std::size_t>(2 * E + 1);
  // A sample costs two powers and a square root, a few hundred simple steps.
  if (threads == 0) threads = tbx::worker_count(radii, radii * side * side * 256);
  tbx::MessageLog quiet;
  tbx::run_ordered(radii, threads, quiet, [&](std::size_t t, tbx::MessageLog&) {
    const int r = start + static_cast<int>(t);
    std::vector<std::ptrdiff_t>& off = offsets[static_cast<std::size_t>(r)];
    std::vector<int>& wt = weights[static_cast<std::size_t>(r)];
    const double outer = r, inner = r - 1;
    for (long long dy = -E; dy <= E; ++dy) {
      const double fy = static_cast<double>(dy);
      for (long long dx = -E; dx <= E; ++dx) {
        const double fx = static_cast<double>(dx);
        const double d = std::sqrt(fx * fx + fy * fy);
        const double a = 1.0 / (1.0 + std::pow(d / outer, 42.0));
        // For r = 1 the inner radius is 0: d/0 is infinite (b = 0) except at
        // the centre, where 0/0 is NaN, w is NaN and the test below fails.
        const double b = 1.0 / (1.0 + std::pow(d / inner, 42.0));
        const double w = a - b;
        if (w > 0.0001) {
          off.push_back(static_cast<std::ptrdiff_t>(dx + dy * static_cast<long long>(M)));
          wt.push_back(static_cast<int>(std::round(w * 1000.0)));
        }
      }
    }
  });
}

// ---- Parzen kernel and smoothing -------------------------------------------

ParzenKernel CreateParzen(double sigma, tbx::MessageLog& log) {
  CheckSigma(sigma);
  ParzenKernel k;
  k.size = static_cast<int>(std::trunc(3.0 * sigma));
  k.half = k.size / 2;
  log.print("size %d\n", k.size);
  const double h = k.half;
  // Smoothing bin l reads kernel[m] for m in [max(h-l, 0), min(2h, h+255-l)):
  // over all l that is [max(h-255, 0), min(2h, h+255)).
  const long long lo = std::max(0LL, static_cast<long long>(k.half) - 255);
  const long long hi = std::min(2LL * k.half, static_cast<long long>(k.half) + 255);
  k.first = static_cast<int>(lo);
  const double norm = sigma * std::sqrt(6.284);
  for (long long m = lo; m < hi; ++m) {
    const double x = (static_cast<double>(m) - h + 1) / sigma;
    k.values.push_back(std::exp(-(x * x)) / norm);
  }
  return k;
}

void ParzenSmooth(const int* hist, double* smoothed, const ParzenKernel& kernel) {
  const double h = kernel.half;
  for (int l = 0; l < 256; ++l) {
    const long long lo = (l - h < 0) ? static_cast<long long>(h - l) : 0;
    const long long hi = static_cast<long long>(std::min(2 * h, 256 - l + h - 1));
    // Empty source bins add +0.0, which leaves the sum as it is: skip them.
    const long long shift = static_cast<long long>(l) - kernel.half;
    double sum = 0;
    for (long long m = lo; m < hi; ++m) {
      const int count = hist[shift + m];
      if (count != 0) sum = sum + count * kernel.values[static_cast<std::size_t>(m - kernel.first)];
    }
    smoothed[l] = sum;
  }
}

// ---- Saliency variants -----------------------------------------------------

namespace {

// A zero-filled scratch array from the C allocator: large joint histograms
// only get the pages that occupied bins touch.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using ScratchArray = std::unique_ptr<T[], FreeDeleter<T>>;

template <class T>
ScratchArray<T> zeroed(std::size_t n) {
  T* p = static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
  if (!p) throw std::bad_alloc();
  return ScratchArray<T>(p);
}

// One ring as the pixel loop reads it.
struct Ring {
  const std::ptrdiff_t* off = nullptr;
  const int* weight = nullptr;
  int count = 0;
  long long total = 0;  // sum of the weights (soft rings)
};

// The pixels whose every sample lies inside the image: rows and columns
// border .. extent - border - 1.
struct Grid {
  int i0 = 0, i1 = 0, j0 = 0, j1 = 0;
  bool empty() const { return i0 >= i1 || j0 >= j1; }
};

Grid grid_for(const SalImage& image, long long border) {
  Grid g;
  if (static_cast<long long>(image.rows) <= 2 * border ||
      static_cast<long long>(image.cols) <= 2 * border)
    return g;
  g.i0 = static_cast<int>(border);
  g.i1 = static_cast<int>(image.rows - border);
  g.j0 = static_cast<int>(border);
  g.j1 = static_cast<int>(image.cols - border);
  return g;
}

// Scale selection of one pixel and its records. H and W are indexed by scale.
// H is never smoothed, and the smoothed W is read only at the selected scales:
// W is smoothed (in place, ascending, as for every scale) up to the last
// selected scale, and only at pixels with a selected scale. Their records are
// appended at once.
void write_record(double* r, int i, int j, int s, const double* H, const double* W,
                  bool weight_by_scale) {
  const double ds = s;
  const double f = weight_by_scale ? ds : (ds * ds) / (2 * ds - 1);
  r[0] = i;
  r[1] = j;
  r[2] = ds;
  r[3] = H[s];
  r[4] = f * W[s];
  r[5] = (f * H[s]) * W[s];
}

void select_scales(int i, int j, int start, int stop, const double* H, double* W,
                   bool weight_by_scale, std::vector<double>& out) {
  if (stop - start - 1 <= 64) {
    // Bit s - start - 1 for every selected scale s, found without branches.
    std::uint64_t peaks = 0;
    for (int s = start + 1; s <= stop - 1; ++s)
      peaks |= static_cast<std::uint64_t>((H[s] > H[s - 1]) & (H[s] > H[s + 1]))
               << (s - start - 1);
    if (peaks == 0) return;
    const int last = start + 64 - __builtin_clzll(peaks);
    W[start] = W[start + 1];
    for (int s = start + 1; s <= last; ++s) W[s] = (W[s - 1] + W[s] + W[s + 1]) / 3;
    const std::size_t at = out.size();
    out.resize(at + 6 * static_cast<std::size_t>(__builtin_popcountll(peaks)));
    double* r = out.data() + at;
    for (std::uint64_t m = peaks; m != 0; m &= m - 1, r += 6)
      write_record(r, i, j, start + 1 + __builtin_ctzll(m), H, W, weight_by_scale);
    return;
  }
  std::size_t peaks = 0;
  int last = start;
  for (int s = start + 1; s <= stop - 1; ++s)
    if (H[s] > H[s - 1] && H[s] > H[s + 1]) {
      ++peaks;
      last = s;
    }
  if (peaks == 0) return;
  W[start] = W[start + 1];
  for (int s = start + 1; s <= last; ++s) W[s] = (W[s - 1] + W[s] + W[s + 1]) / 3;
  const std::size_t at = out.size();
  out.resize(at + 6 * peaks);
  double* r = out.data() + at;
  for (int s = start + 1; s <= stop - 1; ++s)
    if (H[s] > H[s - 1] && H[s] > H[s + 1]) {
      write_record(r, i, j, s, H, W, weight_by_scale);
      r += 6;
    }
}

// Workers for the threads of one call: a task takes one that is free (or makes
// a new one) and gives it back when done, so that the threads keep reusing
// the scratch memory of a few workers.
template <class Worker>
class WorkerPool {
 public:
  template <class Make>
  std::unique_ptr<Worker> take(Make& make) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Worker> w = std::move(free_.back());
        free_.pop_back();
        return w;
      }
    }
    return std::unique_ptr<Worker>(new Worker(make()));
  }
  void give_back(std::unique_ptr<Worker> w) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(w));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> free_;
};

// Appends the records of finished bands to the result in band order while
// the other bands are still being computed: a thread that finishes band c
// appends every band from the first one not yet appended on, as long as they
// are finished, unless another thread is doing so; finish() appends the rest.
class BandJoin {
 public:
  BandJoin(std::vector<std::vector<double>>& parts, std::vector<double>& records)
      : parts_(parts), records_(records), finished_(parts.size()) {}

  void done(std::size_t c) {
    finished_[c].store(true, std::memory_order_release);
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) append_finished();
  }

  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    append_finished();
  }

 private:
  void append_finished() {
    while (next_ < parts_.size() && finished_[next_].load(std::memory_order_acquire)) {
      std::vector<double>& p = parts_[next_];
      records_.insert(records_.end(), p.begin(), p.end());
      std::vector<double>().swap(p);
      ++next_;
    }
  }

  std::vector<std::vector<double>>& parts_;
  std::vector<double>& records_;
  std::vector<std::atomic<bool>> finished_;
  std::mutex mutex_;
  std::size_t next_ = 0;  // the first band not appended yet
};

// How many pixel rows a worker computes at once: Worker::kRows if it has
// one (with curves_rows(i, j, H, W) for pixels (i .. i + kRows - 1, j)),
// otherwise 1.
template <class Worker, class = void>
struct RowsAtOnce {
  static constexpr int value = 1;
};
template <class Worker>
struct RowsAtOnce<Worker, decltype(void(Worker::kRows))> {
  static constexpr int value = Worker::kRows;
};

// Runs make() -> worker over the pixel rows of g: the rows are split into
// bands (whole groups of the rows a worker takes at once), handed out by
// tbx::run_ordered, and the bands' records are joined in row order.
// worker.curves(i, j, H, W) fills H[start..stop] and W[start..stop] for pixel
// (i, j) and leaves the worker ready for the next pixel; curves_rows does the
// same for R pixels of one column, into H + t * (stop + 1) and W + t * (stop + 1).
template <class MakeWorker>
std::vector<double> run_pixels(const Grid& g, int start, int stop, bool weight_by_scale,
                               unsigned threads, std::size_t work_per_pixel,
                               unsigned max_threads, MakeWorker&& make) {
  using Worker = decltype(make());
  constexpr int R = RowsAtOnce<Worker>::value;
  const std::size_t span = static_cast<std::size_t>(stop) + 1;
  // A worker with its curves and record buffers.
  struct Slot {
    Worker worker;
    std::vector<double> H, W, out;
    std::vector<double> row_out[R];
  };
  auto make_slot = [&] { return Slot{make(), std::vector<double>(R * span),
                                     std::vector<double>(R * span), {}, {}}; };
  std::vector<double> records;
  if (g.empty()) return records;
  const std::size_t rows = static_cast<std::size_t>(g.i1 - g.i0);
  const std::size_t pixels = rows * static_cast<std::size_t>(g.j1 - g.j0);
  if (threads == 0)
    threads = std::min(max_threads, tbx::worker_count(rows, pixels * work_per_pixel));
  if (threads == 0) threads = 1;
  // Small bands let the threads share the work evenly to the end.
  const std::size_t groups = (rows + R - 1) / R;
  const std::size_t bands = threads <= 1 ? 1 : std::min<std::size_t>(groups, threads * 16u);
  std::vector<std::vector<double>> parts(bands);
  if (bands > 1)
    records.reserve(std::min<std::size_t>(6 * pixels, std::size_t(1) << 24));
  BandJoin join(parts, records);
  WorkerPool<Slot> pool;
  tbx::MessageLog quiet;
  tbx::run_ordered(bands, threads, quiet, [&](std::size_t c, tbx::MessageLog&) {
    const int r0 = g.i0 + static_cast<int>(R * (groups * c / bands));
    const int r1 = std::min(g.i1, g.i0 + static_cast<int>(R * (groups * (c + 1) / bands)));
    std::unique_ptr<Slot> slot = pool.take(make_slot);
    double* H = slot->H.data();
    double* W = slot->W.data();
    // A single band writes the result itself. Otherwise the records of a band
    // go to the slot's buffer, which keeps its capacity from band to band,
    // and are then copied out at their size.
    std::vector<double>& out = bands == 1 ? records : slot->out;
    out.clear();
    // Room for one record per pixel (address space only until written), so
    // that most results never move while they grow: up to 128 MiB for the
    // result, 8 MiB for a band buffer.
    const std::size_t band_pixels =
        static_cast<std::size_t>(r1 - r0) * static_cast<std::size_t>(g.j1 - g.j0);
    out.reserve(std::min<std::size_t>(6 * band_pixels, std::size_t(1) << (bands == 1 ? 24 : 20)));
    // A pixel (or the pixels of a column a worker takes at once) is a unit of
    // work: a band of a large image at a large stop takes seconds.
    const tbx::CancelPoint stop_here;
    int i = r0;
    if constexpr (R > 1) {
      for (; i + R <= r1; i += R) {
        for (auto& o : slot->row_out) o.clear();
        for (int j = g.j0; j < g.j1; ++j) {
          stop_here();
          slot->worker.curves_rows(i, j, H, W);
          for (int t = 0; t < R; ++t)
            select_scales(i + t, j, start, stop, H + t * span, W + t * span, weight_by_scale,
                          slot->row_out[t]);
        }
        for (const auto& o : slot->row_out) out.insert(out.end(), o.begin(), o.end());
      }
    }
    for (; i < r1; ++i)
      for (int j = g.j0; j < g.j1; ++j) {
        stop_here();
        slot->worker.curves(i, j, H, W);
        select_scales(i, j, start, stop, H, W, weight_by_scale, out);
      }
    if (bands > 1) {
      parts[c].assign(out.begin(), out.end());
      join.done(c);
    }
    pool.give_back(std::move(slot));
  });
  if (bands > 1) join.finish();
  return records;
}

// The normaliser T of every scale, summed as the pixel loop sums it, and for
// hard rings (whose counts are whole samples, at most T) the probability
// c / T and its table entry for every count c = 0 .. T: the same divisions and
// look-ups the per-scale step would make, done once per call.
class ScaleTables {
 public:
  // No tables for soft rings, or when they would hold more than `limit`
  // entries; prob() and term() are then not to be called.
  ScaleTables(int start, int stop, const std::vector<Ring>& rings, bool soft, std::size_t limit)
      : T_(static_cast<std::size_t>(stop) + 1), base_(static_cast<std::size_t>(stop) + 1) {
    double T = 0;
    std::size_t entries = 0;
    for (int s = start; s <= stop; ++s) {
      const Ring& ring = rings[static_cast<std::size_t>(s)];
      T = soft ? T + static_cast<double>(ring.total) : T + ring.count;
      T_[static_cast<std::size_t>(s)] = T;
      base_[static_cast<std::size_t>(s)] = entries;
      entries += static_cast<std::size_t>(T) + 1;
    }
    if (soft || entries > limit) return;
    tabulated_ = true;
    prob_.resize(entries);
    term_.resize(entries);
    for (int s = start; s <= stop; ++s) {
      const double Ts = T_[static_cast<std::size_t>(s)];
      const std::size_t n = static_cast<std::size_t>(Ts) + 1;
      const std::size_t b = base_[static_cast<std::size_t>(s)];
      for (std::size_t c = 0; c < n; ++c) {
        const double p = static_cast<double>(static_cast<int>(c)) / Ts;
        prob_[b + c] = p;
        term_[b + c] = PlogpLookup(p);
      }
    }
  }
  bool tabulated() const { return tabulated_; }
  double total(int s) const { return T_[static_cast<std::size_t>(s)]; }
  const double* prob(int s) const { return prob_.data() + base_[static_cast<std::size_t>(s)]; }
  const double* term(int s) const { return term_.data() + base_[static_cast<std::size_t>(s)]; }

 private:
  bool tabulated_ = false;
  std::vector<double> T_;
  std::vector<std::size_t> base_;
  std::vector<double> prob_, term_;
};

// Tables of up to 2^20 entries (16 MiB, shared by the threads) per call: stop
// scales up to about 100.
constexpr std::size_t kTableLimit = std::size_t(1) << 20;

enum class Sampling { Plain, Soft, Joint2, Joint3 };

template <Sampling kind>
using CountOf = typename std::conditional<kind == Sampling::Soft, std::int64_t, int>::type;

// The bin of the sample at offset o (pixel values are below b).
template <Sampling kind>
inline int bin_at(const std::uint8_t* b1, const std::uint8_t* b2, const std::uint8_t* b3,
                  std::ptrdiff_t o, int b) {
  if constexpr (kind == Sampling::Joint2) return b1[o] + b2[o] * b;
  else if constexpr (kind == Sampling::Joint3) return b1[o] + (b2[o] + b3[o] * b) * b;
  else { (void)b2; (void)b3; (void)b; return b1[o]; }
}

// The bases of the sampled region of pixel (i, j): hard rings count from the
// window corner, soft rings from the pixel; planes 2 and 3 follow plane 1.
template <Sampling kind>
inline void region_bases(const SalImage& image, int i, int j, int stop, const std::uint8_t*& b1,
                         const std::uint8_t*& b2, const std::uint8_t*& b3) {
  const std::ptrdiff_t M = image.rows;
  const std::ptrdiff_t plane = M * static_cast<std::ptrdiff_t>(image.cols);
  const std::ptrdiff_t origin = kind == Sampling::Soft
                                    ? static_cast<std::ptrdiff_t>(i) + j * M
                                    : static_cast<std::ptrdiff_t>(i - stop) + (j - stop) * M;
  b1 = image.data + origin;
  b2 = kind == Sampling::Joint2 || kind == Sampling::Joint3 ? b1 + plane : b1;
  b3 = kind == Sampling::Joint3 ? b2 + plane : b1;
}

// Histograms of at most kSmallBins bins, counted in 32-bit ints (soft rings
// only when the weights of all rings add up to less than 2^31). The samples of
// a ring go round-robin into kLanes partial histograms, so that runs of equal
// values (the rule in real images) do not make every increment wait for the
// one before; a bin's count is the (exact, integer) sum of its lanes. After
// each ring the lanes are summed four bins at a time, which also gives the
// occupied bins; the others have count 0 and q = 0 (counts only grow at a
// pixel), and the per-scale step over all bins adds exactly 0.0 to W for them
// and nothing to H, so the step walks the occupied bins in increasing order.
constexpr int kSmallBins = 64;
constexpr int kLanes = 4;

template <Sampling kind>
class SmallBinWorker {
 public:
  SmallBinWorker(const SalImage& image, int start, int stop, int bins,
                 const std::vector<Ring>& rings, const ScaleTables& tables)
      : image_(image), start_(start), stop_(stop), bins_(bins), rings_(rings), tables_(tables) {
    const int nbins = kind == Sampling::Joint3   ? bins * bins * bins
                      : kind == Sampling::Joint2 ? bins * bins
                                                 : bins;
    groups_ = (nbins + 3) / 4;
  }

  void curves(int i, int j, double* H, double* W) {
    const std::uint8_t *b1, *b2, *b3;
    region_bases<kind>(image_, i, j, stop_, b1, b2, b3);
    const int b = bins_;
    std::int32_t* L = lanes_;
    constexpr int S = kSmallBins;
    for (int s = start_; s <= stop_; ++s) {
      const Ring& ring = rings_[static_cast<std::size_t>(s)];
      const std::ptrdiff_t* off = ring.off;
      const int n = ring.count;
      int k = 0;
      if constexpr (kind == Sampling::Soft) {
        const int* wt = ring.weight;
        for (; k + 4 <= n; k += 4) {
          L[b1[off[k]]] += wt[k];
          L[S + b1[off[k + 1]]] += wt[k + 1];
          L[2 * S + b1[off[k + 2]]] += wt[k + 2];
          L[3 * S + b1[off[k + 3]]] += wt[k + 3];
        }
        for (; k < n; ++k) L[b1[off[k]]] += wt[k];
      } else {
        for (; k + 4 <= n; k += 4) {
          ++L[bin_at<kind>(b1, b2, b3, off[k], b)];
          ++L[S + bin_at<kind>(b1, b2, b3, off[k + 1], b)];
          ++L[2 * S + bin_at<kind>(b1, b2, b3, off[k + 2], b)];
          ++L[3 * S + bin_at<kind>(b1, b2, b3, off[k + 3], b)];
        }
        for (; k < n; ++k) ++L[bin_at<kind>(b1, b2, b3, off[k], b)];
      }
      const std::uint64_t occupied = sum_lanes();
      const double T = tables_.total(s);
      double h = 0, w = 0;
      if (kind != Sampling::Soft && tables_.tabulated()) {
        const double* prob = tables_.prob(s);
        const double* term = tables_.term(s);
        for (std::uint64_t m = occupied; m != 0; m &= m - 1) {
          const int v = __builtin_ctzll(m);
          const std::int32_t c = count_[v];
          const double p = prob[c];
          h = h - term[c];
          w = w + std::abs(p - q_[v]);
          q_[v] = p;
        }
      } else {
        for (std::uint64_t m = occupied; m != 0; m &= m - 1) {
          const int v = __builtin_ctzll(m);
          const double p = static_cast<double>(count_[v]) / T;
          h = h - PlogpLookup(p);
          w = w + std::abs(p - q_[v]);
          q_[v] = p;
        }
      }
      H[s] = h;
      W[s] = w;
    }
    std::memset(lanes_, 0, sizeof lanes_);
    std::memset(q_, 0, sizeof q_);
  }

 private:
  // count_[v] = the sum of the lanes of bin v; returns the mask of the bins
  // with a count above 0.
  std::uint64_t sum_lanes() {
    constexpr int S = kSmallBins;
    std::uint64_t occupied = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int g = 0; g < groups_; ++g) {
      const std::int32_t* l = lanes_ + 4 * g;
      __m128i t = _mm_add_epi32(
          _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + S))),
          _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + 2 * S)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + 3 * S))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(count_ + 4 * g), t);
      const int empty = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(t, zero)));
      occupied |= static_cast<std::uint64_t>(~empty & 15) << (4 * g);
    }
#else
    for (int v = 0; v < 4 * groups_; ++v) {
      count_[v] = lanes_[v] + lanes_[S + v] + lanes_[2 * S + v] + lanes_[3 * S + v];
      if (count_[v] != 0) occupied |= std::uint64_t(1) << v;
    }
#endif
    return occupied;
  }

  const SalImage& image_;
  int start_, stop_, bins_, groups_ = 0;
  const std::vector<Ring>& rings_;
  const ScaleTables& tables_;
  std::int32_t lanes_[kLanes * kSmallBins] = {};
  std::int32_t count_[kSmallBins] = {};
  double q_[kSmallBins] = {};
};

// Soft rings with at most kSmallBins bins whose weights add up to less than
// 2^31: eight pixels of one column, (i .. i + 7, j), at once. The eight bytes
// at a mask offset are the samples of the eight pixels (pixel i + t reads byte
// t): the offset and its weight are read once for them. Each pixel adds the
// weights to its own 32-bit counts, the exact integer sums curves() gives
// pixel by pixel; the step is that of SmallBinWorker.
class SoftEightRowWorker {
 public:
  static constexpr int kRows = 8;

  SoftEightRowWorker(const SalImage& image, int start, int stop, int bins,
                     const std::vector<Ring>& rings, const ScaleTables& tables)
      : single_(image, start, stop, bins, rings, tables),
        image_(image),
        start_(start),
        stop_(stop),
        rings_(rings),
        tables_(tables),
        groups_((bins + 3) / 4) {}

  void curves(int i, int j, double* H, double* W) { single_.curves(i, j, H, W); }

  void curves_rows(int i, int j, double* H, double* W) {
    const std::size_t span = static_cast<std::size_t>(stop_) + 1;
    const std::uint8_t* base =
        image_.data + static_cast<std::ptrdiff_t>(i) + j * static_cast<std::ptrdiff_t>(image_.rows);
    for (int s = start_; s <= stop_; ++s) {
      const Ring& ring = rings_[static_cast<std::size_t>(s)];
      const std::ptrdiff_t* off = ring.off;
      const int* wt = ring.weight;
      const int n = ring.count;
      int k = 0;
      for (; k + 2 <= n; k += 2) {
        add(base + off[k], wt[k]);
        add(base + off[k + 1], wt[k + 1]);
      }
      if (k < n) add(base + off[k], wt[k]);
      const double T = tables_.total(s);
      for (int t = 0; t < kRows; ++t) {
        const std::int32_t* count = count_[t];
        double* q = q_[t];
        double h = 0, w = 0;
        for (std::uint64_t m = occupied(count); m != 0; m &= m - 1) {
          const int v = __builtin_ctzll(m);
          const double p = static_cast<double>(count[v]) / T;
          h = h - PlogpLookup(p);
          w = w + std::abs(p - q[v]);
          q[v] = p;
        }
        H[t * span + static_cast<std::size_t>(s)] = h;
        W[t * span + static_cast<std::size_t>(s)] = w;
      }
    }
    for (int t = 0; t < kRows; ++t) {
      std::memset(count_[t], 0, sizeof(std::int32_t) * 4 * static_cast<std::size_t>(groups_));
      std::memset(q_[t], 0, sizeof(double) * 4 * static_cast<std::size_t>(groups_));
    }
  }

 private:
  // The samples at x of the eight pixels gain the weight w.
  void add(const std::uint8_t* x, std::int32_t w) {
    count_[0][x[0]] += w;
    count_[1][x[1]] += w;
    count_[2][x[2]] += w;
    count_[3][x[3]] += w;
    count_[4][x[4]] += w;
    count_[5][x[5]] += w;
    count_[6][x[6]] += w;
    count_[7][x[7]] += w;
  }

  // The mask of the bins with a count above 0.
  std::uint64_t occupied(const std::int32_t* count) const {
    std::uint64_t m = 0;
#if defined(__SSE2__)
    // Sixteen counts at a time: their zero tests packed into 16 bytes.
    const __m128i zero = _mm_setzero_si128();
    const __m128i* c = reinterpret_cast<const __m128i*>(count);
    for (int g = 0; g < groups_; g += 4, c += 4) {
      const __m128i e01 = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_load_si128(c), zero),
                                          _mm_cmpeq_epi32(_mm_load_si128(c + 1), zero));
      const __m128i e23 = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_load_si128(c + 2), zero),
                                          _mm_cmpeq_epi32(_mm_load_si128(c + 3), zero));
      const int empty = _mm_movemask_epi8(_mm_packs_epi16(e01, e23));
      m |= static_cast<std::uint64_t>(~empty & 0xFFFF) << (4 * g);
    }
#else
    for (int v = 0; v < 4 * groups_; ++v)
      if (count[v] != 0) m |= std::uint64_t(1) << v;
#endif
    return m;
  }

  SmallBinWorker<Sampling::Soft> single_;
  const SalImage& image_;
  int start_, stop_;
  const std::vector<Ring>& rings_;
  const ScaleTables& tables_;
  int groups_;
  alignas(16) std::int32_t count_[kRows][kSmallBins] = {};
  double q_[kRows][kSmallBins] = {};
};

#if defined(__SSE2__)
// Hard-ring histograms of at most 16 * NV bins (NV = 1 or 2) over regions of
// at most 65535 samples. A ring is counted in NV registers of sixteen 8-bit
// counters, one add of a one-hot vector per sample and no memory traffic, and
// the counters are carried into 16-bit counts after every ring (and every 255
// samples of a long ring). The counts are the exact sample counts, and the step walks the
// occupied bins in increasing order as in SmallBinWorker.
template <Sampling kind, int NV>
class ByteCountWorker {
 public:
  ByteCountWorker(const SalImage& image, int start, int stop, int bins,
                  const std::vector<Ring>& rings, const ScaleTables& tables)
      : image_(image), start_(start), stop_(stop), bins_(bins), rings_(rings), tables_(tables) {
    std::memset(onehot_, 0, sizeof onehot_);
    for (int v = 0; v < 16 * NV; ++v) onehot_[v][v] = 1;
  }

  void curves(int i, int j, double* H, double* W) {
    const std::uint8_t *b1, *b2, *b3;
    region_bases<kind>(image_, i, j, stop_, b1, b2, b3);
    const int b = bins_;
    const __m128i zero = _mm_setzero_si128();
    // 16-bit counts of bins 0-7, 8-15 (and 16-23, 24-31 for NV = 2).
    __m128i c0 = zero, c1 = zero, c2 = zero, c3 = zero;
    for (int s = start_; s <= stop_; ++s) {
      const Ring& ring = rings_[static_cast<std::size_t>(s)];
      const std::ptrdiff_t* off = ring.off;
      const int n = ring.count;
      for (int k = 0; k < n;) {
        const int end = std::min(n, k + 255);
        // Two sets of counters take alternate samples; together they count
        // at most 255 samples per bin.
        __m128i a0 = zero, a1 = zero, e0 = zero, e1 = zero;
        for (; k + 2 <= end; k += 2) {
          const __m128i* one = onehot(bin_at<kind>(b1, b2, b3, off[k], b));
          const __m128i* two = onehot(bin_at<kind>(b1, b2, b3, off[k + 1], b));
          a0 = _mm_add_epi8(a0, _mm_load_si128(one));
          e0 = _mm_add_epi8(e0, _mm_load_si128(two));
          if constexpr (NV == 2) {
            a1 = _mm_add_epi8(a1, _mm_load_si128(one + 1));
            e1 = _mm_add_epi8(e1, _mm_load_si128(two + 1));
          }
        }
        if (k < end) {
          const __m128i* one = onehot(bin_at<kind>(b1, b2, b3, off[k], b));
          a0 = _mm_add_epi8(a0, _mm_load_si128(one));
          if constexpr (NV == 2) a1 = _mm_add_epi8(a1, _mm_load_si128(one + 1));
          ++k;
        }
        a0 = _mm_add_epi8(a0, e0);
        a1 = _mm_add_epi8(a1, e1);
        c0 = _mm_add_epi16(c0, _mm_unpacklo_epi8(a0, zero));
        c1 = _mm_add_epi16(c1, _mm_unpackhi_epi8(a0, zero));
        if constexpr (NV == 2) {
          c2 = _mm_add_epi16(c2, _mm_unpacklo_epi8(a1, zero));
          c3 = _mm_add_epi16(c3, _mm_unpackhi_epi8(a1, zero));
        }
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(count_), c0);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(count_ + 8), c1);
      std::uint64_t occupied = nonzero_bits(c0, c1);
      if constexpr (NV == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(count_ + 16), c2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(count_ + 24), c3);
        occupied |= nonzero_bits(c2, c3) << 16;
      }
      const double T = tables_.total(s);
      double h = 0, w = 0;
      if (tables_.tabulated()) {
        const double* prob = tables_.prob(s);
        const double* term = tables_.term(s);
        for (std::uint64_t m = occupied; m != 0; m &= m - 1) {
          const int v = __builtin_ctzll(m);
          const int c = count_[v];
          const double p = prob[c];
          h = h - term[c];
          w = w + std::abs(p - q_[v]);
          q_[v] = p;
        }
      } else {
        for (std::uint64_t m = occupied; m != 0; m &= m - 1) {
          const int v = __builtin_ctzll(m);
          const double p = static_cast<double>(static_cast<int>(count_[v])) / T;
          h = h - PlogpLookup(p);
          w = w + std::abs(p - q_[v]);
          q_[v] = p;
        }
      }
      H[s] = h;
      W[s] = w;
    }
    std::memset(q_, 0, sizeof q_);
  }

 private:
  const __m128i* onehot(int v) const { return reinterpret_cast<const __m128i*>(onehot_[v]); }

  // Bit t set when 16-bit count t of lo (t < 8) or hi (t - 8) is not 0.
  static std::uint64_t nonzero_bits(__m128i lo, __m128i hi) {
    const __m128i zero = _mm_setzero_si128();
    const int empty =
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero)));
    return static_cast<std::uint64_t>(~empty & 0xFFFF);
  }

  const SalImage& image_;
  int start_, stop_, bins_;
  const std::vector<Ring>& rings_;
  const ScaleTables& tables_;
  alignas(16) std::uint8_t onehot_[16 * NV][16 * NV];
  std::uint16_t count_[16 * NV] = {};
  double q_[16 * NV] = {};
};

// Bit v set when 16-bit lane v of lo (v < 8) or hi (v - 8) is not 0.
inline unsigned nonzero_lanes(__m128i lo, __m128i hi) {
  const __m128i zero = _mm_setzero_si128();
  const int empty =
      _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero)));
  return static_cast<unsigned>(~empty) & 0xFFFFu;
}

// Plain rings with up to 16 bins over regions of at most 65535 samples, with
// the per-scale tables: eight pixels of one column, (i .. i + 7, j), at once.
//
// Counting: the eight bytes at a mask offset are the samples of the eight
// pixels (pixel i + t reads byte t). They are read from `scaled`, a copy of
// the image with every value times 16 (values are below 16), which is the
// address of the value's one-hot vector. Each pixel counts a ring in sixteen 8-bit counters, carried into its 16-bit
// counts after every 255 samples and at the end of the ring: the exact sample
// counts, as curves() gives them pixel by pixel.
//
// The step walks the occupied bins in increasing order; q, the probability of
// the bin at scale s - 1, is the table entry of its count at s - 1 (0 at the
// first scale, where q is all 0, and for bins empty at s - 1).
class EightRowWorker {
 public:
  static constexpr int kRows = 8;

  EightRowWorker(const SalImage& image, const std::uint8_t* scaled, int start, int stop,
                 int bins, const std::vector<Ring>& rings, const ScaleTables& tables)
      : single_(image, start, stop, bins, rings, tables),
        image_(image),
        scaled_(scaled),
        start_(start),
        stop_(stop),
        rings_(rings),
        tables_(tables) {
    std::memset(onehot_, 0, sizeof onehot_);
    for (int v = 0; v < 16; ++v) onehot_[v][v] = 1;
  }

  void curves(int i, int j, double* H, double* W) { single_.curves(i, j, H, W); }

  void curves_rows(int i, int j, double* H, double* W) {
    const std::size_t span = static_cast<std::size_t>(stop_) + 1;
    const std::ptrdiff_t M = image_.rows;
    const std::uint8_t* base = scaled_ + static_cast<std::ptrdiff_t>(i - stop_) + (j - stop_) * M;
    const std::uint8_t* tab = &onehot_[0][0];
    const __m128i zero = _mm_setzero_si128();
    std::memset(count_, 0, sizeof count_);
    std::memset(before_, 0, sizeof before_);
    for (int s = start_; s <= stop_; ++s) {
      const Ring& ring = rings_[static_cast<std::size_t>(s)];
      const std::ptrdiff_t* off = ring.off;
      const int n = ring.count;
      for (int k = 0; k < n;) {
        const int end = std::min(n, k + 255);
        __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero, a6 = zero,
                a7 = zero;
        for (; k < end; ++k) {
          const std::uint8_t* x = base + off[k];
          a0 = _mm_add_epi8(a0, vec(tab + x[0]));
          a1 = _mm_add_epi8(a1, vec(tab + x[1]));
          a2 = _mm_add_epi8(a2, vec(tab + x[2]));
          a3 = _mm_add_epi8(a3, vec(tab + x[3]));
          a4 = _mm_add_epi8(a4, vec(tab + x[4]));
          a5 = _mm_add_epi8(a5, vec(tab + x[5]));
          a6 = _mm_add_epi8(a6, vec(tab + x[6]));
          a7 = _mm_add_epi8(a7, vec(tab + x[7]));
        }
        carry(0, a0);
        carry(1, a1);
        carry(2, a2);
        carry(3, a3);
        carry(4, a4);
        carry(5, a5);
        carry(6, a6);
        carry(7, a7);
      }
      const double* prob = tables_.prob(s);
      const double* term = tables_.term(s);
      const double* qprob = s > start_ ? tables_.prob(s - 1) : kNoProbability;
      for (int t = 0; t < kRows; ++t) {
        const __m128i* c = reinterpret_cast<const __m128i*>(count_[t]);
        const __m128i lo = _mm_load_si128(c), hi = _mm_load_si128(c + 1);
        const std::uint16_t* count = count_[t];
        const std::uint16_t* before = before_[t];
        double h = 0, w = 0;
        for (unsigned m = nonzero_lanes(lo, hi); m != 0; m &= m - 1) {
          const int v = __builtin_ctz(m);
          const int cv = count[v];
          const double p = prob[cv];
          h = h - term[cv];
          w = w + std::abs(p - qprob[before[v]]);
        }
        H[t * span + static_cast<std::size_t>(s)] = h;
        W[t * span + static_cast<std::size_t>(s)] = w;
        __m128i* b = reinterpret_cast<__m128i*>(before_[t]);
        _mm_store_si128(b, lo);
        _mm_store_si128(b + 1, hi);
      }
    }
  }

 private:
  static __m128i vec(const std::uint8_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  }

  // Adds the 8-bit counters of pixel t to its 16-bit counts.
  void carry(int t, __m128i a) {
    const __m128i zero = _mm_setzero_si128();
    __m128i* c = reinterpret_cast<__m128i*>(count_[t]);
    _mm_store_si128(c, _mm_add_epi16(_mm_load_si128(c), _mm_unpacklo_epi8(a, zero)));
    _mm_store_si128(c + 1, _mm_add_epi16(_mm_load_si128(c + 1), _mm_unpackhi_epi8(a, zero)));
  }

  // q at the first scale: every count at start - 1 is 0.
  static constexpr double kNoProbability[1] = {0.0};

  ByteCountWorker<Sampling::Plain, 1> single_;
  const SalImage& image_;
  const std::uint8_t* scaled_;
  int start_, stop_;
  const std::vector<Ring>& rings_;
  const ScaleTables& tables_;
  alignas(16) std::uint8_t onehot_[16][16];
  // The counts of every pixel at scale s and at s - 1.
  alignas(16) std::uint16_t count_[kRows][16] = {};
  alignas(16) std::uint16_t before_[kRows][16] = {};
};
#endif

// The bins occupied at the current pixel, in increasing order. Bins outside
// it have count 0 and q = 0, so the per-scale step over all bins adds exactly
// 0.0 to W for them and nothing to H: walking the occupied bins alone gives
// the same sums in the same order.
class OccupiedBins {
 public:
  explicit OccupiedBins(std::size_t room) : fresh_(room) {}
  int* fresh() { return fresh_.data(); }
  // Merges the n bins that the last ring made occupied.
  void add(int n) {
    if (n == 0) return;
    std::sort(fresh_.begin(), fresh_.begin() + n);
    merged_.resize(bins_.size() + static_cast<std::size_t>(n));
    std::merge(bins_.begin(), bins_.end(), fresh_.begin(), fresh_.begin() + n, merged_.begin());
    bins_.swap(merged_);
  }
  const std::vector<int>& bins() const { return bins_; }
  void clear() { bins_.clear(); }

 private:
  std::vector<int> fresh_, bins_, merged_;
};

// Curves of one pixel for histograms of any size: the per-scale step walks
// the list of occupied bins.
template <Sampling kind>
class CountingWorker {
 public:
  using Count = CountOf<kind>;

  CountingWorker(const SalImage& image, int start, int stop, int bins,
                 const std::vector<Ring>& rings, const ScaleTables& tables,
                 std::size_t histogram_bins, int longest_ring)
      : image_(image),
        start_(start),
        stop_(stop),
        bins_(bins),
        rings_(rings),
        tables_(tables),
        count_(zeroed<Count>(histogram_bins)),
        q_(zeroed<double>(histogram_bins)),
        occupied_(static_cast<std::size_t>(longest_ring)) {}

  void curves(int i, int j, double* H, double* W) {
    const std::uint8_t *b1, *b2, *b3;
    region_bases<kind>(image_, i, j, stop_, b1, b2, b3);
    Count* count = count_.get();
    double* q = q_.get();
    for (int s = start_; s <= stop_; ++s) {
      const Ring& ring = rings_[static_cast<std::size_t>(s)];
      int n = 0;
      if constexpr (kind == Sampling::Plain) {
        n = HistUint8_1DOpt4(b1, count, ring.off, ring.count, occupied_.fresh());
      } else if constexpr (kind == Sampling::Soft) {
        n = HistUint8_1DOpt4AA(b1, count, ring.off, ring.weight, ring.count, occupied_.fresh());
      } else if constexpr (kind == Sampling::Joint2) {
        n = HistUint8_2DOpt4(b1, b2, count, ring.off, ring.count, bins_, occupied_.fresh());
      } else {
        n = HistUint8_3DOpt4(b1, b2, b3, count, ring.off, ring.count, bins_, occupied_.fresh());
      }
      occupied_.add(n);
      const double T = tables_.total(s);
      double h = 0, w = 0;
      if (kind != Sampling::Soft && tables_.tabulated()) {
        const double* prob = tables_.prob(s);
        const double* term = tables_.term(s);
        for (int bin : occupied_.bins()) {
          const Count c = count[bin];
          const double p = prob[c];
          h = h - term[c];
          w = w + std::abs(p - q[bin]);
          q[bin] = p;
        }
      } else {
        for (int bin : occupied_.bins()) {
          const double p = static_cast<double>(count[bin]) / T;
          h = h - PlogpLookup(p);
          w = w + std::abs(p - q[bin]);
          q[bin] = p;
        }
      }
      H[s] = h;
      W[s] = w;
    }
    for (int bin : occupied_.bins()) {
      count[bin] = 0;
      q[bin] = 0;
    }
    occupied_.clear();
  }

 private:
  const SalImage& image_;
  int start_, stop_, bins_;
  const std::vector<Ring>& rings_;
  const ScaleTables& tables_;
  ScratchArray<Count> count_;
  ScratchArray<double> q_;
  OccupiedBins occupied_;
};

// Curves of one pixel for the Parzen-smoothed 256-bin histogram.
//
// The smoothing of bin l sums hist[l + m - h] * kernel[m] over the m whose
// source bin lies in 0..254, in increasing m from 0. Here the counts sit in a
// zero-padded row of doubles (bin 255 and everything outside 0..254 reads 0),
// and every bin takes the terms of every usable m in the same increasing
// order: a missing source bin adds 0 * kernel[m] = +0.0 to a sum of
// non-negative terms, which leaves it as it is. The sums are the same; the
// loops over l have no bounds to test and no branches.
class ParzenWorker {
 public:
  ParzenWorker(const SalImage& image, int start, int stop, const std::vector<Ring>& rings,
               const ParzenKernel& kernel)
      : image_(image), start_(start), stop_(stop), rings_(rings), kernel_(kernel) {}

  void curves(int i, int j, double* H, double* W) {
    const std::ptrdiff_t M = image_.rows;
    const std::uint8_t* base =
        image_.data + static_cast<std::ptrdiff_t>(i - stop_) + (j - stop_) * M;
    const int h = kernel_.half;
    const int m0 = kernel_.first;
    const int m1 = kernel_.first + static_cast<int>(kernel_.values.size());
    double T = 0;
    // The smallest and largest value met so far at this pixel.
    int vmin = 255, vmax = 0;
    for (int s = start_; s <= stop_; ++s) {
      const Ring& ring = rings_[static_cast<std::size_t>(s)];
      HistUint8_1DOpt3Parz(base, hist_, ring.off, ring.count);
      for (int k = 0; k < ring.count; ++k) {
        const int v = base[ring.off[k]];
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
      }
      T = T + ring.count;
      // Source bins vmin .. top hold every count that feeds a smoothed value
      // (bin 255 feeds none), so only bins lo .. hi can be above 0, and only
      // they can have been above 0 at an earlier scale: the step skips every
      // other bin (smoothed 0, q 0), and so does the loop below.
      const int top = std::min(vmax, 254);
      const int lo = std::max(0, vmin + h - m1 + 1);
      const int hi = std::min(255, top + h - m0);
      for (int b = vmin; b <= top; ++b) padded_[kPad + b] = hist_[b];
      if (lo <= hi) smooth(h, m0, m1, lo & ~7, hi);
      // Every bin takes the first branch of the step, zeros included.
      double hsum = 0, w = 0;
      for (int b = lo; b <= hi; ++b) {
        // A bin empty now and before adds 0 to H and W: skip it.
        if (smoothed_[b] == 0 && q_[b] == 0) continue;
        const double p = smoothed_[b] / T;
        hsum = hsum - PlogpLookup(p);
        w = w + std::abs(p - q_[b]);
        q_[b] = p;
      }
      H[s] = hsum;
      W[s] = w;
    }
    std::memset(hist_, 0, sizeof hist_);
    std::memset(q_, 0, sizeof q_);
    for (int b = vmin; b <= std::min(vmax, 254); ++b) padded_[kPad + b] = 0;
  }

 private:
  // smoothed_[l] = sum over m = m0..m1-1 of padded_[kPad + l + m - h] * kernel[m],
  // with m - h in -255 .. 254, for the blocks of eight bins from `first` (a
  // multiple of 8) through `last`; each bin's sum in its own lane, in
  // increasing m from 0.
  void smooth(int h, int m0, int m1, int first, int last) {
    const double* kv = kernel_.values.data();
    for (int l = first; l <= last; l += 8) {
#if defined(__SSE2__)
      __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
      for (int m = m0; m < m1; ++m) {
        const __m128d km = _mm_set1_pd(kv[m - m0]);
        const double* src = padded_ + kPad + (m - h) + l;
        a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(src), km));
        a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(src + 2), km));
        a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(src + 4), km));
        a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(src + 6), km));
      }
      _mm_storeu_pd(smoothed_ + l, a0);
      _mm_storeu_pd(smoothed_ + l + 2, a1);
      _mm_storeu_pd(smoothed_ + l + 4, a2);
      _mm_storeu_pd(smoothed_ + l + 6, a3);
#else
      double a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int m = m0; m < m1; ++m) {
        const double km = kv[m - m0];
        const double* src = padded_ + kPad + (m - h) + l;
        for (int t = 0; t < 8; ++t) a[t] = a[t] + src[t] * km;
      }
      for (int t = 0; t < 8; ++t) smoothed_[l + t] = a[t];
#endif
    }
  }

  // padded_[kPad + b] holds the count of bin b for b = 0..254; the rest is 0.
  static constexpr int kPad = 255;
  const SalImage& image_;
  int start_, stop_;
  const std::vector<Ring>& rings_;
  const ParzenKernel& kernel_;
  int hist_[256] = {};
  double padded_[kPad + 256 + 255] = {};
  double q_[256] = {};
  double smoothed_[256] = {};
};

std::vector<Ring> hard_rings(const RingOffsets& offsets, int start, int& longest,
                             std::size_t& disc) {
  std::vector<Ring> rings(offsets.size());
  longest = 1;
  disc = 0;
  for (std::size_t r = static_cast<std::size_t>(start); r < offsets.size(); ++r) {
    rings[r].off = offsets[r].data();
    rings[r].count = static_cast<int>(offsets[r].size());
    longest = std::max(longest, rings[r].count);
    disc += offsets[r].size();
  }
  return rings;
}

void check_image(const SalImage& image, int channels) {
  if (image.channels != channels || image.rows < 0 || image.cols < 0 ||
      (!image.data && image.rows > 0 && image.cols > 0))
    throw tbx::Error("badImage", tbx::format("the image must have %d channel(s)", channels));
}

// Runs the pixels with the small-bin worker when the histogram is small
// enough, otherwise with the occupied-bin worker.
template <Sampling kind>
std::vector<double> count_pixels(const SalImage& image, const Grid& g, int start, int stop,
                                 int b, std::size_t histogram_bins,
                                 const std::vector<Ring>& rings, int longest,
                                 std::size_t samples, unsigned threads, unsigned max_threads) {
  const ScaleTables tables(start, stop, rings, kind == Sampling::Soft, kTableLimit);
  const bool soft = kind == Sampling::Soft;
  const std::size_t work = samples + 16 * static_cast<std::size_t>(stop - start + 1);
  // 32-bit lanes hold every count when the whole region weighs less than 2^31.
  const bool fits = tables.total(stop) < 2147483648.0;
#if defined(__SSE2__)
  if (kind != Sampling::Soft && tables.total(stop) <= 65535.0) {
    if constexpr (kind == Sampling::Plain)
      if (histogram_bins <= 16 && tables.tabulated()) {
        std::vector<std::uint8_t> scaled(image.data,
                                         image.data + static_cast<std::size_t>(image.rows) *
                                                          static_cast<std::size_t>(image.cols));
        for (std::uint8_t& v : scaled) v = static_cast<std::uint8_t>(v << 4);
        return run_pixels(g, start, stop, soft, threads, work, UINT_MAX, [&] {
          return EightRowWorker(image, scaled.data(), start, stop, b, rings, tables);
        });
      }
    if (histogram_bins <= 16)
      return run_pixels(g, start, stop, soft, threads, work, UINT_MAX, [&] {
        return ByteCountWorker<kind, 1>(image, start, stop, b, rings, tables);
      });
    if (histogram_bins <= 32)
      return run_pixels(g, start, stop, soft, threads, work, UINT_MAX, [&] {
        return ByteCountWorker<kind, 2>(image, start, stop, b, rings, tables);
      });
  }
#endif
  if constexpr (kind == Sampling::Soft)
    if (histogram_bins <= static_cast<std::size_t>(kSmallBins) && fits)
      return run_pixels(g, start, stop, soft, threads, work, UINT_MAX, [&] {
        return SoftEightRowWorker(image, start, stop, b, rings, tables);
      });
  if (histogram_bins <= static_cast<std::size_t>(kSmallBins) && fits)
    return run_pixels(g, start, stop, soft, threads, work, UINT_MAX, [&] {
      return SmallBinWorker<kind>(image, start, stop, b, rings, tables);
    });
  return run_pixels(g, start, stop, soft, threads, work, max_threads, [&] {
    return CountingWorker<kind>(image, start, stop, b, rings, tables, histogram_bins, longest);
  });
}

// Plain and joint histograms over hard rings.
template <Sampling kind>
std::vector<double> hard_ring_saliency(const SalImage& image, int start, int stop, int bins,
                                       int channels, unsigned threads) {
  CheckScales(start, stop);
  CheckBins(bins, channels);
  check_image(image, channels);
  const int largest = CheckPixelValues(image, bins);
  const Grid g = grid_for(image, stop);
  if (g.empty()) return {};
  // No bin above the largest value is ever occupied, and numbering the joint
  // bins with largest + 1 per channel instead of `bins` keeps their order; the
  // records are those of the full bin count.
  const int b = largest + 1;
  std::size_t histogram_bins = 1;
  for (int c = 0; c < channels; ++c) histogram_bins *= static_cast<std::size_t>(b);
  const RingOffsets offsets = CirclePix2(start, stop, image.rows);
  int longest = 0;
  std::size_t disc = 0;
  const std::vector<Ring> rings = hard_rings(offsets, start, longest, disc);
  // Keep the joint histograms of all threads within about 1 GiB.
  const std::size_t scratch = histogram_bins * (sizeof(int) + sizeof(double));
  const unsigned max_threads =
      static_cast<unsigned>(std::max<std::size_t>(1, (std::size_t(1) << 30) / scratch));
  return count_pixels<kind>(image, g, start, stop, b, histogram_bins, rings, longest, disc,
                            threads, max_threads);
}

}  // namespace

std::vector<double> do_CalcSalScale1D(const SalImage& image, int start, int stop, int bins,
                                      tbx::MessageLog&, unsigned threads) {
  return hard_ring_saliency<Sampling::Plain>(image, start, stop, bins, 1, threads);
}

std::vector<double> do_CalcSalScale2D(const SalImage& image, int start, int stop, int bins,
                                      tbx::MessageLog&, unsigned threads) {
  return hard_ring_saliency<Sampling::Joint2>(image, start, stop, bins, 2, threads);
}

std::vector<double> do_CalcSalScale3D(const SalImage& image, int start, int stop, int bins,
                                      tbx::MessageLog&, unsigned threads) {
  return hard_ring_saliency<Sampling::Joint3>(image, start, stop, bins, 3, threads);
}

std::vector<double> do_CalcSalScale1DAA(const SalImage& image, int start, int stop, int bins,
                                        tbx::MessageLog&, unsigned threads) {
  CheckScales(start, stop);
  CheckBins(bins, 1);
  check_image(image, 1);
  const int largest = CheckPixelValues(image, bins);
  // The soft masks reach one sample beyond stop.
  const Grid g = grid_for(image, static_cast<long long>(stop) + 1);
  if (g.empty()) return {};
  RingOffsets offsets;
  RingWeights weights;
  AACirclePix(start, stop, image.rows, offsets, weights, threads);
  // Samples of weight 0 add nothing to any bin (and occupy none): the pixel
  // loop reads only the others. The ring totals are those of all samples.
  std::vector<Ring> rings(offsets.size());
  int longest = 1;
  std::size_t samples = 0;
  for (std::size_t r = static_cast<std::size_t>(start); r < offsets.size(); ++r) {
    Ring& ring = rings[r];
    std::size_t kept = 0;
    for (std::size_t k = 0; k < offsets[r].size(); ++k) {
      ring.total += weights[r][k];
      if (weights[r][k] == 0) continue;
      offsets[r][kept] = offsets[r][k];
      weights[r][kept] = weights[r][k];
      ++kept;
    }
    offsets[r].resize(kept);
    weights[r].resize(kept);
    ring.off = offsets[r].data();
    ring.weight = weights[r].data();
    ring.count = static_cast<int>(kept);
    longest = std::max(longest, ring.count);
    samples += kept;
  }
  const std::size_t histogram_bins = static_cast<std::size_t>(largest) + 1;
  return count_pixels<Sampling::Soft>(image, g, start, stop, largest + 1, histogram_bins, rings,
                                      longest, samples, threads, UINT_MAX);
}

std::vector<double> do_CalcSalScale1DParzen(const SalImage& image, int start, int stop,
                                            double sigma, tbx::MessageLog& log,
                                            unsigned threads) {
  CheckScales(start, stop);
  CheckSigma(sigma);
  check_image(image, 1);
  const Grid g = grid_for(image, stop);
  RingOffsets offsets;
  std::vector<Ring> rings;
  int longest = 0;
  std::size_t disc = 0;
  if (!g.empty()) {
    offsets = CirclePix2(start, stop, image.rows);
    rings = hard_rings(offsets, start, longest, disc);
  }
  // The kernel (and its size line) comes after the masks, also when there is
  // no pixel to evaluate.
  const ParzenKernel kernel = CreateParzen(sigma, log);
  const std::size_t smoothing = 256 * (kernel.values.size() + 2);
  return run_pixels(g, start, stop, false, threads,
                    disc + smoothing * static_cast<std::size_t>(stop - start + 1), UINT_MAX,
                    [&] { return ParzenWorker(image, start, stop, rings, kernel); });
}
