// Auth tokens against a real data folder: what each token carries, the
// one check (FindAuthRecordByToken) and its refusals, revocation by
// tokenKey and by secret, and refresh of ordinary and static tokens.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/json.hpp>

#include "test_app.h"
#include "tw/core/record.h"
#include "tw/core/tokens.h"
#include "tw/tools/security/base64.h"
#include "tw/tools/security/hash.h"
#include "tw/tools/security/jwt.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;
namespace json = boost::json;

namespace {

// Returns the current Unix time in whole seconds, the same unit as a token's exp claim, so
// expiries can be compared with it directly.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a fresh app with two auth collections (users, members) and one base collection (posts),
// then two users and one post. Members exists only so a token can name an auth collection other
// than the record's own.
struct TokensApp : TestApp {
  CollectionPtr users, members, posts;
  RecordPtr alice, bob, post;

  TokensApp() {
    users = NewAuthCollection("users");
    members = NewAuthCollection("members");
    posts = NewBaseCollection("posts");
    // All three collections are saved before any record is built from them.
    for (auto& c : {users, members, posts}) {
      auto r = app->Save(*c);
      EXPECT_TRUE(r) << r.error().message();
    }
    alice = NewUser("alice@example.com");
    bob = NewUser("bob@example.com");
    post = Record::New(posts);
    auto r = app->Save(*post);
    EXPECT_TRUE(r) << r.error().message();
  }

  // Saves a users record with the given email and a fixed password, and returns it so tests can
  // issue tokens from it.
  RecordPtr NewUser(const std::string& email) {
    auto rec = Record::New(users);
    rec->SetEmail(email);
    rec->SetPassword("1234567890");
    auto r = app->Save(*rec);
    EXPECT_TRUE(r) << r.error().message();
    return rec;
  }

  // A token with hand-picked claims, signed as `type` for `rec`.
  std::string Signed(const Record& rec, const char* type, json::object claims, int64_t seconds = 600) {
    // The signing key is the record's tokenKey followed by the collection's secret for that token
    // type. For example, alice's file tokens use alice's tokenKey + users.auth.fileToken.secret,
    // so changing either part makes older tokens fail their signature check.
    auto key = rec.TokenKey() + TokenConfigFor(*rec.Collection(), type)->secret;
    // The result is dereferenced without a check. A negative `seconds` gives a token that is
    // already expired, which the "expired" refusal case uses with -1.
    return *security::NewJWT(claims, key, std::chrono::seconds(seconds));
  }

  // The minimal claim set: record id, collection id and type. Refusal cases add, change or erase
  // entries of this object.
  json::object Claims(const Record& rec, const char* type) {
    return {{"id", rec.id}, {"collectionId", rec.Collection()->id}, {"type", type}};
  }
};

// Decodes the claims without checking the signature, so expiry and claim values can be inspected.
// On failure it records a test failure and returns an empty object.
json::object Read(const std::string& token) {
  auto c = security::ParseUnverifiedJWT(token);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : json::object{};
}

}  // namespace

// Each case pairs an issuing method with its type, lifetime in seconds and extra claims. Static
// auth tokens with zero or negative duration get the ordinary auth lifetime of 432000; a positive
// one, such as 77, is used as given.
TEST(RecordTokens, EachTypeCarriesItsClaimsAndDuration) {
  TokensApp t;
  const auto& a = *t.alice;
  struct Case {
    const char* type;
    Result<std::string> token;
    int64_t duration;
    json::object extra;  // claims besides exp, type, id and collectionId
  };
  const Case cases[] = {
      {"auth", a.NewAuthToken(), 432000, {{"refreshable", true}}},
      {"auth", a.NewStaticAuthToken(std::chrono::seconds(0)), 432000, {{"refreshable", false}}},
      {"auth", a.NewStaticAuthToken(std::chrono::seconds(-5)), 432000, {{"refreshable", false}}},
      {"auth", a.NewStaticAuthToken(std::chrono::seconds(77)), 77, {{"refreshable", false}}},
      {"verification", a.NewVerificationToken(), 86400, {{"email", "alice@example.com"}}},
      {"passwordReset", a.NewPasswordResetToken(), 1800, {{"email", "alice@example.com"}}},
      {"emailChange", a.NewEmailChangeToken("new@example.com"), 1800,
       {{"email", "alice@example.com"}, {"newEmail", "new@example.com"}}},
      {"file", a.NewFileToken(), 180, {}},
  };
  for (const auto& c : cases) {
    // Stops at the first token that could not be issued, since every later check needs its text.
    ASSERT_TRUE(c.token) << c.type << ": " << c.token.error().message();
    auto claims = Read(*c.token);
    EXPECT_EQ(claims.at("type"), c.type);
    EXPECT_EQ(claims.at("id"), json::value(a.id));
    EXPECT_EQ(claims.at("collectionId"), json::value(t.users->id));
    // exp must fall in [Now() + duration - 2, Now() + duration], which leaves two seconds for time
    // passing. For example, a file token issued at 1000 has exp 1180; read at 1001, the window is
    // 1179..1181.
    const int64_t exp = claims.at("exp").as_int64();
    EXPECT_GE(exp, Now() + c.duration - 2) << c.type;
    EXPECT_LE(exp, Now() + c.duration) << c.type;
    // Four base claims (type, id, collectionId, exp) plus the extras, so any unlisted claim fails.
    // For example, emailChange must have 4 + 2 = 6.
    EXPECT_EQ(claims.size(), 4 + c.extra.size()) << c.type;
    for (const auto& kv : c.extra) EXPECT_EQ(claims.at(kv.key()), kv.value()) << c.type << " " << kv.key();

    // Each token is accepted when its own type is required and, on the next check, with no type
    // list at all.
    auto found = t->FindAuthRecordByToken(*c.token, {c.type});
    ASSERT_TRUE(found) << c.type << ": " << found.error().message();
    EXPECT_EQ((*found)->id, a.id);
    EXPECT_TRUE(t->FindAuthRecordByToken(*c.token)) << c.type;  // no type restriction
  }
}

// Issuing fails for a record of a base collection. It also fails for an auth record whose tokenKey
// and fileToken secret are both empty.
TEST(RecordTokens, IssuingNeedsAnAuthRecordAndAKey) {
  TokensApp t;
  auto r = t.post->NewAuthToken();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not an auth collection record");
  EXPECT_FALSE(t.post->NewFileToken());

  // The secret is cleared on a cloned collection, not on t.users itself.
  auto keyless = Record::New(t.users->Clone());
  keyless->Collection()->auth.fileToken.secret.clear();
  keyless->SetTokenKey("");
  auto k = keyless->NewFileToken();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "missing or invalid signing key");
}

TEST(RecordTokens, FindAuthRecordByTokenRefuses) {
  TokensApp t;
  const auto& a = *t.alice;
  const std::string file = *a.NewFileToken();
  const std::string auth = *a.NewAuthToken();
  // Encodes a claims object as a base64url JWT segment, so tokens can be built by hand without
  // NewJWT.
  auto segment = [](const json::object& o) { return security::Base64URLEncode(json::serialize(o)); };

  auto withClaims = [&](json::object o) { return t.Signed(a, "auth", std::move(o)); };
  auto without = [&](const char* name) {
    auto o = t.Claims(a, "auth");
    o.erase(name);
    return withClaims(o);
  };
  // Builds an HS512 token signed with alice's correct auth key. The HS512 result is read as hex,
  // and each digit pair is turned back into one byte; for example, "4f" becomes 0x4f. A correctly
  // signed HS512 token is still refused, as the case below expects.
  auto hs512 = [&] {
    std::string s = security::Base64URLEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                    segment(t.Claims(a, "auth"));
    std::string hex = security::HS512(s, a.TokenKey() + t.users->auth.authToken.secret), raw;
    for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return s + "." + security::Base64URLEncode(raw);
  }();
  auto otherCollection = t.Claims(a, "auth");
  otherCollection["collectionId"] = t.members->id;
  auto postClaims = json::object{{"id", t.post->id}, {"collectionId", t.posts->id}, {"type", "auth"}};
  auto unknownType = t.Claims(a, "auth");
  unknownType["type"] = "admin";
  auto numericId = t.Claims(a, "auth");
  numericId["id"] = 12;
  std::string tampered = auth;
  // Flips the first signature character between 'A' and 'B', so the signature changes whatever
  // that character was.
  tampered[auth.rfind('.') + 1] = tampered[auth.rfind('.') + 1] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> types;
    std::string message;
    // When `kind` is set, the error must match it via Is. When `message` is non-empty, the text
    // must equal it exactly. A case may check either, both or neither.
    const Error* kind = nullptr;
  };
  const Case cases[] = {
      {"empty", "", {}, "missing token"},
      {"garbage", "not-a-token", {}, "", &security::ErrTokenMalformed()},
      {"alg none", security::Base64URLEncode(R"({"alg":"none"})") + "." + segment(t.Claims(a, "auth")) + ".",
       {}, "token signature is invalid: signing method none is invalid", &security::ErrTokenSignatureInvalid()},
      {"HS512", hs512, {}, "", &security::ErrTokenSignatureInvalid()},
      {"RS256", security::Base64URLEncode(R"({"alg":"RS256"})") + "." + segment(t.Claims(a, "auth")) + ".c2ln",
       {}, "", &security::ErrTokenSignatureInvalid()},
      {"tampered signature", tampered, {"auth"}, "", &security::ErrTokenSignatureInvalid()},
      {"expired", t.Signed(a, "auth", t.Claims(a, "auth"), -1), {"auth"}, "", &security::ErrTokenExpired()},
      {"no id", without("id"), {}, "missing or invalid token claims"},
      {"no collectionId", without("collectionId"), {}, "missing or invalid token claims"},
      {"no type", without("type"), {}, "missing or invalid token claims"},
      {"id not text", withClaims(numericId), {}, "missing or invalid token claims"},
      {"file as auth", file, {"auth"}, R"(invalid token type "file", expects "auth")"},
      {"auth as two others", auth, {"verification", "passwordReset"},
       R"(invalid token type "auth", expects "verification,passwordReset")"},
      {"wrong collection", withClaims(otherCollection), {}, "", &db::ErrNoRows()},
      {"unknown collection", [&] {
         // A collection id that names no collection; the case checks only that the token is
         // refused.
         auto o = t.Claims(a, "auth");
         o["collectionId"] = "nope";
         return withClaims(o);
       }(), {}, "", nullptr},
      {"base collection record", withClaims(postClaims), {}, "the token is not associated to an auth collection record"},
      {"unknown type", withClaims(unknownType), {}, "unknown token type admin"},
      // Right claims, but signed with the secret of another type.
      {"verification claims, auth key", t.Signed(a, "auth", t.Claims(a, "verification")), {"verification"}, "",
       &security::ErrTokenSignatureInvalid()},
      // Another record's key.
      {"bob's key", t.Signed(*t.bob, "auth", t.Claims(a, "auth")), {}, "", &security::ErrTokenSignatureInvalid()},
  };
  // Every case must fail; message and kind are each checked only when the case supplies them.
  for (const auto& c : cases) {
    auto r = t->FindAuthRecordByToken(c.token, c.types);
    ASSERT_FALSE(r) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    if (c.kind) {
      EXPECT_TRUE(r.error().Is(*c.kind)) << c.name << ": " << r.error().message();
    }
  }
}

// Password, email and tokenKey changes each revoke only that record's tokens. A new type secret
// revokes that type for every record of the collection.
TEST(RecordTokens, RevokedByTokenKeyPasswordEmailAndSecret) {
  TokensApp t;
  auto& a = *t.alice;
  const std::string auth = *a.NewAuthToken(), verify = *a.NewVerificationToken(), reset = *a.NewPasswordResetToken();
  const std::string bobs = *t.bob->NewAuthToken();

  // After the password change, all three of alice's tokens fail as invalid signatures, while bob's
  // auth token is still accepted.
  a.SetPassword("another-password");
  ASSERT_TRUE(t->Save(a));
  for (const auto& tok : {auth, verify, reset}) {
    auto r = t->FindAuthRecordByToken(tok);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(security::ErrTokenSignatureInvalid())) << r.error().message();
  }
  EXPECT_TRUE(t->FindAuthRecordByToken(bobs, {"auth"}));

  const std::string fresh = *a.NewAuthToken();
  ASSERT_TRUE(t->FindAuthRecordByToken(fresh));
  // An email change alone also makes an auth token issued just before it fail.
  a.SetEmail("alice2@example.com");
  ASSERT_TRUE(t->Save(a));
  EXPECT_FALSE(t->FindAuthRecordByToken(fresh));

  const std::string beforeRefresh = *a.NewAuthToken();
  // RefreshTokenKey followed by a save revokes tokens issued before it.
  a.RefreshTokenKey();
  ASSERT_TRUE(t->Save(a));
  EXPECT_FALSE(t->FindAuthRecordByToken(beforeRefresh));

  // A new secret for one type revokes that type only, for every record.
  const std::string fileToken = *a.NewFileToken(), authToken = *a.NewAuthToken(), bobFile = *t.bob->NewFileToken();
  // Only the file secret changes. Alice's and bob's file tokens fail, while alice's auth token
  // from the same moment still works.
  t.users->auth.fileToken.secret = security::SHA256("new secret");
  ASSERT_TRUE(t->Save(*t.users));
  EXPECT_FALSE(t->FindAuthRecordByToken(fileToken));
  EXPECT_FALSE(t->FindAuthRecordByToken(bobFile));
  EXPECT_TRUE(t->FindAuthRecordByToken(authToken));
}

// RefreshAuthToken returns a static token unchanged, but replaces an ordinary refreshable token
// with a new one.
TEST(RecordTokens, RefreshKeepsStaticTokensAndRenewsOrdinaryOnes) {
  TokensApp t;
  const auto& a = *t.alice;
  const std::string staticToken = *a.NewStaticAuthToken(std::chrono::seconds(300));
  auto same = RefreshAuthToken(a, staticToken);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, staticToken);

  auto claims = t.Claims(a, "auth");
  claims["refreshable"] = true;
  // A 60-second lifetime, so the renewed token's exp, which uses the full auth lifetime, is later.
  const std::string shortLived = t.Signed(a, "auth", claims, 60);
  auto renewed = RefreshAuthToken(a, shortLived);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, shortLived);
  EXPECT_GT(Read(*renewed).at("exp").as_int64(), Read(shortLived).at("exp").as_int64());
  EXPECT_EQ(Read(*renewed).at("refreshable"), true);
  EXPECT_TRUE(t->FindAuthRecordByToken(*renewed, {"auth"}));

  // A string that is not a token cannot be refreshed.
  EXPECT_FALSE(RefreshAuthToken(a, "broken"));
}
