#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_text.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::ErrorKeys;
using tw::testing::FieldsCollection;
using tw::testing::SettingsCode;
using tw::testing::TestApp;

namespace {

class TextFieldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new TestApp(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  App& app() { return **app_; }
  static TestApp* app_;
};
TestApp* TextFieldTest::app_ = nullptr;

std::shared_ptr<TextField> Text(std::string name = "title") {
  auto f = std::make_shared<TextField>();
  f->SetName(std::move(name));
  return f;
}

std::shared_ptr<TextField> PrimaryKey(std::string pattern) {
  auto f = Text("id");
  f->SetId("text3208210256");
  f->primaryKey = true;
  f->required = true;
  f->pattern = std::move(pattern);
  f->SetSystem(true);
  return f;
}

TEST_F(TextFieldTest, ColumnTypes) {
  auto f = Text();
  EXPECT_EQ(f->ColumnType(app()), "TEXT DEFAULT '' NOT NULL");
  f->primaryKey = true;
  EXPECT_EQ(f->ColumnType(app()), "TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL");
}

TEST_F(TextFieldTest, PrepareValueKeepsTheTextForm) {
  auto f = Text();
  auto rec = Record::New(FieldsCollection("demo", {f}));
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), ""}, {Value("abc"), "abc"}, {Value(123), "123"}, {Value(1.5), "1.5"}, {Value(true), "true"},
  };
  for (const auto& [raw, want] : cases) {
    auto v = f->PrepareValue(*rec, raw);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->Is<std::string>()) << want;
    EXPECT_EQ(*v->As<std::string>(), want);
  }
}

TEST_F(TextFieldTest, ValidateValue) {
  struct Case {
    const char* name;
    int64_t min, max;
    std::string pattern;
    bool required;
    std::string value;
    std::string code;
  };
  const std::string e5000(5000, 'e');
  std::string wide5000;  // 5000 characters, 10000 bytes
  for (int i = 0; i < 5000; ++i) wide5000 += "é";
  const std::vector<Case> cases = {
      {"empty optional", 0, 0, "", false, "", ""},
      {"empty required", 0, 0, "", true, "", "validation_required"},
      {"5000 with default max", 0, 0, "", false, e5000, ""},
      {"5001 with default max", 0, 0, "", false, e5000 + "e", "validation_max_text_constraint"},
      {"characters, not bytes", 0, 0, "", false, wide5000, ""},
      {"below min", 3, 0, "", false, "ab", "validation_min_text_constraint"},
      {"min counts characters", 3, 0, "", false, "éé", "validation_min_text_constraint"},
      {"empty skips min", 3, 0, "", false, "", ""},
      {"at max", 0, 3, "", false, "abc", ""},
      {"above max", 0, 3, "", false, "abcd", "validation_max_text_constraint"},
      {"pattern match", 0, 0, "^\\d+$", false, "123", ""},
      {"pattern mismatch", 0, 0, "^\\d+$", false, "12a", "validation_invalid_format"},
      {"unanchored pattern matches inside", 0, 0, "\\d", false, "a1b", ""},
  };
  for (const auto& c : cases) {
    auto f = Text();
    f->min = c.min;
    f->max = c.max;
    f->pattern = c.pattern;
    f->required = c.required;
    auto rec = Record::New(FieldsCollection("demo", {f}));
    rec->Set("title", c.value);
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), app(), *rec)), c.code) << c.name;
  }
}

TEST_F(TextFieldTest, LengthErrorsCarryTheEffectiveBound) {
  auto f = Text();
  auto rec = Record::New(FieldsCollection("demo", {f}));
  rec->Set("title", std::string(5001, 'x'));
  auto r = f->ValidateValue(Context::Background(), app(), *rec);
  auto* fe = tw::testing::FieldErrorOf(r);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Text(), "Must be no more than 5000 character(s).");
}

TEST_F(TextFieldTest, PrimaryKeyCharactersAndReservedNames) {
  struct Case {
    std::string value;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"abc_DEF-1", ""},
      {"a.b", "validation_forbidden_pk_character"},
      {"a/b", "validation_forbidden_pk_character"},
      {"a b", "validation_forbidden_pk_character"},
      {"a%b", "validation_forbidden_pk_character"},
      {std::string("a\0b", 3), "validation_forbidden_pk_character"},
      {"con", "validation_reserved_pk"},
      {"Lpt9", "validation_reserved_pk"},
      {"COM10", ""},
      {"", "validation_required"},
  };
  auto pk = PrimaryKey("^.*$");
  auto col = FieldsCollection("pk_chars", {pk});
  ASSERT_TRUE(app().DB().CreateTable(col->name, {{"id", pk->ColumnType(app())}}).Execute());
  for (const auto& c : cases) {
    auto rec = Record::New(col);
    rec->Set("id", c.value);
    EXPECT_EQ(CodeOf(pk->ValidateValue(Context::Background(), app(), *rec)), c.code) << c.value;
  }
  auto rec = Record::New(col);
  rec->Set("id", "a:b");
  auto r = pk->ValidateValue(Context::Background(), app(), *rec);
  auto* fe = tw::testing::FieldErrorOf(r);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Text(), "':' is not a valid primary key character.");
}

// The table's own key is case-sensitive; a custom pattern that allows upper
// case must not let "ABC" in next to "abc". The table name needs quoting.
TEST_F(TextFieldTest, CustomPrimaryKeyRejectsACaseInsensitiveClash) {
  auto pk = PrimaryKey("^[a-zA-Z0-9]+$");
  auto col = FieldsCollection("odd\"name", {pk});
  ASSERT_TRUE(app().DB().CreateTable(col->name, {{"id", pk->ColumnType(app())}}).Execute());
  db::ColumnMap row;
  row.Set("id", "abc");
  ASSERT_TRUE(app().DB().Insert(col->name, row).Execute());

  for (const auto& [value, code] : std::vector<std::pair<std::string, std::string>>{
           {"ABC", "validation_pk_invalid"}, {"abc", "validation_pk_invalid"}, {"abd", ""}}) {
    auto rec = Record::New(col);
    rec->Set("id", value);
    EXPECT_EQ(CodeOf(pk->ValidateValue(Context::Background(), app(), *rec)), code) << value;
  }

  // The default pattern allows lower case only and leaves duplicates to the
  // table itself: no lookup.
  auto plain = PrimaryKey(std::string(TextField::kDefaultIdPattern));
  auto col2 = FieldsCollection("no_table_needed", {plain});
  auto rec = Record::New(col2);
  rec->Set("id", "abc");
  EXPECT_EQ(CodeOf(plain->ValidateValue(Context::Background(), app(), *rec)), "");
}

TEST_F(TextFieldTest, SavedRecordKeepsItsPrimaryKey) {
  auto pk = PrimaryKey("^[a-z]+$");
  auto rec = Record::New(FieldsCollection("saved", {pk}));
  rec->Set("id", "abc");
  rec->MarkAsNotNew();
  EXPECT_EQ(CodeOf(pk->ValidateValue(Context::Background(), app(), *rec)), "");
  rec->Set("id", "abd");
  EXPECT_EQ(CodeOf(pk->ValidateValue(Context::Background(), app(), *rec)), "validation_pk_change");
  // Nothing else is checked for a saved record, not even the pattern.
  rec->MarkAsNew();
  rec->Set("id", "INVALID");
  rec->MarkAsNotNew();
  EXPECT_EQ(CodeOf(pk->ValidateValue(Context::Background(), app(), *rec)), "");
}

TEST_F(TextFieldTest, ValidateSettings) {
  struct Case {
    const char* name;
    std::function<void(TextField&)> setup;
    std::set<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"defaults", [](TextField&) {}, {}},
      {"negative min", [](TextField& f) { f.min = -1; }, {"min"}},
      {"min beyond 2^53-1", [](TextField& f) { f.min = int64_t(1) << 53; }, {"min"}},
      {"max below min", [](TextField& f) { f.min = 5, f.max = 3; }, {"max"}},
      {"max 0 is no bound", [](TextField& f) { f.min = 5; }, {}},
      {"invalid pattern", [](TextField& f) { f.pattern = "(a"; }, {"pattern"}},
      {"invalid autogenerate regex", [](TextField& f) { f.autogeneratePattern = "(a"; }, {"autogeneratePattern"}},
      {"autogenerate beyond max",
       [](TextField& f) {
         f.autogeneratePattern = "[a-z]{5}";
         f.max = 3;
       },
       {"autogeneratePattern"}},
      {"autogenerate within pattern",
       [](TextField& f) {
         f.autogeneratePattern = "[a-z]{5}";
         f.pattern = "^[a-z]+$";
       },
       {}},
      {"bad common settings",
       [](TextField& f) {
         f.SetName("a b");
         f.SetHelp(std::string(301, 'h'));
       },
       {"name", "help"}},
      {"primary key breaking every rule",
       [](TextField& f) {
         f.primaryKey = true;
         f.SetHidden(true);
       },
       {"name", "hidden", "required", "pattern"}},
  };
  for (const auto& c : cases) {
    auto f = Text();
    f->SetId("text1");
    c.setup(*f);
    auto col = FieldsCollection("demo", {f});
    EXPECT_EQ(ErrorKeys(f->ValidateSettings(Context::Background(), app(), *col)), c.keys) << c.name;
  }
}

TEST_F(TextFieldTest, SettingsErrorCodes) {
  auto f = Text();
  f->SetId("text1");
  f->autogeneratePattern = "[a-z]{5}";
  f->pattern = "^\\d+$";
  auto col = FieldsCollection("demo", {f});
  auto r = f->ValidateSettings(Context::Background(), app(), *col);
  EXPECT_EQ(SettingsCode(r, "autogeneratePattern"), "validation_invalid_autogenerate_pattern_value");
  auto* e = r.error().payload<validation::Errors>()->Get("autogeneratePattern");
  EXPECT_TRUE(e->Text().starts_with("The provided autogenerate pattern could produce invalid field values, ex.: \""))
      << e->Text();

  f->pattern.clear();
  f->autogeneratePattern = "a**";  // RE2 and the generator both refuse it
  r = f->ValidateSettings(Context::Background(), app(), *col);
  EXPECT_EQ(ErrorKeys(r), std::set<std::string>{"autogeneratePattern"});

  auto pk = PrimaryKey("^[a-z]+$");
  pk->SetName("pk");
  r = pk->ValidateSettings(Context::Background(), app(), *col);
  EXPECT_EQ(SettingsCode(r, "name"), "validation_in_invalid");
  EXPECT_EQ(r.error().payload<validation::Errors>()->Get("name")->Text(), "The primary key must be named \"id\".");
}

TEST_F(TextFieldTest, OnlyOnePrimaryKey) {
  auto a = PrimaryKey("^[a-z]+$");
  auto b = PrimaryKey("^[a-z]+$");
  b->SetId("text2");
  auto col = FieldsCollection("demo", {a, b});
  ASSERT_EQ(col->fields.size(), 2u);
  auto r = a->ValidateSettings(Context::Background(), app(), *col);
  EXPECT_EQ(ErrorKeys(r), std::set<std::string>{"primaryKey"});
  EXPECT_EQ(SettingsCode(r, "primaryKey"), "validation_unsupported_composite_pk");

  col->fields.RemoveById("text2");
  EXPECT_TRUE(a->ValidateSettings(Context::Background(), app(), *col));
}

TEST_F(TextFieldTest, JSONRoundTrip) {
  auto f = Text();
  f->SetId("text1");
  f->SetHelp("shown below the input");
  f->min = 2;
  f->max = 40;
  f->pattern = "^[a-z]+$";
  f->autogeneratePattern = "[a-z]{8}";
  f->required = true;
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o),
            (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help", "min", "max", "pattern",
                                      "autogeneratePattern", "required", "primaryKey"}));

  auto back = NewField("text");
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->FromJSON(o));
  EXPECT_EQ(back->ToJSON(), o);
  auto* t = dynamic_cast<TextField*>(back.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->max, 40);
  EXPECT_EQ(t->autogeneratePattern, "[a-z]{8}");

  EXPECT_FALSE(back->FromJSON(boost::json::object{{"min", "two"}}));
}

TEST_F(TextFieldTest, AutogenerateFillsAnEmptyNewValue) {
  auto f = Text("code");
  f->autogeneratePattern = "[a-z]{6}";
  auto rec = Record::New(FieldsCollection("demo", {f}));
  int calls = 0;
  auto next = [&]() -> Result<> {
    ++calls;
    return Ok();
  };

  ASSERT_TRUE(f->Intercept(Context::Background(), app(), *rec, "validate", next));
  const std::string generated = rec->GetString("code");
  EXPECT_TRUE(RE2::FullMatch(generated, "[a-z]{6}")) << generated;

  // A value that is already there is kept, and so is any value on other
  // actions or on saved records.
  ASSERT_TRUE(f->Intercept(Context::Background(), app(), *rec, "create", next));
  EXPECT_EQ(rec->GetString("code"), generated);
  rec->Set("code", "");
  ASSERT_TRUE(f->Intercept(Context::Background(), app(), *rec, "update", next));
  EXPECT_EQ(rec->GetString("code"), "");
  rec->id = "x";
  rec->MarkAsNotNew();
  ASSERT_TRUE(f->Intercept(Context::Background(), app(), *rec, "validate", next));
  EXPECT_EQ(rec->GetString("code"), "");
  EXPECT_EQ(calls, 4);
}

TEST_F(TextFieldTest, AutogenerateFailureStopsTheAction) {
  auto f = Text("code");
  f->autogeneratePattern = "(";
  auto rec = Record::New(FieldsCollection("demo", {f}));
  bool called = false;
  auto r = f->Intercept(Context::Background(), app(), *rec, "create", [&]() -> Result<> {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(called);
  EXPECT_TRUE(r.error().message().starts_with("failed to autogenerate \"code\" value: ")) << r.error().message();
}

TEST_F(TextFieldTest, Setters) {
  auto f = Text("code");
  f->autogeneratePattern = "[0-9]{4}";
  auto rec = Record::New(FieldsCollection("demo", {f}));

  rec->Set("code", 42);
  EXPECT_EQ(rec->GetRaw("code").ToString(), "42");
  ASSERT_TRUE(rec->GetRaw("code").Is<std::string>());

  rec->Set("code:autogenerate", "pre-");
  EXPECT_TRUE(RE2::FullMatch(rec->GetString("code"), "pre-[0-9]{4}")) << rec->GetString("code");

  EXPECT_FALSE(f->FindSetter("code+"));
  EXPECT_FALSE(f->FindSetter("cod:autogenerate"));

  // Without a pattern the given text is kept as it is.
  f->autogeneratePattern.clear();
  rec->Set("code:autogenerate", "plain");
  EXPECT_EQ(rec->GetString("code"), "plain");
}

}  // namespace
