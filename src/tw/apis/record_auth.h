// The sign-in and account routes of auth collections
// ("/api/collections/{collection}/..."): auth methods, refresh, password
// and one-time-code sign-in, verification, password reset, e-mail change
// and superuser impersonation.
#pragma once

#include "tw/apis/request_event.h"

namespace tw::apis {

void BindRecordAuthApi(core::App& app, RouterGroup& api);

Result<> RecordAuthMethods(RequestEvent& e);
Result<> RecordAuthRefresh(RequestEvent& e);
Result<> RecordAuthImpersonate(RequestEvent& e);
Result<> RecordAuthWithPassword(RequestEvent& e);
Result<> RecordRequestOTP(RequestEvent& e);
Result<> RecordAuthWithOTP(RequestEvent& e);
Result<> RecordRequestVerification(RequestEvent& e);
Result<> RecordConfirmVerification(RequestEvent& e);
Result<> RecordRequestPasswordReset(RequestEvent& e);
Result<> RecordConfirmPasswordReset(RequestEvent& e);
Result<> RecordRequestEmailChange(RequestEvent& e);
Result<> RecordConfirmEmailChange(RequestEvent& e);

}  // namespace tw::apis
