// The admin guard: superuser and admin requests that came through the
// tunnel are refused (403), so the backend's administration stays on the
// machine itself unless the device was started with --publicAdmin.
#pragma once

#include "tw/apis/request_event.h"

namespace kelpford::adminguard {

inline constexpr const char* kId = "kelpfordAdminGuard";
// Right after the auth-token loading (-1020), before the superuser IP
// allow-list (-1015).
inline constexpr int kPriority = -1019;
inline constexpr const char* kMessage = "Admin access is only available on the machine itself.";

// A request authenticated as a superuser, one for "/_" or below "/_/", or
// one whose route's "collection" value names the "_superusers" collection.
bool isAdminRequest(const tw::apis::RequestEvent& e);

// The middleware, for the router's root group.
tw::apis::Handler Guard();

}  // namespace kelpford::adminguard
