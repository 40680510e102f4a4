// RequestEvent: the application's request event, what every API handler and
// middleware receives: the router's event plus the application and the
// signed-in record.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "tw/core/app.h"
#include "tw/core/request_info.h"
#include "tw/tools/router/event.h"
#include "tw/tools/router/router.h"

namespace tw::apis {

struct RequestEvent : router::Event {
  core::App* app = nullptr;
  std::shared_ptr<core::Record> auth;  // none for guests

  // Whether `auth` belongs to the "_superusers" collection.
  bool HasSuperuserAuth() const;
  // The client's IP: from the trusted proxy headers of the settings when
  // one carries an address, else the direct peer's.
  std::string RealIP() const;

  // The request snapshot that access rules read, built once (the body bound
  // into it) and then refreshed: `auth` from the event, `context` from the
  // store key "infoContext" ("default" when unset).
  Result<core::RequestInfo> RequestInfo();

 private:
  std::mutex infoMu_;
  std::optional<core::RequestInfo> info_;
};

using Router = router::Router<RequestEvent>;
using RouterGroup = router::RouterGroup<RequestEvent>;
using Handler = hook::Handler<RequestEvent>;

}  // namespace tw::apis
