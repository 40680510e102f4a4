// The e2e credential helpers: a superuser made by the real command, and a
// token minted from the data folder that the system's own JWT check accepts
// under the record's key and refuses under any other.
#include <gtest/gtest.h>

#include "e2e/tokens.h"
#include "tw/tools/security/jwt.h"

using kf::e2e::MintAuthToken;
using kf::e2e::QueryColumn;
using kf::e2e::TempFolder;

TEST(E2eTokens, MintsTokensTheRecordsKeyVerifies) {
  TempFolder dir;
  auto data = dir.path / "data";
  auto id = kf::e2e::CreateSuperuser(data, "su@example.com");
  ASSERT_FALSE(id.empty());

  auto key = QueryColumn(data / "data.db",
                         "SELECT s.tokenKey || json_extract(c.options, '$.authToken.secret') "
                         "FROM _superusers s, _collections c WHERE c.name = '_superusers'");
  ASSERT_EQ(key.size(), 1u);

  auto token = MintAuthToken(data, "_superusers", id);
  auto claims = tw::security::ParseJWT(token, key[0]);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ((*claims)["id"].as_string(), id);
  EXPECT_EQ((*claims)["type"].as_string(), "auth");
  EXPECT_EQ((*claims)["collectionId"].as_string(), "twc_3142635823");
  EXPECT_TRUE((*claims)["refreshable"].as_bool());

  EXPECT_FALSE(tw::security::ParseJWT(token, key[0] + "x").has_value());
  EXPECT_FALSE(tw::security::ParseJWT(MintAuthToken(data, "_superusers", id, {.expiresIn = -10}), key[0]).has_value());
  EXPECT_EQ(MintAuthToken(data, "_superusers", "missing"), "");
  EXPECT_EQ(MintAuthToken(data, "nope", id), "");
}
