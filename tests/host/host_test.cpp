// The test host keeps the host semantics the gateways rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mex_host.h"
#include "test_support.h"

using namespace testing_support;
using mexhost::make_scalar;

namespace {

mexhost::Module& probe() {
  static mexhost::Module m(mexhost::module_path("hostprobe"));
  return m;
}

TEST(Host, OutputsKeptAndStrayMemoryReleased) {
  std::size_t before = mexhost::bytes_in_use();
  Array mode = make_scalar(1);
  {
    mexhost::CallResult r = probe().call(2, args({&mode}));
    ASSERT_FALSE(r.failed);
    ASSERT_EQ(r.outputs.size(), 2u);
    EXPECT_EQ(mexhost::values(r.out(0)), std::vector<double>{1});
    EXPECT_EQ(mexhost::values(r.out(1)), std::vector<double>{2});
    // Only the two outputs are still alive.
    EXPECT_EQ(mexhost::bytes_in_use(), before + 2 * sizeof(double) + sizeof(double));
  }
  EXPECT_EQ(mexhost::bytes_in_use(), before + sizeof(double));  // the mode scalar
}

TEST(Host, ZeroOutputsStillGetOneSlot) {
  Array mode = make_scalar(1);
  mexhost::CallResult r = probe().call(0, args({&mode}));
  ASSERT_FALSE(r.failed);
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_NE(r.out(0), nullptr);
}

TEST(Host, ErrorEndsCallWithoutOutputsAndReleasesEverything) {
  Array mode = make_scalar(2);
  std::size_t before = mexhost::bytes_in_use();
  mexhost::CallResult r = probe().call(1, args({&mode}));
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.exception_escaped);
  EXPECT_EQ(r.error_id, "probe:fail");
  EXPECT_EQ(r.error_text, "it failed\n");
  EXPECT_EQ(r.out(0), nullptr);
  EXPECT_EQ(r.console(), "line 1\n");
  EXPECT_EQ(r.warnings(), std::vector<std::string>{"careful"});
  EXPECT_EQ(mexhost::bytes_in_use(), before);
}

// An element a module forgets to write in an uninitialised output must show:
// this host fills such storage with all-one bytes, a not-a-number.
TEST(Host, UninitialisedOutputsAreFilledWithNotANumber) {
  Array mode = make_scalar(7);
  mexhost::CallResult r = probe().call(1, args({&mode}));
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(mexhost::dims(r.out(0)), (std::vector<std::size_t>{2, 3}));
  for (double v : mexhost::values(r.out(0))) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    EXPECT_EQ(bits, ~std::uint64_t(0));
  }
}

// The gateway hands consecutive lines to the host in runs of up to 4 KiB (64
// of these lines would fill one to the byte, with no room for the end of the
// text): the console shows the same text, each warning in its place, a line up
// to its first null character, and with IMFEAT_QUIET=1 only the warnings.
TEST(Host, GatewayReplaysALogInOrder) {
  std::string before, between, after;
  for (int k = 0; k < 300; ++k) {
    char line[80];
    std::snprintf(line, sizeof line,
                  "line %03d of the log, each line exactly 64 bytes long ..........\n", k);
    (k <= 150 ? before : between) += line;
  }
  between += std::string(5000, 'x') + "\n";
  after = "ablast\n";
  Array mode = make_scalar(8);
  for (const char* quiet : {"0", "1"}) {
    SCOPED_TRACE(quiet);
    setenv("IMFEAT_QUIET", quiet, 1);
    mexhost::CallResult r = probe().call(0, args({&mode}));
    unsetenv("IMFEAT_QUIET");
    ASSERT_FALSE(r.failed);
    std::vector<std::string> parts(1);
    std::vector<std::string> warnings;
    for (const mexhost::Event& e : r.events) {
      if (e.kind == mexhost::Event::Warning) {
        warnings.push_back(e.text);
        parts.emplace_back();
      } else {
        parts.back() += e.text;
      }
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"careful", "second"}));
    const bool shown = std::string(quiet) == "0";
    EXPECT_EQ(parts, (std::vector<std::string>{shown ? before : "", shown ? between : "",
                                               shown ? after : ""}));
  }
}

TEST(Host, ShapeQueries) {
  Array mode = make_scalar(3);
  struct Case {
    Array a;
    std::vector<double> expected;  // ndims, M, N, numel, class, scalar
  };
  std::vector<Case> cases;
  cases.push_back({mexhost::make_double_nd({4, 5, 3}, {2.5}), {3, 4, 15, 60, mxDOUBLE_CLASS, 2.5}});
  cases.push_back({mexhost::make_double_nd({4, 5, 1}), {2, 4, 5, 20, mxDOUBLE_CLASS, 0}});
  cases.push_back({mexhost::make_uint8({2, 3, 2}, {200}), {3, 2, 6, 12, mxUINT8_CLASS, 200}});
  cases.push_back({mexhost::make_double(0, 0), {2, 0, 0, 0, mxDOUBLE_CLASS, 0}});
  cases.push_back({mexhost::make_cell({2, 2, 2}, {}), {3, 2, 4, 8, mxCELL_CLASS, 0}});
  cases.push_back({mexhost::make_string("hi"), {2, 1, 2, 2, mxCHAR_CLASS, 'h'}});
  for (Case& c : cases) {
    mexhost::CallResult r = probe().call(1, args({&mode, &c.a}));
    ASSERT_FALSE(r.failed);
    EXPECT_EQ(mexhost::values(r.out(0)), c.expected);
  }
}

TEST(Host, ReallocatedDataInstalledWithSetPr) {
  Array mode = make_scalar(4);
  mexhost::CallResult r = probe().call(1, args({&mode}));
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(mexhost::dims(r.out(0)), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(mexhost::values(r.out(0)), (std::vector<double>{7, 8, 0, 0, 0, 9}));
}

TEST(Host, CellOutputOwnsItsElements) {
  Array mode = make_scalar(5);
  std::size_t before = mexhost::bytes_in_use();
  {
    mexhost::CallResult r = probe().call(1, args({&mode}));
    ASSERT_FALSE(r.failed);
    ASSERT_TRUE(mxIsCell(r.out(0)));
    EXPECT_EQ(mexhost::values(mxGetCell(r.out(0), 0)), std::vector<double>{1});
    EXPECT_TRUE(mxIsChar(mxGetCell(r.out(0), 1)));
  }
  EXPECT_EQ(mexhost::bytes_in_use(), before);
}

TEST(Host, EachLoadedModuleHasItsOwnCopy) {
  mexhost::Module a(mexhost::module_path("hostprobe"), true);
  mexhost::Module b(mexhost::module_path("hostprobe"), true);
  EXPECT_EQ(a.version(), "MATLAB R14 native");
  EXPECT_TRUE(a.exports("mexFunction"));
  EXPECT_FALSE(a.exports("main"));
  // Mode 6 counts calls in a static: two copies count separately.
  Array count = make_scalar(6);
  auto calls = [&](mexhost::Module& m) {
    mexhost::CallResult r = m.call(1, args({&count}));
    EXPECT_FALSE(r.failed) << r.error_text;
    return r.failed ? std::vector<double>{} : mexhost::values(r.out(0));
  };
  EXPECT_EQ(calls(a), std::vector<double>{1});
  EXPECT_EQ(calls(a), std::vector<double>{2});
  EXPECT_EQ(calls(b), std::vector<double>{1});
  EXPECT_EQ(calls(a), std::vector<double>{3});
}

TEST(Host, MemoryLimitFailsLikeExhaustedHost) {
  Array mode = make_scalar(1);
  mexhost::CallResult r = [&] {
    mexhost::ScopedMemoryLimit limit(mexhost::bytes_in_use() + 1000);
    return probe().call(1, args({&mode}));
  }();
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error_id, "MATLAB:nomem");
  EXPECT_EQ(r.out(0), nullptr);
}

}  // namespace
