/*
 * Each Context wraps a shared Node. A derived node holds its parent and registers a cancel
 * callback with it, so cancelling a node runs its callbacks, which cancel its children in turn.
 * Deadlines are copied down at derivation, never later than the parent's, and are checked by time
 * rather than passed on through callbacks. Parents are held strongly and children only through
 * weak links.
 */
#include "tw/tools/context/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tw::context {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t parent_cb = 0;
  bool cancellable = true;

  // Callbacks are swapped out and run outside the lock, at most once, so a callback may cancel
  // other nodes or register again on this one.
  void Cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

  // Walks up the ancestors, locking one node at a time, so a cancelled ancestor counts even before
  // its callback has reached this node.
  bool CancelledChain() const {
    for (const Node* n = this; n; n = n->parent.get()) {
      std::lock_guard lk(n->mu);
      if (n->cancelled) return true;
    }
    return false;
  }
};

const Error& Canceled() {
  static const Error e("context canceled", ErrorKind::Canceled);
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded", ErrorKind::Timeout);
  return e;
}

Context Context::Background() {
  // One shared root for every call, marked as not cancellable so that children skip linking to it.
  static const auto root = [] {
    auto n = std::make_shared<Node>();
    n->cancellable = false;
    return n;
  }();
  return Context(root);
}

// Only this node's deadline is checked, since Derive already copied the earlier of the parent's
// and the child's.
std::optional<Error> Context::Err() const {
  if (n_->CancelledChain()) return Canceled();
  if (n_->deadline && Clock::now() >= *n_->deadline) return DeadlineExceeded();
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Clock::time_point> Context::Deadline() const { return n_->deadline; }

// Waits on this node's condition variable only; a parent's cancellation wakes it through the
// callback that cancels this node. It returns true only after the full duration, and spurious
// wakes loop.
bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(n_->mu);
  while (!n_->cancelled) {
    auto limit = until;
    if (n_->deadline && *n_->deadline < limit) limit = *n_->deadline;
    if (n_->cv.wait_until(lk, limit) == std::cv_status::timeout) {
      if (Clock::now() >= until) return true;
      if (n_->deadline && Clock::now() >= *n_->deadline) return false;
    }
  }
  return false;
}

// With no deadline and no cancellation this blocks forever.
void Context::Wait() const {
  std::unique_lock lk(n_->mu);
  while (!n_->cancelled) {
    if (n_->deadline) {
      if (n_->cv.wait_until(lk, *n_->deadline) == std::cv_status::timeout &&
          Clock::now() >= *n_->deadline) {
        return;
      }
    } else {
      n_->cv.wait(lk);
    }
  }
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(n_->mu);
    if (!n_->cancelled) {
      uint64_t id = n_->next_id++;
      n_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Already cancelled: fn runs on the caller's thread and 0 is returned, which never matches an
  // id, since ids start at 1.
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard lk(n_->mu);
  std::erase_if(n_->callbacks, [id](const auto& c) { return c.first == id; });
}

static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                             std::optional<Clock::time_point> deadline) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node();
  node->deadline = parent.Deadline();
  // A parent deadline 5s away and a 10s timeout give a child deadline 5s away; a 2s timeout gives
  // 2s.
  if (deadline && (!node->deadline || *deadline < *node->deadline)) node->deadline = deadline;

  // The parent cancels the child through a weak link, so a long-lived parent
  // does not keep finished children alive.
  std::weak_ptr<Context::Node> weak = node;
  bool linked = false;
  // The child links only when some ancestor can be cancelled; under Background alone parent_cb
  // stays 0.
  for (auto* p = parent.node().get(); p; p = p->parent.get()) linked |= p->cancellable;
  if (linked) {
    node->parent_cb = parent.OnCancel([weak] {
      if (auto n = weak.lock()) n->Cancel();
    });
  }
  std::weak_ptr<Context::Node> weak_parent = parent.node();
  uint64_t cb = node->parent_cb;
  // Cancelling also removes the registration from a parent that is still alive, so short-lived
  // children do not pile up callbacks there.
  CancelFunc cancel = [node, weak_parent, cb] {
    node->Cancel();
    if (cb == 0) return;
    if (auto p = weak_parent.lock()) Context(p).RemoveCallback(cb);
  };
  return {Context(node), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return Derive(parent, Clock::now() + d);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  return Derive(parent, t);
}

}  // namespace tw::context
