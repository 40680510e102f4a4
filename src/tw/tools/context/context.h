// Cancellation and deadlines for long-running or blocking work, in the style
// of a request context: a tree of contexts where cancelling a parent cancels
// every child, and a child's deadline never outlives its parent's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "tw/tools/errors/error.h"

namespace tw::context {

using Clock = std::chrono::steady_clock;

// The error of a cancelled context ("context canceled").
const Error& Canceled();
// The error of a context whose deadline passed ("context deadline exceeded").
const Error& DeadlineExceeded();

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // Cancelled or past its deadline.
  bool Done() const;
  // Canceled() or DeadlineExceeded() once Done(), otherwise nothing.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d` or until the context ends; false when it ended first.
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context ends (needs a cancel function or a deadline).
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once if it already is).
  // Returns an id for RemoveCallback. Deadlines do not trigger callbacks.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct Node;
  explicit Context(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  const std::shared_ptr<Node>& node() const { return n_; }

 private:
  std::shared_ptr<Node> n_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);

}  // namespace tw::context

namespace tw {
using Context = context::Context;
}
