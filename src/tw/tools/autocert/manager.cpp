/*
 * Hands out TLS certificates per host name for handshakes, taking each from memory, from the cache
 * folder or from an ACME order that runs on background worker threads. GetCertificate marks a
 * host's Entry busy, queues the caller's callback and schedules Obtain. Obtain tries the cache,
 * then Order. Finish stores the result, wakes every queued callback and either schedules the
 * renewal or records a back-off. Entries, the job queue and the challenge material all sit under
 * mu_, while the ACME client is built once under accountMu_. The destructor calls Stop, which
 * joins the workers, each of which holds a plain pointer to the manager.
 */
#include "tw/tools/autocert/manager.h"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "tw/tools/http/listener.h"

namespace tw::autocert {

namespace {

// Upper bound passed to the client both for waiting on a challenge's validation and for finalizing
// the order.
constexpr std::chrono::seconds kValidationLimit{120};
// Two workers, so one long order does not hold up every other queued job.
constexpr unsigned kThreads = 2;

// Whole-second time with a Z suffix for log attributes; the floor drops any fraction.
std::string TimeText(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

// Workers start only once the object is owned by the shared_ptr, so shared_from_this in
// HTTPHandler works. Each worker's raw pointer stays usable because Stop joins the workers before
// destruction ends.
std::shared_ptr<Manager> Manager::New(ManagerConfig cfg) {
  std::shared_ptr<Manager> m(new Manager(std::move(cfg)));
  for (unsigned i = 0; i < kThreads; ++i) m->threads_.emplace_back([p = m.get()] { p->Work(); });
  return m;
}

// Listed hosts are lowercased once, so Allowed's exact match also works for names configured in
// mixed case.
Manager::Manager(ManagerConfig cfg) : cfg_(std::move(cfg)), cache_(cfg_.cacheDir) {
  for (auto& h : cfg_.hosts) {
    for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
  }
}

Manager::~Manager() { Stop(); }

// Only the first call does anything. Under the lock it clears pending jobs and collects every
// queued callback. It then wakes and joins the workers, and only after that fails the collected
// callbacks, outside the lock, so they may call back into the manager.
void Manager::Stop() {
  std::vector<Done> waiting;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // stop_ is the atomic whose address Account hands to the ACME client, and Order checks it
    // between challenge types; stopped_ is the flag guarded by mu_.
    stop_ = true;
    jobs_.clear();
    for (auto& [host, e] : entries_) {
      for (auto& d : e.waiters) waiting.push_back(std::move(d));
      e.waiters.clear();
    }
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& d : waiting) d(Fail("autocert: the server is shutting down"));
}

void Manager::Log(LogLevel l, std::string_view msg, std::vector<std::pair<std::string, std::string>> attrs) const {
  if (cfg_.log) cfg_.log(l, msg, std::move(attrs));
}

// Exact, case-sensitive comparison against the list that the constructor lowercased; the search is
// linear in the number of hosts.
bool Manager::Allowed(std::string_view host) const {
  return std::find(cfg_.hosts.begin(), cfg_.hosts.end(), host) != cfg_.hosts.end();
}

// The multimap keeps jobs ordered by due time, and equal times keep their insertion order. One
// sleeping worker is woken so it re-checks the earliest time.
void Manager::Schedule(Clock::time_point at, std::function<void()> job) {
  // mu_ is held by the caller.
  if (stopped_) return;
  jobs_.emplace(at, std::move(job));
  cv_.notify_one();
}

// Each worker sleeps until the earliest job is due or a new job arrives. It removes the job under
// mu_ and runs it unlocked, so a job may take mu_ or call Schedule. A std::exception from a job is
// logged and the worker carries on. The loop ends once Stop sets stopped_.
void Manager::Work() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (jobs_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = jobs_.begin();
    if (first->first > Clock::now()) {
      // After waking, the worker re-checks, since an earlier job, another worker or Stop may have
      // changed the queue.
      cv_.wait_until(lk, first->first);
      continue;
    }
    auto job = std::move(first->second);
    jobs_.erase(first);
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      Log(LogLevel::Error, "autocert: a background task failed", {{"error", e.what()}});
    }
    lk.lock();
  }
}

// done is called either at once or, once queued, later by Finish on a worker thread or by Stop.
void Manager::GetCertificate(const http::ClientHello& hello, std::function<void(http::CertificateResult)> done) {
  const std::string& host = hello.serverName;
  if (host.empty()) return done(Fail("autocert: missing server name"));
  // A handshake that offers the ACME TLS protocol is the authority checking a challenge. It only
  // gets the temporary certificate that OrderWith published for that name, and this happens before
  // the host list is checked.
  if (hello.Offers(http::kAcmeTlsProtocol)) {
    std::shared_ptr<const http::Certificate> c;
    {
      std::lock_guard lk(mu_);
      if (auto it = alpnCerts_.find(host); it != alpnCerts_.end()) c = it->second;
    }
    if (!c) return done(Fail(fmt::format("autocert: no validation certificate for {:?}", host)));
    return done(c);
  }
  // The list is checked before any Entry is made, so unlisted names never gain an entry or an
  // order.
  if (!Allowed(host)) return done(Fail(fmt::format("autocert: host {:?} is not on the certificate list", host)));
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    return done(Fail("autocert: the server is shutting down"));
  }
  Entry& e = entries_[host];
  // Expiry is checked against the wall clock; a certificate past NotAfter is treated as absent, so
  // a new one is sought.
  if (e.cert && std::chrono::system_clock::now() < e.cert->NotAfter()) {
    auto c = e.cert;
    lk.unlock();
    return done(c);
  }
  // A look-up or order for this host is already running, so this handshake joins its waiters.
  if (e.busy) {
    e.waiters.push_back(std::move(done));
    return;
  }
  // During back-off the last error is returned at once and no new order is started.
  if (Clock::now() < e.retryAt) {
    std::string err = e.lastError;
    lk.unlock();
    return done(Fail(err));
  }
  // busy is set here, before Obtain runs, so Obtain's first-order path does not claim it again.
  e.busy = true;
  e.waiters.push_back(std::move(done));
  Schedule(Clock::now(), [this, host] { Obtain(host, false); });
}

// A renewal claims busy itself and stands aside when a handshake-driven order is already running.
// A renewal skips the cache; a first-time look-up tries the cache before ordering.
void Manager::Obtain(const std::string& host, bool renewal) {
  if (renewal) {
    std::lock_guard lk(mu_);
    Entry& e = entries_[host];
    if (e.busy) return;
    e.busy = true;
  } else if (auto cached = LoadCached(host)) {
    return Finish(host, cached, false);
  }
  Finish(host, Order(host), renewal);
}

// On success the certificate is stored, the back-off is reset and a renewal is scheduled. On
// failure any old certificate is kept and the back-off doubles, capped at maxBackoff: with 10s and
// 1h the waits run 10s, 20s, 40s and so on, then stay at 3600s. A failed first order is retried
// only by a handshake after retryAt.
void Manager::Finish(const std::string& host, Result<std::shared_ptr<const http::Certificate>> r, bool renewal) {
  std::vector<Done> waiters;
  std::chrono::seconds backoff{0};
  {
    std::lock_guard lk(mu_);
    Entry& e = entries_[host];
    e.busy = false;
    waiters.swap(e.waiters);
    if (r) {
      e.cert = *r;
      e.backoff = std::chrono::seconds(0);
      e.retryAt = {};
      e.lastError.clear();
      Schedule(RenewAt(**r), [this, host] { Obtain(host, true); });
    } else {
      e.backoff = e.backoff.count() == 0 ? cfg_.firstBackoff : std::min(e.backoff * 2, cfg_.maxBackoff);
      backoff = e.backoff;
      e.retryAt = Clock::now() + e.backoff;
      e.lastError = r.error().message();
      // A renewal that failed tries again while the old certificate still serves.
      if (renewal) Schedule(e.retryAt, [this, host] { Obtain(host, true); });
    }
  }
  // Failures during shutdown are not logged; in every case the waiters are called outside mu_.
  if (!r && !stop_) {
    Log(LogLevel::Error,
        renewal ? "autocert: renewing the certificate failed" : "autocert: obtaining a certificate failed",
        {{"host", host}, {"error", r.error().message()}, {"retryIn", fmt::format("{}s", backoff.count())}});
  }
  for (auto& d : waiters) d(r);
}

// Renewal starts a margin before NotAfter: a third of the lifetime, capped at 30 days. A 90-day
// certificate renews 30 days early, a 6-day one 2 days early. The remaining wall-clock time
// becomes a steady-clock point, and a point already past is clamped to now.
Manager::Clock::time_point Manager::RenewAt(const http::Certificate& c) const {
  auto lifetime = c.NotAfter() - c.NotBefore();
  auto margin = std::min<std::chrono::system_clock::duration>(std::chrono::hours(24 * 30), lifetime / 3);
  auto left = c.NotAfter() - margin - std::chrono::system_clock::now();
  if (left.count() < 0) left = {};
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
}

// Returns null on a read error, when nothing is cached, or when the certificate is unreadable,
// expired or does not name the host; null sends Obtain on to a fresh order.
std::shared_ptr<const http::Certificate> Manager::LoadCached(const std::string& host) {
  auto data = cache_.Get(host);
  if (!data) {
    Log(LogLevel::Warn, "autocert: reading the cached certificate failed", {{"host", host}, {"error", data.error().message()}});
    return nullptr;
  }
  if (!*data) return nullptr;
  // One file: the private key, then the chain.
  auto c = http::Certificate::FromPEM(**data, **data);
  std::string why;
  if (!c) {
    why = c.error().message();
  } else if (!(*c)->Covers(host)) {
    why = "the certificate does not name the host";
  } else if (std::chrono::system_clock::now() >= (*c)->NotAfter()) {
    why = "the certificate has expired";
  }
  if (!why.empty()) {
    // Ignored; the next order replaces it.
    Log(LogLevel::Warn, "autocert: ignoring the cached certificate", {{"host", host}, {"error", why}});
    return nullptr;
  }
  Log(LogLevel::Info, "autocert: using the cached certificate",
      {{"host", host}, {"notAfter", TimeText((*c)->NotAfter())}});
  return *c;
}

// The client is built once, from the cached account key when it parses, or else from a new key
// that is stored before use, so later orders reuse the same account. Register runs on every call,
// and a failed key write fails the order.
Result<AcmeClient*> Manager::Account() {
  std::lock_guard lk(accountMu_);
  if (!client_) {
    std::optional<EcKey> key;
    auto data = cache_.Get(kAccountKeyName);
    if (data && *data) {
      if (auto k = EcKey::FromPEM(**data)) {
        key = std::move(*k);
      } else {
        Log(LogLevel::Warn, "autocert: ignoring the cached account key", {{"error", k.error().message()}});
      }
    }
    if (!key) {
      auto k = EcKey::Generate();
      if (!k) return Fail(k.error());
      if (auto r = cache_.Put(kAccountKeyName, k->PEM()); !r) return Fail(r.error());
      key = std::move(*k);
    }
    client_ = std::make_unique<AcmeClient>(cfg_.directoryURL, std::move(*key), &stop_);
  }
  if (auto r = client_->Register(); !r) return Fail(r.error());
  return client_.get();
}

// Tries TLS-ALPN-01, then HTTP-01 when the plain HTTP server runs, and returns the first success.
// An empty failure list means the stop came before any attempt; otherwise every attempt's error is
// joined with "; ".
Result<std::shared_ptr<const http::Certificate>> Manager::Order(const std::string& host) {
  auto client = Account();
  if (!client) return Fail(client.error());
  std::vector<std::string> types{"tls-alpn-01"};
  if (cfg_.httpChallenge) types.push_back("http-01");
  std::vector<std::string> failures;
  for (const auto& type : types) {
    if (stop_) break;
    auto r = OrderWith(**client, host, type);
    if (r) return r;
    failures.push_back(r.error().message());
    Log(LogLevel::Warn, "autocert: the order failed", {{"host", host}, {"challenge", type}, {"error", r.error().message()}});
  }
  if (failures.empty()) return Fail("autocert: stopped");
  std::string all;
  for (const auto& f : failures) all += (all.empty() ? "" : "; ") + f;
  return Fail(fmt::format("autocert: no certificate for {:?}: {}", host, all));
}

// Only a pending order needs work here. Each authorization not yet valid is met with the chosen
// challenge: the key authorization is published (a validation certificate for TLS-ALPN-01, a token
// entry for HTTP-01), the challenge is accepted and its result awaited, and then the material is
// removed whatever happened. After that a fresh key and CSR finalize the order.
Result<std::shared_ptr<const http::Certificate>> Manager::OrderWith(AcmeClient& client, const std::string& host,
                                                                    const std::string& type) {
  Log(LogLevel::Info, "autocert: ordering a certificate", {{"host", host}, {"challenge", type}});
  auto order = client.NewOrder({host});
  if (!order) return Fail(order.error());
  if (order->status == "pending") {
    for (const auto& url : order->authorizations) {
      auto a = client.GetAuthorization(url);
      if (!a) return Fail(a.error());
      if (a->status == "valid") continue;
      if (a->status != "pending") return Fail(fmt::format("acme: the authorization is {:?}", a->status));
      auto ch = std::find_if(a->challenges.begin(), a->challenges.end(), [&](const AcmeChallenge& c) { return c.type == type; });
      if (ch == a->challenges.end()) return Fail(fmt::format("acme: no {} challenge offered", type));
      std::string keyAuth = client.KeyAuthorization(ch->token);
      // The authorization's own host name is used; the requested host is the fallback when that
      // name is empty.
      std::string name = a->host.empty() ? host : a->host;
      if (type == "tls-alpn-01") {
        auto key = EcKey::Generate();
        if (!key) return Fail(key.error());
        auto pem = MakeAlpnCertificate(*key, name, keyAuth);
        if (!pem) return Fail(pem.error());
        auto cert = http::Certificate::FromPEM(*pem, key->PEM(), true);
        if (!cert) return Fail(cert.error());
        std::lock_guard lk(mu_);
        alpnCerts_[name] = *cert;
      } else {
        std::lock_guard lk(mu_);
        httpTokens_[ch->token] = keyAuth;
      }
      auto accepted = client.Accept(*ch);
      // A failed Accept skips the wait but still reaches the clean-up below.
      Result<AcmeAuthorization> done = accepted ? client.WaitAuthorization(url, kValidationLimit) : Fail(accepted.error());
      {
        std::lock_guard lk(mu_);
        alpnCerts_.erase(name);
        httpTokens_.erase(ch->token);
      }
      if (!done) return Fail(done.error());
      if (done->status != "valid") {
        return Fail(fmt::format("acme: the {} challenge failed{}", type, done->error.empty() ? "" : ": " + done->error));
      }
    }
  }
  auto key = EcKey::Generate();
  if (!key) return Fail(key.error());
  auto csr = MakeCSR(*key, {host});
  if (!csr) return Fail(csr.error());
  auto valid = client.Finalize(*order, *csr, kValidationLimit);
  if (!valid) return Fail(valid.error());
  auto chain = client.FetchCertificate(valid->certificate);
  if (!chain) return Fail(chain.error());
  std::string keyPem = key->PEM();
  auto cert = http::Certificate::FromPEM(*chain, keyPem);
  if (!cert) return Fail(cert.error());
  if (!(*cert)->Covers(host)) return Fail("acme: the issued certificate does not name the host");
  // The key is stored first, then the chain, which is the layout LoadCached reads. A failed write
  // is only logged, and the certificate is still returned.
  if (auto r = cache_.Put(host, keyPem + *chain); !r) {
    Log(LogLevel::Warn, "autocert: caching the certificate failed", {{"host", host}, {"error", r.error().message()}});
  }
  Log(LogLevel::Info, "autocert: obtained a certificate",
      {{"host", host}, {"challenge", type}, {"notAfter", TimeText((*cert)->NotAfter())}});
  return cert;
}

http::Handler Manager::HTTPHandler() {
  // The handler holds a shared_ptr, so the manager lives as long as the server keeps the handler.
  return [self = shared_from_this()](http::Request& req, http::ResponseWriter& w) {
    constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
    if (req.path.starts_with(kPrefix)) {
      std::string token(std::string_view(req.path).substr(kPrefix.size()));
      std::string keyAuth;
      {
        std::lock_guard lk(self->mu_);
        if (auto it = self->httpTokens_.find(token); it != self->httpTokens_.end()) keyAuth = it->second;
      }
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      // An unknown token, or an empty one, yields 404.
      if (keyAuth.empty()) {
        w.WriteHeader(404);
        (void)w.Write("404 page not found\n");
        return;
      }
      (void)w.Write(keyAuth);
      return;
    }
    // Anything but GET or HEAD gets 400 rather than a redirect.
    if (req.method != "GET" && req.method != "HEAD") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(400);
      (void)w.Write("Use HTTPS\n");
      return;
    }
    std::string host(req.Host());
    std::string h, port;
    // The port in the Host header is dropped, and an IPv6 literal is bracketed again: "[::1]:80"
    // becomes "[::1]".
    if (http::SplitHostPort(host, h, port)) host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    const std::string& p = self->cfg_.httpsPort;
    if (!p.empty() && p != "443" && p != "https") host += ":" + p;
    std::string target = req.target.empty() ? "/" : req.target;
    w.Header().Set("Location", "https://" + host + target);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(302);
    (void)w.Write(fmt::format("<a href=\"https://{}{}\">Found</a>.\n\n", host, target));
  };
}

}  // namespace tw::autocert
