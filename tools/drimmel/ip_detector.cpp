// Scale-space interest point detector.
#include "ip_detector.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cancel.h"
#include "kernels.h"
#include "parallel.h"
#include "row_bands.h"
#include "toolbox_error.h"

namespace {

#ifdef IP_DETECTOR_WINDOWS_VARIANT
constexpr bool kWindowsVariant = true;
#else
constexpr bool kWindowsVariant = false;
#endif

void smooth(const cv::Mat& src, cv::Mat& dst, double sigma, RowBands* bands, cv::Mat& tmp) {
  gaussian_smooth(src, dst, sigma, bands, tmp);
}

// An element keeps its value only if it is greater than the threshold (the
// float compared with the double); everything else, NaN included, becomes 0.
void apply_threshold(cv::Mat& buf, double threshold, int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    float* p = buf.ptr<float>(y);
    int x = 0;
#if defined(__SSE2__)
    // Four at a time: each widened and compared as one element, then kept
    // bit for bit or cleared.
    const __m128d t = _mm_set1_pd(threshold);
    for (; x + 4 <= buf.cols; x += 4) {
      const __m128 f = _mm_loadu_ps(p + x);
      const __m128d lo = _mm_cmpgt_pd(_mm_cvtps_pd(f), t);
      const __m128d hi = _mm_cmpgt_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), t);
      const __m128 keep =
          _mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
      _mm_storeu_ps(p + x, _mm_and_ps(f, keep));
    }
#endif
    for (; x < buf.cols; ++x)
      if (!(static_cast<double>(p[x]) > threshold)) p[x] = 0.0f;
  }
}

// For every pixel the maximum over the 7-by-7 window centred on it, clipped to
// the image: three dilations with the default 3-by-3 element. A band reads the
// rows around it from the whole buffer.
void maximum_map(const cv::Mat& buf, cv::Mat& map, RowBands* bands) {
  map.create(buf.size(), buf.type());
  for_row_bands(bands, buf.rows, [&](int y0, int y1) {
    cv::Mat out = map.rowRange(y0, y1);
    cv::dilate(buf.rowRange(y0, y1), out, cv::Mat(), cv::Point(-1, -1), 3);
  });
}

// Records every nonzero element that equals the maximum of its window, in
// row-major order of the image, rows y0 .. y1-1.
void collect_maxima(const cv::Mat& buf, const cv::Mat& map, double sigma, int level, int y0,
                    int y1, std::vector<point_desc>& out) {
  for (int y = y0; y < y1; ++y) {
    const float* b = buf.ptr<float>(y);
    const float* m = map.ptr<float>(y);
    auto record = [&](int x) {
      if (b[x] != 0 && b[x] == m[x])
        out.push_back({static_cast<double>(x), static_cast<double>(y), sigma, level,
                       static_cast<double>(b[x])});
    };
    int x = 0;
#if defined(__SSE2__)
    // Groups of four with no element passing both tests are passed over.
    const __m128 zero = _mm_setzero_ps();
    for (; x + 4 <= buf.cols; x += 4) {
      const __m128 f = _mm_loadu_ps(b + x);
      const __m128 hit = _mm_and_ps(_mm_cmpneq_ps(f, zero), _mm_cmpeq_ps(f, _mm_loadu_ps(m + x)));
      if (_mm_movemask_ps(hit) == 0) continue;
      for (int k = x; k < x + 4; ++k) record(k);
    }
#endif
    for (; x < buf.cols; ++x) record(x);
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

// Images of the working image's size that a detection reuses from level to
// level.
struct Workspace {
  FilterScratch filters;
  cv::Mat A, B, C, tmp;
};

// The Harris response of rows of the integrated moments A, B, C (changed in
// place): D = s^2 A * s^2 B - (s^2 C)^2 - 0.06 (s^2 A + s^2 B)^2, s^2 = scale.
void harris_rows(cv::Mat& A, cv::Mat& B, cv::Mat& C, cv::Mat& D, double scale) {
  A.convertTo(A, -1, scale, 0);
  B.convertTo(B, -1, scale, 0);
  C.convertTo(C, -1, scale, 0);
  cv::multiply(A, B, D);
  cv::multiply(C, C, C);
  cv::subtract(D, C, D);
  cv::add(A, B, A);
  cv::multiply(A, A, A);
  A.convertTo(A, -1, 0.06, 0);
  cv::subtract(D, A, D);
}

// The Harris measure of the scale-adapted second-moment matrix;
// `integrate(m, tmp)` smooths one of its three entries in place.
template <class Integrate>
void harris_measure(const cv::Mat& src, cv::Mat& dst, double sigma_d, Integrate integrate,
                    RowBands* bands, Workspace& w) {
  fast_gauss_convolution(KERNEL_DX, src, w.A, sigma_d, bands, &w.filters);
  fast_gauss_convolution(KERNEL_DY, src, w.B, sigma_d, bands, &w.filters);
  w.C.create(src.size(), src.type());
  // Every step below is element by element, so a band of rows takes all of
  // them in turn and gets what the whole images would.
  for_row_bands(bands, src.rows, [&](int y0, int y1) {
    cv::Mat A = w.A.rowRange(y0, y1), B = w.B.rowRange(y0, y1), C = w.C.rowRange(y0, y1);
    cv::multiply(A, B, C);
    cv::multiply(A, A, A);
    cv::multiply(B, B, B);
  });
  integrate(w.A, w.tmp);
  integrate(w.B, w.tmp);
  integrate(w.C, w.tmp);
  dst.create(src.size(), src.type());
  const double scale = sigma_d * sigma_d;
  for_row_bands(bands, src.rows, [&](int y0, int y1) {
    cv::Mat A = w.A.rowRange(y0, y1), B = w.B.rowRange(y0, y1), C = w.C.rowRange(y0, y1);
    cv::Mat D = dst.rowRange(y0, y1);
    harris_rows(A, B, C, D, scale);
  });
}

void laplacian_measure(const cv::Mat& src, cv::Mat& dst, double sigma, RowBands* bands,
                       Workspace& w) {
  fast_gauss_convolution(KERNEL_LAPLACIAN, src, dst, sigma, bands, &w.filters);
  for_row_bands(bands, src.rows, [&](int y0, int y1) {
    cv::Mat D = dst.rowRange(y0, y1);
    D.convertTo(D, -1, sigma * sigma, 0);
    cv::absdiff(D, cv::Scalar::all(0), D);
  });
}

// The response of one level, by the detector's kind.
void level_response(IP_DETECTORT type, const cv::Mat& src, cv::Mat& dst, double sigma, double s0,
                    double s_k, int level, double s_ratio, RowBands* bands, Workspace& w) {
#ifndef IP_DETECTOR_WINDOWS_VARIANT
  (void)s0;
  (void)s_k;
  (void)level;
  if (type == HL)
    harris_measure(
        src, dst, sigma * s_ratio,
        [sigma, bands](cv::Mat& m, cv::Mat& tmp) { smooth(m, m, sigma, bands, tmp); }, bands, w);
  else
    laplacian_measure(src, dst, sigma, bands, w);
#else
  (void)sigma;
  if (type == HL)
    harris_measure(
        src, dst, s0 * std::pow(s_k, level) * s_ratio,
        [s0, s_k, level, bands](cv::Mat& m, cv::Mat& tmp) {
          smooth(m, m, s0, bands, tmp);
          for (int k = 0; k < level; ++k) smooth(m, m, s_k, bands, tmp);
        },
        bands, w);
  else
    laplacian_measure(src, dst, s0 * std::pow(s_k, level), bands, w);
#endif
}

// Sub-pixel refinement of one point on the 8-bit maximum map of its level, with
// a window half-size of the level scale truncated toward zero. When the library
// refuses (a half-size of 0, an image smaller than the window), the point stays
// where it was, the refusal is kept in `refusal` and the result is false; out
// of memory is thrown.
bool refine(const cv::Mat& bytes, point_desc& p, cv::Exception& refusal) {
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
    refusal = e;
    return false;
  }
  p.x = static_cast<double>(corner[0].x);
  p.y = static_cast<double>(corner[0].y);
  return true;
}

// One level computed in a few steps over bands of rows, each step doing all
// the work that needs no rows of other bands: (1) every pass along the rows
// of the image, (2) every pass down the columns, the element-wise products and
// the Laplacian's sum, scaling and threshold, with the Harris terms' smoothing
// along the rows, (3) that smoothing down the columns and the Harris measure
// and threshold, (4) the maximum maps, the 8-bit map and the records. Each
// library call is the one of the step-by-step computation, on the band's
// rows, so the results are the same; usable when every filter of the level
// can be split into bands.
struct FusedLevel {
  bool hl;
  double sigma;
  GaussianPasses smoothing;
  cv::Mat dx_row, dx_col, dy_row, dy_col, xx_row, xx_col, yy_row, yy_col;
  double sigma_d;
};

bool prepare_fused(const cv::Mat& image, IP_DETECTORT type, double sigma, double s_ratio,
                   FusedLevel& f) {
  if (kWindowsVariant) return false;
  f.hl = type == HL;
  f.sigma = sigma;
  f.smoothing = gaussian_passes(image, sigma);
  if (!f.smoothing.separable) return false;
  create_sep_gaussian_kernel(KERNEL_DXX, sigma, f.xx_row, f.xx_col);
  create_sep_gaussian_kernel(KERNEL_DYY, sigma, f.yy_row, f.yy_col);
  bool ok = filters_in_bands(f.xx_row) && filters_in_bands(f.xx_col) &&
            filters_in_bands(f.yy_row) && filters_in_bands(f.yy_col);
  if (f.hl) {
    f.sigma_d = sigma * s_ratio;
    create_sep_gaussian_kernel(KERNEL_DX, f.sigma_d, f.dx_row, f.dx_col);
    create_sep_gaussian_kernel(KERNEL_DY, f.sigma_d, f.dy_row, f.dy_col);
    ok = ok && filters_in_bands(f.dx_row) && filters_in_bands(f.dx_col) &&
         filters_in_bands(f.dy_row) && filters_in_bands(f.dy_col);
  }
  return ok;
}

struct FusedBuffers {
  cv::Mat level_rows, dx_rows, dy_rows, xx_rows, yy_rows, yy, A, B, C, tA, tB, tC, lap, first_map;
};

void fused_level(const FusedLevel& f, const cv::Mat& image, cv::Mat* level_image,
                 double threshold1, double threshold2, int level, RowBands& bands,
                 FusedBuffers& b, cv::Mat& buf, cv::Mat& map, cv::Mat& bytes,
                 std::vector<point_desc>& records) {
  const cv::Size size = image.size();
  const int type = image.type();
  auto make = [&](cv::Mat& m) { m.create(size, type); };
  for (cv::Mat* m : {&b.xx_rows, &b.yy_rows, &b.yy, &b.lap}) make(*m);
  if (level_image) {
    make(b.level_rows);
    make(*level_image);
  }
  if (f.hl)
    for (cv::Mat* m : {&b.dx_rows, &b.dy_rows, &b.A, &b.B, &b.C, &b.tA, &b.tB, &b.tC, &buf,
                       &b.first_map})
      make(*m);
  make(map);
  bytes.create(size, CV_8UC1);
  const double lap_scale = f.sigma * f.sigma;
  // In LOG mode the Laplacian is the response (threshold 1) and its map is
  // the one kept; in HL mode it is thresholded with threshold 2 for scale
  // selection.
  cv::Mat& response = f.hl ? buf : b.lap;
  cv::Mat& response_map = f.hl ? b.first_map : map;

  bands.run(image.rows, [&](int y0, int y1) {
    if (level_image) gaussian_rows(f.smoothing, image, b.level_rows, y0, y1);
    if (f.hl) {
      filter_band(image, b.dx_rows, f.dx_row, y0, y1);
      filter_band(image, b.dy_rows, f.dy_row, y0, y1);
    }
    filter_band(image, b.xx_rows, f.xx_row, y0, y1);
    filter_band(image, b.yy_rows, f.yy_row, y0, y1);
  });
  bands.run(image.rows, [&](int y0, int y1) {
    if (level_image) gaussian_columns(f.smoothing, b.level_rows, *level_image, y0, y1);
    filter_band(b.xx_rows, b.lap, f.xx_col, y0, y1);
    filter_band(b.yy_rows, b.yy, f.yy_col, y0, y1);
    cv::Mat L = b.lap.rowRange(y0, y1);
    cv::add(L, b.yy.rowRange(y0, y1), L);
    L.convertTo(L, -1, lap_scale, 0);
    cv::absdiff(L, cv::Scalar::all(0), L);
    apply_threshold(b.lap, f.hl ? threshold2 : threshold1, y0, y1);
    if (f.hl) {
      filter_band(b.dx_rows, b.A, f.dx_col, y0, y1);
      filter_band(b.dy_rows, b.B, f.dy_col, y0, y1);
      cv::Mat A = b.A.rowRange(y0, y1), B = b.B.rowRange(y0, y1), C = b.C.rowRange(y0, y1);
      cv::multiply(A, B, C);
      cv::multiply(A, A, A);
      cv::multiply(B, B, B);
      gaussian_rows(f.smoothing, b.A, b.tA, y0, y1);
      gaussian_rows(f.smoothing, b.B, b.tB, y0, y1);
      gaussian_rows(f.smoothing, b.C, b.tC, y0, y1);
    }
  });
  if (f.hl) {
    const double scale = f.sigma_d * f.sigma_d;
    bands.run(image.rows, [&](int y0, int y1) {
      gaussian_columns(f.smoothing, b.tA, b.A, y0, y1);
      gaussian_columns(f.smoothing, b.tB, b.B, y0, y1);
      gaussian_columns(f.smoothing, b.tC, b.C, y0, y1);
      cv::Mat A = b.A.rowRange(y0, y1), B = b.B.rowRange(y0, y1), C = b.C.rowRange(y0, y1);
      cv::Mat D = buf.rowRange(y0, y1);
      harris_rows(A, B, C, D, scale);
      apply_threshold(buf, threshold1, y0, y1);
    });
  }
  std::mutex found_mutex;
  std::vector<std::pair<int, std::vector<point_desc>>> found;
  bands.run(image.rows, [&](int y0, int y1) {
    cv::Mat m = response_map.rowRange(y0, y1);
    cv::dilate(response.rowRange(y0, y1), m, cv::Mat(), cv::Point(-1, -1), 3);
    cv::Mat out = bytes.rowRange(y0, y1);
    m.convertTo(out, CV_8U, 1, 0);
    std::vector<point_desc> part;
    collect_maxima(response, response_map, f.sigma, level, y0, y1, part);
    if (f.hl) {
      cv::Mat lm = map.rowRange(y0, y1);
      cv::dilate(b.lap.rowRange(y0, y1), lm, cv::Mat(), cv::Point(-1, -1), 3);
    }
    std::lock_guard<std::mutex> lock(found_mutex);
    found.emplace_back(y0, std::move(part));
  });
  std::sort(found.begin(), found.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& part : found)
    records.insert(records.end(), part.second.begin(), part.second.end());
}

}  // namespace

#ifndef IP_DETECTOR_WINDOWS_VARIANT

void log_image(const cv::Mat& src, cv::Mat& dst, double sigma, double s_ratio) {
  Workspace w;
  level_response(LOG, src, dst, sigma, 0, 0, 0, s_ratio, nullptr, w);
}

void harris_image(const cv::Mat& src, cv::Mat& dst, double sigma, double s_ratio) {
  Workspace w;
  level_response(HL, src, dst, sigma, 0, 0, 0, s_ratio, nullptr, w);
}

#else

void log_image(const cv::Mat& src, cv::Mat& dst, double s0, double s_k, int level,
               double s_ratio) {
  Workspace w;
  level_response(LOG, src, dst, 0, s0, s_k, level, s_ratio, nullptr, w);
}

void harris_image(const cv::Mat& src, cv::Mat& dst, double s0, double s_k, int level,
                  double s_ratio) {
  Workspace w;
  level_response(HL, src, dst, 0, s0, s_k, level, s_ratio, nullptr, w);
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
  const std::size_t pixels = image.total();
  const std::size_t n = static_cast<std::size_t>(n_levels > 0 ? n_levels : 0);
  // What the caller sees when the thread count is refused, as before the pool.
  points.clear();
  if (levels) levels->assign(n, cv::Mat());
  RowBands bands(threads != 0 ? threads
                              : tbx::worker_count(static_cast<std::size_t>(image.rows),
                                                  pixels * n));
  ip_detector(image, s0, s_k, n_levels, s_ratio, threshold1, threshold2, type, levels, points,
              report, report_data, bands, progress);
}

void ip_detector(const cv::Mat& image, double s0, double s_k, int n_levels, double s_ratio,
                 double threshold1, double threshold2, IP_DETECTORT type,
                 std::vector<cv::Mat>* levels, std::vector<point_desc>& points,
                 library_error_report report, void* report_data, RowBands& bands,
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
  std::vector<point_desc> records;

  // Levels one after another, each step of a level split into bands of rows
  // on the threads of `bands`: a band's result is the same whatever the
  // split, and the first failure is that of a sequential run.
  Workspace w;
  FusedBuffers fused_buffers;
  cv::Mat buf;
  std::mutex found_mutex;
  std::vector<std::pair<int, std::vector<point_desc>>> found;
  for (std::size_t i = 0; i < n; ++i) {
    tbx::check_cancel();  // a level is a unit of work; its steps check again per band
    const int l = static_cast<int>(i);
    const double sigma = sigmas[i];
    FusedLevel fused;
    if (prepare_fused(image, type, sigma, s_ratio, fused)) {
      fused_level(fused, image, levels ? &(*levels)[i] : nullptr, threshold1, threshold2, l,
                  bands, fused_buffers, buf, maps[i], bytes[i], records);
      continue;
    }
    if (levels) {
      if (!kWindowsVariant)
        smooth(image, (*levels)[i], sigma, &bands, w.tmp);
      else if (i == 0)
        smooth(image, (*levels)[0], s0, &bands, w.tmp);
      else  // the Windows build's cascade: each level blurs the one before
        smooth((*levels)[i - 1], (*levels)[i], s_k, &bands, w.tmp);
    }
    level_response(type, image, buf, sigma, s0, s_k, l, s_ratio, &bands, w);
    bands.run(buf.rows, [&](int y0, int y1) { apply_threshold(buf, threshold1, y0, y1); });
    maximum_map(buf, maps[i], &bands);
    bytes[i].create(image.size(), CV_8UC1);
    found.clear();
    bands.run(buf.rows, [&](int y0, int y1) {
      cv::Mat b = bytes[i].rowRange(y0, y1);
      maps[i].rowRange(y0, y1).convertTo(b, CV_8U, 1, 0);
      std::vector<point_desc> part;
      collect_maxima(buf, maps[i], sigma, l, y0, y1, part);
      std::lock_guard<std::mutex> lock(found_mutex);
      found.emplace_back(y0, std::move(part));
    });
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& part : found) records.insert(records.end(), part.second.begin(), part.second.end());
    if (type == HL) {
      // Scale selection in HL mode looks at the thresholded Laplacian.
      level_response(LOG, image, buf, sigma, s0, s_k, l, s_ratio, &bands, w);
      bands.run(buf.rows, [&](int y0, int y1) { apply_threshold(buf, threshold2, y0, y1); });
      maximum_map(buf, maps[i], &bands);
    }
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
    kept.push_back(p);
  }
  if (!kWindowsVariant) {
    // The survivors are refined independently, on the threads; the refusals
    // are then reported, and a failure raised, in the order of a one-by-one
    // run (the order the records were taken in).
    const std::size_t count = kept.size();
    std::vector<char> refused(count, 0);
    std::vector<cv::Exception> refusals(count);
    std::vector<std::exception_ptr> failures(count);
    bands.run(static_cast<int>(count), [&](int a, int b) {
      const tbx::CancelPoint stop_here;
      for (int k = a; k < b; ++k) {
        const std::size_t q = static_cast<std::size_t>(k);
        stop_here();
        try {
          refused[q] = !refine(bytes[static_cast<std::size_t>(kept[q].level)], kept[q], refusals[q]);
        } catch (...) {
          failures[q] = std::current_exception();
        }
      }
    });
    for (std::size_t q = 0; q < count; ++q) {
      if (failures[q]) std::rethrow_exception(failures[q]);
      const cv::Exception& e = refusals[q];
      if (refused[q] && report)
        report(e.code, e.func.c_str(), e.err.c_str(), e.file.c_str(), e.line, report_data);
    }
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
