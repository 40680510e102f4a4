// The relay's tunnel endpoint and the one error the tunnel shares with the
// relay API client.
#pragma once

#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace kelpford::tunnel {

// "relay rejected the device token": the relay answered 401. The same error
// as the relay API client's, so one identity test covers both.
const tw::Error& ErrRejected();

// The WebSocket URL of the relay's tunnel endpoint: the relay URL checked
// (scheme ws, wss, http or https and a host), its scheme kept, one trailing
// "/" of the path removed and "/v1/connect" appended; query and fragment
// stay.
tw::Result<std::string> connectURL(std::string_view relayURL);

// The program's version, as the relay sees it in the User-Agent.
std::string_view Version();

}  // namespace kelpford::tunnel
