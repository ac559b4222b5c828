// Gateway of the interest point command: checks the eight arguments, turns the
// image into the single-precision working image, runs the detector and hands
// back the Gaussian scale-space stack and the five-row point matrix.
//
// For the duration of a call a segmentation-fault handler is installed; the one
// that was there before is put back on every way out of the call. Library
// errors arrive as exceptions: a failed refinement is printed and the call goes
// on; any other library failure is printed and ends the call with an error.
#include <cfloat>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <opencv2/core.hpp>

#include "gateway.h"
#include "ip_detector.h"

namespace {

const char* const kCommand = "drimmel";

const char* const kUsage =
    "Wrong number of parameters\nExpected input: pentwick(I, s0, s_k, n_levels, threshold1, "
    "threshold2, ip_type ( 0 - LOG, 1 - HL)\n";

// Scales beyond this many pixels are refused: their kernels would be far larger
// than any image, and the filters' memory grows with them.
const double kMaxScale = 10000.0;

}  // namespace

// Prints a library error on the console; 0 asks the library to carry on.
int opencv_error_handler(int /*status*/, const char* func_name, const char* err_msg,
                         const char* file_name, int line, void* /*userdata*/) {
  mexPrintf("ERROR AT %s err msg %s file %s line %d\n", func_name, err_msg, file_name, line);
  return 0;
}

void segfault_handler(int /*signal*/) {
  mexPrintf("SEGMENTATION FAULT\n");
  std::abort();
}

namespace {

// Installs segfault_handler for as long as it lives, then restores exactly the
// handler that was there before.
class SegfaultHandlerScope {
 public:
  SegfaultHandlerScope() {
#if defined(_WIN32)
    previous_ = std::signal(SIGSEGV, segfault_handler);
#else
    struct sigaction action {};
    action.sa_handler = segfault_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = sigaction(SIGSEGV, &action, &previous_) == 0;
#endif
  }
  ~SegfaultHandlerScope() {
#if defined(_WIN32)
    if (previous_ != SIG_ERR) std::signal(SIGSEGV, previous_);
#else
    if (installed_) sigaction(SIGSEGV, &previous_, nullptr);
#endif
  }
  SegfaultHandlerScope(const SegfaultHandlerScope&) = delete;
  SegfaultHandlerScope& operator=(const SegfaultHandlerScope&) = delete;

 private:
#if defined(_WIN32)
  void (*previous_)(int) = SIG_ERR;
#else
  struct sigaction previous_ {};
  bool installed_ = false;
#endif
};

struct Options {
  double s0, s_k, s_ratio, threshold1, threshold2;
  int n_levels;
  IP_DETECTORT type;
};

void require_scale_option(double value, const char* name) {
  if (!(value > 0) || !std::isfinite(value))
    throw tbx::Error("badArgument",
                     tbx::format("%s: %s must be greater than 0 and finite", kCommand, name));
}

Options read_options(const mxArray* prhs[]) {
  Options o;
  o.s0 = tbx::scalar_value(prhs[1], kCommand, "s0");
  o.s_k = tbx::scalar_value(prhs[2], kCommand, "s_k");
  o.n_levels =
      tbx::int_option(tbx::scalar_value(prhs[3], kCommand, "n_levels"), kCommand, "n_levels");
  o.s_ratio = tbx::scalar_value(prhs[4], kCommand, "s_ratio");
  o.threshold1 = tbx::scalar_value(prhs[5], kCommand, "threshold1");
  o.threshold2 = tbx::scalar_value(prhs[6], kCommand, "threshold2");
  const int type =
      tbx::int_option(tbx::scalar_value(prhs[7], kCommand, "ip_type"), kCommand, "ip_type");

  require_scale_option(o.s0, "s0");
  require_scale_option(o.s_k, "s_k");
  if (o.n_levels < 0)
    throw tbx::Error("badArgument", tbx::format("%s: n_levels must not be negative (got %d)",
                                                kCommand, o.n_levels));
  require_scale_option(o.s_ratio, "s_ratio");
  if (type != LOG && type != HL)
    throw tbx::Error("badArgument",
                     tbx::format("%s: ip_type must be 0 (LOG) or 1 (HL) (got %d)", kCommand, type));
  o.type = static_cast<IP_DETECTORT>(type);
  return o;
}

struct Image {
  const double* data;
  int M, N;  // rows and columns of the image
};

std::string describe_extents(const mxArray* a) {
  const mwSize nd = mxGetNumberOfDimensions(a);
  const mwSize* d = mxGetDimensions(a);
  std::string s;
  for (mwSize k = 0; k < nd; ++k)
    s += (k ? " by " : "") + std::to_string(static_cast<unsigned long long>(d[k]));
  return s;
}

Image read_image(const mxArray* a) {
  if (!tbx::is_real_full_double(a))
    throw tbx::Error("badImage",
                     tbx::format("%s: the image must be a real, full double matrix (it is %s)",
                                 kCommand, tbx::describe_class(a).c_str()));
  const mwSize nd = mxGetNumberOfDimensions(a);
  const mwSize* d = mxGetDimensions(a);
  for (mwSize k = 0; k < nd; ++k)
    if (d[k] == 0)
      throw tbx::Error("badImage",
                       tbx::format("%s: the image must not have a zero extent (it is %s)", kCommand,
                                   describe_extents(a).c_str()));
  Image img;
  img.M = tbx::checked_extent(d[0], kCommand, "the row count of the image");
  img.N = tbx::checked_extent(d[1], kCommand, "the column count of the image");
  img.data = mxGetPr(a);
  // Only the first plane is used; it must be finite and fit single precision
  // once scaled by 255.
  const std::size_t count = static_cast<std::size_t>(img.M) * static_cast<std::size_t>(img.N);
  for (std::size_t k = 0; k < count; ++k) {
    const double v = img.data[k];
    if (!std::isfinite(v))
      throw tbx::Error("badImage", tbx::format("%s: the image holds NaN or Inf values", kCommand));
    if (std::fabs(255.0 * v) > static_cast<double>(FLT_MAX))
      throw tbx::Error("badImage",
                       tbx::format("%s: the image holds values too large for single precision "
                                   "(255*|I| must not exceed %g)",
                                   kCommand, static_cast<double>(FLT_MAX)));
  }
  return img;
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
    throw tbx::Error(
        "tooLarge", tbx::format("%s: the scale-space stack (%d by %d by %d) is too large", kCommand,
                                img.M, img.N, n_levels));
}

void check_scale(double sigma, const char* what, int level) {
  if (!(sigma > 0) || !(sigma <= kMaxScale))
    throw tbx::Error(
        "badScale", tbx::format("%s: the %s of level %d (%g) must be greater than 0 and at most %g",
                                kCommand, what, level + 1, sigma, kMaxScale));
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

// Image pixel (r, c) times 255, rounded to nearest with ties to even, as row c,
// column r of the working image.
cv::Mat working_image(const Image& img) {
  cv::Mat work(img.N, img.M, CV_32FC1);
  for (int c = 0; c < img.N; ++c) {
    const double* column = img.data + static_cast<std::size_t>(c) * static_cast<std::size_t>(img.M);
    float* row = work.ptr<float>(c);
    for (int r = 0; r < img.M; ++r) {
      const double v = 255.0 * column[r];
      // lrint where it is defined; beyond 2^62 the value is a whole number already.
      row[r] = std::fabs(v) < 0x1p62 ? static_cast<float>(std::lrint(v)) : static_cast<float>(v);
    }
  }
  return work;
}

[[noreturn]] void library_failure(const cv::Exception& e) {
  opencv_error_handler(e.code, e.func.c_str(), e.err.c_str(), e.file.c_str(), e.line, nullptr);
  if (e.code == cv::Error::StsNoMem)
    throw tbx::Error("outOfMemory", tbx::format("%s: out of memory", kCommand));
  throw tbx::Error("libraryError", tbx::format("%s: OpenCV failed in %s: %s", kCommand,
                                               e.func.c_str(), e.err.c_str()));
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  tbx::run_gateway(kCommand, [&](tbx::MessageLog&) {
    if (nrhs != 8) throw tbx::Error("wrongNumberOfInputs", kUsage);
    const Options o = read_options(prhs);
    SegfaultHandlerScope segfault_scope;
    const Image img = read_image(prhs[0]);
    check_sizes(img, o.n_levels);
    check_scales(o);

    std::vector<cv::Mat> levels;
    std::vector<point_desc> points;
    try {
      const cv::Mat work = working_image(img);
      ip_detector(work, o.s0, o.s_k, o.n_levels, o.s_ratio, o.threshold1, o.threshold2, o.type,
                  &levels, points, opencv_error_handler, nullptr);
    } catch (const cv::Exception& e) {
      library_failure(e);
    } catch (const tbx::Error&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // Nothing else is expected from the library or the standard containers;
      // should it come, it still ends the call as an error of this command.
      throw tbx::Error("internalError", tbx::format("%s: %s", kCommand, e.what()));
    }

    const std::size_t M = static_cast<std::size_t>(img.M), N = static_cast<std::size_t>(img.N);
    const mwSize dims[3] = {static_cast<mwSize>(M), static_cast<mwSize>(N),
                            static_cast<mwSize>(o.n_levels)};
    plhs[0] = mxCreateNumericArray(3, dims, mxDOUBLE_CLASS, mxREAL);
    double* stack = mxGetPr(plhs[0]);
    // Level l, working row c, column r goes to image element (r, c, l): the
    // working image's rows follow the output's storage order.
    for (std::size_t l = 0; l < levels.size(); ++l) {
      double* out = stack + l * M * N;
      for (std::size_t c = 0; c < N; ++c) {
        const float* row = levels[l].ptr<float>(static_cast<int>(c));
        for (std::size_t r = 0; r < M; ++r) out[c * M + r] = static_cast<double>(row[r]) / 255.0;
      }
      levels[l].release();
    }

    if (nlhs >= 2) {
      plhs[1] = mxCreateDoubleMatrix(5, static_cast<mwSize>(points.size()), mxREAL);
      double* p = mxGetPr(plhs[1]);
      for (const point_desc& d : points) {
        p[0] = d.y + 1;
        p[1] = d.x + 1;
        p[2] = d.sigma;
        p[3] = d.level + 1;
        p[4] = d.value;
        p += 5;
      }
    }
  });
}
