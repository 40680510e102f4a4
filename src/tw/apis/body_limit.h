// The body limit middleware: requests whose body is larger than the limit
// fail with 413 "Request entity too large.", at once when the declared
// length says so, otherwise when the body is read past the limit.
#pragma once

#include <cstdint>

#include "tw/apis/request_event.h"

namespace tw::apis {

inline constexpr const char* kBodyLimitId = "twBodyLimit";
inline constexpr int kBodyLimitPriority = -990;
// The limit NewRouter binds: 32 MiB.
inline constexpr int64_t kDefaultMaxBodySize = int64_t(32) << 20;

// The middleware with a fixed limit in bytes (none when <= 0). A route
// binding its own handler with this id replaces the global one.
Handler BodyLimit(int64_t limit);

// Sets the body limit of the current request; a middleware that computes
// its limit per request (from the collection it serves) calls this and
// then continues the chain. A later call changes the limit in place.
Result<> SetBodyLimit(RequestEvent& e, int64_t limit);

}  // namespace tw::apis
