// Message: one event for a realtime client, and its server-sent-events form.
#pragma once

#include <string>
#include <string_view>

namespace tw::subscriptions {

struct Message {
  std::string name;  // the event name
  std::string data;  // one line of data (JSON)

  // Appends "id:<eventId>\nevent:<name>\ndata:<data>\n\n" to `out`.
  void WriteSSE(std::string& out, std::string_view eventId) const;
};

}  // namespace tw::subscriptions
