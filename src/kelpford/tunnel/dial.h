// Dial: the device's tunnel to the relay: a WebSocket connection to the
// relay's "/v1/connect" carrying a yamux session in which this side accepts
// the streams the relay opens.
#pragma once

#include <memory>
#include <string_view>

#include "kelpford/yamux/session.h"
#include "tw/tools/context/context.h"
#include "tw/tools/errors/error.h"

namespace kelpford::tunnel {

// The tunnel's session settings: backlog 256, keep-alive every 15 s, 10 s
// write timeout, 256 KiB stream window, 30 s open and 5 min close timeouts,
// lines to the default logger at debug level.
yamux::Config SessionConfig();

// Opens the WebSocket (TLS for wss and https) with "Authorization: Bearer
// <token>" and "User-Agent: kelpford/<version>" and starts the session on
// it. A 401 answer gives ErrRejected. `ctx` bounds the dial only; the
// session lives until it is closed or breaks.
tw::Result<std::shared_ptr<yamux::Session>> Dial(const tw::Context& ctx, std::string_view relayURL,
                                                 std::string_view token, yamux::Config config = SessionConfig());

}  // namespace kelpford::tunnel
