// The base middlewares through the real binary: a rate-limit rule from the
// stored settings answers 429, security headers on every answer, and the
// request log rows in the auxiliary database after a clean stop.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "http_client.h"
#include "run.h"
#include "tokens.h"

using namespace kf::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::optional<HttpResponse> Send(int port, const std::string& raw) {
  HttpConn conn(port);
  if (!conn.ok() || !conn.Send(raw)) return std::nullopt;
  return conn.Read();
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

}  // namespace

TEST(Middlewares, RateLimitSecurityHeadersAndRequestLogs) {
  TempFolder cwd;
  const fs::path data = cwd.path / "data";
  // The first run lays out the data folder and stores the default settings.
  auto setup = RunKelpford({"--dir", data.string(), "superuser", "upsert", "admin@example.com", "1234567890"},
                           cwd.path);
  ASSERT_EQ(setup.status, 0) << setup.err;
  auto changed = QueryColumn(data / "data.db",
                       R"(UPDATE _params SET value = json_set(value, '$.rateLimits', json('{"enabled":true,)"
                       R"("excludedIPs":[],"rules":[{"label":"GET /api/health","audience":"","duration":3600,)"
                       R"("maxRequests":2}]}')) WHERE id = 'settings' RETURNING id)");
  ASSERT_EQ(changed, std::vector<std::string>{"settings"});

  const int port = FreePort();
  Child child = StartKelpford({"--dir", data.string(), "serve", "--http", "127.0.0.1:" + std::to_string(port)},
                              cwd.path);
  ASSERT_TRUE(WaitListening(port)) << Slurp(child.Err());

  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = Send(port, Get("/api/health"));
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
    EXPECT_EQ(r->Header("x-frame-options"), "SAMEORIGIN");
    if (r->status == 429) {
      EXPECT_EQ(r->body, R"({"data":{},"message":"Too Many Requests.","status":429})");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
  // Paths outside the rule are not limited (GETs of unknown paths go to the
  // frontend, so another method reaches the JSON 404).
  auto other = Send(port, "DELETE /api/nothing?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // A clean stop writes the buffered log entries.
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  ASSERT_EQ(WaitKelpford(child, 10s), 0) << Slurp(child.Err());
  auto rows = QueryColumn(data / "auxiliary.db",
                    "SELECT level || ' ' || message || ' ' || json_extract(data, '$.status') || ' ' || "
                    "json_extract(data, '$.type') FROM _logs WHERE json_extract(data, '$.type') = 'request' "
                    "ORDER BY rowid");
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "0 GET /api/health 200 request",
                      "0 GET /api/health 200 request",
                      "8 GET /api/health 429 request",
                      "8 DELETE /api/nothing?x=1 404 request",
                  }));
  auto details = QueryColumn(data / "auxiliary.db",
                       "SELECT json_extract(data, '$.details') FROM _logs WHERE json_extract(data, '$.status') = 429");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0],
            R"(triggered rate limit rule: {"label":"GET /api/health","audience":"","duration":3600,"maxRequests":2})");
}
