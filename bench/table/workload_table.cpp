// `make bench`: the toolbox's reference workloads through the test host, each
// on one thread and on all of them (IMFEAT_NUM_THREADS), as one short table,
// with the cost of a plain atan2 + sqrt loop per pixel measured in the same
// run: the floor that exact descriptors cannot beat, since each interior pixel
// of a patch needs one of each.
//
// Times are the best of several calls (the machine may be shared); one call
// before them loads the module and warms the caches. The calls on one thread
// and on all of them take turns, so that a speed-up compares times taken
// under the same load: on a shared machine the speed of a core drifts by tens
// of per cent within a minute.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mex_host.h"
#include "test_support.h"
#include "threads.h"

namespace {

using Clock = std::chrono::steady_clock;

// The commands of one workload print progress lines on the standard output;
// they go to /dev/null while it runs, the table does not.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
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

struct Inputs {
  std::vector<mexhost::Array> owned;
  std::vector<const mxArray*> in;
  void add(mexhost::Array a) {
    in.push_back(a.get());
    owned.push_back(std::move(a));
  }
  void scalars(std::initializer_list<double> v) {
    for (mexhost::Array& a : testing_support::scalars(v)) add(std::move(a));
  }
};

struct Workload {
  std::string name;
  std::string module;
  int nlhs;
  Inputs inputs;
  // Evaluations of one call from its result (0: none to count).
  std::function<double(const mexhost::CallResult&)> evaluations;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One call on `threads` threads (IMFEAT_NUM_THREADS); its time.
double timed_call(mexhost::Module& m, const Workload& w, const std::string& threads,
                  mexhost::CallResult& last) {
  setenv(tbx::kThreadsVariable, threads.c_str(), 1);
  const Clock::time_point t0 = Clock::now();
  last = m.call(w.nlhs, w.inputs.in);
  return seconds_since(t0);
}

// Best times of a call on each thread count, the counts taking turns call by
// call: at least 3 rounds and about 2 seconds per count, at most 20 rounds.
// After a failed call the times are those so far and `last` says why.
std::vector<double> best_times(mexhost::Module& m, const Workload& w,
                               const std::vector<std::string>& threads,
                               mexhost::CallResult& last) {
  std::vector<double> best(threads.size(), 1e300);
  double spent = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {  // load and warm up
    timed_call(m, w, threads[i], last);
    if (last.failed) return best;
  }
  for (int k = 0; k < 3 || (spent < 2.0 * static_cast<double>(threads.size()) && k < 20); ++k)
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const double t = timed_call(m, w, threads[i], last);
      if (last.failed) return best;
      best[i] = std::min(best[i], t);
      spent += t;
    }
  return best;
}

// sum of atan2(dy, dx) + sqrt(dx^2 + dy^2) over n pixel gradients, on one
// thread and on `threads` threads, the two taking turns; best ns per pixel of
// each.
std::pair<double, double> floor_ns(std::size_t n, unsigned threads) {
  const std::size_t block = 1 << 16;
  std::vector<double> dx = testing_support::random_values(block, 1),
                      dy = testing_support::random_values(block, 2);
  for (std::size_t k = 0; k < block; ++k) dx[k] -= 0.5, dy[k] -= 0.5;
  std::vector<double> sums(threads);
  auto run = [&](unsigned count) {
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < count; ++t)
      pool.emplace_back([&, t] {
        double s = 0;
        for (std::size_t i = t; i < n; i += count) {
          const double x = dx[i % block], y = dy[i % block];
          s += std::atan2(y, x) + std::sqrt(x * x + y * y);
        }
        sums[t] = s;
      });
    for (std::thread& th : pool) th.join();
    return seconds_since(t0);
  };
  double one = 1e300, all = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    one = std::min(one, run(1));
    all = std::min(all, run(threads));
  }
  volatile double keep = 0;
  for (double s : sums) keep = keep + s;
  return {one * 1e9 / static_cast<double>(n), all * 1e9 / static_cast<double>(n)};
}

std::string human(double v) {
  char buf[32];
  if (v >= 1e6)
    std::snprintf(buf, sizeof buf, "%.1f M", v / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // Outputs a command fills entirely itself are left unfilled by the hosts
  // (MATLAB and Octave); the test host fills them with a pattern that shows a
  // forgotten element, a pass over the output that no real host makes.
  setenv("MEXHOST_UNINIT", "raw", 0);
  // An argument keeps only the workloads whose name contains it; --once
  // (before it) makes one call of each (--once=N: N calls, the best time
  // printed), on one thread unless
  // IMFEAT_NUM_THREADS says otherwise, and prints no table: for counting
  // instructions under valgrind --tool=callgrind, or for a profiler.
  int arg = 1;
  const std::string first = argc > arg ? argv[arg] : "";
  const bool once = first.rfind("--once", 0) == 0;
  const int repeat = first.rfind("--once=", 0) == 0 ? std::max(1, std::atoi(first.c_str() + 7)) : 1;
  if (once) ++arg;
  const std::string only = argc > arg ? argv[arg] : "";
  cv::Mat g = cv::imread(std::string(TOOLBOX_DEMO_DATA) + "/camera.png", cv::IMREAD_GRAYSCALE);
  if (g.empty() || g.rows != 512 || g.cols != 512) {
    std::fprintf(stderr, "bench: cannot read %s/camera.png as a 512x512 grey image\n",
                 TOOLBOX_DEMO_DATA);
    return 1;
  }
  const std::size_t side = 512;
  std::vector<double> I(side * side);
  std::vector<std::uint8_t> levels16(side * side);
  for (std::size_t c = 0; c < side; ++c)
    for (std::size_t r = 0; r < side; ++r) {
      const std::uint8_t v = g.at<std::uint8_t>(static_cast<int>(r), static_cast<int>(c));
      I[r + c * side] = v / 255.0;
      levels16[r + c * side] = static_cast<std::uint8_t>(std::floor(static_cast<double>(v) / 16));
    }

  // Window interiors of a tamrisk call: (2h - 1)^2 pixels for half-size h.
  auto interior_pixels = [](const mexhost::CallResult& r) {
    double n = 0;
    if (!r.out(1)) return n;
    const std::vector<double> p = mexhost::values(r.out(1));
    for (std::size_t k = 2; k < p.size(); k += 3) n += (2 * p[k] - 1) * (2 * p[k] - 1);
    return n;
  };

  std::vector<Workload> workloads;
  {
    Workload w{"tamrisk(I) defaults", "tamrisk", 2, {}, interior_pixels};
    w.inputs.add(mexhost::make_double(side, side, I));
    workloads.push_back(std::move(w));
  }
  {
    Workload w{"tamrisk(I,7,41,2,8,0,0) orientation", "tamrisk", 2, {}, interior_pixels};
    w.inputs.add(mexhost::make_double(side, side, I));
    w.inputs.scalars({7, 41, 2, 8, 0, 0});
    workloads.push_back(std::move(w));
  }
  {
    // 41x41 patches on a grid of step 5: 95 x 95 of them, 39x39 interiors.
    std::vector<mexhost::Array> patches;
    for (std::size_t c0 = 0; c0 + 41 <= side; c0 += 5)
      for (std::size_t r0 = 0; r0 + 41 <= side; r0 += 5) {
        std::vector<double> p(41 * 41);
        for (std::size_t c = 0; c < 41; ++c)
          for (std::size_t r = 0; r < 41; ++r) p[r + 41 * c] = I[(r0 + r) + (c0 + c) * side];
        patches.push_back(mexhost::make_double(41, 41, p));
      }
    const double n = static_cast<double>(patches.size());
    Workload w{"velkor " + human(n) + " patches 41x41", "velkor", 1, {},
               [n](const mexhost::CallResult&) { return n * 39 * 39; }};
    const std::size_t count = patches.size();
    w.inputs.add(mexhost::make_cell({1, count}, std::move(patches)));
    w.inputs.scalars({4, 8, 1, 1});
    workloads.push_back(std::move(w));
  }
  for (int aa = 0; aa <= 1; ++aa) {
    // Pixels evaluated: those at least the border away from the edge, the
    // border being stop, or stop + 1 for anti-aliased rings.
    const double border = aa ? 11 : 10;
    const double pixels = (side - 2 * border) * (side - 2 * border);
    Workload w{aa ? "Quorvane(I/16,1,10,16,1,1) anti-aliased" : "Quorvane(I/16,1,10,16,1,0)",
               "Quorvane", 1, {}, [pixels](const mexhost::CallResult&) { return pixels; }};
    w.inputs.add(mexhost::make_uint8({side, side}, levels16));
    w.inputs.scalars({1, 10, 16, 1, static_cast<double>(aa)});
    workloads.push_back(std::move(w));
  }
  {
    Workload w{"drimmel(I,2,1.4,8,0.7,1000,10,1)", "drimmel", 2, {},
               [](const mexhost::CallResult&) { return 0.0; }};
    w.inputs.add(mexhost::make_double(side, side, I));
    w.inputs.scalars({2, 1.4, 8, 0.7, 1000, 10, 1});
    workloads.push_back(std::move(w));
  }

  if (once) {
    setenv(tbx::kThreadsVariable, "1", 0);
    for (const Workload& w : workloads) {
      if (w.name.find(only) == std::string::npos) continue;
      mexhost::Module m(mexhost::module_path(w.module));
      mexhost::CallResult r;
      double best = 1e300;
      for (int k = 0; k < repeat; ++k) {
        QuietStdout quiet;
        const Clock::time_point t0 = Clock::now();
        r = m.call(w.nlhs, w.inputs.in);
        best = std::min(best, seconds_since(t0));
        if (r.failed) break;
      }
      if (r.failed)
        std::printf("%s: %s\n", w.name.c_str(), r.error_text.c_str());
      else
        std::printf("%s: %.1f ms (best of %d)\n", w.name.c_str(), best * 1e3, repeat);
    }
    return 0;
  }

  unsetenv(tbx::kThreadsVariable);
  const unsigned all = tbx::default_thread_count();
  const std::string all_text = std::to_string(all);

  // The floor first: its speed-up on all threads is what this machine gives a
  // loop with no memory traffic and no serial part, the yardstick for the
  // speed-ups of the workloads (a virtual machine's CPUs may give far less
  // than one core each).
  const std::size_t n = 14100000;
  const std::pair<double, double> floors = floor_ns(n, all);
  const double f1 = floors.first, fa = floors.second;
  const double floor_speedup = f1 / fa;

  std::printf("%-40s %7s %10s %12s %9s %8s %9s\n", "workload", "threads", "time", "evaluations",
              "ns/eval", "speed-up", "vs floor");
  for (const Workload& w : workloads) {
    if (w.name.find(only) == std::string::npos) continue;
    mexhost::Module m(mexhost::module_path(w.module));
    const std::vector<std::string> counts{"1", all_text};
    mexhost::CallResult r;
    std::vector<double> times;
    {
      QuietStdout quiet;
      times = best_times(m, w, counts, r);
    }
    if (r.failed) {
      const char* threads = std::getenv(tbx::kThreadsVariable);
      std::printf("%-40s %7s failed: %s\n", w.name.c_str(), threads ? threads : "",
                  r.error_text.c_str());
      continue;
    }
    const double t1 = times[0];
    const double evals = w.evaluations(r);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const std::string& threads = counts[i];
      const double t = times[i];
      char ns[32] = "-", speed[32] = "", share[32] = "";
      if (evals > 0) std::snprintf(ns, sizeof ns, "%.1f", t * 1e9 / evals);
      if (threads != "1") {
        std::snprintf(speed, sizeof speed, "%.1fx", t1 / t);
        std::snprintf(share, sizeof share, "%.2f", t1 / t / floor_speedup);
      }
      std::printf("%-40s %7s %8.1f ms %12s %9s %8s %9s\n", w.name.c_str(), threads.c_str(), t * 1e3,
                  evals > 0 ? human(evals).c_str() : "-", ns, speed, share);
      std::fflush(stdout);
    }
  }
  unsetenv(tbx::kThreadsVariable);
  if (!only.empty()) return 0;

  std::printf("%-40s %7s %8.1f ms %12s %9.1f %8s\n", "floor: atan2 + sqrt per pixel", "1",
              f1 * n * 1e-6, human(static_cast<double>(n)).c_str(), f1, "");
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.1fx", f1 / fa);
  std::printf("%-40s %7u %8.1f ms %12s %9.1f %8s\n", "floor: atan2 + sqrt per pixel", all,
              fa * n * 1e-6, human(static_cast<double>(n)).c_str(), fa, speed);
  return 0;
}
