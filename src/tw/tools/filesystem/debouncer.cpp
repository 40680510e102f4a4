#include "tw/tools/filesystem/debouncer.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

namespace tw::filesystem {

using Clock = std::chrono::steady_clock;

// Shared with the timer thread, which may outlive the object when the
// debouncer is destroyed by its own callback.
struct Debouncer::State {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> pending;
  Clock::time_point due;
  bool stopped = false;
  std::atomic<std::thread::id> thread;  // set by the thread before any call
};

namespace {

void Run(std::shared_ptr<Debouncer::State> st) {
  st->thread = std::this_thread::get_id();
  std::unique_lock lk(st->mu);
  while (!st->stopped) {
    if (!st->pending) {
      st->cv.wait(lk);
      continue;
    }
    if (Clock::now() < st->due) {
      st->cv.wait_until(lk, st->due);
      continue;
    }
    std::function<void()> fn;
    fn.swap(st->pending);
    lk.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "debounced call failed: %s\n", e.what());
    }
    fn = nullptr;
    lk.lock();
  }
}

}  // namespace

Debouncer::Debouncer(std::chrono::milliseconds delay)
    : delay_(delay), state_(std::make_shared<State>()), thread_(Run, state_) {}

// Pending functions are destroyed outside the lock, in case what they
// capture calls back into the debouncer.

Debouncer::~Debouncer() {
  std::function<void()> dropped;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    dropped.swap(state_->pending);
  }
  state_->cv.notify_all();
  if (std::this_thread::get_id() == state_->thread.load()) {
    thread_.detach();  // destroyed by its own callback: the loop ends after it
  } else {
    thread_.join();
  }
}

void Debouncer::Trigger(std::function<void()> fn) {
  {
    std::lock_guard lk(state_->mu);
    fn.swap(state_->pending);
    state_->due = Clock::now() + delay_;
  }
  state_->cv.notify_all();
}

void Debouncer::Cancel() {
  std::function<void()> dropped;
  std::lock_guard lk(state_->mu);
  dropped.swap(state_->pending);
}

}  // namespace tw::filesystem
