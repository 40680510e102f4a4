/*
 * Splits a list on one separator character while treating quoted spans and parenthesized groups as
 * single units, then trims each item and drops the empty ones.
 */
#include "tw/tools/picker/tokenizer.h"

#include <fmt/format.h>

#include "tw/tools/types/quote.h"

namespace tw::picker {

namespace {

// Strips only space, tab, newline and carriage return from both ends; other whitespace stays in
// the item.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Result<std::vector<std::string>> Tokenize(std::string_view text, char separator) {
  std::vector<std::string> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  auto push = [&](size_t end) {
    auto item = Trim(text.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Inside a quote a backslash skips the next character, so an escaped quote does not close it;
    // separators and parentheses are ignored until the quote closes.
    if (quote) {
      if (c == '\\' && i + 1 < text.size()) {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray ')' stops the scan with depth negative, which the balance check below turns into a
      // failure.
      if (--depth < 0) break;
    } else if (c == separator && depth == 0) {
      push(i);
      start = i + 1;
    }
  }
  if (quote || depth != 0) {
    return Fail(fmt::format("unbalanced parenthesis or quoted expression: {}", types::Quote(text)));
  }
  // The last item runs to the end of text; e.g. "a, (b,c) ," gives ["a", "(b,c)"] because the
  // trailing empty item is dropped.
  push(text.size());
  return out;
}

}  // namespace tw::picker
