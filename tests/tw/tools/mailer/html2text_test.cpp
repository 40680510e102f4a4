/*
 * Checks the HTML-to-text conversion against a table of HTML inputs and the plain text each should
 * give. It also inspects the parsed tree directly, checking that tag and attribute names are
 * lowercased, that attribute values are kept, and that a closing tag with no open match adds no
 * node.
 */
#include "tw/tools/mailer/html2text.h"

#include <gtest/gtest.h>

namespace tw::mailer {
namespace {

// Blocks such as paragraphs, list items and line breaks are separated by CRLF. Links become
// [text](href), or [text] when the href is missing or empty. Script, style and form content is
// dropped, while a head title is kept.
TEST(Html2Text, Cases) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>Hello <b>World</b></p><ul><li>One</li></ul><a href=\"x\"></a>", "Hello World\r\n- One[LINK](x)"},
      {"<p>a</p><script>var x = '<p>no</p>';</script><style>p{color:red}</style><p>b</p>", "a\r\nb"},
      {"<a>only text</a>", "[only text]"},
      {"<a href=\"\">t</a>", "[t]"},
      {"<div>  lots   of\n\t space </div>", "lots of space"},
      {"line<br>next<br/>last", "line\r\nnext\r\nlast"},
      {"<p>&lt;tag&gt; &amp; &#233;&#x263A;</p>", "<tag> & \xc3\xa9\xe2\x98\xba"},
      {"<p>unclosed <em>inline <strong>deep</p><p>after", "unclosed inline deep\r\nafter"},
      {"<ol><li>a<li>b</ol>", "- a\r\n- b"},
      {"<p>See <a href='https://x.test/a?b=1&amp;c=2'> the <b>page</b> </a>.</p>",
       "See [the page](https://x.test/a?b=1&c=2)."},
      {"<!DOCTYPE html><html><head><title>T</title></head><body><!-- c --><p>x</p></body></html>", "T\r\nx"},
      {"<form><input value=a>f</form><p>kept</p>", "kept"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = Html2Text(c.html);
    ASSERT_TRUE(t) << c.html;
    EXPECT_EQ(*t, c.text) << c.html;
  }
}

TEST(Html2Text, TreeKeepsAttributesAndClosesStrayTags) {
  // Upper-case tag and attribute names, together with an unquoted value, test normalisation. The
  // stray </span> inside the div must leave only the text node "t".
  auto root = ParseHtml("<DIV Class=\"a\" data-x=y></span>t</div>");
  ASSERT_TRUE(root);
  ASSERT_EQ((*root)->children.size(), 1u);
  const auto& div = *(*root)->children[0];
  EXPECT_EQ(div.name, "div");
  EXPECT_EQ(div.attrs.at("class"), "a");
  EXPECT_EQ(div.attrs.at("data-x"), "y");
  ASSERT_EQ(div.children.size(), 1u);
  EXPECT_EQ(div.children[0]->text, "t");
}

}  // namespace
}  // namespace tw::mailer
