// Realtime subscriptions over server-sent events: the stream route, the
// subscription route, and the broadcasting of record changes to the
// subscribed clients (realtime_broadcast.cpp).
#pragma once

#include "tw/apis/request_event.h"

namespace tw::apis {

// GET and POST /api/realtime; also binds the record and collection
// handlers that broadcast changes and keep the clients' auth current.
void BindRealtimeApi(core::App& app, RouterGroup& api);

// GET /api/realtime: registers a client, sends "TW_CONNECT" and hands the
// connection to a writer that feeds the client's messages until the
// stream ends.
Result<> RealtimeConnect(RequestEvent& e);
// POST /api/realtime: replaces the subscriptions of a client.
Result<> RealtimeSetSubscriptions(RequestEvent& e);

// Binds the broadcasting handlers (idempotent: fixed handler ids).
void BindRealtimeBroadcasts(core::App& app);

}  // namespace tw::apis
