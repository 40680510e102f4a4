/*
 * Serves the realtime API over server-sent events. RealtimeConnect registers a new client with the
 * app's subscriptions broker, sends it TW_CONNECT through the message-send hook and hands the
 * connection to a RealtimeFeed. The feed pulls the client's queued messages and writes them as SSE
 * until the stream ends, then unregisters the client. RealtimeSetSubscriptions validates a body
 * naming a client id, checks that the caller's IP and auth match what that client stored, and
 * replaces its subscriptions. Both routes do their work as the final step of a hook, so handlers
 * on the connect, subscribe and message hooks can change or stop it.
 */
#include "tw/apis/realtime.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "tw/apis/middlewares.h"
#include "tw/apis/realtime_events.h"
#include "tw/tools/http/feed.h"
#include "tw/tools/router/response_writer.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/rules.h"

namespace tw::apis {

namespace {

namespace json = boost::json;
using subscriptions::ClientPtr;
using subscriptions::Message;

// The client stores its opening request's IP under this key and its auth record under kAuthKey,
// and the subscription route compares both.
constexpr const char* kClientIPKey = "twRealtimeClientIP";
constexpr const char* kAuthKey = "auth";

// Where the message hook's final step writes once the stream has been
// handed over: the bytes the connection sends next.
class BufferWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int) override {}
  Result<> Write(std::string_view data) override {
    // When no target is set, outside a Pull, a write fails instead of going nowhere.
    if (!out_) return Fail("realtime: the stream has ended");
    out_->append(data);
    return Ok();
  }
  Result<> Flush() override { return Ok(); }
  void Target(std::string* out) { out_ = out; }

 private:
  http::Header header_;
  std::string* out_ = nullptr;
};

// Writes `m` through the message hook: handlers may change it, the final
// step writes it in SSE form to the event's response and flushes.
Result<> SendThroughHook(const hook::Hook<RealtimeMessageEvent>& h, RequestEvent& e, const ClientPtr& client,
                         Message& m) {
  RealtimeMessageEvent ev;
  ev.request = &e;
  ev.client = client;
  ev.message = &m;
  // This final step runs only when the hook's handlers pass the event on. It writes the SSE form
  // of the message, which handlers may have changed.
  return h.Trigger(ev, {[](RealtimeMessageEvent& me) -> Result<> {
    std::string sse;
    me.message->WriteSSE(sse, me.client->Id());
    if (auto r = me.request->response->Write(sse); !r) return r;
    return me.request->response->Flush();
  }});
}

// The rest of a stream after its handler: the client's queued messages,
// each through the message hook, written by the connection's own loop.
// It keeps a copy of the opening request (without its body) for the
// events of the message hook.
class RealtimeFeed final : public http::Feed {
 public:
  RealtimeFeed(RequestEvent& e, ClientPtr client)
      : app_(*e.app),
        hook_(OnRealtimeMessageSend(*e.app)),
        client_(std::move(client)),
        request_(*e.request),
        writer_(buffer_) {
    // The copy keeps the request's other fields for hook handlers, but not its body or its waiter.
    request_.body = nullptr;
    request_.waiter = nullptr;
    event_.app = e.app;
    event_.auth = e.auth;
    event_.SetAll(e.GetAll());
    // event_ writes through writer_ into buffer_, so a hook's final step ends up in the string
    // that the current Pull targets.
    event_.Attach(writer_, request_);
  }

  void Attach(Notify notify) override {
    client_->SetWakeup([notify = std::move(notify)](bool discarded) {
      // A discarded client is signalled as Drop, and any other wakeup as Ready to pull.
      notify(discarded ? Signal::Drop : Signal::Ready);
    });
  }

  State Pull(std::string& out) override {
    auto messages = client_->Take();
    // A missing message list means the client's channel is closed. The flag selects the log line
    // in Closed.
    if (!messages) {
      closedChannel_ = true;
      return State::Drop;
    }
    // Without message handlers the hook is skipped: the same SSE bytes.
    if (hook_.Length() == 0) {
      for (const auto& m : *messages) m.WriteSSE(out, client_->Id());
      return State::Open;
    }
    // Each message's hook output is appended straight into out. The target is cleared on both
    // exits.
    buffer_.Target(&out);
    for (auto& m : *messages) {
      if (auto r = SendThroughHook(hook_, event_, client_, m); !r) {
        app_.Logger().Debug("Realtime connection closed (failed to deliver message)",
                            {{"clientId", client_->Id()}, {"error", r.error().message()}});
        buffer_.Target(nullptr);
        // failed_ keeps Closed from logging a second reason.
        failed_ = true;
        return State::Drop;
      }
    }
    buffer_.Target(nullptr);
    return State::Open;
  }

  void Closed(EndReason reason) override {
    if (!failed_) {
      // A drop counts as a closed channel when the client was discarded. Any other end is logged
      // as a cancelled request.
      const bool channel = closedChannel_ || (reason == EndReason::Dropped && client_->IsDiscarded());
      app_.Logger().Debug(channel ? "Realtime connection closed (closed channel)"
                                  : "Realtime connection closed (cancelled request)",
                          {{"clientId", client_->Id()}});
    }
    // Every end of the stream, failed or not, removes the client from the broker.
    SubscriptionsBroker(app_).Unregister(client_->Id());
  }

 private:
  core::App& app_;
  const hook::Hook<RealtimeMessageEvent>& hook_;
  ClientPtr client_;
  http::Request request_;
  // buffer_ is declared before writer_, and both before event_, because the constructor builds
  // writer_ on buffer_ and attaches event_ to writer_. Reordering these members would use them
  // before they are constructed.
  BufferWriter buffer_;
  router::ResponseWriter writer_;
  RequestEvent event_;
  bool closedChannel_ = false;
  bool failed_ = false;
};

// Two records match only with the same record id in the same collection. A null record or
// collection on either side never matches.
bool SameAuth(const std::shared_ptr<core::Record>& a, const std::shared_ptr<core::Record>& b) {
  if (!a || !b) return false;
  const auto& ca = a->Collection();
  const auto& cb = b->Collection();
  return a->id == b->id && ca && cb && ca->id == cb->id;
}

// The error is a 400 with the default message, carrying the parse or validation error as its
// cause.
Error InvalidBody(std::any cause = {}) { return router::Event::BadRequestError({}, std::move(cause)); }

}  // namespace

void BindRealtimeApi(core::App& app, RouterGroup& api) {
  auto& g = api.Group("/realtime");
  // The long-lived stream is kept out of the request log when it ends successfully.
  g.GET("", RealtimeConnect).Bind(SkipSuccessActivityLog());
  g.POST("", RealtimeSetSubscriptions);
  BindRealtimeBroadcasts(app);
}

Result<> RealtimeConnect(RequestEvent& e) {
  core::App& app = *e.app;
  auto& h = e.response->Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-store");
  // This header tells proxies that honour it not to buffer the stream, so each event reaches the
  // client as it is written.
  h.Set("X-Accel-Buffering", "no");

  auto client = std::make_shared<subscriptions::Client>();
  // The IP is stored now so a later subscription request can be tied to the same IP.
  client->Set(kClientIPKey, e.RealIP());

  RealtimeConnectRequestEvent ev;
  ev.request = &e;
  ev.client = client;
  return OnRealtimeConnectRequest(app).Trigger(ev, {[](RealtimeConnectRequestEvent& ce) -> Result<> {
    RequestEvent& re = *ce.request;
    core::App& app = *re.app;
    auto& broker = SubscriptionsBroker(app);
    const std::string id = ce.client->Id();
    // The client is registered before TW_CONNECT is sent, and unregistered on each failure path
    // below.
    broker.Register(ce.client);
    app.Logger().Debug("Realtime connection established", {{"clientId", id}});

    Message connect{"TW_CONNECT", json::serialize(json::object{{"clientId", id}})};
    if (auto r = SendThroughHook(OnRealtimeMessageSend(app), re, ce.client, connect); !r) {
      app.Logger().Debug("Realtime connection closed (failed to deliver TW_CONNECT)",
                         {{"clientId", id}, {"error", r.error().message()}});
      broker.Unregister(id);
      // A failed TW_CONNECT ends the request without an error response, and the client is already
      // gone from the broker.
      return Ok();
    }
    auto feed = std::make_shared<RealtimeFeed>(re, ce.client);
    // The idle and max timeouts come from the connect event, where hook handlers may have changed
    // them.
    if (auto r = re.response->HandOver(feed, {ce.idleTimeout, ce.maxTimeout}); !r) {
      broker.Unregister(id);
      return Fail(router::Event::InternalServerError("Failed to initialize SSE connection.", r.error()));
    }
    return Ok();
  }});
}

Result<> RealtimeSetSubscriptions(RequestEvent& e) {
  json::object body;
  if (auto r = e.BindBody(body); !r) return Fail(InvalidBody(r.error()));

  validation::Errors errs;
  std::string clientId;
  if (auto* v = body.if_contains("clientId"); v && v->is_string()) {
    clientId = std::string(v->get_string());
  } else if (v && !v->is_null()) {
    return Fail(InvalidBody(Error("clientId must be a string")));
  }
  if (clientId.empty()) {
    errs.Set("clientId", validation::ErrRequired());
  } else if (auto f = validation::Length(clientId.size(), 1, 255)) {
    errs.Set("clientId", *f);
  }
  std::vector<std::string> subs;
  // An absent or null list leaves subs empty, and that clears all of the client's subscriptions.
  if (auto* v = body.if_contains("subscriptions"); v && !v->is_null()) {
    if (!v->is_array()) return Fail(InvalidBody(Error("subscriptions must be a list of strings")));
    const auto& list = v->get_array();
    // More than 1000 entries gives one error on the field, and the items are not checked.
    // Otherwise each item over 2500 chars is reported under its index, e.g. "3".
    if (auto f = validation::Length(list.size(), 0, 1000)) {
      errs.Set("subscriptions", *f);
    } else {
      validation::Errors items;
      for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string()) return Fail(InvalidBody(Error("subscriptions must be a list of strings")));
        std::string s(list[i].get_string());
        if (auto f = validation::Length(s.size(), 0, 2500)) items.Set(std::to_string(i), *f);
        subs.push_back(std::move(s));
      }
      if (!items.empty()) errs.Set("subscriptions", items);
    }
  }
  if (!errs.empty()) return Fail(InvalidBody(validation::ToError(std::move(errs))));

  core::App& app = *e.app;
  auto client = SubscriptionsBroker(app).ClientById(clientId);
  if (!client) return Fail(router::Event::NotFoundError("Missing or invalid client id.", client.error()));
  std::any storedIP = (*client)->Get(kClientIPKey);
  // A client is bound to an IP only when its stored IP is not empty.
  if (auto* ip = std::any_cast<std::string>(&storedIP); ip && !ip->empty() && *ip != e.RealIP()) {
    return Fail(router::Event::BadRequestError(
        "Invalid realtime client.", Error("the subscription request IP doesn't match with the realtime client IP")));
  }
  std::any storedAuth = (*client)->Get(kAuthKey);
  // A client holding an auth record accepts only requests that carry the same record. A client
  // without one accepts any caller.
  if (auto* auth = std::any_cast<std::shared_ptr<core::Record>>(&storedAuth); auth && *auth) {
    if (!e.auth || !SameAuth(*auth, e.auth)) {
      return Fail(router::Event::ForbiddenError("The current and the previous request authorization don't match."));
    }
  }

  RealtimeSubscribeRequestEvent ev;
  ev.request = &e;
  ev.client = *client;
  ev.subscriptions = std::move(subs);
  return OnRealtimeSubscribeRequest(app).Trigger(ev, {[](RealtimeSubscribeRequestEvent& se) -> Result<> {
    RequestEvent& re = *se.request;
    if (re.auth) {
      // The record is stored, or removed for a guest, so the next subscription request is checked
      // against this caller.
      se.client->Set(kAuthKey, std::shared_ptr<core::Record>(re.auth));
    } else {
      se.client->Unset(kAuthKey);
    }
    // Unsubscribing first makes the new list replace the old one instead of adding to it.
    se.client->Unsubscribe();
    se.client->Subscribe(se.subscriptions);
    std::string list;
    for (const auto& s : se.subscriptions) {
      if (!list.empty()) list += ",";
      list += s;
    }
    re.app->Logger().Debug("Realtime subscriptions updated", {{"clientId", se.client->Id()}, {"subscriptions", list}});
    return re.NoContent(204);
  }});
}

}  // namespace tw::apis
