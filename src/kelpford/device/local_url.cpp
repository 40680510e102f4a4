/*
 * Turns the server's listen address into a URL a local client can dial: a wildcard host becomes
 * loopback and an IPv6 host gets brackets.
 */
#include "kelpford/device/local_url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "tw/tools/http/listener.h"

namespace kelpford::device {

namespace {

// True only for an IPv4 or IPv6 literal whose bytes are all zero; host names and any other text
// give false.
bool IsUnspecified(const std::string& host) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return a4.s_addr == 0;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    return std::all_of(std::begin(a6.s6_addr), std::end(a6.s6_addr), [](unsigned char b) { return b == 0; });
  }
  return false;
}

}  // namespace

std::string LocalURL(std::string_view serverAddress) {
  std::string host, port;
  if (!tw::http::SplitHostPort(serverAddress, host, port)) return "";
  if (host.empty() || IsUnspecified(host)) host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

}  // namespace kelpford::device
