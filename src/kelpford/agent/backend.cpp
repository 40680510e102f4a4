/*
 * Reaches the locally running backend over HTTP. LocalURL reads the state file and caches the URL
 * that last passed /api/health, and Token caches the agent superuser's token. Call joins both,
 * builds the URL with EncodeQuery and sends it through Fetch. Both caches sit behind mu_, but
 * every network exchange runs outside the lock. A non-2xx answer becomes a BackendError carried as
 * the error's payload, which AsBackendError reads back.
 */
#include "kelpford/agent/backend.h"

#include <algorithm>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "kelpford/agent/superuser.h"
#include "kelpford/agent/texts.h"
#include "kelpford/device/state.h"
#include "kelpford/relayapi/client.h"
#include "kelpford/relayapi/transfer.h"
#include "tw/tools/json/json.h"

namespace kelpford::agent {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kHealthLimit = 2s;
constexpr auto kCallLimit = 30s;

struct Answer {
  int status = 0;
  std::string body;
};

// One exchange on a kept-open connection. An API call (`authorization`
// given) is sent as JSON with the token itself as Authorization. Reads at
// most `limit` bytes of the answer (more is an error: a cut JSON text is of
// no use).
tw::Result<Answer> Fetch(const tw::Context& ctx, std::string method, std::string url, std::string authorization,
                         const std::string* body, size_t limit) {
  relayapi::TransferRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.reuseConnection = true;
  if (!authorization.empty()) {
    req.authorization = std::move(authorization);
    req.contentType = "application/json";
  }
  if (body) {
    // The lambda is not mutable, so its send position lives in a shared counter. Each call hands
    // out up to n of the remaining bytes, and 0 once all of *body has gone.
    auto sent = std::make_shared<size_t>(0);
    req.body = [body, sent](char* buf, size_t n) -> tw::Result<size_t> {
      size_t k = std::min(n, body->size() - *sent);
      std::copy_n(body->data() + *sent, k, buf);
      *sent += k;
      return k;
    };
    req.bodySize = int64_t(body->size());
  }
  auto t = relayapi::Transfer::Start(ctx, std::move(req));
  if (!t) return tw::Fail(t.error());
  Answer a{(*t)->Status(), {}};
  char buf[16384];
  for (;;) {
    auto n = (*t)->Read(buf, sizeof buf);
    if (!n) return tw::Fail(n.error());
    if (*n == 0) break;
    // The check runs before appending, so an answer of exactly `limit` bytes passes and one byte
    // more fails. With kMaxAnswer (8 << 20) the message says 8 MiB.
    if (a.body.size() + *n > limit) {
      return tw::Fail(fmt::format("the backend's answer is larger than {} MiB; ask for less (fewer records per page)",
                                  limit >> 20));
    }
    a.body.append(buf, *n);
  }
  return a;
}

// The error of a non-2xx answer.
tw::Error MakeBackendError(int status, const std::string& body) {
  BackendError e;
  e.status = status;
  boost::system::error_code ec;
  // A body that isn't a JSON object keeps the HTTP status, and the whole raw body becomes the
  // message below.
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.get_object();
    if (auto* s = o.if_contains("status"); s && s->is_int64()) e.status = int(s->get_int64());
    if (auto* m = o.if_contains("message"); m && m->is_string()) e.message = m->get_string();
    if (auto* d = o.if_contains("data"); d && d->is_object() && !d->get_object().empty()) {
      e.dataJSON = tw::json::Serialize(*d);
    }
  }
  if (e.message.empty()) e.message = body;
  if (e.message.find("invalid formatting") != std::string::npos) e.hint = texts::kFieldTypesHint;

  // Built by hand in a fixed order. For example, status 400 and message "Failed" with no data or
  // hint give {"status":400,"message":"Failed"}.
  std::string text = "{\"status\":" + std::to_string(e.status) + ",\"message\":";
  tw::json::AppendString(text, e.message);
  if (!e.dataJSON.empty()) text += ",\"data\":" + e.dataJSON;
  if (!e.hint.empty()) {
    text += ",\"hint\":";
    tw::json::AppendString(text, e.hint);
  }
  text += "}";
  return tw::Error::WithPayload("the backend answered: " + text, tw::errors::Kind::Unknown, std::move(e));
}

}  // namespace

const BackendError* AsBackendError(const tw::Error& err) { return err.payload<BackendError>(); }

std::string EncodeQuery(Query query) {
  if (query.empty()) return "";
  // Sorting by key alone, and stably, keeps repeated keys in their given order. For example,
  // (b,2),(a,1),(a,0) encodes as ?a=1&a=0&b=2.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "?";
  for (size_t i = 0; i < query.size(); ++i) {
    if (i) out += '&';
    out += relayapi::QueryEscape(query[i].first);
    out += '=';
    out += relayapi::QueryEscape(query[i].second);
  }
  return out;
}

tw::Result<std::string> Backend::LocalURL(const tw::Context& ctx, bool recheck) {
  auto state = device::LoadState(dataDir_);
  if (!state) return tw::Fail(state.error().Wrap(fmt::format("reading {}", device::kStateFile)));
  if (state->Local.empty()) return tw::Fail(std::string(texts::kNotRunning));
  // The cached URL is used without a health check only while the state file still names that same
  // URL. A changed URL is checked again.
  if (!recheck) {
    std::lock_guard lk(mu_);
    if (healthy_ == state->Local) return state->Local;
  }
  // The health check runs without mu_ held, so concurrent callers may each check; whichever takes
  // the lock last sets healthy_.
  auto [hctx, cancel] = tw::context::WithTimeout(ctx, kHealthLimit);
  auto health = Fetch(hctx, "GET", state->Local + "/api/health", "", nullptr, 64 << 10);
  cancel();
  std::lock_guard lk(mu_);
  // Any failure clears the cache, so the next call checks again.
  if (!health || health->status != 200) {
    healthy_.clear();
    return tw::Fail(std::string(texts::kNotRunning));
  }
  healthy_ = state->Local;
  return state->Local;
}

tw::Result<std::string> Backend::Token(bool& fresh) {
  std::lock_guard lk(mu_);
  // fresh tells Call that this token was just obtained, so a 401 on it is not retried.
  fresh = token_.empty();
  if (fresh) {
    auto t = AgentSuperuserToken(app_);
    if (!t) return tw::Fail(t.error());
    token_ = *t;
  }
  return token_;
}

void Backend::ForgetToken(const std::string& token) {
  std::lock_guard lk(mu_);
  // Cleared only while it is still the same token, so a token another thread has just fetched is
  // kept.
  if (token_ == token) token_.clear();
}

tw::Result<std::string> Backend::Call(const tw::Context& ctx, std::string_view method, std::string_view path,
                                      const Query& query, const json::value* body) {
  auto base = LocalURL(ctx, false);
  if (!base) return tw::Fail(base.error());
  std::string encoded;
  if (body) encoded = tw::json::Serialize(*body);
  std::string url = *base + std::string(path) + EncodeQuery(query);

  // A cached token the backend rejects (expired, or the superuser's tokens
  // were invalidated) is replaced and the call made once more.
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    auto token = Token(fresh);
    if (!token) return tw::Fail(token.error());
    auto [cctx, cancel] = tw::context::WithTimeout(ctx, kCallLimit);
    auto answer = Fetch(cctx, std::string(method), url, *token, body ? &encoded : nullptr, kMaxAnswer);
    cancel();
    if (!answer) {
      // The backend may have stopped since it was last seen.
      if (!ctx.Done() && !LocalURL(ctx, true)) return tw::Fail(std::string(texts::kNotRunning));
      return tw::Fail(answer.error());
    }
    // A 401 always drops the token. The call is repeated only when the rejected token came from
    // the cache and this is the first attempt, so at most two requests are made. Otherwise the 401
    // ends as a BackendError below.
    if (answer->status == 401) {
      ForgetToken(*token);
      if (!fresh && attempt == 0) continue;
    }
    if (answer->status >= 200 && answer->status < 300) return std::move(answer->body);
    return tw::Fail(MakeBackendError(answer->status, answer->body));
  }
}

}  // namespace kelpford::agent
