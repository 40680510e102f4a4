/*
 * Each client guards its subscriptions, store, queue, wakeup callback and discarded flag with one
 * reader/writer lock. Send queues and wakes the reader, which registers through SetWakeup and
 * drains with Take. Discard is one-way: it empties the queue, drops the callback and makes Send
 * and Take fail from then on. Callbacks are invoked after the lock is released.
 */
#include "tw/tools/subscriptions/client.h"

#include <mutex>

#include "tw/tools/security/random.h"

namespace tw::subscriptions {

Client::Client() : id_(security::RandomString(40)) {}
Client::Client(std::string id) : id_(std::move(id)) {}

std::map<std::string, SubscriptionOptions> Client::Subscriptions(const std::vector<std::string>& prefixes) const {
  std::shared_lock lk(mu_);
  std::map<std::string, SubscriptionOptions> out;
  for (const auto& [sub, options] : subs_) {
    if (prefixes.empty()) {
      out.emplace(sub, options);
      continue;
    }
    // The appended "?" lets a prefix like "posts?" match both "posts" and "posts?options=...".
    std::string withMark = sub + "?";
    for (const auto& p : prefixes) {
      if (withMark.starts_with(p)) {
        out.emplace(sub, options);
        break;
      }
    }
  }
  return out;
}

void Client::Subscribe(const std::vector<std::string>& subs) {
  std::unique_lock lk(mu_);
  for (const auto& s : subs) {
    if (s.empty()) continue;
    // The key is the whole string, query included, so the same path with other options is a
    // separate subscription.
    subs_.insert_or_assign(s, ParseOptions(s));
  }
}

void Client::Unsubscribe(const std::vector<std::string>& subs) {
  std::unique_lock lk(mu_);
  if (subs.empty()) {
    subs_.clear();
    return;
  }
  for (const auto& s : subs) {
    if (auto it = subs_.find(s); it != subs_.end()) subs_.erase(it);
  }
}

bool Client::HasSubscription(std::string_view sub) const {
  std::shared_lock lk(mu_);
  return subs_.find(sub) != subs_.end();
}

std::any Client::Get(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = store_.find(key);
  return it == store_.end() ? std::any() : it->second;
}

void Client::Set(std::string key, std::any value) {
  std::unique_lock lk(mu_);
  store_.insert_or_assign(std::move(key), std::move(value));
}

void Client::Unset(std::string_view key) {
  std::unique_lock lk(mu_);
  if (auto it = store_.find(key); it != store_.end()) store_.erase(it);
}

void Client::Discard() {
  Wakeup w;
  {
    std::unique_lock lk(mu_);
    if (discarded_) return;
    discarded_ = true;
    // Swapping with an empty vector frees the queue's storage, not just its elements.
    std::vector<Message>().swap(queue_);
    queuedBytes_ = 0;
    w = std::move(wakeup_);
    wakeup_ = nullptr;
  }
  if (w) w(true);
}

bool Client::IsDiscarded() const {
  std::shared_lock lk(mu_);
  return discarded_;
}

bool Client::Send(Message m) {
  Wakeup w;
  {
    std::unique_lock lk(mu_);
    if (discarded_) return false;
    size_t bytes = m.name.size() + m.data.size();
    if (queue_.size() < kMaxQueuedMessages && queuedBytes_ + bytes <= kMaxQueuedBytes) {
      const bool wasEmpty = queue_.empty();
      queue_.push_back(std::move(m));
      queuedBytes_ += bytes;
      // Only the message that makes the queue non-empty wakes the reader; later ones find it
      // already told.
      if (!wasEmpty || !wakeup_) return true;
      w = wakeup_;
    } else {
      // Released first because Discard takes the same lock itself.
      lk.unlock();
      Discard();
      return false;
    }
  }
  w(false);
  return true;
}

void Client::SetWakeup(Wakeup w) {
  bool discarded = false;
  bool pending = false;
  {
    std::unique_lock lk(mu_);
    discarded = discarded_;
    if (!discarded) wakeup_ = w;
    pending = !queue_.empty();
  }
  // Messages queued before the callback was set, or an earlier discard, are reported at once so
  // the reader does not wait for a wakeup that already passed.
  if (w && (discarded || pending)) w(discarded);
}

std::optional<std::vector<Message>> Client::Take() {
  std::unique_lock lk(mu_);
  // Nothing here, unlike an empty vector, tells the reader the client is gone.
  if (discarded_) return std::nullopt;
  std::vector<Message> out;
  out.swap(queue_);
  queuedBytes_ = 0;
  return out;
}

size_t Client::QueuedMessages() const {
  std::shared_lock lk(mu_);
  return queue_.size();
}

}  // namespace tw::subscriptions
