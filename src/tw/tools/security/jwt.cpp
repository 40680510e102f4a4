/*
 * Creates and checks HS256 JSON Web Tokens. NewJWT signs a fixed header and the claims, adding an
 * "exp" of now plus the duration. ParseJWT and VerifyJWT both run CheckShape for segments,
 * algorithm and key, then read the claims, check the HMAC-SHA256 signature and the exp and nbf
 * times; ParseJWT builds a full JSON object while VerifyJWT streams out only the time claims.
 * ParseUnverifiedJWT checks neither key nor signature but also checks "iat". All base64 decoding
 * goes through one thread-local scratch string, so each step must finish with its decoded text
 * before the next one decodes.
 */
#include "tw/tools/security/jwt.h"

#include <array>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <openssl/crypto.h>

#include "tw/tools/json/json.h"
#include "tw/tools/security/base64.h"
#include "tw/tools/security/hash.h"

namespace tw::security {

namespace json = boost::json;

// Each sentinel error is a function-local static built once; the failure paths below wrap it, so
// every error of one kind carries the same object.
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

// Produces "token is malformed: <why>", wrapping the malformed sentinel.
std::unexpected<Error> Malformed(std::string_view why) {
  return Fail(Error::Wrapped(fmt::format("{}: {}", ErrTokenMalformed().message(), why), ErrTokenMalformed()));
}

std::unexpected<Error> InvalidClaim(const Error& which) {
  return Fail(Error::Wrapped("token has invalid claims: " + which.message(), which));
}

// All views point into the caller's token and stay valid only while it lives.
struct Segments {
  std::string_view header, claims, signature, signed_;  // signed_ = header "." claims
};

// Exactly two dots are required: "a.b.c" splits into header "a", claims "b", signature "c" and
// signed part "a.b"; "a.b" and "a.b.c.d" are refused. Empty segments pass here and fail in later
// checks.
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
  // Keeps its capacity across tokens, so repeated decoding on one thread reuses one allocation.
  thread_local std::string buf;
  return buf;
}

// The header's "alg"; the header must be a JSON object naming one.
Result<std::string> HeaderAlg(std::string_view segment) {
  // Only this exact text takes the shortcut; any other encoding of an HS256 header is decoded and
  // parsed.
  if (segment == kHeaderSegment) return std::string("HS256");  // the header this code writes
  std::string& raw = Scratch();
  if (!Base64URLDecodeTo(segment, raw)) return Malformed("could not base64 decode header");
  // Headers bigger than this stack block make the resource take further blocks from the default
  // resource.
  std::array<unsigned char, 1024> buf;
  json::monotonic_resource mr(buf.data(), buf.size());
  boost::system::error_code ec;
  json::value v = json::parse(raw, ec, &mr);
  if (ec || !v.is_object()) return Malformed("could not JSON decode header");
  const auto* alg = v.as_object().if_contains("alg");
  // A missing or non-string "alg" is reported as unverifiable, not malformed.
  if (!alg || !alg->is_string()) return Fail(Error::Wrapped(
      ErrTokenUnverifiable().message() + ": signing method (alg) is unspecified", ErrTokenUnverifiable()));
  // The string is copied out before the stack buffer holding `v` goes out of scope.
  return std::string(alg->as_string());
}

Result<JWTClaims> DecodeClaims(std::string_view segment) {
  std::string& raw = Scratch();
  if (!Base64URLDecodeTo(segment, raw)) return Malformed("could not base64 decode claim");
  // The claims live in one bump-allocated block owned by the result: a
  // handful of small strings need no allocation each.
  thread_local json::parser parser;  // keeps its work stack between tokens
  // Clears any state left by the previous token, including one that failed partway.
  parser.reset();
  boost::system::error_code ec;
  // write takes the buffer as one complete JSON text, so a truncated object is an error here.
  parser.write(raw, ec);
  json::value v = ec ? json::value() : parser.release();
  if (ec) return Malformed("could not JSON decode claim");
  // Valid JSON that is not an object, such as "[1]", gets its own error.
  if (!v.is_object()) return Fail(ErrTokenNotAClaimMap());
  return std::move(v.as_object());
}

// The registered time claims of a token, as far as they are present.
struct TimeClaims {
  enum Which { kExp, kNbf, kIat };
  // Seconds since the epoch per claim, indexed by Which; badType marks a present value that is
  // neither a number nor null.
  std::optional<double> at[3];
  bool badType[3] = {false, false, false};

  static int Index(std::string_view name) {
    if (name == "exp") return kExp;
    if (name == "nbf") return kNbf;
    if (name == "iat") return kIat;
    return -1;
  }
};

constexpr std::string_view kTimeClaimNames[] = {"exp", "nbf", "iat"};

TimeClaims TimesOf(const JWTClaims& claims) {
  TimeClaims t;
  for (int i = 0; i < 3; ++i) {
    const auto* v = claims.if_contains(kTimeClaimNames[i]);
    // A null claim counts as absent, like a missing one; a string such as "100" sets badType.
    if (!v || v->is_null()) continue;
    if (v->is_int64()) t.at[i] = double(v->get_int64());
    else if (v->is_uint64()) t.at[i] = double(v->get_uint64());
    else if (v->is_double()) t.at[i] = v->get_double();
    else t.badType[i] = true;
  }
  return t;
}

Result<> ValidateTimes(const TimeClaims& t, bool checkIssuedAt) {
  // Without checkIssuedAt only exp and nbf are examined, so even a badly typed "iat" passes.
  const int n = checkIssuedAt ? 3 : 2;
  for (int i = 0; i < n; ++i) {
    if (t.badType[i]) {
      return Fail(Error::Wrapped(
          fmt::format("token has invalid claims: invalid type for claim: {} is invalid", kTimeClaimNames[i]),
          ErrTokenMalformed()));
    }
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Expiry is exclusive: with exp 100 a token is refused at now 100.0; with nbf 100 it is refused
  // at 99.5 and accepted from 100.0.
  if (t.at[TimeClaims::kExp] && !(now < *t.at[TimeClaims::kExp])) return InvalidClaim(ErrTokenExpired());
  if (t.at[TimeClaims::kNbf] && now < *t.at[TimeClaims::kNbf]) return InvalidClaim(ErrTokenNotValidYet());
  if (checkIssuedAt && t.at[TimeClaims::kIat] && now < *t.at[TimeClaims::kIat]) {
    return InvalidClaim(ErrTokenUsedBeforeIssued());
  }
  return Ok();
}

// A streaming reader of the claims that keeps only the time claims: no
// document is built. Duplicate keys: the last one counts, as in the DOM.
struct TimeClaimsHandler {
  // The basic_parser handler interface requires these limits; the largest size_t imposes none.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ec_t = boost::system::error_code;
  TimeClaims times;
  int depth = 0;
  bool topIsObject = false;
  int current = -1;  // index of the time claim whose value comes next
  char key[4] = {};  // the first bytes of a key given in parts
  size_t keyLen = 0;

  // A value at the top level of the claims ends the pending claim.
  void Value(bool numeric, double v = 0) {
    if (depth == 1 && current >= 0) {
      times.at[current].reset();
      times.badType[current] = !numeric;
      if (numeric) times.at[current] = v;
    }
    current = -1;
  }
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    if (depth == 0) topIsObject = true;
    // Value runs before the depth grows, so an object given as a time claim's value is seen at
    // depth 1 and marked as a bad type.
    Value(false);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_array_begin(ec_t&) {
    Value(false);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, ec_t&) {
    for (char c : s) {
      // Only the first four bytes are stored but keyLen counts all, so a longer key like "expires"
      // never matches, while a key given in parts such as "e" then "xp" still assembles to "exp".
      if (keyLen < sizeof key) key[keyLen] = c;
      ++keyLen;
    }
    return true;
  }
  bool on_key(std::string_view s, std::size_t, ec_t& ec) {
    on_key_part(s, 0, ec);
    // Only top-level keys of exactly three bytes can name a time claim.
    current = depth == 1 && keyLen == 3 ? TimeClaims::Index(std::string_view(key, 3)) : -1;
    keyLen = 0;
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, ec_t&) { return true; }
  bool on_string(std::string_view, std::size_t, ec_t&) {
    Value(false);
    return true;
  }
  bool on_number_part(std::string_view, ec_t&) { return true; }
  bool on_int64(int64_t v, std::string_view, ec_t&) {
    Value(true, double(v));
    return true;
  }
  bool on_uint64(uint64_t v, std::string_view, ec_t&) {
    Value(true, double(v));
    return true;
  }
  bool on_double(double v, std::string_view, ec_t&) {
    Value(true, v);
    return true;
  }
  bool on_bool(bool, ec_t&) {
    Value(false);
    return true;
  }
  bool on_null(ec_t&) {
    // Null clears the claim without a type error, matching TimesOf, which treats null as absent.
    if (depth == 1 && current >= 0) {
      times.at[current].reset();
      times.badType[current] = false;
    }
    current = -1;
    return true;
  }
  bool on_comment_part(std::string_view, ec_t&) { return true; }
  bool on_comment(std::string_view, ec_t&) { return true; }
};

// The checks ParseJWT and VerifyJWT share before the claims: segments,
// algorithm and key.
Result<Segments> CheckShape(std::string_view token, std::string_view verificationKey) {
  // This order decides which error wins: a token with two segments fails as malformed even when
  // the key is empty.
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
  return seg;
}

Result<> CheckSignature(const Segments& seg, std::string_view verificationKey) {
  // Overwrites the scratch text, so the claims must already be parsed.
  std::string& sig = Scratch();
  if (!Base64URLDecodeTo(seg.signature, sig)) return Malformed("could not base64 decode signature");
  auto want = HmacSha256(seg.signed_, verificationKey);
  // A signature of the wrong length fails before the constant-time comparison.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return Fail(Error::Wrapped(ErrTokenSignatureInvalid().message() + ": signature is invalid",
                               ErrTokenSignatureInvalid()));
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
  // "exp" is set first, so an "exp" in the caller's claims replaces the computed one.
  payload["exp"] = (now + duration).count();
  for (const auto& kv : claims) payload[kv.key()] = kv.value();

  std::string token(kHeaderSegment);
  token += '.';
  token += Base64URLEncode(tw::json::Serialize(payload));
  // The MAC covers header "." claims, the text built so far.
  auto mac = HmacSha256(token, signingKey);
  token += '.';
  token += Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return token;
}

Result<JWTClaims> ParseJWT(std::string_view token, std::string_view verificationKey) {
  auto seg = CheckShape(token, verificationKey);
  if (!seg) return Fail(seg.error());
  auto claims = DecodeClaims(seg->claims);
  if (!claims) return Fail(claims.error());
  // Claims are decoded before the signature is checked, so undecodable claims report malformed
  // even with a wrong signature; the times are checked only on signed claims.
  if (auto r = CheckSignature(*seg, verificationKey); !r) return Fail(r.error());
  if (auto r = ValidateTimes(TimesOf(*claims), false); !r) return Fail(r.error());
  return claims;
}

Result<> VerifyJWT(std::string_view token, std::string_view verificationKey) {
  auto seg = CheckShape(token, verificationKey);
  if (!seg) return Fail(seg.error());
  std::string& raw = Scratch();
  if (!Base64URLDecodeTo(seg->claims, raw)) return Malformed("could not base64 decode claim");
  json::basic_parser<TimeClaimsHandler> reader{json::parse_options()};
  boost::system::error_code ec;
  // false marks this buffer as the whole input, so an unfinished document is an error.
  reader.write_some(false, raw.data(), raw.size(), ec);
  if (ec) return Malformed("could not JSON decode claim");
  if (!reader.handler().topIsObject) return Fail(ErrTokenNotAClaimMap());
  // Reading is finished here, before CheckSignature reuses the scratch string that held the claims
  // text.
  const TimeClaims times = reader.handler().times;
  if (auto r = CheckSignature(*seg, verificationKey); !r) return Fail(r.error());
  // As in ParseJWT, "iat" is not checked.
  return ValidateTimes(times, false);
}

Result<JWTClaims> ParseUnverifiedJWT(std::string_view token) {
  // No key and no signature check, and any "alg" is accepted as long as the header decodes.
  auto seg = Split(token);
  if (!seg) return Fail(seg.error());
  auto alg = HeaderAlg(seg->header);
  if (!alg) return Fail(alg.error());
  auto claims = DecodeClaims(seg->claims);
  if (!claims) return Fail(claims.error());
  // Only this path rejects an "iat" later than now.
  if (auto r = ValidateTimes(TimesOf(*claims), true); !r) return Fail(r.error());
  return claims;
}

}  // namespace tw::security
