/*
 * Helpers for SQL built as text. They give random suffixes for names, remove unwanted characters
 * from column names, fold ASCII letter case and join strings with a single allocation; all of them
 * work on single bytes.
 */
#include "tw/tools/search/identifiers.h"

#include "tw/tools/security/random.h"

namespace tw::search {

std::string RandomSuffix(size_t n) { return security::PseudorandomString(n); }

// Characters are kept in order, so "a b;--" becomes "ab--".
std::string SanitizeColumn(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '*' || c == '-' || c == '@' || c == '#';
    if (keep) out += c;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only `s` is folded, so `lower` must already be lower-case.
bool EqualsFolded(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The total length is summed first, so `out` is allocated once.
std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace tw::search
