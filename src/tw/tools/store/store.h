// Store<K, V>: a map guarded by a read/write lock, for state that many
// threads read and a few update (app-wide caches, counters, registries).
// Callbacks given to SetFunc and GetOrSet run under the write lock.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tw::store {

template <class K, class V>
class Store {
 public:
  using Map = std::unordered_map<K, V>;

  Store() = default;
  explicit Store(Map data) : data_(std::move(data)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The value of `key`, or V{} when it is missing.
  V Get(const K& key) const {
    std::shared_lock lk(mu_);
    auto it = data_.find(key);
    return it == data_.end() ? V{} : it->second;
  }

  std::optional<V> GetOk(const K& key) const {
    std::shared_lock lk(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }

  // A copy of the whole map.
  Map GetAll() const {
    std::shared_lock lk(mu_);
    return data_;
  }

  bool Has(const K& key) const {
    std::shared_lock lk(mu_);
    return data_.contains(key);
  }

  std::vector<K> Keys() const {
    std::shared_lock lk(mu_);
    std::vector<K> out;
    out.reserve(data_.size());
    for (const auto& [k, v] : data_) out.push_back(k);
    return out;
  }

  std::vector<V> Values() const {
    std::shared_lock lk(mu_);
    std::vector<V> out;
    out.reserve(data_.size());
    for (const auto& [k, v] : data_) out.push_back(v);
    return out;
  }

  size_t Length() const {
    std::shared_lock lk(mu_);
    return data_.size();
  }

  void Set(const K& key, V value) {
    std::unique_lock lk(mu_);
    data_.insert_or_assign(key, std::move(value));
  }

  // Replaces the value of `key` with fn(old), where old is empty for a
  // missing key, in one step. Returns the new value.
  template <class F>
    requires std::is_invocable_r_v<V, F&, std::optional<V>>
  V SetFunc(const K& key, F&& fn) {
    std::unique_lock lk(mu_);
    auto it = data_.find(key);
    std::optional<V> old;
    if (it != data_.end()) old = it->second;
    V next = fn(std::move(old));
    if (it != data_.end()) {
      it->second = next;
    } else {
      data_.emplace(key, next);
    }
    return next;
  }

  // The value of `key`; when missing, creates it with fn() exactly once even
  // when several threads ask for the same key at the same time.
  template <class F>
    requires std::is_invocable_r_v<V, F&>
  V GetOrSet(const K& key, F&& fn) {
    {
      std::shared_lock lk(mu_);
      if (auto it = data_.find(key); it != data_.end()) return it->second;
    }
    std::unique_lock lk(mu_);
    if (auto it = data_.find(key); it != data_.end()) return it->second;
    return data_.emplace(key, fn()).first->second;
  }

  // Sets `key` unless that would add a key to a map already holding `limit`
  // keys or more; replacing an existing key always succeeds. Returns whether
  // the value was stored.
  bool SetIfLessThanLimit(const K& key, V value, size_t limit) {
    std::unique_lock lk(mu_);
    if (auto it = data_.find(key); it != data_.end()) {
      it->second = std::move(value);
      return true;
    }
    if (data_.size() >= limit) return false;
    data_.emplace(key, std::move(value));
    return true;
  }

  void Remove(const K& key) {
    std::unique_lock lk(mu_);
    data_.erase(key);
  }

  void RemoveAll() {
    std::unique_lock lk(mu_);
    data_.clear();
  }

  // Replaces the whole content (with an empty map by default).
  void Reset(Map data = {}) {
    std::unique_lock lk(mu_);
    data_ = std::move(data);
  }

 private:
  mutable std::shared_mutex mu_;
  Map data_;
};

}  // namespace tw::store
