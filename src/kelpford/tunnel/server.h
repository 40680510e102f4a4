// The tunnel's HTTP server: a second server beside the local one, with its
// settings (timeouts, base context, error log) and its handler wrapped by
// markTunnel. It has no address: it serves the streams of tunnel sessions.
#pragma once

#include <functional>
#include <memory>

#include "tw/tools/errors/error.h"
#include "tw/tools/http/server.h"
#include "tw/tools/http/stream.h"

namespace kelpford::tunnel {

class Server {
 public:
  // Takes the local server's settings and handler as they are now (its
  // handler must be set).
  explicit Server(tw::http::Server& local);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one session's streams until accepting fails; what Client::Serve
  // calls. No error after Close.
  tw::Result<> Serve(tw::http::StreamListener& listener);
  // The Serve function for Client.
  std::function<tw::Result<>(tw::http::StreamListener&)> ServeFunc();
  // Closes at once: the session being served and every tunnelled
  // connection; later Serve calls return at once.
  void Close();

 private:
  std::unique_ptr<tw::http::Server> server_;
};

}  // namespace kelpford::tunnel
