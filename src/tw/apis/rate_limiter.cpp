/*
 * Counts requests per client in fixed windows. RateLimiters maps a limiter key to a RateLimiter,
 * which maps a client key to the RateClient holding that client's window. Lookups take a shared
 * lock and fall back to an exclusive lock to insert.
 */
#include "tw/apis/rate_limiter.h"

#include <vector>

namespace tw::apis {

bool RateClient::Allow(int64_t now) {
  std::lock_guard lk(mu_);
  // Example with 3 per 60s: a call at 100 opens a window (start 100, 3 left) and takes one. Calls
  // at 101 and 102 take the rest, 103 is refused, and 160 opens a new window.
  if (now - start_ >= interval_) {
    available_ = maxAllowed_;
    start_ = now;
  }
  if (available_ <= 0) return false;
  --available_;
  return true;
}

int64_t RateClient::Start() const {
  std::lock_guard lk(mu_);
  return start_;
}

std::shared_ptr<RateClient> RateLimiter::Client(const std::string& key) {
  {
    std::shared_lock lk(mu_);
    if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  }
  // Another thread may insert the key between the two locks, so the slot is filled only when it is
  // still empty.
  std::unique_lock lk(mu_);
  auto& slot = clients_[key];
  if (!slot) slot = std::make_shared<RateClient>(maxAllowed_, interval_);
  return slot;
}

bool RateLimiter::Allow(const std::string& clientKey, int64_t now) { return Client(clientKey)->Allow(now); }

void RateLimiter::Clean(int64_t now) {
  std::unique_lock lk(mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    // With interval 60 and start 100, the client is dropped at now 1961 (1801 > 1800) but kept at
    // 1960.
    if (now - it->second->Start() - interval_ > kMinDeleteInterval) {
      it = clients_.erase(it);
      ++totalDeleted_;
    } else {
      ++it;
    }
  }
  if (totalDeleted_ >= kCompactAfterDeletes) {
    // Copying into a new map gives it buckets sized for the remaining clients.
    std::unordered_map<std::string, std::shared_ptr<RateClient>> fresh(clients_.begin(), clients_.end());
    clients_.swap(fresh);
    totalDeleted_ = 0;
  }
}

size_t RateLimiter::Clients() const {
  std::shared_lock lk(mu_);
  return clients_.size();
}

std::shared_ptr<RateLimiter> RateLimiters::GetOrCreate(const std::string& key, int64_t maxAllowed, int64_t interval) {
  {
    std::shared_lock lk(mu_);
    if (auto it = limiters_.find(key); it != limiters_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  auto& slot = limiters_[key];
  if (!slot) slot = std::make_shared<RateLimiter>(maxAllowed, interval);
  return slot;
}

void RateLimiters::CleanAll(int64_t now) {
  // The limiters are copied out so each Clean runs without holding the store's lock.
  std::vector<std::shared_ptr<RateLimiter>> all;
  {
    std::shared_lock lk(mu_);
    all.reserve(limiters_.size());
    for (const auto& [k, l] : limiters_) all.push_back(l);
  }
  for (const auto& l : all) l->Clean(now);
}

size_t RateLimiters::Size() const {
  std::shared_lock lk(mu_);
  return limiters_.size();
}

}  // namespace tw::apis
