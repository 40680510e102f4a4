#include "tw/tools/types/snakecase.h"

#include <cctype>

namespace tw::types {

std::string Snakecase(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    if (start == i) continue;
    if (!out.empty()) out.push_back('_');
    for (size_t k = start; k < i; ++k) {
      unsigned char c = static_cast<unsigned char>(text[k]);
      if (std::isupper(c) && k > start && !std::isupper(static_cast<unsigned char>(text[k - 1]))) out.push_back('_');
      out.push_back(char(std::tolower(c)));
    }
  }
  return out;
}

}  // namespace tw::types
