// The web API's middlewares that are hook handlers with fixed ids and
// priorities (lower runs first).
#pragma once

#include <string>
#include <vector>

#include "tw/apis/request_event.h"

namespace tw::apis {

inline constexpr const char* kPanicRecoverId = "twPanicRecover";
inline constexpr int kPanicRecoverPriority = -1030;
inline constexpr const char* kSecurityHeadersId = "twSecurityHeaders";
inline constexpr int kSecurityHeadersPriority = -1010;
inline constexpr const char* kWWWRedirectId = "twWWWRedirect";
inline constexpr int kWWWRedirectPriority = -99999;

// Turns an exception escaping the rest of the chain into a 500 ApiError.
Handler PanicRecover();
// The browser hardening headers.
Handler SecurityHeaders();
// Redirects (307) requests for a listed "www." host to the bare host.
Handler WWWRedirect(std::vector<std::string> redirectHosts);

}  // namespace tw::apis
