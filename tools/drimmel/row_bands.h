// Runs one image operation over bands of whole rows on a few threads that live
// for as long as the object, so that the many short steps of a detection do
// not each start threads.
//
// Every band is computed by the same library call on a region of the image,
// which reads the rows around its region from the parent image: the result
// does not depend on how the rows are split. A band that throws is reported
// after all bands are done, the first in row order. The cancellation check of
// the call (cancel.h) is asked before every band, on every thread, and by the
// calling thread while it waits for the others: a call that is to stop starts
// no further band and ends with the interrupted() error.
#ifndef DRIMMEL_ROW_BANDS_H
#define DRIMMEL_ROW_BANDS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cancel.h"

class RowBands {
 public:
  // threads: how many threads work on a band job, this one included.
  explicit RowBands(unsigned threads) {
    for (unsigned t = 1; t < threads; ++t) {
      try {
        pool_.emplace_back([this] { serve(); });
      } catch (...) {
        break;  // fewer threads than asked for: those running do the work
      }
    }
  }
  ~RowBands() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : pool_) t.join();
  }
  RowBands(const RowBands&) = delete;
  RowBands& operator=(const RowBands&) = delete;

  unsigned threads() const { return static_cast<unsigned>(pool_.size()) + 1; }

  // How many bands run(rows, ...) makes: one per thread, never more than the
  // rows. (Smaller bands do not shorten the wait for a cancellation on a large
  // image, which is bounded by the whole-image filter passes, and their calls
  // cost about a tenth of a small detection on one thread.)
  int bands_for(int rows) const {
    return std::max(1, std::min<int>(rows, static_cast<int>(threads())));
  }

  // body(y0, y1) for consecutive row ranges covering 0 .. rows-1; returns
  // when all are done, rethrowing the exception of the first band that threw.
  void run(int rows, const std::function<void(int, int)>& body) {
    const int bands = bands_for(rows);
    const tbx::CancelState parent = tbx::current_cancel();
    if (bands == 1) {
      if (parent.stop()) throw tbx::interrupted();
      body(0, rows);
      return;
    }
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(bands));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = [&, rows, bands](int b) {
        const int y0 = static_cast<int>(static_cast<long long>(rows) * b / bands);
        const int y1 = static_cast<int>(static_cast<long long>(rows) * (b + 1) / bands);
        try {
          if (tbx::current_cancel().stop()) throw tbx::interrupted();
          body(y0, y1);
        } catch (...) {
          errors[static_cast<std::size_t>(b)] = std::current_exception();
        }
      };
      bands_ = bands;
      cancel_ = tbx::CancelState{parent.cancel, false};
      next_.store(0);
      done_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    const int mine = work();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_ += mine;
      // Wait for the bands and for every thread that joined this job, so that
      // none of them still looks at it when the next one is set up.
      auto all_done = [&] { return done_ == bands_ && busy_ == 0; };
      if (parent.cancel && parent.caller && parent.cancel->asks()) {
        // Ask the caller's question while the others finish.
        while (!finished_.wait_for(lock, std::chrono::milliseconds(10), all_done)) {
          lock.unlock();
          parent.cancel->ask();
          lock.lock();
        }
      } else {
        finished_.wait(lock, all_done);
      }
      job_ = nullptr;
      cancel_ = tbx::CancelState{};
    }
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
  }

 private:
  // Takes bands of the current job until none is left; returns how many.
  int work() {
    int count = 0;
    for (;;) {
      const int b = next_.fetch_add(1);
      if (b >= bands_) break;
      job_(b);
      ++count;
    }
    return count;
  }

  void serve() {
    unsigned long seen = 0;
    for (;;) {
      tbx::CancelState cancel;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        cancel = cancel_;
        ++busy_;
      }
      int count;
      {
        tbx::CancelScope scope(cancel);
        count = work();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ += count;
        --busy_;
      }
      finished_.notify_all();
    }
  }

  std::vector<std::thread> pool_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::function<void(int)> job_;
  tbx::CancelState cancel_;  // of the current job, as the pool's threads see it
  std::atomic<int> next_{0};
  int bands_ = 0;
  int done_ = 0;
  int busy_ = 0;
  unsigned long generation_ = 0;
  bool stop_ = false;
};

#endif
