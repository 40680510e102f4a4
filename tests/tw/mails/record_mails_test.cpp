// The account mails on a real app (system collections, a real SQLite
// file): templates and placeholders, the layout, the send pipeline's hooks
// (rewrite, redirect, suppress) and the OTP row's sentTo.
#include "tw/mails/record_mails.h"

#include <gtest/gtest.h>

#include "tw/core/field_number.h"
#include "tw/core/field_text.h"
#include "tw/migrations/system_app.h"
#include "tw/tools/mailer/sendmail.h"
#include "tw/tools/mailer/smtp.h"

namespace tw::mails {
namespace {

using namespace tw::core;

// A mailer that keeps what it was asked to send.
class Capture : public mailer::Mailer {
 public:
  // Copies every message into sent and reports success, so nothing reaches a transport.
  Result<> Send(mailer::Message& m) override {
    sent.push_back(m);
    return Ok();
  }
  std::vector<mailer::Message> sent;
};

// A system app with sender and URL settings and an auth collection with OTP enabled. ann's name
// holds HTML, so escaping shows up in the output.
struct Fixture {
  testing::SystemApp app;
  CollectionPtr people;
  RecordPtr ann;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();

  Fixture() {
    EXPECT_TRUE(app.bootstrap) << app.bootstrap.error().message();
    auto settings = app->Settings().Clone();
    settings->meta.appName = "Kelp";
    settings->meta.appURL = "http://app.test";
    settings->meta.senderName = "Team";
    settings->meta.senderAddress = "team@app.test";
    EXPECT_TRUE(app->Save(*settings));
    people = NewAuthCollection("people");
    auto name = std::make_shared<TextField>();
    name->SetName("name");
    auto age = std::make_shared<NumberField>();
    age->SetName("age");
    people->fields.Add({name, age});
    people->auth.otp.enabled = true;
    EXPECT_TRUE(app->Save(*people));
    ann = Record::New(people);
    ann->SetEmail("ann@example.com");
    ann->Set("name", std::string("<b>Ann</b> & co"));
    ann->Set("age", 42);
    ann->SetPassword("1234567890");
    EXPECT_TRUE(app->Save(*ann));
    // Every mail goes to the capturing mailer instead of a transport.
    auto cap = capture;
    // The handler swaps in the capturing mailer and then calls Next, so the rest of the send
    // pipeline still runs but delivers to capture.
    app->OnMailerSend().BindFunc([cap](MailerEvent& e) -> Result<> {
      e.mailer = cap;
      return e.Next();
    });
  }
};

TEST(RecordMails, PlaceholdersAreResolvedAndEscaped) {
  Fixture f;
  EmailTemplate tpl{"Hi {RECORD:name} ({APP_NAME})",
                    "<p>{RECORD:name} {RECORD:age} {RECORD:password} {RECORD:tokenKey} {APP_URL} {X}</p>"};
  // Record values are HTML-escaped (& becomes &amp;, < becomes &lt;), while given placeholders
  // such as "<given>" are inserted unchanged. The given {APP_NAME} replaces the settings' name
  // ("Mine", not "Kelp"). {RECORD:password} and {RECORD:tokenKey} are left unreplaced.
  auto [subject, body] = ResolveTemplate(*f.app, tpl, *f.ann, {{"{X}", "<given>"}, {"{APP_NAME}", "Mine"}});
  EXPECT_EQ(subject, "Hi &lt;b&gt;Ann&lt;/b&gt; &amp; co (Mine)");
  EXPECT_NE(body.find("<p>&lt;b&gt;Ann&lt;/b&gt; &amp; co 42 {RECORD:password} {RECORD:tokenKey} http://app.test "
                      "<given></p>"),
            std::string::npos)
      << body;
  // The resolved body is wrapped in the layout: an XHTML doctype, a viewport meta tag and a .btn
  // style.
  EXPECT_TRUE(body.starts_with("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\""));
  EXPECT_NE(body.find("width=device-width,initial-scale=1"), std::string::npos);
  EXPECT_NE(body.find(".btn"), std::string::npos);
}

TEST(RecordMails, EachMailCarriesItsTokenAndHook) {
  Fixture f;
  std::map<std::string, std::map<std::string, std::string>> metas;
  // Makes, for each hook, a handler that stores e.meta under the hook's name and calls Next, so
  // the mail is still sent after it is recorded.
  auto remember = [&](const char* name) {
    return [&metas, name](MailerRecordEvent& e) -> Result<> {
      metas[name] = e.meta;
      return e.Next();
    };
  };
  f.app->OnMailerRecordVerificationSend({"people"}).BindFunc(remember("verification"));
  f.app->OnMailerRecordPasswordResetSend({"people"}).BindFunc(remember("reset"));
  f.app->OnMailerRecordEmailChangeSend({"people"}).BindFunc(remember("change"));
  f.app->OnMailerRecordAuthAlertSend({"people"}).BindFunc(remember("alert"));

  ASSERT_TRUE(SendRecordVerification(*f.app, f.ann));
  ASSERT_TRUE(SendRecordPasswordReset(*f.app, f.ann));
  ASSERT_TRUE(SendRecordChangeEmail(*f.app, f.ann, "new@example.com"));
  ASSERT_TRUE(SendRecordAuthAlert(*f.app, f.ann, "2026 - 1.2.3.4 <agent>"));
  const auto& sent = f.capture->sent;
  // The four mails are captured in call order, which gives each case below its index.
  ASSERT_EQ(sent.size(), 4u);

  struct Case {
    const char* hook;
    size_t index;
    const char* subject;
    const char* to;
    const char* type;  // token type, or "" for none
  } cases[] = {
      {"verification", 0, "Verify your Kelp email", "ann@example.com", "verification"},
      {"reset", 1, "Reset your Kelp password", "ann@example.com", "passwordReset"},
      {"change", 2, "Confirm your Kelp new email address", "new@example.com", "emailChange"},
      {"alert", 3, "Login from a new location", "ann@example.com", ""},
  };
  for (const auto& c : cases) {
    const auto& m = sent[c.index];
    EXPECT_EQ(m.subject, c.subject) << c.hook;
    ASSERT_EQ(m.to.size(), 1u);
    EXPECT_EQ(m.to[0].address, c.to) << c.hook;
    EXPECT_EQ(m.from, (mailer::Address{"Team", "team@app.test"}));
    EXPECT_TRUE(m.text.empty());
    // The alert carries no token. For the other three, the token in the hook's meta must appear in
    // an /_/#/auth/ link and resolve back to ann for its own token type.
    if (*c.type) {
      const std::string token = metas[c.hook]["token"];
      ASSERT_FALSE(token.empty()) << c.hook;
      EXPECT_NE(m.html.find("http://app.test/_/#/auth/"), std::string::npos) << c.hook;
      EXPECT_NE(m.html.find(token), std::string::npos) << c.hook;
      auto owner = f.app->FindAuthRecordByToken(token, {c.type});
      ASSERT_TRUE(owner) << c.hook << ": " << owner.error().message();
      EXPECT_EQ((*owner)->id, f.ann->id);
    }
  }
  EXPECT_EQ(metas["change"]["newEmail"], "new@example.com");
  // The alert info is stored in meta already escaped, and the html shows the same escaped text
  // inside <em>.
  EXPECT_EQ(metas["alert"]["info"], "2026 - 1.2.3.4 &lt;agent&gt;");
  EXPECT_NE(sent[3].html.find("<em>2026 - 1.2.3.4 &lt;agent&gt;</em>"), std::string::npos);
}

TEST(RecordMails, HooksCanSuppressOrRewrite) {
  Fixture f;
  // The handler returns Ok without calling Next, so the mail is dropped while the send itself
  // still reports success.
  f.app->OnMailerRecordVerificationSend().BindFunc([](MailerRecordEvent&) -> Result<> { return Ok(); });
  ASSERT_TRUE(SendRecordVerification(*f.app, f.ann));
  EXPECT_TRUE(f.capture->sent.empty()) << "a handler that does not continue drops the mail";

  // A second send handler, after the fixture's redirect. It edits the message through e.message
  // before Next, so the captured copy carries the prefix.
  f.app->OnMailerSend().BindFunc([](MailerEvent& e) -> Result<> {
    e.message->subject = "[test] " + e.message->subject;
    return e.Next();
  });
  ASSERT_TRUE(SendRecordPasswordReset(*f.app, f.ann));
  ASSERT_EQ(f.capture->sent.size(), 1u);
  EXPECT_EQ(f.capture->sent[0].subject, "[test] Reset your Kelp password");
}

TEST(RecordMails, OTPRowRemembersTheFirstRecipient) {
  Fixture f;
  auto otps = f.app->FindCachedCollectionByNameOrId("_otps");
  ASSERT_TRUE(otps);
  auto otp = Record::New(*otps);
  otp->Set("collectionRef", f.people->id);
  otp->Set("recordRef", f.ann->id);
  otp->SetPassword("123456");
  // An OTP row for ann, saved before any mail is sent, so sentTo starts empty.
  ASSERT_TRUE(f.app->Save(*otp));

  // The first send writes ann's current address into the row's sentTo.
  ASSERT_TRUE(SendRecordOTP(*f.app, f.ann, otp->id, "123456"));
  ASSERT_EQ(f.capture->sent.size(), 1u);
  EXPECT_NE(f.capture->sent[0].html.find("<strong>123456</strong>"), std::string::npos);
  auto stored = f.app->FindRecordById("_otps", otp->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->GetString("sentTo"), "ann@example.com");

  auto moved = f.ann->Clone();
  moved->SetEmail("other@example.com");
  // A clone with a different address sends again, but sentTo keeps the first recipient.
  ASSERT_TRUE(SendRecordOTP(*f.app, moved, otp->id, "123456"));
  EXPECT_EQ((*f.app->FindRecordById("_otps", otp->id))->GetString("sentTo"), "ann@example.com");
  // A missing row only costs a log line.
  EXPECT_TRUE(SendRecordOTP(*f.app, f.ann, "missing", "1"));
}

TEST(RecordMails, TestEmailsAndTransportChoice) {
  Fixture f;
  std::string sampleName;
  f.app->OnMailerRecordVerificationSend().BindFunc([&](MailerRecordEvent& e) -> Result<> {
    sampleName = e.record->GetString("name");
    return e.Next();
  });
  // One test mail per template name, all to the probe address. The verification hook sees a sample
  // record named "__tw_test_name__", not ann.
  for (const char* tpl : {"verification", "password-reset", "email-change", "otp", "login-alert"}) {
    auto r = SendTestEmail(*f.app, "people", tpl, "probe@example.com");
    ASSERT_TRUE(r) << tpl << ": " << r.error().message();
  }
  ASSERT_EQ(f.capture->sent.size(), 5u);
  for (const auto& m : f.capture->sent) EXPECT_EQ(m.to.at(0).address, "probe@example.com");
  EXPECT_EQ(sampleName, "__tw_test_name__");
  auto bad = SendTestEmail(*f.app, "people", "nope", "probe@example.com");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown template nope");

  // Without the redirect, smtp.enabled decides the transport.
  f.app->OnMailerSend().UnbindAll();
  // With the redirect handler removed and SMTP not enabled, the client is Sendmail. After SMTP is
  // enabled and saved, the client is an SmtpClient with the saved port.
  auto sendmail = f.app->NewMailClient();
  EXPECT_TRUE(std::dynamic_pointer_cast<mailer::Sendmail>(sendmail));
  auto s = f.app->Settings().Clone();
  s->smtp.enabled = true;
  s->smtp.host = "127.0.0.1";
  s->smtp.port = 1;
  ASSERT_TRUE(f.app->Save(*s));
  auto smtp = std::dynamic_pointer_cast<mailer::SmtpClient>(f.app->NewMailClient());
  ASSERT_TRUE(smtp);
  EXPECT_EQ(smtp->Config().port, 1);
  mailer::Message m;
  m.from = {"", "a@b.c"};
  m.to = {{"", "x@y.z"}};
  EXPECT_FALSE(smtp->Send(m)) << "nothing listens on port 1";
}

}  // namespace
}  // namespace tw::mails
