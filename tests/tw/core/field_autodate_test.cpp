/*
 * Tests AutodateField through its interceptor, its settings checks, its column type and a JSON
 * round trip. One TestApp is built per suite and reached through app(). Run passes one record
 * action to Intercept with a callback that returns a chosen outcome, so stamping is tested without
 * a real save. Records come from Record::New or from Loaded, which builds a db::Row the way a
 * table read would, so update tests start from a stored value. Several tests also read or set the
 * raw key @twInternal_last_autodate_<name>, which holds the value the field last wrote and is what
 * the next update compares against.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_autodate.h"

using namespace tw;
using namespace tw::core;
using tw::testing::ErrorKeys;
using tw::testing::FieldsCollection;
using tw::testing::TestApp;

namespace {

types::DateTime D(std::string_view s) { return *types::DateTime::Parse(s); }

class AutodateFieldTest : public ::testing::Test {
 protected:
  // The app is created once for the whole suite, so every test here shares it and its database.
  static void SetUpTestSuite() { app_ = new TestApp(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  // app_ is a pointer and TestApp yields the App through its own operator*, hence the double
  // dereference.
  App& app() { return **app_; }

  // Runs one record action through the field's interceptor.
  Result<> Run(const AutodateField& f, Record& rec, std::string_view action, Result<> outcome = Ok()) {
    // The lambda captures outcome by reference and returns it as the wrapped step's result, so
    // passing Fail(...) simulates a failed write and shows whether the field forwards that
    // failure.
    return f.Intercept(Context::Background(), app(), rec, action, [&] { return outcome; });
  }

  static TestApp* app_;
};
TestApp* AutodateFieldTest::app_ = nullptr;

// Builds a named field whose id comes from the name: for example, "created" gets the id
// "autodate_created". The two stamping flags are set exactly as given.
std::shared_ptr<AutodateField> Autodate(std::string name, bool onCreate, bool onUpdate) {
  auto f = std::make_shared<AutodateField>();
  f->SetName(std::move(name));
  f->SetId("autodate_" + f->GetName());
  f->onCreate = onCreate;
  f->onUpdate = onUpdate;
  return f;
}

// A saved record as loaded from its table.
RecordPtr Loaded(const CollectionPtr& col, std::vector<std::string> cols, std::vector<db::Value> vals) {
  // db::Row takes the column names as a shared vector, and vals must line up with cols by
  // position.
  auto row = db::Row(std::make_shared<const std::vector<std::string>>(std::move(cols)), std::move(vals));
  auto r = Record::FromRow(col, row);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

// Each field runs createExecute on its own. Only the one with onCreate set gets a timestamp, which
// must fall between the two clock readings and is mirrored under the internal last-autodate key.
TEST_F(AutodateFieldTest, CreateStampsOnlyTheOnCreateFields) {
  auto created = Autodate("created", true, false);
  auto updated = Autodate("updated", false, true);
  auto rec = Record::New(FieldsCollection("demo", {created, updated}));

  const auto before = types::DateTime::Now();
  ASSERT_TRUE(Run(*created, *rec, "createExecute"));
  ASSERT_TRUE(Run(*updated, *rec, "createExecute"));
  const auto after = types::DateTime::Now();

  const auto stamped = rec->GetDateTime("created");
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_TRUE(rec->GetDateTime("updated").IsZero());
  EXPECT_EQ(rec->GetRaw("@twInternal_last_autodate_created").ToDateTime(), stamped);
  // Internal keys never show up as custom data.
  EXPECT_TRUE(rec->CustomData().empty());
}

// Set by name is expected to leave the value zero, while SetRaw bypasses that. A value already
// present at createExecute then survives instead of being replaced by the current time.
TEST_F(AutodateFieldTest, SettingByNameIsIgnoredButAnExplicitRawValueIsKept) {
  auto created = Autodate("created", true, true);
  auto rec = Record::New(FieldsCollection("demo", {created}));
  rec->Set("created", "2020-01-01 00:00:00.000Z");
  EXPECT_TRUE(rec->GetDateTime("created").IsZero());

  rec->SetRaw("created", D("2020-01-01"));
  ASSERT_TRUE(Run(*created, *rec, "createExecute"));
  EXPECT_EQ(rec->GetDateTime("created"), D("2020-01-01"));
}

TEST_F(AutodateFieldTest, UpdateRefreshesUnlessTheValueWasChanged) {
  auto updated = Autodate("updated", false, true);
  auto col = FieldsCollection("demo", {updated});
  auto rec = Loaded(col, {"id", "updated"}, {"r1", "2020-01-01 00:00:00.000Z"});

  // The loaded 2020 value counts as unchanged, so the first update replaces it with the current
  // time.
  ASSERT_TRUE(Run(*updated, *rec, "updateExecute"));
  const auto first = rec->GetDateTime("updated");
  EXPECT_GT(first, D("2020-01-01"));

  // Later saves compare with what was written last, not with the loaded
  // value: as if 2022 had been written by the previous save.
  rec->SetRaw("updated", D("2022-02-02"));
  rec->SetRaw("@twInternal_last_autodate_updated", D("2022-02-02"));
  // The value and the last-written key agree, so the field treats it as unchanged and refreshes it
  // to now, which is at least first.
  ASSERT_TRUE(Run(*updated, *rec, "updateExecute"));
  EXPECT_GE(rec->GetDateTime("updated"), first);

  // Now the value differs from the last-written 2022, so it counts as an explicit change and
  // 2021-05-05 is kept.
  rec->SetRaw("updated", D("2021-05-05"));
  ASSERT_TRUE(Run(*updated, *rec, "updateExecute"));
  EXPECT_EQ(rec->GetDateTime("updated"), D("2021-05-05"));
}

// A value given on create for a field that only stamps updates must not look
// "explicitly changed" forever after.
TEST_F(AutodateFieldTest, ValueWrittenOnCreateIsTheBaseOfTheNextUpdate) {
  auto updated = Autodate("updated", false, true);
  auto rec = Record::New(FieldsCollection("demo", {updated}));
  rec->SetRaw("updated", D("2020-01-01"));
  // onCreate is off, so createExecute keeps the given 2020 value. The next update must still treat
  // that value as the last one written and refresh it.
  ASSERT_TRUE(Run(*updated, *rec, "createExecute"));
  EXPECT_EQ(rec->GetDateTime("updated"), D("2020-01-01"));

  ASSERT_TRUE(Run(*updated, *rec, "updateExecute"));
  EXPECT_GT(rec->GetDateTime("updated"), D("2020-01-01"));
}

TEST_F(AutodateFieldTest, OtherActionsAndFailuresPassThrough) {
  auto created = Autodate("created", true, true);
  auto rec = Record::New(FieldsCollection("demo", {created}));
  // None of these is an execute step, so each must pass the callback's Ok through and leave the
  // field zero.
  for (auto action : {"validate", "create", "update", "afterCreate", "deleteExecute"}) {
    ASSERT_TRUE(Run(*created, *rec, action)) << action;
    EXPECT_TRUE(rec->GetDateTime("created").IsZero()) << action;
  }

  // When the wrapped step fails, the same error message must come back instead of a stamped
  // success.
  auto r = Run(*created, *rec, "createExecute", Fail("disk full"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
}

TEST_F(AutodateFieldTest, ValidateSettings) {
  auto stored = Autodate("created", true, false);
  auto col = FieldsCollection("stamps", {stored});
  // Writes the collection row straight into the collections table so that a stored copy with
  // onCreate=true and onUpdate=false exists.
  ASSERT_TRUE(app()
                  .DB()
                  .NewQuery("INSERT INTO {{_collections}} ([[id]], [[name]], [[fields]]) VALUES ({:id}, {:name}, {:fields})")
                  .Bind({{"id", col->id}, {"name", col->name}, {"fields", col->fields.String()}})
                  .Execute());
  col->MarkAsNotNew();

  struct Case {
    const char* name;
    bool onCreate, onUpdate;
    bool saved;
    std::set<std::string> keys;
  };
  // Against the stored flags, a saved collection reports each flag that differs: in "one flag
  // changed" only onUpdate moved. A new collection may choose any flags except both off.
  const std::vector<Case> cases = {
      {"unchanged", true, false, true, {}},
      {"flags changed", false, true, true, {"onCreate", "onUpdate"}},
      {"one flag changed", true, true, true, {"onUpdate"}},
      {"new collection may choose", false, true, false, {}},
      {"neither", false, false, false, {"onCreate", "onUpdate"}},
  };
  for (const auto& c : cases) {
    auto f = Autodate("created", c.onCreate, c.onUpdate);
    auto target = FieldsCollection("stamps", {f});
    // The saved flag decides whether the field's flags are compared with the stored collection or
    // only checked on their own.
    if (c.saved) target->MarkAsNotNew(); else target->MarkAsNew();
    auto r = f->ValidateSettings(Context::Background(), app(), *target);
    EXPECT_EQ(ErrorKeys(r), c.keys) << c.name;
    // Among these cases, two keys on a new collection happens only for "neither", reported as
    // required with a message. Other errors come from comparing with the stored field and carry
    // the mismatch code.
    if (c.keys.size() == 2 && !c.saved) {
      EXPECT_EQ(tw::testing::SettingsCode(r, "onCreate"), "validation_required");
      EXPECT_EQ(r.error().payload<validation::Errors>()->Get("onCreate")->Text(),
                "either onCreate or onUpdate must be enabled");
    } else if (!c.keys.empty()) {
      EXPECT_EQ(tw::testing::SettingsCode(r, "onUpdate"), "validation_values_mismatch");
    }
  }
}

TEST_F(AutodateFieldTest, ColumnValueAndJSON) {
  auto f = Autodate("created", true, false);
  // Timestamps are stored as text that defaults to empty.
  EXPECT_EQ(f->ColumnType(app()), "TEXT DEFAULT '' NOT NULL");
  auto rec = Record::New(FieldsCollection("demo", {f}));
  EXPECT_TRUE(f->ValidateValue(Context::Background(), app(), *rec));
  auto v = f->PrepareValue(*rec, Value("2024-01-31 08:05:09.123Z"));
  ASSERT_TRUE(v && v->Is<types::DateTime>());

  // Help is set, but the expected keys have no "help", so this type leaves it out of ToJSON.
  // Rebuilding through NewField("autodate") must give back an identical object.
  f->SetHelp("not written");
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o),
            (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "onCreate", "onUpdate"}));
  auto back = NewField("autodate");
  ASSERT_TRUE(back && back->FromJSON(o));
  EXPECT_EQ(back->ToJSON(), o);
}

}  // namespace
