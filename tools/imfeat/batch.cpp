// One command on one image through its entry point (see batch.h).
#include "batch.h"

#include <cctype>

#include "points.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace imfeat_batch {

namespace {

// Quorvane refills a process-wide entropy table on every call.
std::mutex quorvane_mutex;

// A decimal number: an optional sign, digits with an optional point, an
// optional exponent (no spaces, no other base, no inf or nan). False when the
// text is not one; `range` when it is one that no double holds.
bool parse_decimal(const std::string& t, double& value, bool& range) {
  // The scan checks the form by hand because strtod alone would also take leading spaces,
  // hexadecimal, "inf" and "nan". For "0x10" it stops at the x and the text is refused.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  // Digits before and after the point are counted together, so "5." and ".5" pass while "", "+"
  // and "." do not.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++e;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (e == 0) return false;
  }
  // The scan must have used up the whole text; anything left over, even a trailing space, makes it
  // no number.
  if (i != t.size()) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  value = std::strtod(t.c_str(), nullptr);
  // Too large, or so small that it would silently become zero.
  const bool nonzero = t.find_first_of("123456789") < t.find_first_of("eE");
  // ERANGE alone is not enough, since it may also come with a tiny but nonzero result such as
  // 1e-310, which is kept. "1e-400" becomes 0 although its digits are not all zero, so it is out
  // of range; "0e-400" is a plain zero. The function still returns true in both cases, so callers
  // must look at `range` as well.
  range = (errno == ERANGE && (std::isinf(value) || (value == 0 && nonzero))) || std::isinf(value);
  return true;
}

// An option value: a decimal number or a fraction a/b of two (1/16320 is
// the double nearest to 1 divided by 16320, as the hosts compute it).
bool parse_number(const std::string& text, double& value, std::string& why) {
  // The commonest reason is set beforehand and replaced where a better one is known. It stays set
  // on success too, so it means something only when the result is false.
  why = "the value is not a number";
  const std::size_t slash = text.find('/');
  bool range = false;
  if (slash == std::string::npos) {
    if (!parse_decimal(text, value, range)) return false;
  } else {
    double a = 0, b = 0;
    bool ra = false, rb = false;
    // The split is at the first slash, so in "1/2/3" the second part is "2/3", which parse_decimal
    // refuses.
    if (!parse_decimal(text.substr(0, slash), a, ra) || !parse_decimal(text.substr(slash + 1), b, rb))
      return false;
    // A divisor that only became zero by underflow, as in 1/1e-400, has rb set and is reported as
    // out of range instead of as a division by zero.
    if (b == 0 && !rb) {
      why = "the fraction divides by zero";
      return false;
    }
    value = a / b;
    // Two valid parts can still give a bad quotient: 1e300/1e-300 overflows and 1e-300/1e300
    // underflows to zero. A zero numerator gives a true zero, which is accepted.
    range = ra || rb || !std::isfinite(value) || (value == 0 && a != 0);
  }
  if (range) {
    why = "the value is outside the range of a double";
    return false;
  }
  return true;
}

std::string names_of(const std::vector<imfeat::Option>& table) {
  std::string s;
  for (const auto& o : table) s += std::string(s.empty() ? "" : ", ") + o.name;
  return s;
}

// Trailing newlines and spaces are dropped first, so that they do not turn into blanks at the end;
// inner breaks then become spaces: "a\nb\n" gives "a b".
std::string one_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  return s;
}

// A probe call: the entry point checks every option before it looks at an
// image's values; the probe images are empty or a single zero pixel.
std::string probe(const char* command, const std::function<void()>& body) {
  // An empty string means that the command accepted the options; a refusal comes back as
  // "identifier: text" on one line.
  const imfeat::Outcome r = imfeat::run(command, body);
  return r.failed ? r.error_id + ": " + one_line(r.error_text) : std::string();
}

// points: every option through the pipeline's own setter; --patch-scale
// sets patch_scale unless --opt patch_scale does. The detector's and velkor's
// values are then checked by the commands themselves on probe images.
bool setup_points(const std::vector<std::pair<std::string, std::string>>& opts,
                  double patch_scale, CommandSetup& s, std::string& error) {
  // The patch scale is set before the options are read, so a later --opt patch_scale overwrites
  // it. It is not entered in `seen`, so giving both is no duplicate.
  s.points = std::make_unique<imfeat::PointsOptions>();
  if (!imfeat::set_points_option(*s.points, "patch_scale", patch_scale, error)) {
    error = "--patch-scale: " + error;
    return false;
  }
  std::vector<std::string> seen;
  for (const auto& [name, text] : opts) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      error = "--opt " + name + " is given twice";
      return false;
    }
    seen.push_back(name);
    if (!imfeat::set_points_option(*s.points, name, text, error)) {
      // rfind with position 0 tests only the start of the text. A message that begins with
      // "unknown" goes out as it is; others get the option and its value in front.
      if (error.rfind("unknown", 0) != 0) error = "--opt " + name + "=" + text + ": " + error;
      return false;
    }
  }
  // The detector and velkor refuse what they refuse, with their texts.
  const imfeat::Outcome r = imfeat::check_points_options(*s.points);
  const std::string refused = r.failed ? r.error_id + ": " + one_line(r.error_text) : "";
  if (!refused.empty()) {
    error = "the options are refused: " + refused;
    return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = {"tamrisk", "Quorvane", "drimmel", "points"};
  return names;
}

// Log entries are pieces of text, not lines: a line goes on over entries until a newline ends it.
// The entries "ab", "c\n" and "d" give the lines "abc" and "d".
std::vector<std::string> console_lines(const tbx::MessageLog& log) {
  std::vector<std::string> lines;
  std::string current;
  bool open = false;
  for (const auto& e : log.entries()) {
    if (e.warning) {
      // A warning gets a line of its own, so an unfinished line is closed before it. `open` keeps
      // an empty line from being added when the text before ended in a newline.
      if (open) lines.push_back(current);
      current.clear();
      open = false;
      lines.push_back("warning: " + e.text);
      continue;
    }
    for (char c : e.text) {
      if (c == '\n') {
        lines.push_back(current);
        current.clear();
        open = false;
      } else {
        current += c;
        open = true;
      }
    }
  }
  if (open) lines.push_back(current);
  return lines;
}

// Fills s for run_command, or returns false with the reason in `error`; s is then only partly
// filled and not fit to run. s.used is appended to, so s should be a fresh object.
bool setup_command(const std::string& command,
                   const std::vector<std::pair<std::string, std::string>>& opts, bool levels,
                   double patch_scale, unsigned long long max_pixels, CommandSetup& s,
                   std::string& error) {
  s.command = command;
  s.levels = levels;
  s.patch_scale = patch_scale;
  s.decode.max_pixels = max_pixels;
  if (command == "points") return setup_points(opts, patch_scale, s, error);
  const std::vector<imfeat::Option>* table = nullptr;
  if (command == "tamrisk")
    table = &imfeat::tamrisk_options();
  else if (command == "Quorvane")
    table = &imfeat::quorvane_options();
  else if (command == "drimmel")
    table = &imfeat::drimmel_options();
  else {
    error = "unknown command '" + command + "' (tamrisk, Quorvane, drimmel or points)";
    return false;
  }
  if (levels && command != "drimmel") {
    error = "--levels is an option of drimmel only";
    return false;
  }
  s.options = std::make_unique<imfeat::OptionValues>(*table);

  std::vector<std::pair<std::string, double>> given;
  double channels = 1;
  for (const auto& [name, text] : opts) {
    double v = 0;
    std::string why;
    if (!parse_number(text, v, why)) {
      error = "--opt " + name + "=" + text + ": " + why + " (a decimal number or a fraction a/b)";
      return false;
    }
    auto seen = [&](const std::vector<std::pair<std::string, double>>& list, const std::string& n) {
      for (const auto& p : list)
        if (p.first == n) return true;
      return false;
    };
    if (seen(given, name)) {
      error = "--opt " + name + " is given twice";
      return false;
    }
    // The channel count is not in Quorvane's option table: it chooses the shape of the image
    // handed over. It is therefore kept from s.options->set, which is for the table's names, but
    // entered in `given` so that a second one is caught.
    if (command == "Quorvane" && name == "channels") {
      if (v != 1 && v != 3) {
        error = "--opt channels must be 1 (grey) or 3 (red, green, blue)";
        return false;
      }
      channels = v;
      given.push_back({name, v});
      continue;
    }
    if (!s.options->set(name, v)) {
      error = "unknown option '" + name + "' for " + command + " (its options: " +
              names_of(*table) + (command == "Quorvane" ? ", channels" : "") + ")";
      return false;
    }
    given.push_back({name, v});
  }

  auto has = [](const std::vector<std::pair<std::string, double>>& list, const std::string& n) {
    for (const auto& p : list)
      if (p.first == n) return true;
    return false;
  };
  // Quorvane and drimmel have no defaults: name what is missing.
  if (command == "Quorvane" || command == "drimmel") {
    // All missing names are gathered into one message. channels is not in the table, so it is
    // never asked for and stays 1 when not given.
    std::string missing;
    for (const auto& o : *table)
      if (!has(given, o.name)) missing += std::string(missing.empty() ? "" : ", ") + o.name;
    if (!missing.empty()) {
      error = command + " has no defaults, every option must be given: missing --opt " + missing;
      return false;
    }
  }

  // The command checks the options, in its own order and with its own texts,
  // on a probe image that passes every image check.
  std::string refused;
  if (command == "tamrisk") {
    refused = probe("tamrisk", [&] {
      imfeat::VectorOutputs out(2);
      // The probe's log and outputs are local and dropped, so nothing from the check reaches an
      // image's result.
      tbx::MessageLog log;
      imfeat::tamrisk(imfeat::ArrayView::doubles(nullptr, {0, 0}), *s.options,
                      imfeat::tamrisk_constants(), out, log);
    });
  } else if (command == "Quorvane") {
    refused = probe("Quorvane", [&] {
      imfeat::VectorOutputs out(1);
      tbx::MessageLog log;
      // The probe is a full call of the entry point, so it needs the same lock as the calls in
      // run_command.
      std::lock_guard<std::mutex> lock(quorvane_mutex);
      imfeat::quorvane(imfeat::ArrayView::bytes(nullptr, channels == 3
                                                              ? std::vector<std::size_t>{0, 0, 3}
                                                              : std::vector<std::size_t>{0, 0}),
                       *s.options, out, log);
    });
  } else {
    refused = probe("drimmel", [&] {
      const double zero = 0;
      imfeat::VectorOutputs out(2);
      tbx::MessageLog log;
      imfeat::drimmel(imfeat::ArrayView::doubles(&zero, {1, 1}), *s.options, out, log);
    });
  }
  if (!refused.empty()) {
    error = "the options are refused: " + refused;
    return false;
  }

  // The record follows the order of the table, not of the command line, and holds defaults beside
  // given values. An option with neither is left out.
  for (std::size_t k = 0; k < table->size(); ++k) {
    const imfeat::Option& o = (*table)[k];
    if (s.options->given(k))
      s.used.push_back({o.name, s.options->value(k)});
    else if (o.has_default)
      s.used.push_back({o.name, o.default_value});
  }
  // Each command on the intensity scale it is made for: tamrisk's absolute
  // magnitude threshold (1/64) suits 0..255, drimmel multiplies by 255.
  s.decode.full_scale = command == "tamrisk" ? 255 : 1;
  if (command == "Quorvane") {
    // Index 2 is the place of bins in Quorvane's table and must follow any reordering there. The
    // fraction is cut off before the test: 256.9 counts as 256 and passes, 257 is refused. 256
    // bins just fill the values 0 to 255 of a uint8.
    const double bins = std::trunc(s.options->value(2));
    if (bins > 256) {
      error = "--opt bins must be at most 256: the quantised values are uint8";
      return false;
    }
    s.decode.kind = InputKind::QuantisedBytes;
    s.decode.channels = static_cast<int>(channels);
    s.decode.bins = static_cast<int>(bins);
    s.used.push_back({"channels", channels});
  }
  return true;
}

// Runs the command that setup_command prepared. The result ends either with ok true and its
// variables, or with ok false, a reason and no variables. The outputs are kept in `result` and not
// in locals, so they last as long as the variables built from them.
void run_command(const CommandSetup& s, const DecodedImage& image, ImageResult& result) {
  tbx::MessageLog log;
  const std::string& c = s.command;
  imfeat::Outcome outcome;
  auto out = [&](int n) -> imfeat::VectorOutputs& {
    result.storage.emplace_back(n);
    return result.storage.back();
  };
  auto array = [&](const imfeat::VectorOutputs::Output& o) {
    // An output with fewer than two extents is stored as an empty 0 by 0 matrix.
    return MatValue::doubles(o.values.data(), o.extents.size() < 2 ? std::vector<std::size_t>{0, 0}
                                                                    : o.extents);
  };
  // `out` hands out references into this vector; the reserved room keeps them valid, as growth
  // would move the elements.
  result.storage.reserve(4);

  if (c == "tamrisk") {
    imfeat::VectorOutputs& o = out(2);
    outcome = imfeat::run("tamrisk", [&] {
      imfeat::tamrisk(imfeat::ArrayView::doubles(image.doubles.data(), image.extents), *s.options,
                      imfeat::tamrisk_constants(), o, log);
    });
    if (!outcome.failed) {
      result.vars.push_back({"D", array(o.outputs[0])});
      result.vars.push_back({"P", array(o.outputs[1])});
    }
  } else if (c == "Quorvane") {
    imfeat::VectorOutputs& o = out(1);
    outcome = imfeat::run("Quorvane", [&] {
      // The lock is taken inside the body, so it covers just the Quorvane call and is released if
      // that throws; other commands never wait for it.
      std::lock_guard<std::mutex> lock(quorvane_mutex);
      imfeat::quorvane(imfeat::ArrayView::bytes(image.bytes.data(), image.extents), *s.options, o,
                       log);
    });
    if (!outcome.failed) {
      // A call that succeeds without setting its output is turned into a failure here, so that it
      // takes the common failure path below.
      if (o.outputs.empty() || !o.outputs[0].set) {
        outcome.failed = true;
        outcome.error_id = "imfeat:noOutput";
        outcome.error_text = "Quorvane gave no output";
      } else {
        result.vars.push_back({"R", array(o.outputs[0])});
      }
    }
  } else if (c == "points") {
    // The pipeline's own outputs: P (6 rows), D and the count of dropped points.
    result.points.emplace_back();
    imfeat::PointsResult& r = result.points.back();
    outcome = imfeat::run_points(imfeat::ArrayView::doubles(image.doubles.data(), image.extents),
                                 *s.points, r, log);
    if (!outcome.failed) {
      // Each point is one column, so P and D have the same number of columns.
      result.vars.push_back({"P", MatValue::doubles(r.P.data(), {6, r.count})});
      result.vars.push_back({"D", MatValue::doubles(r.D.data(), {r.rows, r.count})});
      result.vars.push_back({"dropped", MatValue::scalar(static_cast<double>(r.dropped))});
    }
  } else {
    imfeat::VectorOutputs& o = out(2);
    outcome = imfeat::run("drimmel", [&] {
      imfeat::drimmel(imfeat::ArrayView::doubles(image.doubles.data(), image.extents), *s.options,
                      o, log);
    });
    if (!outcome.failed && c == "drimmel") {
      // The order differs from tamrisk's: the points are the second output and the stack the
      // first, which is stored only when levels were asked for.
      result.vars.push_back({"P", array(o.outputs[1])});
      if (s.levels) result.vars.push_back({"L", array(o.outputs[0])});
    }
  }
  if (outcome.failed) {
    result.ok = false;
    result.reason = outcome.error_id + ": " + one_line(outcome.error_text);
    result.vars.clear();
    return;
  }

  // The settings in force are stored with the result. For points s.used is empty, as setup_points
  // does not fill it, and the values come from the pipeline's own lists instead.
  std::vector<std::pair<std::string, MatValue>> fields;
  for (const auto& [n, v] : s.used) fields.push_back({n, MatValue::scalar(v)});
  if (c == "points") {
    for (const imfeat::PointsSetting& p : imfeat::points_settings(*s.points))
      fields.push_back({p.name, p.text.empty() ? MatValue::scalar(p.value) : MatValue::string(p.text)});
    std::vector<std::pair<std::string, MatValue>> vf;
    for (const imfeat::PointsSetting& p : imfeat::points_velkor_settings(*s.points))
      vf.push_back({p.name, MatValue::scalar(p.value)});
    fields.push_back({"velkor", MatValue::structure(std::move(vf))});
  }
  if (c == "drimmel") fields.push_back({"levels", MatValue::scalar(s.levels ? 1 : 0)});
  fields.push_back({"precision", MatValue::string(s.single ? "single" : "double")});
  if (s.single)  // descriptors and the stack; positions, counts and records stay double
    for (auto& [name, value] : result.vars)
      if ((name == "D" || name == "L") && value.kind == MatValue::Doubles)
        value = MatValue::nearest_singles(value);
  result.vars.push_back({"command", MatValue::string(c)});
  result.vars.push_back({"options", MatValue::structure(std::move(fields))});
  result.vars.push_back({"conversion", MatValue::string(image.conversion)});
  // The decoder's lines, then the command's console lines: each text once, in
  // order of first appearance, with the number of times it came.
  std::vector<std::string> lines = image.decoder_messages;
  for (std::string& l : console_lines(log)) lines.push_back(std::move(l));
  std::vector<std::string> texts;
  MatValue counts = MatValue::doubles(nullptr, {0, 1});
  std::unordered_map<std::string, std::size_t> at;
  for (std::string& l : lines) {
    // The index offered is the place the text would take in `texts`; for a known text emplace
    // keeps the old one. The lines a, b, a give the texts a, b and the counts 2, 1.
    const auto [it, fresh] = at.emplace(l, texts.size());
    if (fresh) {
      // Moving the line is allowed only now, after emplace has copied it as the key.
      texts.push_back(std::move(l));
      counts.owned.push_back(1);
    } else {
      counts.owned[it->second] += 1;
    }
  }
  // The extents are set once the number of texts is known, and before `texts` is moved away in the
  // next step. Without messages the counts are 0 by 1.
  counts.extents = {texts.size(), 1};
  result.vars.push_back({"messages", MatValue::strings(std::move(texts))});
  result.vars.push_back({"message_counts", std::move(counts)});
  result.ok = true;
}

}  // namespace imfeat_batch
