// Manager: automatic certificates for the server's TLS handshakes. A
// certificate is looked up in memory, then in the cache folder, and only
// then ordered from the certificate authority over ACME (TLS-ALPN-01 first,
// then HTTP-01 when the plain HTTP challenge server runs); concurrent
// handshakes for one host share one order. Certificates are renewed in the
// background before they expire; failures are logged and retried with a
// growing back-off. Only hosts on the list ever get an order. All ACME
// work runs on the manager's own threads, never on a server thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tw/tools/autocert/acme.h"
#include "tw/tools/autocert/cache.h"
#include "tw/tools/http/response.h"
#include "tw/tools/http/tls.h"

namespace tw::autocert {

inline constexpr std::string_view kDefaultDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";
// The cache file of the account key.
inline constexpr std::string_view kAccountKeyName = "acme_account+key";

enum class LogLevel { Debug, Info, Warn, Error };
using LogFunc = std::function<void(LogLevel, std::string_view msg, std::vector<std::pair<std::string, std::string>> attrs)>;

struct ManagerConfig {
  std::filesystem::path cacheDir;
  std::vector<std::string> hosts;  // the only names certificates are obtained for
  std::string directoryURL = std::string(kDefaultDirectoryURL);
  bool httpChallenge = false;      // the plain HTTP challenge server runs (HTTP-01 possible)
  std::string httpsPort;           // the HTTPS port redirects point to; "" or "443": the default
  LogFunc log;
  // Back-off after a failed order: the first wait, doubled per failure up to the last.
  std::chrono::seconds firstBackoff{10};
  std::chrono::seconds maxBackoff{std::chrono::hours(1)};
};

class Manager final : public http::CertificateSource, public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> New(ManagerConfig cfg);
  ~Manager() override;

  void GetCertificate(const http::ClientHello& hello, std::function<void(http::CertificateResult)> done) override;

  // The plain HTTP server's handler: answers the authority's HTTP-01
  // requests and redirects everything else to HTTPS.
  http::Handler HTTPHandler();

  // Ends the background work (a transfer in progress is cut short) and
  // fails the handshakes still waiting. Idempotent.
  void Stop();

  bool Allowed(std::string_view host) const;

 private:
  explicit Manager(ManagerConfig cfg);
  using Done = std::function<void(http::CertificateResult)>;
  using Clock = std::chrono::steady_clock;

  struct Entry {
    std::shared_ptr<const http::Certificate> cert;
    bool busy = false;  // an order (or the cache look-up) in progress
    std::vector<Done> waiters;
    Clock::time_point retryAt{};
    std::string lastError;
    std::chrono::seconds backoff{0};
  };

  void Schedule(Clock::time_point at, std::function<void()> job);
  void Work();
  void Obtain(const std::string& host, bool renewal);
  void Finish(const std::string& host, Result<std::shared_ptr<const http::Certificate>> r, bool renewal);
  std::shared_ptr<const http::Certificate> LoadCached(const std::string& host);
  Result<std::shared_ptr<const http::Certificate>> Order(const std::string& host);
  Result<std::shared_ptr<const http::Certificate>> OrderWith(AcmeClient& client, const std::string& host,
                                                             const std::string& type);
  Result<AcmeClient*> Account();
  Clock::time_point RenewAt(const http::Certificate& c) const;
  void Log(LogLevel l, std::string_view msg, std::vector<std::pair<std::string, std::string>> attrs = {}) const;

  ManagerConfig cfg_;
  DirCache cache_;
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  std::multimap<Clock::time_point, std::function<void()>> jobs_;
  std::map<std::string, std::shared_ptr<const http::Certificate>> alpnCerts_;  // host -> validation certificate
  std::map<std::string, std::string> httpTokens_;                              // token -> key authorisation
  std::vector<std::thread> threads_;
  bool stopped_ = false;

  std::mutex accountMu_;
  std::unique_ptr<AcmeClient> client_;
};

}  // namespace tw::autocert
