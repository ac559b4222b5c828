// Sampled derivatives of the normalised two-dimensional Gaussian, and filtering
// with them through separable (row, then column) kernels.
//
// G(x, y) = exp(-(x^2 + y^2) / (2 sigma^2)) / (2 pi sigma^2). The x direction runs
// along the columns of a matrix (within a row), y down its rows. Values are
// computed in double and stored as 32-bit floats, never renormalised.
#ifndef DRIMMEL_KERNELS_H
#define DRIMMEL_KERNELS_H

#include <functional>
#include <opencv2/core.hpp>

enum KERNELS : int {
  KERNEL_LAPLACIAN = 0,  // d2G/dx2 + d2G/dy2 (separable filtering: sum of kinds 3 and 4)
  KERNEL_DX = 1,         // dG/dx
  KERNEL_DY = 2,         // dG/dy
  KERNEL_DXX = 3,        // d2G/dx2 (separable builder only)
  KERNEL_DYY = 4         // d2G/dy2 (separable builder only)
};

// The three analytic functions the square builder samples.
double d_laplacian(double x, double y, double sigma);
double d_x(double x, double y, double sigma);
double d_y(double x, double y, double sigma);

// Kernel length for a scale: 3 * round(2 sigma + 1), rounded to nearest with ties
// to even. Sample i of a kernel of length n lies at i - n/2, so one side has one
// sample more than the other. A scale that gives no length from 3 to INT_MAX
// (NaN, infinite, -0.25 or less, or absurdly large) is refused with tbx::Error.
unsigned kernel_length(double sigma);

// Row factor (1 by n) and column factor (n by 1) of kinds 1 to 4; their product
// (column entry j times row entry i) samples the kind's derivative of G at
// (x_i, x_j). For any other kind both matrices are left empty.
void create_sep_gaussian_kernel(KERNELS kind, double sigma, cv::Mat& row, cv::Mat& column);

// dst = src filtered with the kernel of kinds 0, 1 or 2 at sigma, each pass a
// correlation with the anchor at the kernel's centre (index n/2 rounded down)
// and a replicated border. dst is made with the size and type of src. Any other
// kind returns at once and leaves dst untouched.
void fast_gauss_convolution(KERNELS kind, const cv::Mat& src, cv::Mat& dst, double sigma);

class RowBands;
// Intermediate images kept from one filtering to the next (of images of one
// size), so that the detector does not allocate them for every filtering.
struct FilterScratch {
  cv::Mat first, second, third;
};

// The same filtering with every pass split into bands of rows run on `bands`
// (null: one band on this thread); the result is the same however the rows are
// split. `scratch` (may be null) holds the intermediates.
void fast_gauss_convolution(KERNELS kind, const cv::Mat& src, cv::Mat& dst, double sigma,
                            RowBands* bands, FilterScratch* scratch);

// Gaussian smoothing as cv::GaussianBlur with a kernel size of 0 (derived from
// sigma), sigma in both directions and a replicated border computes it, made
// as its two passes, along the rows into `tmp`, then down the columns, each
// split into bands of rows on `bands` (null: this thread). dst may be src.
void gaussian_smooth(const cv::Mat& src, cv::Mat& dst, double sigma, RowBands* bands,
                     cv::Mat& tmp);

// The two passes of that smoothing, for one band of rows (y0 .. y1-1) at a
// time: the row pass (src into tmp) reads only the band's rows; the column
// pass (tmp into dst) reads the rows around the band too, so the whole row
// pass must be done first. Not separable: the whole image in one call of
// gaussian_smooth. tmp and dst are created by the caller.
struct GaussianPasses {
  bool separable = false;
  bool direct_rows = false;
  cv::Mat column, row, one;
};
GaussianPasses gaussian_passes(const cv::Mat& src, double sigma);
void gaussian_rows(const GaussianPasses& p, const cv::Mat& src, cv::Mat& tmp, int y0, int y1);
void gaussian_columns(const GaussianPasses& p, const cv::Mat& tmp, cv::Mat& dst, int y0, int y1);

// Whether filtering with this kernel gives the same result split into bands
// as on the whole image; and one band of such a filtering (dst created by the
// caller), reading the rows around it from src.
bool filters_in_bands(const cv::Mat& kernel);
void filter_band(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel, int y0, int y1);

// body(y0, y1) over bands of rows covering 0 .. rows-1: on `bands`, or at once
// on this thread when it is null.
void for_row_bands(RowBands* bands, int rows, const std::function<void(int, int)>& body);

// Square n-by-n kernel of kinds 0, 1 or 2: element (r, c) = f(c - n/2, r - n/2,
// sigma). Any other kind gives an empty matrix. Not used by the detector.
cv::Mat create_gaussian_kernel(KERNELS kind, float sigma);

#endif
