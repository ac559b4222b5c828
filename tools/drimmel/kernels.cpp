// Gaussian derivative kernels and separable filtering.
#include "kernels.h"

#include <climits>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "cancel.h"
#include "row_bands.h"
#include "toolbox_error.h"

namespace {

const double kTwoPi = 6.283185307179586;

// From this many kernel elements on, the library filters a whole 32-bit float
// image through the frequency domain (a kernel of 50 or more when the processor
// lacks SSE3), but a region of a larger image always directly, which rounds
// differently. Kernels that large are therefore applied to the whole image at
// once, never split into bands.
bool filtered_by_transform(const cv::Mat& kernel) {
  static const std::size_t limit = cv::checkHardwareSupport(CV_CPU_SSE3) ? 130 : 50;
  return kernel.total() >= limit;
}

// One separable filtering pass: correlation, anchor at the centre, source depth,
// replicated border. A band is filtered as a region of the image, so the rows
// around it come from the image itself and the border is that of the image.
void filter_pass(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel, RowBands* bands) {
  dst.create(src.size(), src.type());
  if (filtered_by_transform(kernel)) bands = nullptr;
  for_row_bands(bands, src.rows, [&](int y0, int y1) {
    cv::Mat out = dst.rowRange(y0, y1);
    cv::filter2D(src.rowRange(y0, y1), out, -1, kernel, cv::Point(-1, -1), 0,
                 cv::BORDER_REPLICATE);
  });
}

// The library smooths a 32-bit float image along its rows with one running sum
// per group of 8 pixels, one kernel element after another, each step a fused
// multiply-add in single precision (with AVX2 and FMA). Its general filter
// makes the same sums four groups at a time, several times faster, when it
// filters directly (on a region of an image, see filtered_by_transform); the
// two agree on every pixel where the rows are a whole number of groups and the
// kernel has more than 5 elements (smaller ones take a path of their own).
bool fast_row_smoothing(const cv::Mat& src, const cv::Mat& kernel) {
  static const bool simd =
      cv::checkHardwareSupport(CV_CPU_AVX2) && cv::checkHardwareSupport(CV_CPU_FMA3);
  return simd && src.cols % 8 == 0 && src.rows >= 2 && kernel.total() > 5;
}

}  // namespace

bool filters_in_bands(const cv::Mat& kernel) { return !filtered_by_transform(kernel); }

void filter_band(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel, int y0, int y1) {
  cv::Mat out = dst.rowRange(y0, y1);
  cv::filter2D(src.rowRange(y0, y1), out, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
}

GaussianPasses gaussian_passes(const cv::Mat& src, double sigma) {
  GaussianPasses p;
  const int size = cvRound(sigma * 4 * 2 + 1) | 1;
  // The library smooths an image of one row or column along it only, and with
  // a kernel of one element copies.
  p.separable = src.rows > 1 && src.cols > 1 && size > 1;
  if (!p.separable) return p;
  p.column = cv::getGaussianKernel(size, sigma, CV_32F);  // size by 1
  p.row = p.column.reshape(1, 1);
  p.one = cv::Mat(1, 1, CV_32F, cv::Scalar(1));
  p.direct_rows = fast_row_smoothing(src, p.column);
  return p;
}

void gaussian_rows(const GaussianPasses& p, const cv::Mat& src, cv::Mat& tmp, int y0, int y1) {
  if (p.direct_rows) {
    // Always on regions of the image, so that the general filter works
    // directly: the whole image is taken in two halves.
    if (y0 == 0 && y1 == src.rows && src.rows >= 2) {
      filter_band(src, tmp, p.row, 0, src.rows / 2);
      filter_band(src, tmp, p.row, src.rows / 2, src.rows);
    } else {
      filter_band(src, tmp, p.row, y0, y1);
    }
    return;
  }
  cv::Mat out = tmp.rowRange(y0, y1);
  cv::sepFilter2D(src.rowRange(y0, y1), out, -1, p.column, p.one, cv::Point(-1, -1), 0,
                  cv::BORDER_REPLICATE);
}

void gaussian_columns(const GaussianPasses& p, const cv::Mat& tmp, cv::Mat& dst, int y0, int y1) {
  // A band reads the rows around it from the whole intermediate, which is what
  // the library's one-call smoothing keeps too (single precision), so any
  // split gives its result.
  cv::Mat out = dst.rowRange(y0, y1);
  cv::sepFilter2D(tmp.rowRange(y0, y1), out, -1, p.one, p.column, cv::Point(-1, -1), 0,
                  cv::BORDER_REPLICATE);
}

void gaussian_smooth(const cv::Mat& src, cv::Mat& dst, double sigma, RowBands* bands,
                     cv::Mat& tmp) {
  const GaussianPasses p = gaussian_passes(src, sigma);
  if (!p.separable) {
    cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    return;
  }
  tmp.create(src.size(), src.type());
  for_row_bands(bands, src.rows, [&](int y0, int y1) { gaussian_rows(p, src, tmp, y0, y1); });
  dst.create(src.size(), src.type());
  for_row_bands(bands, src.rows, [&](int y0, int y1) { gaussian_columns(p, tmp, dst, y0, y1); });
}

double d_laplacian(double x, double y, double sigma) {
  const double s2 = sigma * sigma;
  const double s4 = s2 * s2;
  return std::exp(-(x * x + y * y) / (2.0 * s2)) / (kTwoPi * s2) *
         (x * x / s4 + y * y / s4 - 2.0 / s2);
}

double d_x(double x, double y, double sigma) {
  const double s2 = sigma * sigma;
  return std::exp(-(x * x + y * y) / (2.0 * s2)) / (kTwoPi * s2) * (-x / s2);
}

double d_y(double x, double y, double sigma) {
  const double s2 = sigma * sigma;
  return std::exp(-(x * x + y * y) / (2.0 * s2)) / (kTwoPi * s2) * (-y / s2);
}

unsigned kernel_length(double sigma) {
  const double half = 2.0 * sigma + 1.0;
  // lrint is only defined where the rounded value fits a long: test the range
  // before rounding, and the count after it.
  long rounded = 0;
  if (half >= 0.0 && half <= static_cast<double>(INT_MAX / 3)) rounded = std::lrint(half);
  if (rounded < 1)
    throw tbx::Error("badScale",
                     tbx::format("no Gaussian kernel can be made for the scale %g", sigma));
  return 3u * static_cast<unsigned>(rounded);
}

void create_sep_gaussian_kernel(KERNELS kind, double sigma, cv::Mat& row, cv::Mat& column) {
  if (kind < KERNEL_DX || kind > KERNEL_DYY) {
    row.release();
    column.release();
    return;
  }
  const unsigned n = kernel_length(sigma);
  const int len = static_cast<int>(n);
  row.create(1, len, CV_32FC1);
  column.create(len, 1, CV_32FC1);

  const double s2 = sigma * sigma;
  const double s4 = s2 * s2;
  const double c = 1.0 / (kTwoPi * s2);
  const double centre = n * 0.5;
  float* r = row.ptr<float>(0);
  for (int i = 0; i < len; ++i) {
    const double x = static_cast<double>(i) - centre;
    const double g = std::exp(-(x * x) / (2.0 * s2));
    double along = 0;  // the factor in the derivative's direction
    if (kind == KERNEL_DX || kind == KERNEL_DY)
      along = c * g * (-x / s2);
    else
      along = c * g * (x * x / s4 - 1.0 / s2);
    const bool along_rows = kind == KERNEL_DX || kind == KERNEL_DXX;
    r[i] = static_cast<float>(along_rows ? along : g);
    column.at<float>(i, 0) = static_cast<float>(along_rows ? g : along);
  }
}

void for_row_bands(RowBands* bands, int rows, const std::function<void(int, int)>& body) {
  if (bands) {
    bands->run(rows, body);
  } else {
    // One pass over the whole image (a filter by transform) is a unit of work.
    tbx::check_cancel();
    body(0, rows);
  }
}

void fast_gauss_convolution(KERNELS kind, const cv::Mat& src, cv::Mat& dst, double sigma) {
  fast_gauss_convolution(kind, src, dst, sigma, nullptr, nullptr);
}

void fast_gauss_convolution(KERNELS kind, const cv::Mat& src, cv::Mat& dst, double sigma,
                            RowBands* bands, FilterScratch* scratch) {
  FilterScratch own;
  FilterScratch& s = scratch ? *scratch : own;
  if (kind == KERNEL_DX || kind == KERNEL_DY) {
    cv::Mat row, column;
    create_sep_gaussian_kernel(kind, sigma, row, column);
    filter_pass(src, s.first, row, bands);
    filter_pass(s.first, dst, column, bands);
  } else if (kind == KERNEL_LAPLACIAN) {
    // The two second derivatives each in their own intermediates (the same
    // values as one intermediate used twice), summed into dst.
    cv::Mat row_xx, column_xx, row_yy, column_yy;
    create_sep_gaussian_kernel(KERNEL_DXX, sigma, row_xx, column_xx);
    create_sep_gaussian_kernel(KERNEL_DYY, sigma, row_yy, column_yy);
    filter_pass(src, s.first, row_xx, bands);
    filter_pass(s.first, dst, column_xx, bands);
    filter_pass(src, s.second, row_yy, bands);
    filter_pass(s.second, s.third, column_yy, bands);
    for_row_bands(bands, dst.rows, [&](int y0, int y1) {
      cv::Mat out = dst.rowRange(y0, y1);
      cv::add(out, s.third.rowRange(y0, y1), out);
    });
  }
}

cv::Mat create_gaussian_kernel(KERNELS kind, float sigma) {
  double (*f)(double, double, double) = nullptr;
  switch (kind) {
    case KERNEL_LAPLACIAN:
      f = d_laplacian;
      break;
    case KERNEL_DX:
      f = d_x;
      break;
    case KERNEL_DY:
      f = d_y;
      break;
    default:
      return cv::Mat();
  }
  const unsigned n = kernel_length(sigma);
  const int len = static_cast<int>(n);
  const double centre = n * 0.5;
  cv::Mat k(len, len, CV_32FC1);
  for (int r = 0; r < len; ++r) {
    float* p = k.ptr<float>(r);
    for (int c = 0; c < len; ++c) p[c] = static_cast<float>(f(c - centre, r - centre, sigma));
  }
  return k;
}
