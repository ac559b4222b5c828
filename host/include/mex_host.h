// The runner side of the toolbox's own test host: load a module by path, build
// input arrays, call its mexFunction and look at what the call left behind
// (outputs, console lines, warnings, the error that ended it).
//
// Host semantics kept here, as MATLAB and GNU Octave keep them:
//  - a call gets one output slot per requested output and always at least one,
//    all null on entry;
//  - mexErrMsgTxt / mexErrMsgIdAndTxt end the call; no output reaches the caller;
//  - arrays and mxMalloc blocks created during a call and not stored in an
//    output slot are released when the call ends;
//  - every loaded module keeps its own module-level state.
#ifndef TOOLBOX_TEST_HOST_MEX_HOST_H
#define TOOLBOX_TEST_HOST_MEX_HOST_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mex.h"

namespace mexhost {

struct ArrayDeleter {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};
// An array owned by the test (created outside a call, or an output taken over
// from a finished call).
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

Array make_scalar(double value);
// Column-major values; missing values are 0.
Array make_double(std::size_t rows, std::size_t cols, const std::vector<double>& values = {});
Array make_double_nd(const std::vector<std::size_t>& dims, const std::vector<double>& values = {});
Array make_complex(std::size_t rows, std::size_t cols, const std::vector<double>& re = {},
                   const std::vector<double>& im = {});
Array make_uint8(const std::vector<std::size_t>& dims, const std::vector<std::uint8_t>& values = {});
Array make_numeric(const std::vector<std::size_t>& dims, mxClassID cls);
Array make_string(const std::string& text);
Array make_sparse(std::size_t rows, std::size_t cols);
// A cell array of the given extents; elements are taken over in linear-index
// order, and a null element leaves that cell empty (missing).
Array make_cell(const std::vector<std::size_t>& dims, std::vector<Array> elements);

// Column-major copy of a double array's real data.
std::vector<double> values(const mxArray* array);
std::vector<std::size_t> dims(const mxArray* array);

struct Event {
  enum Kind { Print, Warning } kind;
  std::string text;
  std::string id;
};

struct CallResult {
  bool failed = false;
  // A C++ exception left mexFunction: a gateway fault, never acceptable.
  bool exception_escaped = false;
  std::string error_id;
  std::string error_text;
  std::vector<Array> outputs;  // one per slot; null where the module stored nothing
  std::vector<Event> events;   // prints and warnings, in order

  std::string console() const;  // the printed text, concatenated
  std::vector<std::string> warnings() const;
  const mxArray* out(std::size_t k) const { return k < outputs.size() ? outputs[k].get() : nullptr; }
};

struct CallOptions {
  // Store a dummy array in these slots before the call (host misbehaviour the
  // gateways must refuse).
  std::vector<int> prefilled_slots;
  // Echo console text and warnings to the process's standard output.
  bool echo = false;
};

// Limits how many bytes of array data and mxMalloc memory a call may hold at
// once; beyond it creation fails as it would when the host runs out of memory.
// 0 means no limit.
void set_memory_limit(std::size_t bytes);
// Sets a limit for as long as it lives.
struct ScopedMemoryLimit {
  explicit ScopedMemoryLimit(std::size_t bytes) { set_memory_limit(bytes); }
  ~ScopedMemoryLimit() { set_memory_limit(0); }
};
// Bytes of array data and mxMalloc blocks alive now (test-owned arrays included).
std::size_t bytes_in_use();

// Failure injection. From now on the k-th host allocation made inside calls
// (array data and mxMalloc, mxCalloc, mxRealloc blocks, counted from 1 over all
// calls) fails as when the host runs out of memory; k = 0 fails none. Either
// way the count starts again from 0.
void fail_host_allocation(std::size_t k);
// Host allocations made inside calls since the last fail_host_allocation.
std::size_t host_allocations();
// Whether the calling thread is running a module's own code: a gateway is
// running and this thread is not inside one of the host's operations. A test
// that replaces the C++ allocator fails allocations on purpose only there, so
// that the host's own bookkeeping never sees a failure meant for the module.
// Safe to call from any thread at any time.
bool in_module_code();

class Module {
 public:
  // Loads the module at this path. With fresh = true the file is first copied
  // to a new name, so the module starts with its state as at first load even
  // when the same file is already loaded.
  explicit Module(const std::string& path, bool fresh = false);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  CallResult call(int nlhs, const std::vector<const mxArray*>& inputs,
                  const CallOptions& options = {});
  // The text the module's mexVersion returns.
  std::string version() const;
  // Whether the module exports the symbol (under this symbol version, if given).
  bool exports(const std::string& symbol, const std::string& version = "") const;

 private:
  void* handle_ = nullptr;
  std::string copy_path_;
  void (*entry_)(int, mxArray**, int, const mxArray**) = nullptr;
};

// Where the modules for this host are built: $MEXHOST_MODULE_DIR when set,
// otherwise the build's own folder.
std::string module_path(const std::string& command);

}  // namespace mexhost

#endif
