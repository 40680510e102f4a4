// The device's two secrets: the device token it presents to the relay, and
// the recovery code that is the passphrase of its backups.
#pragma once

#include <string>
#include <string_view>

namespace kelpford::device {

// 32 random bytes, base64url without padding (43 characters).
std::string NewDeviceToken();

// 20 random bytes in base32 (A-Z, 2-7, no padding), as eight groups of four
// joined by "-": "ABCD-EFGH-...".
std::string NewRecoveryCode();

// The form a recovery code has as a passphrase: surrounding white space
// trimmed, letters upper-cased, every space, tab and "-" removed.
std::string NormalizeRecoveryCode(std::string_view code);

}  // namespace kelpford::device
