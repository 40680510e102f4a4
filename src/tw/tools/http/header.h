// Header: the fields of an HTTP request or response, in the order they were
// added, with names compared without regard to letter case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::http {

// ASCII case-insensitive equality of two header names.
bool EqualFold(std::string_view a, std::string_view b);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // The last value of `name`, or "" when absent.
  std::string_view GetLast(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tw::http
