// Runs independent tasks on several threads with the outcome of a sequential run:
// messages are replayed in task order, and the first failure in task order is
// the one reported (with the messages of the tasks before it, and of the failing
// task up to its failure).
#ifndef TOOLBOX_COMMON_PARALLEL_H
#define TOOLBOX_COMMON_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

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

// task(i, log) for i = 0 .. n-1, on `threads` threads. On return `log` holds the
// messages of every task in order; if a task threw, the messages stop after
// that task's and its exception is rethrown here. Tasks after a failed one may
// be skipped.
template <class Task>
void run_ordered(std::size_t n, unsigned threads, MessageLog& log, Task&& task) {
  if (threads <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) task(i, log);
    return;
  }
  std::vector<MessageLog> logs(n);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{n};

  auto worker = [&]() {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= n || i > first_failure.load()) return;
      try {
        task(i, logs[i]);
      } catch (...) {
        errors[i] = std::current_exception();
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  } catch (...) {
    // Fewer threads than asked for: the ones running (and this one) finish the work.
  }
  worker();
  for (std::thread& t : pool) t.join();

  std::size_t last = std::min(first_failure.load(), n - 1);
  for (std::size_t i = 0; i <= last; ++i) {
    log.append(std::move(logs[i]));
    if (errors[i]) std::rethrow_exception(errors[i]);
  }
}

}  // namespace tbx

#endif
