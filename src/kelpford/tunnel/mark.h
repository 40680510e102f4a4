// The mark of a tunnelled request. The tunnel's HTTP server wraps the
// application's handler with markTunnel: the client address becomes the
// last "X-Forwarded-For" entry (the one the relay appended) and the request
// is marked as tunnelled. Only markTunnel can set the mark, so a request on
// the local listener never carries it, whatever its headers say.
#pragma once

#include "tw/tools/http/request.h"
#include "tw/tools/http/response.h"

namespace kelpford::tunnel {

tw::http::Handler markTunnel(tw::http::Handler next);

// Whether the request came through the tunnel.
bool viaTunnel(const tw::http::Request& request);

}  // namespace kelpford::tunnel
