/*
 * Implements the device's relay client over HTTP. BaseURL normalizes the relay URL once, in
 * NewClient. Request sends each exchange through Transfer and maps the status: 2xx returns the
 * body, 401 gives ErrRejected, and any other status becomes an Error payload. Send reads a 2xx
 * body as bounded JSON, and Do serializes a JSON request body for Send. The endpoint methods build
 * their bodies and decode answers with ObjectOf, StringOf, TimeOf and DecodeBackup. The only state
 * is baseURL_ and token_, both fixed at construction.
 */
#include "kelpford/relayapi/client.h"

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "tw/tools/json/json.h"
#include "tw/tools/security/hash.h"
#include "tw/tools/types/datetime.h"

namespace kelpford::relayapi {

namespace json = boost::json;

namespace {

// At most this much of an error answer becomes its message.
constexpr size_t kErrorBodyLimit = 4096;
// A success answer's JSON larger than this is refused rather than held.
constexpr size_t kJsonBodyLimit = 16 << 20;

// Lowers each byte through unsigned char, so bytes above 127 are never passed to tolower as
// negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Trims the six ASCII white-space characters from both ends; a string made only of them becomes
// empty.
std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the body up to `limit` bytes; `truncated` tells whether more came.
tw::Result<std::string> ReadUpTo(Body& body, size_t limit, bool* truncated = nullptr) {
  std::string out;
  char buf[16384];
  // Each read asks for at most the remaining room, so `out` never grows past `limit`. A read of 0
  // means the body ended within the limit.
  while (out.size() < limit) {
    auto n = body.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return tw::Fail(n.error());
    if (*n == 0) {
      if (truncated) *truncated = false;
      return out;
    }
    out.append(buf, *n);
  }
  // At the limit, one more byte is read as a probe: a byte or a read error both count as
  // truncated. The probe byte is consumed.
  if (truncated) {
    char probe;
    auto n = body.Read(&probe, 1);
    *truncated = !n || *n > 0;
  }
  return out;
}

// An absent or null key gives an empty text rather than an error; any other type than a string
// fails.
tw::Result<std::string> StringOf(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return tw::Fail(fmt::format("decoding the relay's answer: {:?} is not a text", key));
  return std::string(it->value().get_string());
}

tw::Result<TimePoint> TimeOf(const json::object& o, std::string_view key) {
  auto s = StringOf(o, key);
  if (!s) return tw::Fail(s.error());
  // An absent, null or empty time gives a default TimePoint instead of a parse error.
  if (s->empty()) return TimePoint{};
  auto t = tw::types::DateTime::Parse(*s);
  if (!t) return tw::Fail(tw::Errorf("decoding the relay's answer: {:?}: {}", key, t.error()));
  return t->Time();
}

tw::Result<const json::object*> ObjectOf(const json::value& v) {
  if (!v.is_object()) return tw::Fail(std::string("decoding the relay's answer: not a JSON object"));
  return &v.get_object();
}

tw::Result<Backup> DecodeBackup(const json::value& v) {
  auto o = ObjectOf(v);
  if (!o) return tw::Fail(o.error());
  Backup b;
  auto id = StringOf(**o, "id");
  if (!id) return tw::Fail(id.error());
  b.ID = std::move(*id);
  // size is optional: absent or null leaves it 0, an int64 or uint64 is taken, and a float or any
  // other type fails.
  if (auto it = (*o)->find("size"); it != (*o)->end()) {
    if (it->value().is_int64()) {
      b.Size = it->value().get_int64();
    } else if (it->value().is_uint64()) {
      b.Size = int64_t(it->value().get_uint64());
    } else if (!it->value().is_null()) {
      return tw::Fail(std::string("decoding the relay's answer: \"size\" is not an integer"));
    }
  }
  auto created = TimeOf(**o, "created");
  if (!created) return tw::Fail(created.error());
  b.Created = *created;
  return b;
}

// The position lives in a shared_ptr, so copies of the returned reader share one position. The
// shared text keeps the string alive while it is read. Once the position reaches the end, each
// call returns 0.
BodyReader FromString(std::shared_ptr<const std::string> text) {
  auto pos = std::make_shared<size_t>(0);
  return [text, pos](char* buf, size_t n) -> tw::Result<size_t> {
    size_t k = std::min(n, text->size() - *pos);
    std::copy_n(text->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

}  // namespace

const tw::Error& ErrRejected() {
  // One static instance, returned by reference on every call.
  static const tw::Error err("relay rejected the device token");
  return err;
}

const Error* AsError(const tw::Error& err) { return err.payload<Error>(); }

tw::Result<std::string> BaseURL(std::string_view relayURL) {
  auto parsed = boost::urls::parse_uri_reference(relayURL);
  if (!parsed) return tw::Fail(tw::Errorf("invalid relay URL: {}", tw::Error(parsed.error().message())));
  boost::urls::url u(*parsed);

  // The scheme is compared in lower case, so "WSS" is accepted like "wss".
  std::string scheme = Lower(u.scheme());
  if (scheme == "ws") {
    scheme = "http";
  } else if (scheme == "wss") {
    scheme = "https";
  } else if (scheme != "http" && scheme != "https") {
    return tw::Fail(fmt::format("invalid relay URL {:?}: scheme must be ws, wss, http or https", relayURL));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return tw::Fail(fmt::format("invalid relay URL {:?}: missing host", relayURL));
  }
  u.set_scheme(scheme);
  std::string path(u.encoded_path());
  // Only one trailing slash is dropped: a path "/a/" becomes "/a", "/a//" becomes "/a/", and "/"
  // becomes empty, so appending "/v1/info" gives a single slash.
  if (path.ends_with('/')) path.pop_back();
  u.set_encoded_path(path);
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string HashToken(std::string_view token) { return tw::security::SHA256(token); }

// Example: "a b&" becomes "a+b%26": the letters stay, the blank becomes "+" and "&" becomes its
// two hex digits.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "/" is not kept, so an id cannot add path segments: "a/b" becomes "a%2Fb", and a blank becomes
// "%20".
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

tw::Result<Client> NewClient(std::string_view relayURL, std::string token) {
  auto base = BaseURL(relayURL);
  if (!base) return tw::Fail(base.error());
  return Client(std::move(*base), std::move(token));
}

tw::Result<Response> Client::Request(const tw::Context& ctx, std::string_view method, std::string_view path,
                                     std::string_view contentType, BodyReader body, int64_t bodySize) const {
  TransferRequest req;
  req.method = std::string(method);
  // Every endpoint path starts with "/", which BaseURL's trimmed path relies on.
  req.url = baseURL_ + std::string(path);
  req.contentType = std::string(contentType);
  req.token = token_;
  req.body = std::move(body);
  req.bodySize = bodySize;
  auto t = Transfer::Start(ctx, std::move(req));
  if (!t) return tw::Fail(t.error());
  int status = (*t)->Status();
  // The body is wrapped before the status is checked, so the error branch below can read it
  // through the same object.
  auto answer = std::make_unique<relayapi::Body>(std::move(*t));
  if (status >= 200 && status < 300) return Response{status, std::move(answer)};
  // The body of a 401 is closed unread.
  if (status == 401) {
    answer->Close();
    return tw::Fail(ErrRejected());
  }
  // The message: the JSON "message" of at most 4096 bytes of the body, else
  // those bytes as text without surrounding white space. A body that
  // breaks off early still gives what arrived.
  std::string text;
  // The buffer matches the limit, and each read asks only for the room left, so `text` holds at
  // most 4096 bytes; a read error simply ends the loop.
  char buf[kErrorBodyLimit];
  while (text.size() < kErrorBodyLimit) {
    auto n = answer->Read(buf, kErrorBodyLimit - text.size());
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  answer->Close();
  std::string message;
  // If the text does not parse as an object with a string "message", the trimmed raw text is used
  // instead; it can end up empty.
  if (auto v = tw::json::Parse(text); v && v->is_object()) {
    if (auto it = v->get_object().find("message"); it != v->get_object().end() && it->value().is_string()) {
      message = std::string(it->value().get_string());
    }
  }
  if (message.empty()) message = std::string(TrimSpace(text));
  // The Error payload lets AsError recover the status and the message from the returned error.
  return tw::Fail(tw::Error::WithPayload(fmt::format("relay answered {}: {}", status, message), tw::ErrorKind::Unknown,
                                         Error{status, message}));
}

tw::Result<> Client::Send(const tw::Context& ctx, std::string_view method, std::string_view path,
                          std::string_view contentType, BodyReader body, int64_t bodySize,
                          json::value* out) const {
  auto resp = Request(ctx, method, path, contentType, std::move(body), bodySize);
  if (!resp) return tw::Fail(resp.error());
  relayapi::Body& answer = *resp->Body;
  // With no `out`, the body is still read to its end, so a failure while receiving it still fails
  // the call.
  if (!out) {
    char buf[16384];
    for (;;) {
      auto n = answer.Read(buf, sizeof buf);
      if (!n) return tw::Fail(n.error());
      if (*n == 0) break;
    }
    answer.Close();
    return tw::Ok();
  }
  bool truncated = false;
  // The body is closed before the read result is checked, so it is released on every path.
  auto text = ReadUpTo(answer, kJsonBodyLimit, &truncated);
  answer.Close();
  if (!text) return tw::Fail(text.error());
  // A JSON answer that reaches the limit and still has bytes after it is refused, not cut short
  // and parsed.
  if (truncated) return tw::Fail(fmt::format("decoding the relay's answer: larger than {} bytes", kJsonBodyLimit));
  auto v = tw::json::Parse(*text);
  if (!v) return tw::Fail(tw::Errorf("decoding the relay's answer: {}", v.error()));
  *out = std::move(*v);
  return tw::Ok();
}

tw::Result<> Client::Do(const tw::Context& ctx, std::string_view method, std::string_view path,
                        const json::value* in, json::value* out) const {
  // With no body, the request gets no content type and size -1.
  if (!in) return Send(ctx, method, path, "", {}, -1, out);
  auto text = std::make_shared<const std::string>(tw::json::Serialize(*in));
  // The serialized size is known, so the body is sent with its length.
  return Send(ctx, method, path, "application/json", FromString(text), int64_t(text->size()), out);
}

tw::Result<Pairing> Client::StartPairing(const tw::Context& ctx, const PairingRequest& in) const {
  json::object body{{"tokenHash", in.TokenHash}, {"deviceName", in.DeviceName}};
  // app is sent only when it is non-empty.
  if (!in.App.empty()) body["app"] = in.App;
  json::value req(std::move(body)), answer;
  if (auto r = Do(ctx, "POST", "/v1/pairings", &req, &answer); !r) return tw::Fail(r.error());
  auto o = ObjectOf(answer);
  if (!o) return tw::Fail(o.error());
  Pairing p;
  // Any of these fields that is absent or null becomes an empty text; a field of another type
  // fails the call.
  for (auto [key, dst] : {std::pair{"id", &p.ID}, {"code", &p.Code}, {"approveURL", &p.ApproveURL}}) {
    auto s = StringOf(**o, key);
    if (!s) return tw::Fail(s.error());
    *dst = std::move(*s);
  }
  auto expires = TimeOf(**o, "expires");
  if (!expires) return tw::Fail(expires.error());
  p.Expires = *expires;
  return p;
}

tw::Result<relayapi::PairingStatus> Client::PairingStatus(const tw::Context& ctx, std::string_view id) const {
  json::value answer;
  // The id is path-escaped, so it stays one segment under /v1/pairings/.
  if (auto r = Do(ctx, "GET", "/v1/pairings/" + PathEscape(id), nullptr, &answer); !r) return tw::Fail(r.error());
  auto o = ObjectOf(answer);
  if (!o) return tw::Fail(o.error());
  relayapi::PairingStatus st;
  for (auto [key, dst] : {std::pair{"status", &st.Status}, {"app", &st.App}, {"appURL", &st.AppURL}}) {
    auto s = StringOf(**o, key);
    if (!s) return tw::Fail(s.error());
    *dst = std::move(*s);
  }
  return st;
}

tw::Result<ConnectResult> Client::RedeemConnectCode(const tw::Context& ctx, const ConnectRequest& in) const {
  json::value req(json::object{{"code", in.Code}, {"tokenHash", in.TokenHash}, {"deviceName", in.DeviceName}});
  json::value answer;
  if (auto r = Do(ctx, "POST", "/v1/connect-codes/redeem", &req, &answer); !r) return tw::Fail(r.error());
  auto o = ObjectOf(answer);
  if (!o) return tw::Fail(o.error());
  ConnectResult c;
  for (auto [key, dst] : {std::pair{"app", &c.App}, {"appURL", &c.AppURL}}) {
    auto s = StringOf(**o, key);
    if (!s) return tw::Fail(s.error());
    *dst = std::move(*s);
  }
  return c;
}

tw::Result<> Client::SendMetrics(const tw::Context& ctx, const Metrics& m) const {
  json::object o{{"diskFree", m.DiskFree}, {"diskTotal", m.DiskTotal}};
  // The optional metrics are sent only when known; the null `out` makes Send read the answer and
  // drop it.
  if (m.Battery) o["battery"] = *m.Battery;
  if (m.Charging) o["charging"] = *m.Charging;
  if (m.OnPower) o["onPower"] = *m.OnPower;
  o["os"] = m.OS;
  o["version"] = m.Version;
  json::value req(std::move(o));
  return Do(ctx, "POST", "/v1/device/metrics", &req, nullptr);
}

tw::Result<Backup> Client::UploadBackup(const tw::Context& ctx, BodyReader body, int64_t size) const {
  json::value answer;
  // Calls Send directly so the archive streams as raw octets instead of being serialized as JSON.
  if (auto r = Send(ctx, "POST", "/v1/device/backups", "application/octet-stream", std::move(body), size, &answer); !r) {
    return tw::Fail(r.error());
  }
  return DecodeBackup(answer);
}

tw::Result<std::vector<Backup>> Client::ListBackups(const tw::Context& ctx) const {
  json::value answer;
  if (auto r = Do(ctx, "GET", "/v1/device/backups", nullptr, &answer); !r) return tw::Fail(r.error());
  auto o = ObjectOf(answer);
  if (!o) return tw::Fail(o.error());
  std::vector<Backup> out;
  auto it = (*o)->find("items");
  // An absent or null "items" gives an empty list; any item that does not decode fails the whole
  // list.
  if (it == (*o)->end() || it->value().is_null()) return out;
  if (!it->value().is_array()) return tw::Fail(std::string("decoding the relay's answer: \"items\" is not a list"));
  for (const auto& item : it->value().get_array()) {
    auto b = DecodeBackup(item);
    if (!b) return tw::Fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

tw::Result<std::unique_ptr<Body>> Client::DownloadBackup(const tw::Context& ctx, std::string_view id) const {
  // Uses Request rather than Send, so the caller streams and owns the body; error statuses are
  // still mapped.
  auto resp = Request(ctx, "GET", "/v1/device/backups/" + PathEscape(id), "");
  if (!resp) return tw::Fail(resp.error());
  return std::move(resp->Body);
}

tw::Result<RelayInfo> Client::Info(const tw::Context& ctx) const {
  json::value answer;
  if (auto r = Do(ctx, "GET", "/v1/info", nullptr, &answer); !r) return tw::Fail(r.error());
  auto o = ObjectOf(answer);
  if (!o) return tw::Fail(o.error());
  // A missing or null siteURL gives an empty SiteURL, not an error.
  auto site = StringOf(**o, "siteURL");
  if (!site) return tw::Fail(site.error());
  return RelayInfo{std::move(*site)};
}

}  // namespace kelpford::relayapi
