// JSON form of a Store: an object of its entries with keys in sorted order,
// for value types Boost.JSON can convert. Kept apart from store.h so plain
// users of the store do not pull in Boost.JSON.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "tw/tools/store/store.h"

namespace tw::store {

namespace detail {
template <class K>
std::string JsonKey(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(key));
  } else {
    static_assert(std::is_integral_v<K>, "store keys must be strings or integers to become JSON");
    return std::to_string(key);
  }
}
}  // namespace detail

// Makes boost::json::value_from(store) work, so a store can sit inside a
// larger JSON document.
template <class K, class V>
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Store<K, V>& s) {
  std::vector<std::pair<std::string, V>> entries;
  for (auto& [k, v] : s.GetAll()) entries.emplace_back(detail::JsonKey(k), std::move(v));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto& obj = out.emplace_object();
  obj.reserve(entries.size());
  for (auto& [k, v] : entries) obj.emplace(k, boost::json::value_from(std::move(v), obj.storage()));
}

template <class K, class V>
std::string MarshalJSON(const Store<K, V>& s) {
  return boost::json::serialize(boost::json::value_from(s));
}

}  // namespace tw::store
