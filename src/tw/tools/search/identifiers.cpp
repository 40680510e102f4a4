#include "tw/tools/search/identifiers.h"

#include <random>

namespace tw::search {

std::string RandomSuffix(size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out(n, '\0');
  for (auto& c : out) c = kAlphabet[pick(rng)];
  return out;
}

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

}  // namespace tw::search
