/*
 * Checks the licence notice returned by Notice(). It opens with a heading naming the program,
 * underlined with = signs, followed by an introduction. Then comes one section per component in
 * KF_LICENSE_COMPONENTS, in that order. Each section is a name-and-version line underlined with
 * dashes of the same length, followed by more than 100 characters of licence text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kelpford/licenses/licenses.h"

namespace {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Splits the |-separated component list. The last piece is still taken when find returns npos,
// because substr with a length of npos - start reads to the end.
std::vector<std::string> Components() {
  std::vector<std::string> out;
  std::string all = KF_LICENSE_COMPONENTS;
  for (size_t start = 0;;) {
    size_t bar = all.find('|', start);
    out.push_back(all.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// The empty string is excluded, so blank lines are never taken for underlines.
bool AllDashes(const std::string& s) { return !s.empty() && s.find_first_not_of('-') == std::string::npos; }

}  // namespace

TEST(Licenses, OpensWithAHeadingNamingTheProgram) {
  auto lines = Lines(kelpford::licenses::Notice());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("kelpford"), std::string::npos);
  EXPECT_EQ(lines[1], std::string(lines[0].size(), '='));
  EXPECT_FALSE(lines[3].empty()) << "an introduction follows the heading";
}

TEST(Licenses, HasASectionWithVersionDashesAndTextForEachComponent) {
  auto lines = Lines(kelpford::licenses::Notice());
  auto components = Components();
  ASSERT_GE(components.size(), 7u);
  size_t from = 0;  // sections come in the listed order
  for (const auto& name : components) {
    SCOPED_TRACE(name);
    size_t at = from;
    while (at + 1 < lines.size() && !(lines[at].starts_with(name + " ") && AllDashes(lines[at + 1]))) ++at;
    ASSERT_LT(at + 1, lines.size()) << "no section heading followed by dashes";
    const std::string& heading = lines[at];
    // The version is whatever follows the name and the space; it must start with a digit and must
    // not be 0.0.0.
    std::string version = heading.substr(name.size() + 1);
    EXPECT_FALSE(version.empty());
    EXPECT_NE(version, "0.0.0");
    EXPECT_TRUE(version[0] >= '0' && version[0] <= '9') << heading;
    EXPECT_EQ(lines[at + 1].size(), heading.size());
    // Some licence text before the next section.
    size_t text = 0;
    for (size_t i = at + 2; i < lines.size(); ++i) {
      // Text ends at the next non-empty line with dashes below it, which is the next section's
      // heading.
      if (i + 1 < lines.size() && AllDashes(lines[i + 1]) && !lines[i].empty()) break;
      text += lines[i].size();
    }
    EXPECT_GT(text, 100u);
    // The next search starts after this heading, which enforces the listed order of sections.
    from = at + 2;
  }
}

TEST(Licenses, CarriesTheLicenceTextsThemselves) {
  auto notice = kelpford::licenses::Notice();
  EXPECT_NE(notice.find("Boost Software License - Version 1.0"), std::string_view::npos);
  EXPECT_NE(notice.find("May you do good and not evil."), std::string_view::npos);
  EXPECT_NE(notice.find("Apache License"), std::string_view::npos);
  EXPECT_NE(notice.find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string_view::npos);
  EXPECT_NE(notice.find("Neither the name of Google Inc."), std::string_view::npos);
  EXPECT_EQ(notice.find("\n ."), std::string_view::npos) << "copyright-file markup left in";
}
