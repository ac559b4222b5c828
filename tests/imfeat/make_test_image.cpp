// Writes a test photograph for the imfeat tests: Gaussian blobs on a gradient
// with some noise, so that every command finds windows, regions and points.
//   make_test_image PATH ROWS COLS [CHANNELS 1|3] [DEPTH 8|16] [SEED]
// The format follows the file name's extension (OpenCV imwrite).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_test_image PATH ROWS COLS [CHANNELS] [DEPTH] [SEED]\n");
    return 2;
  }
  const int rows = std::atoi(argv[2]), cols = std::atoi(argv[3]);
  const int channels = argc > 4 ? std::atoi(argv[4]) : 1;
  const int depth = argc > 5 ? std::atoi(argv[5]) : 8;
  const unsigned seed = argc > 6 ? static_cast<unsigned>(std::atoi(argv[6])) : 1u;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const double full = depth == 16 ? 65535.0 : 255.0;
  cv::Mat img(rows, cols, CV_MAKETYPE(depth == 16 ? CV_16U : CV_8U, channels));
  struct Blob { double r, c, s, a; };
  std::vector<Blob> blobs;
  for (int b = 0; b < 12; ++b)
    blobs.push_back({u(gen) * rows, u(gen) * cols, 2 + u(gen) * 8, 0.3 + 0.6 * u(gen)});
  for (int ch = 0; ch < channels; ++ch) {
    const double tilt = 0.2 * u(gen);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        double v = tilt * c / cols;
        for (const Blob& b : blobs)
          v += b.a * std::exp(-((r - b.r) * (r - b.r) + (c - b.c) * (c - b.c)) / (2 * b.s * b.s)) *
               (ch == 0 ? 1.0 : 0.5 + 0.5 * std::cos(ch + b.a));
        v += 0.05 * u(gen);
        const double q = std::min(full, std::max(0.0, std::round(v * 0.8 * full)));
        if (depth == 16)
          img.ptr<cv::uint16_t>(r)[c * channels + ch] = static_cast<cv::uint16_t>(q);
        else
          img.ptr<uchar>(r)[c * channels + ch] = static_cast<uchar>(q);
      }
  }
  if (!cv::imwrite(argv[1], img)) {
    std::fprintf(stderr, "make_test_image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
