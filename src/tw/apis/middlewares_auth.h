// Who is calling: the middleware that turns the "Authorization" header into
// the request's auth record, and the route guards that demand (or refuse)
// one, each a hook handler with a fixed id.
#pragma once

#include <string>
#include <vector>

#include "tw/apis/request_event.h"

namespace tw::apis {

inline constexpr const char* kLoadAuthTokenId = "twLoadAuthToken";
inline constexpr int kLoadAuthTokenPriority = -1020;
inline constexpr const char* kRequireGuestOnlyId = "twRequireGuestOnly";
inline constexpr const char* kRequireAuthId = "twRequireAuth";
inline constexpr const char* kRequireSuperuserAuthId = "twRequireSuperuserAuth";
inline constexpr const char* kRequireSuperuserOrOwnerAuthId = "twRequireSuperuserOrOwnerAuth";
inline constexpr const char* kRequireSameCollectionContextAuthId = "twRequireSameCollectionContextAuth";

// The token of an "Authorization" value: a "Bearer " prefix (any case) is
// removed when the value is longer than the prefix.
std::string_view AuthTokenFromHeader(std::string_view value);

// Sets the event's auth record from a valid "auth" token; an invalid token
// is logged at debug level and the request goes on as a guest.
Handler LoadAuthToken();

// 400 when the request carries an auth record.
Handler RequireGuestOnly();
// 401 without an auth record; 403 when `collectionNames` is not empty and
// the record's collection is not among them.
Handler RequireAuth(std::vector<std::string> collectionNames = {});
// RequireAuth limited to "_superusers".
Handler RequireSuperuserAuth();
// A superuser, or the record whose id is the path value `param`.
Handler RequireSuperuserOrOwnerAuth(std::string param = "id");
// An auth record of the collection named (name or id) by the path value `param`.
Handler RequireSameCollectionContextAuth(std::string param = "collection");

}  // namespace tw::apis
