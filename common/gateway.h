// Shared pieces of the gateways: the guard that turns failures into one host
// error, and the checked conversions of host values into the ints the tools
// compute with. Uses only the documented MEX API, so it builds for every host.
#ifndef TOOLBOX_COMMON_GATEWAY_H
#define TOOLBOX_COMMON_GATEWAY_H

#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "mex.h"
#include "threads.h"
#include "toolbox_error.h"

namespace tbx {

// Replays a message log on the host console, in order.
inline void flush(const MessageLog& log) {
  for (const MessageLog::Entry& e : log.entries()) {
    if (e.warning)
      mexWarnMsgTxt(e.text.c_str());
    else
      mexPrintf("%s", e.text.c_str());
  }
}

// Runs body(log) for the command, after refusing an invalid IMFEAT_NUM_THREADS
// (every command alike, whether or not it would use threads). Whatever happens, the messages logged so far
// reach the console in order; a tbx::Error or an exhausted allocator then ends
// the call with one host error. The host error is raised outside every try
// block and after every object that owns memory is gone, so the host may end
// the call any way it likes (long jump or exception) without leaking.
template <class Body>
void run_gateway(const char* command, Body&& body) {
  static char id[128];
  static char text[4096];
  bool failed = false;
  {
    MessageLog log;
    std::string err_id, err_text;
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
      err_text = std::string(command) + ": out of memory";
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
// cell, struct or function handle), is refused: hosts disagree on what such an
// argument reads as, from 0 to an error of their own.
inline double scalar_value(const mxArray* a, const char* command, const char* name) {
  if (!a || mxIsEmpty(a) || mxIsSparse(a) ||
      !(mxIsNumeric(a) || mxIsLogical(a) || mxIsChar(a)))
    throw Error("badArgument", format("%s: %s must be a numeric scalar", command, name));
  return mxGetScalar(a);
}

// An integer option: the double truncated toward zero. NaN, and values whose
// truncation does not fit a 32-bit int, are refused.
inline int int_option(double value, const char* command, const char* name) {
  double t = std::trunc(value);
  if (std::isnan(t) || t < static_cast<double>(INT_MIN) || t > static_cast<double>(INT_MAX))
    throw Error("badArgument", format("%s: %s must be a number within the range of a 32-bit int",
                                      command, name));
  return static_cast<int>(t);
}

// A host extent or count as an int; one that does not fit is refused.
inline int checked_extent(mwSize value, const char* command, const std::string& what) {
  if (static_cast<unsigned long long>(value) > static_cast<unsigned long long>(INT_MAX))
    throw Error("tooLarge", format("%s: %s is too large (more than %d)", command, what.c_str(),
                                   INT_MAX));
  return static_cast<int>(value);
}

// Decimal digits of a non-negative count that may not fit 64 bits, such as the
// product of three ints, for refusal messages.
inline std::string decimal(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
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

}  // namespace tbx

#endif
