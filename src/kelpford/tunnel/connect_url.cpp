/*
 * Builds the tunnel endpoint URL from the configured relay URL and shares the relay API's
 * rejection error.
 */
#include "kelpford/tunnel/connect_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "kelpford/relayapi/client.h"
#include "tw/tools/types/quote.h"

namespace kelpford::tunnel {

// Returns the relay API's own object, so an identity test against either one matches.
const tw::Error& ErrRejected() { return relayapi::ErrRejected(); }

tw::Result<std::string> connectURL(std::string_view relayURL) {
  auto parsed = boost::urls::parse_uri_reference(relayURL);
  if (!parsed) return tw::Fail(fmt::format("invalid relay URL: {}", parsed.error().message()));
  boost::urls::url u = *parsed;
  std::string scheme(u.scheme());
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // The check ignores case, but the URL keeps the scheme as written. A relative reference has an
  // empty scheme and fails here.
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
    return tw::Fail(fmt::format("invalid relay URL {}: scheme must be ws, wss, http or https", tw::types::Quote(relayURL)));
  }
  if (u.encoded_host_and_port().empty()) {
    return tw::Fail(fmt::format("invalid relay URL {}: missing host", tw::types::Quote(relayURL)));
  }
  std::string path(u.encoded_path());
  // Only one slash is dropped: "/api/" gives "/api/v1/connect", "/api//" gives "/api//v1/connect",
  // and an empty path gives "/v1/connect".
  if (path.ends_with('/')) path.pop_back();
  u.set_encoded_path(path + "/v1/connect");
  return std::string(u.buffer());
}

}  // namespace kelpford::tunnel
