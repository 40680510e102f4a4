// The SMTP transport (libcurl underneath): TLS from the first byte or
// STARTTLS when the server offers it, AUTH PLAIN or LOGIN, the announced
// local name, and time limits so that a server that is down or stalls
// ends the send with an error instead of holding it.
#pragma once

#include <chrono>
#include <string>

#include "tw/tools/mailer/message.h"

namespace tw::mailer {

struct SmtpConfig {
  std::string host;
  int port = 587;
  std::string username;
  std::string password;
  std::string authMethod;  // "LOGIN", else PLAIN
  bool tls = false;
  std::string localName;
  std::chrono::milliseconds connectTimeout{10000};
  // The whole conversation, greeting to the end of DATA.
  std::chrono::milliseconds timeout{30000};
};

class SmtpClient : public HookedMailer {
 public:
  explicit SmtpClient(SmtpConfig config) : config_(std::move(config)) {}
  const SmtpConfig& Config() const { return config_; }

 protected:
  Result<> Deliver(const Message& message) override;

 private:
  SmtpConfig config_;
};

// Whether credentials may go to `host` over a connection without TLS.
bool IsLocalSmtpHost(std::string_view host);

}  // namespace tw::mailer
