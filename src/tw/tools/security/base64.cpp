/*
 * Encodes and decodes base64 in the standard and URL-safe alphabets, with one encoder given an
 * alphabet and one decoder given its reverse table. The standard decoder strips up to two trailing
 * "=" and hands the rest to the shared strict decoder. The URL-safe decoder passes its text
 * straight through, so any "=" there is a foreign character and fails.
 */
#include "tw/tools/security/base64.h"

#include <array>
#include <cstdint>

namespace tw::security {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes outside the alphabet map to -1, so the decoder detects them from the sign of an OR of
// entries instead of testing each character.
constexpr std::array<int8_t, 256> ReverseTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kStdRev = ReverseTable(kStd);
constexpr auto kURLRev = ReverseTable(kURL);

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes, the padded size: 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // Example: the single byte 0x4D gives "TQ", then "==" when padding.
  if (rest == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text; the caller has removed any padding.
bool Decode(std::string_view text, const std::array<int8_t, 256>& rev, std::string& out) {
  const size_t n = text.size();
  // A lone leftover character carries only 6 bits, less than a byte, so no byte string encodes to
  // such a length.
  if (n % 4 == 1) {
    out.clear();
    return false;
  }
  // Example: 6 characters give 3 bytes from the first quad plus 1 from the 2-character tail, 4
  // bytes in all.
  const size_t size = n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
  out.resize(size);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Whole quads: a negative table entry anywhere makes `bad` negative.
  int bad = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4, dst += 3) {
    const int a = rev[in[i]], b = rev[in[i + 1]], c = rev[in[i + 2]], d = rev[in[i + 3]];
    bad |= a | b | c | d;
    // With a -1 entry the shifted value is garbage, but those bytes are discarded once `bad` is
    // checked below.
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  // The tail of 2 or 3 characters; its unused low bits must be zero, so
  // that each byte string has one text.
  const size_t rest = n - i;
  if (rest >= 2) {
    const int a = rev[in[i]], b = rev[in[i + 1]], c = rest == 3 ? rev[in[i + 2]] : 0;
    bad |= a | b | c;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    dst[0] = static_cast<unsigned char>(v >> 16);
    if (rest == 3) dst[1] = static_cast<unsigned char>(v >> 8);
    // With 2 characters the low 4 bits of the second are unused, with 3 the low 2 bits of the
    // third: "TR" is refused where "TQ" decodes to that same byte.
    const uint32_t unused = rest == 2 ? (v & 0xFFFF) : (v & 0xFF);
    if (unused != 0 && bad >= 0) bad = -1;
  }
  if (bad < 0) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  if (!Decode(text.substr(0, text.size() - pad), kStdRev, out)) return std::nullopt;
  // The padding must be exactly what the data length implies.
  if ((text.size() - pad) % 4 != (pad == 0 ? 0 : 4 - pad)) return std::nullopt;
  return out;
}

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }

std::optional<std::string> Base64URLDecode(std::string_view text) {
  std::string out;
  if (!Base64URLDecodeTo(text, out)) return std::nullopt;
  return out;
}

// Decode clears `out` on failure and resizes it to the exact decoded length on success.
bool Base64URLDecodeTo(std::string_view text, std::string& out) { return Decode(text, kURLRev, out); }

}  // namespace tw::security
