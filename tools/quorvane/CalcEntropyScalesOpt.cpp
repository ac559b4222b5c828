// Scale saliency command Quorvane: for every pixel far enough from the border,
// the entropy of the value distribution inside discs of growing radius, the
// radii where it peaks, and how fast the distribution changes there.
//
// The computing part (tables, masks, kernel, the five variants) works on raw
// pointers and reports through tbx::MessageLog / tbx::Error; the command's entry
// point is quorvane_command.cpp, its gateway quorvane_gateway.cpp.
#include "CalcEntropyScalesOpt.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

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
  if (threads == 0) threads = tbx::worker_count(radii, radii * side * side * 16);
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
void select_scales(int i, int j, int start, int stop, const double* H, double* W,
                   bool weight_by_scale, std::vector<double>& out) {
  W[start] = W[start + 1];
  for (int s = start + 1; s <= stop - 1; ++s) W[s] = (W[s - 1] + W[s] + W[s + 1]) / 3;
  for (int s = start + 1; s <= stop - 1; ++s) {
    if (H[s] > H[s - 1] && H[s] > H[s + 1]) {
      const double ds = s;
      const double f = weight_by_scale ? ds : (ds * ds) / (2 * ds - 1);
      out.push_back(i);
      out.push_back(j);
      out.push_back(ds);
      out.push_back(H[s]);
      out.push_back(f * W[s]);
      out.push_back((f * H[s]) * W[s]);
    }
  }
}

// Runs make() -> worker over the pixel rows of g, rows split into contiguous
// chunks (each with its own worker and curves) run by tbx::run_ordered; the
// chunks' records are joined in row order. worker.curves(i, j, H, W) fills
// H[start..stop] and W[start..stop] for pixel (i, j) and leaves the worker
// ready for the next pixel.
template <class MakeWorker>
std::vector<double> run_pixels(const Grid& g, int start, int stop, bool weight_by_scale,
                               unsigned threads, std::size_t work_per_pixel,
                               unsigned max_threads, MakeWorker&& make) {
  std::vector<double> records;
  if (g.empty()) return records;
  const std::size_t rows = static_cast<std::size_t>(g.i1 - g.i0);
  const std::size_t pixels = rows * static_cast<std::size_t>(g.j1 - g.j0);
  if (threads == 0)
    threads = std::min(max_threads, tbx::worker_count(rows, pixels * work_per_pixel));
  if (threads == 0) threads = 1;
  const std::size_t chunks = threads <= 1 ? 1 : std::min<std::size_t>(rows, threads * 4u);
  std::vector<std::vector<double>> parts(chunks);
  tbx::MessageLog quiet;
  tbx::run_ordered(chunks, threads, quiet, [&](std::size_t c, tbx::MessageLog&) {
    const int r0 = g.i0 + static_cast<int>(rows * c / chunks);
    const int r1 = g.i0 + static_cast<int>(rows * (c + 1) / chunks);
    auto worker = make();
    std::vector<double> H(static_cast<std::size_t>(stop) + 1),
        W(static_cast<std::size_t>(stop) + 1);
    std::vector<double>& out = parts[c];
    for (int i = r0; i < r1; ++i)
      for (int j = g.j0; j < g.j1; ++j) {
        worker.curves(i, j, H.data(), W.data());
        select_scales(i, j, start, stop, H.data(), W.data(), weight_by_scale, out);
      }
  });
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  records.reserve(total);
  for (auto& p : parts) {
    records.insert(records.end(), p.begin(), p.end());
    std::vector<double>().swap(p);
  }
  return records;
}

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

enum class Sampling { Plain, Soft, Joint2, Joint3 };

// Curves of one pixel for the plain, anti-aliased and joint histograms.
template <Sampling kind>
class CountingWorker {
 public:
  using Count = typename std::conditional<kind == Sampling::Soft, std::int64_t, int>::type;

  CountingWorker(const SalImage& image, int start, int stop, int bins,
                 const std::vector<Ring>& rings, std::size_t histogram_bins, int longest_ring)
      : image_(image),
        start_(start),
        stop_(stop),
        bins_(bins),
        rings_(rings),
        count_(zeroed<Count>(histogram_bins)),
        q_(zeroed<double>(histogram_bins)),
        occupied_(static_cast<std::size_t>(longest_ring)) {}

  void curves(int i, int j, double* H, double* W) {
    const std::ptrdiff_t M = image_.rows;
    const std::ptrdiff_t plane = M * static_cast<std::ptrdiff_t>(image_.cols);
    // Hard rings count from the window corner, soft rings from the pixel.
    const std::ptrdiff_t origin = kind == Sampling::Soft
                                      ? static_cast<std::ptrdiff_t>(i) + j * M
                                      : static_cast<std::ptrdiff_t>(i - stop_) + (j - stop_) * M;
    const std::uint8_t* b1 = image_.data + origin;
    // Planes 2 and 3 (only the joint histograms read them).
    const std::uint8_t* b2 = kind == Sampling::Joint2 || kind == Sampling::Joint3 ? b1 + plane : b1;
    const std::uint8_t* b3 = kind == Sampling::Joint3 ? b2 + plane : b1;
    Count* count = count_.get();
    double* q = q_.get();
    double T = 0;
    for (int s = start_; s <= stop_; ++s) {
      const Ring& ring = rings_[static_cast<std::size_t>(s)];
      int n = 0;
      if constexpr (kind == Sampling::Plain) {
        n = HistUint8_1DOpt4(b1, count, ring.off, ring.count, occupied_.fresh());
        T = T + ring.count;
      } else if constexpr (kind == Sampling::Soft) {
        n = HistUint8_1DOpt4AA(b1, count, ring.off, ring.weight, ring.count, occupied_.fresh());
        T = T + static_cast<double>(ring.total);
      } else if constexpr (kind == Sampling::Joint2) {
        n = HistUint8_2DOpt4(b1, b2, count, ring.off, ring.count, bins_, occupied_.fresh());
        T = T + ring.count;
      } else {
        n = HistUint8_3DOpt4(b1, b2, b3, count, ring.off, ring.count, bins_, occupied_.fresh());
        T = T + ring.count;
      }
      occupied_.add(n);
      double h = 0, w = 0;
      for (int bin : occupied_.bins()) {
        const double p = static_cast<double>(count[bin]) / T;
        h = h - PlogpLookup(p);
        w = w + std::abs(p - q[bin]);
        q[bin] = p;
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
  ScratchArray<Count> count_;
  ScratchArray<double> q_;
  OccupiedBins occupied_;
};

// Curves of one pixel for the Parzen-smoothed 256-bin histogram.
class ParzenWorker {
 public:
  ParzenWorker(const SalImage& image, int start, int stop, const std::vector<Ring>& rings,
               const ParzenKernel& kernel)
      : image_(image), start_(start), stop_(stop), rings_(rings), kernel_(kernel) {}

  void curves(int i, int j, double* H, double* W) {
    const std::ptrdiff_t M = image_.rows;
    const std::uint8_t* base =
        image_.data + static_cast<std::ptrdiff_t>(i - stop_) + (j - stop_) * M;
    double T = 0;
    for (int s = start_; s <= stop_; ++s) {
      const Ring& ring = rings_[static_cast<std::size_t>(s)];
      HistUint8_1DOpt3Parz(base, hist_, ring.off, ring.count);
      T = T + ring.count;
      ParzenSmooth(hist_, smoothed_, kernel_);
      // Every bin takes the first branch of the step, zeros included.
      double h = 0, w = 0;
      for (int b = 0; b < 256; ++b) {
        // A bin empty now and before adds 0 to H and W: skip it.
        if (smoothed_[b] == 0 && q_[b] == 0) continue;
        const double p = smoothed_[b] / T;
        h = h - PlogpLookup(p);
        w = w + std::abs(p - q_[b]);
        q_[b] = p;
      }
      H[s] = h;
      W[s] = w;
    }
    std::memset(hist_, 0, sizeof hist_);
    std::memset(q_, 0, sizeof q_);
    std::memset(smoothed_, 0, sizeof smoothed_);
  }

 private:
  const SalImage& image_;
  int start_, stop_;
  const std::vector<Ring>& rings_;
  const ParzenKernel& kernel_;
  int hist_[256] = {};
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
  return run_pixels(g, start, stop, false, threads, disc + 64, max_threads, [&] {
    return CountingWorker<kind>(image, start, stop, b, rings, histogram_bins, longest);
  });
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
  std::vector<Ring> rings(offsets.size());
  int longest = 1;
  std::size_t samples = 0;
  for (std::size_t r = static_cast<std::size_t>(start); r < offsets.size(); ++r) {
    Ring& ring = rings[r];
    ring.off = offsets[r].data();
    ring.weight = weights[r].data();
    ring.count = static_cast<int>(offsets[r].size());
    for (int w : weights[r]) ring.total += w;
    longest = std::max(longest, ring.count);
    samples += offsets[r].size();
  }
  const std::size_t histogram_bins = static_cast<std::size_t>(largest) + 1;
  return run_pixels(g, start, stop, true, threads, samples + 64, UINT_MAX, [&] {
    return CountingWorker<Sampling::Soft>(image, start, stop, largest + 1, rings, histogram_bins,
                                          longest);
  });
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
