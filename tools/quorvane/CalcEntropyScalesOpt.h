// Computing code of the scale saliency command Quorvane: the entropy table,
// the circular sampling masks, the Parzen kernel and smoothing, the per-scale
// entropy step and the five saliency variants. No host calls: raw pointers and
// sizes in, records out, console lines into a tbx::MessageLog, refusals as
// tbx::Error.
#ifndef QUORVANE_CALC_ENTROPY_SCALES_OPT_H
#define QUORVANE_CALC_ENTROPY_SCALES_OPT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "toolbox_error.h"

// ---- Entropy table ---------------------------------------------------------

constexpr int kPlogpSize = 10000;

// PLOGP[i] = plogp(i / 10000.0). Module-wide; the gateway refills it at every
// call (FillPLOGP) before anything reads it.
extern double PLOGP[kPlogpSize];

// 0 for x = 0, else x*ln(x).
double plogp(double x);
void FillPLOGP();

// The table value for probability p: PLOGP[trunc(p * 10000.0)]. A probability
// of 1 (index 10000, one past the table) contributes 0, the value of p ln p
// there; the table is not read for it.
inline double PlogpLookup(double p) {
  const double t = p * 10000.0;
  if (!(t < static_cast<double>(kPlogpSize))) return 0.0;
  return PLOGP[static_cast<int>(t)];
}

// ---- Circular sampling masks -----------------------------------------------

// Indexed by radius 0..stop; the entries below start are empty.
using RingOffsets = std::vector<std::vector<std::ptrdiff_t>>;
using RingWeights = std::vector<std::vector<int>>;

// Hard rings for radii start..stop in an image of M rows. Ring start is the
// whole disc of radius start, every later ring r the samples with
// (r-1)^2 < d^2 <= r^2. Offsets (stop + dx) + (stop + dy)*M, relative to the
// top-left corner of the (2*stop+1)-square window around the pixel, in
// column-major order of the window.
RingOffsets CirclePix2(int start, int stop, int M);

// Soft (anti-aliased) rings for radii start..stop: sample (dx, dy) of the
// window |dx|, |dy| <= stop+1 joins ring r when w = a - b > 0.0001, with
// a = 1/(1 + (d/r)^42) and b = 1/(1 + (d/(r-1))^42); its weight is w*1000
// rounded to the nearest integer (halves away from zero). Offsets dx + dy*M
// are relative to the centre pixel and are negative above and left of it.
// Rings are independent and may be built on `threads` threads (0: as many as
// useful); the tables are the same whatever the thread count.
void AACirclePix(int start, int stop, int M, RingOffsets& offsets, RingWeights& weights,
                 unsigned threads = 0);

// ---- Parzen kernel and smoothing -------------------------------------------

// The kernel of length L = trunc(3*sigma) with half-width h = L/2:
// kernel[m] = exp(-x^2) / (sigma * sqrt(6.284)), x = (m - h + 1) / sigma.
// Only the entries the smoothing of a 256-bin histogram can use are kept:
// indices first .. first + values.size() - 1, a window of at most 510 entries
// around h (the entries are computed exactly as for the full kernel).
struct ParzenKernel {
  int size = 0;      // L
  int half = 0;      // h
  int first = 0;     // index of values[0]
  std::vector<double> values;
  double at(int m) const { return values[static_cast<std::size_t>(m - first)]; }
};

// Refuses a sigma that is not positive (NaN included), or whose 3*sigma is
// beyond the range of a 32-bit int.
void CheckSigma(double sigma);

// Builds the kernel and prints "size %d\n" with L (after CheckSigma).
ParzenKernel CreateParzen(double sigma, tbx::MessageLog& log);

// smoothed[l] for l = 0..255: sum over m = lo..hi-1 of hist[l + m - h]*kernel[m],
// lo = max(h - l, 0), hi = min(2h, 256 - l + h - 1), summed in increasing m
// from 0.
void ParzenSmooth(const int* hist, double* smoothed, const ParzenKernel& kernel);

// ---- Per-scale step -------------------------------------------------------

// Entropy H and dissimilarity W of the histogram `count` of `bins` bins,
// normalised by T, against the previous distribution q (updated in place).
// Bins in increasing order: a non-zero count gives p = count/T,
// H -= PLOGP(p), W += |p - q|, q = p; a zero count gives W += q, q = 0.
template <class Count>
inline void EntropyStep(const Count* count, int bins, double T, double* q, double& H, double& W) {
  H = 0;
  W = 0;
  for (int j = 0; j < bins; ++j) {
    if (count[j] > 0) {
      const double p = static_cast<double>(count[j]) / T;
      H = H - PlogpLookup(p);
      W = W + std::abs(p - q[j]);
      q[j] = p;
    } else {
      W = W + q[j];
      q[j] = 0;
    }
  }
}

// ---- Saliency variants ----------------------------------------------------

// An 8-bit image of `channels` planes of rows x cols bytes, each plane
// column-major (pixel (i, j) of plane k at k*rows*cols + i + j*rows).
struct SalImage {
  const std::uint8_t* data = nullptr;
  int rows = 0;
  int cols = 0;
  int channels = 1;
};

// Every variant returns its records as 6*K doubles, record k at 6k..6k+5:
// row i (0-based), column j (0-based), scale s, H(s), f(s)*W(s),
// (f(s)*H(s))*W(s); pixels row by row (i outer, j inner), the scales of one
// pixel ascending. f(s) = s^2/(2s-1), and f(s) = s for the anti-aliased variant.
// Pixel rows are independent and are spread over `threads` threads (0: as many
// as useful); the records are those of a single-threaded run, in the same order.

// Checks shared by the gateway and the variants.
void CheckScales(int start, int stop);                 // 1 <= start < stop
void CheckBins(int bins, int channels);                // bins >= 0; >= 1 for 2 or 3 channels,
                                                       // bins^channels within a 32-bit int
// Every byte of every plane below bins; returns the largest byte (-1 for an
// empty image).
int CheckPixelValues(const SalImage& image, int bins);

std::vector<double> do_CalcSalScale1D(const SalImage& image, int start, int stop, int bins,
                                      tbx::MessageLog& log, unsigned threads = 0);
std::vector<double> do_CalcSalScale1DAA(const SalImage& image, int start, int stop, int bins,
                                        tbx::MessageLog& log, unsigned threads = 0);
std::vector<double> do_CalcSalScale1DParzen(const SalImage& image, int start, int stop,
                                            double sigma, tbx::MessageLog& log,
                                            unsigned threads = 0);
std::vector<double> do_CalcSalScale2D(const SalImage& image, int start, int stop, int bins,
                                      tbx::MessageLog& log, unsigned threads = 0);
std::vector<double> do_CalcSalScale3D(const SalImage& image, int start, int stop, int bins,
                                      tbx::MessageLog& log, unsigned threads = 0);

#endif
