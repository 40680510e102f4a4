// The superusers collection's system handlers on a bootstrapped folder:
// the last superuser stays, superusers are always verified, a real
// superuser replaces the installer placeholder, and the collection keeps its
// name and sign-in options.
#include <gtest/gtest.h>

#include "system_app.h"

using namespace tw;
using namespace tw::core;
using tw::testing::SystemApp;

namespace {

// Builds an unsaved record in the cached `_superusers` collection with an email and password; the
// caller must Save it.
RecordPtr NewSuperuser(App& app, const std::string& email) {
  auto c = app.FindCachedCollectionByNameOrId("_superusers");
  EXPECT_TRUE(c);
  auto r = Record::New(*c);
  r->SetEmail(email);
  r->SetPassword("1234567890");
  return r;
}

// Returns -1 when counting fails, so the equality checks that follow fail instead of comparing a
// stale value.
int64_t Count(App& app) {
  auto n = app.CountRecords("_superusers");
  EXPECT_TRUE(n);
  return n ? *n : -1;
}

}  // namespace

TEST(Superusers, TheLastSuperuserCannotBeDeleted) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();
  auto a = NewSuperuser(*app, "a@example.com");
  auto b = NewSuperuser(*app, "b@example.com");
  ASSERT_TRUE(app->Save(*a));
  ASSERT_TRUE(app->Save(*b));

  // With two superusers, deleting one succeeds.
  ASSERT_TRUE(app->Delete(*a));
  EXPECT_EQ(Count(*app), 1);

  // Deleting the last remaining superuser must be refused as a bad request, and the count must
  // stay at one.
  auto r = app->Delete(*b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "You can't delete the only existing superuser");
  EXPECT_TRUE(r.error().HasKind(ErrorKind::BadRequest));
  EXPECT_EQ(Count(*app), 1);

  // Other auth collections have no such floor.
  auto users = app->FindCachedCollectionByNameOrId("users");
  ASSERT_TRUE(users);
  auto u = Record::New(*users);
  u->SetEmail("u@example.com");
  u->SetPassword("1234567890");
  ASSERT_TRUE(app->Save(*u));
  // The same delete on a `users` record succeeds, so the floor applies only to `_superusers`.
  EXPECT_TRUE(app->Delete(*u));
}

TEST(Superusers, AreAlwaysVerified) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();
  auto su = NewSuperuser(*app, "a@example.com");
  // Cleared before the first save; the handler must set it again on create, and the second save
  // below checks the same on update.
  su->SetVerified(false);
  ASSERT_TRUE(app->Save(*su));
  auto stored = app->FindAuthRecordByEmail("_superusers", "a@example.com");
  ASSERT_TRUE(stored);
  EXPECT_TRUE((*stored)->Verified());

  (*stored)->SetVerified(false);
  ASSERT_TRUE(app->Save(**stored));
  EXPECT_TRUE((*app->FindAuthRecordByEmail("_superusers", "a@example.com"))->Verified());
}

TEST(Superusers, ARealSuperuserReplacesTheInstallerPlaceholder) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();
  // The placeholder saved on its own counts as one superuser. Saving a real one removes the
  // placeholder, so the count stays at one.
  ASSERT_TRUE(app->Save(*NewSuperuser(*app, kInstallerSuperuserEmail)));
  EXPECT_EQ(Count(*app), 1);
  ASSERT_TRUE(app->Save(*NewSuperuser(*app, "real@example.com")));
  EXPECT_EQ(Count(*app), 1);
  EXPECT_TRUE(app->FindAuthRecordByEmail("_superusers", "real@example.com"));
  EXPECT_FALSE(app->FindAuthRecordByEmail("_superusers", kInstallerSuperuserEmail));
}

TEST(Superusers, TheCollectionKeepsItsNameAndSignInOptions) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();
  struct Case {
    const char* name;
    std::function<void(Collection&)> change;
    // When validate is false, SaveNoValidate is used, so the system handler rather than validation
    // has to undo the change.
    bool validate;
  } cases[] = {
      {"rename without validation", [](Collection& c) { c.name = "admins"; }, false},
      {"OAuth2 on",
       [](Collection& c) {
         c.auth.oauth2.enabled = true;
         c.auth.oauth2.providers.push_back({.name = "google", .clientId = "x", .clientSecret = "y"});
       },
       false},
      {"password sign-in off", [](Collection& c) { c.auth.passwordAuth.enabled = false; }, true},
      {"OTP on turns MFA on", [](Collection& c) { c.auth.otp.enabled = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = app->FindCollectionByNameOrId("_superusers");
    ASSERT_TRUE(stored);
    c.change(**stored);
    // Each case starts from the collection as stored after the previous case.
    auto r = c.validate ? app->Save(**stored) : app->SaveNoValidate(**stored);
    ASSERT_TRUE(r) << r.error().message();

    auto after = app->FindCollectionByNameOrId("_superusers");
    ASSERT_TRUE(after) << "the collection is no longer found by its name";
    // A rename must neither create an `admins` table nor move away from `_superusers`.
    EXPECT_FALSE(app->HasTable("admins"));
    EXPECT_TRUE(app->HasTable("_superusers"));
    EXPECT_FALSE((*after)->auth.oauth2.enabled);
    EXPECT_TRUE((*after)->auth.oauth2.providers.empty());
    EXPECT_TRUE((*after)->auth.passwordAuth.enabled);
    // MFA must end up in the same state as OTP, so turning OTP on also turns MFA on.
    EXPECT_EQ((*after)->auth.mfa.enabled, (*after)->auth.otp.enabled);
  }
}
