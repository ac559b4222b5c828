// Allocations that fail half-way through a call, on purpose.
//
// For representative calls of every command, allocation k = 1, 2, ... up to
// the last one the call makes is made to fail, one k per call, in three
// allocators in turn:
//  - the host's own (array data and mxMalloc blocks), through
//    mexhost::fail_host_allocation;
//  - the C++ allocator of the computing code, on any thread: this executable
//    replaces the global operator new, and the modules the host loads bind
//    operator new to the executable's definition (they are not linked with
//    -Bsymbolic, and would not need to define it even then);
//  - OpenCV's allocator (cv::fastMalloc, which the library itself calls
//    through its PLT), also replaced here, for drimmel.
// Every such call must end in a clean error (command:outOfMemory, or the
// host's own MATLAB:nomem) or, where the code absorbs the failure (a worker
// thread that could not be started), in the right result; it must leave no
// host memory and no C++ or OpenCV block behind; and the next call of the same
// module must give the right result again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "mex_host.h"
#include "test_support.h"

// ---- Replaced allocators ---------------------------------------------------

namespace {

enum class Arena { None, Host, New, OpenCV };

std::atomic<Arena> g_armed{Arena::None};
std::atomic<long> g_count{0};    // allocations of module code in the armed allocator
std::atomic<long> g_fail_at{0};  // the one that fails; 0: none
std::atomic<long> g_live_new{0};  // blocks of operator new alive, all code
std::atomic<long> g_live_cv{0};   // blocks of cv::fastMalloc alive

// Whether this allocation of `kind` is the one to fail.
bool should_fail(Arena kind) {
  if (g_armed.load() != kind || !mexhost::in_module_code()) return false;
  return ++g_count == g_fail_at.load();
}

// OpenCV itself is not safe against a failing operator new: Mat::create takes
// the data block from fastMalloc and then news its reference record, so a
// failure there loses the block inside the library. The library's own uses
// of operator new are left alone; its allocator is failed instead.
bool called_from_opencv(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname &&
         std::strstr(info.dli_fname, "libopencv_") != nullptr;
}

__attribute__((noinline)) void* new_block(std::size_t n, std::size_t align, bool nothrow,
                                          const void* caller) {
  if (g_armed.load() == Arena::New && !called_from_opencv(caller) && should_fail(Arena::New)) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n == 0 ? 1 : n);
  } else if (posix_memalign(&p, align, n == 0 ? align : n) != 0) {
    p = nullptr;
  }
  if (!p) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  ++g_live_new;
  return p;
}

void free_block(void* p) {
  if (!p) return;
  --g_live_new;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return new_block(n, 0, false, __builtin_return_address(0)); }
void* operator new[](std::size_t n) { return new_block(n, 0, false, __builtin_return_address(0)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return new_block(n, 0, true, __builtin_return_address(0)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return new_block(n, 0, true, __builtin_return_address(0)); }
void* operator new(std::size_t n, std::align_val_t a) { return new_block(n, static_cast<std::size_t>(a), false, __builtin_return_address(0)); }
void* operator new[](std::size_t n, std::align_val_t a) { return new_block(n, static_cast<std::size_t>(a), false, __builtin_return_address(0)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_block(n, static_cast<std::size_t>(a), true, __builtin_return_address(0));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_block(n, static_cast<std::size_t>(a), true, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { free_block(p); }
void operator delete[](void* p) noexcept { free_block(p); }
void operator delete(void* p, std::size_t) noexcept { free_block(p); }
void operator delete[](void* p, std::size_t) noexcept { free_block(p); }
void operator delete(void* p, std::align_val_t) noexcept { free_block(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free_block(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free_block(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free_block(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free_block(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free_block(p); }

// OpenCV's allocator: the library's own definitions do the work, found past
// this executable's.
namespace cv {
void* fastMalloc(std::size_t n) {
  static auto real = reinterpret_cast<void* (*)(std::size_t)>(dlsym(RTLD_NEXT, "_ZN2cv10fastMallocEm"));
  if (should_fail(Arena::OpenCV))
    throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate memory (on purpose)", "fastMalloc",
                        __FILE__, __LINE__);
  void* p = real(n);
  ++g_live_cv;
  return p;
}
void fastFree(void* p) {
  static auto real = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "_ZN2cv8fastFreeEPv"));
  if (p) --g_live_cv;
  real(p);
}
}  // namespace cv

// ---- The calls -------------------------------------------------------------

namespace {

using mexhost::Array;
using mexhost::CallResult;
using testing_support::random_matrix;
using testing_support::random_values;

struct Case {
  const char* name;
  const char* module;
  const char* command;  // in its error identifiers
  int nlhs;
  std::vector<Array> inputs;
};

std::vector<Array> with_scalars(Array first, std::initializer_list<double> options) {
  std::vector<Array> v;
  v.push_back(std::move(first));
  for (double o : options) v.push_back(mexhost::make_scalar(o));
  return v;
}

Array uint8_image(std::vector<std::size_t> dims, unsigned levels, std::uint32_t seed) {
  std::size_t n = 1;
  for (std::size_t d : dims) n *= d;
  std::vector<std::uint8_t> v(n);
  std::vector<double> r = random_values(n, seed);
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::uint8_t>(r[k] * levels);
  return mexhost::make_uint8(dims, v);
}

Array blobs(std::size_t rows, std::size_t cols) {
  std::vector<double> v(rows * cols);
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t r = 0; r < rows; ++r) {
      const double dr = static_cast<double>(r % 16) - 7.5, dc = static_cast<double>(c % 16) - 7.5;
      v[c * rows + r] = std::exp(-(dr * dr + dc * dc) / 8.0) * (0.5 + 0.5 * ((r / 16 + c / 16) % 2));
    }
  return mexhost::make_double(rows, cols, v);
}

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"one patch", "velkor", "velkor", 2, with_scalars(random_matrix(16, 16, 1), {4, 8, 1, 1})});
  // Two patches with enough pixels to be described on two threads.
  std::vector<Array> two;
  two.push_back(random_matrix(300, 300, 2));
  two.push_back(random_matrix(300, 300, 3));
  c.push_back({"patches on threads", "velkor", "velkor", 1,
               with_scalars(mexhost::make_cell({1, 2}, std::move(two)), {4, 8, 1, 1})});
  c.push_back({"one patch", "brenvold", "brenvold", 1, with_scalars(random_matrix(12, 20, 4), {2, 4, 0, 1})});
  c.push_back({"oriented windows", "tamrisk", "tamrisk", 2,
               with_scalars(random_matrix(30, 30, 5), {7, 15, 2, 8, 0, 0})});
  // Few windows, but large enough to be described on two threads.
  c.push_back({"grid on threads", "tamrisk", "tamrisk", 2,
               with_scalars(random_matrix(320, 320, 6), {101, 101, 2, 8, 0, 0})});
  // Pixel rows on several threads.
  c.push_back({"histogram on threads", "Quorvane", "Quorvane", 1,
               with_scalars(uint8_image({40, 40}, 16, 7), {1, 6, 16, 1, 0})});
  c.push_back({"anti-aliased", "Quorvane", "Quorvane", 1,
               with_scalars(uint8_image({24, 24}, 16, 8), {1, 5, 16, 1, 1})});
  c.push_back({"Parzen", "Quorvane", "Quorvane", 1,
               with_scalars(uint8_image({24, 24}, 200, 9), {1, 5, 0, 2, 0})});
  c.push_back({"two channels", "Quorvane", "Quorvane", 1,
               with_scalars(uint8_image({24, 24, 2}, 8, 10), {1, 5, 8, 1, 0})});
  c.push_back({"three channels", "Quorvane", "Quorvane", 1,
               with_scalars(uint8_image({24, 24, 3}, 8, 11), {1, 5, 8, 1, 0})});
  // Levels on two threads.
  c.push_back({"LOG", "drimmel", "drimmel", 2, with_scalars(blobs(32, 32), {1.5, 1.3, 4, 0.7, 1, 0.5, 0})});
  c.push_back({"HL", "drimmel", "drimmel", 2, with_scalars(blobs(32, 32), {1.5, 1.3, 4, 0.7, 1, 0.5, 1})});
  // A larger level stack, its levels computed on three threads.
  c.push_back({"larger level stack", "drimmel", "drimmel", 1,
               with_scalars(blobs(96, 96), {1, 1.25, 3, 0.7, 1, 0.5, 0})});
  c.push_back({"HL", "drimmel_windows", "drimmel", 2,
               with_scalars(blobs(32, 32), {1.5, 1.3, 4, 0.7, 1, 0.5, 1})});
  return c;
}

std::vector<const mxArray*> pointers(const Case& c) {
  std::vector<const mxArray*> p;
  for (const Array& a : c.inputs) p.push_back(a.get());
  return p;
}

// What a call handed back: the error, every output's class, extents and bytes,
// and the console.
std::string outcome(const CallResult& r) {
  std::string s = r.failed ? "error " + r.error_id + ": " + r.error_text : "ok";
  for (const Array& a : r.outputs) {
    s += "\n";
    if (!a) continue;
    s += mxGetClassName(a.get());
    for (std::size_t d : mexhost::dims(a.get())) s += " " + std::to_string(d);
    const char* data = static_cast<const char*>(mxGetData(a.get()));
    s.append(data, mxGetNumberOfElements(a.get()) * mxGetElementSize(a.get()));
  }
  return s + "\n" + r.console();
}

mexhost::Module& module(const std::string& name) {
  static std::vector<std::pair<std::string, std::unique_ptr<mexhost::Module>>> loaded;
  for (auto& m : loaded)
    if (m.first == name) return *m.second;
  loaded.emplace_back(name, std::make_unique<mexhost::Module>(mexhost::module_path(name)));
  return *loaded.back().second;
}

struct Live {
  std::size_t host;
  long cxx, cv;
  bool operator==(const Live& o) const { return host == o.host && cxx == o.cxx && cv == o.cv; }
};
Live live() { return {mexhost::bytes_in_use(), g_live_new.load(), g_live_cv.load()}; }

// Arms allocation k of `kind` for one call of the case; returns how many
// allocations of that kind the call made (it reached k if the count is >= k).
long call_failing(Arena kind, long k, const Case& c, CallResult& r) {
  g_count = 0;
  g_fail_at = k;
  if (kind == Arena::Host) mexhost::fail_host_allocation(static_cast<std::size_t>(k));
  g_armed = kind;
  r = module(c.module).call(c.nlhs, pointers(c));
  g_armed = Arena::None;
  long made = kind == Arena::Host ? static_cast<long>(mexhost::host_allocations()) : g_count.load();
  mexhost::fail_host_allocation(0);
  g_fail_at = 0;
  return made;
}

const char* name_of(Arena kind) {
  return kind == Arena::Host ? "host" : kind == Arena::New ? "operator new" : "cv::fastMalloc";
}

class AllocationFailure : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AllocationFailure, EveryAllocationOfTheCallFailsCleanly) {
  const std::vector<Case> all = cases();
  const Case& c = all[GetParam()];
  SCOPED_TRACE(std::string(c.module) + ", " + c.name);
  mexhost::Module& m = module(c.module);

  // Unarmed first: the first call may make what the module and its libraries
  // keep for good (thread pools, tables).
  std::string expected;
  {
    CallResult r = m.call(c.nlhs, pointers(c));
    ASSERT_FALSE(r.failed) << r.error_text;
    expected = outcome(r);
  }

  const std::string own = std::string(c.command) + ":outOfMemory";
  for (Arena kind : {Arena::Host, Arena::New, Arena::OpenCV}) {
    if (kind == Arena::OpenCV && std::string(c.command) != "drimmel") continue;
    long failed = 0;
    for (long k = 1;; ++k) {
      SCOPED_TRACE(std::string(name_of(kind)) + " allocation " + std::to_string(k));
      const Live before = live();
      bool done = false;
      {
        CallResult r;
        const long made = call_failing(kind, k, c, r);
        ASSERT_FALSE(r.exception_escaped) << r.error_text;
        if (made < k) {  // the call was done before allocation k: nothing failed
          EXPECT_EQ(outcome(r), expected);
          done = true;
        } else if (r.failed) {
          ++failed;
          EXPECT_TRUE(r.error_id == own || r.error_id == "MATLAB:nomem")
              << r.error_id << ": " << r.error_text;
          for (const Array& out : r.outputs) EXPECT_EQ(out, nullptr);
        } else {
          EXPECT_EQ(outcome(r), expected);  // a failure the call could absorb
        }
      }
      EXPECT_TRUE(live() == before)
          << "left behind: host " << mexhost::bytes_in_use() - before.host << " bytes, "
          << g_live_new.load() - before.cxx << " C++ blocks, " << g_live_cv.load() - before.cv
          << " OpenCV blocks";
      if (done) break;
      CallResult next = m.call(c.nlhs, pointers(c));
      EXPECT_EQ(outcome(next), expected);
      if (HasFailure()) return;
    }
    // The unarmed call made allocations of this kind, and failing them failed
    // calls: for OpenCV's allocator this also shows that its replacement here
    // is the one the library binds to.
    EXPECT_GT(failed, 0) << name_of(kind) << ": no allocation failed the call";
    std::printf("%s, %s: %s: %ld of the allocations failed the call\n", c.module, c.name,
                name_of(kind), failed);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, AllocationFailure, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           const std::vector<Case> all = cases();
                           const Case& c = all[info.param];
                           std::string n = std::string(c.module) + "_" + c.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
