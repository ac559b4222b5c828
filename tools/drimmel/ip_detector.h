// Multi-scale interest points of one single-precision image: a Gaussian scale
// space, Laplacian-of-Gaussian (LOG) or Harris-Laplace (HL) responses per level,
// 7-by-7 spatial maxima, selection across neighbouring levels, sub-pixel
// refinement and a sort by response.
//
// Built with IP_DETECTOR_WINDOWS_VARIANT defined, the same source gives the
// detector of the build for Windows hosts, which differs in four points: level
// images form a cascade of blurs, the response functions take s0, s_k and the
// level index (and use pow for the level scale), the end levels take part in
// scale selection with a missing neighbour, and positions are not refined.
//
// Computing code only: no host calls. Failures are thrown (tbx::Error for
// refused arguments, cv::Exception from the library); a library error that the
// detection survives (a refinement that fails) is handed to a report function.
#ifndef DRIMMEL_IP_DETECTOR_H
#define DRIMMEL_IP_DETECTOR_H

#include <opencv2/core.hpp>
#include <vector>

#include "toolbox_error.h"

enum IP_DETECTORT : int { LOG = 0, HL = 1 };

// One point: x is a column and y a row of the working image.
struct point_desc {
  double x;
  double y;
  double sigma;  // scale of the level it was found at
  int level;     // that level, 0-based
  double value;  // the single-precision response, widened
};

// Receives the fields of a library exception that the detection carries on
// after (the shape of OpenCV's error callback; the result is not used).
typedef int (*library_error_report)(int status, const char* func_name, const char* err_msg,
                                    const char* file_name, int line, void* userdata);

// The two responses, dst made like src (32-bit float, one channel).
// log_image: |sigma^2 (Gxx + Gyy) * src|; s_ratio is not used.
// harris_image: AB - C^2 - 0.06 (A + B)^2 of the second-moment matrix of the
// derivatives at sigma * s_ratio, integrated over a Gaussian of sigma and
// multiplied by (sigma * s_ratio)^2.
#ifndef IP_DETECTOR_WINDOWS_VARIANT
void log_image(const cv::Mat& src, cv::Mat& dst, double sigma, double s_ratio);
void harris_image(const cv::Mat& src, cv::Mat& dst, double sigma, double s_ratio);
#else
// The level scale is s0 * pow(s_k, level); the Harris integration is one blur
// with s0 followed by `level` blurs with s_k.
void log_image(const cv::Mat& src, cv::Mat& dst, double s0, double s_k, int level, double s_ratio);
void harris_image(const cv::Mat& src, cv::Mat& dst, double s0, double s_k, int level,
                  double s_ratio);
#endif

// The scale of every level: sigma_0 = s0, sigma_(l+1) = sigma_l * s_k.
std::vector<double> level_scales(double s0, double s_k, int n_levels);

// Detects the points of `image` (one channel of 32-bit floats, not empty) over
// n_levels levels. If `levels` is not null it receives the level images (the
// image smoothed at each level's scale). `points` receives the selected points,
// largest value first, points of equal value in detection order. Prints
// "BEFORE LMAXSCALE WE HAVE %d points\n" and "AFTER LMAXSCALE WE HAVE %d points\n"
// on the C standard output, or into `progress` when it is not null. A refinement
// that fails keeps the point where it was and goes to `report` (if not null)
// with `report_data`.
// Every step of a level is split into bands of rows computed on `threads`
// threads (0: as many as are worth it, at most the thread count of the call),
// and the refinements are spread over them too;
// results, printed lines and the failure reported are those of a sequential run.
void ip_detector(const cv::Mat& image, double s0, double s_k, int n_levels, double s_ratio,
                 double threshold1, double threshold2, IP_DETECTORT type,
                 std::vector<cv::Mat>* levels, std::vector<point_desc>& points,
                 library_error_report report = nullptr, void* report_data = nullptr,
                 unsigned threads = 0, tbx::MessageLog* progress = nullptr);

// The same detection on the threads of `bands`, for a caller that runs its own
// steps on them too (the pool is started once per call).
class RowBands;
void ip_detector(const cv::Mat& image, double s0, double s_k, int n_levels, double s_ratio,
                 double threshold1, double threshold2, IP_DETECTORT type,
                 std::vector<cv::Mat>* levels, std::vector<point_desc>& points,
                 library_error_report report, void* report_data, RowBands& bands,
                 tbx::MessageLog* progress);

// True when the value of `cur` at the point (row y, column x, both truncated
// toward zero) is greater than those of `prev` and `next`; a null map counts as
// the lowest finite float. Maps of 32-bit floats are read as floats, others as
// doubles narrowed to float. The point must lie inside the maps.
bool is_local_maxima(const cv::Mat* prev, const cv::Mat* cur, const cv::Mat* next,
                     const point_desc* p);

// Comparison for sorting points: with u = *(int*)userdata, u when b's value is
// the greater, -u when a's is, 0 otherwise.
int cmp_point_desc_func(const void* a, const void* b, void* userdata);

// Diagnostic sum of a one-channel matrix, row by row in double; prints "SUM START"
// and "SUM END\n" on the C standard output.
double mySum32F(const cv::Mat& m);

#endif
