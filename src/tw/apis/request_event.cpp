/*
 * Implements the application request event: the superuser test, the client IP as seen through the
 * trusted proxy headers, and the cached request snapshot that rules read, guarded by a mutex.
 */
#include "tw/apis/request_event.h"

#include <algorithm>
#include <vector>

#include "tw/core/record.h"
#include "tw/core/settings.h"
#include "tw/tools/router/bind.h"

namespace tw::apis {

bool RequestEvent::HasSuperuserAuth() const {
  // Guests and records without a collection are never superusers.
  return auth && auth->Collection() && auth->Collection()->name == core::kSuperusersCollectionName;
}

namespace {

// Only spaces and tabs are trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RequestEvent::RealIP() const {
  if (app) {
    auto proxy = app->Settings().Snapshot().trustedProxy;
    for (const auto& name : proxy.headers) {
      // Only the last header of each name is read.
      std::string_view value = request->header.GetLast(name);
      if (value.empty()) continue;
      std::vector<std::string_view> parts;
      while (true) {
        auto comma = value.find(',');
        parts.push_back(Trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
      if (!proxy.useLeftmostIP) std::reverse(parts.begin(), parts.end());
      for (auto p : parts) {
        // The first valid address is returned, with the headers tried in their settings order.
        if (router::IsIP(p)) return router::ExpandIP(p);
      }
    }
  }
  return RemoteIP();
}

Result<core::RequestInfo> RequestEvent::RequestInfo() {
  std::lock_guard lk(infoMu_);
  std::string context = "default";
  if (const std::any* v = Get("infoContext")) {
    if (auto* s = std::any_cast<std::string>(v); s && !s->empty()) context = *s;
  }
  // A cached snapshot is returned without binding the body again.
  if (info_) {
    info_->auth = auth;
    info_->context = std::move(context);
    return *info_;
  }
  core::RequestInfo info;
  info.context = std::move(context);
  info.method = request->method;
  // try_emplace keeps the first value of a repeated query key.
  for (auto& [k, v] : router::ParseQuery(request->rawQuery)) info.query.try_emplace(k, v);
  for (const auto& [k, v] : request->header.Fields()) info.headers.try_emplace(router::Snakecase(k), v);
  info.auth = auth;
  if (auto r = BindBody(info.body); !r) return Fail(r.error());
  // Caching happens only after the body is bound, so a failed bind is tried again on the next
  // call.
  info_ = info;
  return info;
}

}  // namespace tw::apis
