// Interest points of a 512-by-512 image over 8 levels: through the test host,
// and the detector alone on one thread against all cores (every step of a
// level is split into bands of rows computed in parallel).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "ip_detector.h"
#include "mex_host.h"
#include "test_support.h"

namespace {

// The detector prints two lines per call on the standard output; keep them
// out of the benchmark's report.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// Column-major image in 0..1 of random Gaussian blobs on a gentle ramp.
std::vector<double> scene(int rows, int cols) {
  std::mt19937 g(42);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> v(static_cast<std::size_t>(rows) * cols);
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) v[static_cast<std::size_t>(c) * rows + r] = 0.2 * r / rows;
  for (int k = 0; k < 60; ++k) {
    const double br = u(g) * rows, bc = u(g) * cols, s = 2 + 10 * u(g), a = 0.2 + 0.6 * u(g);
    for (int c = 0; c < cols; ++c)
      for (int r = 0; r < rows; ++r) {
        const double d2 = (r - br) * (r - br) + (c - bc) * (c - bc);
        if (d2 < 16 * s * s)
          v[static_cast<std::size_t>(c) * rows + r] += a * std::exp(-d2 / (2 * s * s));
      }
  }
  return v;
}

void BM_DrimmelCommand(benchmark::State& state) {
  mexhost::Module drimmel(mexhost::module_path("drimmel"));
  const int side = static_cast<int>(state.range(0));
  const double type = static_cast<double>(state.range(1));
  mexhost::Array img = mexhost::make_double(side, side, scene(side, side));
  std::vector<mexhost::Array> opts =
      testing_support::scalars({2, 1.4, 8, 0.7, type == 1 ? 1000.0 : 10.0, 10, type});
  std::vector<const mxArray*> in{img.get()};
  for (const auto& a : opts) in.push_back(a.get());
  QuietStdout quiet;
  for (auto _ : state) {
    mexhost::CallResult r = drimmel.call(2, in);
    if (r.failed) {
      state.SkipWithError(r.error_text.c_str());
      break;
    }
    benchmark::DoNotOptimize(r.outputs);
  }
}
BENCHMARK(BM_DrimmelCommand)
    ->ArgNames({"side", "HL"})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Unit(benchmark::kMillisecond);

// threads: 1 = sequential, 0 = as many as are worth it.
void BM_DrimmelDetector(benchmark::State& state) {
  const int side = 512;
  const std::vector<double> v = scene(side, side);
  cv::Mat work(side, side, CV_32FC1);
  for (int c = 0; c < side; ++c)
    for (int r = 0; r < side; ++r)
      work.at<float>(c, r) =
          static_cast<float>(std::lrint(255 * v[static_cast<std::size_t>(c) * side + r]));
  const IP_DETECTORT type = state.range(0) ? HL : LOG;
  const unsigned threads = static_cast<unsigned>(state.range(1));
  QuietStdout quiet;
  for (auto _ : state) {
    std::vector<cv::Mat> levels;
    std::vector<point_desc> points;
    ip_detector(work, 2, 1.4, 8, 0.7, type == HL ? 1000 : 10, 10, type, &levels, points, nullptr,
                nullptr, threads);
    benchmark::DoNotOptimize(points.data());
  }
}
BENCHMARK(BM_DrimmelDetector)
    ->ArgNames({"HL", "threads"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
