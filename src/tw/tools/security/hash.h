// Digests and keyed digests as lowercase hexadecimal text, the PKCE "S256"
// code challenge, and a constant-time string comparison. Also the raw
// HMAC-SHA256 used to sign tokens (no hex round trip on the hot path).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::security {

std::string MD5(std::string_view text);
std::string SHA256(std::string_view text);
std::string SHA512(std::string_view text);

// HMAC-SHA256 / HMAC-SHA512 of `text` keyed with `secret`, hexadecimal.
std::string HS256(std::string_view text, std::string_view secret);
std::string HS512(std::string_view text, std::string_view secret);

// The 32 raw bytes of HMAC-SHA256. Reuses a per-thread MAC context.
std::array<uint8_t, 32> HmacSha256(std::string_view data, std::string_view key);

// SHA-256 of the verifier, base64url without padding (RFC 7636).
std::string S256Challenge(std::string_view verifier);

// Constant-time for equal lengths; different lengths are unequal at once.
bool Equal(std::string_view a, std::string_view b);

}  // namespace tw::security
