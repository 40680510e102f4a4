/*
 * Wraps OpenSSL for P-256 keys. EcKey holds an EVP_PKEY in a shared pointer, so copies share one
 * key. It offers PEM export, the JWK and its thumbprint, and ES256 signing in JWS form. MakeCSR
 * builds a DER request. NewSelfSigned and SignAndEncode together build the certificates of
 * MakeSelfSigned and MakeAlpnCertificate. Most failure paths clear OpenSSL's error queue, so stale
 * entries do not reach later calls.
 */
#include "tw/tools/autocert/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "tw/tools/security/base64.h"

namespace tw::autocert {

namespace {

// Copies the whole content of a memory BIO; the pointer from BIO_get_mem_data stays owned by the
// BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// A coordinate of the public key, 32 bytes big-endian.
std::string Coordinate(EVP_PKEY* k, const char* name) {
  // Gives "" when the parameter cannot be read. BN_bn2binpad left-pads with zeros, so a 31-byte
  // coordinate still yields the 32 bytes a P-256 JWK needs.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return {};
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  return out;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The subject alternative name extension value: "DNS:a,DNS:b".
std::string SanList(const std::vector<std::string>& hosts) {
  // Example: {"a.example","b.example"} gives "DNS:a.example,DNS:b.example".
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += "DNS:" + h;
  }
  return san;
}

Result<X509Ptr> NewSelfSigned(const EcKey& key, const std::vector<std::string>& hosts, std::chrono::seconds lifetime) {
  X509Ptr x(X509_new(), X509_free);
  auto* pkey = static_cast<EVP_PKEY*>(key.Raw());
  // Version value 2 means an X.509 v3 certificate, which is required for extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial positive as a DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Validity starts an hour in the past, so a peer whose clock is up to an hour behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), long(lifetime.count()));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(hosts.front().c_str()),
                             -1, -1, 0);
  // Issuer equals subject, making the certificate self-signed.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), pkey);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  std::string san = SanList(hosts);
  // Fails for host names the subject alternative name syntax rejects.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (!ext) {
    ERR_clear_error();
    return Fail("autocert: invalid host names for a certificate");
  }
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  return x;
}

Result<std::string> SignAndEncode(X509* x, const EcKey& key) {
  // X509_sign returns the signature size, and 0 on failure.
  if (X509_sign(x, static_cast<EVP_PKEY*>(key.Raw()), EVP_sha256()) == 0) {
    ERR_clear_error();
    return Fail("autocert: signing a certificate failed");
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  std::string pem = BioText(bio);
  BIO_free(bio);
  return pem;
}

}  // namespace

Result<EcKey> EcKey::Generate() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) {
    ERR_clear_error();
    return Fail("autocert: generating a key failed");
  }
  EcKey key;
  // The deleter frees the EVP_PKEY when the last copy of the key goes away.
  key.key_ = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return key;
}

Result<EcKey> EcKey::FromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The error queue is cleared whether or not the read worked.
  ERR_clear_error();
  if (!k) return Fail("autocert: the key cannot be read");
  char group[64] = {};
  size_t len = 0;
  // Only EC keys on prime256v1, OpenSSL's name for P-256, pass, since JWK, Coordinate and Sign
  // assume 32-byte values.
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group) != "prime256v1") {
    EVP_PKEY_free(k);
    ERR_clear_error();
    return Fail("autocert: the key is not an ECDSA P-256 key");
  }
  EcKey key;
  key.key_ = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return key;
}

std::string EcKey::PEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(Raw()), nullptr, nullptr, 0, nullptr, nullptr);
  std::string pem = BioText(bio);
  BIO_free(bio);
  return pem;
}

std::string EcKey::JWK() const {
  auto* k = static_cast<EVP_PKEY*>(Raw());
  // The fixed member order and absence of whitespace make the text, and so Thumbprint, identical
  // on every call.
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})",
                     security::Base64URLEncode(Coordinate(k, OSSL_PKEY_PARAM_EC_PUB_X)),
                     security::Base64URLEncode(Coordinate(k, OSSL_PKEY_PARAM_EC_PUB_Y)));
}

std::string EcKey::Thumbprint() const { return security::Base64URLEncode(Sha256(JWK())); }

Result<std::string> EcKey::Sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  // The first EVP_DigestSign call, with a null buffer, only reports the maximum DER length. The
  // second call signs, and len shrinks to the real length.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(Raw())) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) {
    ERR_clear_error();
    return Fail("autocert: signing failed");
  }
  // DER (r, s) to the fixed-size form of JWS.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  if (!sig) return Fail("autocert: signing failed");
  // DER lengths vary with r and s, so each is padded to 32 bytes, giving r then s in 64 bytes.
  std::string out(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

Result<std::string> MakeCSR(const EcKey& key, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return Fail("autocert: a request without hosts");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Version value 0 is the only CSR version.
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(hosts.front().c_str()),
                             -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), static_cast<EVP_PKEY*>(key.Raw()));
  std::string san = SanList(hosts);
  // A DNS name list needs no certificate context, so none is passed.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) {
    ERR_clear_error();
    return Fail("autocert: invalid host names for a certificate request");
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext);
  X509_REQ_add_extensions(req.get(), exts);
  // The extension list is freed here together with its extension once it has been added to the
  // request.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (X509_REQ_sign(req.get(), static_cast<EVP_PKEY*>(key.Raw()), EVP_sha256()) == 0) {
    ERR_clear_error();
    return Fail("autocert: signing the certificate request failed");
  }
  // The first call only sizes the DER. The second writes through a copy of the pointer, because
  // i2d advances the pointer it is given.
  int n = i2d_X509_REQ(req.get(), nullptr);
  std::string der(size_t(n), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

Result<std::string> MakeAlpnCertificate(const EcKey& key, std::string_view host, std::string_view keyAuthorization) {
  // A one-week validity, naming only `host`.
  auto x = NewSelfSigned(key, {std::string(host)}, std::chrono::hours(24 * 7));
  if (!x) return Fail(x.error());
  // id-pe-acmeIdentifier (1.3.6.1.5.5.7.1.31): an OCTET STRING of the digest, critical.
  std::string digest = Sha256(keyAuthorization);
  ASN1_OCTET_STRING* inner = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(inner, reinterpret_cast<const unsigned char*>(digest.data()), int(digest.size()));
  unsigned char* der = nullptr;
  // The digest is DER-encoded as an OCTET STRING, and that encoding is wrapped again as the
  // extension value. The value therefore holds 04 20 followed by the 32 digest bytes.
  int derLen = i2d_ASN1_OCTET_STRING(inner, &der);
  ASN1_OCTET_STRING_free(inner);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, der, derLen);
  OPENSSL_free(der);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // The 1 marks the extension critical.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  if (!ext) {
    ERR_clear_error();
    return Fail("autocert: building the validation certificate failed");
  }
  X509_add_ext(x->get(), ext, -1);
  X509_EXTENSION_free(ext);
  return SignAndEncode(x->get(), key);
}

Result<std::string> MakeSelfSigned(const EcKey& key, const std::vector<std::string>& hosts,
                                   std::chrono::seconds lifetime) {
  // Checked here because NewSelfSigned reads hosts.front().
  if (hosts.empty()) return Fail("autocert: a certificate without hosts");
  auto x = NewSelfSigned(key, hosts, lifetime);
  if (!x) return Fail(x.error());
  return SignAndEncode(x->get(), key);
}

}  // namespace tw::autocert
