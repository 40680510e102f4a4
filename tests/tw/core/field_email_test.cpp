/*
 * Tests EmailField with one TestApp shared by the suite. It covers the format and domain rules of
 * ValidateValue, ValidateSettings on the two domain lists, the column type, a JSON round trip and
 * an empty PrepareValue. Email builds a fresh field for every case, so list settings never carry
 * over between rows.
 */
#include <gtest/gtest.h>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_email.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::ErrorKeys;
using tw::testing::FieldsCollection;
using tw::testing::TestApp;

namespace {

class EmailFieldTest : public ::testing::Test {
 protected:
  // One app serves the whole suite, and app() unwraps it for the field calls.
  static void SetUpTestSuite() { app_ = new TestApp(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  App& app() { return **app_; }
  static TestApp* app_;
};
TestApp* EmailFieldTest::app_ = nullptr;

std::shared_ptr<EmailField> Email() {
  auto f = std::make_shared<EmailField>();
  f->SetName("contact");
  f->SetId("email1");
  return f;
}

TEST_F(EmailFieldTest, ValidateValue) {
  struct Case {
    const char* name;
    std::vector<std::string> except, only;
    bool required;
    std::string value;
    std::string code;
  };
  // The domain after @ is compared exactly: Example.com is rejected because case differs, and a
  // subdomain is not covered by its parent. An empty value skips the format and domain checks
  // unless required is set.
  const std::vector<Case> cases = {
      {"empty", {}, {}, false, "", ""},
      {"empty required", {}, {}, true, "", "validation_required"},
      {"valid", {}, {}, true, "ann@example.com", ""},
      {"not an address", {}, {}, false, "ann.example.com", "validation_is_email"},
      {"only: listed", {}, {"example.com"}, false, "ann@example.com", ""},
      {"only: other domain", {}, {"example.com"}, false, "ann@example.org", "validation_email_domain_not_allowed"},
      {"only: compared exactly", {}, {"example.com"}, false, "ann@Example.com", "validation_email_domain_not_allowed"},
      {"only: subdomain is another domain", {}, {"example.com"}, false, "ann@mail.example.com",
       "validation_email_domain_not_allowed"},
      {"except: listed", {"example.com"}, {}, false, "ann@example.com", "validation_email_domain_not_allowed"},
      {"except: other domain", {"example.com"}, {}, false, "ann@example.org", ""},
  };
  for (const auto& c : cases) {
    auto f = Email();
    f->exceptDomains = c.except;
    f->onlyDomains = c.only;
    f->required = c.required;
    auto rec = Record::New(FieldsCollection("demo", {f}));
    rec->Set("contact", c.value);
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), app(), *rec)), c.code) << c.name;
  }
}

TEST_F(EmailFieldTest, ValidateSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> except, only;
    std::set<std::string> keys;
  };
  // Setting both lists flags both keys. Each entry must look like a domain, which "localhost" and
  // an empty string do not.
  const std::vector<Case> cases = {
      {"none", {}, {}, {}},
      {"only", {}, {"example.com", "example.org"}, {}},
      {"except", {"example.com"}, {}, {}},
      {"both", {"example.com"}, {"example.org"}, {"exceptDomains", "onlyDomains"}},
      {"not a domain", {}, {"example.com", "localhost"}, {"onlyDomains"}},
      {"empty entry", {""}, {}, {"exceptDomains"}},
  };
  for (const auto& c : cases) {
    auto f = Email();
    f->exceptDomains = c.except;
    f->onlyDomains = c.only;
    auto col = FieldsCollection("demo", {f});
    EXPECT_EQ(ErrorKeys(f->ValidateSettings(Context::Background(), app(), *col)), c.keys) << c.name;
  }

  // Entry errors are keyed by their position in the list.
  auto f = Email();
  // Only the second entry is malformed, so the nested errors hold index "1" but not "0".
  f->onlyDomains = {"example.com", "-bad-.com"};
  auto col = FieldsCollection("demo", {f});
  auto r = f->ValidateSettings(Context::Background(), app(), *col);
  ASSERT_FALSE(r);
  auto* nested = r.error().payload<validation::Errors>()->Get("onlyDomains")->nested();
  ASSERT_NE(nested, nullptr);
  EXPECT_FALSE(nested->Has("0"));
  EXPECT_TRUE(nested->Has("1"));
}

TEST_F(EmailFieldTest, ColumnAndJSON) {
  auto f = Email();
  EXPECT_EQ(f->ColumnType(app()), "TEXT DEFAULT '' NOT NULL");
  f->onlyDomains = {"example.com"};
  f->required = true;
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                                "exceptDomains", "onlyDomains", "required"}));
  auto back = NewField("email");
  ASSERT_TRUE(back && back->FromJSON(o));
  EXPECT_EQ(back->ToJSON(), o);
  // onlyDomains must be a JSON array, so a plain string is refused.
  EXPECT_FALSE(back->FromJSON(boost::json::object{{"onlyDomains", "example.com"}}));

  auto rec = Record::New(FieldsCollection("demo", {f}));
  // An empty value prepares to an empty string.
  auto v = f->PrepareValue(*rec, Value());
  ASSERT_TRUE(v && v->Is<std::string>());
  EXPECT_EQ(*v->As<std::string>(), "");
}

}  // namespace
