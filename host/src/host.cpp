// The toolbox's own MEX host: arrays, host memory, console and errors, and the
// runner that loads modules and calls their gateways.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex_host.h"

// One array of the host, created by new_array and freed by destroy. data and imag are blocks
// registered in g_block_size, so both are counted against the memory limit, while the struct
// itself is not. The element count is not stored: it is the product of dims, so dims and the block
// behind data have to agree whenever something walks the elements. A sparse array is the
// exception: it carries its extents over an empty block, and the data getters return null for it.
struct mxArray_tag {
  mxClassID cls = mxDOUBLE_CLASS;
  bool complex = false;
  bool sparse = false;
  std::vector<mwSize> dims{0, 0};
  void* data = nullptr;  // real part, or the element pointers of a cell
  void* imag = nullptr;
  bool call_owned = false;  // created in the running call and not yet adopted
  bool is_child = false;    // held by a cell
};

namespace {

// Thrown by the error calls; caught by Module::call. Not derived from
// std::exception, so that no gateway handler can take it for its own.
struct CallAborted {};

// What one call collects, living on the stack of Module::call and reached through g_call. Whatever
// is still in arrays or blocks when the gateway is done gets freed there, so each transfer of
// ownership must erase its pointer from these sets.
struct CallState {
  std::vector<mexhost::Event> events;
  std::set<mxArray*> arrays;  // created in this call, not yet adopted
  std::set<void*> blocks;     // mxMalloc blocks of this call not installed in an array
  std::string error_id;
  std::string error_text;
  bool echo = false;
};

// Null outside a call, and that decides behaviour throughout: creation registers nothing,
// allocations are not counted, and raise throws std::logic_error. Neither this pointer nor the
// block map is locked, so host operations must not run on two threads at once.
CallState* g_call = nullptr;
std::map<void*, std::size_t> g_block_size;  // every live data block and its size
// Sum of the sizes in g_block_size; each insertion or removal there has to change it by the same
// amount.
std::size_t g_bytes = 0;
std::size_t g_limit = 0;

// Failure injection: the g_fail_at-th allocation made inside calls fails.
std::size_t g_fail_at = 0;
// Counts real and imaginary blocks separately, so creating one complex matrix advances it by two.
std::size_t g_allocations = 0;

// True while a module's gateway runs; the depth counts host operations entered
// on this thread, so that the module's own code is where both are 0 and true.
std::atomic<bool> g_module_running{false};
// Per thread, so that one thread being inside a host operation does not hide module code running
// on another.
thread_local int t_host_depth = 0;

// Marks a host operation for as long as it lives.
struct HostScope {
  // A depth rather than a flag because host operations call each other: mxCreateNumericMatrix
  // enters mxCreateNumericArray, and leaving the inner one must not mark the thread as back in
  // module code. The destructor also runs while CallAborted unwinds, so the depth returns to 0
  // after an error.
  HostScope() { ++t_host_depth; }
  ~HostScope() { --t_host_depth; }
  HostScope(const HostScope&) = delete;
  HostScope& operator=(const HostScope&) = delete;
};
// Goes first in a function body, so that everything after it, including argument copies and error
// raising, counts as host work.
#define HOST_OPERATION HostScope host_scope_

// Declared ahead because the allocation helpers below raise errors before the definition appears.
[[noreturn]] void raise(const char* id, const std::string& text);

// Counts an allocation of a call; the chosen one fails as on an exhausted host.
void count_allocation() {
  if (!g_call) return;
  // The count rises before the comparison, so it starts at 1 and a g_fail_at of 0 matches nothing.
  // With g_fail_at = 3 the first two allocations succeed, the third raises, and the fourth
  // succeeds again because only equality fails.
  if (++g_allocations == g_fail_at)
    raise("MATLAB:nomem", "Out of memory: the requested array is too large.");
}

// Bytes of one element, or of one real or imaginary part when the array is complex. A result of 0
// marks a class this host has no element storage for, such as struct or function handle; the
// numeric creation functions use it to refuse those classes.
std::size_t element_size(mxClassID cls) {
  switch (cls) {
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
      return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
      return 4;
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxCHAR_CLASS:
      return 2;
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS:
      return 1;
    case mxCELL_CLASS:
      return sizeof(mxArray*);
    default:
      return 0;
  }
}

// Ends the gateway by unwinding its C++ frames up to Module::call, after saving the error in the
// call state, since CallAborted carries no text. Outside a call there is nobody to catch that, so
// the test gets a std::logic_error with the text instead. A null id is stored as an empty one.
[[noreturn]] void raise(const char* id, const std::string& text) {
  if (!g_call) throw std::logic_error("MEX error raised outside a call: " + text);
  g_call->error_id = id ? id : "";
  g_call->error_text = text;
  throw CallAborted{};
}

// Formats in two passes: the first measures, the second writes. A va_list is used up by one pass,
// hence the copy. For "ab%d" with 7, n is 3, the buffer gets 4 bytes for the terminator, and the
// resize drops that byte again. A formatting error gives an empty string, just as empty output
// does.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// How a data block starts out: zeros, or, for the arrays a module asks to be
// left uninitialised, all-one bytes (a not-a-number in every double), so that
// an element the module forgets to write shows in its result. With
// MEXHOST_UNINIT=raw the block is left as it comes from malloc, as a host that
// skips the fill leaves it (for benchmarks).
enum class Fill { kZeros, kUninit };

// Allocates a data block of count elements of size bytes each; fails as the
// host does when memory runs out.
void* allocate_block(std::size_t count, std::size_t size, Fill fill = Fill::kZeros) {
  // Counted before the size checks, so a request that fails for its size still uses up one number
  // of the failure injection.
  count_allocation();
  // Dividing avoids the overflow that multiplying first would hide: a wrapped product would pass
  // the limit check and yield a block far too small.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
    raise("MATLAB:nomem", "Out of memory: the requested array is too large.");
  std::size_t bytes = count * size;
  // Written as a subtraction so that nothing can overflow; the first test keeps g_limit - bytes
  // from going below zero. With a limit of 100 and 60 bytes in use, a request for 50 fails (60 >
  // 50) and one for 40 just fits (60 > 60 is false).
  if (g_limit != 0 && (bytes > g_limit || g_bytes > g_limit - bytes))
    raise("MATLAB:nomem", "Out of memory: the requested array is too large.");
  // An empty block still gets one real byte, so it has a distinct address to serve as map key and
  // a null pointer can only mean that memory ran out. It is recorded with size 0.
  void* p = fill == Fill::kZeros ? std::calloc(bytes == 0 ? 1 : bytes, 1)
                                 : std::malloc(bytes == 0 ? 1 : bytes);
  if (!p) raise("MATLAB:nomem", "Out of memory: the requested array is too large.");
  if (fill == Fill::kUninit) {
    const char* mode = std::getenv("MEXHOST_UNINIT");
    if (!(mode && std::strcmp(mode, "raw") == 0)) std::memset(p, 0xff, bytes);
  }
  g_block_size[p] = bytes;
  g_bytes += bytes;
  return p;
}

// Only blocks this host handed out are freed; a pointer it no longer knows (an
// array's data that mxRealloc moved) is left alone.
void release_block(void* p) {
  if (!p) return;
  // Looking the pointer up first also makes a second release of the same block harmless, as long
  // as its address has not been handed out again.
  auto it = g_block_size.find(p);
  if (it == g_block_size.end()) return;
  g_bytes -= it->second;
  g_block_size.erase(it);
  std::free(p);
}

// Multiplies the extents from index from onwards and raises the out-of-memory error when the
// product does not fit. A zero extent skips the division and makes the result 0; with no extents
// left the result is 1.
std::size_t product(const std::vector<mwSize>& dims, std::size_t from) {
  std::size_t n = 1;
  for (std::size_t i = from; i < dims.size(); ++i) {
    if (dims[i] != 0 && n > std::numeric_limits<std::size_t>::max() / dims[i])
      raise("MATLAB:nomem", "Out of memory: the requested array is too large.");
    n *= dims[i];
  }
  return n;
}

// Brings extents to the form the host keeps: at least two, with no trailing 1 beyond the second.
// No extents become 0x0, {5} becomes {5, 1}, {3, 4, 1, 1} becomes {3, 4}, and {3, 1, 1} stops at
// {3, 1}.
std::vector<mwSize> normalise_dims(mwSize ndim, const mwSize* dims) {
  std::vector<mwSize> d(dims, dims + ndim);
  if (d.empty()) d = {0, 0};
  if (d.size() == 1) d.push_back(1);
  while (d.size() > 2 && d.back() == 1) d.pop_back();
  return d;
}

mxArray* new_array(mxClassID cls, std::vector<mwSize> dims, bool complex,
                   Fill fill = Fill::kZeros) {
  // Computed before the struct is allocated, because an oversized product raises and nothing may
  // be lost then.
  std::size_t count = product(dims, 0);
  std::size_t esize = element_size(cls);
  auto* a = new mxArray_tag;
  a->cls = cls;
  a->dims = std::move(dims);
  a->complex = complex;
  try {
    a->data = allocate_block(count, esize, fill);
    if (complex) a->imag = allocate_block(count, esize, fill);
  } catch (...) {
    // If the imaginary block fails, the real one is freed here; if the real one fails, data is
    // still null and the release does nothing. The exception then goes on, so the caller never
    // sees a half-built array.
    release_block(a->data);
    delete a;
    throw;
  }
  // Created in a call, the array is the call's until adopt or mxSetCell takes it out. Created
  // outside, it belongs to whoever holds the pointer.
  if (g_call) {
    a->call_owned = true;
    g_call->arrays.insert(a);
  }
  return a;
}

// Frees an array with everything below it. A cell owns its elements, so they go first, while its
// pointer block is still readable; empty cells are null and end the recursion at once. Because
// each element found is freed, one array must not sit in two cells.
void destroy(mxArray* a) {
  if (!a) return;
  if (a->cls == mxCELL_CLASS) {
    auto** cells = static_cast<mxArray**>(a->data);
    std::size_t n = product(a->dims, 0);
    for (std::size_t i = 0; i < n; ++i) destroy(cells[i]);
  }
  // Without this the end of the call would free the same array again.
  if (g_call) g_call->arrays.erase(a);
  release_block(a->data);
  release_block(a->imag);
  delete a;
}

// An array stored in an output slot, or in a cell, stops being the call's.
void adopt(mxArray* a) {
  if (!a) return;
  if (g_call) g_call->arrays.erase(a);
  a->call_owned = false;
  // Goes down into the elements so that nothing inside an output can be freed with the call.
  if (a->cls == mxCELL_CLASS) {
    auto** cells = static_cast<mxArray**>(a->data);
    std::size_t n = product(a->dims, 0);
    for (std::size_t i = 0; i < n; ++i) adopt(cells[i]);
  }
}

}  // namespace

extern "C" {

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag) {
  HOST_OPERATION;
  return new_array(mxDOUBLE_CLASS, {m, n}, flag == mxCOMPLEX);
}

mxArray* mxCreateDoubleScalar(double value) {
  HOST_OPERATION;
  mxArray* a = new_array(mxDOUBLE_CLASS, {1, 1}, false);
  *static_cast<double*>(a->data) = value;
  return a;
}

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag) {
  HOST_OPERATION;
  mwSize dims[2] = {m, n};
  return mxCreateNumericArray(2, dims, classid, flag);
}

mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid,
                              mxComplexity flag) {
  HOST_OPERATION;
  // The size test alone is not enough: cell, char and logical have element sizes but are not
  // numeric, so they are named one by one.
  if (element_size(classid) == 0 || classid == mxCELL_CLASS || classid == mxCHAR_CLASS ||
      classid == mxLOGICAL_CLASS)
    raise("MATLAB:mxCreateNumericArray:invalidClass", "mxCreateNumericArray: not a numeric class");
  return new_array(classid, normalise_dims(ndim, dims), flag == mxCOMPLEX);
}

mxArray* mxCreateUninitNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid,
                                    mxComplexity flag) {
  HOST_OPERATION;
  if (element_size(classid) == 0 || classid == mxCELL_CLASS || classid == mxCHAR_CLASS ||
      classid == mxLOGICAL_CLASS)
    raise("MATLAB:mxCreateUninitNumericArray:invalidClass",
          "mxCreateUninitNumericArray: not a numeric class");
  return new_array(classid, normalise_dims(ndim, dims), flag == mxCOMPLEX, Fill::kUninit);
}

mxArray* mxCreateUninitNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag) {
  HOST_OPERATION;
  mwSize dims[2] = {m, n};
  return mxCreateUninitNumericArray(2, dims, classid, flag);
}

mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
  HOST_OPERATION;
  mwSize dims[2] = {m, n};
  return mxCreateCellArray(2, dims);
}

mxArray* mxCreateCellArray(mwSize ndim, const mwSize* dims) {
  HOST_OPERATION;
  return new_array(mxCELL_CLASS, normalise_dims(ndim, dims), false);
}

mxArray* mxCreateString(const char* str) {
  HOST_OPERATION;
  // Null is treated as an empty text. Empty text gives a 0x0 array and "abc" a 1x3 one; the
  // terminator is not stored.
  std::size_t n = str ? std::strlen(str) : 0;
  mxArray* a = new_array(mxCHAR_CLASS, {n == 0 ? 0u : 1u, n}, false);
  auto* c = static_cast<mxChar*>(a->data);
  // Goes through unsigned char so that bytes above 127 keep their value: 0xE9 becomes 233, where a
  // signed char would be sign-extended to 65513.
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<unsigned char>(str[i]);
  return a;
}

mxArray* mxCreateLogicalScalar(mxLogical value) {
  HOST_OPERATION;
  mxArray* a = new_array(mxLOGICAL_CLASS, {1, 1}, false);
  *static_cast<mxLogical*>(a->data) = value;
  return a;
}

mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize /*nzmax*/, mxComplexity flag) {
  HOST_OPERATION;
  // Only the class queries of a sparse array are modelled: it holds no values
  // that a gateway could read as a full matrix.
  mxArray* a = new_array(mxDOUBLE_CLASS, {0, 0}, flag == mxCOMPLEX);
  // Set after creation, so the block stays that of a 0x0 array whatever the extents say. Size
  // queries then report m by n, and readers must test sparse before touching data.
  a->dims = {m, n};
  a->sparse = true;
  return a;
}

void mxDestroyArray(mxArray* array) {
  HOST_OPERATION;
  // An element held by a cell is freed with its cell, so destroying it directly is ignored.
  if (!array || array->is_child) return;
  destroy(array);
}

// Null maps to the unknown class, which makes the class tests built on this function answer false
// for a null array.
mxClassID mxGetClassID(const mxArray* a) { return a ? a->cls : mxUNKNOWN_CLASS; }

const char* mxGetClassName(const mxArray* a) {
  switch (mxGetClassID(a)) {
    case mxCELL_CLASS: return "cell";
    case mxSTRUCT_CLASS: return "struct";
    case mxLOGICAL_CLASS: return "logical";
    case mxCHAR_CLASS: return "char";
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    case mxUINT8_CLASS: return "uint8";
    case mxINT16_CLASS: return "int16";
    case mxUINT16_CLASS: return "uint16";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxINT64_CLASS: return "int64";
    case mxUINT64_CLASS: return "uint64";
    case mxFUNCTION_CLASS: return "function_handle";
    default: return "unknown";
  }
}

bool mxIsDouble(const mxArray* a) { return mxGetClassID(a) == mxDOUBLE_CLASS; }
bool mxIsSingle(const mxArray* a) { return mxGetClassID(a) == mxSINGLE_CLASS; }
bool mxIsUint8(const mxArray* a) { return mxGetClassID(a) == mxUINT8_CLASS; }
bool mxIsUint32(const mxArray* a) { return mxGetClassID(a) == mxUINT32_CLASS; }
bool mxIsCell(const mxArray* a) { return mxGetClassID(a) == mxCELL_CLASS; }
bool mxIsChar(const mxArray* a) { return mxGetClassID(a) == mxCHAR_CLASS; }
bool mxIsLogical(const mxArray* a) { return mxGetClassID(a) == mxLOGICAL_CLASS; }
// Relies on the numbering in mex.h: double (6) to uint64 (15) are contiguous, with logical (3) and
// char (4) below the range and function handle (16) above it.
bool mxIsNumeric(const mxArray* a) {
  mxClassID c = mxGetClassID(a);
  return c >= mxDOUBLE_CLASS && c <= mxUINT64_CLASS;
}
bool mxIsComplex(const mxArray* a) { return a && a->complex; }
bool mxIsSparse(const mxArray* a) { return a && a->sparse; }
bool mxIsEmpty(const mxArray* a) { return mxGetNumberOfElements(a) == 0; }

size_t mxGetM(const mxArray* a) { return a->dims[0]; }
// Folds all extents after the first into columns, so a 3x4x5 array reports 20.
size_t mxGetN(const mxArray* a) {
  std::size_t n = 1;
  for (std::size_t i = 1; i < a->dims.size(); ++i) n *= a->dims[i];
  return n;
}
mwSize mxGetNumberOfDimensions(const mxArray* a) { return a->dims.size(); }
const mwSize* mxGetDimensions(const mxArray* a) { return a->dims.data(); }
size_t mxGetNumberOfElements(const mxArray* a) {
  std::size_t n = 1;
  for (mwSize d : a->dims) n *= d;
  return n;
}
size_t mxGetElementSize(const mxArray* a) { return element_size(mxGetClassID(a)); }

// No class check or conversion is made: for a uint8 array this is the raw byte block typed as
// double, so callers test the class first.
double* mxGetPr(const mxArray* a) { return a->sparse ? nullptr : static_cast<double*>(a->data); }
double* mxGetPi(const mxArray* a) { return static_cast<double*>(a->imag); }
void* mxGetData(const mxArray* a) { return a->sparse ? nullptr : a->data; }

// First element converted to double; null, sparse, empty and cell arrays give 0. 64-bit integers
// beyond 2^53 may be rounded.
double mxGetScalar(const mxArray* a) {
  if (!a || a->sparse || mxGetNumberOfElements(a) == 0) return 0.0;
  switch (a->cls) {
    case mxDOUBLE_CLASS: return *static_cast<const double*>(a->data);
    case mxSINGLE_CLASS: return *static_cast<const float*>(a->data);
    case mxINT8_CLASS: return *static_cast<const std::int8_t*>(a->data);
    case mxUINT8_CLASS: return *static_cast<const std::uint8_t*>(a->data);
    case mxINT16_CLASS: return *static_cast<const std::int16_t*>(a->data);
    case mxUINT16_CLASS: return *static_cast<const std::uint16_t*>(a->data);
    case mxINT32_CLASS: return *static_cast<const std::int32_t*>(a->data);
    case mxUINT32_CLASS: return *static_cast<const std::uint32_t*>(a->data);
    case mxINT64_CLASS: return static_cast<double>(*static_cast<const std::int64_t*>(a->data));
    case mxUINT64_CLASS: return static_cast<double>(*static_cast<const std::uint64_t*>(a->data));
    case mxCHAR_CLASS: return *static_cast<const mxChar*>(a->data);
    case mxLOGICAL_CLASS: return *static_cast<const mxLogical*>(a->data) ? 1.0 : 0.0;
    default: return 0.0;
  }
}

// Returns the stored pointer, not a copy: the cell keeps ownership. An empty cell, a bad index and
// an array that is no cell all give null.
mxArray* mxGetCell(const mxArray* a, mwIndex index) {
  if (!mxIsCell(a) || index >= mxGetNumberOfElements(a)) return nullptr;
  return static_cast<mxArray**>(a->data)[index];
}

void mxSetCell(mxArray* a, mwIndex index, mxArray* value) {
  HOST_OPERATION;
  // Refused before value is touched, so on this path the caller, or the running call, still owns
  // it.
  if (!mxIsCell(a) || index >= mxGetNumberOfElements(a)) return;
  auto** cells = static_cast<mxArray**>(a->data);
  // The former element is freed here, so pointers to it end with this call. Storing the same
  // pointer again must not free it, hence the comparison.
  if (cells[index] && cells[index] != value) {
    cells[index]->is_child = false;
    destroy(cells[index]);
  }
  cells[index] = value;
  if (value) {
    // From here the cell owns the value: leaving it in the call's set would free it at the end of
    // the call while the cell still pointed to it.
    if (g_call) g_call->arrays.erase(value);
    value->call_owned = false;
    value->is_child = true;
  }
}

// Changes the extent only; the data block is neither resized nor checked. Whoever enlarges an
// array must also install a block that is large enough.
void mxSetM(mxArray* a, mwSize m) { a->dims[0] = m; }

void mxSetN(mxArray* a, mwSize n) {
  HOST_OPERATION;
  mwSize m = a->dims[0];
  // The result is two-dimensional whatever it was before: a 3x4x5 array set to 7 columns becomes
  // 3x7. As with mxSetM, the data stays as it is.
  a->dims = {m, n};
}

static void install_data(void** slot, void* data) {
  if (*slot == data) return;
  if (g_call && *slot && g_block_size.count(*slot)) {
    // The replaced block is left to the end of the call, as the host leaves it.
    g_call->blocks.insert(*slot);
  } else {
    release_block(*slot);
  }
  // The array owns the block now, so the end of the call must not free it as a leftover.
  if (g_call) g_call->blocks.erase(data);
  *slot = data;
}

void mxSetPr(mxArray* a, double* data) {
  HOST_OPERATION;
  install_data(&a->data, data);
}
void mxSetData(mxArray* a, void* data) {
  HOST_OPERATION;
  install_data(&a->data, data);
}

void* mxMalloc(size_t n) {
  HOST_OPERATION;
  // Uses the default fill, so memory from here starts out zeroed just like that of mxCalloc.
  void* p = allocate_block(n, 1);
  if (g_call) g_call->blocks.insert(p);
  return p;
}

void* mxCalloc(size_t n, size_t size) {
  HOST_OPERATION;
  void* p = allocate_block(n, size);
  if (g_call) g_call->blocks.insert(p);
  return p;
}

void* mxRealloc(void* ptr, size_t size) {
  HOST_OPERATION;
  // Comes before count_allocation, because mxMalloc does its own counting and the request would
  // otherwise count twice.
  if (!ptr) return mxMalloc(size);
  auto it = g_block_size.find(ptr);
  if (it == g_block_size.end()) raise("MATLAB:mxRealloc", "mxRealloc: not a host memory block");
  count_allocation();
  std::size_t old = it->second;
  // Only the growth is weighed against the limit. With a limit of 100, 80 bytes in use and a block
  // of 30, growing to 60 adds 30 and fails (80 > 70), while growing to 50 adds 20 and fits (80 >
  // 80 is false). Shrinking is not limited.
  if (g_limit != 0 && size > old && (size - old > g_limit || g_bytes > g_limit - (size - old)))
    raise("MATLAB:nomem", "Out of memory: the requested array is too large.");
  void* p = std::realloc(ptr, size == 0 ? 1 : size);
  if (!p) raise("MATLAB:nomem", "Out of memory: the requested array is too large.");
  // The books change only after realloc has succeeded: when it fails the old block is still valid
  // and has to stay registered to be freed later.
  g_block_size.erase(it);
  g_bytes -= old;
  // realloc leaves the added bytes undefined; clearing them keeps the rule that host memory starts
  // as zeros.
  if (size > old) std::memset(static_cast<char*>(p) + old, 0, size - old);
  g_block_size[p] = size;
  g_bytes += size;
  // The new block is the call's until mxSetPr installs it as an array's data.
  if (g_call) {
    g_call->blocks.erase(ptr);
    g_call->blocks.insert(p);
  }
  return p;
}

void mxFree(void* ptr) {
  HOST_OPERATION;
  if (!ptr) return;
  if (g_call) g_call->blocks.erase(ptr);
  release_block(ptr);
}

int mexPrintf(const char* format, ...) {
  HOST_OPERATION;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  if (g_call) {
    // Recorded in the same list as warnings, so a test can check how the two interleave. Outside a
    // call the text goes straight to standard output.
    g_call->events.push_back({mexhost::Event::Print, text, ""});
    if (g_call->echo) std::fputs(text.c_str(), stdout);
  } else {
    std::fputs(text.c_str(), stdout);
  }
  return static_cast<int>(text.size());
}

void mexWarnMsgTxt(const char* text) {
  HOST_OPERATION;
  std::string t = text ? text : "";
  // Outside a call there is no list to record it in, and the warning is dropped.
  if (g_call) {
    g_call->events.push_back({mexhost::Event::Warning, t, ""});
    if (g_call->echo) std::printf("Warning: %s\n", t.c_str());
  }
}

void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) {
  HOST_OPERATION;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  if (g_call) {
    g_call->events.push_back({mexhost::Event::Warning, text, id ? id : ""});
    if (g_call->echo) std::printf("Warning: %s\n", text.c_str());
  }
}

void mexErrMsgTxt(const char* text) {
  HOST_OPERATION;
  raise("", text ? text : "");
}

void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
  HOST_OPERATION;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  // Has to come before raise, which leaves by exception and would skip it.
  va_end(args);
  raise(id, text);
}

}  // extern "C"

namespace mexhost {

namespace {
Array wrap(mxArray* a) { return Array(a); }

// Copies as many values as both sides have: surplus values are ignored and missing ones stay 0
// from creation. T must be the element type of the array's class, since the block is cast without
// a check.
template <class T>
void fill(mxArray* a, const std::vector<T>& v) {
  std::size_t n = std::min(v.size(), mxGetNumberOfElements(a));
  std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), static_cast<T*>(a->data));
}
}  // namespace

Array make_scalar(double value) { return wrap(mxCreateDoubleScalar(value)); }

Array make_double(std::size_t rows, std::size_t cols, const std::vector<double>& v) {
  Array a = wrap(mxCreateDoubleMatrix(rows, cols, mxREAL));
  fill(a.get(), v);
  return a;
}

Array make_double_nd(const std::vector<std::size_t>& dims, const std::vector<double>& v) {
  Array a = wrap(mxCreateNumericArray(dims.size(), dims.data(), mxDOUBLE_CLASS, mxREAL));
  fill(a.get(), v);
  return a;
}

Array make_complex(std::size_t rows, std::size_t cols, const std::vector<double>& re,
                   const std::vector<double>& im) {
  Array a = wrap(mxCreateDoubleMatrix(rows, cols, mxCOMPLEX));
  fill(a.get(), re);
  // fill writes only the real block, so the imaginary part is copied here under the same rule for
  // short or long input.
  std::size_t n = std::min(im.size(), mxGetNumberOfElements(a.get()));
  std::copy(im.begin(), im.begin() + static_cast<std::ptrdiff_t>(n), mxGetPi(a.get()));
  return a;
}

Array make_uint8(const std::vector<std::size_t>& dims, const std::vector<std::uint8_t>& v) {
  Array a = wrap(mxCreateNumericArray(dims.size(), dims.data(), mxUINT8_CLASS, mxREAL));
  fill(a.get(), v);
  return a;
}

Array make_numeric(const std::vector<std::size_t>& dims, mxClassID cls) {
  return wrap(mxCreateNumericArray(dims.size(), dims.data(), cls, mxREAL));
}

Array make_string(const std::string& text) { return wrap(mxCreateString(text.c_str())); }

Array make_sparse(std::size_t rows, std::size_t cols) {
  return wrap(mxCreateSparse(rows, cols, 0, mxREAL));
}

Array make_cell(const std::vector<std::size_t>& dims, std::vector<Array> elements) {
  Array a = wrap(mxCreateCellArray(dims.size(), dims.data()));
  std::size_t n = std::min(elements.size(), mxGetNumberOfElements(a.get()));
  // release hands each element over to the cell, which frees it from then on. Elements beyond the
  // cell's size stay in the vector and are freed with it.
  for (std::size_t i = 0; i < n; ++i) mxSetCell(a.get(), i, elements[i].release());
  return a;
}

std::vector<double> values(const mxArray* a) {
  // Anything but a full double array gives an empty vector, so a wrong class looks the same as an
  // empty result; check the class separately where that matters.
  if (!a || !mxIsDouble(a) || a->sparse) return {};
  const double* p = mxGetPr(a);
  return std::vector<double>(p, p + mxGetNumberOfElements(a));
}

std::vector<std::size_t> dims(const mxArray* a) {
  if (!a) return {};
  return std::vector<std::size_t>(a->dims.begin(), a->dims.end());
}

std::string CallResult::console() const {
  std::string out;
  for (const Event& e : events)
    if (e.kind == Event::Print) out += e.text;
  return out;
}

std::vector<std::string> CallResult::warnings() const {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (e.kind == Event::Warning) out.push_back(e.text);
  return out;
}

// Applies to later allocations only, but memory already held, including the test's own arrays,
// counts towards it.
void set_memory_limit(std::size_t bytes) { g_limit = bytes; }
std::size_t bytes_in_use() { return g_bytes; }

void fail_host_allocation(std::size_t k) {
  g_fail_at = k;
  g_allocations = 0;
}
std::size_t host_allocations() { return g_allocations; }
// The flag is atomic and the depth belongs to the asking thread, so no lock is needed. A worker
// thread started by the gateway has depth 0 and therefore counts as module code while the gateway
// runs.
bool in_module_code() { return t_host_depth == 0 && g_module_running.load(); }

Module::Module(const std::string& path, bool fresh) {
  std::string load_path = path;
  // dlopen recognises a file it has already loaded and returns the same instance with its static
  // data as left behind. A copy is a different file and so gets its own state.
  if (fresh) {
    static int counter = 0;
    std::string base = path.substr(path.find_last_of('/') + 1);
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/mexhost-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) throw std::runtime_error("cannot make a folder for a fresh copy of " + path);
    copy_path_ = std::string(dir) + "/" + std::to_string(++counter) + "_" + base;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read module " + path);
    std::ofstream out(copy_path_, std::ios::binary);
    out << in.rdbuf();
    // Flushes the copy to disk; dlopen could otherwise read a file whose end is still in the
    // stream's buffer.
    out.close();
    load_path = copy_path_;
  }
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a call, and
  // RTLD_LOCAL keeps one module's symbols from satisfying another's, which matters as they all
  // define mexFunction.
  handle_ = dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("cannot load module: ") + dlerror());
  entry_ = reinterpret_cast<void (*)(int, mxArray**, int, const mxArray**)>(
      dlsym(handle_, "mexFunction"));
  if (!entry_) {
    // A constructor that throws gets no destructor call, so the handle is closed by hand.
    dlclose(handle_);
    throw std::runtime_error("module has no mexFunction: " + path);
  }
}

Module::~Module() {
  if (handle_) dlclose(handle_);
  if (!copy_path_.empty()) {
    std::string dir = copy_path_.substr(0, copy_path_.find_last_of('/'));
    // The file goes first, since rmdir removes only an empty folder.
    unlink(copy_path_.c_str());
    rmdir(dir.c_str());
  }
}

bool Module::exports(const std::string& symbol, const std::string& version) const {
  if (version.empty()) return dlsym(handle_, symbol.c_str()) != nullptr;
  return dlvsym(handle_, symbol.c_str(), version.c_str()) != nullptr;
}

std::string Module::version() const {
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(handle_, "mexVersion"));
  return fn ? fn() : std::string();
}

CallResult Module::call(int nlhs, const std::vector<const mxArray*>& inputs,
                        const CallOptions& options) {
  // g_call holds one call at a time, so a gateway cannot start another module through this runner.
  if (g_call) throw std::logic_error("a module call is already running");
  CallState state;
  state.echo = options.echo;
  // With nlhs = 0 there is still one slot, while the gateway is told 0; this is how a module can
  // return a value nobody asked for.
  std::vector<mxArray*> slots(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr);
  std::vector<mxArray*> prefilled;
  // Slots out of range are skipped. The dummies are created before g_call is set, so they do not
  // belong to the call, are not counted as its allocations, and cannot pass for outputs below.
  for (int k : options.prefilled_slots) {
    if (k >= 0 && static_cast<std::size_t>(k) < slots.size()) {
      slots[static_cast<std::size_t>(k)] = mxCreateDoubleScalar(0.0);
      prefilled.push_back(slots[static_cast<std::size_t>(k)]);
    }
  }
  std::vector<const mxArray*> in(inputs);
  CallResult result;
  // From here on creation registers with this call and errors unwind to the handlers below. Each
  // way out of the gateway clears g_module_running first, so that the work that follows is not
  // taken for module code.
  g_call = &state;
  g_module_running = true;
  try {
    entry_(nlhs, slots.data(), static_cast<int>(in.size()), in.empty() ? nullptr : in.data());
    g_module_running = false;
  } catch (const CallAborted&) {
    g_module_running = false;
    result.failed = true;
  } catch (const std::exception& e) {
    g_module_running = false;
    result.failed = result.exception_escaped = true;
    state.error_text = std::string("C++ exception left mexFunction: ") + e.what();
  } catch (...) {
    g_module_running = false;
    result.failed = result.exception_escaped = true;
    state.error_text = "unknown C++ exception left mexFunction";
  }
  // Only arrays the call created can become outputs; anything else in a slot
  // (an input, a prefilled dummy) is not handed back.
  for (mxArray*& a : slots) {
    // adopt removes the array from the set, so if a gateway stores one array in two slots, the
    // first keeps it and the second becomes null. Otherwise two owners would free it.
    bool created = a && state.arrays.count(a) > 0;
    if (created && !result.failed)
      adopt(a);
    else
      a = nullptr;
  }
  // Everything the call still owns goes: on failure that includes the outputs.
  std::vector<mxArray*> left(state.arrays.begin(), state.arrays.end());
  // Iterates over a copy because destroy erases from the set. The count check skips arrays that
  // went away together with an earlier one.
  for (mxArray* a : left)
    if (state.arrays.count(a)) destroy(a);
  for (void* p : state.blocks) release_block(p);
  // Cleared before the events and errors are moved out, as state dies with this function and a
  // later creation must not register in it.
  g_call = nullptr;
  for (mxArray* p : prefilled) destroy(p);

  result.error_id = state.error_id;
  result.error_text = state.error_text;
  result.events = std::move(state.events);
  // Null slots are kept too, so that the index in outputs is the slot number.
  for (mxArray* a : slots) result.outputs.emplace_back(a);
  return result;
}

std::string module_path(const std::string& command) {
  // The environment variable wins over the folder compiled in, and without either the current
  // folder is used: command "foo" then gives "./foo.mexa64".
  const char* dir = std::getenv("MEXHOST_MODULE_DIR");
#ifdef MEXHOST_DEFAULT_MODULE_DIR
  std::string base = dir ? dir : MEXHOST_DEFAULT_MODULE_DIR;
#else
  std::string base = dir ? dir : ".";
#endif
  return base + "/" + command + ".mexa64";
}

}  // namespace mexhost
