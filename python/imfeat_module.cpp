// The Python module imfeat: every command of the toolbox for numpy arrays,
// through the commands' entry points (imfeat.h). This file only converts:
// numpy images to the column-major views the entry points read, keyword
// arguments to their option tables, their column-major outputs to numpy arrays
// with one row per descriptor, window, record or point (the same memory, no
// copy), their message log to sys.stdout and Python warnings, their refusals
// to Python exceptions. The commands compute with the GIL released.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imfeat.h"
#include "imfeat_collection_source.h"  // kCollectionSource: collection.py
#include "points.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Both pointers are null until the module's initialisation sets them. Each keeps the reference it
// got at creation and does not give it up, so the types stay alive for show and run even if a
// script deletes the module's attributes.
PyObject* command_error = nullptr;    // imfeat.CommandError(ValueError)
PyObject* command_warning = nullptr;  // imfeat.CommandWarning(UserWarning)

// Quorvane refills a process-wide entropy table on every call: its calls run
// one at a time (the other commands run concurrently).
std::mutex quorvane_lock;

// ---- Images ----------------------------------------------------------------

// A caller's array in the layout an entry point reads: the numpy H x W (x C)
// array as Octave's M-by-N(-by-C) matrix, column-major. `keep` holds the
// memory (the caller's own, or a converted copy) while the command runs.
struct Image {
  // The view points into this array's memory. Moving an Image moves the reference and not the
  // data, so views stay valid when a vector of Images grows.
  py::array keep;
  imfeat::ArrayView view;
};

std::string dtype_name(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// Follows Python's tuple notation, with the comma after a single extent: (5,) but (4, 5).
std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) s += (k ? ", " : "") + std::to_string(a.shape(k));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// asarray hands back an existing array as it is and builds one from nested lists, so a list of
// rows of floats also reaches the dtype and shape checks of the callers.
py::array as_array(py::handle obj) { return py::module_::import("numpy").attr("asarray")(obj); }

std::vector<std::size_t> extents_of(const py::array& a) {
  std::vector<std::size_t> e;
  for (py::ssize_t k = 0; k < a.ndim(); ++k) e.push_back(static_cast<std::size_t>(a.shape(k)));
  return e;
}

// A float64 matrix (either byte order, any strides): refused unless 2-D,
// copied to native column-major order where it is not already.
Image float_matrix(py::handle obj, const std::string& what) {
  // The dtype is checked on the caller's array, before ensure below, because ensure would widen
  // float32 or small integers to float64 without a word and the TypeError would not be raised.
  py::array a = as_array(obj);
  if (a.dtype().kind() != 'f' || a.dtype().itemsize() != 8)
    throw py::type_error(what + " must be a float64 array (it is " + dtype_name(a) +
                         "); convert it with .astype(numpy.float64)");
  if (a.ndim() != 2)
    throw py::value_error(what + " must be a 2-D array, H x W (it has shape " + shape_text(a) +
                          ")");
  Image im;
  // ensure returns the same array when it is already native and column-major, otherwise a copy; a
  // C-ordered 2 by 3 array holding 0 to 5 is copied as 0, 3, 1, 4, 2, 5. The view must therefore
  // be taken from keep and not from a, whose memory may have another order.
  im.keep = py::array_t<double, py::array::f_style>::ensure(a);
  im.view = imfeat::ArrayView::doubles(static_cast<const double*>(im.keep.data()), extents_of(a));
  return im;
}

// Quorvane's uint8 image, copied to column-major order where it is not
// already. Its extents as a host keeps them (trailing extents of 1 beyond the
// second dropped: H x W x 1 is H x W); the command refuses the shapes it cannot
// take (H x W x 4, four dimensions, ...) itself.
Image byte_image(py::handle obj) {
  py::array a = as_array(obj);
  // bool has kind 'b' and int8 kind 'i', so both are refused although their items are one byte
  // wide.
  if (a.dtype().kind() != 'u' || a.dtype().itemsize() != 1)
    throw py::type_error("quorvane: I must be a uint8 array (it is " + dtype_name(a) +
                         "); its values are the histogram bins, quantise it first");
  if (a.ndim() < 2)
    throw py::value_error("quorvane: I must have at least 2 dimensions, H x W (it has shape " +
                          shape_text(a) + ")");
  // Extents 5, 4, 1, 1 become 5, 4, while 5, 4, 1, 3 stay four, as only trailing ones go. Dropping
  // them does not change where a pixel lies in column-major order, so keep can hold the array with
  // its full shape.
  std::vector<std::size_t> e = extents_of(a);
  while (e.size() > 2 && e.back() == 1) e.pop_back();
  Image im;
  im.keep = py::array_t<std::uint8_t, py::array::f_style>::ensure(a);
  im.view = imfeat::ArrayView::bytes(static_cast<const std::uint8_t*>(im.keep.data()), e);
  return im;
}

// ---- Outputs ---------------------------------------------------------------

// The entry point's outputs in buffers that become numpy arrays without a copy.
class ArrayOutputs : public imfeat::Outputs {
 public:
  // Makes one empty slot per requested output. A slot stays without a buffer until the command
  // calls create for it.
  explicit ArrayOutputs(int requested) : requested_(requested), outs_(requested) {}
  int requested() const override { return requested_; }
  // Called from inside the command, while the GIL is released, so it must not touch Python
  // objects: it allocates plain C++ memory, and take wraps that memory later with the GIL held. A
  // slot beyond the requested count makes at() throw.
  double* create(int slot, const std::vector<std::size_t>& extents) override {
    std::size_t n = 1;
    for (std::size_t e : extents) n *= e;
    Out& o = outs_.at(static_cast<std::size_t>(slot));
    // The buffer starts as zeros. Creating a slot a second time frees the first buffer, and
    // pointers to it go dead. With an extent of 0 the buffer is empty but still counts as made:
    // extents 128, 0 later become a (0, 128) array and not None.
    o.values = std::make_unique<std::vector<double>>(n, 0.0);
    o.extents = extents;
    return o.values->data();
  }

  // Output `slot` as numpy sees it: an L-by-n matrix as an (n, L) array (one
  // row per column); drimmel's M-by-N-by-l stack as (l, M, N), level k being
  // the image-shaped array of the same memory. None if the command made none.
  py::object take(int slot) {
    Out& o = outs_.at(static_cast<std::size_t>(slot));
    if (!o.values) return py::none();
    const std::vector<std::size_t>& e = o.extents;
    const py::ssize_t d = sizeof(double);
    std::vector<py::ssize_t> shape, strides;
    // The axes are reordered by strides alone. Extents 128, 10 give shape (10, 128) with strides
    // 1024 and 8 bytes, so a row is one contiguous column of the command's matrix.
    if (e.size() == 2) {
      shape = {py::ssize_t(e[1]), py::ssize_t(e[0])};
      strides = {d * py::ssize_t(e[0]), d};
    } else {
      // Anything but two extents is read as a stack of three, so a stack of a single level needs
      // its third extent to get the leading axis. Extents 4, 5, 3 give shape (3, 4, 5) and strides
      // 160, 8, 32: element [k, i, j] is value i + 4*j + 20*k.
      shape = {py::ssize_t(e[2]), py::ssize_t(e[0]), py::ssize_t(e[1])};
      strides = {d * py::ssize_t(e[0] * e[1]), d, d * py::ssize_t(e[0])};
    }
    // Ownership passes from the slot to the capsule, which deletes the vector when the last numpy
    // array using it is gone. The vector itself is handed over, not its data, because only
    // deleting the vector frees the data properly. A second take of the slot finds it empty and
    // returns None.
    std::vector<double>* values = o.values.release();
    py::capsule owner(values, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(shape, strides, values->data(), owner);
  }

 private:
  struct Out {
    std::vector<std::size_t> extents;
    std::unique_ptr<std::vector<double>> values;
  };
  int requested_;
  std::vector<Out> outs_;
};

// ---- Options ---------------------------------------------------------------

using Opt = std::optional<double>;

// The keyword values of a call, under the table's names; None: not given, the
// command's default applies.
imfeat::OptionValues options(const std::vector<imfeat::Option>& table,
                             const std::vector<Opt>& values) {
  imfeat::OptionValues o(table);
  // Values are matched to the table by position, so a caller must list one for each entry, in the
  // table's order. An entry left unset keeps the default that the table gives it.
  for (std::size_t k = 0; k < table.size(); ++k)
    if (values[k]) o.set(table[k].name, *values[k]);
  return o;
}

// ---- Arguments -------------------------------------------------------------

// A call's arguments as the command takes them: the image, then the options of
// its table by position or as keywords under the table's names, then the
// keyword-only switches. Every mistake is a TypeError that names the command
// and the argument, in the words `imfeat run` uses for its --opt values.
struct Call {
  py::object image;
  std::vector<Opt> values;  // one per option of the table; none: not given
  bool quiet = false;
  bool levels = false;
};

[[noreturn]] void argument_error(const std::string& text) { throw py::type_error(text); }

const char* type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// A number as the commands read their options (bool, int, float and numpy
// scalars alike); None: not given.
Opt number(const std::string& command, const std::string& name, py::handle v) {
  if (v.is_none()) return std::nullopt;
  if (!PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr())) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (!(d == -1.0 && PyErr_Occurred())) return d;
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
  }
  argument_error(command + ": option " + name + " must be a number (it is " + type_name(v) + ")");
}

bool switch_value(const std::string& command, const std::string& name, py::handle v) {
  PyObject* o = v.ptr();
  if (o == Py_True || o == Py_False || v.is_none() ||
      (!PyUnicode_Check(o) && Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_bool)) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) throw py::error_already_set();
    return t == 1;
  }
  argument_error(command + ": " + name + " must be True or False (it is " + type_name(v) + ")");
}

// `required`: every option must be given (quorvane, drimmel: no defaults).
Call parse_call(const std::string& command, const char* image_name,
                const std::vector<imfeat::Option>& table, bool required, bool has_levels,
                const py::args& args, const py::kwargs& kwargs) {
  Call c;
  c.values.assign(table.size(), std::nullopt);
  std::vector<bool> given(table.size() + 1, false);  // 0: the image
  auto names = [&] {
    std::string s;
    for (const imfeat::Option& o : table) s += std::string(s.empty() ? "" : ", ") + o.name;
    return s;
  };
  const std::string switches = has_levels ? "levels, quiet" : "quiet";
  if (args.size() > table.size() + 1)
    argument_error(command + ": at most " + std::to_string(table.size() + 1) +
                   " arguments by position (" + image_name + ", " + names() + "), " +
                   std::to_string(args.size()) + " given");
  for (std::size_t k = 0; k < args.size(); ++k) {
    given[k] = true;
    if (k == 0)
      c.image = py::reinterpret_borrow<py::object>(args[0]);
    else
      c.values[k - 1] = number(command, table[k - 1].name, args[k]);
  }
  for (const auto& item : kwargs) {
    const std::string name = py::str(item.first).cast<std::string>();
    std::size_t slot = table.size() + 1;
    if (name == image_name) slot = 0;
    for (std::size_t k = 0; k < table.size(); ++k)
      if (name == table[k].name) slot = k + 1;
    if (slot <= table.size()) {
      if (given[slot])
        argument_error(command + ": " + name + " is given twice (by position and as a keyword)");
      given[slot] = true;
      if (slot == 0)
        c.image = py::reinterpret_borrow<py::object>(item.second);
      else
        c.values[slot - 1] = number(command, name, item.second);
    } else if (name == "quiet") {
      c.quiet = switch_value(command, name, item.second);
    } else if (has_levels && name == "levels") {
      c.levels = switch_value(command, name, item.second);
    } else {
      argument_error(command + ": unknown option " + name + "; the options are " + names() +
                     " (and the keyword" + (has_levels ? "s " : " ") + switches + ")");
    }
  }
  if (!given[0] || c.image.is_none())
    argument_error(command + ": missing required argument " + image_name);
  if (required) {
    std::vector<std::string> missing;
    for (std::size_t k = 0; k < table.size(); ++k)
      if (!c.values[k]) missing.push_back(table[k].name);
    if (!missing.empty()) {
      std::string list;
      for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
      argument_error(command + ": missing required option" + (missing.size() > 1 ? "s " : " ") +
                     list);
    }
  }
  return c;
}

// ---- Running a command -----------------------------------------------------

// The log as Python shows it: quiet, a list (a str per printed text, a
// CommandWarning per warning, in order); otherwise printed texts written to
// sys.stdout and warnings issued as CommandWarning, in order (None returned).
py::object show(const tbx::MessageLog& log, bool quiet) {
  // Touches Python objects throughout, so it must be called with the GIL held.
  py::list list;
  py::object out = py::module_::import("sys").attr("stdout");
  for (const tbx::MessageLog::Entry& e : log.entries()) {
    if (quiet) {
      if (e.warning)
        list.append(py::handle(command_warning)(e.text));
      else
        list.append(e.text);
    } else if (e.warning) {
      // Under a warning filter of "error", PyErr_WarnEx sets an exception and returns a negative
      // value. That exception has to be passed on at once, which leaves the rest of the log
      // unshown.
      if (PyErr_WarnEx(command_warning, e.text.c_str(), 1) < 0) throw py::error_already_set();
    } else if (!out.is_none()) {
      // sys.stdout is looked up at the call, so a redirected stream gets the text. It can be None
      // in an interpreter without a console; the printed texts are then dropped, while warnings
      // are still issued.
      out.attr("write")(e.text);
    }
  }
  if (!quiet) return py::none();
  return std::move(list);
}

// Python's signal handlers, asked from a computation that runs without the
// GIL: every kSignalInterval the calling thread takes the GIL and runs them
// (PyErr_CheckSignals). An exception they raise (KeyboardInterrupt for
// Ctrl-C) stops the computation and is raised by the call. Only the main
// thread runs the handlers, so calls on other threads run to their end.
constexpr std::chrono::milliseconds kSignalInterval{50};

struct PythonSignals {
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now() + kSignalInterval;
  PyObject* type = nullptr;  // the exception a handler raised (owned)
  PyObject* value = nullptr;
  PyObject* trace = nullptr;

  static bool ask(void* context) {
    PythonSignals* s = static_cast<PythonSignals*>(context);
    if (s->type) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < s->next) return false;
    s->next = now + kSignalInterval;
    const PyGILState_STATE gil = PyGILState_Ensure();
    if (PyErr_CheckSignals() < 0) PyErr_Fetch(&s->type, &s->value, &s->trace);
    PyGILState_Release(gil);
    return s->type != nullptr;
  }
};

// Runs body(log) without the GIL, shows its messages, raises its refusal:
// CommandError (MemoryError when out of memory) with the command's text, its
// identifier as `id` and the messages (list as with quiet) as `messages`. An
// exception of a signal handler that arrives while the command computes (a
// KeyboardInterrupt) stops it and is raised instead, after the messages
// logged so far are shown.
template <class Body>
py::object run(const char* command, bool quiet, Body&& body, std::mutex* serial = nullptr) {
  tbx::MessageLog log;
  imfeat::Outcome r;
  PythonSignals signals;
  {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> one;
    if (serial) one = std::unique_lock<std::mutex>(*serial);
    tbx::Cancel cancel(PythonSignals::ask, &signals);
    r = imfeat::run(command, [&] { body(log); }, &cancel);
  }
  if (signals.type) {
    // The handler's exception, even when the computation had just ended:
    // the signal was taken from Python, which would have raised it.
    if (!quiet) {
      try {
        show(log, false);
      } catch (py::error_already_set&) {
        // A failing sys.stdout does not hide the interrupt.
      }
    }
    PyErr_Restore(signals.type, signals.value, signals.trace);
    throw py::error_already_set();
  }
  py::object messages = show(log, quiet);
  if (r.failed) {
    const std::string oom = ":outOfMemory";
    const bool memory = r.error_id.size() >= oom.size() &&
                        r.error_id.compare(r.error_id.size() - oom.size(), oom.size(), oom) == 0;
    py::handle type = memory ? PyExc_MemoryError : command_error;
    py::object e = type(r.error_text);
    e.attr("id") = r.error_id;
    e.attr("messages") = quiet ? messages : show(log, true);
    PyErr_SetObject(type.ptr(), e.ptr());
    throw py::error_already_set();
  }
  return messages;
}

// A single output is returned bare, several as a tuple. With quiet the result is a tuple even for
// one output, with the messages last; the detour through a list is there because a tuple cannot be
// extended.
py::object result(py::tuple outputs, const py::object& messages, bool quiet) {
  if (quiet) {
    py::list all(outputs);
    all.append(messages);
    return py::tuple(all);
  }
  if (outputs.size() == 1) return outputs[0];
  return std::move(outputs);
}

// ---- The commands ----------------------------------------------------------

py::object patch_command(const char* command, const SiftConstants& constants,
                         py::handle patches, const std::vector<Opt>& values, bool quiet) {
  std::vector<Image> images;
  std::vector<imfeat::ArrayView> views;
  // Only a list or tuple counts as several patches. A 3-D array goes the other way and is refused
  // as not 2-D, and one patch written as nested lists is read as a list of 1-D patches and refused
  // too.
  const bool list = py::isinstance<py::list>(patches) || py::isinstance<py::tuple>(patches);
  if (list) {
    std::size_t n = 0;
    for (py::handle p : patches) {
      if (p.is_none()) {
        // A missing patch keeps its place as an empty view, so the command sees the list in full.
        // n counts it as well, so that an error text names the index in the caller's list.
        views.push_back(imfeat::ArrayView::none());
      } else {
        images.push_back(float_matrix(p, std::string(command) + ": patches[" +
                                              std::to_string(n) + "]"));
        views.push_back(images.back().view);
      }
      ++n;
    }
  } else {
    images.push_back(float_matrix(patches, std::string(command) + ": P"));
    // The view is copied, but the memory it points to belongs to images, which must therefore live
    // until the command has finished.
    views.push_back(images.back().view);
  }
  const imfeat::PatchList plist = imfeat::PatchList::of(views);
  const imfeat::OptionValues args = options(imfeat::velkor_options(), values);
  // One slot: the descriptor matrix, taken below once run has returned without raising.
  ArrayOutputs out(1);
  py::object messages = run(command, quiet, [&](tbx::MessageLog& log) {
    // velkor and brenvold share this computation; they differ in the name passed on and in the
    // constants.
    imfeat::velkor(command, plist, args, constants, out, log);
  });
  return result(py::make_tuple(out.take(0)), messages, quiet);
}

// A printf format with five %s places, filled by patch_doc, so a literal percent sign has to be
// doubled here. The defaults are typed by hand and must be kept equal to the option table. An
// index worked out with C = 4 and K = 8: bin 2 of cell row 3, column 1 is entry 2 + 8 * (1 + 4 *
// 3) = 106.
const char* const kPatchDoc = R"(%s(P, num_cells=4, num_bins=8, MODULO_PI=1, skip_orientation=0, cap=0.2,
       magnitude_threshold=0, angle_offset=0, *, quiet=False)

Gradient-orientation histogram descriptors of image patches: the command
%s of the toolbox, same arguments, defaults, results and messages.%s

P: one patch or a list (or tuple) of patches, each a 2-D float64 array
   (H x W, any size; the same matrix as the command's M-by-N patch). None in
   the list is the command's missing cell element (refused). Intensities in
   0..255 or 0..1 alike: the threshold is 0 and every descriptor normalised.
Options (None or left out: the default; integer options truncated toward 0):
   num_cells            C, spatial cells per side                 default 4
   num_bins             K, orientation bins per cell              default 8
   MODULO_PI            nonzero: bins cover a half turn           default 1
                        (nothing is kept between calls)
   skip_orientation     must be nonzero: the default 0 is refused
                        with "Check Orientation code first"       default 0
   cap                  entries above it after the first
                        normalisation are capped                  default 0.2
   magnitude_threshold  weighted gradient magnitudes below it
                        are set to 0                              default 0
   angle_offset         radians added to every gradient direction default 0

Returns D: float64 array (patches, C*C*K), one row per patch (the transpose
   of the command's matrix, in the same memory order); D[n, b + K*(x + C*y)]
   is orientation bin b of spatial cell row y, cell column x of patch n.
   A patch without gradient gives a zero row and the console line
   "CapAndNormalizeFV cannot normalize with norm = 0.0".
   With quiet=True: (D, messages).

Messages: the console lines the command prints are written to sys.stdout;
   warnings are issued as imfeat.CommandWarning. quiet=True returns them
   instead: messages is a list of the texts in order (str for a printed text,
   joined they are the console output; CommandWarning for a warning).
Input conversions and refusals (before the command runs):
   - dtype other than float64 (float32, integers, bool, complex, ...):
     TypeError; float64 of the other byte order is converted (same values);
   - a patch that is not 2-D: ValueError;
   - strided or C-ordered arrays are copied to the column-major layout the
     command reads (nothing is reinterpreted);
   - an option that is not a number, an unknown keyword, an option given by
     position and as a keyword, a missing image: TypeError naming the command
     and the option ("tamrisk: unknown option maxsize; the options are ...").
Refusals of the command (NaN or Inf in a patch, bad options, ...):
   imfeat.CommandError (a ValueError) with the command's text, its identifier
   "%s:<reason>" as .id and the messages so far as .messages; out of memory:
   MemoryError with .id "%s:outOfMemory".
The GIL is released while the descriptors are computed (on every core, or
IMFEAT_NUM_THREADS threads); results are the same on every thread count.)";

std::string patch_doc(const char* command, const char* extra) {
  std::vector<char> buf(8192);
  // The arguments follow the places in the format: signature, sentence, extra remark, then the two
  // identifiers. snprintf cuts the text at 8191 characters, so buf has to grow with a much longer
  // text.
  std::snprintf(buf.data(), buf.size(), kPatchDoc, command, command, extra, command, command);
  return buf.data();
}

// Used as it stands, not as a format, so percent signs need no doubling. The window rule in
// numbers: P row (20, 10, 3) has centre column 20 and centre row 10, counted from 1, and covers
// I[6:13, 16:23], which is 7 by 7. The defaults repeat the option table by hand and have to follow
// it.
const char* const kTamriskDoc = R"(tamrisk(I, min_size=7, max_size=41, num_cells=2, num_bins=8, MODULO_PI=0,
        skip_orientation=1, cap=0.4, magnitude_threshold=0.015625, angle_offset=0,
        *, quiet=False)

Dense gradient-orientation histogram descriptors over a grid of square
windows: the command tamrisk of the toolbox, same arguments, defaults,
results and messages. imfeat.tamrisk(I) on a numpy H x W array equals
tamrisk(I) in Octave on the same H-by-W matrix.

I: 2-D float64 array, H x W, intensities in 0..255, as
   numpy.asarray(Image.open(f)).astype(numpy.float64) gives for an 8-bit
   grey image (the default magnitude_threshold is absolute and made for that
   scale; in 0..1 it zeroes the windows of weak gradient).
Options (None or left out: the default; integer options truncated toward 0):
   min_size             smallest window side (odd; at least 7)    default 7
   max_size             largest window side (odd)                 default 41
   num_cells            C, spatial cells per side                 default 2
   num_bins             K, orientation bins per cell              default 8
   MODULO_PI            nonzero: bins cover a half turn           default 0
                        (nothing is kept between calls)
   skip_orientation     nonzero: orientation 0 for every window;
                        0: relative to each window's dominant
                        orientation                               default 1
   cap                  entries above it after the first
                        normalisation are capped                  default 0.4
   magnitude_threshold  weighted gradient magnitudes below it
                        are set to 0 (suits values in 0..255)     default 1/64
   angle_offset         radians added to every relative direction default 0

Returns (D, P), float64 arrays with one row per window (the transpose of the
   command's matrices, in the same memory order), windows ordered by side,
   then centre column, then centre row:
   D  (windows, C*C*K): D[w, b + K*(x + C*y)] is orientation bin b of cell
      row y, cell column x;
   P  (windows, 3): the centre column and centre row, 1-BASED as the command
      gives them, and the half-size h (side 2h+1): window w covers
      I[P[w,1]-1-h : P[w,1]+h, P[w,0]-1-h : P[w,0]+h].
   With quiet=True: (D, P, messages).

Messages: the console lines the command prints are written to sys.stdout;
   warnings are issued as imfeat.CommandWarning. quiet=True returns them
   instead: messages is a list of the texts in order (str for a printed text,
   joined they are the console output; CommandWarning for a warning).
Input conversions and refusals (before the command runs):
   - dtype other than float64 (float32, integers, uint8, bool, complex, ...):
     TypeError; float64 of the other byte order is converted (same values);
   - I not 2-D: ValueError;
   - strided or C-ordered arrays are copied to the column-major layout the
     command reads (nothing is reinterpreted);
   - an option that is not a number, an unknown keyword, an option given by
     position and as a keyword, a missing image: TypeError naming the command
     and the option ("tamrisk: unknown option maxsize; the options are ...").
Refusals of the command (NaN or Inf in I, cap <= 0, ...): imfeat.CommandError
   (a ValueError) with the command's text, its identifier "tamrisk:<reason>"
   as .id and the messages so far as .messages; out of memory: MemoryError
   with .id "tamrisk:outOfMemory".
The GIL is released while the command computes (on every core, or
IMFEAT_NUM_THREADS threads); results are the same on every thread count.)";

// The positions described here count from 0, unlike those of tamrisk and drimmel, so they index a
// numpy array directly. The quantising example works because 255 // 16 is 15, the largest value
// below 16 bins.
const char* const kQuorvaneDoc = R"(quorvane(I, start, stop, bins, sigma, antialias, *, quiet=False)

Entropy-based scale saliency of an 8-bit grey, two-channel or colour image:
the command Quorvane of the toolbox, same arguments, results and messages.
All six arguments are required (the command has no defaults), by position or
keyword.

I: uint8 array, H x W (grey), H x W x 2 or H x W x 3 (H x W x 1 is taken as
   H x W). The values ARE the histogram bins: quantise first (G // 16 for 16
   bins).
start      first radius in pixels, at least 1
stop       last radius, greater than start
bins       histogram bins per channel; 0 (grey only): 256 bins smoothed with a
           Gaussian Parzen window of width sigma
sigma      Parzen window width (used only when bins is 0)
antialias  nonzero: anti-aliased rings (grey, bins > 0)
start, stop, bins and antialias are truncated toward zero.

Returns R: float64 array (records, 6), one row per selected (pixel, scale)
   (the transpose of the command's 6-by-K matrix, in the same memory order):
   R[:, 0] pixel row, R[:, 1] pixel column, both 0-BASED as the command gives
   them; R[:, 2] scale (radius), R[:, 3] entropy, R[:, 4] weighted
   inter-scale change, R[:, 5] saliency. Rows come pixel by pixel (row 0
   first), scales ascending. With quiet=True: (R, messages).

Messages: the console lines the command prints (banner, variant, "done.")
   are written to sys.stdout; warnings are issued as imfeat.CommandWarning.
   quiet=True returns them instead: messages is a list of the texts in order
   (str for a printed text, joined they are the console output;
   CommandWarning for a warning).
Input conversions and refusals (before the command runs):
   - dtype other than uint8 (int16, float64, bool, ...): TypeError (values
     are bins; nothing is rounded or wrapped);
   - fewer than 2 dimensions: ValueError; trailing extents of 1 beyond the
     second are dropped (H x W x 1 is H x W);
   - strided or C-ordered arrays are copied to the column-major layout the
     command reads;
   - an argument that is not a number, an unknown keyword, or a missing one:
     TypeError naming it ("quorvane: missing required option stop").
Refusals of the command (start < 1, stop <= start, a pixel value not below
   bins, a shape such as H x W x 4 after the line "Sorry cannot handle greater
   than 3 dimensional input images.", ...): imfeat.CommandError (a ValueError) with the command's text, its
   identifier "Quorvane:<reason>" as .id and the messages so far (the banner)
   as .messages; out of memory: MemoryError with .id "Quorvane:outOfMemory".
The GIL is released while the command computes; calls of quorvane from
several Python threads run one after another (the command refills a
process-wide table), each on every core or IMFEAT_NUM_THREADS threads.)";

// Point positions count from 1 and come column first: a point at (20, 10) lies at I[9, 19]. The
// levels axis of L counts from 0 while the level column of pts counts from 1, so a point of level
// 3 belongs to L[2].
const char* const kDrimmelDoc = R"(drimmel(I, s0, s_k, n_levels, s_ratio, threshold1, threshold2, ip_type,
        *, levels=False, quiet=False)

Multi-scale interest points, Harris-Laplace (ip_type 1) or Laplacian of
Gaussian (ip_type 0): the command drimmel of the toolbox, same arguments,
results and messages. All eight options are required (the command has no
defaults), by position or keyword.

I: 2-D float64 array, H x W, intensities in 0..1, as
   numpy.asarray(Image.open(f)) / 255 gives for an 8-bit grey image
   (multiplied by 255 and rounded to the nearest integer, ties to even). An
   image with values above 1 (one in 0..255) is computed as given, with one
   CommandWarning "the image has values above 1: ..." per call.
s0          scale (Gaussian standard deviation, pixels) of the first level
s_k         factor between the scales of successive levels
n_levels    number of levels (truncated toward zero)
s_ratio     differentiation scale / level scale (HL only; not looked at in LOG)
threshold1  threshold of the detection response
threshold2  threshold of the Laplacian used for scale selection (HL only)
ip_type     0 = LOG, 1 = HL (truncated toward zero)
levels      also return the smoothed levels

Returns pts, or (pts, L) with levels=True; quiet=True adds messages last.
   pts  float64 (points, 5), one row per point (the transpose of the
        command's 5-by-K matrix, in the same memory order), sorted by
        response: image column and row, 1-BASED as the command gives them
        (fractional where the refinement moved the point), scale, level
        (1-based), response.
   L    float64 (n_levels, H, W): L[k] is level k+1 of the command's
        H-by-W-by-n_levels stack (the same memory, no copy: L[k] is an
        H x W view in column-major order).

Messages: the lines "BEFORE LMAXSCALE WE HAVE <n> points", "AFTER LMAXSCALE
   WE HAVE <n> points" and any "ERROR AT ..." line of the image library are
   written to sys.stdout, in order; warnings are issued as
   imfeat.CommandWarning. quiet=True returns them instead: messages is a list
   of the texts in order (str for a printed text, joined they are the console
   output; CommandWarning for a warning).
Input conversions and refusals (before the command runs):
   - dtype other than float64 (float32, uint8, integers, bool, complex, ...):
     TypeError; float64 of the other byte order is converted (same values);
   - I not 2-D (the command would take the first plane of a 3-D array; pass
     I[:, :, 0] for that): ValueError;
   - strided or C-ordered arrays are copied to the column-major layout the
     command reads;
   - an option that is not a number, an unknown keyword, or a missing one:
     TypeError naming it ("drimmel: missing required option s0").
Refusals of the command (an empty image, NaN or Inf in I, s0 <= 0, ip_type
   other than 0 or 1, ...): imfeat.CommandError (a ValueError) with the
   command's text, its identifier "drimmel:<reason>" as .id and the messages
   so far as .messages; out of memory: MemoryError with .id
   "drimmel:outOfMemory".
The GIL is released while the command computes.)";

}  // namespace

// ---- points ----------------------------------------------------------------

// A column-major rows-by-count matrix as a (count, rows) array, one row per
// column, owning the vector it is moved from.
py::object rows_of(std::vector<double>&& v, std::size_t rows, std::size_t count) {
  auto* values = new std::vector<double>(std::move(v));
  py::capsule owner(values, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  const py::ssize_t d = sizeof(double);
  return py::array_t<double>({py::ssize_t(count), py::ssize_t(rows)},
                             {d * py::ssize_t(rows), d}, values->data(), owner);
}

const char* const kPointsDoc = R"(points(I, *, quiet=False, **options)

Interest points with rotation-invariant descriptors: the toolbox's points
pipeline, the same bits as `imfeat run --command points` and imfeat_points in
Octave. drimmel finds the points, their positions refined to the peak of the
detector's measure on their level (a quadratic through 3 x 3 pixels, at most
2 px from drimmel's); each gets its dominant gradient orientation
(and one more per further histogram peak of at least peak_ratio of the
highest) and a velkor descriptor of a patch resampled around it, turned to
that orientation.

I          float64 H x W array, intensities in 0..1

Options (keyword, default):
s0=1.2, s_k=1.4, n_levels=9, s_ratio=0.7, threshold1=3000 (10 with
ip_type=0), threshold2=10, ip_type=1
           drimmel's (points at scales 1.68 to 12.6)
orientation='dominant'   or 'upright' (every descriptor at orientation 0)
border='replicate'       samples beyond the image take the nearest border
                         pixel; 'drop': windows leaving the image are left out
                         (those of half-size points are with either)
patch_scale=5            window half-side, in scales
patch_side=41            samples per patch side (3 to 1001)
peak_ratio=0.7           further orientation peaks; 1 or more: the highest only
fine_factor=8 (1 with ip_type=0)
                         points of the finest level (scale 1.68) kept when
                         their response exceeds this times threshold1
descriptor='root'        velkor's descriptor divided by its sum and
                         square-rooted; 'plain': velkor's as it is
half_levels=2            point levels found on the image halved (0 to 16),
                         continuing the scales above the full-size ones
                         (level n_levels - 1 + j, j = 1..half_levels; with
                         the defaults scales 17.7 and 24.8)
velkor_num_cells=4, velkor_num_bins=8, velkor_MODULO_PI=0,
velkor_skip_orientation=1, velkor_cap=0.2, velkor_magnitude_threshold=0,
velkor_angle_offset=0
           velkor's (also as **{'velkor.num_cells': 2})

Returns (P, D, dropped), plus the messages when quiet:
   P  float64 (K, 6), one row per descriptor: column and row of the point
      (1-based, fractional: the refined position), scale, level, detector
      response, orientation
      (radians in (-pi, pi], counter-clockwise as displayed, 0 toward higher
      columns)
   D  float64 (K, L), the descriptors (unit length)
   dropped  points left without a descriptor (with border='replicate',
            half-size points only)

An unknown option raises TypeError, a refused value ValueError; a refusal of
the image or of drimmel's or velkor's options raises CommandError with id
"points:<reason>".
)";

PYBIND11_MODULE(imfeat, m) {
  // The docstrings start with their own signature lines, defaults as numbers.
  py::options doc_options;
  doc_options.disable_function_signatures();

  m.doc() =
      "Image features of the imfeat toolbox for numpy arrays: velkor, brenvold, tamrisk, "
      "quorvane, drimmel.\n\nEach function runs the toolbox's command of that name (the same "
      "computation as the Octave/MATLAB modules, bit for bit) and returns float64 arrays with "
      "one row per descriptor, window, record or point.\nCommandError (a ValueError) and "
      "CommandWarning (a UserWarning) carry the commands' refusals and warnings.";

  command_error = PyErr_NewExceptionWithDoc(
      "imfeat.CommandError",
      "A command refused its input: the command's text; .id is \"command:reason\", "
      ".messages the console lines before the refusal.",
      PyExc_ValueError, nullptr);
  command_warning = PyErr_NewExceptionWithDoc("imfeat.CommandWarning",
                                              "A warning of a command (its text).",
                                              PyExc_UserWarning, nullptr);
  if (!command_error || !command_warning) throw py::error_already_set();
  m.attr("CommandError") = py::handle(command_error);
  m.attr("CommandWarning") = py::handle(command_warning);

  for (const char* command : {"velkor", "brenvold"}) {
    const bool decimal = std::string(command) == "brenvold";
    const std::string doc = patch_doc(
        command, decimal ? "\nbrenvold computes with pi = 3.14159265358979 and 2*pi = "
                           "6.28318530717958, so\nits descriptors can differ from velkor's in "
                           "the last digits."
                         : "");
    m.def(
        command,
        [command, decimal](py::args args, py::kwargs kwargs) {
          const Call c = parse_call(command, "P", imfeat::velkor_options(), false, false, args,
                                    kwargs);
          return patch_command(
              command, decimal ? imfeat::brenvold_constants() : imfeat::velkor_constants(),
              c.image, c.values, c.quiet);
        },
        doc.c_str());
  }

  m.def(
      "tamrisk",
      [](py::args args, py::kwargs kwargs) {
        const Call c =
            parse_call("tamrisk", "I", imfeat::tamrisk_options(), false, false, args, kwargs);
        const Image im = float_matrix(c.image, "tamrisk: I");
        const imfeat::OptionValues opts = options(imfeat::tamrisk_options(), c.values);
        ArrayOutputs out(2);
        py::object messages = run("tamrisk", c.quiet, [&](tbx::MessageLog& log) {
          imfeat::tamrisk(im.view, opts, imfeat::tamrisk_constants(), out, log);
        });
        return result(py::make_tuple(out.take(0), out.take(1)), messages, c.quiet);
      },
      kTamriskDoc);

  m.def(
      "quorvane",
      [](py::args args, py::kwargs kwargs) {
        const Call c =
            parse_call("quorvane", "I", imfeat::quorvane_options(), true, false, args, kwargs);
        const Image im = byte_image(c.image);
        const imfeat::OptionValues opts = options(imfeat::quorvane_options(), c.values);
        ArrayOutputs out(1);
        py::object messages = run(
            "Quorvane", c.quiet,
            [&](tbx::MessageLog& log) { imfeat::quorvane(im.view, opts, out, log); },
            &quorvane_lock);
        return result(py::make_tuple(out.take(0)), messages, c.quiet);
      },
      kQuorvaneDoc);

  m.def(
      "drimmel",
      [](py::args args, py::kwargs kwargs) {
        const Call c =
            parse_call("drimmel", "I", imfeat::drimmel_options(), true, true, args, kwargs);
        const Image im = float_matrix(c.image, "drimmel: I");
        const imfeat::OptionValues opts = options(imfeat::drimmel_options(), c.values);
        ArrayOutputs out(2);
        py::object messages = run("drimmel", c.quiet, [&](tbx::MessageLog& log) {
          imfeat::drimmel(im.view, opts, out, log);
        });
        py::object stack = out.take(0), points = out.take(1);
        return result(c.levels ? py::make_tuple(points, stack) : py::make_tuple(points), messages,
                      c.quiet);
      },
      kDrimmelDoc);

  m.def(
      "points",
      [](py::args args, py::kwargs kw) {
        // The image by position or as I=, the options and quiet as keywords;
        // a mistake is one TypeError line, as for the other functions.
        if (args.size() > 1)
          throw py::type_error("points: only the image I is given by position, the options as "
                               "keywords (" + std::to_string(args.size()) +
                               " arguments given by position)");
        py::object I = args.size() == 1 ? py::reinterpret_borrow<py::object>(args[0]) : py::none();
        bool quiet = false;
        imfeat::PointsOptions o;
        for (auto item : kw) {
          std::string name = py::str(item.first).cast<std::string>();
          if (name == "I") {
            if (args.size() == 1)
              throw py::type_error("points: I is given twice (by position and as a keyword)");
            I = py::reinterpret_borrow<py::object>(item.second);
            continue;
          }
          if (name == "quiet") {
            quiet = switch_value("points", name, item.second);
            continue;
          }
          if (name.rfind("velkor_", 0) == 0) name = "velkor." + name.substr(7);
          std::string error;
          bool ok;
          if (py::isinstance<py::str>(item.second)) {
            ok = imfeat::set_points_option(o, name, item.second.cast<std::string>(), error);
          } else {
            double v;
            try {
              v = py::float_(py::reinterpret_borrow<py::object>(item.second)).cast<double>();
            } catch (const py::error_already_set&) {
              throw py::type_error("points: " + name + " must be a number or a word");
            }
            ok = imfeat::set_points_option(o, name, v, error);
          }
          if (!ok) {
            if (error.rfind("unknown", 0) == 0) throw py::type_error("points: " + error);
            throw py::value_error("points: " + error);
          }
        }
        if (I.is_none()) throw py::type_error("points: missing required argument I");
        const Image im = float_matrix(I, "points: I");
        imfeat::PointsResult r;
        py::object messages =
            run("points", quiet, [&](tbx::MessageLog& log) { imfeat::points(im.view, o, r, log); });
        const std::size_t count = r.count, rows = r.rows, dropped = r.dropped;
        py::object P = rows_of(std::move(r.P), 6, count);
        py::object D = rows_of(std::move(r.D), rows, count);
        return result(py::make_tuple(P, D, py::int_(dropped)), messages, quiet);
      },
      kPointsDoc);

  // imfeat.collection, the reader of the batch program's outputs, is Python
  // (collection.py), run in the module's namespace.
  py::exec(kCollectionSource, m.attr("__dict__"));
}
