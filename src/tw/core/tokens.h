// Auth tokens: HS256 JWTs carrying a record id, its collection id and a
// token type. Each is signed with the record's tokenKey followed by the
// collection's secret for that type, so changing the tokenKey revokes one
// record's tokens and changing a secret revokes a whole type. Issuing is
// on Record (record.h); App::FindAuthRecordByToken is the one check.
#pragma once

#include <string>
#include <string_view>

#include "tw/core/collection.h"
#include "tw/tools/errors/error.h"

namespace tw::core {

class Record;

inline constexpr const char* kTokenTypeAuth = "auth";
inline constexpr const char* kTokenTypeFile = "file";
inline constexpr const char* kTokenTypeVerification = "verification";
inline constexpr const char* kTokenTypePasswordReset = "passwordReset";
inline constexpr const char* kTokenTypeEmailChange = "emailChange";

inline constexpr const char* kTokenClaimId = "id";
inline constexpr const char* kTokenClaimType = "type";
inline constexpr const char* kTokenClaimCollectionId = "collectionId";
inline constexpr const char* kTokenClaimEmail = "email";
inline constexpr const char* kTokenClaimNewEmail = "newEmail";
inline constexpr const char* kTokenClaimRefreshable = "refreshable";

// The collection's settings for a token type; nullptr for an unknown type.
const TokenConfig* TokenConfigFor(const Collection& collection, std::string_view tokenType);

// What a refresh hands back for `presented` (already verified): a new auth
// token when its "refreshable" claim is true, else `presented` itself, so
// static tokens keep their expiry.
Result<std::string> RefreshAuthToken(const Record& record, std::string_view presented);

}  // namespace tw::core
