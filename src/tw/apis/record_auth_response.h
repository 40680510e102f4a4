// The one answer of every successful sign-in: the superuser IP allow-list,
// the collection's auth rule, the OnRecordAuthRequest hook, then (in its
// final step) the multi-factor check, the record as its owner sees it, the
// new-location alert and the {token, record, meta} JSON.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "tw/apis/request_event.h"
#include "tw/core/record.h"

namespace tw::apis {

// `method` is "password", "otp" or "oauth2"; empty (refresh, impersonation)
// skips the multi-factor check and the alert. A null `meta` is left out.
Result<> RecordAuthResponse(RequestEvent& e, const core::RecordPtr& record, const std::string& token,
                            const std::string& method, boost::json::value meta = nullptr);

namespace auth {

// The new-location check: remembers the client (IP and user agent) among
// the record's last five origins and mails an alert when it is new and
// the record had signed in from elsewhere before.
Result<> CheckAuthOrigin(RequestEvent& e, const core::RecordPtr& record);

}  // namespace auth

}  // namespace tw::apis
