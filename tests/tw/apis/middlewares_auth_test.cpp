// The auth guards over a real router: which callers each one lets through,
// with what status and message the others are refused, and how a token is
// taken from an "Authorization" value.
#include <gtest/gtest.h>

#include "tw/apis/middlewares_auth.h"
#include "tw/core/collection.h"
#include "tw/core/record.h"
#include "tw/tools/router/recorder.h"

using namespace tw;
using namespace tw::apis;
using tw::router::testing::MakeRequest;
using tw::router::testing::Recorder;

// AuthTokenFromHeader drops a "Bearer " prefix in any letter case, but only when the value is
// longer than the prefix; a bare token, "Bearerabc" without the space and "" come back unchanged.
TEST(AuthMiddlewares, TokenFromHeader) {
  struct Case {
    std::string value, token;
  } cases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER abc", "abc"}, {"abc", "abc"},
      {"Bearer ", "Bearer "},  // not longer than the prefix: kept whole
      {"Bearerabc", "Bearerabc"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthTokenFromHeader(c.value), c.token) << c.value;
}

// One record in a plain auth collection and one in the superusers collection, whose ids are
// matched against the {id} path segment by the owner guard.
TEST(AuthMiddlewares, Guards) {
  auto users = core::NewAuthCollection("users", "u_col");
  auto superusers = core::NewAuthCollection(core::kSuperusersCollectionName, "su_col");
  auto user = core::Record::New(users);
  user->id = "user1";
  auto su = core::Record::New(superusers);
  su->id = "su1";

  struct Case {
    std::string name;
    Handler guard;
    core::RecordPtr auth;
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {"guest only, guest", RequireGuestOnly(), nullptr, "/x/user1", 200, ""},
      {"guest only, user", RequireGuestOnly(), user, "/x/user1", 400, "The request can be accessed only by guests."},
      {"auth, guest", RequireAuth(), nullptr, "/x/user1", 401, "The request requires valid record authorization token."},
      {"auth, user", RequireAuth(), user, "/x/user1", 200, ""},
      {"auth of users, superuser", RequireAuth({"users"}), su, "/x/user1", 403,
       "The authorized record is not allowed to perform this action."},
      {"superuser, user", RequireSuperuserAuth(), user, "/x/user1", 403,
       "The authorized record is not allowed to perform this action."},
      {"superuser, superuser", RequireSuperuserAuth(), su, "/x/user1", 200, ""},
      {"owner, guest", RequireSuperuserOrOwnerAuth(), nullptr, "/x/user1", 401,
       "The request requires superuser or record authorization token."},
      {"owner, the owner", RequireSuperuserOrOwnerAuth(), user, "/x/user1", 200, ""},
      {"owner, someone else", RequireSuperuserOrOwnerAuth(), user, "/x/user2", 403,
       "You are not allowed to perform this request."},
      {"owner, superuser", RequireSuperuserOrOwnerAuth(), su, "/x/user2", 200, ""},
  };
  for (auto& c : cases) {
    Router r;
    auto auth = c.auth;
    // Router-wide handler with order value -2000 that puts the case's record, or nullptr for a
    // guest, into e.auth before the route's guard reads it.
    r.Bind(Handler{[auth](RequestEvent& e) {
                     e.auth = auth;
                     return e.Next();
                   },
                   "setAuth", -2000});
    // The guard under test is bound to the route alone, after setAuth.
    r.GET("/x/{id}", [](RequestEvent& e) { return e.String(200, "ok"); }).Bind(c.guard);
    auto h = r.BuildMux();
    ASSERT_TRUE(h);
    auto req = MakeRequest("GET", c.path);
    Recorder rec;
    (*h)(req, rec);
    // A guest-only refusal is 400, a missing token 401 and a wrong record 403. The owner guard
    // passes only when the path id equals the record's id, while a superuser passes for any id.
    EXPECT_EQ(rec.status, c.status) << c.name;
    if (!c.message.empty()) {
      // The message is found by substring inside the JSON error body, so other keys and their
      // order do not matter.
      EXPECT_NE(rec.body.find("\"message\":\"" + c.message + "\""), std::string::npos) << c.name << ": " << rec.body;
    }
  }
}
