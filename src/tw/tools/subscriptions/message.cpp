/*
 * Writes a Message as one server-sent event; the reserve covers the 18 fixed characters of labels
 * and separators.
 */
#include "tw/tools/subscriptions/message.h"

namespace tw::subscriptions {

void Message::WriteSSE(std::string& out, std::string_view eventId) const {
  out.reserve(out.size() + eventId.size() + name.size() + data.size() + 20);
  out.append("id:").append(eventId).append("\nevent:").append(name).append("\ndata:").append(data).append("\n\n");
}

}  // namespace tw::subscriptions
