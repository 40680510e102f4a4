// TLS for the server: the certificate a handshake is answered with, chosen
// per handshake from what the client's hello asked for, by a source that
// may take its time (obtaining a certificate) without holding a server
// thread. OpenSSL stays in the .cpp files; callers see only these types.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::http {

// The protocol name a certificate authority offers when it validates a
// host through TLS (RFC 8737).
inline constexpr std::string_view kAcmeTlsProtocol = "acme-tls/1";

// What the server needs from a client's first TLS message.
struct ClientHello {
  std::string serverName;              // lower case, no trailing dot; "" without SNI
  std::vector<std::string> protocols;  // ALPN, in the client's order

  bool Offers(std::string_view protocol) const;
};

// A certificate chain (leaf first) and its private key, ready for
// handshakes. Immutable, shared between handshakes.
class Certificate {
 public:
  // Parses PEM: one or more "CERTIFICATE" blocks and a private key.
  // `acmeChallenge` marks a TLS-ALPN validation certificate, which is only
  // ever served to a client offering "acme-tls/1".
  static Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view chainPem, std::string_view keyPem,
                                                            bool acmeChallenge = false);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  std::chrono::system_clock::time_point NotBefore() const { return notBefore_; }
  std::chrono::system_clock::time_point NotAfter() const { return notAfter_; }
  bool AcmeChallenge() const { return acmeChallenge_; }
  // Whether the leaf names `host` (its subject alternative names).
  bool Covers(std::string_view host) const;
  // The leaf's SHA-256 fingerprint, hex (for logs; it is public).
  std::string Fingerprint() const;

  // The OpenSSL objects: X509*, STACK_OF(X509)* of the intermediates, EVP_PKEY*.
  void* Leaf() const { return leaf_; }
  void* Chain() const { return chain_; }
  void* Key() const { return key_; }

 private:
  Certificate() = default;
  void* leaf_ = nullptr;
  void* chain_ = nullptr;
  void* key_ = nullptr;
  bool acmeChallenge_ = false;
  std::chrono::system_clock::time_point notBefore_{}, notAfter_{};
};

using CertificateResult = Result<std::shared_ptr<const Certificate>>;

// Supplies the certificate of each handshake. `done` may be called at once
// or later from any thread; the handshake waits for it without holding its
// thread. An error ends the handshake with an alert.
class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  virtual void GetCertificate(const ClientHello& hello, std::function<void(CertificateResult)> done) = 0;
};

struct TlsConfig {
  std::shared_ptr<CertificateSource> certificates;
};

// How far a TLS client's first bytes were understood.
enum class HelloParse {
  Incomplete,  // more bytes are needed
  NotTls,      // not a TLS handshake (a plain HTTP request, say)
  Ok,
};

// Reads the SNI host name and the ALPN list from the start of a TLS
// connection (the first record, which carries the ClientHello). Fields that
// do not fit the first record count as absent.
HelloParse ParseClientHello(std::string_view bytes, ClientHello& out);

// The most bytes ParseClientHello needs: one full record with its header.
inline constexpr size_t kMaxHelloRecord = 5 + 16384 + 2048;

}  // namespace tw::http
