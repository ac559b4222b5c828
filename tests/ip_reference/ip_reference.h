// A second, independent implementation of the interest point command, written
// straight from its description with the OpenCV C++ calls that stand for the
// C interface calls. The drimmel module is checked against it bit for bit.
#ifndef TOOLBOX_TESTS_IP_REFERENCE_H
#define TOOLBOX_TESTS_IP_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace ipref {

// Builds a multi-scale interest point detector from OpenCV calls, giving tests a stack, points and
// text to compare with. drimmel drives the rest: per level it blurs the image, computes a
// Laplacian or Harris response, thresholds it and records pixels that equal their neighbourhood
// maximum. With all levels stored, it keeps points whose maximum also beats the adjacent levels,
// refines them outside Windows mode and sorts them by strength. The order of arithmetic steps and
// of narrowing to float is part of the result.
enum Kind { LAPLACIAN = 0, DX = 1, DY = 2, DXX = 3, DYY = 4 };

// Row factor (1 x n) and column factor (n x 1) of a Gaussian derivative.
inline void sep_kernel(Kind kind, double sigma, cv::Mat& row, cv::Mat& col) {
  // lrint rounds ties to even in the default mode, so sigma 0.75 gives 2.5, then 2, and n = 6. For
  // sigma 1.5, n is 12 and x runs from -6 to 5; for sigma 2, n is 15 and x runs from -7.5 to 6.5,
  // so an odd length has no sample at x = 0.
  const unsigned n = 3u * static_cast<unsigned>(std::lrint(2 * sigma + 1));
  row.create(1, static_cast<int>(n), CV_32F);
  col.create(static_cast<int>(n), 1, CV_32F);
  const double s2 = sigma * sigma;
  const double s4 = s2 * s2;
  const double c = 1 / (6.283185307179586 * s2);
  const double half = n * 0.5;
  for (unsigned i = 0; i < n; ++i) {
    const double x = i - half;
    const double g = std::exp(-(x * x) / (2 * s2));
    // Only the derivative factor carries c, so the product of row and column holds the
    // normalisation once.
    const double first = c * g * (-x / s2);
    const double second = c * g * (x * x / s4 - 1 / s2);
    float r = 0, k = 0;
    switch (kind) {
      case DX: r = static_cast<float>(first); k = static_cast<float>(g); break;
      case DY: r = static_cast<float>(g); k = static_cast<float>(first); break;
      case DXX: r = static_cast<float>(second); k = static_cast<float>(g); break;
      case DYY: r = static_cast<float>(g); k = static_cast<float>(second); break;
      default: break;
    }
    row.at<float>(0, static_cast<int>(i)) = r;
    col.at<float>(static_cast<int>(i), 0) = k;
  }
}

inline void filter(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel) {
  // filter2D correlates without flipping the kernel, so DX and DY come out with the opposite sign
  // to the true derivative; harris_image uses them only in products where the sign cancels.
  cv::filter2D(src, dst, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
}

inline void gauss_convolution(Kind kind, const cv::Mat& src, cv::Mat& dst, double sigma) {
  cv::Mat row, col, tmp;
  if (kind == DX || kind == DY) {
    sep_kernel(kind, sigma, row, col);
    filter(src, tmp, row);
    filter(tmp, dst, col);
  } else if (kind == LAPLACIAN) {
    cv::Mat row4, col4, tmp2;
    sep_kernel(DXX, sigma, row, col);
    sep_kernel(DYY, sigma, row4, col4);
    filter(src, tmp, row);
    filter(tmp, dst, col);
    filter(src, tmp, row4);
    filter(tmp, tmp2, col4);
    cv::add(dst, tmp2, dst);
  }
}

inline void smooth(const cv::Mat& src, cv::Mat& dst, double sigma) {
  cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
}

inline void log_image(const cv::Mat& src, cv::Mat& dst, double sigma) {
  gauss_convolution(LAPLACIAN, src, dst, sigma);
  // The factor sigma squared makes scales comparable, and the absolute value lets dark and bright
  // blobs share one threshold.
  dst.convertTo(dst, -1, sigma * sigma, 0);
  cv::absdiff(dst, cv::Scalar(0), dst);
}

// Integration smoothing of the second-moment terms: one blur at sigma, or (in
// the Windows build) one at s0 followed by `extra` blurs at s_k.
struct Integration {
  // Variances of successive blurs add up: first 2, each 1.4 and extra 3 act like one blur of about
  // sqrt(4 + 3 * 1.96) = 3.14.
  double first, each;
  int extra;
};

inline void harris_image(const cv::Mat& src, cv::Mat& dst, double sd, const Integration& in) {
  cv::Mat a, b, c;
  gauss_convolution(DX, src, a, sd);
  gauss_convolution(DY, src, b, sd);
  // The mixed product must be taken before a and b are squared in place.
  cv::multiply(a, b, c);
  cv::multiply(a, a, a);
  cv::multiply(b, b, b);
  for (cv::Mat* m : {&a, &b, &c}) {
    smooth(*m, *m, in.first);
    for (int k = 0; k < in.extra; ++k) smooth(*m, *m, in.each);
  }
  a.convertTo(a, -1, sd * sd, 0);
  b.convertTo(b, -1, sd * sd, 0);
  c.convertTo(c, -1, sd * sd, 0);
  // Forms a * b - c * c - 0.06 * (a + b)^2. The sum overwrites a, so the product comes first. With
  // a = 3, b = 2, c = 1 the result is 5 - 1.5 = 3.5.
  cv::multiply(a, b, dst);
  cv::multiply(c, c, c);
  cv::subtract(dst, c, dst);
  cv::add(a, b, a);
  cv::multiply(a, a, a);
  a.convertTo(a, -1, 0.06, 0);
  cv::subtract(dst, a, dst);
}

inline void threshold(cv::Mat& m, double t) {
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      float& v = m.at<float>(y, x);
      // The negated test clears NaN as well as values equal to t.
      if (!(v > t)) v = 0;
    }
}

// x and y index the transposed working image: x is the row and y the column of the caller's image.
struct Point {
  double x, y, sigma;
  int level;
  double value;
};

struct Result {
  std::vector<double> stack;   // M x N x n_levels, column-major
  std::vector<double> points;  // 5 x P, column-major
  std::string out;             // what goes to the process's standard output
  std::string console;         // what goes to the host console
};

inline bool is_local_maxima(const cv::Mat* prev, const cv::Mat& cur, const cv::Mat* next,
                            const Point& p) {
  const int col = static_cast<int>(p.x), row = static_cast<int>(p.y);
  // A side without a neighbour level accepts any response above the lowest float. The comparisons
  // are strict, so equal maps reject the point.
  const float lowest = -3.4028235e38f;
  const float vp = prev ? prev->at<float>(row, col) : lowest;
  const float vc = cur.at<float>(row, col);
  const float vn = next ? next->at<float>(row, col) : lowest;
  return vc > vp && vc > vn;
}

// The whole command on an M x N column-major image. `windows` selects the
// detector of the Windows build: cascaded level images, scales from pow,
// end levels kept in scale selection, no refinement.
inline Result drimmel(const std::vector<double>& image, int M, int N, double s0, double s_k,
                      int n_levels, double s_ratio, double t1, double t2, int type,
                      bool windows = false) {
  Result res;
  cv::Mat work(N, M, CV_32F);
  for (int c = 0; c < N; ++c)
    for (int r = 0; r < M; ++r)
      work.at<float>(c, r) = static_cast<float>(std::lrint(255 * image[r + static_cast<std::size_t>(c) * M]));

  std::vector<cv::Mat> levels, maxima, bytes;
  std::vector<Point> list;
  cv::Mat buf;
  double sigma = s0;
  for (int l = 0; l < n_levels; ++l) {
    // These are fresh for each level because push_back copies only the Mat header; one reused
    // buffer would make all stored levels show the last one.
    cv::Mat L, Mx, B;
    if (!windows)
      smooth(work, L, sigma);
    else if (l == 0)
      smooth(work, L, s0);
    else
      smooth(levels[l - 1], L, s_k);
    // Repeated multiplication and pow can differ in the last bit, so each mode keeps its own form.
    const double scale = windows ? s0 * std::pow(s_k, l) : sigma;
    if (type == 0)
      log_image(work, buf, scale);
    else if (!windows)
      harris_image(work, buf, sigma * s_ratio, {sigma, 0, 0});
    else
      harris_image(work, buf, s0 * std::pow(s_k, l) * s_ratio, {s0, s_k, l});
    threshold(buf, t1);
    // Three passes of the default 3x3 element give the maximum over 7x7 pixels; tied pixels all
    // become candidates.
    cv::dilate(buf, Mx, cv::Mat(), cv::Point(-1, -1), 3);
    // Taken before type 1 replaces Mx: refinement works on the detecting response, rounded and
    // clamped to 0..255, while scale selection uses the Laplacian.
    Mx.convertTo(B, CV_8U, 1, 0);
    for (int y = 0; y < buf.rows; ++y)
      for (int x = 0; x < buf.cols; ++x) {
        const float v = buf.at<float>(y, x);
        if (v != 0 && v == Mx.at<float>(y, x)) list.push_back({double(x), double(y), sigma, l, double(v)});
      }
    if (type == 1) {
      log_image(work, buf, scale);
      threshold(buf, t2);
      cv::dilate(buf, Mx, cv::Mat(), cv::Point(-1, -1), 3);
    }
    levels.push_back(L);
    maxima.push_back(Mx);
    bytes.push_back(B);
    sigma = sigma * s_k;
  }

  char line[256];
  std::snprintf(line, sizeof line, "BEFORE LMAXSCALE WE HAVE %d points\n", static_cast<int>(list.size()));
  res.out += line;

  std::vector<Point> kept;  // built from the back, reversed at the end
  // Walking backwards also fixes the order of the refinement errors in res.console.
  for (std::size_t k = list.size(); k-- > 0;) {
    Point p = list[k];
    const int l = p.level;
    if (windows) {
      if (is_local_maxima(l > 0 ? &maxima[l - 1] : nullptr, maxima[l],
                          l + 1 < n_levels ? &maxima[l + 1] : nullptr, p))
        kept.push_back(p);
      continue;
    }
    if (l == 0 || l == n_levels - 1) continue;
    if (!is_local_maxima(&maxima[l - 1], maxima[l], &maxima[l + 1], p)) continue;
    // A sigma of 0.84 truncates to a window of 0, which cornerSubPix rejects by throwing; the
    // point is then kept at its whole-pixel position.
    const int w = static_cast<int>(p.sigma);
    std::vector<cv::Point2f> pt{cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y))};
    try {
      cv::cornerSubPix(bytes[l], pt, cv::Size(w, w), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100,
                                        static_cast<double>(0.01f)));
      p.x = pt[0].x;
      p.y = pt[0].y;
    } catch (const cv::Exception& e) {
      std::vector<char> msg(e.func.size() + e.err.size() + e.file.size() + 64);
      std::snprintf(msg.data(), msg.size(), "ERROR AT %s err msg %s file %s line %d\n", e.func.c_str(),
                    e.err.c_str(), e.file.c_str(), e.line);
      res.console += msg.data();
    }
    kept.push_back(p);
  }
  std::reverse(kept.begin(), kept.end());
  std::snprintf(line, sizeof line, "AFTER LMAXSCALE WE HAVE %d points\n", static_cast<int>(kept.size()));
  res.out += line;
  // Equal responses keep their detection order. No NaN can upset the comparison, since threshold
  // has cleared them.
  std::stable_sort(kept.begin(), kept.end(), [](const Point& a, const Point& b) { return a.value > b.value; });

  const std::size_t plane = static_cast<std::size_t>(M) * N;
  res.stack.resize(plane * static_cast<std::size_t>(n_levels));
  for (int l = 0; l < n_levels; ++l)
    for (int c = 0; c < N; ++c)
      for (int r = 0; r < M; ++r)
        res.stack[l * plane + static_cast<std::size_t>(c) * M + r] = levels[l].at<float>(c, r) / 255.0;
  for (const Point& p : kept) {
    res.points.push_back(p.y + 1);
    res.points.push_back(p.x + 1);
    res.points.push_back(p.sigma);
    res.points.push_back(p.level + 1);
    res.points.push_back(p.value);
  }
  return res;
}

}  // namespace ipref

#endif
