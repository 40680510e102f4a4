/*
 * Tests Mux. Patterns of the form "[METHOD ]/path", with {name} and trailing {name...} wildcards,
 * are added under an id. Find picks the most specific matching pattern and fills in the wildcard
 * values; when nothing matches it reports the methods the path does accept. The file also checks
 * that Add refuses conflicting or malformed patterns, and how CleanPath normalises paths.
 */
#include <gtest/gtest.h>

#include <map>

#include "tw/tools/router/pattern.h"

using namespace tw::router;

namespace {

// Each trailing index equals the id given to Add, so Case::want names the pattern expected to win.
const std::vector<std::string> kPatterns = {
    "/",                                    // 0
    "GET /api/health",                      // 1
    "/api/collections/{collection}",        // 2
    "GET /api/collections/{collection}",    // 3
    "GET /api/collections/meta/scaffolds",  // 4
    "GET /files/{collection}/{path...}",    // 5
    "POST /only-post",                      // 6
    "/docs/",                               // 7
    "HEAD /head",                           // 8
    "GET /head",                            // 9
    "DELETE /items/{id}",                   // 10
};

struct Case {
  std::string method, path;
  int want;  // -1: no match
  // Values arrive percent-decoded: %20 becomes a space, and %2F becomes "/" inside a single
  // segment.
  std::map<std::string, std::string> values;
  std::vector<std::string> allowed;
};

}  // namespace

TEST(Mux, PicksTheMostSpecificPattern) {
  Mux mux;
  for (size_t i = 0; i < kPatterns.size(); ++i) ASSERT_TRUE(mux.Add(kPatterns[i], int(i))) << kPatterns[i];

  // Pattern 0, "/", takes every path nothing else claims, so no case expects -1. A method-specific
  // pattern loses to it for other methods: GET /only-post gives 0.
  const std::vector<Case> cases = {
      {"GET", "/", 0, {}, {}},
      {"GET", "/nothing/here", 0, {}, {}},
      {"POST", "/api/health", 0, {}, {}},  // the method-less catch-all takes other methods
      {"GET", "/api/health", 1, {}, {}},
      {"HEAD", "/api/health", 1, {}, {}},  // GET answers HEAD
      {"GET", "/api/collections/posts", 3, {{"collection", "posts"}}, {}},
      {"PATCH", "/api/collections/posts", 2, {{"collection", "posts"}}, {}},
      {"GET", "/api/collections/meta/scaffolds", 4, {}, {}},
      {"GET", "/api/collections/my%20posts", 3, {{"collection", "my posts"}}, {}},
      {"GET", "/api/collections/a%2Fb", 3, {{"collection", "a/b"}}, {}},
      {"GET", "/files/c1/r1/img.png", 5, {{"collection", "c1"}, {"path", "r1/img.png"}}, {}},
      {"GET", "/files/c1/", 5, {{"collection", "c1"}, {"path", ""}}, {}},
      {"GET", "/files/c1", 0, {}, {}},
      {"GET", "/only-post", 0, {}, {}},
      {"POST", "/only-post", 6, {}, {}},
      {"GET", "/docs", 0, {}, {}},  // a final "/" does not match the bare name
      {"GET", "/docs/", 7, {}, {}},
      {"PUT", "/docs/a/b", 7, {}, {}},
      {"HEAD", "/head", 8, {}, {}},  // an exact HEAD beats GET
      {"GET", "/head", 9, {}, {}},
      {"DELETE", "/items/7", 10, {{"id", "7"}}, {}},
      {"DELETE", "/items/", 0, {}, {}},  // {id} never matches an empty segment
  };
  for (const auto& c : cases) {
    Match m;
    // Find fills m and returns whether any pattern matched.
    bool found = mux.Find(c.method, c.path, m);
    ASSERT_EQ(found, c.want >= 0) << c.method << " " << c.path;
    if (!found) continue;
    EXPECT_EQ(m.id, c.want) << c.method << " " << c.path;
    // Copying into a std::map makes the comparison ignore the order of m.values.
    std::map<std::string, std::string> got(m.values.begin(), m.values.end());
    EXPECT_EQ(got, c.values) << c.method << " " << c.path;
  }
}

TEST(Mux, ReportsTheMethodsOfAPathWithoutCatchAll) {
  Mux mux;
  ASSERT_TRUE(mux.Add("POST /a", 0));
  ASSERT_TRUE(mux.Add("DELETE /a", 1));
  Match m;
  // Without a catch-all, a path known only under other methods fails but fills m.allowed with
  // those methods. Their order is not fixed, hence the sort.
  EXPECT_FALSE(mux.Find("GET", "/a", m));
  std::sort(m.allowed.begin(), m.allowed.end());
  EXPECT_EQ(m.allowed, (std::vector<std::string>{"DELETE", "POST"}));
  // Reusing m shows that Find resets allowed: an unknown path leaves it empty.
  EXPECT_FALSE(mux.Find("GET", "/b", m));
  EXPECT_TRUE(m.allowed.empty());
}

TEST(Mux, RefusesAmbiguousAndInvalidPatterns) {
  struct C {
    std::string first, second;
    bool ok;
  };
  // A pair is refused when both patterns are equally specific, or when each matches some path the
  // other does not. A pair is accepted when their methods differ or one pattern's matches lie
  // within the other's. An empty second pattern tests only whether the first is valid.
  const std::vector<C> cases = {
      {"/a", "/a", false},                    // twice
      {"GET /a/{x}", "GET /a/{y}", false},    // equally specific
      {"/a/{x}", "/{y}/b", false},            // neither more specific
      {"/a/{x...}", "/{y}/b", false},
      {"GET /a", "POST /a", true},            // disjoint methods
      {"GET /a", "/a", true},                 // a method beats none
      {"GET /a", "HEAD /a", true},
      {"/a/{x}", "/a/b", true},               // literal beats wildcard
      {"/a/", "/a/{x...}", false},            // both take everything below /a/
      {"/", "GET /{path...}", true},
      {"/a/{x}/{x}", "", false},              // duplicate wildcard name
      {"/a/{x...}/b", "", false},             // {x...} not at the end
      {"a", "", false},                       // no leading slash
      {"/a//b", "", false},                   // empty segment
      {"/a/{x-y}", "", false},                // bad wildcard name
      {"/a/b{x}", "", false},                 // partial wildcard segment
  };
  for (const auto& c : cases) {
    // Each case gets a fresh Mux, so earlier patterns cannot cause conflicts.
    Mux mux;
    auto first = mux.Add(c.first, 0);
    if (c.second.empty()) {
      EXPECT_EQ(bool(first), c.ok) << c.first;
      continue;
    }
    ASSERT_TRUE(first) << c.first;
    EXPECT_EQ(bool(mux.Add(c.second, 1)), c.ok) << c.first << " vs " << c.second;
  }
}

TEST(CleanPath, ResolvesDotsAndSlashes) {
  // CleanPath always returns a rooted path. It resolves "." and "..", drops ".." at the root,
  // merges repeated slashes and keeps a trailing slash; "" becomes "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},           {"/a/b", "/a/b"},      {"/a/b/", "/a/b/"}, {"//a", "/a"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"},     {"/../a", "/a"},    {"/a/..", "/"},
      {"/a/b/..", "/a/"},   {"/a//b//", "/a/b/"},  {"/a/.", "/a/"},
      // dots inside names are plain characters
      {"/a/.b/c../...", "/a/.b/c../..."}, {"a/b", "/a/b"}, {"", "/"}, {"/a//", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}
