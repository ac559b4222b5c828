// Scale-space interest point detector.
#include "ip_detector.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "kernels.h"
#include "parallel.h"
#include "toolbox_error.h"

namespace {

#ifdef IP_DETECTOR_WINDOWS_VARIANT
constexpr bool kWindowsVariant = true;
#else
constexpr bool kWindowsVariant = false;
#endif

// Gaussian smoothing with the kernel size derived from sigma, replicated border.
void smooth(const cv::Mat& src, cv::Mat& dst, double sigma) {
  cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
}

// An element keeps its value only if it is greater than the threshold (the
// float compared with the double); everything else, NaN included, becomes 0.
void apply_threshold(cv::Mat& buf, double threshold) {
  for (int y = 0; y < buf.rows; ++y) {
    float* p = buf.ptr<float>(y);
    for (int x = 0; x < buf.cols; ++x)
      if (!(static_cast<double>(p[x]) > threshold)) p[x] = 0.0f;
  }
}

// For every pixel the maximum over the 7-by-7 window centred on it, clipped to
// the image: three dilations with the default 3-by-3 element.
void maximum_map(const cv::Mat& buf, cv::Mat& map) {
  cv::dilate(buf, map, cv::Mat(), cv::Point(-1, -1), 3);
}

// Records every nonzero element that equals the maximum of its window, in
// row-major order of the image.
void collect_maxima(const cv::Mat& buf, const cv::Mat& map, double sigma, int level,
                    std::vector<point_desc>& out) {
  for (int y = 0; y < buf.rows; ++y) {
    const float* b = buf.ptr<float>(y);
    const float* m = map.ptr<float>(y);
    for (int x = 0; x < buf.cols; ++x)
      if (b[x] != 0 && b[x] == m[x])
        out.push_back({static_cast<double>(x), static_cast<double>(y), sigma, level,
                       static_cast<double>(b[x])});
  }
}

double element_as_double(const cv::Mat& m, int row, int col) {
  const uchar* p = m.ptr(row) + static_cast<std::size_t>(col) * m.elemSize1();
  switch (m.depth()) {
    case CV_8U:
      return *p;
    case CV_8S:
      return *reinterpret_cast<const schar*>(p);
    case CV_16U:
      return *reinterpret_cast<const ushort*>(p);
    case CV_16S:
      return *reinterpret_cast<const short*>(p);
    case CV_32S:
      return *reinterpret_cast<const int*>(p);
    case CV_32F:
      return *reinterpret_cast<const float*>(p);
    case CV_64F:
      return *reinterpret_cast<const double*>(p);
    default:
      return static_cast<double>(*reinterpret_cast<const cv::float16_t*>(p));
  }
}

float map_value(const cv::Mat* map, int row, int col) {
  if (!map) return std::numeric_limits<float>::lowest();
  if (map->type() == CV_32FC1) return map->at<float>(row, col);
  return static_cast<float>(element_as_double(*map, row, col));
}

// The Harris measure of the scale-adapted second-moment matrix; `integrate`
// smooths one of its three entries in place.
template <class Integrate>
void harris_measure(const cv::Mat& src, cv::Mat& dst, double sigma_d, Integrate integrate) {
  cv::Mat A(src.size(), src.type()), B(src.size(), src.type()), C(src.size(), src.type());
  fast_gauss_convolution(KERNEL_DX, src, A, sigma_d);
  fast_gauss_convolution(KERNEL_DY, src, B, sigma_d);
  cv::multiply(A, B, C);
  cv::multiply(A, A, A);
  cv::multiply(B, B, B);
  integrate(A);
  integrate(B);
  integrate(C);
  const double scale = sigma_d * sigma_d;
  A.convertTo(A, -1, scale, 0);
  B.convertTo(B, -1, scale, 0);
  C.convertTo(C, -1, scale, 0);
  cv::multiply(A, B, dst);
  cv::multiply(C, C, C);
  cv::subtract(dst, C, dst);
  cv::add(A, B, A);
  cv::multiply(A, A, A);
  A.convertTo(A, -1, 0.06, 0);
  cv::subtract(dst, A, dst);
}

void laplacian_measure(const cv::Mat& src, cv::Mat& dst, double sigma) {
  fast_gauss_convolution(KERNEL_LAPLACIAN, src, dst, sigma);
  dst.convertTo(dst, -1, sigma * sigma, 0);
  cv::absdiff(dst, cv::Scalar::all(0), dst);
}

// The response of one level, by the detector's kind.
void level_response(IP_DETECTORT type, const cv::Mat& src, cv::Mat& dst, double sigma, double s0,
                    double s_k, int level, double s_ratio) {
#ifndef IP_DETECTOR_WINDOWS_VARIANT
  (void)s0;
  (void)s_k;
  (void)level;
  if (type == HL)
    harris_image(src, dst, sigma, s_ratio);
  else
    log_image(src, dst, sigma, s_ratio);
#else
  (void)sigma;
  if (type == HL)
    harris_image(src, dst, s0, s_k, level, s_ratio);
  else
    log_image(src, dst, s0, s_k, level, s_ratio);
#endif
}

// Sub-pixel refinement of one point on the 8-bit maximum map of its level, with
// a window half-size of the level scale truncated toward zero. When the library
// refuses (a half-size of 0, an image smaller than the window), the point stays
// where it was and the error goes to the report function.
void refine(const cv::Mat& bytes, point_desc& p, library_error_report report, void* report_data) {
  std::vector<cv::Point2f> corner(1, cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)));
  // Beyond any image size the window is refused anyway; the cap keeps the
  // library's window arithmetic within an int.
  const int w =
      p.sigma < static_cast<double>(INT_MAX / 4) ? static_cast<int>(p.sigma) : INT_MAX / 4;
  try {
    cv::cornerSubPix(bytes, corner, cv::Size(w, w), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100,
                                      static_cast<double>(0.01f)));
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw;
    if (report) report(e.code, e.func.c_str(), e.err.c_str(), e.file.c_str(), e.line, report_data);
    return;
  }
  p.x = static_cast<double>(corner[0].x);
  p.y = static_cast<double>(corner[0].y);
}

}  // namespace

#ifndef IP_DETECTOR_WINDOWS_VARIANT

void log_image(const cv::Mat& src, cv::Mat& dst, double sigma, double /*s_ratio*/) {
  laplacian_measure(src, dst, sigma);
}

void harris_image(const cv::Mat& src, cv::Mat& dst, double sigma, double s_ratio) {
  harris_measure(src, dst, sigma * s_ratio, [sigma](cv::Mat& m) { smooth(m, m, sigma); });
}

#else

void log_image(const cv::Mat& src, cv::Mat& dst, double s0, double s_k, int level,
               double /*s_ratio*/) {
  laplacian_measure(src, dst, s0 * std::pow(s_k, level));
}

void harris_image(const cv::Mat& src, cv::Mat& dst, double s0, double s_k, int level,
                  double s_ratio) {
  harris_measure(src, dst, s0 * std::pow(s_k, level) * s_ratio, [s0, s_k, level](cv::Mat& m) {
    smooth(m, m, s0);
    for (int k = 0; k < level; ++k) smooth(m, m, s_k);
  });
}

#endif

std::vector<double> level_scales(double s0, double s_k, int n_levels) {
  std::vector<double> sigmas;
  if (n_levels <= 0) return sigmas;
  sigmas.reserve(static_cast<std::size_t>(n_levels));
  double sigma = s0;
  for (int l = 0; l < n_levels; ++l) {
    sigmas.push_back(sigma);
    sigma = sigma * s_k;
  }
  return sigmas;
}

bool is_local_maxima(const cv::Mat* prev, const cv::Mat* cur, const cv::Mat* next,
                     const point_desc* p) {
  const int col = static_cast<int>(p->x);
  const int row = static_cast<int>(p->y);
  const float here = map_value(cur, row, col);
  return here > map_value(prev, row, col) && here > map_value(next, row, col);
}

int cmp_point_desc_func(const void* a, const void* b, void* userdata) {
  const int u = *static_cast<const int*>(userdata);
  const double va = static_cast<const point_desc*>(a)->value;
  const double vb = static_cast<const point_desc*>(b)->value;
  if (vb > va) return u;
  if (va > vb) return -u;
  return 0;
}

double mySum32F(const cv::Mat& m) {
  std::printf("SUM START");
  double sum = 0;
  const bool floats = m.type() == CV_32FC1;
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c)
      sum += floats ? static_cast<double>(m.at<float>(r, c)) : element_as_double(m, r, c);
  std::puts("SUM END");
  return sum;
}

void ip_detector(const cv::Mat& image, double s0, double s_k, int n_levels, double s_ratio,
                 double threshold1, double threshold2, IP_DETECTORT type,
                 std::vector<cv::Mat>* levels, std::vector<point_desc>& points,
                 library_error_report report, void* report_data, unsigned threads,
                 tbx::MessageLog* progress) {
  if (type != LOG && type != HL)
    throw tbx::Error("badArgument", tbx::format("ip_type must be 0 (LOG) or 1 (HL) (got %d)",
                                                static_cast<int>(type)));
  if (image.empty() || image.type() != CV_32FC1)
    throw tbx::Error("badImage", "the working image must be a non-empty matrix of 32-bit floats");
  points.clear();
  const int L = n_levels > 0 ? n_levels : 0;
  const std::size_t n = static_cast<std::size_t>(L);
  const std::vector<double> sigmas = level_scales(s0, s_k, L);
  if (levels) levels->assign(n, cv::Mat());
  std::vector<cv::Mat> maps(n), bytes(n);
  std::vector<std::vector<point_desc>> found(n);

  // The cascade of level images of the Windows build depends on the level
  // before; it is made first, in order. A blur that fails is raised at its
  // level, after the levels before it, as in a level-by-level run.
  std::size_t tasks = n;
  std::exception_ptr cascade_failure;
  if (kWindowsVariant && levels) {
    for (std::size_t l = 0; l < n; ++l) {
      try {
        if (l == 0)
          smooth(image, (*levels)[0], s0);
        else
          smooth((*levels)[l - 1], (*levels)[l], s_k);
      } catch (...) {
        cascade_failure = std::current_exception();
        tasks = l + 1;
        break;
      }
    }
  }

  // Levels are independent up to scale selection.
  auto level_task = [&](std::size_t i, tbx::MessageLog&) {
    if (cascade_failure && i + 1 == tasks) std::rethrow_exception(cascade_failure);
    const int l = static_cast<int>(i);
    const double sigma = sigmas[i];
    if (!kWindowsVariant && levels) smooth(image, (*levels)[i], sigma);
    maps[i].create(image.size(), image.type());
    bytes[i].create(image.size(), CV_8UC1);
    cv::Mat buf(image.size(), image.type());
    level_response(type, image, buf, sigma, s0, s_k, l, s_ratio);
    apply_threshold(buf, threshold1);
    maximum_map(buf, maps[i]);
    maps[i].convertTo(bytes[i], CV_8U, 1, 0);
    collect_maxima(buf, maps[i], sigma, l, found[i]);
    if (type == HL) {
      // Scale selection in HL mode looks at the thresholded Laplacian.
      level_response(LOG, image, buf, sigma, s0, s_k, l, s_ratio);
      apply_threshold(buf, threshold2);
      maximum_map(buf, maps[i]);
    }
  };
  const std::size_t pixels = image.total();
  tbx::MessageLog unused;
  tbx::run_ordered(tasks, threads != 0 ? threads : tbx::worker_count(tasks, pixels * tasks * 16),
                   unused, level_task);

  std::vector<point_desc> records;
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  records.reserve(total);
  for (auto& f : found) {
    records.insert(records.end(), f.begin(), f.end());
    std::vector<point_desc>().swap(f);
  }
  if (progress)
    progress->print("BEFORE LMAXSCALE WE HAVE %d points\n", static_cast<int>(records.size()));
  else
    std::printf("BEFORE LMAXSCALE WE HAVE %d points\n", static_cast<int>(records.size()));

  // Scale selection: every record is taken from the back once; survivors go to
  // the front, so they end up in detection order.
  std::vector<point_desc> kept;
  while (!records.empty()) {
    point_desc p = records.back();
    records.pop_back();
    const std::size_t l = static_cast<std::size_t>(p.level);
    const cv::Mat* prev = l > 0 ? &maps[l - 1] : nullptr;
    const cv::Mat* next = l + 1 < n ? &maps[l + 1] : nullptr;
    if (!kWindowsVariant && (!prev || !next)) continue;
    if (!is_local_maxima(prev, &maps[l], next, &p)) continue;
    if (!kWindowsVariant) refine(bytes[l], p, report, report_data);
    kept.push_back(p);
  }
  std::reverse(kept.begin(), kept.end());
  if (progress)
    progress->print("AFTER LMAXSCALE WE HAVE %d points\n", static_cast<int>(kept.size()));
  else
    std::printf("AFTER LMAXSCALE WE HAVE %d points\n", static_cast<int>(kept.size()));

  // Largest value first; equal values keep their detection order.
  int descending = 1;
  std::stable_sort(kept.begin(), kept.end(),
                   [&descending](const point_desc& a, const point_desc& b) {
                     return cmp_point_desc_func(&a, &b, &descending) < 0;
                   });
  points = std::move(kept);
}
