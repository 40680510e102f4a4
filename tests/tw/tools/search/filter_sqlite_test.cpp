// Built conditions run against real rows, to show what they mean.
#include <gtest/gtest.h>

#include "fake_resolver.h"
#include "tw/tools/db/db_fixture.h"
#include "tw/tools/search/filter.h"
#include "tw/tools/search/simple_field_resolver.h"

namespace tw::search {
namespace {

// Each test starts with eight items whose titles cover NULL, empty text, LIKE wildcards, a quote
// and a backslash. In values_many, item 1 has x twice, item 2 has x and y, and the other items
// have no values.
class FilterOnRows : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(db.NewQuery("CREATE TABLE items (id INTEGER PRIMARY KEY, title TEXT, n REAL, data TEXT);"
                            "CREATE TABLE values_many (id INTEGER, v TEXT);"
                            "INSERT INTO items VALUES (1, NULL, NULL, '{\"a\":[{\"b\":1}]}'), (2, '', 2, NULL),"
                            " (3, 'abc', 3, NULL), (4, 'a_b', 4, NULL), (5, 'axb', 5, NULL), (6, 'a%b', 6, NULL),"
                            " (7, 'x''y', 7, NULL), (8, 'c:\\x', 8, '{\"a\":[{\"b\":2}]}');"
                            "INSERT INTO values_many VALUES (1, 'x'), (1, 'x'), (2, 'x'), (2, 'y');")
                    .Execute());
  }

  // Ids of the items matching `filter`; the values of "many" are joined
  // unless `plain`.
  std::vector<int64_t> Ids(const std::string& filter, FieldResolver& resolver, bool plain = false) {
    auto e = BuildExpr(filter, resolver);
    EXPECT_TRUE(e) << e.error().message();
    // A failed build is reported above and gives an empty list, so the comparison in the test
    // fails instead of dereferencing an error.
    if (!e) return {};
    // DISTINCT keeps an item that joins several values_many rows from showing up more than once;
    // plain skips the join for resolvers that have no "many" column.
    auto q = db.Select({"t.id"}).Distinct().From("items t");
    if (!plain) q.LeftJoin("values_many many", db::NewExp("[[many.id]] = [[t.id]]"));
    auto rows = q.Where(*e).OrderBy({"t.id"}).Column();
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> ids;
    if (rows) {
      for (const auto& v : *rows) ids.push_back(v.AsInt());
    }
    return ids;
  }
};

using IdList = std::vector<int64_t>;

// NULL and '' compare as equal, so item 1 (NULL) and item 2 ('') both match "title = ''". In "n !=
// 3 && n < 5" item 1 drops out because NULL < 5 is not true, which leaves items 2 and 4.
TEST_F(FilterOnRows, EqualityTreatsNullAsEmpty) {
  const std::vector<std::pair<std::string, IdList>> cases = {
      {"title = ''", {1, 2}},
      {"title = null", {1, 2}},
      {"'' = title", {1, 2}},
      {"title != ''", {3, 4, 5, 6, 7, 8}},
      {"title != null", {3, 4, 5, 6, 7, 8}},
      {"title = 'abc'", {3}},
      {"title != 'abc'", {1, 2, 4, 5, 6, 7, 8}},
      {"title = title", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"n = null", {1}},
      {"n != 3 && n < 5", {2, 4}},
      {"n > 6 || title = ''", {1, 2, 7, 8}},
      {"title = \"x' OR 1=1 --\"", {}},
      {"title = \"x'y\"", {7}},
  };
  for (const auto& [filter, ids] : cases) {
    SCOPED_TRACE(filter);
    testing::FakeResolver resolver;
    EXPECT_EQ(Ids(filter, resolver), ids);
  }
}

TEST_F(FilterOnRows, LikeMatchesLiteralTextUnlessGivenAPattern) {
  const std::vector<std::pair<std::string, IdList>> cases = {
      {"title ~ 'a_b'", {4}},
      {"title ~ '_'", {4}},
      {"title ~ 'a%b'", {4, 5, 6}},
      {"title ~ '%'", {2, 3, 4, 5, 6, 7, 8}},
      {R"(title ~ 'c:\\')", {8}},
      {"title ~ \"'\"", {7}},
      {"title !~ 'a'", {2, 7, 8}},
      // a column used as the pattern is not escaped: the backslash of c:\x escapes "x"
      {"title ~ title", {2, 3, 4, 5, 6, 7}},
  };
  for (const auto& [filter, ids] : cases) {
    SCOPED_TRACE(filter);
    testing::FakeResolver resolver;
    EXPECT_EQ(Ids(filter, resolver), ids);
  }
}

// Plain operators need every joined value to pass, and ?-operators need only one. Item 2 holds x
// and y, so it fails "many = 'x'" but passes "many ?= 'x'". Items with no values join NULL, which
// IS NOT 'x', so they pass both != forms.
TEST_F(FilterOnRows, AllValuesAgainstAnyValue) {
  const std::vector<std::pair<std::string, IdList>> cases = {
      {"many = 'x'", {1}},
      {"many ?= 'x'", {1, 2}},
      {"many != 'x'", {3, 4, 5, 6, 7, 8}},
      {"many ?!= 'x'", {2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& [filter, ids] : cases) {
    SCOPED_TRACE(filter);
    testing::FakeResolver resolver;
    EXPECT_EQ(Ids(filter, resolver), ids);
  }
}

// Dotted names read from the data JSON with the NULL fallback off. So "data.a.0.b = null" leaves
// out item 1 (b is 1) and item 8, while "!= 2" keeps every item whose path is missing.
TEST_F(FilterOnRows, SimpleResolverColumnsAndJsonPaths) {
  SimpleFieldResolver resolver({"id", "title", "n", R"(^data\.[\w\.]+$)"});
  const std::vector<std::pair<std::string, IdList>> cases = {
      {"title = 'abc' || id = 8", {3, 8}},
      {"data.a.0.b = 2", {8}},
      {"data.a.0.b != 2", {1, 2, 3, 4, 5, 6, 7}},
      {"data.a.0.b = null", {2, 3, 4, 5, 6, 7}},
  };
  for (const auto& [filter, ids] : cases) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(Ids(filter, resolver, true), ids);
  }
}

// Plain names must match in full, so "titlex" and "created2" fail, and "meta" fails because its
// pattern needs a dot and more text. The malformed "[bad(" entry does not stop the other names
// from resolving.
TEST(SimpleFieldResolver, Resolves) {
  SimpleFieldResolver resolver({"title", "created", R"(^meta\..+$)", R"(^x.*$)", "[bad("});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"title", "[[title]]"},
      {"meta.a.0.b", "JSON_EXTRACT([[meta]], '$.a[0].b')"},
      // hostile names that a pattern lets through lose every quoting character
      {"meta.a'); DROP TABLE x; --", "JSON_EXTRACT([[meta]], '$.aDROPTABLEx--')"},
      {"x`]] OR 1=1 [[\"y", "[[xOR11y]]"},
  };
  for (const auto& [field, identifier] : cases) {
    SCOPED_TRACE(field);
    auto r = resolver.Resolve(field);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->identifier, identifier);
    EXPECT_TRUE(r->params.empty());
    EXPECT_EQ(r->nullFallback, field.find('.') == std::string::npos ? NullFallback::Auto : NullFallback::Disabled);
  }
  for (std::string field : {"titlex", "created2", "meta", "other"}) {
    auto r = resolver.Resolve(field);
    ASSERT_FALSE(r) << field;
    EXPECT_EQ(r.error().message(), "failed to resolve field \"" + field + "\"");
  }
}

}  // namespace
}  // namespace tw::search
