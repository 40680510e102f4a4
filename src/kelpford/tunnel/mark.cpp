#include "kelpford/tunnel/mark.h"

#include <arpa/inet.h>

#include <any>
#include <string>
#include <string_view>

namespace kelpford::tunnel {

namespace {

// Its address is the key of the mark; nothing outside this file can name it.
const char viaTunnelKey = 0;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address as "ip:0" ("[ip6]:0"), or "" when `text` is not an IP address.
std::string AddrWithZeroPort(std::string_view text) {
  std::string ip(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    return std::string(out) + ":0";
  }
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    inet_ntop(AF_INET6, buf, out, sizeof out);
    std::string_view text(out);
    // An IPv4-mapped address reads as the IPv4 address it carries.
    if (text.starts_with("::ffff:") && text.find('.') != std::string_view::npos) return std::string(text.substr(7)) + ":0";
    return "[" + std::string(text) + "]:0";
  }
  return {};
}

}  // namespace

tw::http::Handler markTunnel(tw::http::Handler next) {
  return [next = std::move(next)](tw::http::Request& req, tw::http::ResponseWriter& w) {
    std::string_view xff = req.header.Get("X-Forwarded-For");
    if (auto comma = xff.rfind(','); comma != std::string_view::npos) xff = xff.substr(comma + 1);
    if (std::string addr = AddrWithZeroPort(Trim(xff)); !addr.empty()) req.remoteAddr = std::move(addr);
    req.SetValue(&viaTunnelKey, true);
    next(req, w);
  };
}

bool viaTunnel(const tw::http::Request& request) {
  const std::any* v = request.Value(&viaTunnelKey);
  if (!v) return false;
  const bool* b = std::any_cast<bool>(v);
  return b && *b;
}

}  // namespace kelpford::tunnel
