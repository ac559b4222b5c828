// The command entry points (imfeat.h) against the MEX modules: for the same
// image and options, the same outputs bit for bit, the same console lines and
// warnings in the same order, and the same first error; velkor, brenvold and
// tamrisk computed by one library with each command's own constants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "drimmel_test_support.h"
#include "imfeat.h"
#include "mex_host.h"
#include "test_support.h"

using namespace testing_support;
using mexhost::CallResult;

namespace {

// Used both as a bad option value and as a bad pixel, to reach the refusals of non-finite input.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One argument in both forms: the host array and the entry point's view of
// the same data, its flags set by the test.
struct Input {
  // Owns the data that view points into, so an Input, or whatever its host is moved into, must
  // outlive each use of the view. compare_velkor relies on this: it moves the hosts into a cell
  // and goes on using the views.
  Array host;
  imfeat::ArrayView view;
};

Input doubles(Array a) {
  // The view has to be taken before the array is moved into the result, because afterwards a no
  // longer holds it. Moving the handle leaves the data where it is, so the pointer in the view
  // still holds.
  imfeat::ArrayView v = imfeat::ArrayView::doubles(mxGetPr(a.get()), mexhost::dims(a.get()));
  return {std::move(a), v};
}

Input bytes(const std::vector<std::size_t>& dims, const std::vector<std::uint8_t>& values) {
  Array a = mexhost::make_uint8(dims, values);
  imfeat::ArrayView v = imfeat::ArrayView::bytes(
      static_cast<const std::uint8_t*>(mxGetData(a.get())), mexhost::dims(a.get()));
  return {std::move(a), v};
}

Input complex_matrix(std::size_t rows, std::size_t cols) {
  // The view carries a null data pointer with real extents, so it serves only cases where the
  // entry point refuses the input from its flags, before it reads an element. The module gets a
  // real complex array of the same size.
  Input in{mexhost::make_complex(rows, cols, random_values(rows * cols, 9)),
           imfeat::ArrayView::doubles(nullptr, {rows, cols})};
  in.view.complex = true;
  // expect_same compares the full error text, so a type named in the message has to read as the
  // module words it for the host array.
  in.view.description = "complex double";
  return in;
}

// Draws values from 0 to levels - 1 with a generator seeded on each call, so the same arguments
// give the same image again. With levels 8 the largest value is 7; with 256 the whole byte range
// can occur.
std::vector<std::uint8_t> random_bytes(std::size_t n, int levels, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(0, levels - 1);
  std::vector<std::uint8_t> v(n);
  for (auto& x : v) x = static_cast<std::uint8_t>(d(gen));
  return v;
}

struct EntryRun {
  imfeat::Outcome outcome;
  // Starts with room for no outputs; run_entry replaces it once the number of requested outputs is
  // known.
  imfeat::VectorOutputs outputs{0};
  tbx::MessageLog log;
};

using Entry = std::function<void(const imfeat::Arguments&, imfeat::Outputs&, tbx::MessageLog&)>;

// The entry point with options[k] set under the name of position k.
EntryRun run_entry(const char* command, const std::vector<imfeat::Option>& table,
                   const std::vector<double>& options, int nlhs, const Entry& entry) {
  EntryRun r;
  r.outputs = imfeat::VectorOutputs(nlhs);
  imfeat::OptionValues args(table);
  // Options are given by position and set by name, so the order of the table has to be the
  // module's argument order. Positions past the end of options keep their defaults, as arguments
  // left out do for the module. There must not be more options than table entries, since table[k]
  // is not checked.
  for (std::size_t k = 0; k < options.size(); ++k) EXPECT_TRUE(args.set(table[k].name, options[k]));
  // The outputs and the log are filled through references into r, so messages logged before an
  // error are still there to compare when the entry point fails.
  r.outcome = imfeat::run(command, [&] { entry(args, r.outputs, r.log); });
  return r;
}

struct ModuleRun {
  CallResult r;
  std::string out;  // the process's standard output during the call
};

ModuleRun run_module(mexhost::Module& m, int nlhs, const std::vector<const mxArray*>& first,
                     const std::vector<double>& options) {
  // Owns the scalar option arrays for the length of the call; the argument list below holds bare
  // pointers to them.
  std::vector<Array> opts = scalars({});
  for (double v : options) opts.push_back(mexhost::make_scalar(v));
  std::vector<const mxArray*> in = first;
  for (const Array& a : opts) in.push_back(a.get());
  ModuleRun o;
  // The capture begins after the arguments are built and is finished right after the call, so out
  // holds what the module itself wrote to standard output. Lines sent through the host's console
  // arrive separately, in the events of the result.
  drimmel_testing::StdoutCapture capture;
  o.r = m.call(nlhs, in);
  o.out = capture.finish();
  return o;
}

bool is_progress(const std::string& text) {
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // does not search the rest of the text.
  return text.rfind("BEFORE LMAXSCALE", 0) == 0 || text.rfind("AFTER LMAXSCALE", 0) == 0;
}

// The error expected (none when reason is empty), and the module's: same error, same messages in
// the same order, same outputs bit for bit. The
// module prints drimmel's progress lines on standard output; the entry point
// logs them in their place among the others.
void expect_same(const EntryRun& e, const ModuleRun& m, const std::string& command,
                 const std::string& reason) {
  // The ASSERT macros return from this function alone; a calling loop carries on with its next
  // case.
  ASSERT_FALSE(m.r.exception_escaped);
  // The expected identifier is the command and the reason joined by a colon, such as
  // velkor:badPatch. The module is then compared with the entry point, so it too is held to the
  // expected reason.
  EXPECT_EQ(e.outcome.error_id, reason.empty() ? "" : command + ":" + reason);
  EXPECT_EQ(e.outcome.failed, m.r.failed);
  EXPECT_EQ(e.outcome.error_id, m.r.error_id);
  EXPECT_EQ(e.outcome.error_text, m.r.error_text);

  // Each pair is the warning flag and the text: logged comes from the entry point, shown from the
  // host's events.
  std::vector<std::pair<bool, std::string>> logged, shown;
  std::string progress, merged;
  for (const tbx::MessageLog::Entry& x : e.log.entries()) {
    // Progress lines are taken out of the log here because the module writes them to standard
    // output, where the host records no event for them. They are compared with that output further
    // down.
    if (!x.warning && is_progress(x.text))
      progress += x.text;
    else
      logged.emplace_back(x.warning, x.text);
  }
  for (const mexhost::Event& x : m.r.events)
    shown.emplace_back(x.kind == mexhost::Event::Warning, x.text);
  // The gateway hands consecutive lines to the host together: compared as
  // runs of printed text between the warnings.
  auto runs = [](const std::vector<std::pair<bool, std::string>>& v) {
    // Joins neighbouring printed texts and keeps each warning as an entry of its own. Printed "a",
    // printed "b", a warning and printed "c" become "ab", the warning and "c". The order of text
    // and warnings is still checked, and so is the number of warnings, but not how the text was
    // cut into pieces.
    std::vector<std::pair<bool, std::string>> out;
    for (const auto& x : v) {
      if (!x.first && !out.empty() && !out.back().first)
        out.back().second += x.second;
      else
        out.push_back(x);
    }
    return out;
  };
  EXPECT_EQ(runs(logged), runs(shown));
  EXPECT_EQ(progress, m.out);
  // Library error lines come between the two progress lines.
  if (!m.out.empty()) {
    // Finds the end of the first progress line and puts the host's console text there. With output
    // "B\nA\n" and console text "E\n", first is 2 and the expected log is "B\nE\nA\n". If the call
    // stopped after the first line, the remainder is empty and the console text comes last.
    const std::size_t first = m.out.find('\n') + 1;
    EXPECT_EQ(e.log.printed(), m.out.substr(0, first) + m.r.console() + m.out.substr(first));
  }

  // After an error only the identifier, the text and the messages count; outputs are compared for
  // successful calls.
  if (m.r.failed) return;
  const auto& outs = e.outputs.outputs;
  // Runs to the larger of the two counts, so an output made by one side alone shows up as a
  // difference.
  for (std::size_t k = 0; k < std::max(outs.size(), m.r.outputs.size()); ++k) {
    const bool made = k < outs.size() && outs[k].set;
    const mxArray* a = m.r.out(k);
    // Has to end the comparison on a mismatch, because the lines below read the module's array
    // through a.
    ASSERT_EQ(made, a != nullptr) << "output " << k + 1;
    if (!made) continue;
    EXPECT_EQ(outs[k].extents, mexhost::dims(a)) << "output " << k + 1;
    const std::vector<double> v = mexhost::values(a);
    // The sizes must agree before memcmp, which reads v.size() doubles from both buffers.
    ASSERT_EQ(outs[k].values.size(), v.size());
    if (!v.empty()) {
      // Compares bytes rather than numbers: equal NaN patterns pass, which == would reject, and
      // 0.0 against -0.0 fails, which == would accept. The check for an empty vector keeps a
      // possibly null data pointer away from memcmp.
      EXPECT_EQ(std::memcmp(outs[k].values.data(), v.data(), v.size() * sizeof(double)), 0)
          << "output " << k + 1;
    }
  }
}

// Fresh modules start with MODULO_PI as at load, as the entry points' defaults do.
mexhost::Module& module(const std::string& name) {
  // Each module is loaded at its first use and kept for the rest of the process, so later tests
  // call the same instance. The vector holds pointers, so references handed out earlier stay valid
  // when it grows.
  static std::vector<std::pair<std::string, std::unique_ptr<mexhost::Module>>> loaded;
  for (auto& m : loaded)
    if (m.first == name) return *m.second;
  loaded.emplace_back(name, std::make_unique<mexhost::Module>(mexhost::module_path(name), true));
  return *loaded.back().second;
}

// ---- velkor and brenvold ----------------------------------------------------

struct VelkorCase {
  const char* name;
  const char* error;                            // the reason of the refusal; empty: none
  std::function<std::vector<Input>()> patches;  // empty: no argument at all
  // True wraps all the patches in a 1-by-n cell; false passes the first patch alone as a plain
  // matrix. It has no effect when there are no patches.
  bool cell;
  // In the order of velkor_options(); a shorter list leaves the rest at their defaults.
  std::vector<double> options;
  int nlhs;
};

// Returns three patches of different sizes. Cases below replace or alter entries 0, 1 and 2 by
// index, so the count and the order matter. The fixed seeds let separate calls be compared with
// each other.
std::vector<Input> two_patches() {
  std::vector<Input> p;
  p.push_back(doubles(random_matrix(10, 12, 1)));
  p.push_back(doubles(mexhost::make_double(5, 5, std::vector<double>(25, 1.0))));  // zero norm
  p.push_back(doubles(random_matrix(9, 7, 2)));
  return p;
}

EntryRun compare_velkor(const char* command, const SiftConstants& constants, const VelkorCase& c) {
  std::vector<Input> inputs = c.patches();
  std::vector<const mxArray*> first;
  imfeat::PatchList list;
  std::vector<imfeat::ArrayView> views;
  // The views are copied out before the hosts are moved into the cell below.
  for (const Input& in : inputs) views.push_back(in.view);
  Array cell;
  if (inputs.empty()) {
    // Marks the patch argument as absent, which is not the same as an empty list; the module is
    // likewise called without a first argument.
    list.missing = true;
  } else if (c.cell) {
    std::vector<Array> elements;
    for (Input& in : inputs) elements.push_back(std::move(in.host));
    // The count is read before elements is moved from. Inside the call the order in which
    // arguments are evaluated is not fixed, and the size could be read from an emptied vector.
    const std::size_t n = elements.size();
    cell = mexhost::make_cell({1, n}, std::move(elements));
    first.push_back(cell.get());
    list = imfeat::PatchList::of(views);
  } else {
    first.push_back(inputs[0].host.get());
    list = imfeat::PatchList::of({views[0]});
  }
  EntryRun e = run_entry(command, imfeat::velkor_options(), c.options, c.nlhs,
                         [&](const imfeat::Arguments& a, imfeat::Outputs& o, tbx::MessageLog& l) {
                           imfeat::velkor(command, list, a, constants, o, l);
                         });
  SCOPED_TRACE(std::string(command) + ": " + c.name);
  // The command name selects the module to load and is also the prefix of the expected error
  // identifier.
  expect_same(e, run_module(module(command), c.nlhs, first, c.options), command, c.error);
  return e;
}

// The table is built on first use and shared by two tests. Its first entry must remain a
// successful case with descriptors, because BrenvoldsConstantsChangeTheDescriptors takes it by
// index.
const std::vector<VelkorCase>& velkor_cases() {
  static const std::vector<VelkorCase> cases = {
      {"descriptors", "", two_patches, true, {4, 8, 1, 1}, 2},
      {"half-turn bins off, one patch",
       "",
       [] {
         std::vector<Input> p;
         p.push_back(doubles(random_matrix(11, 13, 3)));
         return p;
       },
       false,
       {2, 6, 0, 1, 0.3, 0.01, 0.5},
       1},
      {"skip_orientation left at 0", "orientationNotSupported", two_patches, true, {3, 4}, 1},
      {"no argument", "noInput", [] { return std::vector<Input>(); }, false, {}, 1},
      {"no output", "noOutput", two_patches, true, {4, 8, 1, 1}, 0},
      {"MODULO_PI refused before num_bins", "badArgument", two_patches, true, {4, 0, kNaN, 1}, 1},
      {"no bins", "badArgument", two_patches, true, {4, 0, 1, 1}, 1},
      {"cap 0", "badArgument", two_patches, true, {4, 8, 1, 1, 0}, 1},
      {"NaN in the second patch",
       "badPatch",
       [] {
         std::vector<Input> p = two_patches();
         // Writing through the host array is enough: the view refers to the same data, so both
         // sides see the NaN.
         mxGetPr(p[1].host.get())[3] = kNaN;
         return p;
       },
       true,
       {4, 8, 1, 1},
       1},
      {"complex third patch",
       "badPatch",
       [] {
         std::vector<Input> p = two_patches();
         // Replaces the whole Input, so that host and view still describe the same array.
         p[2] = complex_matrix(6, 6);
         return p;
       },
       true,
       {4, 8, 1, 1},
       1},
      {"3-D first patch",
       "badDimensions",
       [] {
         std::vector<Input> p = two_patches();
         p[0] = doubles(mexhost::make_double_nd({4, 4, 2}));
         return p;
       },
       true,
       {4, 8, 1, 1},
       2},
  };
  return cases;
}

TEST(Commands, VelkorAndBrenvoldAsTheirModules) {
  for (const VelkorCase& c : velkor_cases()) {
    compare_velkor("velkor", imfeat::velkor_constants(), c);
    compare_velkor("brenvold", imfeat::brenvold_constants(), c);
  }
}

TEST(Commands, VelkorMissingCellElement) {
  // An empty cell element reaches the entry point as a missing view.
  Array good = random_matrix(8, 8, 4);
  std::vector<Array> elements;
  // The cell gets its own copy of the patch, while good stays with the test to back the entry
  // point's view.
  elements.push_back(mexhost::make_double(8, 8, mexhost::values(good.get())));
  elements.push_back(nullptr);
  Array cell = mexhost::make_cell({1, 2}, std::move(elements));
  imfeat::PatchList list = imfeat::PatchList::of(
      {imfeat::ArrayView::doubles(mxGetPr(good.get()), {8, 8}), imfeat::ArrayView::none()});
  EntryRun e = run_entry("velkor", imfeat::velkor_options(), {4, 8, 1, 1}, 1,
                         [&](const imfeat::Arguments& a, imfeat::Outputs& o, tbx::MessageLog& l) {
                           imfeat::velkor("velkor", list, a, imfeat::velkor_constants(), o, l);
                         });
  expect_same(e, run_module(module("velkor"), 1, {cell.get()}, {4, 8, 1, 1}), "velkor", "badPatch");
}

TEST(Commands, BrenvoldsConstantsChangeTheDescriptors) {
  const VelkorCase& c = velkor_cases()[0];
  const EntryRun v = compare_velkor("velkor", imfeat::velkor_constants(), c);
  const EntryRun b = compare_velkor("brenvold", imfeat::brenvold_constants(), c);
  ASSERT_FALSE(v.outcome.failed);
  ASSERT_FALSE(b.outcome.failed);
  // Shows that the two sets of constants give different descriptors for these patches, so the
  // comparisons with the modules can tell them apart.
  EXPECT_NE(v.outputs.outputs[0].values, b.outputs.outputs[0].values);
  // The other way round: velkor's results with brenvold's name are not brenvold's.
  const EntryRun mixed =
      run_entry("brenvold", imfeat::velkor_options(), c.options, 2,
                [&](const imfeat::Arguments& a, imfeat::Outputs& o, tbx::MessageLog& l) {
                  std::vector<Input> in = c.patches();
                  std::vector<imfeat::ArrayView> views;
                  for (const Input& x : in) views.push_back(x.view);
                  // Only the name is brenvold's here; the constants are velkor's. The results must
                  // equal velkor's, which shows that the constants, not the command name, decide
                  // the values.
                  imfeat::velkor("brenvold", imfeat::PatchList::of(views), a,
                                 imfeat::velkor_constants(), o, l);
                });
  EXPECT_EQ(mixed.outputs.outputs[0].values, v.outputs.outputs[0].values);
}

TEST(Commands, ModuloPiIsStoredBeforeALaterRefusal) {
  Array p = random_matrix(8, 8, 5);
  // Starts at a value that is neither 0 nor 1, so the final check can only pass if the call wrote
  // to it.
  int store = 7;
  // The fourth option, 0, causes the refusal, and the fifth, 1, is the MODULO_PI value to be
  // stored. The store must therefore happen before the fourth option is rejected, although it
  // comes earlier in the list.
  EntryRun e = run_entry("tamrisk", imfeat::tamrisk_options(), {7, 41, 2, 0, 1}, 1,
                         [&](const imfeat::Arguments& a, imfeat::Outputs& o, tbx::MessageLog& l) {
                           imfeat::tamrisk(imfeat::ArrayView::doubles(mxGetPr(p.get()), {8, 8}), a,
                                           imfeat::tamrisk_constants(), o, l, &store);
                         });
  EXPECT_EQ(e.outcome.error_id, "tamrisk:badArgument");
  EXPECT_EQ(store, 1);
}

// ---- tamrisk ---------------------------------------------------------------

struct TamriskCase {
  const char* name;
  const char* error;  // the reason of the refusal; empty: none
  // A function rather than a stored image, so each case builds its own and may alter it, as the
  // NaN case does.
  std::function<Input()> image;
  std::vector<double> options;
  int nlhs;
};

Input tamrisk_image() { return doubles(random_matrix(40, 52, 6)); }

TEST(Commands, TamriskAsItsModule) {
  const std::vector<TamriskCase> cases = {
      {"defaults", "", tamrisk_image, {}, 2},
      {"max_size 25", "", tamrisk_image, {7, 25}, 2},
      {"dominant orientation", "", tamrisk_image, {7, 15, 2, 8, 1, 0, 0.3, 0.01, 0.25}, 2},
      {"dominant orientation, full turn", "", tamrisk_image, {8, 13, 3, 6, 0, 0}, 1},
      {"flat image", "", [] { return doubles(mexhost::make_double(20, 20)); }, {7, 9, 2, 8, 0}, 1},
      {"no output", "noOutput", tamrisk_image, {}, 0},
      {"negative num_cells", "badArgument", tamrisk_image, {7, 41, -1}, 1},
      {"cap 0", "badArgument", tamrisk_image, {7, 41, 2, 8, 0, 1, 0}, 1},
      {"3-D image",
       "badDimensions",
       [] {
         return doubles(mexhost::make_double_nd({5, 5, 2}));
       },
       {},
       1},
      {"complex image", "badImage", [] { return complex_matrix(20, 20); }, {}, 1},
      {"uint8 image",
       "badImage",
       [] {
         Input in = bytes({20, 20}, random_bytes(400, 256, 7));
         // The view is given the type name that the error text is compared on, as in
         // complex_matrix.
         in.view.description = "uint8";
         return in;
       },
       {},
       1},
      {"NaN in the image",
       "badImage",
       [] {
         Input in = tamrisk_image();
         // The data is stored by columns, so in this 40-row image element 100 is row 20 of column
         // 2, counting from 0: 2 * 40 + 20.
         mxGetPr(in.host.get())[100] = kNaN;
         return in;
       },
       {7, 25},
       1},
  };
  for (const TamriskCase& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = c.image();
    EntryRun e = run_entry("tamrisk", imfeat::tamrisk_options(), c.options, c.nlhs,
                           [&](const imfeat::Arguments& a, imfeat::Outputs& o, tbx::MessageLog& l) {
                             imfeat::tamrisk(in.view, a, imfeat::tamrisk_constants(), o, l);
                           });
    expect_same(e, run_module(module("tamrisk"), c.nlhs, {in.host.get()}, c.options), "tamrisk",
                c.error);
  }
  // No argument at all.
  EntryRun e =
      run_entry("tamrisk", imfeat::tamrisk_options(), {}, 1,
                [&](const imfeat::Arguments& a, imfeat::Outputs& o, tbx::MessageLog& l) {
                  // An absent image is passed as a view of nothing, and the module is called with
                  // an empty argument list.
                  imfeat::tamrisk(imfeat::ArrayView::none(), a, imfeat::tamrisk_constants(), o, l);
                });
  expect_same(e, run_module(module("tamrisk"), 1, {}, {}), "tamrisk", "noInput");
}

// ---- Quorvane ----------------------------------------------------------------

struct QuorvaneCase {
  const char* name;
  const char* error;  // the reason of the refusal; empty: none
  std::function<Input()> image;
  std::vector<double> options;
};

// Pixels run from 0 to 7, which fits the 8 bins of the successful cases. The last case in the
// table asks for 4 bins, so values from 4 to 7 lead to pixelOutOfRange.
Input grey() { return bytes({30, 33}, random_bytes(30 * 33, 8, 11)); }

TEST(Commands, QuorvaneAsItsModule) {
  // The option lists follow quorvane_options(). In the case that stops beyond int, 3e10 is a valid
  // double but exceeds the largest 32-bit int, 2147483647, so it must be refused and not
  // converted.
  const std::vector<QuorvaneCase> cases = {
      {"grey", "", grey, {1, 5, 8, 0, 0}},
      {"anti-aliased", "", grey, {1, 5, 8, 0, 1}},
      {"Parzen",
       "",
       [] {
         return bytes({24, 26}, random_bytes(24 * 26, 256, 12));
       },
       {2, 5, 0, 3, 0}},
      {"colour",
       "",
       [] {
         return bytes({20, 22, 3}, random_bytes(3 * 20 * 22, 4, 13));
       },
       {1, 4, 4, 0, 0}},
      {"two planes",
       "",
       [] {
         return bytes({20, 22, 2}, random_bytes(2 * 20 * 22, 4, 14));
       },
       {1, 4, 4, 0, 0}},
      {"four planes: the console line, then an error",
       "tooManyChannels",
       [] {
         // 256 here is the number of bytes, 8 * 8 * 4; the pixel values themselves stay below 4.
         return bytes({8, 8, 4}, random_bytes(256, 4, 15));
       },
       {1, 4, 4, 0, 0}},
      {"three arguments", "notEnoughInputs", grey, {1, 5}},
      {"no argument after the image", "notEnoughInputs", grey, {}},
      {"double image",
       "badImage",
       [] {
         Input in = doubles(random_matrix(10, 10, 16));
         return in;
       },
       {1, 5, 8, 0, 0}},
      {"start 0", "badArgument", grey, {0, 5, 8, 0, 0}},
      {"NaN sigma", "badArgument", grey, {1, 5, 8, kNaN, 0}},
      {"stop beyond int", "badArgument", grey, {1, 3e10, 8, 0, 0}},
      {"pixel beyond the bins", "pixelOutOfRange", grey, {1, 5, 4, 0, 0}},
  };
  for (const QuorvaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = c.image();
    // The number of outputs is fixed at one, so these cases carry no count of their own.
    EntryRun e = run_entry("Quorvane", imfeat::quorvane_options(), c.options, 1,
                           [&](const imfeat::Arguments& a, imfeat::Outputs& o, tbx::MessageLog& l) {
                             imfeat::quorvane(in.view, a, o, l);
                           });
    expect_same(e, run_module(module("Quorvane"), 1, {in.host.get()}, c.options), "Quorvane",
                c.error);
  }
}

// ---- drimmel -----------------------------------------------------------------

struct DrimmelCase {
  const char* name;
  const char* error;  // the reason of the refusal; empty: none
  std::function<Input()> image;
  std::vector<double> options;
  int nlhs;
};

Input blobs() {
  return doubles(mexhost::make_double(50, 60, drimmel_testing::random_blobs(50, 60, 5)));
}

TEST(Commands, DrimmelAsItsModule) {
  // The full argument list is the image and seven options. The case with six is refused for its
  // count, before any question of the values.
  const std::vector<DrimmelCase> cases = {
      {"LOG", "", blobs, {1.5, 1.3, 5, 0.7, 5, 2, 0}, 2},
      {"HL", "", blobs, {1.5, 1.3, 5, 0.7, 1, 1, 1}, 2},
      {"one level, one output", "", blobs, {2, 1.5, 1, 0.7, 1, 1, 0}, 1},
      {"failed refinement",
       "",
       [] {
         // The expected reason is empty: a refinement that fails is not an error of the command,
         // and both outputs are still compared.
         return doubles(
             mexhost::make_double(64, 64, drimmel_testing::blob_image(64, 64, {{32, 32, 0.8, 1}})));
       },
       {0.5, 1.25, 5, 0.7, 1, 1, 0},
       2},
      {"six options", "wrongNumberOfInputs", blobs, {1.5, 1.3, 5, 0.7, 5, 2}, 1},
      {"negative n_levels", "badArgument", blobs, {1.5, 1.3, -1, 0.7, 5, 2, 0}, 1},
      {"ip_type 2", "badArgument", blobs, {1.5, 1.3, 5, 0.7, 5, 2, 2}, 1},
      {"s0 0", "badArgument", blobs, {0, 1.3, 5, 0.7, 5, 2, 0}, 1},
      {"scale too large", "badScale", blobs, {5000, 3, 5, 0.7, 5, 2, 0}, 1},
      {"complex image",
       "badImage",
       [] { return complex_matrix(20, 20); },
       {1.5, 1.3, 5, 0.7, 5, 2, 0},
       1},
      {"zero extent",
       "badImage",
       [] {
         // One zero extent leaves the array without elements, whatever the others are; the command
         // has to refuse it, not return empty outputs.
         return doubles(mexhost::make_double_nd({0, 7, 2}));
       },
       {1.5, 1.3, 5, 0.7, 5, 2, 0},
       1},
  };
  for (const DrimmelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = c.image();
    EntryRun e = run_entry("drimmel", imfeat::drimmel_options(), c.options, c.nlhs,
                           [&](const imfeat::Arguments& a, imfeat::Outputs& o, tbx::MessageLog& l) {
                             imfeat::drimmel(in.view, a, o, l);
                           });
    // For this command expect_same also compares the progress lines from standard output and the
    // place of the host's console text between them.
    expect_same(e, run_module(module("drimmel"), c.nlhs, {in.host.get()}, c.options), "drimmel",
                c.error);
  }
}

}  // namespace
