// The mail message and the mailer interface: anything that can send a
// message, and the send hook a transport offers so that handlers can
// rewrite, redirect or suppress a message before it is delivered.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tw/tools/errors/error.h"
#include "tw/tools/hook/hook.h"

namespace tw::mailer {

struct Address {
  std::string name;  // may be empty
  std::string address;

  // "name <address>" with the name quoted or encoded as needed; the bare
  // address without a name. CR and LF never survive.
  std::string String() const;
  bool operator==(const Address&) const = default;
};

struct Message {
  Address from;
  std::vector<Address> to;
  std::vector<Address> bcc;
  std::vector<Address> cc;
  std::string subject;
  std::string html;
  std::string text;  // may be empty: transports derive one from html
  std::map<std::string, std::string> headers;
  // File name -> content bytes.
  std::map<std::string, std::string> attachments;
  std::map<std::string, std::string> inlineAttachments;
};

// What the send hook of a transport carries.
struct SendEvent : hook::Event {
  Message* message = nullptr;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Result<> Send(Message& message) = 0;
};

// A mailer that runs every message through its own send hook; the hook's
// final step delivers the (possibly replaced) message.
class SendInterceptor {
 public:
  virtual ~SendInterceptor() = default;
  virtual hook::Hook<SendEvent>& OnSend() = 0;
};

// The shared shape of both transports: Send triggers the hook when it has
// handlers, else delivers at once.
class HookedMailer : public Mailer, public SendInterceptor {
 public:
  Result<> Send(Message& message) override;
  hook::Hook<SendEvent>& OnSend() override { return onSend_; }

 protected:
  virtual Result<> Deliver(const Message& message) = 0;

 private:
  hook::Hook<SendEvent> onSend_;
};

}  // namespace tw::mailer
