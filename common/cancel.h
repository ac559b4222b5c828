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

#if !defined(_WIN32)
#include <pthread.h>
#endif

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

// Where this thread's check is kept: a pthread key rather than a thread_local
// variable, because a module with thread-local storage that a host unloads
// (dlclose) leaves the threads' storage tables pointing at freed memory, which
// leak checkers then read. The key is created on first use and deleted when the
// module is unloaded; should it not be available, no call can be stopped.
#if defined(_WIN32)
inline const CancelState*& slot() noexcept {
  static thread_local const CancelState* state = nullptr;
  return state;
}
inline const CancelState* get() noexcept { return slot(); }
inline void set(const CancelState* state) noexcept { slot() = state; }
#else
class Key {
 public:
  Key() noexcept { ok_ = pthread_key_create(&key_, nullptr) == 0; }
  ~Key() {
    if (ok_) pthread_key_delete(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const CancelState* get() const noexcept {
    return ok_ ? static_cast<const CancelState*>(pthread_getspecific(key_)) : nullptr;
  }
  void set(const CancelState* state) const noexcept {
    if (ok_) pthread_setspecific(key_, state);
  }

 private:
  pthread_key_t key_{};
  bool ok_ = false;
};
inline const Key& key() noexcept {
  static const Key k;
  return k;
}
inline const CancelState* get() noexcept { return key().get(); }
inline void set(const CancelState* state) noexcept { key().set(state); }
#endif

}  // namespace cancel_detail

inline CancelState current_cancel() noexcept {
  const CancelState* s = cancel_detail::get();
  return s ? *s : CancelState{};
}

// Installs a check on this thread for the lifetime of the scope, and restores
// the one before. caller: this thread made the call (true for a caller of an
// entry point; false on the threads that work for it).
class CancelScope {
 public:
  CancelScope(Cancel* cancel, bool caller)
      : state_{cancel, caller}, saved_(cancel_detail::get()) {
    cancel_detail::set(&state_);
  }
  explicit CancelScope(const CancelState& state) : state_(state), saved_(cancel_detail::get()) {
    cancel_detail::set(&state_);
  }
  ~CancelScope() { cancel_detail::set(saved_); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelState state_;
  const CancelState* saved_;
};

// The check of one unit of work: throws interrupted() when the call is to stop.
inline void check_cancel() {
  const CancelState* s = cancel_detail::get();
  if (s && s->stop()) throw interrupted();
}

// The same check taken once for a loop that runs on one thread, so that each
// unit costs a load and a branch.
class CancelPoint {
 public:
  CancelPoint() noexcept : state_(current_cancel()) {}
  void operator()() const {
    if (state_.stop()) throw interrupted();
  }

 private:
  CancelState state_;
};

}  // namespace tbx

#endif
