// Debouncer: collapses a burst of triggers into one call made after the
// burst has been quiet for a delay, e.g. one reload for the many events an
// editor's save produces. Calls run on the debouncer's own timer thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tw::filesystem {

class Debouncer {
 public:
  explicit Debouncer(std::chrono::milliseconds delay);
  // Cancels the pending call and waits for a running one to finish.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Replaces any pending call with fn, due `delay` from now.
  void Trigger(std::function<void()> fn);
  // Drops the pending call, if any; a call already running goes on.
  void Cancel();

  struct State;

 private:
  std::chrono::milliseconds delay_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tw::filesystem
