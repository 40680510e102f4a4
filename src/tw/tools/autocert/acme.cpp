/*
 * Drives an ACME exchange with a certificate authority. LoadDirectory learns the endpoint URLs
 * once, and Register creates the account and keeps its URL as the key id. NewOrder,
 * GetAuthorization, Accept, WaitAuthorization, Finalize and FetchCertificate then walk an order to
 * a certificate. Every server call except the directory and nonce fetches goes through Post, which
 * signs a JWS with a fresh nonce and pools the Replay-Nonce of each reply for later requests. mu_
 * guards the endpoint URLs, the key id and the nonce pool. Register must succeed before any order
 * request, since only it fills newOrder_ and kid_.
 */
#include "tw/tools/autocert/acme.h"

#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/tools/autocert/fetch.h"
#include "tw/tools/security/base64.h"

namespace tw::autocert {

namespace json = boost::json;

namespace {

// The JSON object of a reply, or an error naming what was asked.
Result<json::object> ParseObject(std::string_view what, const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // A parse error and a valid JSON value that is not an object (an array or a string) are both
  // refused, so callers can treat the result as an object.
  if (ec || !v.is_object()) return Fail(fmt::format("acme: {}: the reply is not a JSON object", what));
  return std::move(v.as_object());
}

// Gives "" when the key is missing or holds a non-string, so callers treat "" as absent.
std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// Formats the object's "error" member as "type: detail". Without an "error" object it gives "";
// with one lacking both members it gives ": ", which GetAuthorization filters out.
std::string ProblemText(const json::object& o) {
  auto it = o.find("error");
  if (it == o.end() || !it->value().is_object()) return {};
  const auto& e = it->value().as_object();
  return fmt::format("{}: {}", Str(e, "type"), Str(e, "detail"));
}

}  // namespace

// Example: status 400 with {"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"} gives
// "400 urn:ietf:params:acme:error:badNonce: stale". A body that is not JSON or lacks "type" gives
// "400 (no problem document)".
std::string DescribeProblem(int status, const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.as_object();
    std::string type = Str(o, "type");
    if (!type.empty()) return fmt::format("{} {}: {}", status, type, Str(o, "detail"));
  }
  return fmt::format("{} (no problem document)", status);
}

AcmeClient::AcmeClient(std::string directoryURL, EcKey accountKey, const std::atomic<bool>* stop)
    : directoryURL_(std::move(directoryURL)), key_(std::move(accountKey)), stop_(stop) {}

// Waits in 50 ms steps, so a set stop flag is noticed within about that long. Returns false if
// stopped and true after the full wait; a zero duration only checks the flag.
bool AcmeClient::Sleep(std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stop_ && stop_->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !(stop_ && stop_->load());
}

Result<> AcmeClient::LoadDirectory() {
  {
    std::lock_guard lk(mu_);
    // The directory is read once: a non-empty newOrder_ means all three URLs were stored. The lock
    // is not held over the fetch, so concurrent first calls may each fetch and store the same
    // values.
    if (!newOrder_.empty()) return Ok();
  }
  auto r = Fetch("GET", directoryURL_, "", "", stop_);
  if (!r) return Fail(Errorf("acme: reading the directory: {}", r.error()));
  if (r->status != 200) return Fail(fmt::format("acme: reading the directory: status {}", r->status));
  auto o = ParseObject("the directory", r->body);
  if (!o) return Fail(o.error());
  std::string nn = Str(*o, "newNonce"), na = Str(*o, "newAccount"), no = Str(*o, "newOrder");
  // All three are needed later: Nonce uses newNonce_, Register uses newAccount_ and NewOrder uses
  // newOrder_.
  if (nn.empty() || na.empty() || no.empty()) return Fail("acme: the directory lacks newNonce, newAccount or newOrder");
  std::lock_guard lk(mu_);
  newNonce_ = nn;
  newAccount_ = na;
  newOrder_ = no;
  return Ok();
}

Result<std::string> AcmeClient::Nonce() {
  {
    std::lock_guard lk(mu_);
    // Nonces from earlier replies are reused newest first; only an empty pool costs a HEAD
    // request.
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  auto r = Fetch("HEAD", newNonce_, "", "", stop_);
  if (!r) return Fail(Errorf("acme: getting a nonce: {}", r.error()));
  std::string n(r->Header("replay-nonce"));
  if (n.empty()) return Fail(fmt::format("acme: getting a nonce: status {} without Replay-Nonce", r->status));
  return n;
}

Result<AcmeClient::Reply> AcmeClient::Post(const std::string& url, const std::string& payload, bool useJwk) {
  // Each pass takes a new nonce. Up to three badNonce refusals are retried, so at most four
  // requests go out; any other error status fails at once.
  for (int attempt = 0;; ++attempt) {
    auto nonce = Nonce();
    if (!nonce) return Fail(nonce.error());
    json::object prot;
    prot["alg"] = "ES256";
    prot["nonce"] = *nonce;
    prot["url"] = url;
    // The key is named by the full public JWK only for account creation, when no account URL
    // exists yet; otherwise by the account URL in kid_.
    if (useJwk) {
      prot["jwk"] = json::parse(key_.JWK());
    } else {
      prot["kid"] = kid_;
    }
    // The signing input is base64url(protected) "." base64url(payload). An empty payload encodes
    // to "", which makes a POST-as-GET.
    std::string p64 = security::Base64URLEncode(json::serialize(prot));
    std::string b64 = security::Base64URLEncode(payload);
    auto sig = key_.Sign(p64 + "." + b64);
    if (!sig) return Fail(sig.error());
    json::object jws;
    jws["protected"] = p64;
    jws["payload"] = b64;
    jws["signature"] = security::Base64URLEncode(*sig);
    auto r = Fetch("POST", url, "application/jose+json", json::serialize(jws), stop_);
    if (!r) return Fail(Errorf("acme: {}", r.error()));
    // The reply's nonce is pooled even on an error status, which gives a badNonce retry a nonce
    // without a HEAD request. The pool is capped at 16.
    if (std::string n(r->Header("replay-nonce")); !n.empty()) {
      std::lock_guard lk(mu_);
      if (nonces_.size() < 16) nonces_.push_back(std::move(n));
    }
    if (r->status >= 400) {
      if (attempt < 3 && r->body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) continue;
      return Fail(fmt::format("acme: POST {:?}: {}", url, DescribeProblem(r->status, r->body)));
    }
    Reply out;
    out.status = r->status;
    out.location = std::string(r->Header("location"));
    out.retryAfter = std::string(r->Header("retry-after"));
    out.body = std::move(r->body);
    return out;
  }
}

Result<> AcmeClient::Register() {
  if (auto r = LoadDirectory(); !r) return r;
  {
    std::lock_guard lk(mu_);
    if (!kid_.empty()) return Ok();
  }
  // Signed with the JWK, since kid_ is still empty. The Location of the reply becomes kid_ for
  // every later request.
  auto r = Post(newAccount_, R"({"termsOfServiceAgreed":true})", true);
  if (!r) return Fail(Errorf("acme: creating the account: {}", r.error()));
  if (r->location.empty()) return Fail("acme: creating the account: no account URL in the reply");
  std::lock_guard lk(mu_);
  kid_ = r->location;
  return Ok();
}

namespace {

// Missing members become "" and non-string authorization entries are skipped; only a missing
// status is an error. The url comes from the caller: the creation reply's Location, or the polled
// URL.
Result<AcmeOrder> ParseOrder(const std::string& url, const std::string& body) {
  auto o = ParseObject("the order", body);
  if (!o) return Fail(o.error());
  AcmeOrder out;
  out.url = url;
  out.status = Str(*o, "status");
  out.finalize = Str(*o, "finalize");
  out.certificate = Str(*o, "certificate");
  out.error = ProblemText(*o);
  if (auto it = o->find("authorizations"); it != o->end() && it->value().is_array()) {
    for (const auto& a : it->value().as_array()) {
      if (a.is_string()) out.authorizations.emplace_back(a.as_string());
    }
  }
  if (out.status.empty()) return Fail("acme: the order has no status");
  return out;
}

// Reads Retry-After as whole seconds, clamped to 1..10 s. "5" gives 5000 ms and "30" gives 10000
// ms. "", "0" or a non-numeric value such as an HTTP date gives 1000 ms.
std::chrono::milliseconds RetryDelay(const std::string& retryAfter) {
  int s = std::atoi(retryAfter.c_str());
  if (s <= 0) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(std::min(s, 10) * 1000);
}

}  // namespace

Result<AcmeOrder> AcmeClient::NewOrder(const std::vector<std::string>& hosts) {
  json::array ids;
  // Example: hosts {"a.example"} sends {"identifiers":[{"type":"dns","value":"a.example"}]}. The
  // order's URL comes only from the Location header.
  for (const auto& h : hosts) ids.push_back(json::object{{"type", "dns"}, {"value", h}});
  auto r = Post(newOrder_, json::serialize(json::object{{"identifiers", std::move(ids)}}));
  if (!r) return Fail(Errorf("acme: creating the order: {}", r.error()));
  if (r->location.empty()) return Fail("acme: creating the order: no order URL in the reply");
  return ParseOrder(r->location, r->body);
}

Result<AcmeOrder> AcmeClient::GetOrder(const std::string& url) {
  // An empty payload makes this a POST-as-GET that re-reads the order.
  auto r = Post(url, "");
  if (!r) return Fail(r.error());
  return ParseOrder(url, r->body);
}

Result<AcmeAuthorization> AcmeClient::GetAuthorization(const std::string& url) {
  auto r = Post(url, "");
  if (!r) return Fail(Errorf("acme: reading the authorization: {}", r.error()));
  auto o = ParseObject("the authorization", r->body);
  if (!o) return Fail(o.error());
  AcmeAuthorization out;
  out.url = url;
  out.status = Str(*o, "status");
  if (auto it = o->find("identifier"); it != o->end() && it->value().is_object()) {
    out.host = Str(it->value().as_object(), "value");
  }
  if (auto it = o->find("challenges"); it != o->end() && it->value().is_array()) {
    for (const auto& c : it->value().as_array()) {
      if (!c.is_object()) continue;
      const auto& co = c.as_object();
      // Each challenge keeps its type, url, token and status. When several carry a problem, the
      // last one ends up in out.error.
      out.challenges.push_back({Str(co, "type"), Str(co, "url"), Str(co, "token"), Str(co, "status")});
      if (std::string e = ProblemText(co); !e.empty() && e != ": ") out.error = e;
    }
  }
  if (out.status.empty()) return Fail("acme: the authorization has no status");
  return out;
}

Result<> AcmeClient::Accept(const AcmeChallenge& ch) {
  auto r = Post(ch.url, "{}");
  if (!r) return Fail(Errorf("acme: accepting the {} challenge: {}", ch.type, r.error()));
  return Ok();
}

// Returns the first non-pending authorization whatever its status, so the caller must still check
// for "valid". The deadline is checked after each fetch, so even a zero limit fetches once; polls
// are 500 ms apart.
Result<AcmeAuthorization> AcmeClient::WaitAuthorization(const std::string& url, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto a = GetAuthorization(url);
    if (!a) return a;
    if (a->status != "pending") return a;
    if (std::chrono::steady_clock::now() > end) return Fail("acme: the authorization is still pending");
    if (!Sleep(std::chrono::milliseconds(500))) return Fail("acme: stopped");
  }
}

Result<AcmeOrder> AcmeClient::Finalize(const AcmeOrder& order, const std::string& csrDer, std::chrono::seconds limit) {
  auto r = Post(order.finalize, json::serialize(json::object{{"csr", security::Base64URLEncode(csrDer)}}));
  if (!r) return Fail(Errorf("acme: finalizing the order: {}", r.error()));
  auto o = ParseOrder(order.url, r->body);
  if (!o) return o;
  auto end = std::chrono::steady_clock::now() + limit;
  std::string retryAfter = r->retryAfter;
  // Polling continues while the order is "ready" or "processing". The delay comes from the
  // finalize reply's Retry-After and is reused for every poll. Any other status ends the loop, and
  // only "valid" with a certificate URL succeeds.
  while (o->status == "processing" || o->status == "ready") {
    if (std::chrono::steady_clock::now() > end) return Fail("acme: the order is still processing");
    if (!Sleep(RetryDelay(retryAfter))) return Fail("acme: stopped");
    o = GetOrder(order.url);
    if (!o) return o;
  }
  if (o->status != "valid") {
    // {:?} quotes the status; the order's problem text is appended when one was given.
    return Fail(fmt::format("acme: the order ended {:?}{}", o->status, o->error.empty() ? "" : ": " + o->error));
  }
  if (o->certificate.empty()) return Fail("acme: the valid order names no certificate");
  return o;
}

Result<std::string> AcmeClient::FetchCertificate(const std::string& url) {
  auto r = Post(url, "");
  if (!r) return Fail(Errorf("acme: downloading the certificate: {}", r.error()));
  // Only the presence of a PEM certificate marker is checked; the body is returned as sent, chain
  // and all.
  if (r->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Fail("acme: downloading the certificate: the reply holds no PEM certificate");
  }
  return r->body;
}

// Example: token "abc" gives "abc." followed by the account key's base64url thumbprint.
std::string AcmeClient::KeyAuthorization(const std::string& token) const { return token + "." + key_.Thumbprint(); }

}  // namespace tw::autocert
