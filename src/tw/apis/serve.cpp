/*
 * Starts the HTTP or HTTPS server and blocks until it stops. Serve runs migrations, builds the
 * router with CORS and the www redirects, then fires OnServe, whose last handler builds the
 * handler mux and opens the listener. The terminate hook and Serve share a ServeState: the hook
 * cancels the base context, shuts the servers down and counts through WaitGroup. Serve's closing
 * step then waits for that count before stopping the certificate manager and closing the listener.
 * With HTTPS and an HTTP address, a second single-threaded server answers certificate challenges
 * on its own thread.
 */
#include "tw/apis/serve.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tw/apis/base.h"
#include "tw/apis/cors.h"
#include "tw/apis/middlewares.h"
#include "tw/core/events.h"
#include "tw/tools/autocert/manager.h"
#include "tw/tools/console/console.h"
#include "tw/tools/http/listener.h"
#include "tw/tools/http/server.h"

namespace tw::apis {

namespace {

using namespace std::chrono_literals;

// Counts shutdowns in progress; Serve returns only after they are done.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lk(mu_);
    // Waiters are woken once the count drops to zero or below.
    if (--n_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What outlives Serve's frame: the terminate handler holds it too.
struct ServeState {
  std::shared_ptr<http::Server> server;
  std::shared_ptr<autocert::Manager> certManager;  // with HTTPS
  std::shared_ptr<http::Server> challengeServer;   // the plain HTTP server beside HTTPS
  context::CancelFunc cancelBase;
  WaitGroup wg;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string PrintableHost(const std::string& addr) {
  // Empty and service-named addresses print as the loopback address, and ":8090" is kept as it is.
  if (addr.empty() || addr.ends_with(":http") || addr.ends_with(":https")) return "127.0.0.1";
  return addr;
}

void PrintBanner(const std::string& baseURL) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  console::Write(console::Out(), console::Color::Green, fmt::format("{} Server started at {}\n", stamp, baseURL));
  fmt::print("└─ REST API:  {}/api/\n", baseURL);
  std::fflush(stdout);
}

// The certificate manager of an HTTPS server: certificates for the host
// list, cached in the data folder.
std::shared_ptr<autocert::Manager> NewCertManager(core::App& app, const ServeConfig& config,
                                                  const std::vector<std::string>& hosts) {
  autocert::ManagerConfig mc;
  mc.cacheDir = std::filesystem::path(app.DataDir()) / ".autocert_cache";
  mc.hosts = hosts;
  if (const char* dir = std::getenv(kAcmeDirectoryEnv); dir && *dir) mc.directoryURL = dir;
  mc.httpChallenge = !config.HttpAddr.empty();
  std::string host, port;
  if (http::SplitHostPort(config.HttpsAddr, host, port)) mc.httpsPort = port;
  mc.log = [&app](autocert::LogLevel level, std::string_view msg, std::vector<std::pair<std::string, std::string>> attrs) {
    logger::Attrs a;
    for (auto& [k, v] : attrs) a.emplace_back(k, v);
    switch (level) {
      case autocert::LogLevel::Debug: return app.Logger().Debug(std::string(msg), std::move(a));
      case autocert::LogLevel::Info: return app.Logger().Info(std::string(msg), std::move(a));
      case autocert::LogLevel::Warn: return app.Logger().Warn(std::string(msg), std::move(a));
      case autocert::LogLevel::Error: return app.Logger().Error(std::string(msg), std::move(a));
    }
  };
  return autocert::Manager::New(std::move(mc));
}

}  // namespace

std::string BaseURL(const ServeConfig& config) {
  if (!config.HttpsAddr.empty()) {
    if (!config.CertificateDomains.empty()) return "https://" + config.CertificateDomains.front();
    return "https://" + PrintableHost(config.HttpsAddr);
  }
  return "http://" + PrintableHost(config.HttpAddr);
}

Result<> Serve(core::App& app, ServeConfig config) {
  // With no allowed origins configured, every origin is allowed.
  if (config.AllowedOrigins.empty()) config.AllowedOrigins = {"*"};

  if (auto r = app.RunAllMigrations(); !r) return r;
  auto router = NewRouter(app);
  if (!router) return Fail(router.error());
  CorsConfig cors;
  cors.AllowOrigins = config.AllowedOrigins;
  cors.AllowMethods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  (*router)->Bind(CORS(std::move(cors)));

  // Hosts of the certificate list and the "www." ones redirected to them.
  const std::string& mainAddr = config.HttpsAddr.empty() ? config.HttpAddr : config.HttpsAddr;
  std::vector<std::string> hosts = config.CertificateDomains;
  if (hosts.empty()) {
    std::string host, port;
    if (http::SplitHostPort(mainAddr, host, port) && !host.empty()) hosts.push_back(host);
  }
  std::vector<std::string> redirects;
  for (size_t i = 0, n = hosts.size(); i < n; ++i) {
    if (hosts[i].starts_with("www.")) continue;
    std::string www = "www." + hosts[i];
    if (std::find(hosts.begin(), hosts.end(), www) == hosts.end()) hosts.push_back(www);
    redirects.push_back(www);
  }
  if (!redirects.empty()) (*router)->Bind(WWWRedirect(redirects));

  auto [baseCtx, cancelBase] = context::WithCancel(Context::Background());
  auto state = std::make_shared<ServeState>();
  state->cancelBase = cancelBase;
  if (!config.HttpsAddr.empty()) state->certManager = NewCertManager(app, config, hosts);
  http::ServerConfig scfg;
  scfg.addr = mainAddr;
  scfg.baseContext = baseCtx;
  // Server error lines are trimmed and logged at debug level.
  scfg.errorLog = [&app](std::string_view line) { app.Logger().Debug(std::string(TrimSpace(line))); };
  if (state->certManager) {
    scfg.tls = std::make_shared<http::TlsConfig>();
    scfg.tls->certificates = state->certManager;
  }
  state->server = std::make_shared<http::Server>(std::move(scfg));

  app.OnTerminate().Bind({[state](core::TerminateEvent& e) -> Result<> {
                            state->cancelBase();
                            // Add comes before the shutdowns, so Serve's wait covers them; on
                            // restart, Done comes three seconds later on a detached thread, which
                            // holds Serve back that long.
                            state->wg.Add();
                            state->server->Shutdown(1s);
                            if (state->challengeServer) state->challengeServer->Shutdown(1s);
                            if (state->certManager) state->certManager->Stop();
                            if (e.isRestart) {
                              std::thread([state] {
                                std::this_thread::sleep_for(3s);
                                state->wg.Done();
                              }).detach();
                            } else {
                              state->wg.Done();
                            }
                            return e.Next();
                          },
                          kGracefulShutdownId, kGracefulShutdownPriority});

  core::ServeEvent event;
  event.app = &app;
  event.router = router->get();
  event.server = state->server.get();
  if (state->certManager) event.certManager = state->certManager.get();
  std::string baseURL;
  std::shared_ptr<http::Listener> listener;
  // Bound OnServe handlers run before this last step and may supply their own listener through
  // `e.listener`.
  auto triggered = app.OnServe().TriggerWith(event, [&](core::ServeEvent& e) -> Result<> {
    auto mux = (*router)->BuildMux();
    if (!mux) return Fail(mux.error());
    state->server->SetHandler(std::move(*mux));
    baseURL = BaseURL(config);
    if (auto* supplied = std::any_cast<std::shared_ptr<http::Listener>>(&e.listener); supplied && *supplied) {
      listener = *supplied;
    } else {
      // With no address, the port is named by its service.
      std::string addr = mainAddr.empty() ? (config.HttpsAddr.empty() ? ":http" : ":https") : mainAddr;
      auto l = http::Listener::Listen(addr);
      if (!l) return Fail(l.error());
      listener = std::make_shared<http::Listener>(std::move(*l));
      e.listener = listener;
    }
    if (e.installerFunc) {
      std::thread([&app, fn = e.installerFunc] {
        if (auto r = fn(app); !r) app.Logger().Warn("Failed to initialize installer", {{"error", r.error().message()}});
      }).detach();
    }
    return e.Next();
  });

  // Without a terminate event the count is zero, so Wait returns at once.
  auto finish = [&] {
    state->wg.Wait();
    if (state->certManager) state->certManager->Stop();
    if (listener) listener->Close();
    state->cancelBase();
  };
  if (!triggered) {
    finish();
    return triggered;
  }
  // A bound handler that never calls Next leaves the listener unset.
  if (!listener) {
    finish();
    return Fail("The OnServe listener was not initialized. Did you forget to call the ServeEvent.Next() method?");
  }
  if (config.ShowStartBanner) PrintBanner(baseURL);

  std::thread challengeThread;
  if (state->certManager && !config.HttpAddr.empty()) {
    // Answers the authority's HTTP challenges and sends everything else to
    // HTTPS; its errors are not reported.
    if (auto l = http::Listener::Listen(config.HttpAddr)) {
      http::ServerConfig ccfg;
      ccfg.addr = config.HttpAddr;
      ccfg.threads = 1;
      ccfg.blockingThreads = 1;
      ccfg.baseContext = baseCtx;
      state->challengeServer = std::make_shared<http::Server>(std::move(ccfg));
      state->challengeServer->SetHandler(state->certManager->HTTPHandler());
      challengeThread = std::thread([srv = state->challengeServer, l = std::move(*l)]() mutable {
        (void)srv->Serve(std::move(l));
      });
    }
  }
  // Blocks until the main server stops.
  auto served = state->server->Serve(std::move(*listener));
  finish();
  if (challengeThread.joinable()) {
    // The challenge server is shut down before its thread is joined, since otherwise the join
    // would wait on a server that keeps running.
    state->challengeServer->Shutdown(0ms);
    challengeThread.join();
  }
  return served;
}

}  // namespace tw::apis
