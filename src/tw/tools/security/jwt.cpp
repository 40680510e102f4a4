#include "tw/tools/security/jwt.h"

#include <array>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <openssl/crypto.h>

#include "tw/tools/json/json.h"
#include "tw/tools/security/base64.h"
#include "tw/tools/security/hash.h"

namespace tw::security {

namespace json = boost::json;

const Error& ErrTokenMalformed() {
  static const Error e("token is malformed");
  return e;
}
const Error& ErrTokenUnverifiable() {
  static const Error e("token is unverifiable");
  return e;
}
const Error& ErrTokenSignatureInvalid() {
  static const Error e("token signature is invalid");
  return e;
}
const Error& ErrTokenExpired() {
  static const Error e("token is expired");
  return e;
}
const Error& ErrTokenNotValidYet() {
  static const Error e("token is not valid yet");
  return e;
}
const Error& ErrTokenUsedBeforeIssued() {
  static const Error e("token used before issued");
  return e;
}
const Error& ErrTokenNotAClaimMap() {
  static const Error e("unable to parse token");
  return e;
}

namespace {

// base64url of {"alg":"HS256","typ":"JWT"}
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

std::unexpected<Error> Malformed(std::string_view why) {
  return Fail(Error::Wrapped(fmt::format("{}: {}", ErrTokenMalformed().message(), why), ErrTokenMalformed()));
}

std::unexpected<Error> InvalidClaim(const Error& which) {
  return Fail(Error::Wrapped("token has invalid claims: " + which.message(), which));
}

struct Segments {
  std::string_view header, claims, signature, signed_;  // signed_ = header "." claims
};

Result<Segments> Split(std::string_view token) {
  size_t a = token.find('.');
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  Segments s;
  s.header = token.substr(0, a);
  s.claims = token.substr(a + 1, b - a - 1);
  s.signature = token.substr(b + 1);
  s.signed_ = token.substr(0, b);
  return s;
}

// Scratch space reused by the decoders of this thread.
std::string& Scratch() {
  thread_local std::string buf;
  return buf;
}

// The header's "alg"; the header must be a JSON object naming one.
Result<std::string> HeaderAlg(std::string_view segment) {
  if (segment == kHeaderSegment) return std::string("HS256");  // the header this code writes
  std::string& raw = Scratch();
  if (!Base64URLDecodeTo(segment, raw)) return Malformed("could not base64 decode header");
  std::array<unsigned char, 1024> buf;
  json::monotonic_resource mr(buf.data(), buf.size());
  boost::system::error_code ec;
  json::value v = json::parse(raw, ec, &mr);
  if (ec || !v.is_object()) return Malformed("could not JSON decode header");
  const auto* alg = v.as_object().if_contains("alg");
  if (!alg || !alg->is_string()) return Fail(Error::Wrapped(
      ErrTokenUnverifiable().message() + ": signing method (alg) is unspecified", ErrTokenUnverifiable()));
  return std::string(alg->as_string());
}

Result<JWTClaims> DecodeClaims(std::string_view segment) {
  std::string& raw = Scratch();
  if (!Base64URLDecodeTo(segment, raw)) return Malformed("could not base64 decode claim");
  // The claims live in one bump-allocated block owned by the result: a
  // handful of small strings need no allocation each.
  thread_local json::parser parser;  // keeps its work stack between tokens
  parser.reset();
  boost::system::error_code ec;
  parser.write(raw, ec);
  json::value v = ec ? json::value() : parser.release();
  if (ec) return Malformed("could not JSON decode claim");
  if (!v.is_object()) return Fail(ErrTokenNotAClaimMap());
  return std::move(v.as_object());
}

// A NumericDate claim as seconds; nothing when absent.
Result<std::optional<double>> NumericDate(const JWTClaims& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (!v || v->is_null()) return std::optional<double>();
  if (v->is_int64()) return std::optional<double>(double(v->get_int64()));
  if (v->is_uint64()) return std::optional<double>(double(v->get_uint64()));
  if (v->is_double()) return std::optional<double>(v->get_double());
  return Fail(Error::Wrapped(fmt::format("token has invalid claims: invalid type for claim: {} is invalid", name),
                             ErrTokenMalformed()));
}

Result<> ValidateTimes(const JWTClaims& claims, bool checkIssuedAt) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto exp = NumericDate(claims, "exp");
  if (!exp) return Fail(exp.error());
  if (*exp && !(now < **exp)) return InvalidClaim(ErrTokenExpired());
  auto nbf = NumericDate(claims, "nbf");
  if (!nbf) return Fail(nbf.error());
  if (*nbf && now < **nbf) return InvalidClaim(ErrTokenNotValidYet());
  if (checkIssuedAt) {
    auto iat = NumericDate(claims, "iat");
    if (!iat) return Fail(iat.error());
    if (*iat && now < **iat) return InvalidClaim(ErrTokenUsedBeforeIssued());
  }
  return Ok();
}

}  // namespace

Result<std::string> NewJWT(const JWTClaims& claims, std::string_view signingKey, std::chrono::seconds duration) {
  if (signingKey.empty()) return Fail("missing or invalid signing key");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  JWTClaims payload;
  payload.reserve(claims.size() + 1);
  payload["exp"] = (now + duration).count();
  for (const auto& kv : claims) payload[kv.key()] = kv.value();

  std::string token(kHeaderSegment);
  token += '.';
  token += Base64URLEncode(tw::json::Serialize(payload));
  auto mac = HmacSha256(token, signingKey);
  token += '.';
  token += Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return token;
}

Result<JWTClaims> ParseJWT(std::string_view token, std::string_view verificationKey) {
  auto seg = Split(token);
  if (!seg) return Fail(seg.error());
  auto alg = HeaderAlg(seg->header);
  if (!alg) return Fail(alg.error());
  if (*alg != "HS256") {
    return Fail(Error::Wrapped(
        fmt::format("{}: signing method {} is invalid", ErrTokenSignatureInvalid().message(), *alg),
        ErrTokenSignatureInvalid()));
  }
  if (verificationKey.empty()) {
    return Fail(Error::Wrapped(ErrTokenUnverifiable().message() + ": missing verification key",
                               ErrTokenUnverifiable()));
  }
  auto claims = DecodeClaims(seg->claims);
  if (!claims) return Fail(claims.error());

  std::string& sig = Scratch();
  if (!Base64URLDecodeTo(seg->signature, sig)) return Malformed("could not base64 decode signature");
  auto want = HmacSha256(seg->signed_, verificationKey);
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return Fail(Error::Wrapped(ErrTokenSignatureInvalid().message() + ": signature is invalid",
                               ErrTokenSignatureInvalid()));
  }
  if (auto r = ValidateTimes(*claims, false); !r) return Fail(r.error());
  return claims;
}

Result<JWTClaims> ParseUnverifiedJWT(std::string_view token) {
  auto seg = Split(token);
  if (!seg) return Fail(seg.error());
  auto alg = HeaderAlg(seg->header);
  if (!alg) return Fail(alg.error());
  auto claims = DecodeClaims(seg->claims);
  if (!claims) return Fail(claims.error());
  if (auto r = ValidateTimes(*claims, true); !r) return Fail(r.error());
  return claims;
}

}  // namespace tw::security
