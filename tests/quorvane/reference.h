// A plain, slow restatement of the scale saliency arithmetic for the tests:
// masks built radius by radius over the whole window, offsets kept in 32-bit
// lists, every bin of every histogram scanned at every scale, the full Parzen
// kernel, the result grown in steps of 100000 records. The tool's optimised
// code (one-walk masks, occupied-bin lists, threads) must give the same bits.
#ifndef QUORVANE_TESTS_REFERENCE_H
#define QUORVANE_TESTS_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace ref {

// Computes the wanted records directly from the pixels. A ring builder lists the samples each
// radius adds; then, for each pixel far enough from the border, rows outermost, the rings are
// added to a histogram scale by scale, giving an entropy H and a change W for every scale.
// Result::append smooths W, picks the peaks of H and stores six numbers for each. Tests compare
// these numbers for exact equality, so the order of additions, the truncations and the grouping of
// products are part of the result and must not be rearranged.
inline double table(int i) {
  const double x = static_cast<double>(i) / 10000.0;
  return x == 0 ? 0.0 : x * std::log(x);
}

// Truncates to a step of 1/10000: p = 1/3 reads entry 3333. p = 1 gives index 10000 and
// contributes 0.
inline double lookup(double p) {
  const int i = static_cast<int>(p * 10000.0);
  return i == 10000 ? 0.0 : table(i);
}

using Lists = std::vector<std::vector<std::uint32_t>>;

// Offsets count from the top left corner of the window, so none is negative: with stop 2 and M 10
// the centre is 2 + 2 * 10 = 22. Rings below start stay empty.
inline Lists hard_rings(int start, int stop, int M) {
  Lists rings(stop + 1);
  const int n = 2 * stop + 1, c = stop + 1;
  // Below any squared distance, so the first ring takes in the centre and is a full disc: 29
  // samples for start 3.
  double prev = -1;
  for (int r = start; r <= stop; ++r) {
    const double R = static_cast<double>(r) * r;
    for (int j = 1; j <= n; ++j)
      for (int k = 1; k <= n; ++k) {
        const double dx = k - c, dy = j - c;
        const double d2 = dx * dx + dy * dy;
        // Open below and closed above, so a sample falls in one ring only. After radius 1, ring 2
        // takes squared distances 2 to 4, which is 8 samples.
        if (prev < d2 && d2 <= R) rings[r].push_back(static_cast<std::uint32_t>((k - 1) + (j - 1) * M));
      }
    prev = R;
  }
  return rings;
}

// Offsets count from the centre here and can be negative; they wrap in the unsigned list and
// scalar casts them back.
inline void soft_rings(int start, int stop, int M, Lists& off, Lists& wt) {
  const int E = static_cast<int>(std::ceil(static_cast<double>(stop)) + 1);
  off.assign(stop + 1, {});
  wt.assign(stop + 1, {});
  for (int r = start; r <= stop; ++r)
    for (int dy = -E; dy <= E; ++dy)
      for (int dx = -E; dx <= E; ++dx) {
        const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
        const double a = 1 / (1 + std::pow(d / r, 42));
        // For r = 1 this divides by zero. Away from the centre b becomes 0; at the centre 0/0
        // makes w NaN, the test below fails, and the centre joins no ring.
        const double b = 1 / (1 + std::pow(d / (r - 1), 42));
        const double w = a - b;
        if (w > 0.0001) {
          off[r].push_back(static_cast<std::uint32_t>(dx + dy * M));
          // At d = 1, r = 1 the weight is 0.5, stored as 500. A w between 0.0001 and 0.0005 is
          // kept with weight 0.
          wt[r].push_back(static_cast<std::uint32_t>(std::lround(w * 1000)));
        }
      }
}

struct Curves {
  std::vector<double> H, W;
};

// Selection and records as the variants append them (the 100000-column growth
// included, then cut to K).
struct Result {
  std::vector<double> data = std::vector<double>(6 * 100000);
  std::size_t K = 0;
  void append(int i, int j, int start, int stop, Curves& c, bool aa) {
    std::vector<double>& H = c.H;
    std::vector<double>& W = c.W;
    // The first scale has no earlier distribution to compare with, so its W is replaced before
    // smoothing.
    W[start] = W[start + 1];
    // Works in place going up: W[s - 1] is already smoothed, W[s + 1] is not.
    for (int s = start + 1; s <= stop - 1; ++s) W[s] = (W[s - 1] + W[s] + W[s + 1]) / 3;
    std::vector<int> sel;
    for (int s = start + 1; s <= stop - 1; ++s)
      if (H[s] > H[s - 1] && H[s] > H[s + 1]) sel.push_back(s);
    const std::size_t m = sel.size();
    // Grows before writing, so rec stays valid in the loop: K 99999 with one peak resizes to
    // 200000 columns.
    if (K + m >= data.size() / 6) data.resize((K + m + 100000) * 6);
    for (int s : sel) {
      // For s = 2 this is 2 when anti-aliased, 4/3 otherwise.
      const double f = aa ? s : static_cast<double>(s * s) / (2 * s - 1);
      double* rec = &data[6 * K++];
      rec[0] = i;
      rec[1] = j;
      rec[2] = s;
      rec[3] = H[s];
      rec[4] = f * W[s];
      rec[5] = f * H[s] * W[s];
    }
  }
  std::vector<double> records() const { return {data.begin(), data.begin() + 6 * K}; }
};

// q carries the previous scale's distribution in and this scale's out, so it has to start at zero
// for each pixel.
template <class Count>
inline void step(const std::vector<Count>& hist, double T, std::vector<double>& q, double& H,
                 double& W) {
  H = 0;
  W = 0;
  for (std::size_t j = 0; j < hist.size(); ++j) {
    if (hist[j] > 0) {
      const double p = hist[j] / T;
      H = H - lookup(p);
      W = W + std::fabs(p - q[j]);
      q[j] = p;
    } else {
      W = W + q[j];
      q[j] = 0;
    }
  }
}

// Plain (aa = false) and anti-aliased scalar variants.
inline std::vector<double> scalar(const std::uint8_t* img, int M, int N, int start, int stop,
                                  int b, bool aa) {
  Result res;
  Lists off, wt;
  if (aa)
    soft_rings(start, stop, M, off, wt);
  else
    off = hard_rings(start, stop, M);
  // The soft mask reaches one sample further, so its border is one wider.
  const int B = aa ? stop + 1 : stop;
  for (int i = B; i < M - B; ++i)
    for (int j = B; j < N - B; ++j) {
      // Has to match the origin of the offsets: the centre for soft rings, the window corner for
      // hard ones.
      const std::uint8_t* base = aa ? img + i + j * M : img + (i - stop) + (j - stop) * M;
      std::vector<long long> hist(b, 0);
      std::vector<double> q(b, 0.0);
      Curves c{std::vector<double>(stop + 1), std::vector<double>(stop + 1)};
      double T = 0;
      // hist, T and q carry over between scales, so each scale covers the whole disc so far.
      for (int s = start; s <= stop; ++s) {
        for (std::size_t k = 0; k < off[s].size(); ++k) {
          const std::int32_t o = static_cast<std::int32_t>(off[s][k]);
          hist[base[o]] += aa ? wt[s][k] : 1;
          T += aa ? wt[s][k] : 1;
        }
        step(hist, T, q, c.H[s], c.W[s]);
      }
      res.append(i, j, start, stop, c, aa);
    }
  return res.records();
}

inline std::vector<double> parzen(const std::uint8_t* img, int M, int N, int start, int stop,
                                  double sigma) {
  Result res;
  const int L = static_cast<int>(3.0 * sigma);
  // Integer division: L = 7 gives 3.
  const double h = L / 2;
  std::vector<double> kernel(L);
  for (int m = 0; m < L; ++m) {
    const double x = (m - h + 1) / sigma;
    kernel[m] = std::exp(-x * x) / (sigma * std::sqrt(6.284));
  }
  Lists off = hard_rings(start, stop, M);
  for (int i = stop; i < M - stop; ++i)
    for (int j = stop; j < N - stop; ++j) {
      const std::uint8_t* base = img + (i - stop) + (j - stop) * M;
      std::vector<int> hist(256, 0);
      std::vector<double> sm(256, 0.0), q(256, 0.0);
      Curves c{std::vector<double>(stop + 1), std::vector<double>(stop + 1)};
      double T = 0;
      for (int s = start; s <= stop; ++s) {
        for (std::uint32_t o : off[s]) hist[base[o]]++;
        T += off[s].size();
        for (int l = 0; l < 256; ++l) {
          // Keeps the source bin from going below 0: l = 1 with h = 3 starts at m = 2.
          const int lo = (l - h < 0) ? static_cast<int>(h - l) : 0;
          // Keeps the source bin below 255, so value 255 feeds nothing: l = 255, h = 3 ends at m =
          // 2, bin 254.
          const int hi = static_cast<int>(2 * h < 256 - l + h - 1 ? 2 * h : 256 - l + h - 1);
          double sum = 0;
          for (int m = lo; m < hi; ++m) sum += hist[static_cast<int>(l + m - h)] * kernel[m];
          sm[l] = sum;
        }
        double H = 0, W = 0;
        for (int l = 0; l < 256; ++l) {
          const double p = sm[l] / T;
          H = H - lookup(p);
          W = W + std::fabs(p - q[l]);
          q[l] = p;
        }
        c.H[s] = H;
        c.W[s] = W;
      }
      res.append(i, j, start, stop, c, false);
    }
  return res.records();
}

// Two- and three-channel variants, with the list form of the per-scale step.
inline std::vector<double> vector(const std::uint8_t* img, int M, int N, int C, int start,
                                  int stop, int b) {
  Result res;
  Lists off = hard_rings(start, stop, M);
  const int Wc = N;
  const long long P = static_cast<long long>(M) * Wc;
  const int bins = C == 2 ? b * b : b * b * b;
  for (int i = stop; i < M - stop; ++i)
    for (int j = stop; j < Wc - stop; ++j) {
      const std::uint8_t* base[3];
      for (int k = 0; k < C; ++k) base[k] = img + k * P + (i - stop) + (j - stop) * M;
      std::vector<int> hist(bins, 0), list;
      std::vector<double> q(bins, 0.0);
      Curves c{std::vector<double>(stop + 1), std::vector<double>(stop + 1)};
      double T = 0;
      for (int s = start; s <= stop; ++s) {
        for (std::uint32_t o : off[s]) {
          // The first channel varies fastest: with b = 4, values (1, 2) give bin 9 and (1, 2, 3)
          // give 57.
          const int bin = C == 2 ? base[0][o] + base[1][o] * b
                                 : base[0][o] + (base[1][o] + base[2][o] * b) * b;
          hist[bin]++;
        }
        T += off[s].size();
        double H = 0, W = 0;
        for (int bin : list)
          if (hist[bin] == 0) {
            W = W + q[bin];
            q[bin] = 0;
          }
        list.clear();
        // Going up through the bins fixes the order in which H and W are summed.
        for (int bin = 0; bin < bins; ++bin)
          if (hist[bin] != 0) {
            list.push_back(bin);
            const double p = hist[bin] / T;
            H = H - lookup(p);
            W = W + std::fabs(p - q[bin]);
            q[bin] = p;
          }
        c.H[s] = H;
        c.W[s] = W;
      }
      res.append(i, j, start, stop, c, false);
    }
  return res.records();
}

}  // namespace ref

#endif
