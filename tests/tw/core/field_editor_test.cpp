/*
 * Tests EditorField: the size limit in ValidateValue, which counts bytes and falls back to a
 * default when maxSize is 0, plus its error text. It also covers the body-size calculation, the
 * bounds on maxSize in settings, and a JSON round trip.
 */
#include <gtest/gtest.h>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_editor.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::ErrorKeys;
using tw::testing::FieldsCollection;
using tw::testing::TestApp;

namespace {

TEST(EditorField, ValidationCountsBytes) {
  TestApp app;
  struct Case {
    const char* name;
    int64_t maxSize;
    bool required;
    std::string value;
    std::string code;
  };
  // "ééé" is three characters but six UTF-8 bytes, so it exceeds a limit of 4. A maxSize of 0
  // falls back to 5242880 bytes, and one byte more fails.
  const std::vector<Case> cases = {
      {"empty", 0, false, "", ""},
      {"empty required", 0, true, "", "validation_required"},
      {"at the limit", 4, false, "<p/>", ""},
      {"bytes, not characters", 4, false, "ééé", "validation_content_size_limit"},
      {"default limit", 0, false, std::string(5242880, 'x'), ""},
      {"beyond the default limit", 0, false, std::string(5242881, 'x'), "validation_content_size_limit"},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<EditorField>();
    f->SetName("body");
    f->maxSize = c.maxSize;
    f->required = c.required;
    auto rec = Record::New(FieldsCollection("demo", {f}));
    rec->Set("body", c.value);
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *rec)), c.code) << c.name;
  }

  auto f = std::make_shared<EditorField>();
  f->SetName("body");
  f->maxSize = 3;
  auto rec = Record::New(FieldsCollection("demo", {f}));
  rec->Set("body", "abcd");
  auto r = f->ValidateValue(Context::Background(), *app, *rec);
  // The message states the limit in bytes, here the maxSize of 3.
  auto* fe = tw::testing::FieldErrorOf(r);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Text(), "The maximum allowed content size is 3 bytes");
}

TEST(EditorField, SettingsBodySizeAndJSON) {
  TestApp app;
  auto f = std::make_shared<EditorField>();
  f->SetName("body");
  f->SetId("editor1");
  EXPECT_EQ(f->ColumnType(*app), "TEXT DEFAULT '' NOT NULL");
  // With maxSize unset, the body limit is the same 5242880 default, and a set maxSize replaces it.
  EXPECT_EQ(f->CalculateMaxBodySize(), 5242880);
  f->maxSize = 100;
  EXPECT_EQ(f->CalculateMaxBodySize(), 100);

  auto col = FieldsCollection("demo", {f});
  EXPECT_TRUE(f->ValidateSettings(Context::Background(), *app, *col));
  // Both a negative size and 2^53 are rejected under the maxSize key.
  for (int64_t bad : {int64_t(-1), int64_t(1) << 53}) {
    f->maxSize = bad;
    EXPECT_EQ(ErrorKeys(f->ValidateSettings(Context::Background(), *app, *col)), std::set<std::string>{"maxSize"})
        << bad;
  }

  f->maxSize = 1024;
  f->convertURLs = true;
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                                "maxSize", "convertURLs", "required"}));
  auto back = NewField("editor");
  ASSERT_TRUE(back && back->FromJSON(o));
  EXPECT_EQ(back->ToJSON(), o);
}

}  // namespace
