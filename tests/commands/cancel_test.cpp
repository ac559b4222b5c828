// Stopping a call while it computes (cancel.h): every command ends with
// "<command>:interrupted" when its cancellation check says stop, on one thread
// and on several; a check that never says stop changes no bit, line or error;
// a stopped call leaves nothing behind (the sanitizer build checks the memory)
// and the next call gives the same results as ever. The caller's question is
// asked on the calling thread only, also while it waits for the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cancel.h"
#include "drimmel_test_support.h"
#include "imfeat.h"
#include "parallel.h"

namespace {

// IMFEAT_NUM_THREADS for the lifetime of the object.
class ThreadSetting {
 public:
  explicit ThreadSetting(const char* value) {
    const char* old = std::getenv(tbx::kThreadsVariable);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(tbx::kThreadsVariable, value, 1);
  }
  ~ThreadSetting() {
    if (had_)
      setenv(tbx::kThreadsVariable, old_.c_str(), 1);
    else
      unsetenv(tbx::kThreadsVariable);
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The caller's question: "stop" from the yes_at-th time it is asked on (never
// when yes_at is 0). Remembers whether it was ever asked on another thread.
struct Asker {
  explicit Asker(int yes_at) : yes_at(yes_at) {}
  int yes_at;
  int asked = 0;
  std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;

  static bool ask(void* context) {
    Asker* a = static_cast<Asker*>(context);
    if (std::this_thread::get_id() != a->caller) a->elsewhere = true;
    ++a->asked;
    return a->yes_at > 0 && a->asked >= a->yes_at;
  }
};

struct CallRun {
  imfeat::Outcome outcome;
  imfeat::VectorOutputs outputs{2};
  tbx::MessageLog log;
};

using Body = std::function<void(imfeat::Outputs&, tbx::MessageLog&)>;

CallRun call(const char* command, const Body& body, tbx::Cancel* cancel) {
  CallRun r;
  r.outcome = imfeat::run(command, [&] { body(r.outputs, r.log); }, cancel);
  return r;
}

void expect_same(const CallRun& a, const CallRun& b) {
  EXPECT_EQ(a.outcome.failed, b.outcome.failed);
  EXPECT_EQ(a.outcome.error_id, b.outcome.error_id);
  ASSERT_EQ(a.outputs.outputs.size(), b.outputs.outputs.size());
  for (std::size_t k = 0; k < a.outputs.outputs.size(); ++k) {
    EXPECT_EQ(a.outputs.outputs[k].extents, b.outputs.outputs[k].extents);
    // Bit for bit (memcmp-like through the values' representation).
    const std::vector<double>& x = a.outputs.outputs[k].values;
    const std::vector<double>& y = b.outputs.outputs[k].values;
    ASSERT_EQ(x.size(), y.size());
    EXPECT_TRUE(x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
  }
  ASSERT_EQ(a.log.entries().size(), b.log.entries().size());
  for (std::size_t k = 0; k < a.log.entries().size(); ++k) {
    EXPECT_EQ(a.log.entries()[k].warning, b.log.entries()[k].warning);
    EXPECT_EQ(a.log.entries()[k].text, b.log.entries()[k].text);
  }
}

std::vector<double> random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(0.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = d(gen);
  return v;
}

// One call of each command, large enough to use several threads and many
// units of work.
struct Case {
  const char* command;
  Body body;
};

std::vector<Case> cases() {
  static const std::vector<double> patches = random_values(40 * 64 * 64, 1);
  static const std::vector<double> image = random_values(180 * 200, 2);
  static const std::vector<std::uint8_t> grey = [] {
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> d(0, 15);
    std::vector<std::uint8_t> v(90 * 100);
    for (auto& x : v) x = static_cast<std::uint8_t>(d(gen));
    return v;
  }();
  static const std::vector<double> blobs = drimmel_testing::random_blobs(160, 170, 12);

  Body velkor = [](imfeat::Outputs& out, tbx::MessageLog& log) {
    std::vector<imfeat::ArrayView> list;
    for (std::size_t n = 0; n < 40; ++n)
      list.push_back(imfeat::ArrayView::doubles(patches.data() + n * 64 * 64, {64, 64}));
    imfeat::OptionValues o(imfeat::velkor_options());
    o.set("skip_orientation", 1);
    imfeat::velkor("velkor", imfeat::PatchList::of(list), o, imfeat::velkor_constants(), out,
                   log);
  };
  Body tamrisk = [](imfeat::Outputs& out, tbx::MessageLog& log) {
    imfeat::OptionValues o(imfeat::tamrisk_options());
    o.set("skip_orientation", 0);  // with the dominant orientation
    imfeat::tamrisk(imfeat::ArrayView::doubles(image.data(), {180, 200}), o,
                    imfeat::tamrisk_constants(), out, log);
  };
  Body quorvane = [](imfeat::Outputs& out, tbx::MessageLog& log) {
    imfeat::OptionValues o(imfeat::quorvane_options());
    o.set("start", 1);
    o.set("stop", 9);
    o.set("bins", 16);
    o.set("sigma", 1);
    o.set("antialias", 1);
    imfeat::quorvane(imfeat::ArrayView::bytes(grey.data(), {90, 100}), o, out, log);
  };
  Body drimmel = [](imfeat::Outputs& out, tbx::MessageLog& log) {
    imfeat::OptionValues o(imfeat::drimmel_options());
    const double v[] = {1.5, 1.3, 6, 0.7, 1, 1, 1};
    for (std::size_t k = 0; k < 7; ++k) o.set(imfeat::drimmel_options()[k].name, v[k]);
    imfeat::drimmel(imfeat::ArrayView::doubles(blobs.data(), {160, 170}), o, out, log);
  };
  return {{"velkor", velkor}, {"tamrisk", tamrisk}, {"Quorvane", quorvane}, {"drimmel", drimmel}};
}

TEST(Cancel, EveryCommandStopsWhenAskedAndIsUnchangedOtherwise) {
  for (const char* threads : {"1", "4"}) {
    ThreadSetting setting(threads);
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.command) + " on " + threads + " threads");
      const CallRun reference = call(c.command, c.body, nullptr);
      ASSERT_FALSE(reference.outcome.failed) << reference.outcome.error_text;

      // Asked all along and never told to stop: the same bits and lines.
      Asker never(0);
      tbx::Cancel keep_going(Asker::ask, &never);
      expect_same(call(c.command, c.body, &keep_going), reference);
      EXPECT_GT(never.asked, 0);
      EXPECT_FALSE(never.elsewhere);

      // Told to stop at the first question, or stopped before the call.
      Asker first(1);
      tbx::Cancel at_once(Asker::ask, &first);
      tbx::Cancel already;
      already.request();
      for (tbx::Cancel* cancel : {&at_once, &already}) {
        const CallRun r = call(c.command, c.body, cancel);
        EXPECT_TRUE(r.outcome.failed);
        EXPECT_EQ(r.outcome.error_id, std::string(c.command) + ":interrupted");
        EXPECT_EQ(r.outcome.error_text, "interrupted");
      }
      EXPECT_FALSE(first.elsewhere);

      // Told to stop later, in the middle of the work: on one thread the
      // questions come in a fixed order, so the call is surely not done yet.
      if (std::string(threads) == "1") {
        Asker later(6);
        tbx::Cancel midway(Asker::ask, &later);
        const CallRun r = call(c.command, c.body, &midway);
        EXPECT_EQ(r.outcome.error_id, std::string(c.command) + ":interrupted");
        EXPECT_EQ(later.asked, 6);  // no question after the answer

        // A stop that comes after the last question (the computation has
        // ended) changes nothing.
        Asker too_late(never.asked + 1);
        tbx::Cancel after_the_end(Asker::ask, &too_late);
        expect_same(call(c.command, c.body, &after_the_end), reference);
        EXPECT_EQ(too_late.asked, never.asked);
      }

      // And the next call is as ever.
      expect_same(call(c.command, c.body, nullptr), reference);
    }
  }
}

// Quorvane's console line left open before the pixels ends before the error.
TEST(Cancel, QuorvaneEndsItsOpenLine) {
  ThreadSetting setting("2");
  Asker at(3);
  tbx::Cancel cancel(Asker::ask, &at);
  const CallRun r = call("Quorvane", cases()[2].body, &cancel);
  EXPECT_EQ(r.outcome.error_id, "Quorvane:interrupted");
  const std::string printed = r.log.printed();
  EXPECT_NE(printed.find("Calculating Scale Saliency...using anti-aliased sampling..."),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_EQ(printed.find("done."), std::string::npos);
}

// The calling thread keeps asking while the other threads finish their
// tasks: here the other thread's task ends only after the caller has been
// asked again, which it is only while it waits.
TEST(Cancel, TheWaitingThreadAsks) {
  struct Waiting {
    std::mutex m;
    std::condition_variable cv;
    int asked = 0;
    std::thread::id caller = std::this_thread::get_id();
  } w;
  tbx::Cancel cancel(
      [](void* c) {
        Waiting* w = static_cast<Waiting*>(c);
        {
          std::lock_guard<std::mutex> lock(w->m);
          ++w->asked;
        }
        w->cv.notify_all();
        return false;
      },
      &w);
  tbx::CancelScope scope(&cancel, true);
  tbx::MessageLog log;
  bool waited = false;
  std::atomic<bool> other_started{false};
  tbx::run_ordered(2, 2, log, [&](std::size_t, tbx::MessageLog&) {
    if (std::this_thread::get_id() == w.caller) {
      // Leave the other task to the other thread.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!other_started.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      return;
    }
    std::unique_lock<std::mutex> lock(w.m);
    other_started.store(true);
    const int seen = w.asked;
    // A generous bound: without questions while waiting this would wait forever.
    waited = w.cv.wait_for(lock, std::chrono::seconds(60), [&] { return w.asked > seen + 1; });
  });
  EXPECT_TRUE(waited);
}

// A stop requested while tasks run: the tasks not yet started fail with the
// interrupted error, and the first failure in task order is the one reported.
TEST(Cancel, NoTaskStartsAfterTheRequest) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    tbx::Cancel cancel;
    tbx::CancelScope scope(&cancel, true);
    tbx::MessageLog log;
    std::vector<int> ran(50, 0);
    try {
      tbx::run_ordered(50, threads, log, [&](std::size_t i, tbx::MessageLog& l) {
        l.print("task %d\n", static_cast<int>(i));
        ran[i] = 1;
        if (i == 10) cancel.request();
        // A task after the 11th holds its thread until the request is made
        // (within a generous bound), so no thread runs ahead of it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (i > 10 && !cancel.requested() && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      });
      ADD_FAILURE() << "not stopped";
    } catch (const tbx::Error& e) {
      EXPECT_EQ(e.reason(), "interrupted");
    }
    // Each other thread may have been in one later task when the request
    // came; none starts another.
    int after = 0;
    for (std::size_t i = 11; i < ran.size(); ++i) after += ran[i];
    EXPECT_LE(after, static_cast<int>(threads) - 1);
    EXPECT_NE(log.printed().find("task 10\n"), std::string::npos);
  }
}

}  // namespace
