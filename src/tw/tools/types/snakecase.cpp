#include "tw/tools/types/snakecase.h"

namespace tw::types {

namespace {

// ASCII classes by hand: the <cctype> calls go through the locale tables
// on every character, and only ASCII letters and digits count here.
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAlnum(char c) { return IsUpper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string Snakecase(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !IsAlnum(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && IsAlnum(text[i])) ++i;
    if (start == i) continue;
    if (!out.empty()) out.push_back('_');
    for (size_t k = start; k < i; ++k) {
      char c = text[k];
      if (IsUpper(c)) {
        if (k > start && !IsUpper(text[k - 1])) out.push_back('_');
        c = char(c - 'A' + 'a');
      }
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tw::types
