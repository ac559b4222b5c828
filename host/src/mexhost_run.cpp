// mexhost-run: calls one module of the test host from the command line.
//
//   mexhost-run [--nlhs N] [--values] MODULE ARG...
//
// MODULE is a path to a .mexa64 file, or a command name looked up in the
// build's module folder. Each ARG is a small expression:
//   3.5  -1  NaN  Inf  -Inf        double scalars
//   [1 2; 3 4]  []                 double matrices (rows separated by ';')
//   zeros(m,n,...) ones(m,n,...)   double arrays of any extents
//   rand(m,n,...)                  uniform values from a fixed seed
//   uint8(X) single(X) int32(X)    conversions (rounded, saturated)
//   {X, Y, ...}  cell(m,n)         cell arrays (cell(m,n) has missing elements)
//   'text'                         char row
// The console lines and warnings of the call are shown as they come; then each
// output's extents and class (and with --values its values), or the error.
// Exit status: 0 on success, 1 when the call ended with an error, 2 on misuse.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex_host.h"

namespace {

using mexhost::Array;

// A recursive-descent reader for one argument. expr looks at the next character and passes control
// to the reader for that form, which starts at pos_ and leaves pos_ just past the text it took.
// uint8([1 2]) runs expr, expr again for the inner array, matrix, then convert. An object serves
// for one parse, as pos_ is not reset.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  Array parse() {
    Array a = expr();
    skip();
    // The argument has to be used up: 3.5x reads 3.5, stops at the x and fails with position 4.
    if (pos_ != s_.size()) fail("unexpected text");
    return a;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " at position " + std::to_string(pos_ + 1) + " of \"" + s_ +
                             "\"");
  }
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Blanks are consumed even when c is not the next character; the token after them stays unread
  // for the caller to try something else.
  bool eat(char c) {
    skip();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) fail(std::string("expected '") + c + "'");
  }

  // The sign is taken by hand so that -Inf can be matched by name; strtod then sees the rest. At
  // the end of the text compare sees an empty piece, which matches neither name, and strtod's
  // unmoved end pointer gives the error.
  double number() {
    skip();
    bool negative = false;
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) negative = s_[pos_++] == '-';
    if (s_.compare(pos_, 3, "NaN") == 0) {
      pos_ += 3;
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (s_.compare(pos_, 3, "Inf") == 0) {
      pos_ += 3;
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    const char* start = s_.c_str() + pos_;
    char* end = nullptr;
    double v = std::strtod(start, &end);
    if (end == start) fail("expected a number");
    pos_ += static_cast<std::size_t>(end - start);
    return negative ? -v : v;
  }

  std::vector<std::size_t> extents() {
    expect('(');
    std::vector<std::size_t> d;
    do {
      double v = number();
      // Written as a negated test so that NaN is refused too. The bound keeps the cast to an
      // integer in range; a fraction is cut off, 2.7 becoming 2.
      if (!(v >= 0) || v > 1e9) fail("bad extent");
      d.push_back(static_cast<std::size_t>(v));
    } while (eat(','));
    expect(')');
    // A single extent means a square: zeros(3) is 3 by 3.
    if (d.size() == 1) d.push_back(d[0]);
    return d;
  }

  Array convert(Array a, mxClassID cls) {
    std::vector<std::size_t> d = mexhost::dims(a.get());
    std::vector<double> v = mexhost::values(a.get());
    Array out = mexhost::make_numeric(d, cls);
    for (std::size_t k = 0; k < v.size(); ++k) {
      double x = v[k];
      // single takes the nearest float as it is; the rounding and clamping below are for the two
      // integer classes.
      if (cls == mxSINGLE_CLASS) {
        static_cast<float*>(mxGetData(out.get()))[k] = static_cast<float>(x);
        continue;
      }
      double lo = cls == mxUINT8_CLASS ? 0 : -2147483648.0;
      double hi = cls == mxUINT8_CLASS ? 255 : 2147483647.0;
      // NaN is replaced and the value clamped before the cast, because casting a double outside
      // the integer's range is undefined. Halves round away from zero: uint8(2.5) gives 3,
      // uint8(300) gives 255, int32(-2.5) gives -3.
      x = std::isnan(x) ? 0 : std::round(x);
      x = x < lo ? lo : (x > hi ? hi : x);
      if (cls == mxUINT8_CLASS)
        static_cast<unsigned char*>(mxGetData(out.get()))[k] = static_cast<unsigned char>(x);
      else
        static_cast<int*>(mxGetData(out.get()))[k] = static_cast<int>(x);
    }
    return out;
  }

  Array expr() {
    skip();
    if (pos_ >= s_.size()) fail("missing argument");
    char c = s_[pos_];
    if (c == '[') return matrix();
    if (c == '{') return cell_literal();
    if (c == '\'') {
      std::size_t end = s_.find('\'', pos_ + 1);
      if (end == std::string::npos) fail("unterminated text");
      std::string text = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return mexhost::make_string(text);
    }
    // NaN and Inf also start with a letter, so they are kept out of the name branch and fall
    // through to number().
    if (std::isalpha(static_cast<unsigned char>(c)) && s_.compare(pos_, 3, "NaN") != 0 &&
        s_.compare(pos_, 3, "Inf") != 0) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      std::string name = s_.substr(start, pos_ - start);
      if (name == "zeros" || name == "ones" || name == "rand") {
        std::vector<std::size_t> d = extents();
        Array a = mexhost::make_double_nd(d);
        double* p = mxGetPr(a.get());
        std::size_t n = mxGetNumberOfElements(a.get());
        // The generator is made anew for each rand(...), so two of them with equal extents on one
        // command line hold equal values.
        std::mt19937 gen(12345);
        std::uniform_real_distribution<double> dist(0.0, 1.0);
        for (std::size_t k = 0; k < n; ++k) p[k] = name == "zeros" ? 0 : name == "ones" ? 1 : dist(gen);
        return a;
      }
      if (name == "cell") return mexhost::make_cell(extents(), {});
      mxClassID cls = name == "uint8" ? mxUINT8_CLASS
                      : name == "single" ? mxSINGLE_CLASS
                      : name == "int32" ? mxINT32_CLASS
                                        : mxUNKNOWN_CLASS;
      if (cls == mxUNKNOWN_CLASS) fail("unknown function " + name);
      expect('(');
      Array inner = expr();
      expect(')');
      // convert reads its input as doubles, so text, cells and nested conversions such as
      // uint8(single(3)) stop here.
      if (!mxIsDouble(inner.get())) fail(name + " takes a double array");
      return convert(std::move(inner), cls);
    }
    return mexhost::make_scalar(number());
  }

  Array matrix() {
    expect('[');
    // Starts with one empty row for the numbers to go into; each ';' opens another.
    std::vector<std::vector<double>> rows{{}};
    for (;;) {
      skip();
      if (eat(']')) break;
      if (eat(';')) {
        rows.emplace_back();
        continue;
      }
      eat(',');
      skip();
      // Lets a comma stand before the closing bracket, as in [1, 2, ]: the next pass of the loop
      // takes the bracket.
      if (pos_ < s_.size() && s_[pos_] == ']') continue;
      rows.back().push_back(number());
    }
    if (rows.size() == 1 && rows[0].empty()) return mexhost::make_double(0, 0);
    std::size_t n = rows[0].size();
    for (const auto& r : rows)
      if (r.size() != n) fail("rows of different lengths");
    std::vector<double> v(rows.size() * n);
    // Rows as typed become column-major storage: [1 2; 3 4] is stored as 1, 3, 2, 4.
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < n; ++j) v[i + j * rows.size()] = rows[i][j];
    return mexhost::make_double(rows.size(), n, v);
  }

  Array cell_literal() {
    expect('{');
    std::vector<Array> elems;
    if (!eat('}')) {
      do {
        elems.push_back(expr());
      } while (eat(','));
      expect('}');
    }
    // Counted before elems is moved away. An empty literal becomes 0 by 0, k elements become 1 by
    // k.
    std::size_t n = elems.size();
    return mexhost::make_cell({n == 0 ? 0u : 1u, n}, std::move(elems));
  }

  // A copy, since main passes a temporary string made from argv.
  std::string s_;
  std::size_t pos_ = 0;
};

void show(const mxArray* a, std::size_t k, bool values) {
  std::vector<std::size_t> d = mexhost::dims(a);
  std::string ext;
  for (std::size_t i = 0; i < d.size(); ++i) ext += (i ? "x" : "") + std::to_string(d[i]);
  std::printf("output %zu: %s %s\n", k + 1, ext.c_str(), mxGetClassName(a));
  if (!values || !mxIsDouble(a)) return;
  // 17 significant digits are enough to read back the same double.
  for (double v : mexhost::values(a)) std::printf("%.17g\n", v);
}

int usage() {
  std::fprintf(stderr, "usage: mexhost-run [--nlhs N] [--values] MODULE ARG...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int nlhs = 1;
  bool values = false;
  int i = 1;
  // Options end at the first word without a leading "--", which is MODULE. Words after it are
  // parsed as expressions, so a late --values is a parse error with status 2.
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--values") == 0) {
      values = true;
    } else if (std::strcmp(argv[i], "--nlhs") == 0 && i + 1 < argc) {
      nlhs = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  std::string module = argv[i++];
  // A file in the current folder therefore needs ./ in front; without a slash the word is taken as
  // a command name.
  if (module.find('/') == std::string::npos) module = mexhost::module_path(module);
  try {
    std::vector<Array> args;
    for (; i < argc; ++i) args.push_back(Parser(argv[i]).parse());
    std::vector<const mxArray*> in;
    // These are borrowed pointers: args owns the arrays and has to stay unchanged until the call
    // is over.
    for (const Array& a : args) in.push_back(a.get());
    mexhost::Module m(module);
    mexhost::CallOptions options;
    options.echo = true;
    mexhost::CallResult r = m.call(nlhs, in, options);
    std::fflush(stdout);
    if (r.failed) {
      std::printf("error (%s): %s%s", r.error_id.c_str(), r.error_text.c_str(),
                  !r.error_text.empty() && r.error_text.back() == '\n' ? "" : "\n");
      return 1;
    }
    for (std::size_t k = 0; k < r.outputs.size(); ++k)
      if (r.out(k)) show(r.out(k), k, values);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mexhost-run: %s\n", e.what());
    return 2;
  }
}
