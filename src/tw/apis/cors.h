// CORS: answers preflight requests and adds the Access-Control-* headers for
// allowed origins.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tw/apis/request_event.h"

namespace tw::apis {

inline constexpr const char* kCorsId = "twCors";
inline constexpr int kCorsPriority = -1041;

struct CorsConfig {
  // "*", exact origins, origins with "*" host labels ("https://*.example.com"),
  // or patterns with "*" (any run of characters) and "?" (one character).
  std::vector<std::string> AllowOrigins{"*"};
  // When set, decides alone which origins are allowed.
  std::function<bool(std::string_view origin)> AllowOriginFunc;
  std::vector<std::string> AllowMethods{"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  std::vector<std::string> AllowHeaders;  // empty: echo the request's
  bool AllowCredentials = false;
  // With credentials, answer "*" entries with the request's origin.
  bool UnsafeWildcardOriginWithAllowCredentials = false;
  std::vector<std::string> ExposeHeaders;
  int MaxAge = 0;  // seconds; 0: not sent
};

Handler CORS(CorsConfig config);

// Whether `origin` matches `pattern` label by label ("*" matching one label;
// same scheme and label count).
bool MatchOriginLabels(std::string_view origin, std::string_view pattern);
// Whether `text` matches the glob `pattern` ("*" any run, "?" one character).
bool MatchGlob(std::string_view text, std::string_view pattern);

}  // namespace tw::apis
