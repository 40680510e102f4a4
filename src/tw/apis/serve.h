// Serve: what the `serve` command runs. Brings the schema up to date,
// builds the router, gives the serve event's handlers their chance to add
// routes, middlewares or a listener of their own, then serves HTTP until the
// terminate event shuts the server down gracefully.
#pragma once

#include <string>
#include <vector>

#include "tw/core/app.h"

namespace tw::apis {

struct ServeConfig {
  bool ShowStartBanner = false;
  std::string HttpAddr;
  std::string HttpsAddr;  // empty: no TLS
  std::vector<std::string> CertificateDomains;
  std::vector<std::string> AllowedOrigins;  // empty: ["*"]
};

// The environment variable naming the ACME directory certificates are
// ordered from (default: the public Let's Encrypt directory).
inline constexpr const char* kAcmeDirectoryEnv = "TW_ACME_DIRECTORY_URL";

inline constexpr const char* kGracefulShutdownId = "twGracefulShutdown";
inline constexpr int kGracefulShutdownPriority = -9999;

// Blocks while the server runs; no error after a graceful shutdown.
// A serve-event handler may put a std::shared_ptr<http::Listener> in the
// event's `listener` to be served instead of the configured address.
Result<> Serve(core::App& app, ServeConfig config);

// The URL the server is reached at, as the start banner prints it.
std::string BaseURL(const ServeConfig& config);

}  // namespace tw::apis
