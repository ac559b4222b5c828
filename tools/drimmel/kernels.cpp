// Gaussian derivative kernels and separable filtering.
#include "kernels.h"

#include <climits>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "toolbox_error.h"

namespace {

const double kTwoPi = 6.283185307179586;

// One separable filtering pass: correlation, anchor at the centre, source depth,
// replicated border.
void filter_pass(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel) {
  cv::filter2D(src, dst, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
}

}  // namespace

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

void fast_gauss_convolution(KERNELS kind, const cv::Mat& src, cv::Mat& dst, double sigma) {
  if (kind == KERNEL_DX || kind == KERNEL_DY) {
    cv::Mat row, column;
    create_sep_gaussian_kernel(kind, sigma, row, column);
    cv::Mat rows_done(src.size(), src.type());
    filter_pass(src, rows_done, row);
    filter_pass(rows_done, dst, column);
  } else if (kind == KERNEL_LAPLACIAN) {
    cv::Mat row_xx, column_xx, row_yy, column_yy;
    create_sep_gaussian_kernel(KERNEL_DXX, sigma, row_xx, column_xx);
    create_sep_gaussian_kernel(KERNEL_DYY, sigma, row_yy, column_yy);
    cv::Mat first(src.size(), src.type()), second(src.size(), src.type());
    filter_pass(src, first, row_xx);
    filter_pass(first, dst, column_xx);
    filter_pass(src, first, row_yy);
    filter_pass(first, second, column_yy);
    cv::add(dst, second, dst);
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
