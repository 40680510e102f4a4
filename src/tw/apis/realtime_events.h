// The realtime hooks and the application's broker. The hooks belong to the
// application and are kept in its store (their events carry the web
// layer's RequestEvent), as is the one broker of connected clients.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tw/apis/request_event.h"
#include "tw/tools/hook/hook.h"
#include "tw/tools/subscriptions/broker.h"

namespace tw::apis {

// A stream is being opened. Handlers may change the timeouts before the
// final step registers the client and sends the connect message.
struct RealtimeConnectRequestEvent : hook::Event {
  RequestEvent* request = nullptr;
  subscriptions::ClientPtr client;
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  std::chrono::milliseconds maxTimeout = std::chrono::minutes(30);
};

// A message is about to be written to a client's stream; handlers may
// change it. The final step writes it in SSE form.
struct RealtimeMessageEvent : hook::Event {
  RequestEvent* request = nullptr;
  subscriptions::ClientPtr client;
  subscriptions::Message* message = nullptr;
};

// A client's subscriptions are about to be replaced by `subscriptions`.
struct RealtimeSubscribeRequestEvent : hook::Event {
  RequestEvent* request = nullptr;
  subscriptions::ClientPtr client;
  std::vector<std::string> subscriptions;
};

hook::Hook<RealtimeConnectRequestEvent>& OnRealtimeConnectRequest(core::App& app);
hook::Hook<RealtimeMessageEvent>& OnRealtimeMessageSend(core::App& app);
hook::Hook<RealtimeSubscribeRequestEvent>& OnRealtimeSubscribeRequest(core::App& app);

// The application's broker of connected realtime clients.
subscriptions::Broker& SubscriptionsBroker(core::App& app);

}  // namespace tw::apis
