/*
 * Sentenize trims both ends, upper-cases the first byte and adds a period when no end mark is
 * present, e.g. "  must be blank " becomes "Must be blank.".
 */
#include "tw/tools/validation/sentenize.h"

#include <cctype>

namespace tw::validation {

std::string Sentenize(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty()) return {};
  std::string out(text);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

}  // namespace tw::validation
