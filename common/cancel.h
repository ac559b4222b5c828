// Stopping a call while it computes.
//
// A caller that may want a long call to stop (a user pressing Ctrl-C, a
// scheduler sending SIGTERM) hands the call a tbx::Cancel. It carries a flag
// that the workers read once per unit of work (a window, a row band, a level,
// a patch) with a relaxed atomic load, and optionally the caller's own
// question "should this call stop?" (a host's pending interrupt, a signal
// flag), which is asked only on the thread that made the call, at each of its
// units of work and while it waits for the other threads. A yes sets the flag;
// every worker then ends at its next unit by throwing the error of reason
// "interrupted", which unwinds the call like any other refusal: scratch memory
// is freed and no output is handed over.
//
// The check of a call travels with its threads: CancelScope installs it on
// the calling thread, and tbx::run_ordered and the commands' own pools install
// it on the threads that work for the call. Code that runs a unit of work asks
// check_cancel() (or, in a hot loop, a CancelPoint taken before the loop).
// Without a Cancel in scope the checks cost a test of a null pointer and
// change nothing.
#ifndef TOOLBOX_COMMON_CANCEL_H
#define TOOLBOX_COMMON_CANCEL_H

#include <atomic>

#include "toolbox_error.h"

namespace tbx {

class Cancel {
 public:
  // The caller's question, asked on the calling thread only; true: stop. It
  // must be cheap or keep its own pace (it may be asked every microsecond).
  using Ask = bool (*)(void* context);

  Cancel() = default;  // stops only after request()
  Cancel(Ask ask, void* context) : ask_(ask), context_(context) {}
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  bool requested() const noexcept { return stop_.load(std::memory_order_relaxed); }
  void request() noexcept { stop_.store(true, std::memory_order_relaxed); }

  // On the calling thread: the flag, after asking the caller's question.
  bool ask() noexcept {
    if (!requested() && ask_ && ask_(context_)) request();
    return requested();
  }
  bool asks() const noexcept { return ask_ != nullptr; }

 private:
  std::atomic<bool> stop_{false};
  Ask ask_ = nullptr;
  void* context_ = nullptr;
};

// The error a stopped call ends with: "<command>:interrupted".
inline Error interrupted() { return Error("interrupted", "interrupted"); }

// The check in force on this thread: the call's Cancel (or none), and whether
// this thread is the one that made the call (and so may ask the caller).
struct CancelState {
  Cancel* cancel = nullptr;
  bool caller = false;

  // True when the call is to stop; the caller's question is asked here on the
  // calling thread.
  bool stop() const noexcept {
    return cancel != nullptr && (caller ? cancel->ask() : cancel->requested());
  }
};

namespace cancel_detail {
inline CancelState& current() noexcept {
  static thread_local CancelState state;
  return state;
}
}  // namespace cancel_detail

inline CancelState current_cancel() noexcept { return cancel_detail::current(); }

// Installs a check on this thread for the lifetime of the scope, and restores
// the one before. caller: this thread made the call (true for a caller of an
// entry point; false on the threads that work for it).
class CancelScope {
 public:
  CancelScope(Cancel* cancel, bool caller) : saved_(cancel_detail::current()) {
    cancel_detail::current() = CancelState{cancel, caller};
  }
  explicit CancelScope(const CancelState& state) : saved_(cancel_detail::current()) {
    cancel_detail::current() = state;
  }
  ~CancelScope() { cancel_detail::current() = saved_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelState saved_;
};

// The check of one unit of work: throws interrupted() when the call is to stop.
inline void check_cancel() {
  if (cancel_detail::current().stop()) throw interrupted();
}

// The same check taken once for a loop that runs on one thread, so that each
// unit costs a load and a branch.
class CancelPoint {
 public:
  CancelPoint() noexcept : state_(cancel_detail::current()) {}
  void operator()() const {
    if (state_.stop()) throw interrupted();
  }

 private:
  CancelState state_;
};

}  // namespace tbx

#endif
