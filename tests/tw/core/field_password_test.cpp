/*
 * Tests for the password field. Setting a plain password hashes it at once and keeps the plain
 * text on the value until a create or update completes, while loaded text is only taken as an
 * existing hash. Validation checks character-counted length limits, an effective upper bound of 71
 * characters, and a pattern. Hashing failures are kept on the value without leaking the password.
 * The remaining tests cover cost defaults and range, settings checks, the column type and the JSON
 * settings round trip.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_password.h"
#include "tw/tools/json/json.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::ErrorKeys;
using tw::testing::TestApp;

namespace {

// Cost 4 keeps the hashing fast.
std::shared_ptr<PasswordField> NewPassword(int64_t cost = 4) {
  // The field is named "password", the key every Set, Get and Current call below relies on.
  auto f = std::make_shared<PasswordField>();
  f->SetName("password");
  f->cost = cost;
  return f;
}

// Reads the record's raw value and assumes it already holds a PasswordValue.
PasswordValue Current(const Record& r) { return *r.GetRaw("password").As<PasswordValue>(); }

}  // namespace

TEST(PasswordField, SettingByNameHashesAndKeepsThePlainTextUntilSaved) {
  TestApp app;
  auto f = NewPassword();
  auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
  r->Set("password", Value("s3cret-pass"));

  auto v = Current(*r);
  EXPECT_EQ(v.plain, "s3cret-pass");
  // The hash prefix carries the cost: 4 here shows as $04$, and the default of 10 shows as $10$ in
  // the next test.
  EXPECT_TRUE(v.hash.starts_with("$2b$04$")) << v.hash;
  EXPECT_FALSE(v.lastError);
  EXPECT_TRUE(v.Validate("s3cret-pass"));
  EXPECT_FALSE(v.Validate("s3cret-pasS"));
  // Get by name returns the plain text while it is held. The :hash suffix reads the hash, and the
  // stored driver value is the hash alone.
  EXPECT_EQ(r->Get("password").ToString(), "s3cret-pass");
  EXPECT_EQ(r->Get("password:hash").ToString(), v.hash);
  EXPECT_EQ(f->DriverValue(*r)->AsText(), v.hash);

  // Setting it again gets a fresh salt.
  r->Set("password", Value("s3cret-pass"));
  EXPECT_NE(Current(*r).hash, v.hash);

  // Other actions pass through; after a successful create or update the
  // plain text is gone and the hash stays.
  int calls = 0;
  auto next = [&]() -> Result<> {
    ++calls;
    return Ok();
  };
  // next runs once per intercepted action, hence two calls after validate and afterCreate.
  ASSERT_TRUE(f->Intercept(Context::Background(), *app, *r, "validate", next));
  EXPECT_EQ(Current(*r).plain, "s3cret-pass");
  ASSERT_TRUE(f->Intercept(Context::Background(), *app, *r, "afterCreate", next));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Current(*r).plain, "");
  EXPECT_EQ(r->Get("password").ToString(), "");
  EXPECT_TRUE(Current(*r).Validate("s3cret-pass"));

  r->Set("password", Value("another"));
  ASSERT_TRUE(f->Intercept(Context::Background(), *app, *r, "afterUpdate", next));
  EXPECT_EQ(Current(*r).plain, "");
}

TEST(PasswordField, DefaultCostIsTen) {
  auto f = NewPassword(0);
  auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
  r->Set("password", Value("abc"));
  EXPECT_TRUE(Current(*r).hash.starts_with("$2b$10$")) << Current(*r).hash;
}

TEST(PasswordField, PrepareValueTakesOnlyExistingHashes) {
  auto f = NewPassword();
  auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
  const std::string hash = "$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy";
  struct Case {
    Value in;
    std::string hash;
  };
  // Only text starting with "$2" is taken as an existing hash, even text as short as "$2". Other
  // text, absent input and numbers give an empty hash, and the plain text stays empty in every
  // case.
  std::vector<Case> cases = {
      {Value(hash), hash}, {Value("$2"), "$2"}, {Value("$"), ""}, {Value("plain"), ""}, {Value(), ""}, {Value(12), ""},
  };
  for (const auto& c : cases) {
    auto v = f->PrepareValue(*r, c.in);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->Is<PasswordValue>());
    EXPECT_EQ(v->As<PasswordValue>()->hash, c.hash) << c.in.ToJSONText();
    EXPECT_EQ(v->As<PasswordValue>()->plain, "");
  }
}

TEST(PasswordField, ValidateValue) {
  TestApp app;
  struct Case {
    int64_t min, max;
    std::string pattern;
    bool required;
    std::optional<std::string> plain;  // nullopt: nothing set
    std::string code;
  };
  // Lengths count characters, not bytes: "ééé" is 3 characters and fails min 4, while "ééééé" is 5
  // and passes max 5. With max 0 the limit is 71, so 71 letters pass and 72 fail. The pattern only
  // needs a match somewhere in the text, so "[0-9]" accepts "abc1".
  std::vector<Case> cases = {
      {0, 0, "", false, std::nullopt, ""},
      {0, 0, "", true, std::nullopt, "validation_required"},
      {0, 0, "", true, "", "validation_required"},
      {0, 0, "", true, "x", ""},
      {5, 0, "", false, "abcd", "validation_min_text_constraint"},
      {5, 0, "", false, "abcde", ""},
      {4, 0, "", false, "ééé", "validation_min_text_constraint"},  // 3 characters in 6 bytes
      {0, 0, "", false, std::string(71, 'a'), ""},
      {0, 0, "", false, std::string(72, 'a'), "validation_max_text_constraint"},
      {0, 5, "", false, "abcdef", "validation_max_text_constraint"},
      {0, 5, "", false, "ééééé", ""},
      {0, 0, "^[0-9]+$", false, "abc", "validation_invalid_format"},
      {0, 0, "[0-9]", false, "abc1", ""},
  };
  for (const auto& c : cases) {
    auto f = NewPassword();
    f->min = c.min;
    f->max = c.max;
    f->pattern = c.pattern;
    f->required = c.required;
    auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
    if (c.plain) r->Set("password", Value(*c.plain));
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *r)), c.code) << c.plain.value_or("<unset>");
  }

  // The messages name the effective limits.
  auto f = NewPassword();
  f->min = 3;
  auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
  r->Set("password", Value("ab"));
  // min 3 rejects 2 characters. With max unset, the message names 71, the effective upper limit.
  EXPECT_EQ(f->ValidateValue(Context::Background(), *app, *r).error().message(), "Must be at least 3 character(s)");
  r->Set("password", Value(std::string(72, 'b')));
  EXPECT_EQ(f->ValidateValue(Context::Background(), *app, *r).error().message(), "Must be less than 71 character(s)");

  // A loaded hash without plain text is not checked against the limits.
  f->min = 50;
  r->SetRaw("password", Value(PasswordValue{"$2b$04$abcdefghijklmnopqrstuu", "", std::nullopt}));
  EXPECT_TRUE(f->ValidateValue(Context::Background(), *app, *r));
}

TEST(PasswordField, HashingFailuresAreKeptAndNeverShowThePassword) {
  TestApp app;
  const std::string secret = "Tr0ub4dor&3";
  struct Case {
    int64_t cost;
    std::string plain;
  };
  // The test expects hashing to fail in each case: a cost of 40, a password of 81 characters, and
  // a password with an embedded NUL byte.
  for (const auto& c : std::vector<Case>{{40, secret}, {4, secret + std::string(70, 'x')}, {4, secret + '\0' + "x"}}) {
    auto f = NewPassword(c.cost);
    auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
    r->Set("password", Value(c.plain));
    auto v = Current(*r);
    ASSERT_TRUE(v.lastError) << c.cost;
    EXPECT_EQ(v.hash, "");
    // With an empty hash no password validates, not even the one that was set.
    EXPECT_FALSE(v.Validate(c.plain));
    auto res = f->ValidateValue(Context::Background(), *app, *r);
    ASSERT_FALSE(res);
    // The error text is searched for the whole secret and for its first five characters.
    EXPECT_EQ(res.error().message().find(secret), std::string::npos) << res.error().message();
    EXPECT_EQ(res.error().message().find("Tr0ub"), std::string::npos);
  }
}

TEST(PasswordField, ValidateSettings) {
  TestApp app;
  auto collection = tw::testing::FieldsCollection("demo", {});
  struct Case {
    int64_t min, max, cost;
    std::string pattern;
    std::set<std::string> keys;
  };
  // min must lie in 0..71, and max in 0..71 but not below min. A cost of 0 (the default) or 4..31
  // passes, while 3 and 32 fail. A pattern that does not compile is flagged under pattern.
  std::vector<Case> cases = {
      {0, 0, 0, "", {}},
      {1, 71, 4, "^a", {}},
      {8, 8, 31, "", {}},
      {-1, 0, 0, "", {"min"}},
      {72, 0, 0, "", {"min"}},
      {5, 3, 0, "", {"max"}},
      {0, 72, 0, "", {"max"}},
      {0, -1, 0, "", {"max"}},
      {0, 0, 3, "", {"cost"}},
      {0, 0, 32, "", {"cost"}},
      {0, 0, 0, "(", {"pattern"}},
  };
  for (const auto& c : cases) {
    auto f = NewPassword(c.cost);
    f->SetId("password1");
    f->min = c.min;
    f->max = c.max;
    f->pattern = c.pattern;
    EXPECT_EQ(ErrorKeys(f->ValidateSettings(Context::Background(), *app, *collection)), c.keys)
        << c.min << " " << c.max << " " << c.cost << " " << c.pattern;
  }
}

TEST(PasswordField, ColumnAndJSON) {
  TestApp app;
  auto f = NewPassword(12);
  f->SetId("password1");
  f->pattern = "^.+$";
  f->min = 8;
  f->max = 40;
  f->required = true;
  // The column holds the hash as text, with an empty default.
  EXPECT_EQ(f->ColumnType(*app), "TEXT DEFAULT '' NOT NULL");
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                               "pattern", "min", "max", "cost", "required"}));
  PasswordField back;
  ASSERT_TRUE(back.FromJSON(o));
  EXPECT_EQ(json::Serialize(back.ToJSON()), json::Serialize(o));
}
