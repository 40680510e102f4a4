// SubscriptionOptions: what a subscription string may carry after "?":
// an "options" query value holding JSON {"query": {...}, "headers": {...}}.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tw::subscriptions {

struct SubscriptionOptions {
  std::map<std::string, std::string> query;
  // Names in snake case ("X-Token" -> "x_token").
  std::map<std::string, std::string> headers;

  bool operator==(const SubscriptionOptions&) const = default;
};

// The options of `subscription` ("posts/*?options=%7B...%7D"). Values that
// are not strings are written as JSON text; options that cannot be read
// give empty options.
SubscriptionOptions ParseOptions(std::string_view subscription);

}  // namespace tw::subscriptions
