/*
 * Generates the device token and the recovery code from OpenSSL's random source, and brings typed
 * recovery codes to one form. Both generators share RandomBytes, which aborts the process instead
 * of returning bytes when the source fails.
 */
#include "kelpford/device/secrets.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "tw/tools/security/base64.h"

namespace kelpford::device {

namespace {

template <size_t N>
std::array<unsigned char, N> RandomBytes() {
  std::array<unsigned char, N> out{};
  if (RAND_bytes(out.data(), int(N)) != 1) {
    // Never hand out a predictable secret.
    std::fputs("kelpford: the system's random source failed\n", stderr);
    std::abort();
  }
  return out;
}

// Packs the bytes five bits at a time, most significant first. High bits that overflow buffer do
// no harm, because only its low `bits` bits are ever read. For the single byte 0xFF, index 31
// gives '7', and the three leftover bits padded to 11100 give index 28, '4': "74".
std::string Base32(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace

std::string NewDeviceToken() {
  auto bytes = RandomBytes<32>();
  return tw::security::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string NewRecoveryCode() {
  auto bytes = RandomBytes<20>();
  std::string plain = Base32(bytes.data(), bytes.size());  // 32 characters
  std::string out;
  // 160 bits give exactly 32 characters, so the padding step in Base32 never fires here; the loop
  // yields eight groups and seven dashes, 39 characters in all.
  for (size_t i = 0; i < plain.size(); i += 4) {
    if (i) out += '-';
    out += plain.substr(i, 4);
  }
  return out;
}

std::string NormalizeRecoveryCode(std::string_view code) {
  // Example: " abcd-efgh \n" becomes "ABCDEFGH"; a newline inside the code is kept.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!code.empty() && blank(code.front())) code.remove_prefix(1);
  while (!code.empty() && blank(code.back())) code.remove_suffix(1);
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace kelpford::device
