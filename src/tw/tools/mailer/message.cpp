/*
 * Sends each message through the send hook when it has handlers, delivering the message as the
 * hook's final step.
 */
#include "tw/tools/mailer/message.h"

#include "tw/tools/mailer/mime.h"

namespace tw::mailer {

std::string Address::String() const { return FormatAddress(*this); }

Result<> HookedMailer::Send(Message& message) {
  if (onSend_.Length() == 0) return Deliver(message);
  SendEvent e;
  e.message = &message;
  return onSend_.Trigger(e, {[this](SendEvent& se) -> Result<> { return Deliver(*se.message); }});
}

}  // namespace tw::mailer
