/*
 * Computes hex digests, raw and hex HMACs, the PKCE S256 challenge and a constant-time comparison
 * through OpenSSL 3's fetch API. Each digest function fetches its algorithm once into a
 * function-local static; HMAC keeps one context per thread and digest and re-keys it on each call.
 * Any OpenSSL failure aborts through Fatal, so no caller receives an empty or partial result.
 */
#include "tw/tools/security/hash.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "tw/tools/security/base64.h"

namespace tw::security {

namespace {

[[noreturn]] void Fatal(const char* what) {
  // Only a broken OpenSSL installation gets here (a digest that every
  // build has is missing); going on would hand out wrong signatures.
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// High nibble first, lowercase: the byte 0xA5 becomes "a5", so n bytes give 2n characters.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// One digest type fetched once per process.
const EVP_MD* Digest(const char* name) {
  // The fetched reference is held by the calling static for the rest of the process.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) Fatal(name);
  return md;
}

std::string HexDigest(const EVP_MD* md, std::string_view text) {
  // EVP_MAX_MD_SIZE fits any digest; n gives the real length, 16 for MD5, hence 32 hex characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) Fatal("digest");
  return Hex(out, n);
}

// A MAC context per thread and digest, set up once; each call only
// re-keys it.
class HmacContext {
 public:
  explicit HmacContext(const char* digest) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac_) Fatal("HMAC fetch");
    ctx_ = EVP_MAC_CTX_new(mac_);
    if (!ctx_) Fatal("HMAC context");
    // Length 0 lets OpenSSL measure the name itself; the digest is set once here and stays across
    // every re-keying.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(ctx_, params) != 1) Fatal("HMAC digest");
  }
  ~HmacContext() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;

  size_t Compute(std::string_view data, std::string_view key, unsigned char* out, size_t cap) {
    // HMAC accepts an empty key; OpenSSL wants a non-null pointer for it.
    static const unsigned char kEmpty = 0;
    const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    size_t n = 0;
    // Passing nullptr params keeps the digest chosen in the constructor; init with the new key
    // restarts the MAC.
    if (EVP_MAC_init(ctx_, k, key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx_, out, &n, cap) != 1) {
      Fatal("HMAC");
    }
    return n;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

HmacContext& Hmac256() {
  // The context carries state between init, update and final, so each thread has its own; it is
  // freed when the thread exits.
  thread_local HmacContext ctx("SHA256");
  return ctx;
}

HmacContext& Hmac512() {
  thread_local HmacContext ctx("SHA512");
  return ctx;
}

}  // namespace

std::string MD5(std::string_view text) {
  static const EVP_MD* md = Digest("MD5");
  return HexDigest(md, text);
}

std::string SHA256(std::string_view text) {
  static const EVP_MD* md = Digest("SHA256");
  return HexDigest(md, text);
}

std::string SHA512(std::string_view text) {
  static const EVP_MD* md = Digest("SHA512");
  return HexDigest(md, text);
}

std::array<uint8_t, 32> HmacSha256(std::string_view data, std::string_view key) {
  std::array<uint8_t, 32> out{};
  Hmac256().Compute(data, key, out.data(), out.size());
  return out;
}

std::string HS256(std::string_view text, std::string_view secret) {
  auto mac = HmacSha256(text, secret);
  return Hex(mac.data(), mac.size());
}

std::string HS512(std::string_view text, std::string_view secret) {
  unsigned char out[64];
  // SHA-512 yields 64 bytes, hence 128 hex characters.
  size_t n = Hmac512().Compute(text, secret, out, sizeof out);
  return Hex(out, n);
}

std::string S256Challenge(std::string_view verifier) {
  static const EVP_MD* md = Digest("SHA256");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), out, &n, md, nullptr) != 1) Fatal("digest");
  // The 32 digest bytes encode to 43 base64url characters without padding.
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

bool Equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold a null pointer, so they are settled here before CRYPTO_memcmp sees them.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tw::security
