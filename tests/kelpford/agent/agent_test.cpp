/*
 * Table tests for two agent helpers. ParentOf drops the last path part for '/' and '\' paths,
 * gives "." when no parent is left, and ignores a trailing slash. EncodeQuery sorts keys,
 * form-encodes values ('+' for spaces, UTF-8 bytes percent-escaped), adds a leading '?', and
 * returns "" for no keys.
 */
#include <gtest/gtest.h>

#include "kelpford/agent/backend.h"
#include "kelpford/agent/server.h"

namespace kelpford::agent {
namespace {

TEST(Agent, ParentOfTheDataFolder) {
  struct Case {
    const char* dataDir;
    const char* want;
  };
  const Case cases[] = {
      {"/home/me/app/.kelpford/data", "/home/me/app/.kelpford"},
      {"C:\\app\\.kelpford\\data", "C:\\app\\.kelpford"},
      {"rel/data", "rel"},
      {"data", "."},
      {"/data", "."},
      {"", "."},
      {"a/", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParentOf(c.dataDir), c.want) << c.dataDir;
}

TEST(Agent, QueryIsFormEncodedWithSortedKeys) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"sort", "-created"}, {"perPage", "200"}, {"page", "2"}, {"filter", "day >= \"2026-11-01\""}}),
            "?filter=day+%3E%3D+%222026-11-01%22&page=2&perPage=200&sort=-created");
  EXPECT_EQ(EncodeQuery({{"filter", "a&b=c/é"}}), "?filter=a%26b%3Dc%2F%C3%A9");
}

}  // namespace
}  // namespace kelpford::agent
