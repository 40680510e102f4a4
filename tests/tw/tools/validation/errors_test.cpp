#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw/tools/json/json.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/json.h"
#include "tw/tools/validation/rules.h"

namespace tw::validation {
namespace {

Errors Sample() {
  Errors item;
  item.Set("name", ErrRequired());
  Errors fields;
  fields.Set("0", item);
  Errors errs;
  errs.Set("fields", fields);
  errs.Set("title", *Length(20, 0, 10));
  errs.Set("db", Error("disk I/O error"));
  return errs;
}

TEST(Errors, MapOperations) {
  Errors errs;
  EXPECT_TRUE(errs.empty());
  errs.Set("b", ErrRequired()).Set("a", Error("boom")).Set("c", Errors{{"x", ErrIsEmail()}});
  EXPECT_EQ(errs.size(), 3u);

  std::vector<std::string> keys;
  for (const auto& [k, _] : errs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));

  ASSERT_TRUE(errs.Has("a"));
  EXPECT_NE(errs.Get("a")->error(), nullptr);
  EXPECT_EQ(errs.Get("a")->field(), nullptr);
  EXPECT_EQ(errs.Get("b")->field()->code, "validation_required");
  EXPECT_EQ(errs.Get("c")->nested()->Get("x")->field()->code, "validation_is_email");
  EXPECT_EQ(errs.Get("missing"), nullptr);

  errs.Set("b", ErrEmpty());  // replaces
  EXPECT_EQ(errs.Get("b")->field()->code, "validation_empty");
  EXPECT_TRUE(errs.Erase("b"));
  EXPECT_FALSE(errs.Erase("b"));
  EXPECT_EQ(errs.size(), 2u);
}

TEST(Errors, CopiesAreDeep) {
  Errors original{{"n", Errors{{"x", ErrRequired()}}}};
  Errors copy = original;
  copy.Merge(Errors{{"n", Errors{{"y", ErrEmpty()}}}});
  EXPECT_EQ(copy.Get("n")->nested()->size(), 2u);
  EXPECT_EQ(original.Get("n")->nested()->size(), 1u);

  Errors assigned;
  assigned = copy;
  EXPECT_EQ(assigned, copy);
  EXPECT_NE(assigned, original);
}

TEST(Errors, StringListsEntriesInKeyOrder) {
  struct Case {
    Errors errs;
    std::string want;
  };
  const Case cases[] = {
      {Errors{}, ""},
      {Errors{{"title", ErrRequired()}}, "title: cannot be blank."},
      {Errors{{"b", *Length(1, 2, 0)}, {"a", Error("internal")}},
       "a: internal; b: the length must be no less than 2."},
      {Errors{{"fields", Errors{{"0", Errors{{"name", ErrRequired()}}}}}},
       "fields: (0: (name: cannot be blank.).)."},
      {Sample(),
       "db: disk I/O error; fields: (0: (name: cannot be blank.).); title: the length must be no more than 10."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.errs.String(), c.want);
}

TEST(Errors, ConvertsToValidationErrorWithPayload) {
  Errors errs = Sample();
  Error err = ToError(errs);
  EXPECT_EQ(err.kind(), ErrorKind::Validation);
  EXPECT_EQ(err.message(), errs.String());
  ASSERT_NE(err.payload<Errors>(), nullptr);
  EXPECT_EQ(*err.payload<Errors>(), errs);
  EXPECT_TRUE(err.Wrap("create").HasKind(ErrorKind::Validation));
  EXPECT_EQ(*err.Wrap("create").payload<Errors>(), errs);
}

TEST(Errors, MergeJoinsNestedAndOtherwiseReplaces) {
  Errors a{{"keep", ErrRequired()},
           {"nested", Errors{{"x", ErrRequired()}, {"y", ErrRequired()}}},
           {"replaced", Errors{{"z", ErrRequired()}}}};
  Errors b{{"new", Error("e")},
           {"nested", Errors{{"y", ErrEmpty()}, {"w", ErrEmpty()}}},
           {"replaced", ErrIsURL()}};
  a.Merge(b);
  Errors want{{"keep", ErrRequired()},
              {"nested", Errors{{"w", ErrEmpty()}, {"x", ErrRequired()}, {"y", ErrEmpty()}}},
              {"new", Error("e")},
              {"replaced", ErrIsURL()}};
  EXPECT_EQ(a, want);
}

TEST(Errors, EqualityComparesInternalErrorsByKindAndText) {
  EXPECT_EQ((Errors{{"a", Error("x")}}), (Errors{{"a", Error("x")}}));
  EXPECT_NE((Errors{{"a", Error("x")}}), (Errors{{"a", Error("y")}}));
  EXPECT_NE((Errors{{"a", Error("x")}}), (Errors{{"a", Error("x", ErrorKind::NotFound)}}));
  EXPECT_NE((Errors{{"a", Error("cannot be blank")}}), (Errors{{"a", ErrRequired()}}));
}

TEST(ErrorsJSON, WritesCodesSentencesAndParams) {
  EXPECT_EQ(json::Serialize(ToJSON(Sample())),
            R"({"db":{"code":"validation_invalid_value","message":"Invalid value."},)"
            R"("fields":{"0":{"name":{"code":"validation_required","message":"Cannot be blank."}}},)"
            R"("title":{"code":"validation_length_too_long","message":"The length must be no more than 10.",)"
            R"("params":{"min":0,"max":10}}})");

  FieldError fe{"custom", "between {{.lo}} and {{.hi}} ({{.unit}})",
                {{"lo", 2.0}, {"hi", 2.5}, {"unit", std::string("kg")}}};
  EXPECT_EQ(json::Serialize(ToJSON(fe)),
            R"({"code":"custom","message":"Between 2 and 2.5 (kg).","params":{"lo":2,"hi":2.5,"unit":"kg"}})");

  EXPECT_EQ(json::Serialize(ToJSON(Errors{})), "{}");
}

TEST(ErrorsJSON, MessageFunctionIsApplied) {
  auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  Errors errs{{"a", ErrRequired()}, {"b", Errors{{"c", ErrIsDomain()}}}};
  EXPECT_EQ(json::Serialize(ToJSON(errs, upper)),
            R"({"a":{"code":"validation_required","message":"CANNOT BE BLANK"},)"
            R"("b":{"c":{"code":"validation_is_domain","message":"MUST BE A VALID DOMAIN"}}})");
}

}  // namespace
}  // namespace tw::validation
