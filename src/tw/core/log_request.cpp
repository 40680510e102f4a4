/*
 * Turns a finished request into a log entry. BuildRequestLog consults the live logs settings,
 * redacts credential query values with RedactURI, and assembles the level, message and attributes,
 * which LogRequest passes to the app logger. UnescapeURI and HexValue do the percent-decoding used
 * for the message and for matching parameter names, and CutWithEllipsis caps the long texts.
 */
#include "tw/core/log_request.h"

#include <algorithm>
#include <cctype>

#include "tw/core/app.h"

namespace tw::core {

namespace {

// These caps count characters (UTF-8 code points), not bytes.
constexpr size_t kMaxURLChars = 3000;
constexpr size_t kMaxMethodChars = 50;
constexpr size_t kMaxHeaderChars = 2000;

// Query parameters whose values are credentials (file tokens, OAuth2
// authorization codes) and stay out of the logs.
constexpr std::string_view kRedactedParams[] = {"token", "code"};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return out;
}

}  // namespace

std::string CutWithEllipsis(std::string_view s, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Cutting at the start of the first character past the limit never splits a sequence; e.g.
    // maxChars 3 on "abcd" gives "abc...", while text of exactly maxChars characters is returned
    // whole.
    if (chars == maxChars) return std::string(s.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(s);
}

std::optional<std::string> UnescapeURI(std::string_view uri) {
  std::string out;
  out.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out += uri[i];
      continue;
    }
    // A '%' needs two more characters after it, so "%4" at the end fails, while "%41" yields "A";
    // a '+' is kept as it is.
    if (i + 2 >= uri.size()) return std::nullopt;
    int hi = HexValue(uri[i + 1]), lo = HexValue(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string RedactURI(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  size_t end = uri.find('#', q);
  if (end == std::string_view::npos) end = uri.size();

  std::string out(uri.substr(0, q + 1));
  std::string_view query = uri.substr(q + 1, end - q - 1);
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Keys are decoded before matching, so "%74oken=x" is redacted too. A key without '=' is kept
    // as is, and anything from '#' on is copied unchanged. E.g. "/f?token=abc&x=1" becomes
    // "/f?token=***&x=1".
    auto decodedKey = UnescapeURI(key).value_or(std::string(key));
    const bool secret = eq != std::string_view::npos &&
                        std::find(std::begin(kRedactedParams), std::end(kRedactedParams), decodedKey) !=
                            std::end(kRedactedParams);
    if (secret) {
      out += key;
      out += "=***";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out += uri.substr(end);
  return out;
}

std::optional<RequestLogEntry> BuildRequestLog(App& app, const RequestLogInfo& info) {
  // Single fields of the live settings are read without its lock.
  const LogsConfig& logs = app.Settings().logs;
  if (logs.maxDays == 0) return std::nullopt;
  // Failed requests are logged even on routes that skip successful ones.
  if (!info.error && info.skipSuccessLog) return std::nullopt;

  const std::string uri = RedactURI(info.uri);
  int status = info.status;
  // When no status was written, the error's status is used; for other errors it stays 0.
  if (status == 0 && info.error) status = info.error->status;

  RequestLogEntry e;
  e.level = info.error ? logger::Level::Error : logger::Level::Info;
  // The message decodes the already redacted URI and falls back to it when an escape is malformed;
  // the url attribute keeps the URI encoded.
  e.message = Upper(info.method) + " " + UnescapeURI(uri).value_or(uri);

  auto& a = e.attrs;
  // At most fourteen attributes are added below.
  a.reserve(14);
  a.emplace_back("type", "request");
  if (info.start) {
    std::chrono::duration<double, std::milli> elapsed = std::chrono::system_clock::now() - *info.start;
    a.emplace_back("execTime", elapsed.count());
  }
  if (info.meta) a.emplace_back("meta", *info.meta);
  if (info.error) {
    a.emplace_back("error", info.error->message);
    if (info.error->details) a.emplace_back("details", *info.error->details);
  }
  a.emplace_back("url", CutWithEllipsis(uri, kMaxURLChars));
  a.emplace_back("method", CutWithEllipsis(Upper(info.method), kMaxMethodChars));
  a.emplace_back("status", status);
  a.emplace_back("referer", CutWithEllipsis(info.referer, kMaxHeaderChars));
  a.emplace_back("userAgent", CutWithEllipsis(info.userAgent, kMaxHeaderChars));
  a.emplace_back("auth", info.authCollection);
  if (logs.logAuthId) a.emplace_back("authId", info.authId);
  if (logs.logIP) {
    a.emplace_back("userIP", info.userIP);
    a.emplace_back("remoteIP", info.remoteIP);
  }
  return e;
}

void LogRequest(App& app, const RequestLogInfo& info) {
  auto e = BuildRequestLog(app, info);
  if (!e) return;
  app.Logger().Log(e->level, std::move(e->message), std::move(e->attrs));
}

}  // namespace tw::core
