#include <gtest/gtest.h>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_url.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::ErrorKeys;
using tw::testing::FieldsCollection;
using tw::testing::TestApp;

namespace {

TEST(URLField, Host) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com", "example.com"},
      {"https://example.com:8080/a?b#c", "example.com"},
      {"https://user:pass@example.com/x", "example.com"},
      {"https://a@b@example.com", "example.com"},
      {"http://[::1]:80/", "::1"},
      {"https://example.com?q=http://other.com", "example.com"},
      {"example.com/path", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(URLField::Host(url), host) << url;
}

TEST(URLField, ValidationSettingsAndJSON) {
  TestApp app;
  struct Case {
    const char* name;
    std::vector<std::string> except, only;
    bool required;
    std::string value;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, false, "", ""},
      {"empty required", {}, {}, true, "", "validation_required"},
      {"valid", {}, {}, true, "https://example.com/a", ""},
      {"no scheme", {}, {}, false, "example.com/a", "validation_invalid_url"},
      {"only: listed host", {}, {"example.com"}, false, "https://user@example.com:81/x", ""},
      {"only: other host", {}, {"example.com"}, false, "https://example.org", "validation_url_domain_not_allowed"},
      {"only: compared exactly", {}, {"example.com"}, false, "https://EXAMPLE.com", "validation_url_domain_not_allowed"},
      {"except: listed host", {"example.com"}, {}, false, "http://example.com", "validation_url_domain_not_allowed"},
      {"except: host in the query only", {"example.com"}, {}, false, "http://example.org/?u=http://example.com", ""},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<URLField>();
    f->SetName("site");
    f->SetId("url1");
    f->exceptDomains = c.except;
    f->onlyDomains = c.only;
    f->required = c.required;
    auto rec = Record::New(FieldsCollection("demo", {f}));
    rec->Set("site", c.value);
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *rec)), c.code) << c.name;
  }

  auto f = std::make_shared<URLField>();
  f->SetName("site");
  f->SetId("url1");
  EXPECT_EQ(f->ColumnType(*app), "TEXT DEFAULT '' NOT NULL");
  auto col = FieldsCollection("demo", {f});
  f->exceptDomains = {"example.com"};
  EXPECT_TRUE(f->ValidateSettings(Context::Background(), *app, *col));
  f->onlyDomains = {"nope"};
  EXPECT_EQ(ErrorKeys(f->ValidateSettings(Context::Background(), *app, *col)),
            (std::set<std::string>{"exceptDomains", "onlyDomains"}));

  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                                "exceptDomains", "onlyDomains", "required"}));
  auto back = NewField("url");
  ASSERT_TRUE(back && back->FromJSON(o));
  EXPECT_EQ(back->ToJSON(), o);
}

}  // namespace
