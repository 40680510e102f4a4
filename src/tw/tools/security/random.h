// Random strings: secrets, ids and tokens from OpenSSL's CSPRNG, plus fast
// non-cryptographic variants for values that only need to look random.
// Every symbol of the alphabet is equally likely (no modulo bias).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::security {

// The default alphabet: A-Z, a-z, 0-9.
inline constexpr std::string_view kDefaultAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `length` characters drawn from the CSPRNG. A failing CSPRNG is fatal: the
// process aborts rather than hand out a predictable secret.
std::string RandomString(size_t length);
// As RandomString, over the bytes of `alphabet` (a byte listed twice is
// twice as likely). An empty alphabet gives an empty string.
std::string RandomStringWithAlphabet(size_t length, std::string_view alphabet);

// A uniform value in [0, n) from the CSPRNG (0 when n <= 1).
uint64_t RandomBelow(uint64_t n);

// Not for secrets: a per-thread seeded generator, much faster than the CSPRNG.
std::string PseudorandomString(size_t length);
std::string PseudorandomStringWithAlphabet(size_t length, std::string_view alphabet);

}  // namespace tw::security
