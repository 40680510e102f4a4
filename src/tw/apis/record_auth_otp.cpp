// One-time codes by mail: a request makes a hashed code row and mails the
// code from a background task (unknown addresses get a random id so they
// look like known ones); a sign-in checks the code within the collection's
// duration and at most five attempts per three minutes per record.
#include <boost/json.hpp>

#include "tw/apis/rate_limit.h"
#include "tw/apis/record_auth.h"
#include "tw/apis/record_auth_events.h"
#include "tw/apis/record_auth_helpers.h"
#include "tw/tools/validation/rules.h"
#include "tw/apis/record_auth_response.h"
#include "tw/mails/record_mails.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/datetime.h"

namespace tw::apis {

namespace bj = boost::json;

namespace {

// The collection holding the code rows. Each row is tied to its auth collection by collectionRef
// and to its record by recordRef.
constexpr const char* kOTPs = "_otps";
// Five attempts per 180-second window per record, enforced through the app's rate limiters in
// RecordAuthWithOTP.
constexpr int64_t kMaxAttempts = 5;
constexpr int64_t kAttemptsWindow = 180;  // seconds
// Once ten unexpired codes are found for a record, a new request reuses the newest row instead of
// creating another.
constexpr size_t kMaxActiveOTPs = 9;

bool Expired(const core::Record& otp, int64_t durationSeconds) {
  // A code created at T with a duration of 300 seconds counts as expired once now is later than T
  // + 300 s.
  return otp.GetDateTime("created").Add(std::chrono::seconds(durationSeconds)) < types::DateTime::Now();
}

Error OTPForbidden() {
  return RequestEvent::ForbiddenError("The collection is not configured to allow OTP authentication.");
}

Error InvalidOTP(const Error& cause) { return RequestEvent::BadRequestError("Invalid or expired OTP", cause); }

}  // namespace

Result<> RecordRequestOTP(RequestEvent& e) {
  // Rate limits are applied before the OTP setting is checked, so a collection with OTP disabled
  // still goes through them.
  auto c = auth::StartCall(e, "/api/collections/{collection}/request-otp", {"requestOTP"});
  if (!c) return Fail(c.error());
  if (!(*c)->auth.otp.enabled) return Fail(OTPForbidden());
  auto texts = auth::ReadTexts(e, {"email"});
  if (!texts) return Fail(texts.error());
  const std::string email = (*texts)[0];
  validation::Errors errs;
  auth::CheckText(errs, "email", email, true, 1, 255);
  // The address format is checked only after the required and length checks pass, so the field
  // reports one error at most.
  if (!errs.Has("email")) {
    if (auto f = validation::IsEmail(email)) errs.Set("email", *f);
  }
  if (!errs.empty()) return Fail(auth::ValidationFailure(std::move(errs)));

  core::RecordPtr record;
  if (auto r = e.app->FindAuthRecordByEmail(*c, email); r) {
    record = *r;
  } else if (!r.error().Is(db::ErrNoRows())) {
    return Fail(RequestEvent::InternalServerError(auth::kSomethingWrong, r.error()));
  }

  RecordCreateOTPRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = record;
  // The digits are drawn before the hooks fire. A handler that replaces oe.password changes the
  // code that is hashed and mailed.
  ev.password = security::RandomStringWithAlphabet(static_cast<size_t>((*c)->auth.otp.length), "1234567890");
  return OnRecordRequestOTPRequest(*e.app).Trigger(ev, {[email](RecordCreateOTPRequestEvent& oe) -> Result<> {
    RequestEvent& re = *oe.request;
    core::App& app = *re.app;
    const auto& col = oe.collection;
    // For an unknown address, the handler answers 200 with a random 15-character id, then returns
    // an error that names the address.
    if (!oe.record) {
      std::string fake = security::RandomStringWithAlphabet(15, "abcdefghijklmnopqrstuvwxyz0123456789");
      if (auto r = re.JSON(200, bj::object{{"otpId", fake}}); !r) return r;
      return Fail(fmt::format("missing or invalid {} OTP auth record with email {}", col->name, email));
    }

    core::RecordPtr otp;
    // In dev mode the active codes are not counted, so every request creates a new row.
    if (!app.IsDev()) {
      auto previous = app.FindRecordsByFilter(kOTPs, "collectionRef = {:c} && recordRef = {:r}", "-created", 0, 0,
                                              {bj::object{{"c", col->id}, {"r", oe.record->id}}});
      if (!previous) {
        return Fail(RequestEvent::InternalServerError("Failed to fetch previous record OTPs.", previous.error()));
      }
      size_t active = 0;
      for (const auto& p : *previous) {
        // Expired rows do not count toward the limit. Rows come newest first, so front() is the
        // latest one issued.
        if (Expired(*p, col->auth.otp.duration)) continue;
        if (++active > kMaxActiveOTPs) {
          app.Logger().Warn("Too many OTP requests - reusing the last issued",
                            {{"email", email}, {"recordId", oe.record->id}, {"collectionId", col->id}});
          otp = previous->front();
          break;
        }
      }
    }

    if (!otp) {
      auto otps = app.FindCachedCollectionByNameOrId(kOTPs);
      if (!otps) return Fail(RequestEvent::InternalServerError("Failed to create OTP.", otps.error()));
      otp = core::Record::New(*otps);
      otp->Set("collectionRef", col->id);
      otp->Set("recordRef", oe.record->id);
      Result<> saved = Ok();
      // The code is hashed on the blocking runner together with the save. saved holds the outcome
      // of Save.
      auth::Blocking(re, [&] {
        otp->SetPassword(oe.password);
        saved = app.Save(*otp);
      });
      if (!saved) return Fail(RequestEvent::BadRequestError("Failed to create OTP.", saved.error()));

      core::App* appPtr = &app;
      // The task gets clones and a raw App pointer because the request may be over when it runs.
      // RunInBackground makes termination wait for it.
      auto target = oe.record->Clone();
      auto row = otp->Clone();
      std::string code = oe.password;
      auth::RunInBackground(app, [appPtr, target, row, code] {
        auto r = mails::SendRecordOTP(*appPtr, target, row->id, code);
        if (r) return;
        appPtr->Logger().Error("Failed to send OTP email", {{"error", r.error().message()}, {"otpId", row->id}});
        // A code whose mail failed is deleted, so it can no longer be used to sign in.
        if (auto d = appPtr->Delete(*row); !d) {
          appPtr->Logger().Warn("Failed to delete the OTP of a failed mail", {{"error", d.error().message()}});
        }
      });
    }
    std::string id = otp->id;
    // A reused row is answered with its id and no new mail is sent. Either way, the answer waits
    // for any surrounding transaction to commit.
    return auth::AnswerAfterCommit(re, [&re, id] { return re.JSON(200, bj::object{{"otpId", id}}); });
  }});
}

Result<> RecordAuthWithOTP(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/auth-with-otp", {"authWithOTP", "auth"});
  if (!c) return Fail(c.error());
  if (!(*c)->auth.otp.enabled) return Fail(OTPForbidden());
  auto texts = auth::ReadTexts(e, {"otpId", "password"});
  if (!texts) return Fail(texts.error());
  const std::string& otpId = (*texts)[0];
  const std::string& code = (*texts)[1];
  validation::Errors errs;
  auth::CheckText(errs, "otpId", otpId, true, 1, 255);
  auth::CheckText(errs, "password", code, true, 1, 71);
  if (!errs.empty()) return Fail(auth::ValidationFailure(std::move(errs)));
  e.Set("infoContext", std::string("otp"));

  core::App& app = *e.app;
  auto otp = app.FindRecordById(kOTPs, otpId);
  if (!otp) return Fail(InvalidOTP(otp.error()));
  // A code from another auth collection gets the same 400 as a wrong or expired one.
  if ((*otp)->GetString("collectionRef") != (*c)->id) return Fail(InvalidOTP(Error("the OTP is for a different collection")));
  if (Expired(**otp, (*c)->auth.otp.duration)) return Fail(InvalidOTP(Error("the OTP is expired")));
  auto record = app.FindRecordById(*c, (*otp)->GetString("recordRef"));
  if (!record) return Fail(InvalidOTP(Errorf("missing auth record: {}", record.error())));

  // Attempts are counted per record whatever the rate-limit settings say.
  const std::string attemptsKey = "@tw_otp_" + (*record)->id;
  // When AppRateLimiters yields nothing, attempts go uncounted.
  if (auto limiters = AppRateLimiters(app)) {
    auto limiter = limiters->GetOrCreate(attemptsKey, kMaxAttempts, kAttemptsWindow);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Allow runs before the comparison, so correct and wrong codes alike pass through the limiter.
    if (limiter && !limiter->Allow(attemptsKey, now)) {
      return Fail(RequestEvent::TooManyRequestsError("Too many attempts, please try again later with a new OTP."));
    }
  }
  if (!auth::CheckPassword(e, **otp, code)) return Fail(InvalidOTP(Error("incorrect password")));

  RecordAuthWithOTPRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = *record;
  ev.otp = *otp;
  return OnRecordAuthWithOTPRequest(app).Trigger(ev, {[](RecordAuthWithOTPRequestEvent& oe) -> Result<> {
    RequestEvent& re = *oe.request;
    core::App& a = *re.app;
    // The code is deleted before the token is made. A failed delete is only logged, and sign-in
    // continues.
    if (auto r = a.Delete(*oe.otp); !r) {
      a.Logger().Error("Failed to delete used OTP", {{"error", r.error().message()}, {"otpId", oe.otp->id}});
    }
    auto& rec = oe.record;
    // The record is marked verified only when the code was mailed to the record's current address.
    if (!rec->Verified() && !oe.otp->GetString("sentTo").empty() && oe.otp->GetString("sentTo") == rec->Email()) {
      rec->SetVerified(true);
      Result<> saved = Ok();
      // The address is now proven; a password set before it was may have
      // been anyone's, so it is replaced (unless MFA relies on it).
      auth::Blocking(re, [&] {
        if (!oe.collection->auth.mfa.enabled) rec->SetRandomPassword();
        saved = a.Save(*rec);
      });
      if (!saved) {
        a.Logger().Error("Failed to update record verified state after successful OTP validation",
                         {{"error", saved.error().message()}, {"recordId", rec->id}});
      }
    }
    // A failed save of the verified state is only logged, and sign-in still proceeds with a new
    // token.
    auto token = rec->NewAuthToken();
    if (!token) return Fail(RequestEvent::InternalServerError("Failed to create auth token.", token.error()));
    return RecordAuthResponse(re, rec, *token, "otp");
  }});
}

}  // namespace tw::apis
