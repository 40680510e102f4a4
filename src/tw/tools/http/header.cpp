/*
 * Keeps header fields as an ordered list of name/value pairs with duplicates allowed, and matches
 * names ignoring ASCII case; lookups scan the whole list, so Get returns the first match and
 * GetLast the last.
 */
#include "tw/tools/http/header.h"

#include <algorithm>

namespace tw::http {

namespace {
// Only ASCII A-Z is folded; every other byte, including non-ASCII ones, must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  // An absent name yields an empty view, the same as a field whose value is empty; Has tells the
  // two apart.
  return {};
}

std::string_view Header::GetLast(std::string_view name) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (EqualFold(it->first, name)) return it->second;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // Removing every match before appending leaves exactly one field for the name, now at the end of
  // the list.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace tw::http
