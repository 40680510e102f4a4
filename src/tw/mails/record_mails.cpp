/*
 * Builds and sends the account mails of auth records. Each public sender first makes the token or
 * data it needs, then calls SendTemplate, which resolves the collection's template through
 * ResolveTemplate, addresses the message from the settings' sender and triggers the given app hook
 * with a final handler that does the send. SendRecordOTP also writes the recipient back to the
 * _otps row after a successful send. SendTestEmail drives all of the senders from an unsaved
 * sample record.
 */
#include "tw/mails/record_mails.h"

#include <algorithm>

#include <fmt/format.h>

#include "tw/core/field.h"
#include "tw/tools/mailer/html2text.h"
#include "tw/tools/types/datetime.h"

namespace tw::mails {

namespace {

using core::App;
using core::RecordPtr;

// A linear scan over the pairs; it lets placeholders given by the caller take precedence over the
// defaults added later.
bool Has(const Placeholders& p, std::string_view key) {
  return std::any_of(p.begin(), p.end(), [&](const auto& kv) { return kv.first == key; });
}

using HookFn = hook::TaggedHook<core::MailerRecordEvent> (App::*)(std::vector<std::string>) const;

// Builds the message of `tpl` to `to` and sends it through `hook`.
Result<> SendTemplate(App& app, const RecordPtr& record, const core::EmailTemplate& tpl, Placeholders placeholders,
                      std::string_view to, std::map<std::string, std::string> meta, HookFn hook,
                      mailer::Message* sent = nullptr) {
  // The client is placed on the event, so the final step sends through whatever mailer the event
  // holds at that point.
  auto client = app.NewMailClient();
  auto [subject, body] = ResolveTemplate(app, tpl, *record, std::move(placeholders));
  const auto settings = app.Settings().Snapshot();
  mailer::Message msg;
  msg.from = {settings.meta.senderName, settings.meta.senderAddress};
  // A single recipient with an empty display name.
  msg.to = {{"", std::string(to)}};
  msg.subject = std::move(subject);
  msg.html = std::move(body);

  core::MailerRecordEvent e;
  e.app = &app;
  e.mailer = client;
  e.message = &msg;
  e.record = record.get();
  e.meta = std::move(meta);
  // The final handler reads the mailer and message from the event rather than the locals. `sent`
  // receives a copy of the message only when the send succeeds, which is how SendRecordOTP learns
  // the final recipient.
  return (app.*hook)({}).Trigger(e, {[sent](core::MailerRecordEvent& me) -> Result<> {
    // If either pointer on the event is null, the send fails with this message instead of
    // dereferencing it.
    if (!me.mailer || !me.message) return Fail("missing mailer or message");
    auto r = me.mailer->Send(*me.message);
    if (r && sent) *sent = *me.message;
    return r;
  }});
}

}  // namespace


std::pair<std::string, std::string> ResolveTemplate(App& app, const core::EmailTemplate& tpl,
                                                     const core::Record& record, Placeholders p) {
  // Defaults are appended after the caller's entries, so a caller-given {APP_NAME} or {APP_URL} is
  // kept.
  const auto meta = app.Settings().Snapshot().meta;
  if (!Has(p, "{APP_NAME}")) p.emplace_back("{APP_NAME}", meta.appName);
  if (!Has(p, "{APP_URL}")) p.emplace_back("{APP_URL}", meta.appURL);
  for (const auto& f : record.Collection()->fields) {
    // Hidden fields get no {RECORD:...} placeholder, so their values never reach the template.
    if (f->GetHidden()) continue;
    std::string key = "{RECORD:" + f->GetName() + "}";
    if (Has(p, key)) continue;
    std::string value = record.GetString(f->GetName());
    const std::string type = f->Type();
    // Dates, bools and numbers go in as they are; every other value is HTML-escaped, so text such
    // as "a<b" cannot add markup to the body.
    const bool raw = type == core::field_types::kAutodate || type == core::field_types::kDate ||
                     type == core::field_types::kBool || type == core::field_types::kNumber;
    p.emplace_back(std::move(key), raw ? value : mailer::HtmlEscape(value));
  }
  // Only the body goes through Layout; the subject stays plain text.
  auto [subject, body] = tpl.Resolve(p);
  return {std::move(subject), Layout(body)};
}

Result<> SendRecordVerification(App& app, const RecordPtr& record) {
  auto token = record->NewVerificationToken();
  // A token failure returns before any message is built.
  if (!token) return Fail(token.error());
  const auto& c = *record->Collection();
  return SendTemplate(app, record, c.auth.verificationTemplate, {{"{TOKEN}", *token}}, record->Email(),
                      {{"token", *token}}, &App::OnMailerRecordVerificationSend);
}

Result<> SendRecordPasswordReset(App& app, const RecordPtr& record) {
  auto token = record->NewPasswordResetToken();
  if (!token) return Fail(token.error());
  const auto& c = *record->Collection();
  return SendTemplate(app, record, c.auth.resetPasswordTemplate, {{"{TOKEN}", *token}}, record->Email(),
                      {{"token", *token}}, &App::OnMailerRecordPasswordResetSend);
}

Result<> SendRecordChangeEmail(App& app, const RecordPtr& record, std::string_view newEmail) {
  auto token = record->NewEmailChangeToken(newEmail);
  if (!token) return Fail(token.error());
  const auto& c = *record->Collection();
  // This mail goes to the new address, not to the record's current one, and the hook meta carries
  // both the token and the new address.
  return SendTemplate(app, record, c.auth.confirmEmailChangeTemplate, {{"{TOKEN}", *token}}, newEmail,
                      {{"token", *token}, {"newEmail", std::string(newEmail)}}, &App::OnMailerRecordEmailChangeSend);
}

Result<> SendRecordOTP(App& app, const RecordPtr& record, std::string_view otpId, std::string_view code) {
  const auto& c = *record->Collection();
  mailer::Message sent;
  auto r = SendTemplate(app, record, c.auth.otp.emailTemplate,
                        {{"{OTP_ID}", std::string(otpId)}, {"{OTP}", std::string(code)}}, record->Email(),
                        {{"otpId", std::string(otpId)}, {"password", std::string(code)}},
                        &App::OnMailerRecordOTPSend, &sent);
  // Nothing more happens after a failed send, or when the sent message has no recipient.
  if (!r || sent.to.empty()) return r;
  auto otp = app.FindRecordById("_otps", otpId);
  if (!otp) {
    app.Logger().Warn(
        "Unable to find OTP to update its sentTo field (either it was already deleted or the id is nonexisting)",
        {{"error", otp.error().message()}, {"otpId", std::string(otpId)}});
    return r;
  }
  // A sentTo that is already set is kept, so a later send never overwrites the first recipient.
  if (!(*otp)->GetString("sentTo").empty()) return r;
  (*otp)->Set("sentTo", sent.to.front().address);
  // Failing to store sentTo is only logged; the result of the send is still what gets returned.
  if (auto s = app.Save(**otp); !s) {
    app.Logger().Error("Failed to update OTP sentTo field", {{"error", s.error().message()},
                                                             {"otpId", std::string(otpId)},
                                                             {"to", sent.to.front().address}});
  }
  return r;
}

Result<> SendRecordAuthAlert(App& app, const RecordPtr& record, std::string_view info) {
  // The text is escaped once here, so the placeholder and the hook's "info" meta both carry the
  // escaped form.
  std::string escaped = mailer::HtmlEscape(info);
  const auto& c = *record->Collection();
  return SendTemplate(app, record, c.auth.authAlert.emailTemplate, {{"{ALERT_INFO}", escaped}}, record->Email(),
                      {{"info", escaped}}, &App::OnMailerRecordAuthAlertSend);
}

Result<> SendTestEmail(App& app, std::string_view collection, std::string_view templateName, std::string_view email) {
  // An empty collection name falls back to the superusers collection.
  auto c = app.FindCachedCollectionByNameOrId(collection.empty() ? core::kSuperusersCollectionName : collection);
  if (!c) return Fail(c.error());
  auto record = core::Record::New(*c);
  for (const auto& f : (*c)->fields) {
    if (f->GetHidden()) continue;
    // Each visible field gets a marker built from its name, e.g. field "name" gets
    // "__tw_test_name__", so the test mail shows where each {RECORD:...} placeholder lands.
    record->Set(f->GetName(), "__tw_test_" + f->GetName() + "__");
  }
  // The token key is refreshed before any sender below makes a token from this record.
  record->RefreshTokenKey();
  record->SetEmail(email);
  if (templateName == "verification") return SendRecordVerification(app, record);
  if (templateName == "password-reset") return SendRecordPasswordReset(app, record);
  // The test address also serves as the new email.
  if (templateName == "email-change") return SendRecordChangeEmail(app, record, email);
  // A fixed OTP id and code; unless an _otps row with that id exists, the sentTo update ends in
  // the logged warning.
  if (templateName == "otp") return SendRecordOTP(app, record, "_TW_TEST_OTP_ID_", "123456");
  if (templateName == "login-alert") {
    return SendRecordAuthAlert(app, record, types::DateTime::Now().String() + " - TEST_IP TEST_USER_AGENT");
  }
  // Any other template name fails without sending anything.
  return Fail("unknown template " + std::string(templateName));
}

}  // namespace tw::mails
