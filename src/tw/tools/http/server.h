// Server: the HTTP/1.1 server. One event loop per core, each on its own
// thread; accepted connections are handed out round-robin. Idle keep-alive
// connections wait without a stack; each request's handler runs on a
// pooled coroutine stack and may wait (Waiter) without holding the thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tw/tools/context/context.h"
#include "tw/tools/errors/error.h"
#include "tw/tools/http/listener.h"
#include "tw/tools/http/response.h"
#include "tw/tools/http/stream.h"
#include "tw/tools/http/tls.h"

namespace tw::http {

struct ServerConfig {
  // The address the server was set up for ("host:port"); Serve itself
  // serves whatever listener it is given.
  std::string addr;
  // The whole request, header and body, must arrive within this time (the
  // body is read by the handler; a read past it fails and closes).
  std::chrono::milliseconds readTimeout = std::chrono::minutes(5);
  // The request header must arrive within this time (an idle keep-alive
  // connection is closed after it too).
  std::chrono::milliseconds readHeaderTimeout = std::chrono::minutes(1);
  // Each write of the response must finish within this time.
  std::chrono::milliseconds writeTimeout = std::chrono::minutes(5);
  unsigned threads = 0;                       // event loops; 0: one per core
  unsigned blockingThreads = 4;               // the RunBlocking pool
  // Larger bodies get 413 before the handler runs (declared length) or fail
  // when read (chunked); 0: no limit here, the router limits per route.
  size_t maxBodyBytes = 0;
  size_t maxHeaderBytes = size_t(1) << 20;    // larger headers get 431
  size_t stackBytes = size_t(128) << 10;      // per handler coroutine
  // Every request's context derives from this one.
  Context baseContext = Context::Background();
  // Set: Serve speaks TLS on the listener (TLS 1.2 or later), each
  // handshake's certificate coming from the config's source.
  std::shared_ptr<TlsConfig> tls;
  // Receives what the server has to report (failed accepts, handler crashes).
  std::function<void(std::string_view)> errorLog;
};

class Server {
 public:
  explicit Server(ServerConfig config = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings and handler may be changed until Serve is called.
  ServerConfig& Config();
  void SetHandler(Handler h);
  const Handler& GetHandler() const;

  // Serves the listener until Shutdown; returns no error after a shutdown.
  // A server serves once.
  Result<> Serve(Listener listener);

  // Serves the streams the listener accepts, each as one connection, until
  // accepting fails (that error is returned) or the server shuts down (no
  // error; the listener is closed then). May be called again with another
  // listener, also while a TCP listener is served; the event loops run
  // from the first call until Shutdown.
  Result<> ServeStreams(StreamListener& listener);

  // Stops accepting, closes idle connections, lets active requests finish
  // for up to `limit`, then closes every connection, cancels the requests'
  // context and waits for Serve's threads. Safe from any thread; a later
  // Serve or ServeStreams returns at once.
  void Shutdown(std::chrono::milliseconds limit);

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace tw::http
