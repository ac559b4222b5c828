// The patch descriptor commands through the test host: argument handling,
// outputs, messages and refusals, and the difference between the two builds.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "mex_host.h"
#include "sift_func.h"
#include "bad_input.h"
#include "test_support.h"

using namespace testing_support;
using mexhost::CallResult;
using mexhost::make_scalar;

namespace {

// Loaded on the first call and then shared by the tests that use it, so what the module keeps
// between calls carries over from one test to the next.
mexhost::Module& velkor() {
  static mexhost::Module m(mexhost::module_path("velkor"));
  return m;
}
mexhost::Module& brenvold() {
  static mexhost::Module m(mexhost::module_path("brenvold"));
  return m;
}

// Holds the whole console line with its newline, so a test expects two messages by joining two
// copies.
const std::string kZeroNorm = "CapAndNormalizeFV cannot normalize with norm = 0.0\n";

// patches first, then the numeric options.
CallResult run(mexhost::Module& m, int nlhs, const Array& patches,
               std::initializer_list<double> options, const mexhost::CallOptions& co = {}) {
  // The argument list holds raw pointers, so this vector must own the option arrays until the call
  // has returned.
  std::vector<Array> opts = scalars(options);
  std::vector<const mxArray*> in{patches.get()};
  for (const Array& a : opts) in.push_back(a.get());
  return m.call(nlhs, in, co);
}

// The descriptor the core computes for a column-major rows-by-cols patch
// (this test binary holds the full-precision core with MODULO_PI as given).
std::vector<double> core_descriptor(const std::vector<double>& p, int rows, int cols, int C,
                                    int K, int modulo, double cap = 0.2, double thr = 0,
                                    double off = 0) {
  // This sets the test binary's own global, not the module's, and it stays set after the return.
  // Each use of this helper therefore sets it again before computing.
  MODULO_PI = modulo;
  // One histogram of K bins for each of C by C cells: 4 and 8 give 128 values, 2 and 4 give 16.
  std::vector<double> d(C * C * K);
  tbx::MessageLog log;
  // The column count goes in before the row count; swapping them would go unnoticed on square
  // patches. Messages land in a local log that is dropped, so a zero-norm patch can be compared
  // without console text.
  build_sift_descriptor(p.data(), cols, rows, nullptr, C, K, d.data(), cap, thr, off, log);
  return d;
}

TEST(Velkor, OnePatchMatchesCoreWithColumnsBeforeRows) {
  // The extents differ on purpose: a module that mixed up rows and columns would still pass with a
  // square patch.
  std::vector<double> v = random_values(12 * 17, 1);
  Array p = mexhost::make_double(12, 17, v);
  for (int modulo : {0, 1}) {
    // The last three options are cap, threshold and angle offset, set away from their defaults of
    // 0.2, 0 and 0 so that a value lost on the way to the core changes the result.
    CallResult r = run(velkor(), 1, p, {4, 8, double(modulo), 1, 0.3, 0.01, 0.5});
    ASSERT_FALSE(r.failed) << r.error_text;
    EXPECT_EQ(mexhost::dims(r.out(0)), (std::vector<std::size_t>{128, 1}));
    // Exact equality, without a tolerance: the module has to reproduce the core's doubles, not
    // just come near them.
    EXPECT_EQ(mexhost::values(r.out(0)), core_descriptor(v, 12, 17, 4, 8, modulo, 0.3, 0.01, 0.5));
    EXPECT_EQ(r.console(), "");
  }
}

TEST(Velkor, DefaultsAndTruncation) {
  Array p = random_matrix(16, 16, 2);
  CallResult base = run(velkor(), 1, p, {4, 8, 1, 1});
  CallResult full = run(velkor(), 1, p, {4, 8, 1, 1, 0.2, 0, 0});
  // Options are cut toward zero: 4.7 becomes 4, 8.9 becomes 8, 1.2 becomes 1 and 0.5 + 0.6 becomes
  // 1. Rounding to nearest would give 5 cells and 9 bins, and so another length.
  CallResult truncated = run(velkor(), 1, p, {4.7, 8.9, 1.2, 0.5 + 0.6});
  ASSERT_FALSE(base.failed);
  EXPECT_EQ(mexhost::values(base.out(0)), mexhost::values(full.out(0)));
  EXPECT_EQ(mexhost::values(base.out(0)), mexhost::values(truncated.out(0)));
  // num_cells 2, num_bins 3 give L = 12.
  CallResult small = run(velkor(), 1, p, {2.99, 3.5, 1, -1.5});
  // The skip flag of -1.5 is cut to -1, which is not zero and therefore counts as set.
  EXPECT_EQ(mexhost::dims(small.out(0)), (std::vector<std::size_t>{12, 1}));
}

TEST(Velkor, SkipOrientationMustBeNonzero) {
  Array p = random_matrix(8, 8, 3);
  // An absent flag and a 0.9, which is cut to 0, are refused like an explicit 0. The first list
  // names its type because a bare brace list gives the loop nothing to deduce from.
  for (auto opts : {std::initializer_list<double>{}, {4, 8, 1}, {4, 8, 1, 0}, {4, 8, 1, 0.9}}) {
    CallResult r = run(velkor(), 2, p, opts);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error_text, "Check Orientation code first");
    EXPECT_EQ(r.error_id, "velkor:orientationNotSupported");
  }
}

TEST(Velkor, CellArraysInLinearOrder) {
  std::vector<std::vector<double>> vals;
  std::vector<Array> elems;
  for (int k = 0; k < 8; ++k) {
    // Each patch gets its own seed, so a descriptor written to the wrong column shows up. The
    // values are kept here because the arrays themselves move into the cell.
    vals.push_back(random_values(9 * 11, 10 + k));
    elems.push_back(mexhost::make_double(9, 11, vals.back()));
  }
  Array cell = mexhost::make_cell({2, 2, 2}, std::move(elems));
  CallResult r = run(velkor(), 2, cell, {2, 4, 0, 1});
  ASSERT_FALSE(r.failed) << r.error_text;
  // One column per element whatever the shape of the cell: 2 * 2 * 4 = 16 rows, and 2 by 2 by 2
  // elements give 8 columns.
  EXPECT_EQ(mexhost::dims(r.out(0)), (std::vector<std::size_t>{16, 8}));
  EXPECT_EQ(mexhost::values(r.out(1)), std::vector<double>(8, 0.0));
  EXPECT_EQ(mexhost::dims(r.out(1)), (std::vector<std::size_t>{1, 8}));
  std::vector<double> d = mexhost::values(r.out(0));
  for (int k = 0; k < 8; ++k) {
    // Column k covers the elements from 16k up to but not including 16(k + 1), so patch 3 is read
    // from 48 to 63.
    std::vector<double> col(d.begin() + 16 * k, d.begin() + 16 * (k + 1));
    EXPECT_EQ(col, core_descriptor(vals[k], 9, 11, 2, 4, 0)) << "patch " << k;
  }
}

TEST(Velkor, EmptyCellArrayNeedsNoSkipFlag) {
  Array cell = mexhost::make_cell({0, 0}, {});
  // The same empty option list is an error for a real patch. With nothing to describe the call
  // succeeds, and the default 4 cells and 8 bins still set the 128 rows.
  CallResult r = run(velkor(), 2, cell, {});
  ASSERT_FALSE(r.failed) << r.error_text;
  EXPECT_EQ(mexhost::dims(r.out(0)), (std::vector<std::size_t>{128, 0}));
  EXPECT_EQ(mexhost::dims(r.out(1)), (std::vector<std::size_t>{1, 0}));
}

TEST(Velkor, OutputCounts) {
  Array p = random_matrix(10, 10, 4);
  // Asking for three outputs fills just the first slot; the second is filled when exactly two are
  // asked for, as the cell array test shows.
  CallResult three = run(velkor(), 3, p, {4, 8, 1, 1});
  ASSERT_FALSE(three.failed);
  EXPECT_NE(three.out(0), nullptr);
  EXPECT_EQ(three.out(1), nullptr);
  EXPECT_EQ(three.out(2), nullptr);

  CallResult none = run(velkor(), 0, p, {4, 8, 1, 1});
  EXPECT_EQ(none.error_text, "SIFT DEC: Expecting at least one  output\n");
  // Called directly because run() puts a patch argument in front of the options and so cannot make
  // a call without inputs.
  CallResult no_input = velkor().call(1, {});
  EXPECT_EQ(no_input.error_text, "SIFT DESC: Expecting at least one parameter\n");
  EXPECT_EQ(no_input.error_id, "velkor:noInput");

  mexhost::CallOptions first, second;
  // Slots count from 0, so this fills the first output before the call, and the next line fills
  // the second.
  first.prefilled_slots = {0};
  second.prefilled_slots = {1};
  EXPECT_EQ(run(velkor(), 1, p, {4, 8, 1, 1}, first).error_text, "OUTPUT ARRAYS SHOULD BE NULL");
  EXPECT_EQ(run(velkor(), 2, p, {4, 8, 1, 1}, second).error_text, "OUTPUT ARRAYS SHOULD BE NULL");
  // With three outputs the second slot is not looked at.
  EXPECT_FALSE(run(velkor(), 3, p, {4, 8, 1, 1}, second).failed);
}

TEST(Velkor, MessagesOfTheCore) {
  // A patch without interior: zero column and the zero-norm line, call goes on.
  Array thin = mexhost::make_double(2, 9, random_values(18, 5));
  CallResult r = run(velkor(), 1, thin, {4, 8, 1, 1});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(mexhost::values(r.out(0)), std::vector<double>(128, 0.0));
  EXPECT_EQ(r.console(), kZeroNorm);

  // num_cells 0: L = 0, BAD INDEX at the first interior pixel, then the error.
  Array p = mexhost::make_double(3, 3, {0, 0, 0, 1, 0, 0, 0, 0, 0});
  // In a 3 by 3 patch the centre, element 4, is the one interior pixel. The 1 at element 3 is row
  // 0 of column 1, directly beside it.
  CallResult zero = run(velkor(), 1, p, {0, 8, 1, 1});
  EXPECT_TRUE(zero.failed);
  EXPECT_EQ(zero.error_text, "OUT OF BOUNDS");
  EXPECT_EQ(zero.console(), "BAD INDEX 4 0 0 4\n");
  // The single interior pixel sits at cell coordinate 0, beyond the empty grid.
  EXPECT_EQ(zero.warnings(),
            std::vector<std::string>{"Numerical problems when converting to desc. dimension"});
}

TEST(Velkor, DimensionErrorAtTheFailingPatchAfterEarlierMessages) {
  std::vector<Array> elems;
  elems.push_back(mexhost::make_double(5, 5));  // constant: zero-norm line
  elems.push_back(random_matrix(6, 6, 6));
  // Two good patches come before this failing one. The constant patch after it would print a
  // second zero-norm line if it were reached, so the single line expected below shows that the
  // call stopped here.
  elems.push_back(mexhost::make_double_nd({4, 4, 2}));
  elems.push_back(mexhost::make_double(5, 5));  // never reached
  Array cell = mexhost::make_cell({1, 4}, std::move(elems));
  CallResult r = run(velkor(), 1, cell, {4, 8, 1, 1});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error_text, "SIFT DESC: Image should have  2 dimensions\n");
  EXPECT_EQ(r.console(), kZeroNorm);
  // Descriptors already computed for the earlier patches are not handed back: a failed call leaves
  // its output slot null.
  EXPECT_EQ(r.out(0), nullptr);

  Array cube = mexhost::make_double_nd({4, 4, 2});
  // The skip flag is 0 here, yet the dimension error is the one reported, so the shape of the
  // patch is checked before the flag.
  EXPECT_EQ(run(velkor(), 1, cube, {4, 8, 1, 0}).error_text,
            "SIFT DESC: Image should have  2 dimensions\n");
}

TEST(Velkor, Refusals) {
  // The options sit in a vector, which run() does not take, so the loop at the end of the test
  // builds the argument list itself.
  struct Case {
    std::string what;
    Array patches;
    std::vector<double> options;
    std::string expected;
  };
  std::vector<Case> cases;
  auto good = [] { return random_matrix(8, 8, 7); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  cases.push_back({"uint8 patch", mexhost::make_uint8({8, 8}), {4, 8, 1, 1},
                   "patch 1 must be a real, full double matrix (it is uint8)"});
  cases.push_back({"complex patch", mexhost::make_complex(8, 8), {4, 8, 1, 1},
                   "patch 1 must be a real, full double matrix (it is complex double)"});
  cases.push_back({"sparse patch", mexhost::make_sparse(8, 8), {4, 8, 1, 1},
                   "patch 1 must be a real, full double matrix (it is sparse double)"});
  {
    std::vector<Array> e;
    e.push_back(good());
    // A null element stands for an unset cell slot. The good patch before it makes the message say
    // 2, since patches are numbered from 1.
    e.push_back(nullptr);
    cases.push_back({"missing element", mexhost::make_cell({2, 1}, std::move(e)), {4, 8, 1, 1},
                     "patch 2 is missing (an empty cell element)"});
  }
  for (double bad : {nan, inf, -inf}) {
    std::vector<double> v = random_values(64, 8);
    v[37] = bad;
    std::vector<Array> e;
    e.push_back(good());
    e.push_back(mexhost::make_double(8, 8, v));
    cases.push_back({"non-finite pixel", mexhost::make_cell({1, 2}, std::move(e)), {4, 8, 1, 1},
                     "patch 2 holds NaN or Inf values"});
  }
  const std::string range = " must be a number within the range of a 32-bit int";
  cases.push_back({"NaN num_cells", good(), {nan, 8, 1, 1}, "num_cells" + range});
  // 3e9 is beyond the largest 32-bit int, 2147483647, so the value has to be refused before it is
  // converted.
  cases.push_back({"huge num_bins", good(), {4, 3e9, 1, 1}, "num_bins" + range});
  cases.push_back({"NaN MODULO_PI", good(), {4, 8, nan, 1}, "MODULO_PI" + range});
  cases.push_back({"huge skip", good(), {4, 8, 1, -1e10}, "skip_orientation" + range});
  cases.push_back({"no bins", good(), {4, 0, 1, 1}, "num_bins must be at least 1 (got 0)"});
  // The message shows the value after truncation, -1 for the -1.5 passed in.
  cases.push_back({"negative cells", good(), {-1.5, 8, 1, 1},
                   "num_cells must not be negative (got -1)"});
  // 20000 * 20000 * 8 is 3200000000 rows, which no longer fits a 32-bit int although each option
  // does.
  cases.push_back({"huge L", good(), {20000, 8, 1, 1},
                   "the descriptor matrix (3200000000 rows by 1 columns) is too large"});
  // (2^31 - 1)^2 * 8 is 2^65 - 2^35 + 8, more than 64 bits can hold. The exact digits in the
  // message would come out wrong if the product wrapped.
  cases.push_back({"L beyond 64 bits", good(), {2147483647.0, 8, 1, 1},
                   "the descriptor matrix (36893488113059364872 rows by 1 columns) is too "
                   "large"});
  for (double cap : {0.0, -0.5, nan})
    cases.push_back({"cap", good(), {4, 8, 1, 1, cap}, "cap must be greater than 0"});
  // 32 * 3.2 is 102.4, just above 32 pi, which is about 100.53.
  for (double off : {nan, inf, 32 * 3.2})
    cases.push_back({"angle_offset", good(), {4, 8, 1, 1, 0.2, 0, off},
                     "angle_offset must be finite and at most 32*pi in magnitude"});

  // Taken once the cases exist. The arrays and results made after this point go out of scope
  // before the final comparison, so any difference there is memory that a refused call kept.
  std::size_t before = mexhost::bytes_in_use();
  // Options that hold no number.
  {
    Array p = good(), four = make_scalar(4), eight = make_scalar(8), one = make_scalar(1);
    Array empty = mexhost::make_double(0, 0);
    Array cell = mexhost::make_cell({1, 1}, {});
    // An empty matrix is not read as "use the default": it is refused like any other argument that
    // is not a numeric scalar.
    CallResult a = velkor().call(1, {p.get(), empty.get(), eight.get(), one.get(), one.get()});
    EXPECT_EQ(a.error_text, "num_cells must be a numeric scalar");
    CallResult b = velkor().call(1, {p.get(), four.get(), eight.get(), one.get(), one.get(),
                                     cell.get()});
    EXPECT_EQ(b.error_text, "cap must be a numeric scalar");
  }
  for (Case& c : cases) {
    std::vector<Array> opts;
    for (double v : c.options) opts.push_back(make_scalar(v));
    std::vector<const mxArray*> in{c.patches.get()};
    for (const Array& a : opts) in.push_back(a.get());
    CallResult r = velkor().call(2, in);
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_FALSE(r.exception_escaped) << c.what;
    EXPECT_EQ(r.error_text, c.expected) << c.what;
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(r.error_id.rfind("velkor:", 0), 0u) << c.what;
    EXPECT_EQ(r.out(0), nullptr) << c.what;
  }
  EXPECT_EQ(mexhost::bytes_in_use(), before);
}

TEST(Velkor, LargestOffsetStillComputes) {
  Array p = random_matrix(8, 8, 9);
  // The bound itself is allowed, and a negative offset is measured by its magnitude.
  CallResult r = run(velkor(), 1, p, {4, 8, 1, 1, 0.2, 0, -32 * 3.141592653589793});
  EXPECT_FALSE(r.failed) << r.error_text;
}

TEST(Velkor, OutOfMemoryIsAnErrorAndLeaksNothing) {
  std::vector<Array> elems;
  for (int k = 0; k < 3; ++k) elems.push_back(random_matrix(8, 8, 20 + k));
  Array cell = mexhost::make_cell({1, 3}, std::move(elems));
  std::size_t before = mexhost::bytes_in_use();
  // The lambda ends the memory limit before the checks run. The headroom of 1024 bytes cannot hold
  // the output of 128 * 3 doubles, 3072 bytes, so the call has to fail.
  CallResult r = [&] {
    mexhost::ScopedMemoryLimit limit(before + 1024);
    return run(velkor(), 1, cell, {4, 8, 1, 1});
  }();
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.exception_escaped);
  EXPECT_EQ(mexhost::bytes_in_use(), before);
}

TEST(Velkor, ManyPatchesGiveSequentialResultsAndMessageOrder) {
  const int n = 300;
  std::vector<std::vector<double>> vals;
  std::vector<Array> elems;
  for (int k = 0; k < n; ++k) {
    // Rows run through 20 to 32 and columns through 30 down to 24, so neighbouring patches differ
    // in size and tables kept for the last size cannot be reused blindly.
    int rows = 20 + k % 13, cols = 30 - k % 7;
    if (k == 17 || k == 211) rows = 2;  // no interior: zero-norm lines
    vals.push_back(random_values(rows * cols, 100 + k));
    elems.push_back(mexhost::make_double(rows, cols, vals.back()));
  }
  Array cell = mexhost::make_cell({1, n}, std::move(elems));
  CallResult r = run(velkor(), 1, cell, {4, 8, 1, 1});
  ASSERT_FALSE(r.failed) << r.error_text;
  EXPECT_EQ(r.console(), kZeroNorm + kZeroNorm);
  std::vector<double> d = mexhost::values(r.out(0));
  for (int k = 0; k < n; ++k) {
    // The extents are read back from the cell, since the vector of arrays was moved into it.
    int rows = static_cast<int>(mxGetM(mxGetCell(cell.get(), k)));
    int cols = static_cast<int>(mxGetN(mxGetCell(cell.get(), k)));
    std::vector<double> col(d.begin() + 128 * k, d.begin() + 128 * (k + 1));
    ASSERT_EQ(col, core_descriptor(vals[k], rows, cols, 4, 8, 1)) << "patch " << k;
  }
}

TEST(Velkor, FirstFailureInPatchOrderWins) {
  const int n = 200;
  std::vector<Array> elems;
  for (int k = 0; k < n; ++k) {
    std::vector<double> v = random_values(40 * 40, 500 + k);
    // Index 150 is patch 151 in the message. The patch at index 190 is also bad, but for its
    // dimensions, so a run that reported whichever failure it met first could give the other text.
    if (k == 150) v[3] = std::nan("");
    if (k == 5 || k == 120) v.assign(v.size(), 1.0);  // zero-norm lines
    elems.push_back(mexhost::make_double(40, 40, v));
  }
  elems[190] = mexhost::make_double_nd({3, 3, 3});
  Array cell = mexhost::make_cell({n, 1}, std::move(elems));
  CallResult r = run(velkor(), 1, cell, {4, 8, 1, 1});
  EXPECT_EQ(r.error_text, "patch 151 holds NaN or Inf values");
  // Both constant patches, at 5 and 120, come before the failure, so their lines must still
  // appear.
  EXPECT_EQ(r.console(), kZeroNorm + kZeroNorm);
}

TEST(Velkor, ExportsOnlyTheGatewayUnderTheMexVersion) {
  for (mexhost::Module* m : {&velkor(), &brenvold()}) {
    EXPECT_TRUE(m->exports("mexFunction", "MEX"));
    EXPECT_TRUE(m->exports("mexVersion", "MEX"));
    // The variable stays hidden so that the module's copy cannot be tied to the one this test
    // binary defines and changes.
    EXPECT_FALSE(m->exports("MODULO_PI"));
  }
}

TEST(Brenvold, DiffersOnlyWherePiEnters) {
  EXPECT_EQ(velkor().version(), "MATLAB R14 native");
  EXPECT_EQ(brenvold().version(), "MATLAB R14 native");
  Array p = random_matrix(16, 16, 11);
  for (int modulo : {0, 1}) {
    CallResult a = run(velkor(), 1, p, {4, 8, double(modulo), 1});
    CallResult b = run(brenvold(), 1, p, {4, 8, double(modulo), 1});
    ASSERT_FALSE(a.failed);
    ASSERT_FALSE(b.failed);
    std::vector<double> da = mexhost::values(a.out(0)), db = mexhost::values(b.out(0));
    // This has to stop the test on a mismatch, because the loop indexes both vectors by the first
    // one's size.
    ASSERT_EQ(da.size(), db.size());
    bool differ = false;
    for (std::size_t k = 0; k < da.size(); ++k) {
      // The two builds must agree to within 1e-12 in each value and still differ somewhere.
      // Without the second condition, the same build loaded under both names would pass.
      EXPECT_NEAR(da[k], db[k], 1e-12);
      differ = differ || da[k] != db[k];
    }
    EXPECT_TRUE(differ) << "brenvold gave velkor's exact bits";
  }
  // Same messages and errors under its own name.
  Array p3 = mexhost::make_double_nd({4, 4, 2});
  CallResult e = run(brenvold(), 1, p3, {4, 8, 1, 1});
  EXPECT_EQ(e.error_text, "SIFT DESC: Image should have  2 dimensions\n");
  EXPECT_EQ(e.error_id, "brenvold:badDimensions");
  CallResult c = run(brenvold(), 1, p, {4, 8, 1, 1, 0});
  EXPECT_EQ(c.error_text, "cap must be greater than 0");
  // The offset bound is the same 32 pi in both builds.
  EXPECT_FALSE(run(brenvold(), 1, p, {4, 8, 1, 1, 0.2, 0, -32 * 3.141592653589793}).failed);
}

}  // namespace

namespace {

TEST(Velkor, AnyArgumentsEndInResultOrError) {
  Array p = random_matrix(12, 12, 40);
  std::vector<Array> opts = scalars({4, 8, 1, 1});
  // These are raw pointers, so the patch and the option arrays must outlive both sweeps.
  std::vector<const mxArray*> base{p.get()};
  for (const Array& a : opts) base.push_back(a.get());
  testing_support::sweep_bad_inputs(velkor(), 1, 1500, 10, base);
  testing_support::sweep_bad_inputs(brenvold(), 2, 300, 10, base);
}

// The module keeps the tables of the last patch size between calls; that must
// not keep it loaded: once the host lets it go, a later load starts afresh
// (MODULO_PI back at its load value).
TEST(Velkor, ModuleUnloadsAfterDescribingPatches) {
  // The shared velkor() module keeps its own file loaded for the rest of the run. A copy is a
  // separate file to the loader, so its unloading can be observed; the process id keeps parallel
  // runs apart.
  const std::string copy = "/tmp/velkor_unload_" + std::to_string(::getpid()) + ".mex";
  {
    // The inner block closes both streams, so the copy is fully written before it is loaded.
    std::ifstream in(mexhost::module_path("velkor"), std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  {
    // The module object must be gone before the check below, which is why it lives in its own
    // block.
    mexhost::Module m(copy);
    std::vector<Array> elems;
    for (int k = 0; k < 40; ++k) elems.push_back(random_matrix(41, 41, 60 + k));
    Array cell = mexhost::make_cell({1, 40}, std::move(elems));
    EXPECT_FALSE(run(m, 1, cell, {4, 8, 0, 1}).failed);
    EXPECT_FALSE(run(m, 1, random_matrix(41, 41, 59), {4, 8, 0, 1}).failed);
  }
  // With RTLD_NOLOAD nothing is loaded: the result is a handle if the library is still in the
  // process and null if it is not.
  void* still = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "the module stayed loaded";
  // A handle obtained this way adds a reference of its own, which has to be given back.
  if (still) dlclose(still);
  std::remove(copy.c_str());
}

}  // namespace
