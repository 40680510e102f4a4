/*
 * Keeps the realtime hooks and the client broker in one bundle per application, created on first
 * use and reached through the four accessors below.
 */
#include "tw/apis/realtime_events.h"

#include <any>

namespace tw::apis {

namespace {

constexpr const char* kStoreKey = "__twRealtime__";

struct Realtime {
  hook::Hook<RealtimeConnectRequestEvent> connect;
  hook::Hook<RealtimeMessageEvent> message;
  hook::Hook<RealtimeSubscribeRequestEvent> subscribe;
  subscriptions::Broker broker;
};

// The first call stores a shared pointer to a new bundle under kStoreKey; later calls get the same
// one, so every accessor works on the same hooks and broker.
Realtime& Of(core::App& app) {
  auto v = app.Store().GetOrSet(kStoreKey, [] { return std::any(std::make_shared<Realtime>()); });
  return *std::any_cast<std::shared_ptr<Realtime>>(v);
}

}  // namespace

hook::Hook<RealtimeConnectRequestEvent>& OnRealtimeConnectRequest(core::App& app) { return Of(app).connect; }
hook::Hook<RealtimeMessageEvent>& OnRealtimeMessageSend(core::App& app) { return Of(app).message; }
hook::Hook<RealtimeSubscribeRequestEvent>& OnRealtimeSubscribeRequest(core::App& app) { return Of(app).subscribe; }
subscriptions::Broker& SubscriptionsBroker(core::App& app) { return Of(app).broker; }

}  // namespace tw::apis
