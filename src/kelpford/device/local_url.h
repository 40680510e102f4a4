// LocalURL: the address on this machine at which the backend answers,
// recorded in device.json for the agent server to find.
#pragma once

#include <string>
#include <string_view>

namespace kelpford::device {

// "http://host:port" for a server address "host:port". An empty or
// unspecified host (0.0.0.0, ::) becomes 127.0.0.1; an IPv6 host is put in
// brackets. An address without a port gives "".
std::string LocalURL(std::string_view serverAddress);

}  // namespace kelpford::device
