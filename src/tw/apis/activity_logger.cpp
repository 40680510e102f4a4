// The activity logger and the superuser IP allow-list.
#include <chrono>

#include "tw/apis/ip_list.h"
#include "tw/apis/middlewares.h"
#include "tw/core/collection.h"
#include "tw/core/log_request.h"
#include "tw/core/record.h"
#include "tw/core/settings.h"

namespace tw::apis {

namespace {

// Turns the value stored under the log-meta key into JSON: a JSON value, a JSON object or a string
// is accepted, while a missing entry or any other stored type gives no metadata.
std::optional<boost::json::value> MetaValue(const std::any* v) {
  if (!v) return std::nullopt;
  if (auto* j = std::any_cast<boost::json::value>(v)) return *j;
  if (auto* o = std::any_cast<boost::json::object>(v)) return boost::json::value(*o);
  if (auto* s = std::any_cast<std::string>(v)) return boost::json::value(*s);
  return std::nullopt;
}

// Builds one request log entry from the event and hands it to core::LogRequest; `err` is null when
// the handler chain succeeded.
void LogRequestOf(RequestEvent& e, const Error* err) {
  // Single fields of the live settings are read without its lock.
  const core::LogsConfig& logs = e.app->Settings().logs;
  // A maxDays of zero turns request logging off, so nothing is collected at all.
  if (logs.maxDays == 0) return;
  core::RequestLogInfo info;
  info.method = e.request->method;
  info.uri = e.request->target;
  info.status = e.Status();
  // The start time that ActivityLogger stored before the chain ran; it stays unset when the entry
  // is absent or holds another type.
  if (const std::any* v = e.Get(kExecStartKey)) {
    if (auto* t = std::any_cast<std::chrono::system_clock::time_point>(v)) info.start = *t;
  }
  info.meta = MetaValue(e.Get(kLogMetaKey));
  if (err) {
    core::RequestLogError le;
    // The status the client gets: the error handler answers after the
    // chain, so nothing is written yet for a failed request.
    router::ApiError api = router::ToApiError(*err);
    le.status = api.status;
    // An error that carries an ApiError logs that error's message, plus its raw text as details
    // when there is any; any other error logs only its own message.
    if (auto found = router::FindApiError(*err)) {
      le.message = found->message;
      if (auto raw = found->RawText(); !raw.empty()) le.details = boost::json::value(raw);
    } else {
      le.message = err->message();
    }
    info.error = std::move(le);
  }
  info.referer = e.request->header.Get("Referer");
  info.userAgent = e.request->header.Get("User-Agent");
  if (e.auth) {
    if (e.auth->Collection()) info.authCollection = e.auth->Collection()->name;
    info.authId = e.auth->id;
  }
  // Client addresses are recorded only when the logs settings allow it.
  if (logs.logIP) {
    info.userIP = e.RealIP();
    info.remoteIP = e.RemoteIP();
  }
  // Set by SkipSuccessActivityLog on routes that want their successful requests left out.
  if (const std::any* v = e.Get(kSkipSuccessActivityLogKey)) {
    if (auto* b = std::any_cast<bool>(v)) info.skipSuccessLog = *b;
  }
  core::LogRequest(*e.app, info);
}

}  // namespace

// Stamps the start time, runs the rest of the chain, then logs the outcome. The chain's result is
// returned unchanged, so logging does not alter what the caller gets.
Handler ActivityLogger() {
  return {[](RequestEvent& e) -> Result<> {
            e.Set(kExecStartKey, std::chrono::system_clock::now());
            auto r = e.Next();
            // Nothing is logged when no app is attached to the event.
            if (e.app) LogRequestOf(e, r ? nullptr : &r.error());
            return r;
          },
          kActivityLoggerId, kActivityLoggerPriority};
}

Handler SkipSuccessActivityLog() {
  return {[](RequestEvent& e) -> Result<> {
            e.Set(kSkipSuccessActivityLogKey, true);
            return e.Next();
          },
          kSkipSuccessActivityLogId, 0};
}

// Applies only to requests with superuser auth. An empty allow-list lets every IP through;
// otherwise the real client IP must be in the list, or the request gets a 403 before the handler
// runs.
Handler SuperuserIPsWhitelist() {
  return {[](RequestEvent& e) -> Result<> {
            if (e.app && e.HasSuperuserAuth()) {
              auto ips = e.app->Settings().Snapshot().superuserIPs;
              if (!ips.empty() && !IPInList(e.RealIP(), ips)) {
                return Fail(RequestEvent::ForbiddenError("You are not allowed to perform this request.",
                                                         std::string("superuser IP is not whitelisted")));
              }
            }
            return e.Next();
          },
          kSuperuserIPsWhitelistId, kSuperuserIPsWhitelistPriority};
}

}  // namespace tw::apis
