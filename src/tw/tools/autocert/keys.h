// The key material of certificate automation: ECDSA P-256 keys (the
// account's and each certificate's), their JWK form and thumbprint for JWS
// signatures, certificate signing requests, and the self-signed validation
// certificate of the TLS-ALPN challenge. OpenSSL stays in keys.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::autocert {

class EcKey {
 public:
  static Result<EcKey> Generate();
  // Reads a PEM private key; only P-256 keys are accepted.
  static Result<EcKey> FromPEM(std::string_view pem);

  // PKCS#8 PEM ("PRIVATE KEY"). Secret: never log it.
  std::string PEM() const;
  // The public key as a JWK with its members in lexicographic order (RFC 7638).
  std::string JWK() const;
  // base64url(SHA-256(JWK)).
  std::string Thumbprint() const;
  // An ES256 signature: r and s, 32 bytes each (RFC 7518).
  Result<std::string> Sign(std::string_view data) const;

  void* Raw() const { return key_.get(); }  // EVP_PKEY*

 private:
  std::shared_ptr<void> key_;
};

// A DER certificate signing request for `hosts` (the first is the subject's
// common name, all are subject alternative names).
Result<std::string> MakeCSR(const EcKey& key, const std::vector<std::string>& hosts);

// The TLS-ALPN-01 validation certificate for `host` (RFC 8737): self-signed,
// naming only the host, with the critical acmeIdentifier extension holding
// SHA-256 of the key authorisation. PEM.
Result<std::string> MakeAlpnCertificate(const EcKey& key, std::string_view host, std::string_view keyAuthorization);

// A self-signed certificate for `hosts` valid for `lifetime` (tests, benchmarks). PEM.
Result<std::string> MakeSelfSigned(const EcKey& key, const std::vector<std::string>& hosts,
                                   std::chrono::seconds lifetime);

}  // namespace tw::autocert
