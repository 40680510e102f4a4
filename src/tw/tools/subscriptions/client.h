// Client: one realtime connection as the broker sees it: a random id, the
// subscriptions with their options, a small key/value store, and a bounded
// queue of messages that the connection's writer empties. A client whose
// queue is full when a message comes (a reader that does not keep up) is
// discarded: its connection ends and it reconnects, as every client does
// after the stream's longest life. Safe for concurrent use.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/subscriptions/message.h"
#include "tw/tools/subscriptions/options.h"

namespace tw::subscriptions {

class Client {
 public:
  // Queue limits: a message that would go past either discards the client.
  static constexpr size_t kMaxQueuedMessages = 256;
  static constexpr size_t kMaxQueuedBytes = size_t(4) << 20;

  // Told that messages wait (false) or that the client was discarded
  // (true). Called outside the client's lock, from the sending thread.
  using Wakeup = std::function<void(bool discarded)>;

  // A new client with a random id: 40 characters of A-Z, a-z, 0-9.
  Client();
  explicit Client(std::string id);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Id() const { return id_; }

  // All subscriptions with their options when `prefixes` is empty; else
  // those whose text followed by "?" starts with one of the prefixes.
  std::map<std::string, SubscriptionOptions> Subscriptions(const std::vector<std::string>& prefixes = {}) const;
  // Adds each non-empty subscription (an existing one is replaced).
  void Subscribe(const std::vector<std::string>& subs);
  // Removes the given subscriptions; all of them when none is given.
  void Unsubscribe(const std::vector<std::string>& subs = {});
  bool HasSubscription(std::string_view sub) const;

  // The per-client store; Get gives an empty value for a missing key.
  std::any Get(std::string_view key) const;
  void Set(std::string key, std::any value);
  void Unset(std::string_view key);

  // Closes the queue once (queued messages are dropped) and tells the
  // reader.
  void Discard();
  bool IsDiscarded() const;

  // Queues `m` for the reader. False when the client was discarded, or is
  // discarded now because its queue is full.
  bool Send(Message m);

  // The reader's side: who to wake, and the queued messages (moved out).
  // Take gives nothing once the client is discarded.
  void SetWakeup(Wakeup w);
  std::optional<std::vector<Message>> Take();
  size_t QueuedMessages() const;

 private:
  std::string id_;
  mutable std::shared_mutex mu_;
  std::map<std::string, SubscriptionOptions, std::less<>> subs_;
  std::map<std::string, std::any, std::less<>> store_;
  std::vector<Message> queue_;
  size_t queuedBytes_ = 0;
  Wakeup wakeup_;
  bool discarded_ = false;
};

}  // namespace tw::subscriptions
