// Runs independent tasks on several threads with the outcome of a sequential run:
// messages are replayed in task order, and the first failure in task order is
// the one reported (with the messages of the tasks before it, and of the failing
// task up to its failure). The cancellation check of the call (cancel.h) is
// asked before every task, on every thread, and by the calling thread while it
// waits for the others.
#ifndef TOOLBOX_COMMON_PARALLEL_H
#define TOOLBOX_COMMON_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cancel.h"
#include "threads.h"
#include "toolbox_error.h"

namespace tbx {

// How many threads are worth starting for `tasks` tasks that together touch
// about `work` elements: at most the call's thread count (thread_count(): the
// CPUs this process may use, or IMFEAT_NUM_THREADS), and none for small jobs,
// where starting threads costs more than it saves.
inline unsigned worker_count(std::size_t tasks, std::size_t work) {
  const unsigned cores = thread_count();
  std::size_t by_work = work / 65536 + 1;
  std::size_t n = std::min<std::size_t>({cores, tasks, by_work});
  return n == 0 ? 1u : static_cast<unsigned>(n);
}

// How often a calling thread that has nothing left to do asks the caller's
// question while the other threads finish (a pending interrupt is to be seen
// within a fraction of a second).
constexpr std::chrono::milliseconds kCancelPollInterval{10};

// task(i, log) for i = 0 .. n-1, on `threads` threads. On return `log` holds the
// messages of every task in order; if a task threw, the messages stop after
// that task's and its exception is rethrown here. Tasks after a failed one may
// be skipped. A call that is to stop (cancel.h) starts no further task: the
// first task not started fails with interrupted().
template <class Task>
void run_ordered(std::size_t n, unsigned threads, MessageLog& log, Task&& task) {
  const CancelState parent = current_cancel();
  if (threads <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (parent.stop()) throw interrupted();
      task(i, log);
    }
    return;
  }
  std::vector<MessageLog> logs(n);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{n};

  auto worker = [&](const CancelState& state) {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= n || i > first_failure.load()) return;
      try {
        if (state.stop()) throw interrupted();
        task(i, logs[i]);
      } catch (...) {
        errors[i] = std::current_exception();
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };

  // The threads started here count themselves out when they are done, so that
  // a calling thread with a question to ask can wait for them without blocking.
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;
  const CancelState helper{parent.cancel, false};
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t)
      pool.emplace_back([&] {
        {
          CancelScope scope(helper);
          worker(helper);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++done;
        finished.notify_one();
      });
  } catch (...) {
    // Fewer threads than asked for: the ones running (and this one) finish the work.
  }
  worker(parent);
  if (parent.cancel && parent.caller && parent.cancel->asks()) {
    std::unique_lock<std::mutex> lock(mutex);
    while (done < pool.size()) {
      finished.wait_for(lock, kCancelPollInterval);
      lock.unlock();  // the question may take a while (a host's lock)
      parent.cancel->ask();
      lock.lock();
    }
  }
  for (std::thread& t : pool) t.join();

  std::size_t last = std::min(first_failure.load(), n - 1);
  for (std::size_t i = 0; i <= last; ++i) {
    log.append(std::move(logs[i]));
    if (errors[i]) std::rethrow_exception(errors[i]);
  }
}

}  // namespace tbx

#endif
