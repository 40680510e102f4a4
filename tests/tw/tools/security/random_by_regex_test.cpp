/*
 * Tests RandomStringByRegex on RE2 syntax. Every value generated from a range of patterns must
 * fully match its pattern. Unbounded repetition stays within a cap unless a pattern's minimum
 * exceeds it. Every alternative and class member is reached over repeated draws, and malformed or
 * oversized patterns yield an error instead of a string.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "tw/tools/security/random_by_regex.h"

using tw::security::RandomStringByRegex;

namespace {

// Every generated value must be matched by the pattern as a whole.
TEST(RandomStringByRegex, GeneratedValuesMatchThePattern) {
  const std::vector<std::string> patterns = {
      "[a-z0-9]{15}",
      "^[a-z0-9]+$",
      "abc",
      R"(\d{3}-\d{2})",
      R"(\w+@\w+\.(com|org|net))",
      R"([^a-z]{5})",
      R"([^\d\s]{8})",
      "(?:ab|cd)*x?y+",
      "(?P<year>[0-9]{4})-(?P<month>0[1-9]|1[0-2])",
      "a{2,}b{1,3}c{0}",
      "[[:alpha:][:digit:]_-]{10}",
      R"([\]\-x]{4})",
      "[]a]{3}",
      ".{5}",
      R"(\x41\x{263A}é)",
      R"(\Qa.b*\E+)",
      R"(\D\W\S)",
      R"(\bfoo\b|\Abar\z)",
      "(?i)Hello",
      "(?i:MiXeD)",
      "a|",
      "x{,}",  // a literal "{,}" in RE2
      "[a-c]*?",
      "((a|b)(c|d)){3}",
      "",
  };
  for (const auto& p : patterns) {
    // Wrapping in ^(?:…)$ makes the match cover the whole pattern even with top-level alternation
    // such as "a|"; the pattern must compile in RE2 first, so a bad entry fails here rather than
    // in the generator.
    RE2 re("^(?:" + p + ")$");
    ASSERT_TRUE(re.ok()) << p;
    for (int i = 0; i < 50; ++i) {
      auto s = RandomStringByRegex(p);
      ASSERT_TRUE(s) << p << ": " << s.error().message();
      EXPECT_TRUE(RE2::FullMatch(*s, re)) << "pattern " << p << " produced " << *s;
    }
  }
}

TEST(RandomStringByRegex, UnboundedRepetitionIsCapped) {
  std::set<size_t> lengths;
  for (int i = 0; i < 300; ++i) {
    // With cap 4, a* may give lengths 0 to 4, and 300 draws are expected to produce all five.
    auto s = RandomStringByRegex("a*", 4);
    ASSERT_TRUE(s);
    lengths.insert(s->size());
    auto plus = RandomStringByRegex("b{7,}", 4);  // the minimum wins over the cap
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->size(), 7u);
  }
  // Exactly {0, …, 4}: nothing over the cap, and every length up to it is reachable.
  EXPECT_EQ(lengths, (std::set<size_t>{0, 1, 2, 3, 4}));
}

TEST(RandomStringByRegex, AlternativesAndClassMembersAreAllReachable) {
  std::set<std::string> seen;
  // The set must hold all four outcomes and nothing else, so neither the choice of branch nor the
  // choice of class member may skip an option.
  for (int i = 0; i < 300; ++i) seen.insert(*RandomStringByRegex("cat|dog|[xy]"));
  EXPECT_EQ(seen, (std::set<std::string>{"cat", "dog", "x", "y"}));
}

TEST(RandomStringByRegex, MalformedPatternsFail) {
  // Besides syntax errors, the list has a count of 1001, nested counts whose product is 10^9, a
  // class excluding every code point and 200 levels of nesting, all of which must fail.
  const std::vector<std::string> bad = {
      "(abc",      "abc)",     "[abc",      "*a",        "a**",       "a{2}{3}",    "a{3,2}",
      "a{1001}",   "\\",       "[z-a]",     "\\q",       "\\pL",      "(?x:a)",     "(?P<>a)",
      "[[:nope:]]", "[^\\x00-\\x{10FFFF}]", "\\x4",   "((a{1000}){1000}){1000}",
      std::string(200, '(') + "a" + std::string(200, ')'),
  };
  for (const auto& p : bad) {
    auto s = RandomStringByRegex(p);
    // The produced value is printed only when a string was returned by mistake.
    EXPECT_FALSE(s) << p << " produced " << (s ? *s : "");
  }
}

}  // namespace
