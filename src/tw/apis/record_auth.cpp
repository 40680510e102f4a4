/*
 * Registers the auth-collection routes and implements three of them: reporting which sign-in
 * methods a collection allows, refreshing the caller's token, and letting a superuser issue a
 * token for any record. Each handler starts with auth::StartCall, which yields either the
 * collection or the failure to return at once. Refresh does its token work as the final handler of
 * OnRecordAuthRefreshRequest, so handlers bound to that hook run first and may change the event.
 * Refresh and impersonation both answer through RecordAuthResponse with the record and its new
 * token.
 */
#include "tw/apis/record_auth.h"

#include <boost/json.hpp>

#include "tw/apis/middlewares_auth.h"
#include "tw/apis/record_auth_events.h"
#include "tw/apis/record_auth_helpers.h"
#include "tw/apis/record_auth_response.h"
#include "tw/core/tokens.h"
#include "tw/tools/validation/rules.h"

namespace tw::apis {

namespace bj = boost::json;

void BindRecordAuthApi(core::App&, RouterGroup& api) {
  auto& g = api.Group("/collections/{collection}");
  // Each handler applies its collection's own rate limits.
  g.Unbind({"twRateLimit"});
  g.GET("/auth-methods", RecordAuthMethods);
  // Only these two routes get this extra middleware; RecordRequestEmailChange still checks the
  // caller's collection itself.
  g.POST("/auth-refresh", RecordAuthRefresh).Bind(RequireSameCollectionContextAuth());
  g.POST("/auth-with-password", RecordAuthWithPassword);
  g.POST("/request-otp", RecordRequestOTP);
  g.POST("/auth-with-otp", RecordAuthWithOTP);
  g.POST("/request-password-reset", RecordRequestPasswordReset);
  g.POST("/confirm-password-reset", RecordConfirmPasswordReset);
  g.POST("/request-verification", RecordRequestVerification);
  g.POST("/confirm-verification", RecordConfirmVerification);
  g.POST("/request-email-change", RecordRequestEmailChange).Bind(RequireSameCollectionContextAuth());
  g.POST("/confirm-email-change", RecordConfirmEmailChange);
  g.POST("/impersonate/{id}", RecordAuthImpersonate);
}

Result<> RecordAuthMethods(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/auth-methods", {"listAuthMethods"});
  if (!c) return Fail(c.error());
  const auto& a = (*c)->auth;
  bj::array identityFields;
  if (a.passwordAuth.enabled) {
    for (const auto& f : a.passwordAuth.identityFields) identityFields.emplace_back(f);
  }
  // True only when password auth is enabled and `name` is one of its identity fields; with
  // identityFields ["email"], emailPassword is true and usernamePassword is false.
  auto has = [&](std::string_view name) {
    return a.passwordAuth.enabled && std::find(a.passwordAuth.identityFields.begin(),
                                               a.passwordAuth.identityFields.end(), name) !=
                                         a.passwordAuth.identityFields.end();
  };
  // OAuth2 providers join this list once their clients exist.
  bj::object out{
      {"password", bj::object{{"enabled", a.passwordAuth.enabled}, {"identityFields", identityFields}}},
      {"oauth2", bj::object{{"enabled", a.oauth2.enabled}, {"providers", bj::array()}}},
      {"mfa", bj::object{{"enabled", a.mfa.enabled}, {"duration", a.mfa.enabled ? a.mfa.duration : 0}}},
      {"otp", bj::object{{"enabled", a.otp.enabled}, {"duration", a.otp.enabled ? a.otp.duration : 0}}},
      {"authProviders", bj::array()},
      {"usernamePassword", has("username")},
      {"emailPassword", has("email")},
  };
  // The mfa and otp durations are reported as 0 whenever that method is disabled, whatever
  // duration is configured.
  return e.JSON(200, out);
}

Result<> RecordAuthRefresh(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/auth-refresh", {"authRefresh"});
  if (!c) return Fail(c.error());
  // The route needs a signed-in record in e.auth; without one it answers not found rather than
  // unauthorized.
  if (!e.auth) return Fail(RequestEvent::NotFoundError("Missing auth record context."));
  RecordAuthFlowRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = e.auth;
  return OnRecordAuthRefreshRequest(*e.app).Trigger(ev, {[](RecordAuthFlowRequestEvent& fe) -> Result<> {
    RequestEvent& re = *fe.request;
    // The token presented in the Authorization header is handed with the record to
    // RefreshAuthToken; any failure there becomes a 500.
    std::string presented(AuthTokenFromHeader(re.request->header.Get("Authorization")));
    auto token = core::RefreshAuthToken(*fe.record, presented);
    if (!token) return Fail(RequestEvent::InternalServerError("Failed to refresh auth token.", token.error()));
    return RecordAuthResponse(re, fe.record, *token, "");
  }});
}

Result<> RecordAuthImpersonate(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/impersonate/{id}", {});
  if (!c) return Fail(c.error());
  // Checked after the collection is resolved, so an unknown collection fails in StartCall before
  // the superuser test.
  if (!e.HasSuperuserAuth()) return Fail(RequestEvent::ForbiddenError("You are not allowed to perform this request."));
  auto record = e.app->FindRecordById(*c, e.request->PathValue("id"));
  if (!record) return Fail(RequestEvent::NotFoundError("The requested resource wasn't found.", record.error()));

  auto body = auth::ReadBody(e);
  if (!body) return Fail(body.error());
  int64_t duration = 0;
  // The duration is optional: an absent or null value leaves it at 0.
  if (auto* v = body->if_contains("duration"); v && !v->is_null()) {
    bool ok = false;
    if (v->is_int64()) {
      duration = v->get_int64(), ok = true;
    } else if (v->is_uint64()) {
      // Unsigned values are clamped to INT64_MAX so the cast cannot turn a large number negative.
      duration = static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX)), ok = true;
    } else if (v->is_double() && v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double()))) {
      duration = static_cast<int64_t>(v->get_double()), ok = true;
    }
    if (!ok) {
      return Fail(RequestEvent::BadRequestError("An error occurred while loading the submitted data.",
                                                Error("duration must be a whole number of seconds")));
    }
  }
  // Negative values fail validation under "duration"; zero passes through to NewStaticAuthToken.
  if (duration < 0) {
    validation::Errors errs;
    errs.Set("duration", validation::ErrMinGreaterEqualThanRequired(int64_t{0}));
    return Fail(auth::ValidationFailure(std::move(errs)));
  }
  auto token = (*record)->NewStaticAuthToken(std::chrono::seconds(duration));
  if (!token) return Fail(RequestEvent::InternalServerError("Failed to generate static auth token", token.error()));
  return RecordAuthResponse(e, *record, *token, "");
}

}  // namespace tw::apis
