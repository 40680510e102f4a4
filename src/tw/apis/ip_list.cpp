/*
 * Matches a client IP against a list of addresses and ranges. The IP and each entry are parsed
 * with inet_pton into a 16-byte Addr, with IPv4-mapped IPv6 folded to its 4-byte IPv4 form, and
 * then their leading bits are compared. An entry without '/' must match on every bit, and one with
 * '/' on the given prefix length. Unparsable entries, bad prefixes and the other address family
 * are skipped, not treated as errors.
 */
#include "tw/apis/ip_list.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

namespace tw::apis {

namespace {

struct Addr {
  std::array<unsigned char, 16> bytes{};
  // Only the first len bytes are meaningful.
  int len = 0;  // 4 or 16
};

std::optional<Addr> ParseAddr(std::string_view text) {
  std::string s(text);
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.len = 4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // ::ffff:a.b.c.d becomes 4-byte IPv4, so it matches IPv4 entries.
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      a.len = 4;
    } else {
      a.len = 16;
    }
    return a;
  }
  return std::nullopt;
}

// bits 20 compares 2 whole bytes by memcmp, then the top 4 bits of byte 2 under mask 0xf0.
bool PrefixEqual(const Addr& a, const Addr& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), size_t(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[size_t(full)] & mask) == (b.bytes[size_t(full)] & mask);
}

}  // namespace

bool IPInList(std::string_view ip, const std::vector<std::string>& entries) {
  auto addr = ParseAddr(ip);
  if (!addr) return false;
  for (const auto& entry : entries) {
    std::string_view e = entry;
    auto slash = e.find('/');
    auto net = ParseAddr(e.substr(0, slash));
    if (!net || net->len != addr->len) continue;
    // With no '/', the prefix is the full width: 32 or 128 bits.
    int bits = net->len * 8;
    if (slash != std::string_view::npos) {
      auto b = e.substr(slash + 1);
      int n = -1;
      auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), n);
      // Prefixes that are not plain decimal, carry trailing text or exceed the address width are
      // skipped.
      if (ec != std::errc() || p != b.data() + b.size() || n < 0 || n > bits) continue;
      // "::ffff:10.0.0.0/104" names the IPv4 range 10.0.0.0/8.
      if (net->len == 4 && e.substr(0, slash).find(':') != std::string_view::npos) {
        // A mapped range shorter than /96 reaches into the ::ffff: part, so it can't name an IPv4
        // range and is skipped.
        if (n < 96) continue;
        n -= 96;
      }
      bits = n;
    }
    if (PrefixEqual(*addr, *net, bits)) return true;
  }
  return false;
}

}  // namespace tw::apis
