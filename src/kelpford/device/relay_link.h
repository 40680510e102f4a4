// What the device runs beside the server while it serves: the device
// context and the tasks counted under it, and the tunnel's HTTP server. The
// runtime creates it once the serve chain has set the local server's
// handler, starts the tunnel (and the other relay tasks) on it, and stops it
// on termination: cancel, close the tunnel server, wait for every task.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kelpford/tunnel/server.h"
#include "tw/tools/context/context.h"
#include "tw/tools/http/server.h"
#include "tw/tools/logger/logger.h"

namespace kelpford::device {

class RelayLink {
 public:
  // The tunnel server takes `local`'s settings and handler as they are now.
  explicit RelayLink(tw::http::Server& local);
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  const tw::Context& Context() const { return ctx_; }
  tunnel::Server& TunnelServer() { return *server_; }

  // Runs `fn` on its own thread as a device task; Stop waits for it.
  void Go(std::function<void(const tw::Context&)> fn);

  // Starts the tunnel loop for the relay and token: streams go to the
  // tunnel server, the loop's own lines to the default logger (warnings and
  // errors only), and the session's state to `onState`.
  void StartTunnel(std::string relayURL, std::string token, std::function<void(bool)> onState);

  // Cancels the device context, closes the tunnel server (its session and
  // connections) and waits until every task has ended. Idempotent.
  void Stop();

 private:
  tw::Context ctx_;
  tw::context::CancelFunc cancel_;
  std::unique_ptr<tunnel::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// The tunnel's state callback of the runtime: "  Online: <app URL>" (or
// "  Online." without one) when the session is up, "  Offline: lost the
// connection to kelpford, reconnecting..." when it ended, on standard output.
std::function<void(bool)> OnlineLines(std::string appURL);

// The default logger, letting only warnings and errors through.
tw::logger::Logger WarningsOnly();

}  // namespace kelpford::device
