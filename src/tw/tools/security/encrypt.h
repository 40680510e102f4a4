// Symmetric encryption of short secrets (the stored settings): AES-GCM
// keyed with the key's bytes (16, 24 or 32 bytes: AES-128/192/256) and a
// random 12-byte nonce. Text form: standard base64 (padded) of the nonce,
// then the ciphertext, then the 16-byte tag.
#pragma once

#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::security {

Result<std::string> Encrypt(std::string_view data, std::string_view key);
// Fails on a wrong key, damaged or truncated text alike.
Result<std::string> Decrypt(std::string_view text, std::string_view key);

}  // namespace tw::security
