// What users see of the commands through the test host: refusals of text where
// a number is expected (the options are positional), Quorvane's refused shapes
// and its open console line before an error, and IMFEAT_QUIET.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drimmel_test_support.h"
#include "imfeat.h"
#include "mex_host.h"
#include "test_support.h"

using namespace testing_support;
using mexhost::Array;
using mexhost::CallResult;

namespace {

// The first call loads all five modules, whatever the command, and they stay loaded for the life
// of the process, so both tests that use the host run on the same instances. A name that matches
// none of the four comparisons gets drimmel, so a misspelt command doesn't fail here.
mexhost::Module& module(const std::string& command) {
  static mexhost::Module velkor(mexhost::module_path("velkor"));
  static mexhost::Module brenvold(mexhost::module_path("brenvold"));
  static mexhost::Module tamrisk(mexhost::module_path("tamrisk"));
  static mexhost::Module quorvane(mexhost::module_path("Quorvane"));
  static mexhost::Module drimmel(mexhost::module_path("drimmel"));
  return command == "velkor"     ? velkor
         : command == "brenvold" ? brenvold
         : command == "tamrisk"  ? tamrisk
         : command == "Quorvane" ? quorvane
                                 : drimmel;
}

const std::string kBanner =
    std::string("Quorvane, toolbox version ") + TOOLBOX_VERSION +
    "\nFree software under the BSD 2-Clause licence.\n";

// A call's arguments: numbers become double scalars, text a char array, and
// "true"/"false" logical scalars.
struct Arg {
  // The kind decides which field counts: text for Text, number for the other two, with a logical
  // held as 1.0 or 0.0.
  enum Kind { Number, Text, Logical } kind;
  double number = 0;
  std::string text;
};
Arg num(double v) { return {Arg::Number, v, ""}; }
Arg text(const std::string& t) { return {Arg::Text, 0, t}; }
Arg logical(bool v) { return {Arg::Logical, v ? 1.0 : 0.0, ""}; }

// Logical is the case left after the two tests, so a new kind needs its own branch here or it
// would turn into a logical.
Array make(const Arg& a) {
  if (a.kind == Arg::Text) return mexhost::make_string(a.text);
  if (a.kind == Arg::Number) return mexhost::make_scalar(a.number);
  return Array(mxCreateLogicalScalar(a.number != 0));
}

struct Call {
  CallResult r;
  std::string out;  // the process's standard output during the call
};

// The image or patch goes in front of the rest, so rest[0] is the command's argument 2. That is
// the numbering the expected refusals use.
Call call(const std::string& command, int nlhs, const Array& first, const std::vector<Arg>& rest) {
  // These own the option arrays, while the argument list holds bare pointers. They have to live
  // until the module has returned.
  std::vector<Array> held;
  for (const Arg& a : rest) held.push_back(make(a));
  std::vector<const mxArray*> in{first.get()};
  for (const Array& a : held) in.push_back(a.get());
  Call c;
  // The capture starts after the arguments are built and ends straight after the call, so the text
  // belongs to the call alone.
  drimmel_testing::StdoutCapture capture;
  c.r = module(command).call(nlhs, in);
  c.out = capture.finish();
  return c;
}

// Sets an environment variable (or unsets it, for null) while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the variable changes, because setenv may
    // invalidate what getenv returned. The flag tells a variable that was unset from one that was
    // set to empty text; the destructor needs that to put back the right state.
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  bool had_;
  std::string old_;
};

// Each case runs one command and compares the whole result: error id, error text and console. A
// case with an empty id uses the same checks, which then demand no failure and no error text.
TEST(Texts, RefusalsOfWhatIsNotANumberAndOfQuorvaneShapes) {
  const Array P = random_matrix(16, 16, 1);
  const Array I = random_matrix(30, 30, 2);
  const Array grey = mexhost::make_uint8({20, 20}, std::vector<std::uint8_t>(400, 1));
  std::vector<std::uint8_t> high(400, 1);
  // A single pixel of 9 among ones is enough: with 8 bins the allowed values end at 7, and the
  // error must report the largest value found.
  high[57] = 9;
  const Array grey9 = mexhost::make_uint8({20, 20}, high);
  const Array planes4 = mexhost::make_uint8({20, 20, 4}, std::vector<std::uint8_t>(1600, 1));
  // This starts at the bracket because velkor and brenvold take the same list; each case puts the
  // command's name in front.
  const std::string velkor_order =
      "(P, num_cells, num_bins, MODULO_PI, skip_orientation, cap, magnitude_threshold, "
      "angle_offset)";
  const std::string tamrisk_order =
      "tamrisk(I, min_size, max_size, num_cells, num_bins, MODULO_PI, skip_orientation, cap, "
      "magnitude_threshold, angle_offset)";
  const std::string positional = " must be a number, not text: the options are positional: ";
  struct Case {
    std::string command;
    // A reference, so several cases can share one image. The arrays above must therefore outlive
    // the table.
    const Array& first;
    std::vector<Arg> rest;
    std::string id, text, console;  // id empty: the call computes
  };
  // Text is refused by type, not by content: "4" fails for num_cells though it spells a number,
  // and so does the empty text for angle_offset. Logical flags are accepted where a number would
  // do. Quorvane's refusals still show the banner, so it is printed before the arguments are
  // checked.
  const std::vector<Case> cases = {
      {"velkor", P, {text("4"), num(8), num(1), num(1)}, "velkor:badArgument",
       "num_cells (argument 2)" + positional + "velkor" + velkor_order, ""},
      {"brenvold", P, {num(4), num(8), num(1), num(1), text("cap")}, "brenvold:badArgument",
       "cap (argument 6)" + positional + "brenvold" + velkor_order, ""},
      {"velkor", P, {num(4), num(8), logical(true), logical(true)}, "", "", ""},
      {"tamrisk", I, {text("min_size"), num(9)}, "tamrisk:badArgument",
       "min_size (argument 2)" + positional + tamrisk_order, ""},
      {"tamrisk", I, {num(7), num(9), num(2), num(8), num(0), num(1), num(0.4), num(0), text("")},
       "tamrisk:badArgument", "angle_offset (argument 10)" + positional + tamrisk_order, ""},
      {"tamrisk", I, {num(7), num(9), num(2), num(8), logical(false), logical(true)}, "", "", ""},
      {"Quorvane", grey, {num(1), num(5), text("bins"), num(1), num(0)}, "Quorvane:badArgument",
       "bins (argument 4)" + positional + "Quorvane(I, start, stop, bins, sigma, antialias)",
       kBanner},
      {"Quorvane", grey, {num(1), num(5), num(4), num(1), logical(true)}, "", "",
       kBanner + "Input is scalar image. Histogram with 4 bins. Calculating Scale Saliency..."
                 "using anti-aliased sampling...done.\n"},
      {"drimmel", I, {num(2), num(1.4), num(4), num(0.7), num(1), num(1), text("HL")},
       "drimmel:badArgument",
       "ip_type (argument 8)" + positional +
           "drimmel(I, s0, s_k, n_levels, s_ratio, threshold1, threshold2, ip_type)",
       ""},
      // More than three planes: the documented line, then an error.
      {"Quorvane", planes4, {num(1), num(5), num(4), num(1), num(0)}, "Quorvane:tooManyChannels",
       "the image must be M-by-N, M-by-N-by-2 or M-by-N-by-3 (it is 20 by 20 by 4)",
       kBanner + "Sorry cannot handle greater than 3 dimensional input images.\n"},
      // Refused after "Calculating Scale Saliency...": that line is ended first.
      {"Quorvane", grey9, {num(1), num(5), num(8), num(1), num(0)}, "Quorvane:pixelOutOfRange",
       "pixel values must be below the bin count 8 (the largest value found is 9)",
       kBanner + "Input is scalar image. Histogram with 8 bins. Calculating Scale Saliency...\n"},
  };
  for (const Case& c : cases) {
    // Quorvane must behave the same whether or not the caller asks for an output, so it runs with
    // 0 and 1.
    for (int nlhs : {0, 1}) {
      if (nlhs == 0 && c.command != "Quorvane") continue;  // the others need an output
      SCOPED_TRACE(c.command + " " + c.text + " nlhs " + std::to_string(nlhs));
      const Call got = call(c.command, nlhs, c.first, c.rest);
      EXPECT_FALSE(got.r.exception_escaped);
      EXPECT_EQ(got.r.failed, !c.id.empty());
      EXPECT_EQ(got.r.error_id, c.id);
      EXPECT_EQ(got.r.error_text, c.text);
      // For commands with an empty expected console this also proves that nothing was printed
      // before the refusal.
      EXPECT_EQ(got.r.console(), c.console);
      if (!c.id.empty()) {
        // A failed call must not leave a half-made result in the output slot.
        EXPECT_EQ(got.r.out(0), nullptr);
      }
    }
  }
}

TEST(Texts, QuietEnvironmentLeavesOutConsoleLinesOnly) {
  // velkor: a warning, a printed line, then an error; drimmel: its progress
  // lines on standard output; Quorvane: banner and progress texts.
  const Array corner = mexhost::make_double(3, 3, {0, 0, 0, 1, 0, 0, 0, 0, 0});
  const Array I = random_matrix(20, 20, 3);
  const Array grey = mexhost::make_uint8({20, 20}, std::vector<std::uint8_t>(400, 1));
  const std::string warning = "Numerical problems when converting to desc. dimension";
  // Of these values only "1" silences the commands. Empty text and "yes" count as not quiet, just
  // like an unset variable.
  const struct {
    const char* value;  // null: unset
    bool quiet;
  } settings[] = {{nullptr, false}, {"1", true}, {"0", false}, {"", false}, {"yes", false}};
  for (const auto& s : settings) {
    SCOPED_TRACE(s.value ? std::string("IMFEAT_QUIET=") + s.value : "IMFEAT_QUIET unset");
    // Made anew in each round, so the caller's value is back before the next setting is applied,
    // even if an ASSERT leaves the test early.
    ScopedEnv env("IMFEAT_QUIET", s.value);
    const Call v = call("velkor", 1, corner, {num(0), num(8), num(1), num(1)});
    EXPECT_EQ(v.r.error_id, "velkor:indexOutOfBounds");
    EXPECT_EQ(v.r.error_text, "OUT OF BOUNDS");
    // The warning and the error are expected under every setting; only the printed line depends on
    // it.
    EXPECT_EQ(v.r.warnings(), std::vector<std::string>{warning});
    EXPECT_EQ(v.r.console(), s.quiet ? "" : "BAD INDEX 4 0 0 4\n");

    const Call d = call("drimmel", 2, I, {num(2), num(1.4), num(3), num(0.7), num(1), num(1), num(0)});
    ASSERT_FALSE(d.r.failed) << d.r.error_text;
    EXPECT_NE(d.r.out(1), nullptr);
    // drimmel's progress goes to the process's standard output and not to the host's console, so
    // the captured text is what is tested here.
    EXPECT_EQ(d.out.empty(), s.quiet) << d.out;
    EXPECT_EQ(d.r.console(), "");

    const Call q = call("Quorvane", 1, grey, {num(1), num(4), num(2), num(1), num(0)});
    ASSERT_FALSE(q.r.failed) << q.r.error_text;
    EXPECT_EQ(q.r.console().empty(), s.quiet);
  }
  // The variable is read at every call: the same module prints again.
  ScopedEnv env("IMFEAT_QUIET", nullptr);
  EXPECT_EQ(call("velkor", 1, corner, {num(0), num(8), num(1), num(1)}).r.console(),
            "BAD INDEX 4 0 0 4\n");
}

TEST(Texts, EntryPointsLogEveryLineWhenQuiet) {
  // Quietness is the MEX modules' business: other callers get every line.
  ScopedEnv env("IMFEAT_QUIET", "1");
  // A constant image has no gradients, so its descriptors have zero norm and the core logs a line
  // about it.
  const std::vector<double> flat(30 * 30, 0.5);
  imfeat::VectorOutputs out(1);
  tbx::MessageLog log;
  imfeat::OptionValues opts(imfeat::tamrisk_options());
  // The entry point is called directly, without a module or the host. Errors come back in the
  // Outcome, not as an exception the test would have to catch.
  const imfeat::Outcome r = imfeat::run("tamrisk", [&] {
    imfeat::tamrisk(imfeat::ArrayView::doubles(flat.data(), {30, 30}), opts,
                    imfeat::tamrisk_constants(), out, log);
  });
  ASSERT_FALSE(r.failed) << r.error_text;
  EXPECT_FALSE(log.printed().empty());
  // Position 0 means the log begins with this line, not merely that it contains it.
  EXPECT_EQ(log.printed().find("CapAndNormalizeFV cannot normalize with norm = 0.0\n"), 0u);
}

}  // namespace
