/*
 * Finishes every sign-in once a token exists. The record must pass the superuser IP allow-list and
 * the collection's auth rule. The OnRecordAuthRequest hook then runs, and its closing step does
 * the multi-factor round, the owner view of the record, the new-origin alert and the JSON answer.
 * Multi-factor state lives in "_mfas" rows. The first method creates a row and answers 401 with
 * its id. A later call brings that id with a different method, and the row is then consumed. Known
 * client origins live in "_authOrigins" rows, at most five per record.
 */
#include "tw/apis/record_auth_response.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "tw/apis/ip_list.h"
#include "tw/apis/record_auth_events.h"
#include "tw/apis/record_auth_helpers.h"
#include "tw/apis/record_helpers.h"
#include "tw/mails/record_mails.h"
#include "tw/tools/router/bind.h"
#include "tw/tools/security/hash.h"
#include "tw/tools/types/datetime.h"

namespace tw::apis {

namespace bj = boost::json;

namespace {

constexpr const char* kMFAs = "_mfas";
constexpr const char* kAuthOrigins = "_authOrigins";
constexpr auto kAlertWait = std::chrono::seconds(15);

// The row lapses once created plus the duration is before now. For example, a row created at
// 12:00:00 with a duration of 300 expires after 12:05:00.
bool Expired(const core::Record& row, int64_t durationSeconds) {
  auto created = row.GetDateTime("created");
  return created.Add(std::chrono::seconds(durationSeconds)) < types::DateTime::Now();
}

// The multi-factor step: "" when the sign-in may complete; otherwise the
// id of a new pending session, or an error answer.
Result<std::string> CheckMFA(RequestEvent& e, const core::RecordPtr& record, const std::string& method) {
  const auto& c = record->Collection();
  const auto& mfa = c->auth.mfa;
  // With multi-factor off, or for methods passed as empty (refresh, impersonation), the sign-in
  // completes at once.
  if (!mfa.enabled || method.empty()) return std::string();
  auto info = e.RequestInfo();
  if (!info) return Fail(RequestEvent::BadRequestError("Failed to authenticate.", info.error()));
  // An empty rule applies multi-factor to every record. A rule that evaluates to false exempts
  // this record, and an evaluation error fails the sign-in.
  if (!mfa.rule.empty()) {
    auto applies = e.app->CanAccessRecord(*record, &*info, mfa.rule);
    if (!applies) {
      return Fail(RequestEvent::BadRequestError("Failed to authenticate.",
                                                Errorf("MFA rule failure: {}", applies.error())));
    }
    if (!*applies) return std::string();
  }

  // The query string wins. The body is read only when the query has no mfaId.
  std::string mfaId(router::FirstValue(router::ParseQuery(e.request->rawQuery), "mfaId"));
  if (mfaId.empty()) {
    bj::object body;
    if (auto r = e.BindBody(body); !r) return Fail(RequestEvent::BadRequestError("Failed to read MFA Id", r.error()));
    mfaId = auth::BodyText(body, "mfaId").value_or("");
  }

  // No mfaId means this is the first factor. The new row's id goes back to the caller, who must
  // present it with another method.
  if (mfaId.empty()) {
    auto mfas = e.app->FindCachedCollectionByNameOrId(kMFAs);
    if (!mfas) return Fail(RequestEvent::InternalServerError("Failed to create MFA record", mfas.error()));
    auto row = core::Record::New(*mfas);
    row->Set("collectionRef", c->id);
    row->Set("recordRef", record->id);
    row->Set("method", method);
    if (auto r = e.app->Save(*row); !r) {
      return Fail(RequestEvent::InternalServerError("Failed to create MFA record", r.error()));
    }
    return row->id;
  }

  // Second factor: an unknown id, an expired row, another record's row or a reused method all
  // refuse the sign-in.
  auto row = e.app->FindRecordById(kMFAs, mfaId);
  if (!row) return Fail(RequestEvent::BadRequestError("Invalid or expired MFA session.", row.error()));
  if (Expired(**row, mfa.duration)) {
    if (auto r = e.app->Delete(**row); !r) {
      e.app->Logger().Warn("Failed to delete expired MFA record", {{"error", r.error().message()}, {"mfaId", mfaId}});
    }
    return Fail(RequestEvent::BadRequestError("Invalid or expired MFA session."));
  }
  if ((*row)->GetString("recordRef") != record->id || (*row)->GetString("collectionRef") != c->id) {
    return Fail(RequestEvent::BadRequestError("Invalid MFA session."));
  }
  // The stored method is the first factor's. The same method again would count as one factor
  // twice.
  if ((*row)->GetString("method") == method) {
    return Fail(RequestEvent::BadRequestError("A different authentication method is required."));
  }
  // The row is consumed so it cannot complete a second sign-in. A failed delete is only logged and
  // the sign-in still completes.
  if (auto r = e.app->Delete(**row); !r) {
    e.app->Logger().Warn("Failed to delete expired MFA record", {{"error", r.error().message()}, {"mfaId", mfaId}});
  }
  return std::string();
}

// The record as its owner sees it: enrich hooks and expansion run with the
// record itself as the requester; the e-mail is always included.
void PrepareRecord(RequestEvent& e, const core::RecordPtr& record) {
  // e.auth is swapped for the duration of enrichment and restored even when enrichment fails. An
  // enrichment error is logged and does not stop the answer.
  auto saved = e.auth;
  e.auth = record;
  if (auto r = EnrichRecord(e, record); !r) {
    e.app->Logger().Error("[recordAuthResponse] Failed to expand relations", {{"error", r.error().message()}});
  }
  e.auth = saved;
  // Set after enrichment, so the serialized record below includes the e-mail whatever its
  // visibility setting.
  record->IgnoreEmailVisibility(true);
}

}  // namespace

namespace auth {

Result<> CheckAuthOrigin(RequestEvent& e, const core::RecordPtr& record) {
  core::App& app = *e.app;
  const auto& c = record->Collection();
  std::string ip = e.RealIP();
  std::string ua(e.request->header.Get("User-Agent"));
  // Long user agents are cut to 200 characters plus "...", which bounds both the fingerprint input
  // and the alert text.
  if (ua.size() > 200) ua = ua.substr(0, 200) + "...";
  // IP and user agent are joined without a separator before hashing, so a change in either gives a
  // new fingerprint.
  const std::string fingerprint = security::MD5(ip + ua);
  const std::string info = fmt::format("{} - {} {}", types::DateTime::Now().String(), ip, ua);

  // Sorted newest first. The pruning below relies on this to keep the most recent origins.
  auto origins = app.FindRecordsByFilter(kAuthOrigins, "collectionRef = {:c} && recordRef = {:r}", "-created", 0, 0,
                                         {bj::object{{"c", c->id}, {"r", record->id}}});
  if (!origins) return Fail(origins.error());
  core::RecordPtr row;
  for (const auto& o : *origins) {
    if (o->GetString("fingerprint") == fingerprint) {
      row = o;
      break;
    }
  }
  const bool isNew = !row;
  if (isNew) {
    auto col = app.FindCachedCollectionByNameOrId(kAuthOrigins);
    if (!col) return Fail(col.error());
    row = core::Record::New(*col);
    row->Set("collectionRef", c->id);
    row->Set("recordRef", record->id);
    row->Set("fingerprint", fingerprint);
  }

  // The alert goes out only for an unseen fingerprint, only when the record had origins before (a
  // first sign-in sends none), and only when it has an e-mail.
  if (!origins->empty() && isNew && !record->Email().empty()) {
    auto result = std::make_shared<BackgroundResult>();
    core::App* appPtr = &app;
    auto target = record->Clone();
    // The mail is sent on a background task with a clone of the record. The call waits up to
    // kAlertWait, and a timeout or a send error fails this check.
    RunInBackground(app, [appPtr, target, info, result] {
      result->Set(mails::SendRecordAuthAlert(*appPtr, target, info));
    });
    auto r = result->Wait(e, kAlertWait);
    if (!r) return Fail("auth alert mail send wait timeout reached");
    if (!*r) return Fail(r->error());
  }

  // Four older origins are kept next to the new row, for five in all. For example, with 6 existing
  // rows, indices 4 and 5 are deleted. Failed deletes are only logged.
  if (isNew && origins->size() > 4) {
    for (size_t i = 4; i < origins->size(); ++i) {
      if (auto r = app.Delete(*(*origins)[i]); !r) {
        app.Logger().Warn("Failed to delete old AuthOrigin record",
                          {{"error", r.error().message()}, {"authOriginId", (*origins)[i]->id}});
      }
    }
  }
  // Saves the new row, or saves again the matching one found above.
  return app.Save(*row);
}

}  // namespace auth

Result<> RecordAuthResponse(RequestEvent& e, const core::RecordPtr& record, const std::string& token,
                            const std::string& method, bj::value meta) {
  core::App& app = *e.app;
  const auto& c = record->Collection();
  if (record->IsSuperuser()) {
    const auto ips = app.Settings().Snapshot().superuserIPs;
    // An empty allow-list lets superusers in from any address.
    if (!ips.empty() && !IPInList(e.RealIP(), ips)) {
      return Fail(RequestEvent::ForbiddenError("You are not allowed to perform this request.",
                                               Error("superuser IP is not whitelisted")));
    }
  }
  {
    auto info = e.RequestInfo();
    // A request info that cannot be read is treated like a failed rule and gets the same 403.
    Result<bool> ok = info ? app.CanAccessRecord(*record, &*info, c->auth.authRule) : Result<bool>(Fail(info.error()));
    if (!ok || !*ok) {
      return Fail(RequestEvent::ForbiddenError("The request doesn't satisfy the collection requirements to authenticate."));
    }
  }

  RecordAuthRequestEvent ev;
  ev.request = &e;
  ev.collection = c;
  ev.record = record;
  ev.token = token;
  ev.meta = std::move(meta);
  ev.authMethod = method;
  return OnRecordAuthRequest(app).Trigger(ev, {[](RecordAuthRequestEvent& ae) -> Result<> {
    RequestEvent& re = *ae.request;
    // A hook handler that already wrote a response leaves nothing for this step to do.
    if (re.Written()) return Ok();
    auto mfaId = CheckMFA(re, ae.record, ae.authMethod);
    if (!mfaId) return Fail(mfaId.error());
    if (!mfaId->empty()) {
      // The 401 carrying the mfaId is written first. An error is still returned so the sign-in
      // does not count as complete.
      if (auto r = re.JSON(401, bj::object{{"mfaId", *mfaId}}); !r) return r;
      return Fail("mfa required");
    }
    PrepareRecord(re, ae.record);
    // A failed origin check or alert is only logged and never blocks the token answer.
    if (!ae.authMethod.empty() && ae.collection->auth.authAlert.enabled) {
      if (auto r = auth::CheckAuthOrigin(re, ae.record); !r) {
        re.app->Logger().Error("[recordAuthResponse] Failed to send login alert", {{"error", r.error().message()}});
      }
    }
    // The token goes through boost::json so any quotes or control characters in it are escaped.
    std::string out = "{\"token\":" + bj::serialize(bj::string(ae.token)) + ",\"record\":";
    ae.record->AppendPublicJSON(out);
    // Meta is left out when it is null, an empty object or an empty string.
    const bool emptyMeta = ae.meta.is_null() || (ae.meta.is_object() && ae.meta.get_object().empty()) ||
                           (ae.meta.is_string() && ae.meta.get_string().empty());
    if (!emptyMeta) out += ",\"meta\":" + bj::serialize(ae.meta);
    out += "}";
    // The body is copied into the closure, so the deferred answer does not depend on this frame.
    return auth::AnswerAfterCommit(re, [&re, out] { return re.JSONText(200, out); });
  }});
}

}  // namespace tw::apis
