// The account mails of auth records: each resolves its collection's
// template (placeholders, then the HTML layout), addresses it from the
// settings' sender, and fires its hook, whose final step sends through the
// app's mail client. They block until the transport is done: callers on a
// server thread run them in the background or through RunBlocking.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/core/app.h"
#include "tw/core/record.h"

namespace tw::mails {

Result<> SendRecordVerification(core::App& app, const core::RecordPtr& record);
Result<> SendRecordPasswordReset(core::App& app, const core::RecordPtr& record);
Result<> SendRecordChangeEmail(core::App& app, const core::RecordPtr& record, std::string_view newEmail);
// After a successful send, the _otps row `otpId` gets the recipient as its
// sentTo unless it already has one.
Result<> SendRecordOTP(core::App& app, const core::RecordPtr& record, std::string_view otpId, std::string_view code);
// `info` is HTML-escaped before it goes into the mail.
Result<> SendRecordAuthAlert(core::App& app, const core::RecordPtr& record, std::string_view info);

// A test mail of `templateName` ("verification", "password-reset",
// "email-change", "otp", "login-alert") to `email`, for an unsaved sample
// record of `collection` ("_superusers" when empty).
Result<> SendTestEmail(core::App& app, std::string_view collection, std::string_view templateName,
                       std::string_view email);

using Placeholders = std::vector<std::pair<std::string, std::string>>;

// The subject and the laid-out HTML body of `tpl` for `record`: the given
// placeholders, then {APP_NAME}, {APP_URL} and {RECORD:field} for every
// field that is not hidden (values HTML-escaped except for dates, bools
// and numbers), each added only when not given.
std::pair<std::string, std::string> ResolveTemplate(core::App& app, const core::EmailTemplate& tpl,
                                                     const core::Record& record, Placeholders placeholders);

// `body` placed in the mail layout (an XHTML document with the house style).
std::string Layout(std::string_view body);

}  // namespace tw::mails
