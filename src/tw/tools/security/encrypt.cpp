/*
 * Seals and opens short secrets with AES-GCM through OpenSSL's EVP API, the key's length picking
 * AES-128, -192 or -256. Encrypt fills one buffer with nonce, ciphertext and tag and
 * base64-encodes it; Decrypt decodes it, splits the same layout and leaves the rejection of a
 * wrong key or a changed byte to the GCM tag check.
 */
#include "tw/tools/security/encrypt.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tw/tools/security/base64.h"

namespace tw::security {

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Any other length fails before an OpenSSL context is created.
Result<const EVP_CIPHER*> CipherForKey(std::string_view key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> Encrypt(std::string_view data, std::string_view key) {
  auto cipher = CipherForKey(key);
  if (!cipher) return Fail(cipher.error());

  // nonce | ciphertext | tag, sealed in place.
  std::string sealed(kNonceSize + data.size() + kTagSize, '\0');
  // A fresh random nonce for each call; it is also the IV passed below, and OpenSSL's default GCM
  // IV length is 12 bytes, so no length needs setting.
  if (RAND_bytes(U(sealed), kNonceSize) != 1) return Fail("encrypt: the random source failed");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // Example: 5 bytes of data give a 33-byte buffer (12 + 5 + 16) and 44 base64 characters; the tag
  // lands right after the n + fin ciphertext bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(sealed)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(sealed) + kNonceSize, &n, U(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(sealed) + kNonceSize + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, U(sealed) + kNonceSize + n + fin) != 1) {
    return Fail("encrypt: the cipher failed");
  }
  return Base64Encode(sealed);
}

Result<std::string> Decrypt(std::string_view text, std::string_view key) {
  auto cipher = CipherForKey(key);
  if (!cipher) return Fail(cipher.error());
  auto sealed = Base64Decode(text);
  if (!sealed) return Fail("illegal base64 data");
  // Anything shorter than 28 bytes cannot hold a nonce and a tag; it gets the same message as a
  // tag mismatch.
  if (sealed->size() < size_t(kNonceSize + kTagSize)) return Fail("cipher: message authentication failed");

  const size_t cipherLen = sealed->size() - kNonceSize - kTagSize;
  std::string plain(cipherLen, '\0');
  std::string tag = sealed->substr(kNonceSize + cipherLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(*sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(plain), &n, U(*sealed) + kNonceSize, static_cast<int>(cipherLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(plain) + n, &fin) != 1) {
    return Fail("cipher: message authentication failed");
  }
  plain.resize(size_t(n + fin));
  return plain;
}

}  // namespace tw::security
