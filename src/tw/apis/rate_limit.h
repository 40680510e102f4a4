// Rate limiting by the settings' rules: the labels a request is searched
// under, the check itself (global, or for a collection and its action
// tags), and the limiters store kept in the application store with its
// hourly clean-up and its reset on settings reload.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tw/apis/rate_limiter.h"
#include "tw/apis/request_event.h"

namespace tw::apis {

inline constexpr const char* kRateLimitersStoreKey = "__twRateLimiters__";
inline constexpr const char* kRateLimitersCleanupJobId = "__twRateLimitersCleanup__";
inline constexpr const char* kRateLimitersSettingsHookId = "__twRateLimitersSettingsHook__";

// What a collection-aware check limits: the collection (id and name), the
// route pattern it runs on and the action tags ("create", "auth", ...).
struct RateLimitScope {
  std::string collectionId;
  std::string collectionName;
  std::string routePattern;
  std::vector<std::string> tags;
};

// The labels searched, in order: for a scope "name:tag" for each tag, then
// "*:tag" for each tag; always "METHOD /path" and "/path" last.
std::vector<std::string> RateLimitLabels(std::string_view method, std::string_view path,
                                         const RateLimitScope* scope = nullptr);

// The limiters store of `app`, created on first use (which schedules the
// clean-up job and binds the settings-reload reset).
std::shared_ptr<RateLimiters> AppRateLimiters(core::App& app);

// Checks the request against the first matching rule; a refusal is the 429
// ApiError "Too Many Requests.". Superusers, excluded IPs and disabled
// rate limits pass.
Result<> CheckRateLimit(RequestEvent& e, const RateLimitScope* scope = nullptr);

// The route-level variant: the collection named (by name or id) by the
// path parameter, a 404 ApiError when there is none.
Handler CollectionRateLimit(std::string collectionParam, std::string routePattern, std::vector<std::string> tags);

}  // namespace tw::apis
