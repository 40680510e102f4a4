// The account routes driven by mailed links: verification, password reset
// and e-mail change. Requests answer alike for known and unknown addresses
// and send their mail from a background task (the e-mail change waits for
// its mail); repeated verification and reset mails are throttled for two
// minutes per record.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/apis/record_auth.h"
#include "tw/apis/record_auth_events.h"
#include "tw/apis/record_auth_helpers.h"
#include "tw/tools/validation/rules.h"
#include "tw/core/field_password.h"
#include "tw/core/tokens.h"
#include "tw/mails/record_mails.h"
#include "tw/tools/security/jwt.h"

namespace tw::apis {

namespace bj = boost::json;

namespace {

// One 120-second window, used for both the verification and the password reset throttles.
constexpr auto kThrottle = std::chrono::seconds(120);

// The key joins the collection id and record id with no separator; the distinct prefixes keep a
// record's verification and reset windows apart.
std::string VerificationKey(const core::Record& r) {
  return "@limitVerificationEmail_" + r.Collection()->id + r.id;
}
std::string ResetKey(const core::Record& r) { return "@limitPasswordResetEmail_" + r.Collection()->id + r.id; }

Error SuperusersVerified() { return RequestEvent::BadRequestError("All superusers are verified by default."); }
Error SuperusersChangeDirectly() {
  return RequestEvent::BadRequestError("All superusers can change their emails directly.");
}

// The e-mail of a request body, checked (required, 1-255, an address).
Result<std::string> RequestedEmail(RequestEvent& e, std::string_view key) {
  // ReadTexts returns values in the order of the keys given, so index 0 is `key`.
  auto texts = auth::ReadTexts(e, {key});
  if (!texts) return Fail(texts.error());
  std::string email = (*texts)[0];
  validation::Errors errs;
  auth::CheckText(errs, std::string(key), email, true, 1, 255);
  if (!errs.Has(key)) {
    // The address format is tested only when the length check passed, so the field carries at most
    // one error.
    if (auto f = validation::IsEmail(email)) errs.Set(std::string(key), *f);
  }
  if (!errs.empty()) return Fail(auth::ValidationFailure(std::move(errs)));
  return email;
}

// An absent or non-string claim gives an empty string, which callers treat as a missing claim.
std::string ClaimText(const bj::object& claims, std::string_view key) {
  auto* v = claims.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// A token of `type` for a record of `c`: the claims read without the
// signature first, then the full check; field errors under "token".
struct CheckedToken {
  core::RecordPtr record;
  bj::object claims;
};
// Checks run in order: the token must be non-empty; its claims are parsed without the signature
// only so a required claim can be tested early; FindAuthRecordByToken then does the full check for
// `type`; last, the record must belong to `c`. A token that fails to parse leaves the claims
// empty, so a required claim then fails with `claimCode`. The returned claims come from the
// unverified parse but are returned only once the token has passed the full check.
Result<CheckedToken> CheckToken(RequestEvent& e, const core::CollectionPtr& c, const std::string& token,
                                const char* type, const char* requiredClaim, const char* claimCode,
                                const char* claimMessage) {
  validation::Errors errs;
  auth::CheckText(errs, "token", token, true, 0, 0);
  if (!errs.empty()) return Fail(auth::ValidationFailure(std::move(errs)));
  CheckedToken out;
  auto claims = security::ParseUnverifiedJWT(token);
  if (claims) out.claims = *claims;
  if (requiredClaim && ClaimText(out.claims, requiredClaim).empty()) {
    return Fail(auth::FieldFailure("token", claimCode, claimMessage));
  }
  auto record = e.app->FindAuthRecordByToken(token, {type});
  if (!record) return Fail(auth::FieldFailure("token", "validation_invalid_token", "Invalid or expired token."));
  if ((*record)->Collection()->id != c->id) {
    return Fail(auth::FieldFailure("token", "validation_token_collection_mismatch",
                                   "The provided token is for different auth collection."));
  }
  out.record = *record;
  return out;
}

// The record is cloned before the task starts, so later changes to the caller's record do not
// reach the mail. A failed send is logged with the record id and skips `onSuccess`, which
// therefore runs only after a successful send, on the background task.
void SendInBackground(core::App& app, const core::RecordPtr& record, Result<> (*send)(core::App&, const core::RecordPtr&),
                      const char* failure, std::function<void()> onSuccess = {}) {
  core::App* appPtr = &app;
  auto target = record->Clone();
  auth::RunInBackground(app, [appPtr, target, send, failure, onSuccess = std::move(onSuccess)] {
    auto r = send(*appPtr, target);
    if (!r) {
      appPtr->Logger().Warn(failure, {{"error", r.error().message()}, {"recordId", target->id}});
      return;
    }
    if (onSuccess) onSuccess();
  });
}

// Every route in this file ends here, so its 204 goes through auth::AnswerAfterCommit rather than
// being written directly.
Result<> NoContentAfterCommit(RequestEvent& e) {
  return auth::AnswerAfterCommit(e, [&e] { return e.NoContent(204); });
}

}  // namespace

// ---------------------------------------------------------------- verification

Result<> RecordRequestVerification(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/request-verification", {"requestVerification"});
  if (!c) return Fail(c.error());
  // The superusers collection is refused before the body is read.
  if ((*c)->name == core::kSuperusersCollectionName) return Fail(SuperusersVerified());
  auto email = RequestedEmail(e, "email");
  if (!email) return Fail(email.error());

  auto record = e.app->FindAuthRecordByEmail(*c, *email);
  // Any lookup error, not only a missing row, takes this path: the 204 is written first and the
  // returned failure then carries the reason.
  if (!record) {
    if (auto r = e.NoContent(204); !r) return r;
    return Fail(Errorf("failed to fetch {} record with email {}: {}", (*c)->name, *email, record.error()));
  }
  // The throttle is consulted only for unverified records; a verified one goes on to the handler,
  // which answers 204 without mail.
  if (!(*record)->Verified() && auth::ThrottleActive(*e.app, VerificationKey(**record))) {
    if (auto r = e.NoContent(204); !r) return r;
    return Fail("try again later - you've already requested a verification email");
  }

  RecordAuthFlowRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = *record;
  return OnRecordRequestVerificationRequest(*e.app).Trigger(ev, {[](RecordAuthFlowRequestEvent& fe) -> Result<> {
    RequestEvent& re = *fe.request;
    // Already verified by the time the hook runs: 204 with no mail and no throttle set.
    if (fe.record->Verified()) return re.NoContent(204);
    SendInBackground(*re.app, fe.record, &mails::SendRecordVerification, "Failed to send verification email");
    // The window starts as soon as the mail is queued, whatever the send's outcome; the password
    // reset sets it only after a successful send.
    auth::SetThrottle(*re.app, VerificationKey(*fe.record), kThrottle);
    return NoContentAfterCommit(re);
  }});
}

Result<> RecordConfirmVerification(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/confirm-verification", {"confirmVerification"});
  if (!c) return Fail(c.error());
  if ((*c)->name == core::kSuperusersCollectionName) return Fail(SuperusersVerified());
  auto texts = auth::ReadTexts(e, {"token"});
  if (!texts) return Fail(texts.error());
  auto checked = CheckToken(e, *c, (*texts)[0], core::kTokenTypeVerification, core::kTokenClaimEmail,
                            "validation_invalid_token_claims", "Missing email token claim.");
  if (!checked) return Fail(checked.error());
  // The email claim must equal the record's current address, so a token issued for an address the
  // record no longer has is refused.
  if (ClaimText(checked->claims, core::kTokenClaimEmail) != checked->record->Email()) {
    return Fail(auth::FieldFailure("token", "validation_token_email_mismatch",
                                   "The record email doesn't match with the requested token claims."));
  }

  RecordAuthFlowRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = checked->record;
  return OnRecordConfirmVerificationRequest(*e.app).Trigger(ev, {[](RecordAuthFlowRequestEvent& fe) -> Result<> {
    RequestEvent& re = *fe.request;
    auto& rec = fe.record;
    // A second confirmation of a verified record saves nothing but still clears the throttle and
    // answers 204.
    if (!rec->Verified()) {
      rec->SetVerified(true);
      Result<> saved = Ok();
      auth::Blocking(re, [&] {
        // With password auth disabled, a random password is set in the same save as the verified
        // flag.
        if (!fe.collection->auth.passwordAuth.enabled) rec->SetRandomPassword();
        saved = re.app->Save(*rec);
      });
      if (!saved) {
        return Fail(RequestEvent::BadRequestError("An error occurred while saving the verified state.", saved.error()));
      }
    }
    // Clearing the window lets a new verification mail be requested at once.
    auth::ClearThrottle(*re.app, VerificationKey(*rec));
    return NoContentAfterCommit(re);
  }});
}

// ---------------------------------------------------------------- password reset

Result<> RecordRequestPasswordReset(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/request-password-reset", {"requestPasswordReset"});
  if (!c) return Fail(c.error());
  if (!(*c)->auth.passwordAuth.enabled) {
    return Fail(RequestEvent::BadRequestError("The collection is not configured to allow password authentication."));
  }
  auto email = RequestedEmail(e, "email");
  if (!email) return Fail(email.error());

  auto record = e.app->FindAuthRecordByEmail(*c, *email);
  if (!record) {
    if (auto r = e.NoContent(204); !r) return r;
    return Fail(Errorf("failed to fetch {} record with email {}: {}", (*c)->name, *email, record.error()));
  }
  // Unlike verification, the reset throttle applies whether or not the record is verified.
  if (auth::ThrottleActive(*e.app, ResetKey(**record))) {
    if (auto r = e.NoContent(204); !r) return r;
    return Fail("try again later - you've already requested a password reset email");
  }

  RecordAuthFlowRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = *record;
  return OnRecordRequestPasswordResetRequest(*e.app).Trigger(ev, {[](RecordAuthFlowRequestEvent& fe) -> Result<> {
    RequestEvent& re = *fe.request;
    core::App* app = re.app;
    std::string key = ResetKey(*fe.record);
    SendInBackground(*app, fe.record, &mails::SendRecordPasswordReset, "Failed to send password reset email",
                     [app, key] { auth::SetThrottle(*app, key, kThrottle); });
    return NoContentAfterCommit(re);
  }});
}

Result<> RecordConfirmPasswordReset(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/confirm-password-reset", {"confirmPasswordReset"});
  if (!c) return Fail(c.error());
  auto texts = auth::ReadTexts(e, {"token", "password", "passwordConfirm"});
  if (!texts) return Fail(texts.error());
  const std::string& password = (*texts)[1];
  const std::string& confirm = (*texts)[2];

  validation::Errors errs;
  // The minimum comes from the password field when its min is positive, otherwise 1; with min 8,
  // "abc" fails here, and 255 is the maximum either way.
  size_t min = 1;
  if (auto f = (*c)->fields.GetByName("password")) {
    if (auto* pf = dynamic_cast<const core::PasswordField*>(f.get()); pf && pf->min > 0) {
      min = static_cast<size_t>(pf->min);
    }
  }
  auth::CheckText(errs, "password", password, true, min, 255);
  // The confirmation is only required here; the mismatch test runs only when it passed, so the
  // field gets one error.
  auth::CheckText(errs, "passwordConfirm", confirm, true, 0, 0);
  if (!errs.Has("passwordConfirm") && confirm != password) {
    errs.Set("passwordConfirm", validation::FieldError{"validation_values_mismatch", "Values don't match.", {}});
  }
  auto checked = CheckToken(e, *c, (*texts)[0], core::kTokenTypePasswordReset, nullptr, nullptr, nullptr);
  // A token failure that is an API error with "token" data is copied into `errs`, so token and
  // password errors come back in one answer; any other failure is returned as is.
  if (!checked) {
    // Token errors join the field errors in one answer.
    if (auto api = router::FindApiError(checked.error())) {
      for (const auto& [k, v] : api->data) {
        if (k == "token") errs.Set("token", validation::FieldError{std::string(v.at("code").as_string()),
                                                                   std::string(v.at("message").as_string()),
                                                                   {}});
      }
    }
    if (!errs.Has("token")) return Fail(checked.error());
  }
  // When the token check failed, `errs` now holds its error, so this return keeps checked->record
  // from being read on failure.
  if (!errs.empty()) return Fail(auth::ValidationFailure(std::move(errs)));

  RecordAuthFlowRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = checked->record;
  // The email claim may be empty, since this token type requires no claim; an empty claim never
  // marks the record verified.
  std::string tokenEmail = ClaimText(checked->claims, core::kTokenClaimEmail);
  return OnRecordConfirmPasswordResetRequest(*e.app).Trigger(
      ev, {[password, tokenEmail](RecordAuthFlowRequestEvent& fe) -> Result<> {
        RequestEvent& re = *fe.request;
        auto& rec = fe.record;
        Result<> saved = Ok();
        auth::Blocking(re, [&] {
          // Runs inside auth::Blocking with `saved` captured by reference; the result is read only
          // after the call returns.
          rec->SetPassword(password);
          // The mail reached the address, so it is proven.
          if (!rec->Verified() && !tokenEmail.empty() && tokenEmail == rec->Email()) rec->SetVerified(true);
          saved = re.app->Save(*rec);
        });
        if (!saved) return Fail(RequestEvent::BadRequestError("Failed to set new password.", saved.error()));
        // A successful reset clears the window so another reset mail can be requested at once.
        auth::ClearThrottle(*re.app, ResetKey(*rec));
        return NoContentAfterCommit(re);
      }});
}

// ---------------------------------------------------------------- e-mail change

Result<> RecordRequestEmailChange(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/request-email-change", {"requestEmailChange"});
  if (!c) return Fail(c.error());
  // The caller must be signed in as a record of this same collection; otherwise the answer is
  // unauthorized.
  if (!e.auth || e.auth->Collection()->id != (*c)->id) {
    return Fail(RequestEvent::UnauthorizedError("The request requires valid auth record."));
  }
  if ((*c)->name == core::kSuperusersCollectionName) return Fail(SuperusersChangeDirectly());
  auto texts = auth::ReadTexts(e, {"newEmail"});
  if (!texts) return Fail(texts.error());
  const std::string& newEmail = (*texts)[0];
  validation::Errors errs;
  auth::CheckText(errs, "newEmail", newEmail, true, 1, 255);
  if (!errs.Has("newEmail")) {
    // Only the first applicable error is set: a bad format, then the caller's current address,
    // then an address another record already holds. A lookup error other than no rows also counts
    // as taken.
    if (auto f = validation::IsEmail(newEmail)) {
      errs.Set("newEmail", *f);
    } else if (auto n = validation::NotIn(newEmail, {std::string_view(e.auth->Email())})) {
      errs.Set("newEmail", *n);
    } else if (auto other = e.app->FindAuthRecordByEmail(*c, newEmail); other || !other.error().Is(db::ErrNoRows())) {
      errs.Set("newEmail", validation::FieldError{"validation_invalid_new_email", "Invalid new email address.", {}});
    }
  }
  if (!errs.empty()) return Fail(auth::ValidationFailure(std::move(errs)));

  RecordEmailChangeRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = e.auth;
  ev.newEmail = newEmail;
  return OnRecordRequestEmailChangeRequest(*e.app).Trigger(ev, {[](RecordEmailChangeRequestEvent& ce) -> Result<> {
    RequestEvent& re = *ce.request;
    Result<> sent = Ok();
    // Unlike the other requests, this mail is sent before answering, and a failed send becomes a
    // 400.
    auth::Blocking(re, [&] { sent = mails::SendRecordChangeEmail(*re.app, ce.record, ce.newEmail); });
    if (!sent) return Fail(RequestEvent::BadRequestError("Failed to request email change.", sent.error()));
    return NoContentAfterCommit(re);
  }});
}

Result<> RecordConfirmEmailChange(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/confirm-email-change", {"confirmEmailChange"});
  if (!c) return Fail(c.error());
  if ((*c)->name == core::kSuperusersCollectionName) return Fail(SuperusersChangeDirectly());
  auto texts = auth::ReadTexts(e, {"token", "password"});
  if (!texts) return Fail(texts.error());
  const std::string& password = (*texts)[1];
  validation::Errors errs;
  // The password is checked for 1 to 100 characters before the token is examined.
  auth::CheckText(errs, "password", password, true, 1, 100);
  if (!errs.empty()) return Fail(auth::ValidationFailure(std::move(errs)));

  auto checked = CheckToken(e, *c, (*texts)[0], core::kTokenTypeEmailChange, core::kTokenClaimNewEmail,
                            "validation_invalid_token_payload", "Invalid token payload - newEmail must be set.");
  if (!checked) return Fail(checked.error());
  const std::string newEmail = ClaimText(checked->claims, core::kTokenClaimNewEmail);
  // The new address is checked again here, since another record may have taken it after the
  // request.
  if (auto other = e.app->FindAuthRecordByEmail(*c, newEmail); other || !other.error().Is(db::ErrNoRows())) {
    return Fail(auth::FieldFailure("token", "validation_invalid_token_email", "The new email address is invalid."));
  }
  // The password must belong to the record named by the token, not to whoever is signed in.
  if (!auth::CheckPassword(e, *checked->record, password)) {
    return Fail(auth::FieldFailure("password", "validation_invalid_password", "Missing or invalid auth record password."));
  }

  RecordEmailChangeRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = checked->record;
  ev.newEmail = newEmail;
  return OnRecordConfirmEmailChangeRequest(*e.app).Trigger(ev, {[](RecordEmailChangeRequestEvent& ce) -> Result<> {
    RequestEvent& re = *ce.request;
    // The new address is stored with the verified flag set, in one save.
    ce.record->SetEmail(ce.newEmail);
    ce.record->SetVerified(true);
    if (auto r = re.app->Save(*ce.record); !r) {
      return Fail(RequestEvent::BadRequestError("Failed to confirm email change.", r.error()));
    }
    return NoContentAfterCommit(re);
  }});
}

}  // namespace tw::apis
