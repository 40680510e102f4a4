/*
 * Tests FileField: how PrepareValue normalises names and uploads, the +/- modifier setters, the
 * :unsaved and :uploaded getters, the stored column, and ValidateValue against files the record
 * already has. It also covers thumb and size settings, body-size arithmetic and JSON. Uploads are
 * built from bytes and told apart only by pointer. Describe prints names as text and uploads by
 * index, so expectations read as plain strings. Loaded fakes a table row for the "docs" column,
 * which is what lets names count as existing files during validation.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_file.h"
#include "tw/tools/json/json.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::ErrorKeys;
using tw::testing::TestApp;

namespace {

// An upload stands in by identity only: the field never looks inside one.
FilePtr FakeUpload() { return *filesystem::File::FromBytes("content", "upload.txt"); }

// maxSelect decides single versus multiple mode, and required stays off unless asked for.
std::shared_ptr<FileField> NewFile(int64_t maxSelect, bool required = false) {
  auto f = std::make_shared<FileField>();
  f->SetName("docs");
  f->maxSelect = maxSelect;
  f->required = required;
  return f;
}

// Names as strings and uploads as "<upload N>" (N: the index in `uploads`).
std::string Describe(const Value& v, const std::vector<FilePtr>& uploads) {
  // A plain string prints quoted. Otherwise the value must be a FileList, and any other type
  // prints "?" so the comparison fails.
  if (auto* s = v.As<std::string>()) return "'" + *s + "'";
  auto* list = v.As<Value::FileList>();
  if (!list) return "?";
  std::string out = "[";
  for (const auto& item : *list) {
    if (out.size() > 1) out += ",";
    if (auto* s = std::get_if<std::string>(&item)) {
      out += *s;
    } else {
      // Uploads are matched by pointer identity, giving their index in uploads.
      auto it = std::find(uploads.begin(), uploads.end(), std::get<FilePtr>(item));
      out += "<upload " + std::to_string(it - uploads.begin()) + ">";
    }
  }
  return out + "]";
}

// A record of `c` loaded as if from its table, with `docs` as the column.
RecordPtr Loaded(const CollectionPtr& c, const std::string& docs) {
  // The row carries only id and docs, so docs is exactly the text stored in the column.
  auto cols = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"id", "docs"});
  auto r = Record::FromRow(c, db::Row(cols, {db::Value("r1"), db::Value(docs)}));
  EXPECT_TRUE(r);
  return *r;
}

}  // namespace

TEST(FileField, PrepareValueKeepsNamesAndUploads) {
  auto u0 = FakeUpload(), u1 = FakeUpload();
  std::vector<FilePtr> uploads{u0, u1};
  struct Case {
    Value in;
    std::string single, multiple;
  };
  // Duplicates, empty names and null uploads are dropped, and first-occurrence order is kept. In
  // single mode the last remaining entry wins: ["a.png","b.png","a.png"] dedups to [a.png,b.png]
  // and keeps b.png. An upload stays in a one-element list instead of becoming a string.
  std::vector<Case> cases = {
      {Value(), "''", "[]"},
      {Value("a.png"), "'a.png'", "[a.png]"},
      {Value(R"(["a.png","b.png","a.png"])"), "'b.png'", "[a.png,b.png]"},
      {Value(Value::StringList{"a.png", "", "b.png"}), "'b.png'", "[a.png,b.png]"},
      {Value(Value::FileList{std::string("a.png"), u0, u0, std::string(""), FilePtr()}), "[<upload 0>]",
       "[a.png,<upload 0>]"},
      {Value(Value::FileList{u0, std::string("a.png")}), "'a.png'", "[<upload 0>,a.png]"},
      {Value(u1), "[<upload 1>]", "[<upload 1>]"},
  };
  // The expectation picks multiple only when maxSelect is above 1, so 0 behaves as single.
  for (int64_t maxSelect : {0, 3}) {
    auto f = NewFile(maxSelect);
    auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
    for (const auto& c : cases) {
      auto v = f->PrepareValue(*r, c.in);
      ASSERT_TRUE(v);
      EXPECT_EQ(Describe(*v, uploads), maxSelect > 1 ? c.multiple : c.single) << Describe(c.in, uploads);
    }
  }
}

TEST(FileField, SettersGettersAndColumnValue) {
  auto u0 = FakeUpload(), u1 = FakeUpload();
  std::vector<FilePtr> uploads{u0, u1};
  auto f = NewFile(5);
  auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
  r->Set("docs", Value(Value::StringList{"a.png", "b.png"}));
  // docs+ appends and +docs prepends, giving u1, a.png, b.png, u0.
  r->Set("docs+", Value(u0));
  r->Set("+docs", Value(u1));
  EXPECT_EQ(Describe(r->GetRaw("docs"), uploads), "[<upload 1>,a.png,b.png,<upload 0>]");
  // docs- removes a matching name and ignores one that is absent.
  r->Set("docs-", Value("a.png"));
  r->Set("docs-", Value("absent.png"));
  EXPECT_EQ(Describe(r->GetRaw("docs"), uploads), "[<upload 1>,b.png,<upload 0>]");

  // Both getter suffixes return just the uploads not yet saved. FindGetter gives nothing for the
  // bare name or an unknown suffix.
  EXPECT_EQ(Describe(r->Get("docs:unsaved"), uploads), "[<upload 1>,<upload 0>]");
  EXPECT_EQ(Describe(r->Get("docs:uploaded"), uploads), "[<upload 1>,<upload 0>]");
  EXPECT_FALSE(f->FindGetter("docs"));
  EXPECT_FALSE(f->FindGetter("docs:other"));

  // The column holds the stored names and the names uploads are stored under.
  EXPECT_EQ(f->DriverValue(*r)->AsText(), "[\"" + u1->Name + "\",\"b.png\",\"" + u0->Name + "\"]");
  // docs- also accepts uploads and removes them by identity, leaving b.png.
  r->Set("docs-", Value(Value::FileList{u0, u1}));
  EXPECT_EQ(Describe(r->GetRaw("docs"), uploads), "[b.png]");

  // In single mode, adding an upload replaces the current name, and the column then holds the
  // upload's Name. A JSON list given by name collapses to its last entry, and with no uploads
  // :unsaved is empty.
  auto single = NewFile(1);
  auto s = Record::New(tw::testing::FieldsCollection("demo", {single}));
  s->Set("docs", Value("a.png"));
  s->Set("docs+", Value(u0));
  EXPECT_EQ(Describe(s->GetRaw("docs"), uploads), "[<upload 0>]");
  EXPECT_EQ(single->DriverValue(*s)->AsText(), u0->Name);
  s->Set("docs", Value(R"(["x.png","y.png"])"));
  EXPECT_EQ(single->DriverValue(*s)->AsText(), "y.png");
  EXPECT_EQ(Describe(s->Get("docs:unsaved"), uploads), "[]");
}

TEST(FileField, ValidateValue) {
  TestApp app;
  auto u0 = FakeUpload(), u1 = FakeUpload();
  using FL = Value::FileList;
  struct Case {
    int64_t maxSelect;
    bool required;
    std::string stored;  // the loaded column ("" for a new record)
    Value value;
    std::string code;
  };
  // Names and uploads both count toward maxSelect, so two uploads plus a.png exceed 2. A name
  // passes only when it matches a file the loaded record already stores.
  std::vector<Case> cases = {
      {0, false, "", Value(""), ""},
      {0, true, "", Value(""), "validation_required"},
      {0, true, "", Value(FL{u0}), ""},
      {3, false, "", Value(FL{u0, u1}), ""},
      {1, false, "", Value(FL{u0, u1}), "validation_too_many_files"},
      {2, false, "", Value(FL{u0, u1, std::string("a.png")}), "validation_too_many_files"},
      // A name must be one of the files the record already has.
      {0, false, "", Value("a.png"), "validation_invalid_file"},
      {0, false, "a.png", Value("a.png"), ""},
      {3, false, R"(["a.png","b.png"])", Value(FL{std::string("b.png"), u0}), ""},
      {3, false, R"(["a.png","b.png"])", Value(FL{std::string("c.png"), std::string("a.png")}),
       "validation_invalid_file"},
  };
  for (const auto& c : cases) {
    auto f = NewFile(c.maxSelect, c.required);
    auto collection = tw::testing::FieldsCollection("demo", {f});
    // A non-empty stored column loads the record from a row, so its existing names are known.
    auto r = c.stored.empty() ? Record::New(collection) : Loaded(collection, c.stored);
    r->SetRaw("docs", c.value);
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *r)), c.code) << c.stored;
  }

  auto f = NewFile(5);
  auto collection = tw::testing::FieldsCollection("demo", {f});
  auto r = Loaded(collection, R"(["a.png"])");
  r->SetRaw("docs", Value(FL{std::string("a.png"), std::string("x.png"), std::string("y.png")}));
  auto res = f->ValidateValue(Context::Background(), *app, *r);
  ASSERT_FALSE(res);
  // The message lists every unknown name in order.
  EXPECT_EQ(res.error().message(), "Invalid new files: x.png, y.png.");
  r->SetRaw("docs", Value(FL{u0, u1, u0, u1, u0, u1}));  // unique uploads: 2
  EXPECT_TRUE(f->ValidateValue(Context::Background(), *app, *r));
}

TEST(FileField, ValidateSettings) {
  TestApp app;
  auto collection = tw::testing::FieldsCollection("demo", {});
  auto f = NewFile(2);
  f->SetId("file1");
  // Errors are keyed by list index. 0x0, abc, the empty entry, 0x0t and 5x5x fail, while 100x100,
  // 10x10f, 100x0b and later 0x50 pass, so one zero side is allowed but both sides zero is not,
  // even with a suffix.
  f->thumbs = {"100x100", "0x0", "abc", "10x10f", "", "0x0t", "100x0b", "5x5x"};
  auto res = f->ValidateSettings(Context::Background(), *app, *collection);
  ASSERT_FALSE(res);
  auto* errs = res.error().payload<validation::Errors>();
  ASSERT_TRUE(errs);
  auto* thumbs = errs->Get("thumbs");
  ASSERT_TRUE(thumbs && thumbs->nested());
  std::set<std::string> bad;
  for (const auto& [k, v] : *thumbs->nested()) bad.insert(k);
  EXPECT_EQ(bad, (std::set<std::string>{"1", "2", "4", "5", "7"}));

  f->thumbs = {"100x100", "0x50"};
  EXPECT_TRUE(f->ValidateSettings(Context::Background(), *app, *collection));
  // A negative maxSelect and a maxSize of 2^53 are both rejected.
  f->maxSelect = -1;
  f->maxSize = int64_t(1) << 53;
  EXPECT_EQ(ErrorKeys(f->ValidateSettings(Context::Background(), *app, *collection)),
            (std::set<std::string>{"maxSelect", "maxSize"}));
}

TEST(FileField, SizesColumnAndJSON) {
  TestApp app;
  struct Case {
    int64_t maxSize, maxSelect, body;
  };
  // The body size is maxSize, or 5242880 when it is not positive, times maxSelect, with maxSelect
  // below 1 counted as one. For example, (0,3) gives 3*5242880 and (100,4) gives 400, and a
  // product that would overflow is capped at INT64_MAX.
  for (const auto& c : std::vector<Case>{{0, 0, 5242880},
                                         {0, 3, 3 * 5242880},
                                         {100, 0, 100},
                                         {100, 4, 400},
                                         {-5, 1, 5242880},
                                         {int64_t(1) << 53, int64_t(1) << 53, INT64_MAX}}) {
    auto f = NewFile(c.maxSelect);
    f->maxSize = c.maxSize;
    EXPECT_EQ(f->CalculateMaxBodySize(), c.body) << c.maxSize << " x " << c.maxSelect;
  }

  // Single mode stores one name as text, and multiple mode stores a JSON array defaulting to [].
  EXPECT_EQ(NewFile(1)->ColumnType(*app), "TEXT DEFAULT '' NOT NULL");
  EXPECT_EQ(NewFile(2)->ColumnType(*app), "JSON DEFAULT '[]' NOT NULL");

  auto f = NewFile(3, true);
  f->SetId("file1");
  f->maxSize = 1000;
  f->mimeTypes = {"image/png"};
  f->thumbs = {"10x10"};
  // protected_ is exported under the key "protected".
  f->protected_ = true;
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                               "maxSize", "maxSelect", "mimeTypes", "thumbs",
                                                               "protected", "required"}));
  FileField back;
  ASSERT_TRUE(back.FromJSON(o));
  EXPECT_TRUE(back.protected_);
  EXPECT_EQ(json::Serialize(back.ToJSON()), json::Serialize(o));
}

TEST(FileField, LoadedValuesExportAsANameOrAList) {
  auto single = NewFile(1);
  auto r = Loaded(tw::testing::FieldsCollection("demo", {single}), "a.png");
  // A single-mode value exports as a JSON string and a multiple one as an array. GetStringSlice
  // reads the same names back.
  EXPECT_EQ(json::Serialize(r->PublicExport().at("docs")), R"("a.png")");

  auto multiple = NewFile(3);
  auto m = Loaded(tw::testing::FieldsCollection("demo", {multiple}), R"(["a.png","b.png"])");
  EXPECT_EQ(json::Serialize(m->PublicExport().at("docs")), R"(["a.png","b.png"])");
  EXPECT_EQ(m->GetStringSlice("docs"), (std::vector<std::string>{"a.png", "b.png"}));
}
