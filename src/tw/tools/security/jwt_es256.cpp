/*
 * Builds an ES256 token by loading the PEM private key into OpenSSL and checking that it is an
 * elliptic-curve key on P-256. It then signs the base64url header and claims with SHA-256 and
 * turns OpenSSL's DER-encoded signature into the fixed 64-byte r||s form that JWS uses. Every
 * OpenSSL object is owned by a unique_ptr with its matching free function, so each early return
 * releases whatever was already allocated.
 */
#include "tw/tools/security/jwt_es256.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "tw/tools/json/json.h"
#include "tw/tools/security/base64.h"

namespace tw::security {

namespace {

// Takes the oldest queued OpenSSL error and then clears the thread's whole error queue, so a later
// failure does not report a stale error. When the queue is empty, only `what` is returned.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

Result<std::string> NewES256JWT(const boost::json::object& claims, std::string_view pemKey,
                                const boost::json::object& extraHeader) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pemKey.data(), int(pemKey.size())), BIO_free);
  if (!bio) return Fail("failed to read the private key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Fail(OpenSSLError("invalid PEM private key"));
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return Fail("the private key is not an elliptic-curve key");
  char curve[64] = {};
  size_t curveLen = 0;
  // prime256v1 is OpenSSL's name for the P-256 curve. A key that is valid but on any other curve
  // is refused here, before signing.
  if (!EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &curveLen) ||
      std::string_view(curve, curveLen) != "prime256v1") {
    return Fail("the private key is not on the P-256 curve");
  }

  boost::json::object header{{"alg", "ES256"}, {"typ", "JWT"}};
  // Extra fields are written after the defaults, so an entry named alg or typ replaces the default
  // value.
  for (const auto& kv : extraHeader) header[kv.key()] = kv.value();
  std::string input = Base64URLEncode(json::Serialize(header)) + "." + Base64URLEncode(json::Serialize(claims));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Signing takes two calls. The first passes a null output and only reports the largest DER
  // length. The second writes the signature and sets derLen to its real size, which can be
  // smaller.
  size_t derLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derLen, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(OpenSSLError("failed to sign the token"));
  }
  std::string der(derLen, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &derLen,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(OpenSSLError("failed to sign the token"));
  }
  // JWS wants r and s as two 32-byte big-endian numbers, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, long(derLen)), ECDSA_SIG_free);
  if (!sig) return Fail(OpenSSLError("failed to read the signature"));
  // BN_bn2binpad left-pads each number with zeros to exactly 32 bytes, so an r with 31 significant
  // bytes gets one leading zero. It returns -1 when the number does not fit.
  std::string raw(64, '\0');
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) != 32) {
    return Fail("failed to encode the signature");
  }
  return input + "." + Base64URLEncode(raw);
}

}  // namespace tw::security
