// Password sign-in: the identity is looked up in the collection's identity
// fields ("email" first, and only when the identity is an address); an
// unknown identity spends a password check too, so that it answers like a
// wrong password in status, message and time.
#include <boost/json.hpp>

#include "tw/apis/record_auth.h"
#include "tw/apis/record_auth_events.h"
#include "tw/apis/record_auth_helpers.h"
#include "tw/tools/validation/rules.h"
#include "tw/apis/record_auth_response.h"

namespace tw::apis {

Result<> RecordAuthWithPassword(RequestEvent& e) {
  auto c = auth::StartCall(e, "/api/collections/{collection}/auth-with-password", {"authWithPassword", "auth"});
  if (!c) return Fail(c.error());
  const auto& pa = (*c)->auth.passwordAuth;
  if (!pa.enabled) {
    return Fail(RequestEvent::ForbiddenError("The collection is not configured to allow password authentication."));
  }
  auto texts = auth::ReadTexts(e, {"identity", "password", "identityField"});
  if (!texts) return Fail(texts.error());
  const std::string& identity = (*texts)[0];
  const std::string& password = (*texts)[1];
  const std::string& identityField = (*texts)[2];

  validation::Errors errs;
  auth::CheckText(errs, "identity", identity, true, 1, 255);
  auth::CheckText(errs, "password", password, true, 1, 255);
  auth::CheckText(errs, "identityField", identityField, false, 1, 255);
  if (!errs.Has("identityField")) {
    if (auto f = validation::In(identityField, pa.identityFields)) errs.Set("identityField", *f);
  }
  if (!errs.empty()) return Fail(auth::ValidationFailure(std::move(errs)));
  e.Set("infoContext", std::string("password"));

  std::vector<std::string> fields;
  if (!identityField.empty()) {
    fields.push_back(identityField);
  } else {
    fields = pa.identityFields;
    if (fields.size() > 1) {
      auto it = std::find(fields.begin(), fields.end(), "email");
      if (it != fields.end()) std::rotate(fields.begin(), it, it + 1);
    }
  }
  // found stays null and lastErr stays empty when every field is skipped. A later success clears
  // an earlier field's error.
  core::RecordPtr found;
  std::optional<Error> lastErr;
  for (const auto& f : fields) {
    if (f == "email" && identityField.empty() && validation::IsEmail(identity)) continue;
    auto r = auth::FindRecordByIdentity(*e.app, *c, f, identity);
    if (r) {
      found = *r;
      lastErr.reset();
      break;
    }
    // Only the error of the last field tried is kept. A "no rows" error means a miss, not a
    // failure.
    lastErr = r.error();
  }
  // A lookup that fails for any reason other than a miss answers 500. A miss continues with a null
  // record so the hook still runs.
  if (lastErr && !lastErr->Is(db::ErrNoRows())) {
    return Fail(RequestEvent::InternalServerError(auth::kSomethingWrong, *lastErr));
  }

  RecordAuthWithPasswordRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = found;
  ev.identity = identity;
  ev.identityField = identityField;
  ev.password = password;
  // Handlers bound to the hook get the event first and may change its record or password. The
  // lambda is the closing step, and it does the password check and answers.
  return OnRecordAuthWithPasswordRequest(*e.app).Trigger(ev, {[](RecordAuthWithPasswordRequestEvent& pe) -> Result<> {
    RequestEvent& re = *pe.request;
    // A null record and a wrong password take the same failure path below, with the same 400
    // message.
    if (pe.record && auth::CheckPassword(re, *pe.record, pe.password)) {
      auto token = pe.record->NewAuthToken();
      if (!token) return Fail(RequestEvent::InternalServerError("Failed to create auth token.", token.error()));
      return RecordAuthResponse(re, pe.record, *token, "password");
    }
    // Only an unknown identity needs this extra check, because a known record has already been put
    // through CheckPassword above.
    if (!pe.record) auth::SpendPasswordCheck(re, pe.collection);
    return Fail(RequestEvent::BadRequestError("Failed to authenticate.", Error("invalid login credentials")));
  }});
}

}  // namespace tw::apis
