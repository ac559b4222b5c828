// Entry point of the interest point command drimmel: checks the image and the
// seven options, turns the image into the single-precision working image, runs
// the detector and hands back the Gaussian scale-space stack and the five-row
// point matrix. Library errors arrive as exceptions: a failed refinement is
// printed and the call goes on; any other library failure is printed and ends
// the call with an error.
//
// Compiled into each drimmel module with its detector (the Windows build's
// detector checks other scales), and once into the command library.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <opencv2/core.hpp>

#include "imfeat.h"
#include "ip_detector.h"
#include "kernels.h"
#include "option_checks.h"
#include "parallel.h"
#include "row_bands.h"

namespace imfeat {

namespace {

const char* const kCommand = "drimmel";

const char* const kUsage =
    "Wrong number of parameters\nExpected input: drimmel(I, s0, s_k, n_levels, s_ratio, "
    "threshold1, threshold2, ip_type) (ip_type 0 - LOG, 1 - HL)\n";

// Scales beyond this many pixels are refused: their kernels would be far larger
// than any image, and the filters' memory grows with them.
const double kMaxScale = 10000.0;

struct Options {
  double s0, s_k, s_ratio, threshold1, threshold2;
  int n_levels;
  IP_DETECTORT type;
};

void require_scale_option(double value, const char* name) {
  if (!(value > 0) || !std::isfinite(value))
    throw tbx::Error("badArgument", tbx::format("%s must be greater than 0 and finite", name));
}

Options read_options(const Arguments& a) {
  Options o;
  o.s0 = a.value(0);
  o.s_k = a.value(1);
  o.n_levels = tbx::int_option(a.value(2), kCommand, "n_levels");
  o.s_ratio = a.value(3);
  o.threshold1 = a.value(4);
  o.threshold2 = a.value(5);
  const int type = tbx::int_option(a.value(6), kCommand, "ip_type");

  require_scale_option(o.s0, "s0");
  require_scale_option(o.s_k, "s_k");
  if (o.n_levels < 0)
    throw tbx::Error("badArgument",
                     tbx::format("n_levels must not be negative (got %d)", o.n_levels));
  // Only the Harris response takes derivatives at s_ratio times the level
  // scale; the Laplacian of Gaussian does not look at it, so in LOG mode any
  // value (0, negative, NaN) is accepted and changes nothing.
  if (type == HL) require_scale_option(o.s_ratio, "s_ratio");
  if (type != LOG && type != HL)
    throw tbx::Error("badArgument",
                     tbx::format("ip_type must be 0 (LOG) or 1 (HL) (got %d)", type));
  o.type = static_cast<IP_DETECTORT>(type);
  return o;
}

struct Image {
  const double* data;
  int M, N;  // rows and columns of the image
};

std::string describe_extents(const ArrayView& a) {
  std::string s;
  for (std::size_t k = 0; k < a.extents.size(); ++k)
    s += (k ? " by " : "") + std::to_string(static_cast<unsigned long long>(a.extents[k]));
  return s;
}

// The class and extents of the image; its values are checked by check_values.
Image read_image(const ArrayView& a) {
  if (!a.real_full_double())
    throw tbx::Error("badImage",
                     tbx::format("the image must be a real, full double matrix (it is %s)",
                                 a.describe().c_str()));
  for (std::size_t e : a.extents)
    if (e == 0)
      throw tbx::Error("badImage", tbx::format("the image must not have a zero extent (it is %s)",
                                               describe_extents(a).c_str()));
  Image img;
  img.M = tbx::checked_extent(a.extents[0], kCommand, "the row count of the image");
  img.N = tbx::checked_extent(a.extents[1], kCommand, "the column count of the image");
  img.data = static_cast<const double*>(a.data);
  return img;
}

bool value_refused(double v) {
  return !std::isfinite(v) || std::fabs(255.0 * v) > static_cast<double>(FLT_MAX);
}

// Only the first plane is used; it must be finite and fit single precision
// once scaled by 255. The columns are scanned in bands; the refused element
// that comes first in storage order decides the text, as in a scan from the
// start. Returns whether some value lies above 1 (an image in 0..255 rather
// than the 0..1 the command expects).
bool check_values(const Image& img, RowBands& bands) {
  const std::size_t M = static_cast<std::size_t>(img.M);
  const std::size_t count = M * static_cast<std::size_t>(img.N);
  std::vector<std::size_t> first(static_cast<std::size_t>(bands.bands_for(img.N)), count);
  std::atomic<unsigned> slot{0};
  std::atomic<bool> above_one{false};
  bands.run(img.N, [&](int c0, int c1) {
    const std::size_t end = static_cast<std::size_t>(c1) * M;
    std::size_t k = static_cast<std::size_t>(c0) * M;
    bool above = false;
    for (; k < end; ++k) {
      const double v = img.data[k];
      if (value_refused(v)) break;
      above = above || v > 1.0;
    }
    if (above) above_one.store(true, std::memory_order_relaxed);
    if (k < end) first[slot.fetch_add(1)] = k;
  });
  const std::size_t k = *std::min_element(first.begin(), first.end());
  if (k == count) return above_one.load();
  if (!std::isfinite(img.data[k])) throw tbx::Error("badImage", "the image holds NaN or Inf values");
  throw tbx::Error("badImage", tbx::format("the image holds values too large for single precision "
                                           "(255*|I| must not exceed %g)",
                                           static_cast<double>(FLT_MAX)));
}

// The threads of a call: as many as the detector finds worth it. A refused
// IMFEAT_NUM_THREADS gives one here; it is reported where the detector would
// report it, after the checks of the image and the scales.
unsigned call_threads(const Image& img, int n_levels) {
  const std::size_t pixels = static_cast<std::size_t>(img.M) * static_cast<std::size_t>(img.N);
  const std::size_t levels = static_cast<std::size_t>(n_levels > 1 ? n_levels : 1);
  try {
    return tbx::worker_count(static_cast<std::size_t>(img.N), pixels * levels);
  } catch (const tbx::Error&) {
    return 1;
  }
}

double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
#endif
  return 0;  // unknown
}

// The stack is refused when it has more than 2^31-1 elements, or when the call
// would need more memory than the machine has: per level and pixel 8 bytes of
// output and 9 of level image and maps, plus a little per level.
void check_sizes(const Image& img, int n_levels) {
  const double pixels = static_cast<double>(img.M) * static_cast<double>(img.N);
  const double elements = pixels * static_cast<double>(n_levels);
  const double need = elements * 17.0 + static_cast<double>(n_levels) * 1024.0 + pixels * 16.0;
  const double have = physical_memory_bytes();
  if (elements > static_cast<double>(INT_MAX) || (have > 0 && need > have))
    throw tbx::Error("tooLarge", tbx::format("the scale-space stack (%d by %d by %d) is too large",
                                             img.M, img.N, n_levels));
}

void check_scale(double sigma, const char* what, int level) {
  if (!(sigma > 0) || !(sigma <= kMaxScale))
    throw tbx::Error("badScale",
                     tbx::format("the %s of level %d (%g) must be greater than 0 and at most %g",
                                 what, level + 1, sigma, kMaxScale));
}

// Every scale a filter of the detector will use, as the detector computes it.
void check_scales(const Options& o) {
  [[maybe_unused]] const std::vector<double> sigmas = level_scales(o.s0, o.s_k, o.n_levels);
  for (int l = 0; l < o.n_levels; ++l) {
#ifndef IP_DETECTOR_WINDOWS_VARIANT
    const double sigma = sigmas[static_cast<std::size_t>(l)];
#else
    // The responses take their scale from pow; the level images and the Harris
    // integration blur by s0 once and then by s_k.
    const double sigma = o.s0 * std::pow(o.s_k, l);
    if (l == 1) check_scale(o.s_k, "added blur", l);
#endif
    check_scale(sigma, "scale", l);
    if (o.type == HL) check_scale(sigma * o.s_ratio, "differentiation scale", l);
  }
}

// Multiply-adds of one separable filtering at sigma of an M-by-N image: each
// pass reads the image padded by the kernel in its own direction.
double filter_work(double sigma, const Image& img) {
  const double n = static_cast<double>(kernel_length(sigma));
  const double M = img.M, N = img.N;
  return n * ((M + n) * N + M * (N + n));
}

// Kernels many times wider than the image make the filters pad far more than
// they filter: on a small image, scales near the bound would run for hours. A
// call whose kernels are more than twice the larger image extent and whose
// filters would take more than 2^40 multiply-adds is refused; kernels within
// twice the image, however many levels, are always computed.
void check_filter_work(const Options& o, const Image& img) {
  const double limit = 1099511627776.0;  // 2^40
  const double extent = 2.0 * static_cast<double>(img.M > img.N ? img.M : img.N);
  const std::vector<double> sigmas = level_scales(o.s0, o.s_k, o.n_levels);
  double work = 0;
  bool wide = false;
  int widest = 0;
  double widest_sigma = 0;
  for (int l = 0; l < o.n_levels; ++l) {
    const double sigma = sigmas[static_cast<std::size_t>(l)];
    const double inner = o.type == HL ? sigma * o.s_ratio : sigma;
    // The level image and the responses: three filterings in LOG mode, six in HL.
    work += (o.type == HL ? 4.0 : 2.0) * filter_work(sigma, img) +
            2.0 * filter_work(inner, img);
    const double largest = sigma > inner ? sigma : inner;
    if (static_cast<double>(kernel_length(largest)) > extent && largest > widest_sigma) {
      wide = true;
      widest = l;
      widest_sigma = largest;
    }
  }
  if (wide && work > limit)
    throw tbx::Error(
        "tooLarge",
        tbx::format("the scales are too large for a %d by %d image: level %d (scale %g) needs "
                    "kernels of %u samples, and the filters would take more than 2^40 "
                    "multiply-adds",
                    img.M, img.N, widest + 1, widest_sigma, kernel_length(widest_sigma)));
}

// Image pixel (r, c) times 255, rounded to nearest with ties to even, as row c,
// column r of the working image; bands of image columns on the threads.
cv::Mat working_image(const Image& img, RowBands& bands) {
  cv::Mat work(img.N, img.M, CV_32FC1);
  bands.run(img.N, [&](int c0, int c1) {
    for (int c = c0; c < c1; ++c) {
      const double* column =
          img.data + static_cast<std::size_t>(c) * static_cast<std::size_t>(img.M);
      float* row = work.ptr<float>(c);
      int r = 0;
#if defined(__SSE2__)
      // Four at a time while they are within 2^30: then the 32-bit conversion
      // rounds as lrint does (both after the current rounding mode), and the
      // whole number becomes the same float from 32 bits as from 64.
      const __m128d by = _mm_set1_pd(255.0), limit = _mm_set1_pd(0x1p30),
                    sign = _mm_set1_pd(-0.0);
      for (; r + 4 <= img.M; r += 4) {
        const __m128d a = _mm_mul_pd(by, _mm_loadu_pd(column + r));
        const __m128d b = _mm_mul_pd(by, _mm_loadu_pd(column + r + 2));
        const __m128d in = _mm_and_pd(_mm_cmplt_pd(_mm_andnot_pd(sign, a), limit),
                                      _mm_cmplt_pd(_mm_andnot_pd(sign, b), limit));
        if (_mm_movemask_pd(in) != 3) break;  // the rest one by one
        const __m128i whole = _mm_unpacklo_epi64(_mm_cvtpd_epi32(a), _mm_cvtpd_epi32(b));
        _mm_storeu_ps(row + r, _mm_cvtepi32_ps(whole));
      }
#endif
      for (; r < img.M; ++r) {
        const double v = 255.0 * column[r];
        // lrint where it is defined; beyond 2^62 the value is a whole number already.
        row[r] = std::fabs(v) < 0x1p62 ? static_cast<float>(std::lrint(v)) : static_cast<float>(v);
      }
    }
  });
  return work;
}

// Level l, working row c, column r goes to image element (r, c, l): the
// working image's rows follow the output's storage order. Bands of (level,
// row) pairs on the threads; each level image is released once converted.
void convert_levels(std::vector<cv::Mat>& levels, std::size_t M, std::size_t N, double* stack,
                    RowBands& bands) {
  const std::size_t L = levels.size();
  if (L == 0) return;
  bands.run(static_cast<int>(L * N), [&](int q0, int q1) {
    for (std::size_t q = static_cast<std::size_t>(q0); q < static_cast<std::size_t>(q1); ++q) {
      const std::size_t l = q / N, c = q % N;
      const float* row = levels[l].ptr<float>(static_cast<int>(c));
      double* out = stack + l * M * N + c * M;
      std::size_t r = 0;
#if defined(__SSE2__)
      // Four at a time: each lane widened and divided exactly as one element.
      const __m128d by = _mm_set1_pd(255.0);
      for (; r + 4 <= M; r += 4) {
        const __m128 f = _mm_loadu_ps(row + r);
        _mm_storeu_pd(out + r, _mm_div_pd(_mm_cvtps_pd(f), by));
        _mm_storeu_pd(out + r + 2, _mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), by));
      }
#endif
      for (; r < M; ++r) out[r] = static_cast<double>(row[r]) / 255.0;
    }
  });
  for (cv::Mat& level : levels) level.release();
}

// Where the library's error lines go: printed at once, or into the log.
struct ErrorLines {
  tbx::MessageLog* log;
  const LiveConsole* live;
};

// Prints a library error on the console; 0 asks the library to carry on.
int library_error_line(int /*status*/, const char* func_name, const char* err_msg,
                       const char* file_name, int line, void* userdata) {
  const ErrorLines* to = static_cast<const ErrorLines*>(userdata);
  const std::string text = tbx::format("ERROR AT %s err msg %s file %s line %d\n", func_name,
                                       err_msg, file_name, line);
  if (to->live)
    to->live->print(text.c_str());
  else
    to->log->print("%s", text.c_str());
  return 0;
}

[[noreturn]] void library_failure(const cv::Exception& e, ErrorLines* to) {
  library_error_line(e.code, e.func.c_str(), e.err.c_str(), e.file.c_str(), e.line, to);
  if (e.code == cv::Error::StsNoMem) throw tbx::Error("outOfMemory", "out of memory");
  throw tbx::Error("libraryError",
                   tbx::format("OpenCV failed in %s: %s", e.func.c_str(), e.err.c_str()));
}

}  // namespace

const std::vector<Option>& drimmel_options() {
  static const std::vector<Option> table = {
      {"s0", false, 0},         {"s_k", false, 0},        {"n_levels", false, 0},
      {"s_ratio", false, 0},    {"threshold1", false, 0}, {"threshold2", false, 0},
      {"ip_type", false, 0}};
  return table;
}

void drimmel(const ArrayView& image, const Arguments& args, Outputs& outputs,
             tbx::MessageLog& log, const LiveConsole* live) {
  bool complete = !image.missing && args.surplus() == 0;
  for (std::size_t k = 0; k < drimmel_options().size(); ++k) complete = complete && args.given(k);
  if (!complete) throw tbx::Error("wrongNumberOfInputs", kUsage);
  const Options o = read_options(args);
  const Image img = read_image(image);
  // One pool of threads for every step of the call.
  RowBands bands(call_threads(img, o.n_levels));
  const bool above_one = check_values(img, bands);
  check_sizes(img, o.n_levels);
  check_scales(o);
  check_filter_work(o, img);
  tbx::check_thread_setting(kCommand);
  // Computed as given; the warning says why the points may be many more than
  // expected (0..255 gives 255 times the intended contrast).
  if (above_one)
    log.warn("drimmel:intensityRange",
             "the image has values above 1: drimmel expects intensities in 0..1 (it multiplies "
             "them by 255), for example double(imread(f)) / 255");

  std::vector<cv::Mat> levels;
  std::vector<point_desc> points;
  ErrorLines lines{&log, live};
  try {
    const cv::Mat work = working_image(img, bands);
    ip_detector(work, o.s0, o.s_k, o.n_levels, o.s_ratio, o.threshold1, o.threshold2, o.type,
                &levels, points, library_error_line, &lines, bands, live ? nullptr : &log);
  } catch (const cv::Exception& e) {
    library_failure(e, &lines);
  } catch (const tbx::Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // Nothing else is expected from the library or the standard containers;
    // should it come, it still ends the call as an error of this command.
    throw tbx::Error("internalError", tbx::format("internal error: %s", e.what()));
  }

  const std::size_t M = static_cast<std::size_t>(img.M), N = static_cast<std::size_t>(img.N);
  // The conversion writes every element of the levels the detector made; only
  // a stack with levels missing needs the fill.
  const std::vector<std::size_t> extents = {M, N, static_cast<std::size_t>(o.n_levels)};
  double* stack = levels.size() == static_cast<std::size_t>(o.n_levels)
                      ? outputs.create_unfilled(0, extents)
                      : outputs.create(0, extents);
  convert_levels(levels, M, N, stack, bands);

  if (outputs.requested() >= 2) {
    double* p = outputs.create(1, {5, points.size()});
    for (const point_desc& d : points) {
      p[0] = d.y + 1;
      p[1] = d.x + 1;
      p[2] = d.sigma;
      p[3] = d.level + 1;
      p[4] = d.value;
      p += 5;
    }
  }
}

}  // namespace imfeat
