// The collections API and the health check through the real binary, with a
// superuser token minted from the data folder: access, create, list,
// import validation, scaffolds, delete, and what the health check tells a
// superuser.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/http_client.h"
#include "e2e/run.h"
#include "e2e/tokens.h"

using namespace kf::e2e;
using namespace std::chrono_literals;

// Runs the cases in order against one server; they share state, so "list filtered", "delete" and
// "deleted" rely on "create" having made the notes collection first.
TEST(CollectionsApi, ThroughTheBinary) {
  TempFolder cwd;
  const auto data = cwd.path / "data";
  const std::string token = SuperuserToken(data);
  ASSERT_FALSE(token.empty());

  const int port = FreePort();
  // The server gets the same data folder the token was minted from, so the token is valid there.
  Child child = StartKelpford({"--dir", data.string(), "serve", "--http", "127.0.0.1:" + std::to_string(port)},
                              cwd.path);
  ASSERT_TRUE(WaitListening(port)) << Slurp(child.Err());

  // `extra` holds raw header lines ending in CRLF, which RawRequest adds after Authorization;
  // `auth` is sent exactly as given, with or without "Bearer ".
  struct C {
    std::string name, method, path, auth, body, extra;
    int status;
    std::string bodyPart;  // a piece the answer must contain
  };
  const std::vector<C> cases = {
      {"guest", "GET", "/api/collections", "", "", "", 401, "requires valid record authorization token"},
      {"create", "POST", "/api/collections", token, R"({"name":"notes","fields":[{"name":"body","type":"text"}]})", "",
       200, R"("name":"notes")"},
      {"list filtered", "GET", "/api/collections?filter=name%3D%27notes%27", "Bearer " + token, "", "", 200,
       R"("totalItems":1)"},
      {"empty import", "PUT", "/api/collections/import", token, R"({"collections":[]})", "", 400,
       R"("code":"validation_required")"},
      {"scaffolds", "GET", "/api/collections/meta/scaffolds", token, "", "", 200, R"("view":{)"},
      {"delete", "DELETE", "/api/collections/notes", token, "", "", 204, ""},
      {"deleted", "GET", "/api/collections/notes", token, "", "", 404, ""},
      {"health for a guest", "GET", "/api/health", "", "", "X-Forwarded-For: 203.0.113.9\r\n", 200,
       R"({"message":"API is healthy.","code":200,"data":{}})"},
      {"health for a superuser", "GET", "/api/health", token, "", "X-Forwarded-For: 203.0.113.9\r\n", 200,
       R"("possibleProxyHeader":"X-Forwarded-For")"},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh connection, so no leftover bytes from an earlier answer reach Read.
    HttpConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(RawRequest(c.method, c.path, c.auth, c.body, c.extra)));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // An empty bodyPart always passes, since find("") returns 0.
    EXPECT_NE(r->body.find(c.bodyPart), std::string::npos) << c.name << ": " << r->body;
  }

  // SIGTERM must lead to exit status 0 within 10 s; on failure the server's stderr is shown.
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(WaitKelpford(child, 10s), 0) << Slurp(child.Err());
}
