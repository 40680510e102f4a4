// `kelpford serve --relay` against the Go yamux peer standing in for the
// relay: the device dials the tunnel with its token, says it is online, and
// answers requests the relay sends down the tunnel with the same router as
// locally; admin requests through the tunnel are refused unless
// --publicAdmin.
#include <gtest/gtest.h>

#include <thread>

#include "http_client.h"
#include "kelpford/tunnel/peer_process.h"
#include "run.h"

using namespace kf::e2e;
using namespace std::chrono_literals;

namespace {

#ifndef KF_YAMUX_PEER_BIN
#define KF_YAMUX_PEER_BIN ""
#endif

TEST(Tunnel, ServesRelayedRequestsAndGuardsAdminAccess) {
  if (std::string(KF_YAMUX_PEER_BIN).empty()) GTEST_SKIP() << "the Go yamux peer is not built (no go)";
  for (bool publicAdmin : {false, true}) {
    std::string requests =
        "GET /api/health HTTP/1.1\nHost: app.example\nX-Forwarded-For: 198.51.100.7\n\n"
        "\n--\n"
        "GET /_/ HTTP/1.1\nHost: app.example\n\n"
        "\n--\n"
        "GET /api/collections/_superusers/records HTTP/1.1\nHost: app.example\n\n";
    kf::tunneltest::PeerProcess peer({KF_YAMUX_PEER_BIN, "-scenario", "http", "-requests", requests});
    int relayPort = peer.Port();
    ASSERT_GT(relayPort, 0);
    TempFolder cwd;
    int port = FreePort();
    std::vector<std::string> args{"serve", "--http", "127.0.0.1:" + std::to_string(port), "--relay",
                                  "ws://127.0.0.1:" + std::to_string(relayPort)};
    if (publicAdmin) args.push_back("--publicAdmin");
    Child child = StartKelpford(args, cwd.path, {{"KELPFORD_TOKEN", "good"}});
    int status = peer.Wait();
    std::string out = peer.Output();
    for (int i = 0; i < 200 && Slurp(child.Out()).find("  Online.") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::string deviceOut = Slurp(child.Out());

    // Locally the dashboard path is just a frontend path (the placeholder page).
    HttpConn conn(port);
    ASSERT_TRUE(conn.Send("GET /_/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto local = conn.Read();
    kill(child.pid, SIGINT);
    EXPECT_EQ(WaitKelpford(child, 20s), 0) << Slurp(child.Err());

    ASSERT_EQ(status, 0) << out << "\n" << Slurp(child.Err());
    EXPECT_NE(out.find("agent=\"kelpford/"), std::string::npos) << out;
    EXPECT_NE(out.find("response 0 200 {\"message\":\"API is healthy.\""), std::string::npos) << out;
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200);
    if (publicAdmin) {
      EXPECT_NE(out.find("response 1 200 <!doctype html>"), std::string::npos) << out;
      EXPECT_EQ(out.find("Admin access is only available"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("response 1 403 {\"data\":{},\"message\":\"Admin access is only available on the machine itself.\""),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("response 2 403 {\"data\":{},\"message\":\"Admin access is only available on the machine itself.\""),
                std::string::npos)
          << out;
    }
    EXPECT_NE(deviceOut.find("  Online."), std::string::npos) << deviceOut;
  }
}

}  // namespace
