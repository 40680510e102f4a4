/*
 * Turns request input into a JSON object for handlers. ParseQuery decodes URL-encoded pairs, and
 * UnmarshalValues groups them by key, types each value with InferValue, then merges any
 * @jsonPayload objects. BindBody picks the decoder from the Content-Type. Each path that reads the
 * body calls Reread afterwards, so later readers start from the beginning. Multipart forms are
 * parsed once through an optional cache shared with the caller.
 */
#include "tw/tools/router/bind.h"

#include <charconv>
#include <cctype>
#include <cstdlib>
#include <map>

#include "tw/tools/json/json.h"
#include "tw/tools/router/api_error.h"
#include "tw/tools/router/rereadable.h"
#include "tw/tools/router/xml.h"
#include "tw/tools/types/snakecase.h"

namespace tw::router {

namespace {

// Value of one hex digit, or -1 so callers can reject a bad escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(char(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Only s is folded, so the prefix must already be lower case; "Application/JSON; charset=utf-8"
// matches "application/json".
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Values ParseQuery(std::string_view raw) {
  Values out;
  // Empty parts, as in "a=1&&b", are skipped; a part without '=' gives its key with an empty
  // value.
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(Unescape(k), Unescape(v));
  }
  return out;
}

// Linear scan; an absent key and a key with an empty value both give "".
std::string_view FirstValue(const Values& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return {};
}

boost::json::value InferValue(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  // Cheap checks first: only text starting with '-' or a digit and holding nothing but '-', '.'
  // and digits is tried as a number.
  if (text.empty() || !(text[0] == '-' || std::isdigit(static_cast<unsigned char>(text[0])))) {
    return boost::json::string(text);
  }
  for (char c : text) {
    if (!(c == '-' || c == '.' || std::isdigit(static_cast<unsigned char>(c)))) return boost::json::string(text);
  }
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be consumed, so "1-2" stays a string.
  if (ec != std::errc() || end != text.data() + text.size()) return boost::json::string(text);
  char buf[400];
  auto printed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  // Printing back in fixed notation and comparing keeps texts that would change: "007" prints "7"
  // and "1.0" prints "1", so both stay strings, while "-1.5" becomes a number.
  if (printed.ec != std::errc() || std::string_view(buf, size_t(printed.ptr - buf)) != text) {
    return boost::json::string(text);
  }
  return d;
}

std::string Snakecase(std::string_view text) { return types::Snakecase(text); }

Result<> UnmarshalValues(const Values& values, boost::json::object& dst) {
  // order keeps keys in first-seen order, since the map would sort them.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string_view>> grouped;
  std::vector<std::string_view> payloads;
  for (const auto& [k, v] : values) {
    if (k == "@jsonPayload") {
      payloads.push_back(v);
      continue;
    }
    auto [it, inserted] = grouped.try_emplace(k);
    if (inserted) order.push_back(k);
    it->second.push_back(v);
  }
  // A key seen once gets a scalar and a repeated key an array, e.g. a=1&a=x gives {"a": [1, "x"]}.
  for (const auto& k : order) {
    const auto& vs = grouped[k];
    if (vs.size() == 1) {
      dst[k] = InferValue(vs.front());
    } else {
      boost::json::array list;
      for (auto v : vs) list.push_back(InferValue(v));
      dst[k] = std::move(list);
    }
  }
  // Payloads run after the form fields, so their keys replace fields of the same name, and later
  // payloads replace earlier ones. The first malformed payload fails the call after dst has
  // already been partly written.
  for (auto p : payloads) {
    auto parsed = json::Parse(p);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->is_object()) return Fail("@jsonPayload must be a JSON object");
    for (auto& [k, v] : parsed->as_object()) dst[k] = v;
  }
  return Ok();
}

Result<std::shared_ptr<MultipartForm>> ParseMultipartForm(http::Request& req, int64_t maxMemory,
                                                          std::shared_ptr<MultipartForm>* cache) {
  // A cached form is returned without touching the body.
  if (cache && *cache) return *cache;
  auto boundary = MultipartBoundary(req.header.Get("Content-Type"));
  if (!boundary) return Fail(boundary.error());
  std::shared_ptr<MultipartForm> form;
  // A missing body or a declared length of zero gives an empty form instead of parsing.
  if (req.body && req.contentLength != 0) {
    auto read = ReadMultipartForm(*req.body, *boundary, maxMemory);
    if (!read) return Fail(read.error());
    form = std::move(*read);
    // Rewinds the body so a later BindBody or reader sees it from the start.
    req.body->Reread();
  } else {
    form = std::make_shared<MultipartForm>();
  }
  // The empty form is cached too, so a later call also skips parsing.
  if (cache) *cache = form;
  return form;
}

namespace {

// The whole body, then back to its start for the next reader.
Result<std::string> ReadBodyText(http::Request& req) {
  auto text = http::ReadAll(req.body.get());
  if (req.body) req.body->Reread();
  return text;
}

}  // namespace

Result<> BindBody(http::Request& req, boost::json::object& dst, std::shared_ptr<MultipartForm>* formCache) {
  // A declared zero length or a missing body leaves dst unchanged and succeeds.
  if (req.contentLength == 0 || !req.body) return Ok();
  std::string_view type = req.header.Get("Content-Type");
  if (HasPrefixFold(type, "application/json")) {
    auto text = ReadBodyText(req);
    if (!text) return Fail(text.error());
    // An empty JSON body binds nothing.
    if (text->empty()) return Ok();
    auto parsed = json::Parse(*text);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->is_object()) return Fail("the JSON body must be an object");
    // Top-level keys overwrite entries already in dst.
    for (auto& [k, v] : parsed->as_object()) dst[k] = v;
    return Ok();
  }
  if (HasPrefixFold(type, "multipart/form-data")) {
    auto form = ParseMultipartForm(req, int64_t(kDefaultMaxMemory), formCache);
    if (!form) return Fail(form.error());
    // Query pairs go first, so a key present in both the query and the form becomes one list, with
    // the query value first.
    Values values = ParseQuery(req.rawQuery);
    for (const auto& kv : (*form)->values) values.push_back(kv);
    return UnmarshalValues(values, dst);
  }
  if (HasPrefixFold(type, "application/x-www-form-urlencoded")) {
    auto text = ReadBodyText(req);
    if (!text) return Fail(text.error());
    Values values = ParseQuery(req.rawQuery);
    for (auto& kv : ParseQuery(*text)) values.push_back(std::move(kv));
    return UnmarshalValues(values, dst);
  }
  if (HasPrefixFold(type, "text/xml") || HasPrefixFold(type, "application/xml")) {
    auto text = ReadBodyText(req);
    if (!text) return Fail(text.error());
    if (text->empty()) return Ok();
    return UnmarshalXML(*text, dst);
  }
  // Any other or missing Content-Type fails with a 400 ApiError.
  return Fail(NewBadRequestError("Unsupported Content-Type.").ToError());
}

}  // namespace tw::router
