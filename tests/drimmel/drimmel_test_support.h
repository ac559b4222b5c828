// Helpers of the interest point tests: capturing the process's standard output
// (where the detector prints its progress lines) and synthetic images.
#ifndef TOOLBOX_TESTS_DRIMMEL_SUPPORT_H
#define TOOLBOX_TESTS_DRIMMEL_SUPPORT_H

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <string>
#include <random>
#include <vector>

namespace drimmel_testing {

// Everything written to file descriptor 1 while it lives (C stdio included).
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    file_ = std::tmpfile();
    if (saved_ >= 0 && file_) dup2(fileno(file_), 1);
  }
  ~StdoutCapture() { finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Stops capturing and returns what was written.
  std::string finish() {
    if (done_) return text_;
    done_ = true;
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
    if (file_) {
      std::rewind(file_);
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
      std::fclose(file_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  bool done_ = false;
  std::string text_;
};

inline std::string progress_lines(int before, int after) {
  return "BEFORE LMAXSCALE WE HAVE " + std::to_string(before) +
         " points\nAFTER LMAXSCALE WE HAVE " + std::to_string(after) + " points\n";
}

struct Blob {
  double row, col, sigma, amplitude;
};

// Column-major rows-by-cols image in 0..1 holding Gaussian blobs (image
// coordinates: row, column).
inline std::vector<double> blob_image(int rows, int cols, const std::vector<Blob>& blobs) {
  std::vector<double> v(static_cast<std::size_t>(rows) * cols, 0.0);
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) {
      double s = 0;
      for (const Blob& b : blobs) {
        const double dr = r - b.row, dc = c - b.col;
        s += b.amplitude * std::exp(-(dr * dr + dc * dc) / (2 * b.sigma * b.sigma));
      }
      v[static_cast<std::size_t>(c) * rows + r] = s;
    }
  return v;
}

// Ten blobs of random places, sizes and heights.
inline std::vector<double> random_blobs(int rows, int cols, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Blob> blobs;
  for (int k = 0; k < 10; ++k)
    blobs.push_back({u(g) * rows, u(g) * cols, 1.5 + 3 * u(g), 0.3 + 0.7 * u(g)});
  return blob_image(rows, cols, blobs);
}

// The working image the command makes of a column-major image: transposed,
// times 255, rounded to nearest with ties to even.
inline cv::Mat working_image(const std::vector<double>& v, int rows, int cols) {
  cv::Mat w(cols, rows, CV_32FC1);
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      w.at<float>(c, r) =
          static_cast<float>(std::lrint(255.0 * v[static_cast<std::size_t>(c) * rows + r]));
  return w;
}

}  // namespace drimmel_testing

#endif
