// The app's mail client: a fresh transport per call, configured from the
// settings of that moment, whose send hook routes every message through
// OnMailerSend (where handlers may rewrite, redirect or drop it) and, in
// development mode, echoes it to the console.
#include <ctime>

#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/tools/console/console.h"
#include "tw/tools/mailer/sendmail.h"
#include "tw/tools/mailer/smtp.h"

namespace tw::core {

namespace {

// The identifier the send handler is bound under, together with priority 0.
constexpr const char* kMailerOnSendId = "__twMailerOnSend__";

// Formats one address as "{name address}"; an empty name leaves a space after the brace.
std::string Shown(const mailer::Address& a) { return "{" + a.name + " " + a.address + "}"; }

// Space-separated inside brackets; an empty list prints "[]".
std::string Shown(const std::vector<mailer::Address>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += " ";
    out += Shown(list[i]);
  }
  return out + "]";
}

// Only the file names are listed, in the map's sorted key order; the contents are ignored.
std::string Names(const std::map<std::string, std::string>& files) {
  std::string out = "[";
  for (const auto& [name, content] : files) {
    if (out.size() > 1) out += " ";
    out += name;
  }
  return out + "]";
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // A body made only of whitespace trims to "".
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

void Echo(const mailer::Message& m) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} Mail sent\n", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += "├─ From: " + Shown(m.from) + "\n";
  out += "├─ To: " + Shown(m.to) + "\n";
  out += "├─ Cc: " + Shown(m.cc) + "\n";
  out += "├─ Bcc: " + Shown(m.bcc) + "\n";
  out += "├─ Subject: " + m.subject + "\n";
  if (!m.attachments.empty()) out += "├─ Attachments: " + Names(m.attachments) + "\n";
  if (!m.inlineAttachments.empty()) out += "├─ InlineAttachments: " + Names(m.inlineAttachments) + "\n";
  // The text body wins; the HTML body is shown only when the text is empty.
  const bool text = !m.text.empty();
  out += text ? "└─ Text:\n" : "└─ HTML:\n";
  std::string body = Trim(text ? m.text : m.html);
  size_t start = 0;
  // Prints each line indented eight spaces. An empty body still prints one blank indented line:
  // start 0 <= size 0, find gives npos, substr gives "", then the loop breaks.
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    out += "        " + body.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  console::Write(stdout, console::Color::Grey, out);
}

}  // namespace

std::shared_ptr<mailer::Mailer> BaseApp::NewMailClient() {
  // Reads the settings once. Later changes reach only clients made by a later call.
  const SMTPConfig smtp = Settings().Snapshot().smtp;
  std::shared_ptr<mailer::HookedMailer> client;
  if (smtp.enabled) {
    mailer::SmtpConfig cfg;
    cfg.host = smtp.host;
    cfg.port = static_cast<int>(smtp.port);
    cfg.username = smtp.username;
    cfg.password = smtp.password;
    cfg.authMethod = smtp.authMethod;
    cfg.tls = smtp.tls;
    cfg.localName = smtp.localName;
    client = std::make_shared<mailer::SmtpClient>(std::move(cfg));
  } else {
    client = std::make_shared<mailer::Sendmail>();
  }

  App* app = this;
  // The handler lives inside the client's own hook, so it captures a weak pointer; a shared one
  // would keep the client alive through itself. If the client is already gone, the message passes
  // straight on.
  std::weak_ptr<mailer::HookedMailer> weak = client;
  client->OnSend().Bind({[app, weak](mailer::SendEvent& se) -> Result<> {
                           auto self = weak.lock();
                           if (!self) return se.Next();
                           MailerEvent e;
                           e.app = app;
                           e.mailer = self;
                           e.message = se.message;
                           // This closing handler runs after the app's OnMailerSend handlers, so
                           // it sees their changes to the event.
                           return app->OnMailerSend().Trigger(e, {[&se, self](MailerEvent& me) -> Result<> {
                             // Copies the message back only when a handler swapped in a different
                             // object; in-place edits already live in se.message.
                             if (me.message && me.message != se.message) *se.message = *me.message;
                             // Echoes after the rewrite, so the console shows what is actually
                             // sent.
                             if (me.app && me.app->IsDev()) Echo(*se.message);
                             // A handler that set another mailer redirects the message: that
                             // mailer sends it, and this transport's Next is skipped.
                             if (me.mailer && me.mailer != self) return me.mailer->Send(*se.message);
                             return se.Next();
                           }});
                         },
                         kMailerOnSendId, 0});
  return client;
}

}  // namespace tw::core
