// The commands of the toolbox as plain C++ functions, one entry point per
// command, without a host: image and options in, outputs and console messages
// out. The MEX gateways and every other caller (the batch program, language
// bindings) call these, so a command's steps, checks and texts exist once.
//
// Calling convention (the same for every command):
//  - Inputs are ArrayViews of caller-owned column-major arrays; nothing is copied.
//  - Options are positional: each command publishes its table (name, default)
//    in the order of its arguments after the image. The caller answers, per
//    position, "not given" or "given with value v (a double)" through an
//    Arguments object; OptionValues is a ready one that is filled by name. The
//    entry point reads the positions in the command's own order and does every
//    check (truncation to int, ranges) with the command's texts.
//  - Outputs are created through the caller's Outputs: requested() is the
//    number of outputs asked for (nlhs), create() hands back zero-filled
//    column-major doubles the entry point writes into.
//  - Console lines and warnings are appended, in order, to the caller's
//    tbx::MessageLog (drimmel: see LiveConsole).
//  - A refusal or failure is thrown as tbx::Error(reason, text); the host error
//    identifier is "<command>:<reason>" and the text is shown as it is. Texts
//    do not start with the command's name: the hosts put it in front (Octave
//    shows "<command>: <text>", MATLAB "Error using <command>"), so a caller
//    without a host names the command itself where it shows a text. An
//    exhausted allocator throws std::bad_alloc, which the MEX modules report as
//    "<command>:outOfMemory" with the text "out of memory"; run() below does
//    the same for other callers. Messages logged before a failure are still to
//    be shown, before the error.
//  - Stopping: a caller that may want a call to stop while it computes runs it
//    under a tbx::Cancel (cancel.h), through run() below or a CancelScope of
//    its own. The call then ends at the next unit of work after the Cancel
//    says stop, with tbx::Error "interrupted" (text "interrupted"), before any
//    output is created or after the outputs made so far, which the caller
//    discards as for any failure. Without one, nothing changes.
//  - No state is kept between calls, except Quorvane's entropy table, which
//    every call refills with the same values (so calls of Quorvane must not run
//    at the same time on several threads).
#ifndef TOOLBOX_COMMON_IMFEAT_H
#define TOOLBOX_COMMON_IMFEAT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cancel.h"
#include "sift_func.h"
#include "threads.h"
#include "toolbox_error.h"

namespace imfeat {

// ---- Inputs ---------------------------------------------------------------

enum class ElementType { Double, Uint8, Other };

// A column-major array of the caller's. The flags and the description are what
// the refusals look at: a host hands in whatever the user passed (a complex
// matrix, a cell), and the command refuses it with "(it is <description>)".
struct ArrayView {
  const void* data = nullptr;  // double or uint8 elements, as type says
  ElementType type = ElementType::Double;
  std::vector<std::size_t> extents;  // as a host reports them: at least two
  bool complex = false;
  bool sparse = false;
  // The class as refusal texts name it ("double", "complex double", "cell",
  // ...); empty: "double" or "uint8" after type.
  std::string description;
  // No array at all: the argument was not passed (or, for velkor, an empty
  // cell element).
  bool missing = false;

  static ArrayView doubles(const double* data, std::vector<std::size_t> extents) {
    ArrayView v;
    v.data = data;
    v.extents = std::move(extents);
    return v;
  }
  static ArrayView bytes(const std::uint8_t* data, std::vector<std::size_t> extents) {
    ArrayView v = doubles(nullptr, std::move(extents));
    v.data = data;
    v.type = ElementType::Uint8;
    return v;
  }
  static ArrayView none() {
    ArrayView v;
    v.missing = true;
    return v;
  }

  std::string describe() const {
    if (!description.empty()) return description;
    return type == ElementType::Uint8 ? "uint8" : type == ElementType::Double ? "double" : "other";
  }
  bool real_full_double() const { return type == ElementType::Double && !complex && !sparse; }
};

// velkor's input: a cell of patches or one patch. patch(n) is asked for in
// order, n = 0 .. count-1, each at most once, after the options are checked.
struct PatchList {
  bool missing = false;  // no argument at all
  std::size_t count = 0;
  std::function<ArrayView(std::size_t n)> patch;

  static PatchList of(std::vector<ArrayView> patches) {
    PatchList p;
    p.count = patches.size();
    p.patch = [list = std::move(patches)](std::size_t n) { return list[n]; };
    return p;
  }
};

// ---- Options --------------------------------------------------------------

struct Option {
  const char* name;
  bool has_default;
  double default_value;
};

// The option positions of a call. value(k) is asked for only where given(k),
// in the command's order; it may throw the caller's own refusal of the value
// (the MEX gateways refuse a non-numeric argument there, with its texts).
class Arguments {
 public:
  virtual ~Arguments() = default;
  virtual bool given(std::size_t k) const = 0;
  virtual double value(std::size_t k) const = 0;
  // Positional arguments beyond the table (only drimmel refuses them).
  virtual std::size_t surplus() const { return 0; }
};

// Options set by name, for callers that have names (--opt name=value,
// keyword arguments). Unset positions are not given: the command's default
// applies, or the command refuses the call as it would a missing argument.
class OptionValues : public Arguments {
 public:
  explicit OptionValues(const std::vector<Option>& table) : table_(table), values_(table.size()) {}
  // False (and nothing set) for a name not in the table. Names are exact.
  bool set(const std::string& name, double value) {
    for (std::size_t k = 0; k < table_.size(); ++k)
      if (name == table_[k].name) {
        values_[k] = value;
        return true;
      }
    return false;
  }
  bool given(std::size_t k) const override { return k < values_.size() && values_[k].has_value(); }
  double value(std::size_t k) const override { return *values_[k]; }

 private:
  const std::vector<Option>& table_;
  std::vector<std::optional<double>> values_;
};

// The tables, in argument order after the image. MODULO_PI's real default is
// the modulo_pi of the constants a call gets (velkor_constants() and so on).
const std::vector<Option>& velkor_options();    // velkor and brenvold
const std::vector<Option>& tamrisk_options();
const std::vector<Option>& quorvane_options();  // no defaults
const std::vector<Option>& drimmel_options();   // no defaults

// The order of a command's arguments as its help text writes the call, every
// option of its table included: "tamrisk(I, min_size, max_size, num_cells,
// ...)". The first argument is P for velkor and brenvold, I for the others.
inline std::string call_order(const char* command, const std::vector<Option>& table) {
  const bool patches = std::strcmp(command, "velkor") == 0 || std::strcmp(command, "brenvold") == 0;
  std::string out = std::string(command) + (patches ? "(P" : "(I");
  for (const Option& o : table) out += std::string(", ") + o.name;
  return out + ")";
}

// The refusal of text where option k (0-based, after the image) expects a
// number. Options are positional, and a name given as if options were
// name-value pairs would otherwise be read as the code of its first character
// ('min_size' as 109): the text says so and names the order.
inline tbx::Error text_option_refusal(const char* command, const std::vector<Option>& table,
                                      std::size_t k) {
  return tbx::Error(
      "badArgument",
      tbx::format("%s (argument %d) must be a number, not text: the options are "
                  "positional: %s",
                  table[k].name, static_cast<int>(k) + 2, call_order(command, table).c_str()));
}

// ---- Outputs --------------------------------------------------------------

class Outputs {
 public:
  virtual ~Outputs() = default;
  // How many outputs the caller asks for (a command refuses 0 where it needs one).
  virtual int requested() const = 0;
  // Zero-filled column-major storage of these extents for output `slot`
  // (0-based), owned by the caller. May throw (a refusal or std::bad_alloc).
  virtual double* create(int slot, const std::vector<std::size_t>& extents) = 0;
  // The same for an output whose every element the command writes itself
  // before it returns: a caller may leave such storage unfilled (a host's
  // zero fill of a large output is a serial pass over it).
  virtual double* create_unfilled(int slot, const std::vector<std::size_t>& extents) {
    return create(slot, extents);
  }
};

// Outputs kept in std::vectors, for callers without storage of their own.
// Extents are kept as a host keeps them: trailing extents of 1 beyond the
// second are dropped (drimmel's stack of one level is M x N).
class VectorOutputs : public Outputs {
 public:
  struct Output {
    bool set = false;
    std::vector<std::size_t> extents;
    std::vector<double> values;
  };
  explicit VectorOutputs(int requested) : requested_(requested) {}
  int requested() const override { return requested_; }
  double* create(int slot, const std::vector<std::size_t>& extents) override {
    if (outputs.size() <= static_cast<std::size_t>(slot)) outputs.resize(slot + 1);
    Output& o = outputs[static_cast<std::size_t>(slot)];
    std::size_t n = 1;
    for (std::size_t e : extents) n *= e;
    o.values.assign(n, 0.0);
    o.extents = extents;
    while (o.extents.size() > 2 && o.extents.back() == 1) o.extents.pop_back();
    o.set = true;
    return o.values.data();
  }
  std::vector<Output> outputs;  // indexed by slot; grows as slots are created

 private:
  int requested_;
};

// ---- Commands -------------------------------------------------------------

// The constants each command computes with when it is not a MEX module (whose
// own module-level MODULO_PI applies there).
inline SiftConstants velkor_constants() { return exact_constants(1); }
inline SiftConstants brenvold_constants() { return decimal_constants(1); }
inline SiftConstants tamrisk_constants() { return exact_constants(0); }

// velkor / brenvold: command is "velkor" or "brenvold" (it names the command in
// texts); constants as above. Output 0: descriptors (L x count), output 1 (only
// when exactly 2 are requested): 1 x count zeros. When MODULO_PI is given and
// modulo_pi_store is not null, the value is stored there as soon as it is read
// (the MEX modules keep it as their MODULO_PI, even when the call is refused
// later).
void velkor(const char* command, const PatchList& patches, const Arguments& options,
            const SiftConstants& constants, Outputs& outputs, tbx::MessageLog& log,
            int* modulo_pi_store = nullptr);

// tamrisk on a double image. Output 0: descriptors (L x windows), output 1
// (when 2 or more are requested): 3 x windows (centre column, centre row,
// half-size). MODULO_PI as for velkor.
void tamrisk(const ArrayView& image, const Arguments& options, const SiftConstants& constants,
             Outputs& outputs, tbx::MessageLog& log, int* modulo_pi_store = nullptr);

// Quorvane on a uint8 image (2-D, or 3-D with 2 or 3 planes). Output 0: 6 x K
// records, created at the end. Any other shape prints the documented refusal
// line and then fails with Quorvane:tooManyChannels. A failure after a console
// line left open ("Calculating Scale Saliency...") ends that line first.
// Refills the entropy table.
void quorvane(const ArrayView& image, const Arguments& options, Outputs& outputs,
              tbx::MessageLog& log);

// How drimmel's detector lines reach the console while it runs. By default
// (null) the two progress lines and the library's error lines go to the log, in
// order with everything else. The MEX module prints them as they happen, as it
// always has: progress lines with printf on standard output, library error
// lines through print.
struct LiveConsole {
  void (*print)(const char* text);
};

// drimmel on a double image. Output 0: the M x N x n_levels stack, output 1
// (when 2 or more are requested): 5 x points.
void drimmel(const ArrayView& image, const Arguments& options, Outputs& outputs,
             tbx::MessageLog& log, const LiveConsole* live = nullptr);

// ---- Console lines on request ---------------------------------------------

// Whether the environment asks for no console lines: IMFEAT_QUIET is exactly
// "1" (unset, empty, "0" or any other value: lines are printed). Read anew at
// every call. The MEX modules then print none of a command's console lines
// (warnings and errors are shown as always). The entry points log every line
// whatever it says; what other callers show is theirs to decide.
inline bool quiet_requested() {
  const char* v = std::getenv("IMFEAT_QUIET");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// ---- Running a command ----------------------------------------------------

struct Outcome {
  bool failed = false;
  std::string error_id;    // "<command>:<reason>"
  std::string error_text;  // as the user is to see it
};

// Runs body() and turns a refusal or an exhausted allocator into the outcome a
// MEX module reports, with the same identifiers and texts. With a cancel, the
// call stops when it says so and fails as "<command>:interrupted"; body() runs
// on this thread, which is the one the cancel's question is asked on.
template <class Body>
Outcome run(const char* command, Body&& body, tbx::Cancel* cancel = nullptr) {
  Outcome o;
  std::optional<tbx::CancelScope> scope;
  if (cancel) scope.emplace(cancel, true);
  try {
    tbx::check_thread_setting(command);
    body();
  } catch (const tbx::Error& e) {
    o.failed = true;
    o.error_id = std::string(command) + ":" + e.reason();
    o.error_text = e.text();
  } catch (const std::bad_alloc&) {
    o.failed = true;
    o.error_id = std::string(command) + ":outOfMemory";
    o.error_text = "out of memory";
  }
  return o;
}

}  // namespace imfeat

#endif
