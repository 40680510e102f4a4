/*
 * Runs Provider against a real database seeded with items i01 to i31 and a tags table. Each test
 * builds a Provider over a resolver and a base select of items, then checks the page, the totals
 * and the rows from ParseAndExec or Exec. Query strings carry page, perPage, skipTotal, filter and
 * sort, and limit violations come back as error messages. TagResolver shows how resolving and
 * query updates work together: resolving "tag" sets a flag, and UpdateQuery adds the join only
 * after that.
 */
#include "tw/tools/search/provider.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tw/tools/db/db_fixture.h"
#include "tw/tools/search/simple_field_resolver.h"

namespace tw::search {
namespace {

// Fixed columns plus "tag", which needs a join of the item's tags.
class TagResolver : public FieldResolver {
 public:
  // Any name other than "tag" goes to the fixed columns; "tag" records that the tags join is
  // needed.
  Result<ResolverResult> Resolve(std::string_view field) override {
    if (field != "tag") return columns_.Resolve(field);
    joined_ = true;
    ResolverResult r;
    r.identifier = "[[tg.name]]";
    return r;
  }
  // Joins tags only if "tag" was resolved earlier on this instance, with DISTINCT so an item with
  // two red tags stays one row. joined_ is never reset, so a reused resolver keeps adding the
  // join.
  Result<> UpdateQuery(db::SelectQuery& q) override {
    if (joined_) q.Distinct().LeftJoin("tags tg", db::NewExp("[[tg.item]] = [[t.id]]"));
    return Ok();
  }

 private:
  SimpleFieldResolver columns_{{"id", "title", "n"}};
  bool joined_ = false;
};

class ProviderTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::string sql =
        "CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT, n INTEGER);"
        "CREATE TABLE tags (item TEXT, name TEXT);";
    for (int i = 1; i <= 31; ++i) {
      // Item iNN gets n = NN and the title "item" plus NN mod 7, so i07, i14, i21 and i28 share
      // "item 0". Items i01 to i05 get "red" twice, and i06 gets "blue".
      sql += fmt::format("INSERT INTO items VALUES ('i{:02}', 'item {}', {});", i, i % 7, i);
      if (i <= 5) sql += fmt::format("INSERT INTO tags VALUES ('i{0:02}', 'red'), ('i{0:02}', 'red');", i);
    }
    sql += "INSERT INTO tags VALUES ('i06', 'blue');";
    ASSERT_TRUE(db.NewQuery(sql).Execute());
  }

  Provider Make() {
    Provider p(resolver);
    p.Query(db.Select({"t.*"}).From("items t"));
    return p;
  }

  static std::vector<std::string> Ids(const std::vector<db::Row>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.Text("id"));
    return ids;
  }

  TagResolver resolver;
};

// Defaults are page 1 and 30 per page. perPage above 1000 is capped, 0 or empty falls back to 30,
// a negative page becomes 1, and the first of repeated parameters wins. A page past the end
// returns no rows but full totals, and skipTotal reports -1 for both totals. tag='red' counts 5
// items, not the 10 joined rows, so there are 3 pages of 2. tag != 'red' keeps untagged items,
// since NULL IS NOT 'red'.
TEST_F(ProviderTest, PagingAndTotals) {
  struct Case {
    std::string query;
    int64_t page, perPage, totalItems, totalPages;
    size_t rows;
    std::string firstId;
  };
  const std::vector<Case> cases = {
      {"", 1, 30, 31, 2, 30, "i01"},
      {"page=2", 2, 30, 31, 2, 1, "i31"},
      {"perPage=5000", 1, 1000, 31, 1, 31, "i01"},
      {"perPage=0", 1, 30, 31, 2, 30, "i01"},
      {"page=-3&perPage=10", 1, 10, 31, 4, 10, "i01"},
      {"page=4&perPage=10", 4, 10, 31, 4, 1, "i31"},
      {"page=9&perPage=10", 9, 10, 31, 4, 0, ""},
      {"page=2&page=3&perPage=10&perPage=1", 2, 10, 31, 4, 10, "i11"},
      {"page=&perPage=", 1, 30, 31, 2, 30, "i01"},
      {"skipTotal=1&perPage=10", 1, 10, -1, -1, 10, "i01"},
      {"skipTotal=false", 1, 30, 31, 2, 30, "i01"},
      {"filter=n%20%3E%2010&sort=id", 1, 30, 21, 1, 21, "i11"},
      {"filter=n+%3E+10+%26%26+n+%3C%3D+20", 1, 30, 10, 1, 10, "i11"},
      // joined rows never inflate pages or totals
      {"filter=tag%3D'red'&perPage=2&sort=id", 1, 2, 5, 3, 2, "i01"},
      {"filter=tag!%3D'red'%26%26n%3C10&sort=-id", 1, 30, 4, 1, 4, "i09"},
      // only the first filter parameter counts
      {"filter=tag!%3D'red'&filter=n%3C10&sort=-id", 1, 30, 26, 1, 26, "i31"},
  };
  // Counting rowids of one table takes COUNT(*) instead of the DISTINCT
  // count; the answers must be the same either way.
  for (std::string countCol : {"id", "_rowid_"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(countCol + ": " + c.query);
      // A fresh resolver for each case, because joined_ would otherwise carry the tags join into
      // later cases.
      TagResolver fresh;
      Provider p(fresh);
      p.Query(db.Select({"t.*"}).From("items t")).CountCol(countCol);
      std::vector<db::Row> rows;
      auto res = p.ParseAndExec(c.query, rows);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->page, c.page);
      EXPECT_EQ(res->perPage, c.perPage);
      EXPECT_EQ(res->totalItems, c.totalItems);
      EXPECT_EQ(res->totalPages, c.totalPages);
      ASSERT_EQ(rows.size(), c.rows);
      if (!rows.empty()) {
        EXPECT_EQ(rows[0].Text("id"), c.firstId);
        // The tags join adds no columns, because the select is t.*.
        EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{"id", "title", "n"}));
      }
    }
  }
}

TEST_F(ProviderTest, Errors) {
  // The filter limit counts decoded bytes: each + in the query decodes to a space, giving 3501
  // bytes, one over.
  std::string longFilter = "n > 1" + std::string(3496, ' ');
  ASSERT_EQ(longFilter.size(), 3501u);
  std::string longSort(256, 'a');
  // Nine sort fields are rejected, as is a 256-character field name, and a trailing comma yields
  // an empty field name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"page=abc", R"(parsing "abc": invalid syntax)"},
      {"perPage=1.5", R"(parsing "1.5": invalid syntax)"},
      {"skipTotal=yes", R"(parsing "yes": invalid syntax)"},
      {"filter=n+%3E+1" + std::string(3496, '+'), "max filter length limit reached"},
      {"filter=n%20%3D%3D%201", R"(invalid sign operator "==")"},
      {"filter=missing%3D1", R"(invalid left operand "missing" - failed to resolve field "missing")"},
      {"sort=a,b,c,d,e,f,g,h,i", "max sort expressions limit reached"},
      {"sort=" + longSort, "max sort field length limit reached"},
      {"sort=missing", R"(invalid sort field "missing")"},
      {"sort=n,", R"(invalid sort field "")"},
  };
  for (const auto& [query, message] : cases) {
    SCOPED_TRACE(query.substr(0, 40));
    Provider p = Make();
    std::vector<db::Row> rows;
    auto res = p.ParseAndExec(query, rows);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), message);
  }

  // A filter of exactly 3500 bytes is accepted.
  Provider p = Make();
  std::vector<db::Row> rows;
  EXPECT_TRUE(p.AddFilter(longFilter.substr(0, 3500)).Exec(rows));

  // A Provider whose Query was never set fails on Exec.
  Provider none(resolver);
  auto res = none.Exec(rows);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "search query is not set");
}

TEST_F(ProviderTest, Sorting) {
  struct Case {
    std::string sort;
    std::vector<std::string> first;
  };
  // Ties on title fall to the next field: four items share "item 0", so "title,-n" starts with
  // i28, i21, i14 and "+title, n" with i07, i14, i21. @rowid follows insertion order.
  const std::vector<Case> cases = {
      {"-n", {"i31", "i30", "i29"}},
      {"title,-n", {"i28", "i21", "i14"}},
      {"+title, n", {"i07", "i14", "i21"}},
      {"@rowid", {"i01", "i02", "i03"}},
      {"-@rowid", {"i31", "i30", "i29"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    Provider p = Make();
    p.Sort(ParseSortFromString(c.sort)).PerPage(3);
    std::vector<db::Row> rows;
    auto res = p.Exec(rows);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(Ids(rows), c.first);
  }

  // Random order still returns every row once.
  Provider p = Make();
  // A page of 100 holds all 31 rows; sorting and then std::unique shows that none repeats.
  p.Sort(ParseSortFromString("@random")).PerPage(100);
  std::vector<db::Row> rows;
  ASSERT_TRUE(p.Exec(rows));
  auto ids = Ids(rows);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), 31u);
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(ParseSortFromString, Fields) {
  // A leading - gives DESC, + or no sign gives ASC, spaces around names are dropped, and @random
  // is parsed like any field.
  EXPECT_EQ(ParseSortFromString("-created, title,+n"),
            (std::vector<SortField>{{"created", "DESC"}, {"title", "ASC"}, {"n", "ASC"}}));
  EXPECT_EQ(ParseSortFromString("@random"), (std::vector<SortField>{{"@random", "ASC"}}));
}

TEST_F(ProviderTest, InsideATransaction) {
  auto tx = pool->Begin();
  ASSERT_TRUE(tx);
  db::Builder txdb(*tx);
  Provider p(resolver);
  // The Provider is built on the transaction's builder, so both the count and the rows are read
  // inside the transaction, which is rolled back at the end.
  p.Query(txdb.Select({"t.*"}).From("items t")).AddFilter("n <= 3");
  std::vector<db::Row> rows;
  auto res = p.Exec(rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->totalItems, 3);
  EXPECT_EQ(rows.size(), 3u);
  ASSERT_TRUE((*tx)->Rollback());
}

TEST(SearchResult, Json) {
  std::string out;
  SearchResult{2, 10, 31, 4}.AppendJson(out, R"([{"id":"a"}])");
  EXPECT_EQ(out, R"({"page":2,"perPage":10,"totalItems":31,"totalPages":4,"items":[{"id":"a"}]})");
  out.clear();
  // Empty items text is written as an empty JSON array.
  SearchResult{1, 30, -1, -1}.AppendJson(out, "");
  EXPECT_EQ(out, R"({"page":1,"perPage":30,"totalItems":-1,"totalPages":-1,"items":[]})");
}

}  // namespace
}  // namespace tw::search
