// A second, deliberately plain implementation of the scale saliency command,
// written for comparison with the module: no shortcuts, every sample and every
// bin visited in the documented order, the same floating-point operations in
// the same order. Slow on purpose; used on small images only.
#ifndef TOOLBOX_TESTS_SAL_REFERENCE_H
#define TOOLBOX_TESTS_SAL_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace salref {

// Entropy table: entry i is plogp(i / 10000).
inline std::vector<double> plogp_table() {
  // Values are never positive, because x lies in [0, 1) and log(x) is negative there. The entropy
  // loops therefore subtract what they look up.
  std::vector<double> t(10000);
  for (int i = 0; i < 10000; ++i) {
    double x = static_cast<double>(i) / 10000.0;
    // Zero needs its own case: log(0) is minus infinity and 0 times that is NaN, which would
    // spread into the entropy sum.
    t[i] = x == 0 ? 0.0 : x * std::log(x);
  }
  return t;
}

// One ring of samples: offsets (and, for soft rings, integer weights).
struct Ring {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> weights;
};

// Hard rings, radii start..stop (index r - start), offsets from the window corner.
inline std::vector<Ring> hard_rings(int start, int stop, int rows) {
  std::vector<Ring> rings;
  const int n = 2 * stop + 1, c = stop + 1;
  // Starting below zero lets the centre (d2 = 0) into the first ring, so that ring is a full disc.
  // With start = 3 it takes d2 from 0 to 9, and the ring for radius 4 takes 10 to 16. No offset
  // falls in two rings.
  double p = -1;
  for (int r = start; r <= stop; ++r) {
    const double R = static_cast<double>(r) * r;
    Ring ring;
    for (int j = 1; j <= n; ++j) {
      for (int k = 1; k <= n; ++k) {
        const int dy = j - c, dx = k - c;
        const double d2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
        if (p < d2 && d2 <= R)
          ring.offsets.push_back(static_cast<std::int64_t>(k - 1) + static_cast<std::int64_t>(j - 1) * rows);
      }
    }
    rings.push_back(ring);
    p = R;
  }
  return rings;
}

// Soft rings, radii start..stop, offsets from the centre pixel.
inline std::vector<Ring> soft_rings(int start, int stop, int rows) {
  std::vector<Ring> rings;
  // The box reaches one pixel past stop to catch the soft outer edge, which is why the caller
  // keeps a border of stop + 1 in this mode.
  const int E = static_cast<int>(std::ceil(static_cast<double>(stop))) + 1;
  for (int r = start; r <= stop; ++r) {
    Ring ring;
    for (int dy = -E; dy <= E; ++dy) {
      for (int dx = -E; dx <= E; ++dx) {
        const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
        const double a = 1.0 / (1.0 + std::pow(d / r, 42.0));
        // At r = 1 the divisor is zero: for d > 0 the quotient is infinite and b is 0, while at
        // the centre it is NaN and the test on w fails. The centre is dropped for larger radii
        // too, since there a and b are both 1.
        const double b = 1.0 / (1.0 + std::pow(d / (r - 1), 42.0));
        const double w = a - b;
        if (w > 0.0001) {
          ring.offsets.push_back(static_cast<std::int64_t>(dx) + static_cast<std::int64_t>(dy) * rows);
          // Weights are in thousandths: a sample at d = r = 2 gets about 0.5, stored as 500. A w
          // under 0.0005 rounds to 0 and adds nothing.
          ring.weights.push_back(static_cast<std::int64_t>(std::round(w * 1000)));
        }
      }
    }
    rings.push_back(ring);
  }
  return rings;
}

// Parzen kernel; L entries, half-width h.
inline std::vector<double> parzen_kernel(double sigma, double* h_out, int* length_out) {
  const int L = static_cast<int>(3.0 * sigma);
  // Integer division comes first, so h is a whole number: sigma 2.5 gives L = 7 and h = 3. A sigma
  // below 1/3 gives L = 0, an empty kernel, and smoothing then yields only zeros.
  const double h = static_cast<double>(L / 2);
  std::vector<double> k(L > 0 ? L : 0);
  for (int m = 0; m < L; ++m) {
    const double x = (m - h + 1) / sigma;
    k[m] = std::exp(-x * x) / (sigma * std::sqrt(6.284));
  }
  *h_out = h;
  *length_out = L;
  return k;
}

inline void parzen_smooth(const std::vector<std::int64_t>& hist, std::vector<double>& out,
                          const std::vector<double>& kernel, double h) {
  for (int l = 0; l < 256; ++l) {
    // The limits on m keep l + m - h inside the histogram. For l = 1 and h = 3, lo is 2, which
    // reads hist[0] first. The kernel is not rescaled where it is cut.
    const int lo = (l - h < 0) ? static_cast<int>(h - l) : 0;
    const double hi_d = std::min(2 * h, 256 - l + h - 1);
    const int hi = static_cast<int>(hi_d);
    double sum = 0;
    for (int m = lo; m < hi; ++m) sum += hist[static_cast<int>(l + m - h)] * kernel[m];
    out[l] = sum;
  }
}

// Truncates p to a step of 1/10000, so 0.33339 reads entry 3333. A p of 1 gives index 10000, one
// past the table, and returns 0, the exact value of 1 * log(1).
inline double lookup(const std::vector<double>& table, double p) {
  const int idx = static_cast<int>(p * 10000.0);
  return idx >= 10000 ? 0.0 : table[idx];
}

struct Result {
  bool error = false;           // a refused call (contract broken)
  bool shape_refused = false;   // unsupported image shape: message, no output
  std::string console;          // everything printed after the banner
  std::vector<double> records;  // 6 per column
  std::size_t columns() const { return records.size() / 6; }
};

enum class Variant { Plain, AntiAliased, Parzen, Joint };

// Scale selection and records of one pixel.
inline void select_scales(std::vector<double>& H, std::vector<double>& W, int start, int stop, int i, int j,
                          bool aa, std::vector<double>& records) {
  // The first scale has no predecessor, so its raw W compares against an all-zero distribution;
  // the next scale's value replaces it.
  W[start] = W[start + 1];
  // Works in place, so W[s - 1] is already smoothed and the upward order matters. Raw values 3, 6,
  // 9 at scales 2 to 4, with start = 1, become 4, 6.33 and an unchanged 9.
  for (int s = start + 1; s <= stop - 1; ++s) W[s] = (W[s - 1] + W[s] + W[s + 1]) / 3;
  for (int s = start + 1; s <= stop - 1; ++s) {
    // Only strict interior peaks count: a plateau gives no record, nor do start and stop
    // themselves. With stop = start + 1 there are no records at all.
    if (H[s] > H[s - 1] && H[s] > H[s + 1]) {
      const double f = aa ? static_cast<double>(s) : static_cast<double>(s * s) / (2 * s - 1);
      records.push_back(i);
      records.push_back(j);
      records.push_back(s);
      records.push_back(H[s]);
      records.push_back(f * W[s]);
      records.push_back(f * H[s] * W[s]);
    }
  }
}

// The command on an image of extents dims (2 or 3 of them, column-major planes)
// with the five scalar arguments already taken as doubles.
inline Result quorvane(const std::vector<std::uint8_t>& img, std::vector<std::size_t> dims, double start_d,
                       double stop_d, double bins_d, double sigma, double flag_d) {
  Result res;
  // Trailing singleton extents do not count, as in the host.
  while (dims.size() > 2 && dims.back() == 1) dims.pop_back();
  // Casting an out-of-range double to int is undefined, so this must run before the casts below.
  // The bounds admit every value that truncates to a 32-bit int.
  auto bad = [](double v) { return std::isnan(v) || v >= 2147483648.0 || v <= -2147483649.0; };
  if (bad(start_d) || bad(stop_d) || bad(bins_d) || bad(flag_d) || std::isnan(sigma)) {
    res.error = true;
    return res;
  }
  const int start = static_cast<int>(start_d), stop = static_cast<int>(stop_d);
  const int b = static_cast<int>(bins_d), flag = static_cast<int>(flag_d);

  int channels;
  if (dims.size() == 2) {
    channels = 1;
  } else if (dims.size() == 3 && (dims[2] == 2 || dims[2] == 3)) {
    channels = static_cast<int>(dims[2]);
  } else {
    res.shape_refused = true;
    res.console = "Sorry cannot handle greater than 3 dimensional input images.\n";
    return res;
  }
  if (start < 1 || stop <= start || b < 0 || (channels > 1 && b < 1)) {
    res.error = true;
    return res;
  }
  // Order decides: several channels win over everything, then zero bins, so flag matters only for
  // a scalar image with bins above 0.
  Variant variant = channels > 1 ? Variant::Joint
                    : b == 0     ? Variant::Parzen
                    : flag != 0  ? Variant::AntiAliased
                                 : Variant::Plain;
  if (variant == Variant::Parzen && !(sigma > 0)) {
    res.error = true;
    return res;
  }
  // Pixel values index the histogram directly, so each must be below the bin count.
  const int limit = variant == Variant::Parzen ? 256 : b;
  for (std::uint8_t v : img)
    if (v >= limit) {
      res.error = true;
      return res;
    }

  char buf[200];
  switch (variant) {
    case Variant::Plain:
    case Variant::AntiAliased:
      std::snprintf(buf, sizeof buf,
                    "Input is scalar image. Histogram with %d bins. Calculating Scale Saliency...", b);
      res.console = buf;
      if (variant == Variant::AntiAliased) res.console += "using anti-aliased sampling...";
      break;
    case Variant::Parzen:
      std::snprintf(buf, sizeof buf, "Input is scalar image. Parzen window with sigma=%2.2f.\n", sigma);
      res.console = buf;
      res.console += "Calculating Scale Saliency...";
      break;
    case Variant::Joint:
      std::snprintf(buf, sizeof buf, "Input is a %dD vector image. Histogram with %d bins.\n", channels, b);
      res.console = buf;
      res.console += "Calculating Scale Saliency...";
      break;
  }

  const std::vector<double> table = plogp_table();
  const long M = static_cast<long>(dims[0]);
  const long N = static_cast<long>(dims[1]);
  const long plane = M * N;

  double h = 0;
  int L = 0;
  std::vector<double> kernel;
  if (variant == Variant::Parzen) {
    kernel = parzen_kernel(sigma, &h, &L);
    std::snprintf(buf, sizeof buf, "size %d\n", L);
    res.console += buf;
  }

  const bool aa = variant == Variant::AntiAliased;
  const std::vector<Ring> rings =
      aa ? soft_rings(start, stop, static_cast<int>(M)) : hard_rings(start, stop, static_cast<int>(M));
  // Border that keeps every ring inside the image. A hard window with stop = 5 needs at least 11
  // pixels each way; a smaller image gives no records but still ends with "done."
  const long B = aa ? stop + 1 : stop;
  const long nbins = variant == Variant::Parzen ? 256
                     : channels == 1            ? b
                     : channels == 2            ? static_cast<long>(b) * b
                                                : static_cast<long>(b) * b * b;

  std::vector<double> H(stop + 1), W(stop + 1);
  for (long i = B; i < M - B; ++i) {
    for (long j = B; j < N - B; ++j) {
      // Cleared per pixel, not per scale: each ring adds to the counts of the smaller ones, and q
      // carries the previous scale's distribution.
      std::vector<std::int64_t> hist(nbins, 0);
      std::vector<double> q(nbins, 0.0), smooth(256, 0.0);
      // Must match the origin of the ring offsets: the centre pixel for soft rings, the window
      // corner for hard ones.
      const long base = aa ? i + j * M : (i - stop) + (j - stop) * M;
      double T = 0;
      for (int s = start; s <= stop; ++s) {
        const Ring& ring = rings[s - start];
        std::int64_t total = 0;
        for (std::size_t k = 0; k < ring.offsets.size(); ++k) {
          const long at = base + static_cast<long>(ring.offsets[k]);
          long bin;
          if (channels == 1) {
            bin = img[at];
          } else if (channels == 2) {
            bin = img[at] + static_cast<long>(img[plane + at]) * b;
          } else {
            // Packs the channels as base-b digits, first channel lowest. With b = 16, values 1, 2,
            // 3 give 1 + (2 + 48) * 16 = 801.
            bin = img[at] + (img[plane + at] + static_cast<long>(img[2 * plane + at]) * b) * b;
          }
          const std::int64_t add = aa ? ring.weights[k] : 1;
          hist[bin] += add;
          total += add;
        }
        // T is the running total over all rings so far, matching the accumulated histogram, so
        // hist / T is a distribution.
        T = T + static_cast<double>(total);
        double Hs = 0, Ws = 0;
        if (variant == Variant::Parzen) {
          parzen_smooth(hist, smooth, kernel, h);
          for (int bin = 0; bin < 256; ++bin) {
            const double p = smooth[bin] / T;
            Hs = Hs - lookup(table, p);
            Ws = Ws + std::fabs(p - q[bin]);
            q[bin] = p;
          }
        } else {
          for (long bin = 0; bin < nbins; ++bin) {
            if (hist[bin] > 0) {
              const double p = static_cast<double>(hist[bin]) / T;
              Hs = Hs - lookup(table, p);
              Ws = Ws + std::fabs(p - q[bin]);
              q[bin] = p;
            } else {
              // With p = 0 the difference reduces to q[bin], and the entropy gains nothing.
              Ws = Ws + q[bin];
              q[bin] = 0;
            }
          }
        }
        H[s] = Hs;
        W[s] = Ws;
      }
      // Needs H and W filled for every scale, as it looks at both neighbours.
      select_scales(H, W, start, stop, static_cast<int>(i), static_cast<int>(j), aa, res.records);
    }
  }
  res.console += "done.\n";
  return res;
}

}  // namespace salref

#endif
