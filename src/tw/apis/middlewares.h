// The web API's middlewares that are hook handlers with fixed ids and
// priorities (lower runs first).
#pragma once

#include <string>
#include <vector>

#include "tw/apis/request_event.h"

namespace tw::apis {

inline constexpr const char* kActivityLoggerId = "twActivityLogger";
inline constexpr int kActivityLoggerPriority = -1040;
inline constexpr const char* kSkipSuccessActivityLogId = "twSkipSuccessActivityLog";
inline constexpr const char* kSuperuserIPsWhitelistId = "twSuperuserIPsWhitelist";
inline constexpr int kSuperuserIPsWhitelistPriority = -1015;
inline constexpr const char* kRateLimitId = "twRateLimit";
inline constexpr int kRateLimitPriority = -1000;
inline constexpr const char* kGzipId = "twGzip";
inline constexpr const char* kPanicRecoverId = "twPanicRecover";
inline constexpr int kPanicRecoverPriority = -1030;
inline constexpr const char* kSecurityHeadersId = "twSecurityHeaders";
inline constexpr int kSecurityHeadersPriority = -1010;
inline constexpr const char* kWWWRedirectId = "twWWWRedirect";
inline constexpr int kWWWRedirectPriority = -99999;

// The request store keys of the activity logger.
inline constexpr const char* kExecStartKey = "__execStart";
inline constexpr const char* kSkipSuccessActivityLogKey = "__skipSuccessActivityLogger";
inline constexpr const char* kLogMetaKey = "twLogMeta";

// Logs every request (after the rest of the chain ran) as one request
// entry of the app logger.
Handler ActivityLogger();
// Keeps successful requests of the route out of the request log.
Handler SkipSuccessActivityLog();
// Refuses superusers whose IP is not in the settings' superuserIPs (when
// that list is not empty).
Handler SuperuserIPsWhitelist();
// The global rate limit (see rate_limit.h).
Handler RateLimit();
// Turns an exception escaping the rest of the chain into a 500 ApiError.
Handler PanicRecover();
// The browser hardening headers.
Handler SecurityHeaders();
// Redirects (307) requests for a listed "www." host to the bare host.
Handler WWWRedirect(std::vector<std::string> redirectHosts);

}  // namespace tw::apis
