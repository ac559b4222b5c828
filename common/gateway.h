// Shared pieces of the gateways: the guard that turns failures into one host
// error, and the checked conversions of host values into the ints the tools
// compute with. Uses only the documented MEX API, so it builds for every host.
#ifndef TOOLBOX_COMMON_GATEWAY_H
#define TOOLBOX_COMMON_GATEWAY_H

#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min and std::max usable
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "cancel.h"
#include "imfeat.h"
#include "mex.h"
#include "option_checks.h"
#include "threads.h"
#include "toolbox_error.h"

namespace tbx {

// Replays a message log on the host console, in order. With IMFEAT_QUIET=1
// in the environment (read at every call) the printed lines are left out;
// warnings are always shown. Consecutive lines go to the host together, up to
// 4 KiB at a time: the same text in far fewer host calls (a photograph can log tens of thousands of
// lines, and each host call formats and writes on its own). A line reaches the
// console up to its first null character, as printed on its own. Nothing here
// allocates: this runs outside the call's error handling.
inline void flush(const MessageLog& log) {
  const bool quiet = imfeat::quiet_requested();
  char pending[4096];
  std::size_t used = 0;
  auto write_pending = [&] {
    if (used == 0) return;
    pending[used] = '\0';
    mexPrintf("%s", pending);
    used = 0;
  };
  for (const MessageLog::Entry& e : log.entries()) {
    if (e.warning) {
      write_pending();
      if (e.id.empty())
        mexWarnMsgTxt(e.text.c_str());
      else
        mexWarnMsgIdAndTxt(e.id.c_str(), "%s", e.text.c_str());
    } else if (!quiet) {
      const char* text = e.text.c_str();
      const std::size_t n = std::strlen(text);
      if (used + n >= sizeof pending) write_pending();
      if (n >= sizeof pending) {
        mexPrintf("%s", text);
      } else {
        std::memcpy(pending + used, text, n);
        used += n;
      }
    }
  }
  write_pending();
}

// ---- The host's pending interrupt -----------------------------------------
//
// Ctrl-C in the host's window leaves an interrupt pending while a module
// runs; a module that asks for it can stop. The MEX API documents no way to
// ask, so the module looks, when it is first called, for what the host it is
// loaded into offers: Octave's count of pending interrupts (the variable
// octave_interrupt_state of liboctave, > 0 while one is pending) or MATLAB's
// interrupt query (utIsInterruptPending of its libut). A host with neither
// (our own test host, a future host that renames them) runs every call to its
// end, as before. Only read, never reset: the host handles its interrupt as
// it always does once the call has ended.
namespace gateway_detail {

struct HostInterrupt {
  const volatile std::sig_atomic_t* pending_count = nullptr;
  bool (*pending_query)() = nullptr;
  bool found() const { return pending_count != nullptr || pending_query != nullptr; }
};

inline void* host_symbol(const char* name) {
#if defined(_WIN32)
  // MATLAB's library only: Octave's library names on Windows carry its version.
  if (HMODULE h = GetModuleHandleA("libut.dll"))
    if (FARPROC f = GetProcAddress(h, name)) return reinterpret_cast<void*>(f);
  return nullptr;
#else
  if (void* p = dlsym(RTLD_DEFAULT, name)) return p;
  // A host may keep its libraries' symbols out of the global scope: look into
  // the library itself when it is already loaded (never load it here).
#if defined(__APPLE__)
  const char* libraries[] = {"libut.dylib", nullptr};
#else
  const char* libraries[] = {"libut.so", nullptr};
#endif
  for (const char** l = libraries; *l; ++l)
    if (void* h = dlopen(*l, RTLD_LAZY | RTLD_NOLOAD)) {
      void* p = dlsym(h, name);
      dlclose(h);
      if (p) return p;
    }
  return nullptr;
#endif
}

inline HostInterrupt find_host_interrupt() {
  HostInterrupt h;
  h.pending_count =
      static_cast<const volatile std::sig_atomic_t*>(host_symbol("octave_interrupt_state"));
  if (!h.pending_count) {
    void* q = host_symbol("utIsInterruptPending");
    if (!q) q = host_symbol("_Z20utIsInterruptPendingv");
    h.pending_query = reinterpret_cast<bool (*)()>(q);
  }
  return h;
}

inline const HostInterrupt& host_interrupt() {
  static const HostInterrupt h = find_host_interrupt();
  return h;
}

inline bool host_interrupt_pending(void*) {
  const HostInterrupt& h = host_interrupt();
  if (h.pending_count) return *h.pending_count > 0;
  return h.pending_query && h.pending_query();
}

}  // namespace gateway_detail

// Whether Ctrl-C in this host stops a call of the module.
inline bool host_interrupt_supported() { return gateway_detail::host_interrupt().found(); }

// Runs body(log) for the command, after refusing an invalid IMFEAT_NUM_THREADS
// (every command alike, whether or not it would use threads). Whatever happens, the messages logged so far
// reach the console in order; a tbx::Error or an exhausted allocator then ends
// the call with one host error. The host error is raised outside every try
// block and after every object that owns memory is gone, so the host may end
// the call any way it likes (long jump or exception) without leaking. Where
// the host lets a module see its pending interrupt, a Ctrl-C stops the call
// with "<command>:interrupted".
template <class Body>
void run_gateway(const char* command, Body&& body) {
  static char id[128];
  static char text[4096];
  bool failed = false;
  {
    MessageLog log;
    std::string err_id, err_text;
    Cancel cancel(gateway_detail::host_interrupt_pending, nullptr);
    std::optional<CancelScope> scope;
    if (host_interrupt_supported()) scope.emplace(&cancel, true);
    try {
      check_thread_setting(command);
      body(log);
    } catch (const Error& e) {
      failed = true;
      err_id = std::string(command) + ":" + e.reason();
      err_text = e.text();
    } catch (const std::bad_alloc&) {
      failed = true;
      err_id = std::string(command) + ":outOfMemory";
      err_text = "out of memory";
    }
    flush(log);
    if (failed) {
      std::snprintf(id, sizeof id, "%s", err_id.c_str());
      std::snprintf(text, sizeof text, "%s", err_text.c_str());
    }
  }
  if (failed) mexErrMsgIdAndTxt(id, "%s", text);
}

// The first element of a scalar argument as a double, as mxGetScalar reads it.
// An argument with no first element (empty), or one that holds no number (a
// cell, struct or function handle, text), is refused: hosts disagree on what
// such an argument reads as, from 0 to an error of their own. Logical values
// are numbers here.
inline double scalar_value(const mxArray* a, const char* /*command*/, const char* name) {
  if (!a || mxIsEmpty(a) || mxIsSparse(a) || !(mxIsNumeric(a) || mxIsLogical(a)))
    throw Error("badArgument", format("%s must be a numeric scalar", name));
  return mxGetScalar(a);
}

// A short description of an array's class for refusal messages.
inline std::string describe_class(const mxArray* a) {
  std::string d = mxGetClassName(a);
  if (mxIsSparse(a)) d = "sparse " + d;
  if (mxIsComplex(a)) d = "complex " + d;
  return d;
}

inline bool is_real_full_double(const mxArray* a) {
  return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a);
}

// A host array as the command entry points see it; null is a missing argument.
inline imfeat::ArrayView view_of(const mxArray* a) {
  imfeat::ArrayView v;
  if (!a) return imfeat::ArrayView::none();
  v.type = mxIsDouble(a)  ? imfeat::ElementType::Double
           : mxIsUint8(a) ? imfeat::ElementType::Uint8
                          : imfeat::ElementType::Other;
  v.complex = mxIsComplex(a);
  v.sparse = mxIsSparse(a);
  v.description = describe_class(a);
  const mwSize nd = mxGetNumberOfDimensions(a);
  const mwSize* d = mxGetDimensions(a);
  v.extents.assign(d, d + nd);
  if (v.type != imfeat::ElementType::Other && !v.complex && !v.sparse) v.data = mxGetData(a);
  return v;
}

// The arguments after the first as option positions: position k is argument
// k+2, given when the caller passed it; its value is read by `convert` (the
// gateway's own checks of a host value) under the name of the command's table.
// Text is refused before that, with the order of the options.
class MexArguments : public imfeat::Arguments {
 public:
  using Convert = double (*)(const mxArray* a, const char* command, const char* name);
  MexArguments(const char* command, const std::vector<imfeat::Option>& table, int nrhs,
               const mxArray* prhs[], Convert convert = scalar_value)
      : command_(command), table_(table), nrhs_(nrhs), prhs_(prhs), convert_(convert) {}
  bool given(std::size_t k) const override {
    return k < table_.size() && static_cast<long long>(k) + 1 < nrhs_;
  }
  double value(std::size_t k) const override {
    if (prhs_[k + 1] && mxIsChar(prhs_[k + 1]))
      throw imfeat::text_option_refusal(command_, table_, k);
    return convert_(prhs_[k + 1], command_, table_[k].name);
  }
  std::size_t surplus() const override {
    const long long extra =
        static_cast<long long>(nrhs_) - 1 - static_cast<long long>(table_.size());
    return extra > 0 ? static_cast<std::size_t>(extra) : 0;
  }

 private:
  const char* command_;
  const std::vector<imfeat::Option>& table_;
  int nrhs_;
  const mxArray** prhs_;
  Convert convert_;
};

// The output slots of a call. Outputs are created in the host's own memory and
// stored in their slots at once, so nothing is copied. With refuse_filled, a
// slot the host did not leave null is refused.
class MexOutputs : public imfeat::Outputs {
 public:
  MexOutputs(int nlhs, mxArray* plhs[], bool refuse_filled = false)
      : nlhs_(nlhs), plhs_(plhs), refuse_filled_(refuse_filled) {}
  int requested() const override { return nlhs_; }
  double* create(int slot, const std::vector<std::size_t>& extents) override {
    return make(slot, extents, true);
  }
  double* create_unfilled(int slot, const std::vector<std::size_t>& extents) override {
    return make(slot, extents, false);
  }

 private:
  double* make(int slot, const std::vector<std::size_t>& extents, bool zeros) {
    if (refuse_filled_ && plhs_[slot]) throw Error("outputSlotSet", "OUTPUT ARRAYS SHOULD BE NULL");
    std::vector<mwSize> dims(extents.begin(), extents.end());
    const mwSize n = static_cast<mwSize>(dims.size());
    if (zeros)
      plhs_[slot] = n == 2 ? mxCreateDoubleMatrix(dims[0], dims[1], mxREAL)
                           : mxCreateNumericArray(n, dims.data(), mxDOUBLE_CLASS, mxREAL);
    else
      plhs_[slot] = n == 2 ? mxCreateUninitNumericMatrix(dims[0], dims[1], mxDOUBLE_CLASS, mxREAL)
                           : mxCreateUninitNumericArray(n, dims.data(), mxDOUBLE_CLASS, mxREAL);
    return mxGetPr(plhs_[slot]);
  }

  int nlhs_;
  mxArray** plhs_;
  bool refuse_filled_;
};

}  // namespace tbx

#endif
