/*
 * Builds a second HTTP server that copies the local server's timeouts, size limits, thread counts,
 * base context and error log, and serves the local server's handler wrapped by markTunnel. It is
 * bound to no address: it serves only the stream listeners passed to Serve.
 */
#include "kelpford/tunnel/server.h"

#include "kelpford/tunnel/mark.h"

namespace kelpford::tunnel {

Server::Server(tw::http::Server& local) {
  const tw::http::ServerConfig& from = local.Config();
  tw::http::ServerConfig cfg;
  cfg.readTimeout = from.readTimeout;
  cfg.readHeaderTimeout = from.readHeaderTimeout;
  cfg.writeTimeout = from.writeTimeout;
  cfg.baseContext = from.baseContext;
  cfg.errorLog = from.errorLog;
  cfg.maxBodyBytes = from.maxBodyBytes;
  cfg.maxHeaderBytes = from.maxHeaderBytes;
  cfg.stackBytes = from.stackBytes;
  cfg.threads = from.threads;
  cfg.blockingThreads = from.blockingThreads;
  server_ = std::make_unique<tw::http::Server>(std::move(cfg));
  // The handler is read once here, so a handler set on the local server later does not reach
  // tunnelled requests.
  server_->SetHandler(markTunnel(local.GetHandler()));
}

Server::~Server() { Close(); }

tw::Result<> Server::Serve(tw::http::StreamListener& listener) { return server_->ServeStreams(listener); }

std::function<tw::Result<>(tw::http::StreamListener&)> Server::ServeFunc() {
  // The lambda captures this, so the returned function must not be called after the Server is
  // destroyed.
  return [this](tw::http::StreamListener& l) { return Serve(l); };
}

// A zero grace period drops open connections at once; the destructor relies on this too.
void Server::Close() { server_->Shutdown(std::chrono::milliseconds(0)); }

}  // namespace kelpford::tunnel
