// How many threads a command may use.
//
// By default: the CPUs this process may run on (its affinity mask), lowered by
// a CPU quota of its cgroup when one is set (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us / cpu.cfs_period_us), the quota rounded up to whole CPUs.
// A cluster job or a container then uses what it was given, not the machine.
//
// The environment variable IMFEAT_NUM_THREADS overrides the default: a
// positive decimal integer (digits only, at most kMaxThreads). Any other value
// is refused with tbx::Error "badThreadCount", never ignored. The variable is
// read again on every call.
#ifndef TOOLBOX_COMMON_THREADS_H
#define TOOLBOX_COMMON_THREADS_H

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "toolbox_error.h"

namespace tbx {

constexpr const char* kThreadsVariable = "IMFEAT_NUM_THREADS";
// More threads than this are refused: no machine we run on has that many
// cores, and a larger value is almost surely a typing error.
constexpr unsigned kMaxThreads = 1024;

// The value of IMFEAT_NUM_THREADS as a thread count; throws for anything but
// digits giving 1 .. kMaxThreads.
inline unsigned parse_thread_count(const std::string& text) {
  bool ok = !text.empty() && text.size() <= 10;
  unsigned long value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(ch - '0');
  }
  if (!ok || value < 1 || value > kMaxThreads)
    throw Error("badThreadCount",
                format("%s must be a positive integer of at most %u (it is \"%s\")",
                       kThreadsVariable, kMaxThreads, text.c_str()));
  return static_cast<unsigned>(value);
}

namespace threads_detail {

inline bool read_text(const std::string& path, std::string& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// Whole CPUs of a quota (rounded up, at least 1); 0 when there is no quota.
inline unsigned quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  if (cpus < 1) return 1;
  return cpus > static_cast<long long>(kMaxThreads) ? kMaxThreads : static_cast<unsigned>(cpus);
}

}  // namespace threads_detail

// The CPU limit of a cgroup quota, in whole CPUs; 0 when none is set or none
// can be read. `self_cgroup` is the text of /proc/self/cgroup; `root` the
// mount point of the cgroup file systems (normally /sys/fs/cgroup).
inline unsigned cgroup_cpu_limit(const std::string& self_cgroup, const std::string& root) {
  using threads_detail::quota_cpus;
  using threads_detail::read_text;
  std::istringstream lines(self_cgroup);
  std::string line;
  unsigned limit = 0;
  auto lower = [&limit](unsigned cpus) {
    if (cpus != 0 && (limit == 0 || cpus < limit)) limit = cpus;
  };
  while (std::getline(lines, line)) {
    // hierarchy-ID:controller-list:cgroup-path
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (path == "/") path.clear();
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      // cgroup v2: "max 100000" or "<quota> <period>". Inside a container the
      // own path may not be visible; the namespace root then holds the limit.
      std::string text;
      if (read_text(root + path + "/cpu.max", text) || read_text(root + "/cpu.max", text)) {
        std::istringstream s(text);
        std::string quota;
        long long period = 0;
        if (s >> quota >> period && quota != "max")
          lower(quota_cpus(std::atoll(quota.c_str()), period));
      }
      continue;
    }
    // cgroup v1: the cpu controller, mounted alone or with cpuacct.
    std::istringstream list(controllers);
    std::string c;
    bool cpu = false;
    while (std::getline(list, c, ','))
      if (c == "cpu") cpu = true;
    if (!cpu) continue;
    for (const std::string& dir : {root + "/" + controllers, root + "/cpu"}) {
      std::string q, p;
      if ((read_text(dir + path + "/cpu.cfs_quota_us", q) &&
           read_text(dir + path + "/cpu.cfs_period_us", p)) ||
          (read_text(dir + "/cpu.cfs_quota_us", q) && read_text(dir + "/cpu.cfs_period_us", p))) {
        lower(quota_cpus(std::atoll(q.c_str()), std::atoll(p.c_str())));
        break;
      }
    }
  }
  return limit;
}

// The CPUs of this process's affinity mask (the machine's count where there
// is no mask).
inline unsigned affinity_cpus() {
#if defined(__linux__)
  for (int n = 1024; n <= (1 << 20); n *= 4) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;  // EINVAL: the mask is larger than the set
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

// The default thread count: affinity mask lowered by a cgroup quota, 1 to
// kMaxThreads.
inline unsigned default_thread_count() {
  unsigned n = affinity_cpus();
#if defined(__linux__)
  std::string self;
  if (threads_detail::read_text("/proc/self/cgroup", self)) {
    const unsigned quota = cgroup_cpu_limit(self, "/sys/fs/cgroup");
    if (quota != 0 && quota < n) n = quota;
  }
#endif
  if (n < 1) n = 1;
  return n > kMaxThreads ? kMaxThreads : n;
}

// The thread count of this call: IMFEAT_NUM_THREADS when set (refused when it
// is not a valid count), otherwise the default.
// A count a caller sets for every call of the process, 0: none. The batch
// program, which computes one image per CPU, sets 1 while it does. (Not a
// thread_local: a module's thread-local storage outlives its unloading in
// the threads' tables, which leak checkers then read.)
inline std::atomic<unsigned> thread_count_override{0};

inline unsigned thread_count() {
  if (const unsigned n = thread_count_override.load(std::memory_order_relaxed)) return n;
  const char* v = std::getenv(kThreadsVariable);
  if (v) return parse_thread_count(v);
  return default_thread_count();
}

// Refuses an invalid IMFEAT_NUM_THREADS, whether or not the call goes on to
// use threads, so that every command treats it alike. The host names the
// command in front of the text; `command` is kept for callers that name it.
inline void check_thread_setting(const char* /*command*/) {
  const char* v = std::getenv(kThreadsVariable);
  if (v) parse_thread_count(v);
}

}  // namespace tbx

#endif
