/*
 * Runs device tasks on detached threads under one cancellable context and lets Stop wait for all
 * of them. Go counts each task in running_ under mu_, and the thread drops the count when its
 * function returns or throws, waking Stop at zero. StartTunnel builds a tunnel client that feeds
 * streams into the tunnel server and runs it as one such task.
 */
#include "kelpford/device/relay_link.h"

#include <thread>

#include <fmt/format.h>

#include "kelpford/tunnel/client.h"
#include "tw/tools/console/console.h"

namespace kelpford::device {

// ctx_ starts as the background context only to be replaced by a cancellable one, whose cancel
// function Stop calls.
RelayLink::RelayLink(tw::http::Server& local) : ctx_(tw::Context::Background()) {
  auto [ctx, cancel] = tw::context::WithCancel(tw::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  server_ = std::make_unique<tunnel::Server>(local);
}

RelayLink::~RelayLink() { Stop(); }

void RelayLink::Go(std::function<void(const tw::Context&)> fn) {
  {
    std::lock_guard lk(mu_);
    // The task is counted before its thread starts, so a Stop that begins at once still waits for
    // it.
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn(ctx_);
    } catch (const std::exception& e) {
      tw::logger::Default().Error("device task failed", {{"error", std::string(e.what())}});
    }
    std::lock_guard lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
}

void RelayLink::StartTunnel(std::string relayURL, std::string token, std::function<void(bool)> onState) {
  auto client = std::make_shared<tunnel::Client>();
  client->RelayURL = std::move(relayURL);
  client->Token = std::move(token);
  client->Serve = server_->ServeFunc();
  client->Logger = WarningsOnly();
  client->OnState = std::move(onState);
  Go([client](const tw::Context& ctx) { client->Run(ctx); });
}

void RelayLink::Stop() {
  // Cancelling first lets tasks see the context end. Closing the server then ends sessions that
  // block on it, and only then does Stop wait for the count to reach zero.
  cancel_();
  server_->Close();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return running_ == 0; });
}

std::function<void(bool)> OnlineLines(std::string appURL) {
  return [appURL = std::move(appURL)](bool up) {
    std::FILE* out = tw::console::Out();
    if (up) {
      tw::console::Write(out, tw::console::Color::Green,
                         appURL.empty() ? std::string("  Online.\n") : fmt::format("  Online: {}\n", appURL));
    } else {
      tw::console::Write(out, tw::console::Color::Yellow, "  Offline: lost the connection to kelpford, reconnecting...\n");
    }
    std::fflush(out);
  };
}

namespace {

class WarningsOnlyHandler final : public tw::logger::Handler {
 public:
  explicit WarningsOnlyHandler(tw::logger::HandlerPtr next) : next_(std::move(next)) {}
  bool Enabled(tw::logger::Level l) const override {
    return int(l) >= int(tw::logger::Level::Warn) && next_->Enabled(l);
  }
  void Handle(tw::logger::Log log) override {
    if (Enabled(log.level)) next_->Handle(std::move(log));
  }

 private:
  tw::logger::HandlerPtr next_;
};

}  // namespace

tw::logger::Logger WarningsOnly() {
  return tw::logger::Logger(std::make_shared<WarningsOnlyHandler>(tw::logger::Default().handler()));
}

}  // namespace kelpford::device
