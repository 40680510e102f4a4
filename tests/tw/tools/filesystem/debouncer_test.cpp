/*
 * Tests Debouncer, which delays a triggered callback and runs only the latest one, after a full
 * delay passes with no new trigger, on a thread of its own. The Calls recorder hands out callbacks
 * that log their id and thread under a mutex and wake any waiter. This lets tests wait for a count
 * of calls instead of sleeping a fixed time. Cases cover bursts, the restart of the delay on each
 * trigger, Cancel and destruction dropping a pending call, and destruction waiting for a call
 * already running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tw/tools/filesystem/debouncer.h"

using namespace std::chrono_literals;
using tw::filesystem::Debouncer;

namespace {

// Records which triggered calls ran, and on which threads.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;

  std::function<void()> Make(int id) {
    return [this, id] {
      std::lock_guard lk(mu);
      ran.push_back(id);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu);
    // Waits at most 10 seconds so that a missing call fails the test instead of hanging it.
    // Returns false on timeout.
    return cv.wait_for(lk, 10s, [&] { return ran.size() >= n; });
  }
  std::vector<int> Ran() {
    std::lock_guard lk(mu);
    return ran;
  }
};

}  // namespace

TEST(Debouncer, BurstRunsOnlyTheLastCallOnce) {
  Calls calls;
  Debouncer d(300ms);
  for (int i = 1; i <= 20; ++i) d.Trigger(calls.Make(i));
  ASSERT_TRUE(calls.WaitCount(1));
  // Sleeping past one more delay shows that the nineteen replaced calls never run.
  std::this_thread::sleep_for(400ms);  // nothing else is due
  EXPECT_EQ(calls.Ran(), std::vector<int>{20});

  // A later burst runs again, on the same timer thread.
  d.Trigger(calls.Make(21));
  d.Trigger(calls.Make(22));
  ASSERT_TRUE(calls.WaitCount(2));
  EXPECT_EQ(calls.Ran(), (std::vector<int>{20, 22}));
  std::lock_guard lk(calls.mu);
  // Both runs happened on the same thread, and that thread is not the test's own.
  EXPECT_EQ(calls.threads[0], calls.threads[1]);
  EXPECT_NE(calls.threads[0], std::this_thread::get_id());
}

TEST(Debouncer, EachTriggerRestartsTheDelay) {
  Calls calls;
  Debouncer d(300ms);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    d.Trigger(calls.Make(i));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(calls.WaitCount(1));
  // The last trigger came at least 300ms in; it ran 300ms after that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(calls.Ran().back(), 3);
}

TEST(Debouncer, CancelAndDestructionDropThePendingCall) {
  Calls calls;
  {
    Debouncer d(300ms);
    d.Trigger(calls.Make(1));
    d.Cancel();
    // A second Cancel with nothing pending must be accepted with no effect.
    d.Cancel();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(calls.Ran().empty());
  }
  auto start = std::chrono::steady_clock::now();
  {
    // With a one-hour delay, leaving the scope must discard the pending call and return promptly.
    Debouncer d(1h);
    d.Trigger(calls.Make(2));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // did not wait for the delay
  EXPECT_TRUE(calls.Ran().empty());
}

TEST(Debouncer, DestructionWaitsForARunningCall) {
  std::atomic<bool> started{false}, finished{false};
  {
    // A zero delay starts the call at once. The spin loop waits until the call has begun, so the
    // destructor meets a call in progress and must wait for it to finish.
    Debouncer d(0ms);
    d.Trigger([&] {
      started = true;
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished.load());
}
