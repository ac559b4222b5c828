// IMFEAT_NUM_THREADS and the default thread count; every command through the
// test host with 1, 2, 3 and all threads, never with more threads at once
// than the setting allows.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mex_host.h"
#include "test_support.h"
#include "threads.h"

// Every thread the process starts passes through here: the test exports this
// definition (ENABLE_EXPORTS), so the modules it loads start their threads
// through it. It counts the threads alive, and the most alive at once.
namespace thread_watch {
std::atomic<int> live{0}, peak{0};
struct Start {
  void* (*fn)(void*);
  void* arg;
};
void* trampoline(void* p) {
  const Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  const int now = ++live;
  int seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  void* r = s.fn(s.arg);
  --live;
  return r;
}
}  // namespace thread_watch

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  auto* start = new thread_watch::Start{fn, arg};
  const int rc = real(thread, attr, thread_watch::trampoline, start);
  if (rc != 0) delete start;
  return rc;
}

namespace {

using mexhost::Array;
using mexhost::CallResult;
using testing_support::args;
using testing_support::scalars;

// Sets IMFEAT_NUM_THREADS (or unsets it, for a null value) while it lives.
class ThreadSetting {
 public:
  // The old value is copied before the variable is changed, since setenv may invalidate the
  // pointer from getenv. Objects may be nested: they are destroyed in reverse order, so each one
  // restores what it found.
  explicit ThreadSetting(const char* value) {
    if (const char* old = std::getenv(tbx::kThreadsVariable)) old_ = old, had_ = true;
    if (value)
      setenv(tbx::kThreadsVariable, value, 1);
    else
      unsetenv(tbx::kThreadsVariable);
  }
  ~ThreadSetting() {
    if (had_)
      setenv(tbx::kThreadsVariable, old_.c_str(), 1);
    else
      unsetenv(tbx::kThreadsVariable);
  }

 private:
  std::string old_;
  // Kept apart from the text because an empty value is not the same as an unset variable: the
  // first is refused, the second selects the default.
  bool had_ = false;
};

TEST(ThreadCount, ParsingOfTheVariable) {
  struct Case {
    const char* text;
    // Zero is free to mean refusal because it is not a valid count itself.
    unsigned expected;  // 0: refused
  };
  // "016" must be read as decimal 16, not as octal 14. 1024 and 1025 stand on either side of the
  // upper limit. 4294967297 is 2^32 + 1 and would become 1 if it were cut to 32 bits, and the
  // longest number doesn't fit 64 bits either.
  const std::vector<Case> cases = {
      {"1", 1},   {"4", 4},     {"016", 16}, {"1024", 1024}, {"0", 0},     {"-1", 0},
      {"4x", 0},  {"", 0},      {" 4", 0},   {"+4", 0},      {"4.0", 0},   {"1025", 0},
      {"4294967297", 0}, {"99999999999999999999999", 0}, {"abc", 0},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(tbx::parse_thread_count(c.text), c.expected) << c.text;
      // The same text is tried again through the environment, so both the parser and the lookup of
      // the variable are covered.
      ThreadSetting set(c.text);
      EXPECT_EQ(tbx::thread_count(), c.expected) << c.text;
      continue;
    }
    try {
      tbx::parse_thread_count(c.text);
      // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "accepted \"" << c.text << "\"";
    } catch (const tbx::Error& e) {
      EXPECT_EQ(e.reason(), "badThreadCount");
      EXPECT_EQ(e.text(), std::string("IMFEAT_NUM_THREADS must be a positive integer of at most "
                                      "1024 (it is \"") +
                              c.text + "\")");
    }
  }
  ThreadSetting unset(nullptr);
  EXPECT_EQ(tbx::thread_count(), tbx::default_thread_count());
}

// A fake cgroup tree under a temporary folder.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders. A
    // leftover folder with the same id is removed before use.
    root_ = std::filesystem::temp_directory_path() /
            ("imfeat-cgroup-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    const std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read at once.
    std::ofstream(p) << text;
  }
  // The first argument has the form of /proc/self/cgroup, with lines of id, controllers and path.
  // The fake root takes the place of /sys/fs/cgroup.
  unsigned limit(const std::string& self) { return tbx::cgroup_cpu_limit(self, root_.string()); }
  std::filesystem::path root_;
};

// Each row: the quota files of a fake tree, the text of /proc/self/cgroup,
// and the limit in whole CPUs (0: none). Several quota lines: the lowest holds,
// whichever comes first.
TEST_F(CgroupTree, QuotaInWholeCpus) {
  struct Row {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string self;
    unsigned expected;
  };
  const std::string v1 = "cpu,cpuacct/slurm/job7/cpu.cfs_";
  const std::vector<Row> rows = {
      {"v2, 1.5 CPUs rounded up", {{"job/cpu.max", "150000 100000\n"}}, "0::/job\n", 2},
      {"v2 without a quota", {{"free/cpu.max", "max 100000\n"}}, "0::/free\n", 0},
      {"v2, a hundredth of a CPU", {{"tiny/cpu.max", "1000 100000\n"}}, "0::/tiny\n", 1},
      {"v2, 2000 CPUs: at most 1024", {{"big/cpu.max", "200000000 100000\n"}}, "0::/big\n", 1024},
      {"v2, no such cgroup", {}, "0::/missing\n", 0},
      {"v2 in a container: the limit at the root", {{"cpu.max", "400000 100000\n"}}, "0::/\n", 4},
      {"v2, own path not visible: the root's limit",
       {{"cpu.max", "300000 100000\n"}}, "0::/hidden/deeper\n", 3},
      {"v1 with cpuacct", {{v1 + "quota_us", "300000\n"}, {v1 + "period_us", "100000\n"}},
       "12:memory:/x\n4:cpu,cpuacct:/slurm/job7\n", 3},
      {"v1 without a quota",
       {{"cpu,cpuacct/open/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/open/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/open\n", 0},
      {"v1, cpu alone", {{"cpu/alone/cpu.cfs_quota_us", "250000\n"}, {"cpu/alone/cpu.cfs_period_us", "100000\n"}},
       "3:cpu:/alone\n", 3},
      {"v1 under cpu/ when the joint mount is missing",
       {{"cpu/slurm/job7/cpu.cfs_quota_us", "500000\n"}, {"cpu/slurm/job7/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/slurm/job7\n", 5},
      {"v1, own path not visible: the mount's root",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "200000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/hidden\n", 2},
      {"v2 lower, then v1",
       {{"a/cpu.max", "200000 100000\n"}, {v1 + "quota_us", "500000\n"}, {v1 + "period_us", "100000\n"}},
       "0::/a\n4:cpu,cpuacct:/slurm/job7\n", 2},
      {"v1 lower, then v2",
       {{"a/cpu.max", "700000 100000\n"}, {v1 + "quota_us", "300000\n"}, {v1 + "period_us", "100000\n"}},
       "4:cpu,cpuacct:/slurm/job7\n0::/a\n", 3},
      {"v2 higher, then v1 lower",
       {{"a/cpu.max", "900000 100000\n"}, {v1 + "quota_us", "100000\n"}, {v1 + "period_us", "100000\n"}},
       "0::/a\n4:cpu,cpuacct:/slurm/job7\n", 1},
      {"v1 without a quota, then v2",
       {{"a/cpu.max", "600000 100000\n"}, {v1 + "quota_us", "-1\n"}, {v1 + "period_us", "100000\n"}},
       "4:cpu,cpuacct:/slurm/job7\n0::/a\n", 6},
      {"lines that are not cgroups", {{"cpu.max", "400000 100000\n"}}, "garbage\n\n", 0},
  };
  for (const Row& r : rows) {
    std::filesystem::remove_all(root_);
    for (const auto& f : r.files) write(f.first, f.second);
    EXPECT_EQ(limit(r.self), r.expected) << r.what;
  }
}

TEST(ThreadCount, DefaultFollowsTheAffinityMask) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  ASSERT_GE(CPU_COUNT(&mine), 2) << "the test needs a process that may run on two CPUs";
  cpu_set_t two;
  // The set starts with undefined contents, so it must be cleared before CPUs are added.
  CPU_ZERO(&two);
  // Picks the first two CPUs from the present mask rather than CPUs 0 and 1, which this process
  // may not be allowed to use.
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &mine)) CPU_SET(c, &two), ++n;
  // The thread writes these by reference and they are read only after the join, so no lock is
  // needed.
  unsigned seen = 0, seen_with_variable = 0;
  // The mask of the calling thread is the one read; set it on a thread of
  // its own so that the rest of the tests keep theirs.
  std::thread t([&] {
    // A failed ASSERT here leaves only the lambda. Both counts then stay 0 and the checks after
    // the join fail too.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    ThreadSetting unset(nullptr);
    seen = tbx::thread_count();
    // The variable wins over the mask: 5 threads are expected although the thread may run on two
    // CPUs. This object goes first at the end of the block, then the outer one restores the
    // original value.
    ThreadSetting five("5");
    seen_with_variable = tbx::thread_count();
  });
  t.join();
  // A CPU quota of this process's cgroup below 2 would lower the default.
  std::ifstream self("/proc/self/cgroup");
  const std::string cgroups((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  const unsigned quota = tbx::cgroup_cpu_limit(cgroups, "/sys/fs/cgroup");
  // With a quota of 1 the default is 1. With no quota, or one of 2 or more, the two CPUs of the
  // mask decide.
  EXPECT_EQ(seen, quota != 0 && quota < 2 ? quota : 2u);
  EXPECT_EQ(seen_with_variable, 5u);
}

// What a call left behind, all of it.
void expect_same_call(const CallResult& a, const CallResult& b, const std::string& what) {
  EXPECT_FALSE(b.exception_escaped) << what;
  EXPECT_EQ(a.failed, b.failed) << what;
  EXPECT_EQ(a.error_id, b.error_id) << what;
  EXPECT_EQ(a.error_text, b.error_text) << what;
  ASSERT_EQ(a.events.size(), b.events.size()) << what;
  // Events are compared by position, so messages must come in the same order as with one thread,
  // not just be the same set.
  for (std::size_t k = 0; k < a.events.size(); ++k) {
    EXPECT_EQ(a.events[k].kind, b.events[k].kind) << what << " event " << k;
    EXPECT_EQ(a.events[k].text, b.events[k].text) << what << " event " << k;
    EXPECT_EQ(a.events[k].id, b.events[k].id) << what << " event " << k;
  }
  ASSERT_EQ(a.outputs.size(), b.outputs.size()) << what;
  for (std::size_t k = 0; k < a.outputs.size(); ++k) {
    ASSERT_EQ(a.out(k) == nullptr, b.out(k) == nullptr) << what << " output " << k;
    if (!a.out(k)) continue;
    EXPECT_EQ(mexhost::dims(a.out(k)), mexhost::dims(b.out(k))) << what << " output " << k;
    // Values are compared by their bytes: a NaN matches an identical NaN, which == would reject,
    // while 0.0 and -0.0 count as different. The sizes are tested first so that memcmp stays
    // within both vectors.
    const std::vector<double> va = mexhost::values(a.out(k)), vb = mexhost::values(b.out(k));
    EXPECT_TRUE(va.size() == vb.size() &&
                std::memcmp(va.data(), vb.data(), va.size() * sizeof(double)) == 0)
        << what << " output " << k << " differs";
  }
}

struct Workload {
  std::string what;
  mexhost::Module* module;
  int nlhs;
  std::vector<const mxArray*> in;
  bool fails;
  std::string error_text = "";   // when given, the error of the call
  std::size_t min_events = 0;    // the call prints at least this many lines
};

// A call, and the most threads that ran at once during it (the caller and the
// threads it started; threads that existed before, such as a math library's
// idle pool, are not counted).
struct Watched {
  CallResult result;
  int threads = 0;
};
Watched watched_call(const Workload& w) {
  Watched out;
  const int before = thread_watch::live.load();
  thread_watch::peak = before;
  out.result = w.module->call(w.nlhs, w.in);
  out.threads = 1 + thread_watch::peak.load() - before;
  return out;
}

// Intensities in 0..1 of a window of the camera photograph.
std::vector<double> camera(int r0, int c0, int M, int N) {
  cv::Mat g = cv::imread(std::string(TOOLBOX_DEMO_DATA) + "/camera.png", cv::IMREAD_GRAYSCALE);
  std::vector<double> v(static_cast<std::size_t>(M) * N);
  // imread gives an empty matrix when the file can't be read. The zeros returned then let the
  // caller notice it.
  if (g.empty()) return v;
  // The image is indexed by row and column but stored by columns, as the commands expect: pixel
  // (r, c) of the window goes to r + c * M.
  for (int c = 0; c < N; ++c)
    for (int r = 0; r < M; ++r) v[r + static_cast<std::size_t>(c) * M] = g.at<uchar>(r0 + r, c0 + c) / 255.0;
  return v;
}

TEST(Threads, EveryCommandGivesTheSameCallWhateverTheThreads) {
  mexhost::Module velkor(mexhost::module_path("velkor")), brenvold(mexhost::module_path("brenvold")),
      tamrisk(mexhost::module_path("tamrisk")), quorvane(mexhost::module_path("Quorvane")),
      drimmel(mexhost::module_path("drimmel"));
  std::vector<Array> keep;
  auto hold = [&keep](Array a) {
    keep.push_back(std::move(a));
    return keep.back().get();
  };
  auto opts = [&](std::initializer_list<double> v) {
    std::vector<const mxArray*> out;
    for (Array& a : scalars(v)) out.push_back(hold(std::move(a)));
    return out;
  };
  auto with = [](const mxArray* first, std::vector<const mxArray*> rest) {
    rest.insert(rest.begin(), first);
    return rest;
  };
  const std::vector<double> cam = camera(100, 150, 160, 192);
  ASSERT_NE(cam[0] + cam[100] + cam[1000], 0) << "camera.png could not be read";
  const mxArray* photo = hold(mexhost::make_double(160, 192, cam));

  // Patches: some all zero (each prints a line), and one of three dimensions
  // late in the list (the error).
  std::vector<Array> patches, bad_patches;
  for (int k = 0; k < 300; ++k) {
    patches.push_back(k % 37 == 5 ? mexhost::make_double(16, 16)
                                  : testing_support::random_matrix(16 + k % 5, 16, k));
    bad_patches.push_back(k == 250 ? mexhost::make_double_nd({4, 4, 2})
                                   : k % 37 == 5 ? mexhost::make_double(16, 16)
                                                 : testing_support::random_matrix(16, 16, k));
  }
  const mxArray* cell = hold(mexhost::make_cell({1, 300}, std::move(patches)));
  const mxArray* bad_cell = hold(mexhost::make_cell({1, 300}, std::move(bad_patches)));

  // An image whose orientation estimate fails in a late window.
  std::vector<double> huge = testing_support::random_values(64 * 64, 3);
  for (int c = 50; c < 54; ++c)
    for (int r = 40; r < 44; ++r) huge[r + 64 * c] = r < 42 ? 1e308 : -1e308;
  const mxArray* huge_image = hold(mexhost::make_double(64, 64, huge));
  const mxArray* small = hold(mexhost::make_double(64, 72, camera(200, 200, 64, 72)));

  // Saliency: levels 0..15, a three-channel image, and one pixel out of range.
  std::vector<std::uint8_t> bytes(96 * 96), rgb(64 * 64 * 3), out_of_range(96 * 96);
  for (std::size_t k = 0; k < bytes.size(); ++k)
    bytes[k] = static_cast<std::uint8_t>(cam[k * 3] * 255 / 16);
  for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<std::uint8_t>(cam[k] * 255 / 64);
  out_of_range = bytes;
  out_of_range[80 + 96 * 70] = 200;
  const mxArray* gray = hold(mexhost::make_uint8({96, 96}, bytes));
  const mxArray* color = hold(mexhost::make_uint8({64, 64, 3}, rgb));
  const mxArray* wrong = hold(mexhost::make_uint8({96, 96}, out_of_range));

  // Refused pixels in three of the photograph's column bands and twice in
  // one column: the first in storage order decides the text, here the value
  // too large for single precision (then NaN, with the kinds swapped).
  auto refused = [&](double first, double later) {
    std::vector<double> v = cam;
    v[9 + 160 * 60] = later;
    v[3 + 160 * 60] = first;
    v[50 + 160 * 100] = later;
    v[20 + 160 * 150] = later;
    return hold(mexhost::make_double(160, 192, v));
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const mxArray* huge_first = refused(-1e37, nan);
  const mxArray* nan_first = refused(nan, 1e38);

  const std::vector<Workload> workloads = {
      {"velkor patches", &velkor, 2, with(cell, opts({4, 8, 1, 1})), false},
      {"velkor error", &velkor, 1, with(bad_cell, opts({4, 8, 1, 1})), true},
      {"brenvold patches", &brenvold, 1, with(cell, opts({4, 8, 1, 1})), false},
      {"tamrisk", &tamrisk, 2, {small}, false},
      {"tamrisk orientation", &tamrisk, 2, with(small, opts({7, 41, 2, 8, 0, 0})), false},
      {"tamrisk orientation error", &tamrisk, 2, with(huge_image, opts({7, 41, 2, 8, 0, 0})), true},
      {"Quorvane", &quorvane, 1, with(gray, opts({1, 10, 16, 1, 0})), false},
      {"Quorvane anti-aliased", &quorvane, 1, with(gray, opts({1, 10, 16, 1, 1})), false},
      {"Quorvane Parzen", &quorvane, 1, with(gray, opts({1, 8, 0, 2, 0})), false},
      {"Quorvane colour", &quorvane, 1, with(color, opts({1, 6, 4, 1, 0})), false},
      {"Quorvane error", &quorvane, 1, with(wrong, opts({1, 10, 16, 1, 0})), true},
      {"drimmel HL", &drimmel, 2, with(photo, opts({2, 1.4, 8, 0.7, 1000, 10, 1})), false},
      {"drimmel LOG", &drimmel, 2, with(photo, opts({1.2, 1.3, 7, 0.7, 1, 1, 0})), false},
      // Scales below 1: refinements refused, each printed.
      {"drimmel refusals", &drimmel, 2, with(photo, opts({0.7, 1.2, 8, 0.7, 1, 1, 0})), false,
       "", 11},
      {"drimmel too large first", &drimmel, 2, with(huge_first, opts({2, 1.4, 8, 0.7, 1, 1, 1})),
       true, "the image holds values too large for single precision (255*|I| must not exceed "
             "3.40282e+38)"},
      {"drimmel NaN first", &drimmel, 2, with(nan_first, opts({2, 1.4, 8, 0.7, 1, 1, 1})), true,
       "the image holds NaN or Inf values"},
  };

  const unsigned all = tbx::default_thread_count();
  const std::string all_text = std::to_string(all);
  const struct {
    const char* value;  // IMFEAT_NUM_THREADS, or unset
    unsigned most;      // threads allowed at once
  } settings[] = {{"2", 2}, {"3", 3}, {all_text.c_str(), all}, {nullptr, all}};
  unsigned most_seen = 1;
  for (const Workload& w : workloads) {
    Watched one;
    {
      ThreadSetting set("1");
      one = watched_call(w);
    }
    EXPECT_EQ(one.result.failed, w.fails) << w.what << ": " << one.result.error_text;
    EXPECT_EQ(one.threads, 1) << w.what << ": threads with IMFEAT_NUM_THREADS=1";
    if (!w.error_text.empty()) {
      EXPECT_EQ(one.result.error_text, w.error_text) << w.what;
    }
    EXPECT_GE(one.result.events.size(), w.min_events) << w.what;
    for (const auto& s : settings) {
      ThreadSetting set(s.value);
      const Watched other = watched_call(w);
      const std::string what =
          w.what + " with " + (s.value ? s.value : "the default") + " threads";
      expect_same_call(one.result, other.result, what);
      EXPECT_LE(other.threads, static_cast<int>(s.most)) << what << ": threads at once";
      if (s.most == 3) most_seen = std::max(most_seen, static_cast<unsigned>(other.threads));
    }
  }
  // The count sees the threads: some call used all three it was allowed.
  EXPECT_EQ(most_seen, 3u) << "no call ran on 3 threads at once with IMFEAT_NUM_THREADS=3";

  // An invalid setting is refused by every command, even for a job too small
  // for threads, before anything else is done.
  const Array one_pixel = mexhost::make_double(1, 1, {0.5});
  const Array one_byte = mexhost::make_uint8({1, 1}, {3});
  const struct {
    const char* command;
    mexhost::Module* module;
    std::vector<const mxArray*> in;
  } tiny[] = {
      {"velkor", &velkor, with(one_pixel.get(), opts({4, 8, 1, 1}))},
      {"brenvold", &brenvold, with(one_pixel.get(), opts({4, 8, 1, 1}))},
      {"tamrisk", &tamrisk, {one_pixel.get()}},
      {"Quorvane", &quorvane, with(one_byte.get(), opts({1, 3, 16, 1, 0}))},
      {"drimmel", &drimmel, with(one_pixel.get(), opts({2, 1.4, 3, 0.7, 1, 1, 0}))},
  };
  for (const char* value : {"0", "abc", ""}) {
    ThreadSetting set(value);
    for (const auto& t : tiny) {
      CallResult r = t.module->call(1, t.in);
      EXPECT_TRUE(r.failed) << t.command << " accepted \"" << value << "\"";
      EXPECT_FALSE(r.exception_escaped);
      EXPECT_EQ(r.error_id, std::string(t.command) + ":badThreadCount");
      EXPECT_EQ(r.error_text, std::string("IMFEAT_NUM_THREADS must be a positive integer of at "
                                          "most 1024 (it is \"") +
                                  value + "\")");
      EXPECT_TRUE(r.events.empty()) << t.command << " printed before refusing";
      EXPECT_EQ(r.out(0), nullptr);
    }
  }
}

}  // namespace
