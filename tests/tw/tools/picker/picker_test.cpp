// Field picking: tokenizing the "fields" value, the excerpt modifier's
// arguments and text, and which parts of objects and lists are kept.
#include <gtest/gtest.h>

#include "tw/tools/json/json.h"
#include "tw/tools/picker/excerpt.h"
#include "tw/tools/picker/pick.h"
#include "tw/tools/picker/tokenizer.h"

using namespace tw::picker;

// Commas split tokens only outside quotes and at parenthesis depth zero. Tokens are trimmed and
// empty ones dropped. "a)b(" fails because a close comes before any open, even though the counts
// match.
TEST(Picker, TokenizesOutsideQuotesAndParentheses) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
    std::string error;
  } cases[] = {
      {"a, b ,c", {"a", "b", "c"}, ""},
      {"a:excerpt(5,true),b", {"a:excerpt(5,true)", "b"}, ""},
      {"'x,y',\"z,(w\"", {"'x,y'", "\"z,(w\""}, ""},
      {",, a,,", {"a"}, ""},
      {"a(b", {}, "unbalanced parenthesis or quoted expression: \"a(b\""},
      {"a)b(", {}, "unbalanced parenthesis or quoted expression: \"a)b(\""},
      {"'open", {}, "unbalanced parenthesis or quoted expression: \"'open\""},
  };
  for (const auto& c : cases) {
    auto r = Tokenize(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Tags, script bodies and comments are removed, entities decoded and whitespace collapsed. Text is
// then cut to max characters, not bytes, and trimmed, with "..." added only when cut. For example,
// 6 gives "Hello " and trimming leaves "Hello...". Four characters of the accented text keep four
// letters, even though several take two bytes.
TEST(Picker, ExcerptStripsHtmlAndCutsByCharacters) {
  struct Case {
    std::string html;
    size_t max;
    bool ellipsis;
    std::string out;
  } cases[] = {
      {"Hello world", 5, true, "Hello..."},
      {"Hello world", 6, true, "Hello..."},  // cut, then trimmed
      {"Hello world", 50, true, "Hello world"},
      {"<p>Hi <b>there</b></p>\n\n<p>you</p>", 100, false, "Hi there you"},
      {"<script>var x = 1;</script>a &amp; b &lt;c&gt;", 100, false, "a & b <c>"},
      {"<!-- note -->  spaced\t\tout  ", 100, false, "spaced out"},
      {"žluťoučký kůň", 4, false, "žluť"},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.html, c.max, c.ellipsis), c.out) << c.html;
}

// Missing, extra or non-positive arguments, an unknown modifier name, and an empty expression each
// give their own error text.
TEST(Picker, ModifierErrors) {
  struct Case {
    std::string expr, error;
  } cases[] = {
      {"excerpt", "max argument is required - expected (max, withEllipsis?)"},
      {"excerpt()", "max argument is required - expected (max, withEllipsis?)"},
      {"excerpt(1,true,3)", "too many arguments - expected (max, withEllipsis?)"},
      {"excerpt(0)", "max argument must be > 0"},
      {"excerpt(-2)", "max argument must be > 0"},
      {"upper(1)", "missing or invalid modifier \"upper\""},
      {"", "invalid or empty modifier expression \"\""},
  };
  for (const auto& c : cases) {
    auto r = ParseModifier(c.expr);
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().message(), c.error) << c.expr;
  }
}

// Pick edits the parsed value in place. A dotted path keeps its ancestors, and a path through a
// list applies to every element. "*" keeps everything, but a nested path added to it narrows
// expand to author.id, so tags go. A modifier on a non-string leaves the value unchanged, and an
// unknown field gives an empty object.
TEST(Picker, PicksPathsOfObjectsAndLists) {
  const std::string doc =
      R"({"id":"a","title":"Hello world","n":2,"expand":{"author":{"id":"u","name":"Ann","email":"e"},)"
      R"("tags":[{"id":"t1","name":"x"},{"id":"t2","name":"y"}]}})";
  struct Case {
    std::string fields, out;
  } cases[] = {
      {"id", R"({"id":"a"})"},
      {"id,title:excerpt(5,true)", R"({"id":"a","title":"Hello..."})"},
      {"expand.author.name", R"({"expand":{"author":{"name":"Ann"}}})"},
      {"expand.tags.id", R"({"expand":{"tags":[{"id":"t1"},{"id":"t2"}]}})"},
      {"*", doc},
      {"*,expand.author.id",
       R"({"id":"a","title":"Hello world","n":2,"expand":{"author":{"id":"u"}}})"},
      {"n:excerpt(1)", R"({"n":2})"},  // not text: unchanged
      {"missing", R"({})"},
  };
  for (const auto& c : cases) {
    auto v = tw::json::Parse(doc);
    ASSERT_TRUE(v);
    ASSERT_TRUE(Pick(*v, c.fields)) << c.fields;
    EXPECT_EQ(tw::json::Serialize(*v), c.out) << c.fields;
  }

  // An unknown modifier makes Pick fail and leaves the document exactly as parsed.
  auto v = tw::json::Parse(doc);
  EXPECT_FALSE(Pick(*v, "id:nope"));
  EXPECT_EQ(tw::json::Serialize(*v), doc);

  // PickSearchResult applies the fields to each entry of items and leaves page and perPage
  // untouched.
  auto page = tw::json::Parse(R"({"page":1,"perPage":2,"items":[{"id":"a","x":1},{"id":"b","x":2}]})");
  ASSERT_TRUE(PickSearchResult(*page, "id"));
  EXPECT_EQ(tw::json::Serialize(*page), R"({"page":1,"perPage":2,"items":[{"id":"a"},{"id":"b"}]})");
}
