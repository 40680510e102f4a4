// Base64 in its two alphabets: the standard one (with "=" padding) for
// stored ciphertexts, and the URL-safe one without padding for tokens and
// PKCE challenges. Decoding is strict: foreign characters, a wrong length
// or stray bits in the last character are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::security {

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view data);  // no padding
std::optional<std::string> Base64URLDecode(std::string_view text);
// Decodes into `out` (cleared first); false on malformed input.
bool Base64URLDecodeTo(std::string_view text, std::string& out);

}  // namespace tw::security
