/*
 * Stores a request's path values and attached values in small vectors searched linearly, where
 * setting an existing key replaces its value in place. SetBody installs an in-memory body together
 * with its length, and SplitTarget divides a target at its first "?".
 */
#include "tw/tools/http/request.h"

namespace tw::http {

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

// Replacing in place keeps one entry per name and the order in which names were first set.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(name, std::move(value));
}

void Request::SetValue(const void* key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(key, std::move(value));
}

// The pointer can be invalidated by a later SetValue that adds an entry, since the vector may
// reallocate.
const std::any* Request::Value(const void* key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Request::SetBody(std::string data) {
  contentLength = int64_t(data.size());
  body = std::make_shared<StringBodyReader>(std::move(data));
}

// Only the first "?" splits: "/a?b=1?c" gives path "/a" and query "b=1?c"; "/a?" gives an empty
// query.
void SplitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    path.assign(target);
    rawQuery.clear();
    return;
  }
  path.assign(target.substr(0, q));
  rawQuery.assign(target.substr(q + 1));
}

}  // namespace tw::http
