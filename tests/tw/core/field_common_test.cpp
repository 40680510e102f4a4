/*
 * Runs ValidateCommonSettings over a table of id, name and help values and compares the resulting
 * map of keys to codes. It then checks that every registered field type's ability accessors agree
 * with dynamic_cast. The table pins the length limits, the allowed name pattern, the reserved
 * words and the via check.
 */
#include <gtest/gtest.h>

#include "field_test_util.h"
#include "tw/core/field_bool.h"

using namespace tw;
using namespace tw::core;

namespace {

TEST(ValidateCommonSettings, IdNameAndHelp) {
  struct Case {
    std::string id, name, help;
    std::map<std::string, std::string> codes;
  };
  // Each limit is tested from both sides: 100 characters pass and 101 fail for id and name, and
  // 300 pass and 301 fail for help. The via check ignores case ("posts_VIA_author"), yet a leading
  // "via_x" passes.
  const std::vector<Case> cases = {
      {"bool1", "done", "", {}},
      {"", "", "", {{"id", "validation_required"}, {"name", "validation_required"}}},
      {std::string(101, 'i'), std::string(101, 'n'), "",
       {{"id", "validation_length_out_of_range"}, {"name", "validation_length_out_of_range"}}},
      {std::string(100, 'i'), std::string(100, 'n'), std::string(300, 'h'), {}},
      {"bool1", "done", std::string(301, 'h'), {{"help", "validation_length_too_long"}}},
      {"bool1", "has space", "", {{"name", "validation_match_invalid"}}},
      {"bool1", "dash-ed", "", {{"name", "validation_match_invalid"}}},
      {"bool1", "null", "", {{"name", "validation_not_in_invalid"}}},
      {"bool1", "_rowid_", "", {{"name", "validation_not_in_invalid"}}},
      {"bool1", "collectionName", "", {{"name", "validation_not_in_invalid"}}},
      {"bool1", "Expand", "", {}},  // the reserved names compare exactly
      {"bool1", "posts_via_author", "", {{"name", "validation_found_via"}}},
      {"bool1", "posts_VIA_author", "", {{"name", "validation_found_via"}}},
      {"bool1", "via_x", "", {}},
  };
  for (const auto& c : cases) {
    BoolField f;
    f.SetId(c.id);
    f.SetName(c.name);
    f.SetHelp(c.help);
    auto errs = ValidateCommonSettings(f);
    std::map<std::string, std::string> got;
    // An error without a field entry is mapped to "?", so it still shows as a mismatch instead of
    // vanishing.
    for (const auto& [k, e] : errs) got[k] = e.field() ? e.field()->code : "?";
    EXPECT_EQ(got, c.codes) << "id=" << c.id << " name=" << c.name;
  }
}

}  // namespace

// The ability accessors records use instead of dynamic_cast must agree with
// what each type really implements, or a field would silently lose its
// setters, interceptors or column values.
TEST(FieldAbilities, AccessorsMatchTheTypes) {
  // NewField must build every type name FieldTypes lists. Each accessor must return the same
  // pointer as the cast, null included.
  for (const auto& type : FieldTypes()) {
    auto f = NewField(type);
    ASSERT_TRUE(f) << type;
    EXPECT_EQ(f->AsGetterFinder(), dynamic_cast<const GetterFinder*>(f.get())) << type;
    EXPECT_EQ(f->AsSetterFinder(), dynamic_cast<const SetterFinder*>(f.get())) << type;
    EXPECT_EQ(f->AsRecordInterceptor(), dynamic_cast<const RecordInterceptor*>(f.get())) << type;
    EXPECT_EQ(f->AsDriverValuer(), dynamic_cast<const DriverValuer*>(f.get())) << type;
  }
}
