// The sendmail transport: the local sendmail program run with "-i -t",
// the composed message on its standard input.
#pragma once

#include <string>
#include <vector>

#include "tw/tools/mailer/message.h"

namespace tw::mailer {

class Sendmail : public HookedMailer {
 protected:
  Result<> Deliver(const Message& message) override;
};

// The first of /usr/sbin/sendmail, /usr/bin/sendmail and "sendmail" on
// the PATH that is an executable file; the error "failed to locate a
// sendmail executable path" when none is.
Result<std::string> FindSendmail();

// Runs `path` with `args`, `input` on its standard input; fails when it
// cannot start or exits with a non-zero status.
Result<> RunWithInput(const std::string& path, const std::vector<std::string>& args, std::string_view input);

}  // namespace tw::mailer
