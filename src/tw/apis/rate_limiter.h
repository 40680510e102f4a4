// The rate limiters: fixed windows per client (a client key, usually its
// IP) under one limiter per rule, and the store of limiters the rate-limit
// middleware keeps in the application store. Times are Unix seconds passed
// in by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tw::apis {

// One client's window: `available` requests left until `start` + interval.
class RateClient {
 public:
  RateClient(int64_t maxAllowed, int64_t interval) : maxAllowed_(maxAllowed), interval_(interval) {}

  // Starts a fresh window when the current one is over (a new client starts
  // with one), then takes one request from it when any is left.
  bool Allow(int64_t now);
  int64_t Start() const;

 private:
  mutable std::mutex mu_;
  int64_t maxAllowed_;
  int64_t interval_;
  int64_t available_ = 0;
  int64_t start_ = INT64_MIN / 2;  // no window yet
};

class RateLimiter {
 public:
  static constexpr int64_t kMinDeleteInterval = 1800;  // seconds after a window ended
  static constexpr int64_t kCompactAfterDeletes = 300;

  RateLimiter(int64_t maxAllowed, int64_t interval) : maxAllowed_(maxAllowed), interval_(interval) {}

  bool Allow(const std::string& clientKey, int64_t now);
  // Forgets the clients whose window ended more than kMinDeleteInterval
  // seconds before `now`; after enough deletions the map is rebuilt so its
  // buckets shrink too.
  void Clean(int64_t now);
  size_t Clients() const;

  int64_t MaxAllowed() const { return maxAllowed_; }
  int64_t Interval() const { return interval_; }

 private:
  std::shared_ptr<RateClient> Client(const std::string& key);

  const int64_t maxAllowed_;
  const int64_t interval_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<RateClient>> clients_;
  int64_t totalDeleted_ = 0;
};

// The limiters by limiter key (rule and audience, or collection, route and
// tags).
class RateLimiters {
 public:
  // The limiter for `key`, created with these limits when missing.
  std::shared_ptr<RateLimiter> GetOrCreate(const std::string& key, int64_t maxAllowed, int64_t interval);
  void CleanAll(int64_t now);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<RateLimiter>> limiters_;
};

}  // namespace tw::apis
