/*
 * Tests JWT creation, verification and unverified parsing, mostly on tokens built by hand. Helpers
 * make each segment the base64url of raw text and sign the first two with HmacSha256, so tests
 * control every header field and claim, including malformed ones. ParseJWT and VerifyJWT must
 * agree on every rejection, matched by error kind and, where given, exact message.
 * ParseUnverifiedJWT skips the signature but still checks the token's shape and time claims, and
 * it also checks iat, which the verified readers do not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/json.hpp>

#include "tw/tools/security/base64.h"
#include "tw/tools/security/hash.h"
#include "tw/tools/security/jwt.h"

using namespace tw;
using namespace tw::security;
namespace json = boost::json;

namespace {

// Whole seconds since the epoch, used for exp, nbf and iat; the token code reads the clock
// separately, so tests leave margins of a second or more.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The text is encoded as given, without parsing, so invalid JSON can be planted in a segment.
std::string Seg(std::string_view rawJson) { return Base64URLEncode(rawJson); }

// A token built by hand, HS256-signed over its first two segments.
std::string Signed(std::string_view header, std::string_view claims, std::string_view key) {
  std::string t = Seg(header) + "." + Seg(claims);
  auto mac = HmacSha256(t, key);
  // HmacSha256 returns raw bytes, which go straight into base64url; HS256 and HS512 return hex
  // instead, as the HS512 lambda below has to undo.
  return t + "." + Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

constexpr const char* kHS256 = R"({"alg":"HS256","typ":"JWT"})";
constexpr const char* kKey = "record-token-key+collection-secret";

std::string ClaimsWith(std::string_view extra) {
  // Double braces are literal braces in fmt, and extra is placed just before the closing brace, so
  // it must start with a comma; e.g. ",\"nbf\":5" gives {"id":"abc","exp":<now+600>,"nbf":5}.
  return fmt::format(R"({{"id":"abc","exp":{}{}}})", Now() + 600, extra);
}

}  // namespace

TEST(JWT, NewJWTRoundTripsAndSetsExpiry) {
  json::object claims{{"id", "rec1"}, {"type", "auth"}, {"refreshable", true}};
  auto token = NewJWT(claims, kKey, std::chrono::seconds(120));
  ASSERT_TRUE(token) << token.error().message();
  // The first segment must equal this exact prefix, so every token from NewJWT carries the same
  // header segment.
  EXPECT_TRUE(token->starts_with("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."));

  for (auto parsed : {ParseJWT(*token, kKey), ParseUnverifiedJWT(*token)}) {
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->at("id"), "rec1");
    EXPECT_EQ(parsed->at("type"), "auth");
    EXPECT_EQ(parsed->at("refreshable"), true);
    const int64_t exp = parsed->at("exp").as_int64();
    // exp is set at creation; if a second passes before these reads, Now() + 119 still holds, and
    // exp can never exceed the later Now() + 120.
    EXPECT_GE(exp, Now() + 119);
    EXPECT_LE(exp, Now() + 120);
    // Nothing else is written.
    EXPECT_EQ(parsed->size(), 4u);
  }

  // Given claims overlay the computed expiry.
  auto fixed = NewJWT({{"exp", 4102444800}}, kKey, std::chrono::seconds(1));
  EXPECT_EQ(ParseJWT(*fixed, kKey)->at("exp").as_int64(), 4102444800);

  // An empty key is refused at signing time, before any token is built.
  auto noKey = NewJWT(claims, "", std::chrono::seconds(1));
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "missing or invalid signing key");
}

TEST(JWT, ReadsATokenSignedElsewhere) {
  // The well-known HS256 example token.
  const char* token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  auto claims = ParseJWT(token, "your-256-bit-secret");
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->at("name"), "John Doe");
  // Changing only the last key character must make verification fail.
  EXPECT_FALSE(ParseJWT(token, "your-256-bit-secreT"));
}

TEST(JWT, ParseJWTRejects) {
  const std::string good = Signed(kHS256, ClaimsWith(""), kKey);
  // Index of the first signature character, just past the last dot.
  const size_t sigAt = good.rfind('.') + 1;
  std::string flippedSig = good;
  // The replacement stays in the base64url alphabet, so decoding still works and the failure comes
  // from the signature comparison.
  flippedSig[sigAt] = flippedSig[sigAt] == 'A' ? 'B' : 'A';
  // Other claims under the original signature.
  const std::string swappedClaims = Seg(kHS256) + "." + Seg(R"({"id":"admin"})") + good.substr(sigAt - 1);

  struct Case {
    const char* name;
    std::string token;
    std::string key;
    // Matched with Error::Is, so the kind is checked even where the message is not.
    const Error& kind;
    std::string message;  // empty: not checked
  };
  // Each pair of hex digits from HS512 becomes one byte, e.g. "5b" becomes 0x5B, so the token
  // carries a real HS512 signature and its refusal is due to the algorithm, not the MAC.
  const auto hs512 = [&] {
    std::string t = Seg(R"({"alg":"HS512","typ":"JWT"})") + "." + Seg(ClaimsWith(""));
    auto raw = HS512(t, kKey);  // a genuinely valid HS512 signature
    std::string bytes;
    for (size_t i = 0; i < raw.size(); i += 2) bytes += static_cast<char>(std::stoi(raw.substr(i, 2), nullptr, 16));
    return t + "." + Base64URLEncode(bytes);
  }();
  // Algorithms none, HS512, RS256 and lower-case hs256 are refused as signature-invalid even with
  // a genuine MAC, while a missing alg or an empty key is unverifiable. An exp equal to the
  // current second counts as expired, a fractional exp is read as a number, and a text exp is
  // malformed. A padded signature fails decoding, while "AAAA" decodes and fails only on
  // comparison.
  const Case cases[] = {
      {"alg none, no signature", Seg(R"({"alg":"none","typ":"JWT"})") + "." + Seg(ClaimsWith("")) + ".", kKey,
       ErrTokenSignatureInvalid(), "token signature is invalid: signing method none is invalid"},
      {"alg none, valid HS256 signature", Signed(R"({"alg":"none"})", ClaimsWith(""), kKey), kKey,
       ErrTokenSignatureInvalid(), ""},
      {"HS512", hs512, kKey, ErrTokenSignatureInvalid(), "token signature is invalid: signing method HS512 is invalid"},
      {"RS256", Signed(R"({"alg":"RS256"})", ClaimsWith(""), kKey), kKey, ErrTokenSignatureInvalid(), ""},
      {"alg in lower case", Signed(R"({"alg":"hs256"})", ClaimsWith(""), kKey), kKey, ErrTokenSignatureInvalid(), ""},
      {"no alg", Signed(R"({"typ":"JWT"})", ClaimsWith(""), kKey), kKey, ErrTokenUnverifiable(),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"tampered signature", flippedSig, kKey, ErrTokenSignatureInvalid(),
       "token signature is invalid: signature is invalid"},
      {"tampered claims", swappedClaims, kKey, ErrTokenSignatureInvalid(), ""},
      {"wrong key", good, "another key", ErrTokenSignatureInvalid(), ""},
      {"empty key", Signed(kHS256, ClaimsWith(""), ""), "", ErrTokenUnverifiable(), ""},
      {"short signature", good.substr(0, sigAt) + "AAAA", kKey, ErrTokenSignatureInvalid(), ""},
      {"padded signature", good + "=", kKey, ErrTokenMalformed(), "token is malformed: could not base64 decode signature"},
      {"expired", Signed(kHS256, fmt::format(R"({{"exp":{}}})", Now() - 1), kKey), kKey, ErrTokenExpired(),
       "token has invalid claims: token is expired"},
      {"expiring now", Signed(kHS256, fmt::format(R"({{"exp":{}}})", Now()), kKey), kKey, ErrTokenExpired(), ""},
      {"expired, fractional", Signed(kHS256, fmt::format(R"({{"exp":{}.5}})", Now() - 2), kKey), kKey,
       ErrTokenExpired(), ""},
      {"not valid yet", Signed(kHS256, ClaimsWith(fmt::format(R"(,"nbf":{})", Now() + 100)), kKey), kKey,
       ErrTokenNotValidYet(), "token has invalid claims: token is not valid yet"},
      {"exp as text", Signed(kHS256, R"({"exp":"4102444800"})", kKey), kKey, ErrTokenMalformed(), ""},
      {"two segments", Seg(kHS256) + "." + Seg(ClaimsWith("")), kKey, ErrTokenMalformed(),
       "token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x", kKey, ErrTokenMalformed(), ""},
      {"empty", "", kKey, ErrTokenMalformed(), ""},
      {"header not base64", "e*J." + Seg(ClaimsWith("")) + ".x", kKey, ErrTokenMalformed(),
       "token is malformed: could not base64 decode header"},
      {"header not JSON", Signed("{alg:HS256}", ClaimsWith(""), kKey), kKey, ErrTokenMalformed(),
       "token is malformed: could not JSON decode header"},
      {"claims not base64", Seg(kHS256) + ".%%%.x", kKey, ErrTokenMalformed(),
       "token is malformed: could not base64 decode claim"},
      {"claims not JSON", Signed(kHS256, "{\"id\":", kKey), kKey, ErrTokenMalformed(),
       "token is malformed: could not JSON decode claim"},
      {"claims not a map", Signed(kHS256, "[1,2]", kKey), kKey, ErrTokenNotAClaimMap(), "unable to parse token"},
  };
  for (const auto& c : cases) {
    // VerifyJWT makes the same decisions without building the claims.
    auto parsed = ParseJWT(c.token, c.key);
    // ParseJWT yields claims, so its outcome becomes an empty Result carrying the same error,
    // letting both readers go through one check.
    const Result<> parseResult = parsed ? Result<>() : Result<>(std::unexpected(parsed.error()));
    for (const auto& r : {parseResult, VerifyJWT(c.token, c.key)}) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(c.kind)) << c.name << ": " << r.error().message();
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message(), c.message) << c.name;
      }
    }
  }
  // The untampered token passes both readers, so each rejection above comes from its own change
  // and not from the helpers.
  EXPECT_TRUE(ParseJWT(good, kKey));
  EXPECT_TRUE(VerifyJWT(good, kKey));
}

TEST(JWT, TimeClaims) {
  struct Case {
    const char* name;
    std::string claims;
    bool verifiedOk, unverifiedOk;
  };
  const Case cases[] = {
      {"no time claims", R"({"id":"x"})", true, true},
      {"valid exp", ClaimsWith(""), true, true},
      {"past nbf", ClaimsWith(fmt::format(R"(,"nbf":{})", Now() - 10)), true, true},
      {"future nbf", ClaimsWith(fmt::format(R"(,"nbf":{})", Now() + 10)), false, false},
      {"past iat", ClaimsWith(fmt::format(R"(,"iat":{})", Now() - 10)), true, true},
      // Only the unverified reader looks at "iat".
      {"future iat", ClaimsWith(fmt::format(R"(,"iat":{})", Now() + 100)), true, false},
      {"expired", fmt::format(R"({{"exp":{}}})", Now() - 5), false, false},
      {"null exp", R"({"exp":null})", true, true},
      {"expired, then null", fmt::format(R"({{"exp":{},"exp":null}})", Now() - 5), true, true},
      {"nested expired exp", fmt::format(R"({{"data":{{"exp":{}}},"x":[{}]}})", Now() - 5, Now() - 5), true, true},
      {"exp as object", R"({"exp":{"at":1}})", false, false},
      {"exp as array", R"({"exp":[1]})", false, false},
      {"exp as bool", R"({"exp":true})", false, false},
      {"iat as text", R"({"iat":"soon"})", true, false},
      {"escaped key", fmt::format(R"({{"e\u0078p":{}}})", Now() - 5), false, false},
  };
  for (const auto& c : cases) {
    // One token per case goes through all three readers, so they differ only where the
    // expectations say so.
    auto token = Signed(kHS256, c.claims, kKey);
    EXPECT_EQ(ParseJWT(token, kKey).has_value(), c.verifiedOk) << c.name;
    EXPECT_EQ(VerifyJWT(token, kKey).has_value(), c.verifiedOk) << c.name;
    EXPECT_EQ(ParseUnverifiedJWT(token).has_value(), c.unverifiedOk) << c.name;
  }
}

TEST(JWT, UnverifiedIgnoresTheSignatureButNotTheShape) {
  auto token = Signed(kHS256, ClaimsWith(""), kKey);
  // Only the signature is replaced; the header and claims stay intact, and the unverified reader
  // must still return them.
  auto forged = token.substr(0, token.rfind('.')) + ".forged";
  auto claims = ParseUnverifiedJWT(forged);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->at("id"), "abc");

  // Two segments, claims that are not base64, claims that are a JSON number, and a header without
  // alg are all refused, even though no key is involved.
  for (std::string bad : {std::string("a.b"), Seg(kHS256) + ".!!.x", Signed(kHS256, "1", kKey),
                          Signed(R"({"typ":"JWT"})", ClaimsWith(""), kKey)}) {
    EXPECT_FALSE(ParseUnverifiedJWT(bad)) << bad;
  }
}
