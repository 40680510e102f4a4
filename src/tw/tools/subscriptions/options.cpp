/*
 * Reads the options of a subscription string: the query after "?" is split on "&", each key is
 * URL-decoded, and the first "options" value is decoded and parsed as a JSON object whose "query"
 * and "headers" objects are copied into string maps. A failing step leaves the options empty.
 */
#include "tw/tools/subscriptions/options.h"

#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tw/tools/types/snakecase.h"

namespace tw::subscriptions {

namespace {

namespace json = boost::json;

std::string Text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  // Non-strings keep their JSON text: 5 becomes "5", true becomes "true".
  return json::serialize(v);
}

void Fill(const json::object& o, std::string_view key, std::map<std::string, std::string>& dst, bool snake) {
  auto it = o.find(key);
  // A missing key, or one whose value is not an object, leaves dst unchanged.
  if (it == o.end() || !it->value().is_object()) return;
  for (const auto& kv : it->value().get_object()) {
    std::string name = snake ? types::Snakecase(kv.key()) : std::string(kv.key());
    dst.insert_or_assign(std::move(name), Text(kv.value()));
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a blank, %XX a byte; a broken escape
// makes the part unreadable.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A "%" needs two more characters: "%4" at the end fails, while "a%2Bb+c" decodes to "a+b
      // c".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

SubscriptionOptions ParseOptions(std::string_view subscription) {
  SubscriptionOptions out;
  auto q = subscription.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = subscription.substr(q + 1);
  // A fragment after "#" is not part of the query.
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::optional<std::string> options;
  while (!options && !query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    // Parts with other or undecodable keys are skipped.
    if (!key || *key != "options") continue;
    // A bare "options" gives empty text, which then fails to parse as JSON.
    options = eq == std::string_view::npos ? std::optional<std::string>("") : Unescape(pair.substr(eq + 1));
    if (!options) return out;
  }
  if (!options) return out;
  boost::system::error_code ec;
  json::value v = json::parse(*options, ec);
  if (ec || !v.is_object()) return out;
  Fill(v.get_object(), "query", out.query, false);
  Fill(v.get_object(), "headers", out.headers, true);
  return out;
}

}  // namespace tw::subscriptions
