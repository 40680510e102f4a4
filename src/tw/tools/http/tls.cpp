/*
 * Loads certificate chains and keys from PEM into OpenSSL objects owned by Certificate, and reads
 * SNI and ALPN from the raw first TLS record. FromPEM fills the object step by step; on any
 * failure the partly built Certificate is released by its destructor. ParseClientHello walks the
 * record with Reader, whose failure flag is sticky: a truncated field yields zeros and empty views
 * instead of reads past the end. Two helpers then copy the host name and the protocol list into
 * the ClientHello.
 */
#include "tw/tools/http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace tw::http {

// Exact, case-sensitive match against the names as the client sent them.
bool ClientHello::Offers(std::string_view protocol) const {
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

// ---- certificates ----

namespace {

// A null or unparsable time becomes the default time_point (the epoch). timegm reads the
// broken-down time as UTC.
std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

// Each pointer is freed only if set, so a Certificate abandoned halfway through FromPEM is cleaned
// up here.
Certificate::~Certificate() {
  if (leaf_) X509_free(static_cast<X509*>(leaf_));
  if (chain_) sk_X509_pop_free(static_cast<STACK_OF(X509)*>(chain_), X509_free);
  if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view chainPem, std::string_view keyPem,
                                                                bool acmeChallenge) {
  // Built with new rather than make_shared because the constructor is private.
  std::shared_ptr<Certificate> c(new Certificate());
  c->acmeChallenge_ = acmeChallenge;
  {
    BIO* bio = BIO_new_mem_buf(chainPem.data(), int(chainPem.size()));
    // The stack is attached before reading, so intermediates pushed so far are owned even if a
    // later step fails. The first PEM certificate becomes the leaf; later ones are kept in order.
    auto* chain = sk_X509_new_null();
    c->chain_ = chain;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (!c->leaf_) {
        c->leaf_ = x;
      } else {
        sk_X509_push(chain, x);
      }
    }
    ERR_clear_error();  // the end of the input reads as an error
    BIO_free(bio);
  }
  if (!c->leaf_) return Fail("tls: no certificate in the chain");
  {
    BIO* bio = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
    c->key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  // Never the key's text in an error: only that it could not be read.
  if (!c->key_) {
    ERR_clear_error();
    return Fail("tls: the private key cannot be read");
  }
  auto* leaf = static_cast<X509*>(c->leaf_);
  // Fails unless the key is the private half of the leaf's public key.
  if (X509_check_private_key(leaf, static_cast<EVP_PKEY*>(c->key_)) != 1) {
    ERR_clear_error();
    return Fail("tls: the private key does not match the certificate");
  }
  c->notBefore_ = ToTimePoint(X509_get0_notBefore(leaf));
  c->notAfter_ = ToTimePoint(X509_get0_notAfter(leaf));
  return std::shared_ptr<const Certificate>(std::move(c));
}

// Passing the length means host need not be NUL-terminated. Wildcards such as "w*.example.com"
// never match, while "*.example.com" can.
bool Certificate::Covers(std::string_view host) const {
  return X509_check_host(static_cast<X509*>(leaf_), host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

std::string Certificate::Fingerprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(static_cast<X509*>(leaf_), EVP_sha256(), md, &n);
  std::string out;
  // Lowercase hex, two characters per byte: a 32-byte SHA-256 digest gives 64 characters.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// ---- the client's hello ----

namespace {

// A bounds-checked reader over big-endian TLS fields.
struct Reader {
  std::string_view s;
  bool ok = true;

  // Big-endian. For example, bytes 0x01 0x02 with n = 2 give 258. After a failure, every later
  // call returns 0 or empty.
  uint32_t Num(size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
    s.remove_prefix(n);
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return {};
    }
    auto b = s.substr(0, n);
    s.remove_prefix(n);
    return b;
  }
  // A field with a length prefix of `lenBytes` bytes.
  Reader Sub(size_t lenBytes) { return Reader{Bytes(Num(lenBytes)), ok}; }
};

// Each entry is a type byte followed by a 2-byte-length name. The first host_name entry (type 0)
// wins and is normalized, for example "Example.COM." becomes "example.com". A truncated entry
// leaves serverName empty.
void ReadServerName(Reader r, ClientHello& out) {
  Reader list = r.Sub(2);
  while (list.ok && !list.s.empty()) {
    uint32_t type = list.Num(1);
    std::string_view name = list.Sub(2).s;
    if (!list.ok) return;
    if (type != 0) continue;
    std::string host(name);
    if (host.ends_with('.')) host.pop_back();
    for (char& ch : host) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    out.serverName = std::move(host);
    return;
  }
}

// Each name has a 1-byte length. An empty or truncated name stops the loop, keeping the names read
// before it.
void ReadProtocols(Reader r, ClientHello& out) {
  Reader list = r.Sub(2);
  while (list.ok && !list.s.empty()) {
    std::string_view p = list.Sub(1).s;
    if (!list.ok || p.empty()) return;
    out.protocols.emplace_back(p);
  }
}

}  // namespace

HelloParse ParseClientHello(std::string_view bytes, ClientHello& out) {
  out = {};
  if (bytes.empty()) return HelloParse::Incomplete;
  // The first two bytes decide NotTls at once: a handshake content type and a major version of 3.
  // A plain "GET" is therefore rejected after one byte.
  if (static_cast<unsigned char>(bytes[0]) != 22) return HelloParse::NotTls;  // a handshake record
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[1]) != 3) return HelloParse::NotTls;
  if (bytes.size() < 5) return HelloParse::Incomplete;
  Reader head{bytes};
  head.Num(3);
  size_t length = head.Num(2);
  // For example, a length of 16384 needs 16389 bytes, within kMaxHelloRecord. A length of 0 or
  // anything larger is not treated as a hello.
  if (length == 0 || 5 + length > kMaxHelloRecord) return HelloParse::NotTls;
  if (bytes.size() < 5 + length) return HelloParse::Incomplete;

  // Only the first record is parsed. A hello that continues in a later record loses its remaining
  // fields.
  Reader r{bytes.substr(5, length)};
  if (r.Num(1) != 1) return HelloParse::NotTls;  // not a ClientHello
  r.Num(3);                                       // its length; a longer one continues in the next record
  r.Num(2);                                       // legacy version
  r.Bytes(32);                                    // random
  r.Sub(1);                                       // session id
  r.Sub(2);                                       // cipher suites
  r.Sub(1);                                       // compression methods
  // When the fixed part is cut short, the result is still Ok, just without SNI or ALPN.
  if (!r.ok) return HelloParse::Ok;
  Reader exts = r.Sub(2);
  if (!exts.ok) exts = Reader{r.s};  // cut short by the record end: read what is there
  // Each extension has at least a 2-byte type and a 2-byte length. Type 0 is server_name and 16 is
  // ALPN; all others are skipped.
  while (exts.ok && exts.s.size() >= 4) {
    uint32_t type = exts.Num(2);
    Reader body = exts.Sub(2);
    if (!exts.ok) break;
    if (type == 0) ReadServerName(body, out);
    if (type == 16) ReadProtocols(body, out);
  }
  return HelloParse::Ok;
}

}  // namespace tw::http
