// The device's side against hashicorp's yamux as the opening side (the Go
// peer, over a real WebSocket on loopback): many concurrent streams, large
// echoes with a slow reader, keep-alive, go-away, resets and a dropped
// connection; then Dial's rejection, the reconnect loop and the tunnel's
// HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kelpford/tunnel/client.h"
#include "kelpford/tunnel/connect_url.h"
#include "kelpford/tunnel/dial.h"
#include "kelpford/tunnel/mark.h"
#include "kelpford/tunnel/server.h"
#include "tunnel/peer_process.h"
#include "tw/tools/http/server.h"

using namespace kelpford;
using namespace std::chrono_literals;
using kf::tunneltest::PeerProcess;
using tw::http::StreamError;

namespace {

#ifndef KF_YAMUX_PEER_BIN
// Left empty when the binary was not built, and PeerTest::SetUp then skips every test.
#define KF_YAMUX_PEER_BIN ""
#endif

std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> args) {
  // The binary path becomes argv[0], which PeerProcess also hands to execv as the path to run.
  args.insert(args.begin(), KF_YAMUX_PEER_BIN);
  return std::make_unique<PeerProcess>(std::move(args));
}

// Echoes a stream back until its end, then closes it; "reset me" resets it.
struct Echo : std::enable_shared_from_this<Echo> {
  // Each read takes at most 32 KiB, and the bytes are written back before the next read starts.
  explicit Echo(std::unique_ptr<yamux::Stream> st) : s(std::move(st)), buf(32 * 1024) {}
  std::unique_ptr<yamux::Stream> s;
  std::vector<char> buf;
  size_t len = 0, off = 0;
  // part is a member because WriteSome receives a span that points at it, and the write may still
  // use it after Write returns.
  std::span<const char> part;

  void Read() {
    // The callback holds the only strong reference, so the Echo lives exactly as long as a read or
    // write is pending.
    s->ReadSome(buf, [self = shared_from_this()](StreamError e, size_t n) {
      if (e != StreamError::None) return self->s->Close();
      // "reset me" is matched only when it arrives as one whole read.
      if (std::string_view(self->buf.data(), n) == "reset me") return self->s->Reset();
      self->len = n;
      self->off = 0;
      self->Write();
    });
  }
  void Write() {
    part = {buf.data() + off, len - off};
    s->WriteSome(std::span(&part, 1), [self = shared_from_this()](StreamError e, size_t n) {
      if (e != StreamError::None) return self->s->Close();
      self->off += n;
      // Partial writes resend the rest of the buffer. A new read starts only once all len bytes
      // are out.
      if (self->off < self->len) return self->Write();
      self->Read();
    });
  }
};

// Accepts and echoes every stream until the session ends.
std::thread EchoAll(std::shared_ptr<yamux::Session> session, std::promise<tw::Error>* ended = nullptr) {
  // The loop ends only when AcceptStream fails, which happens once the session is closed. The
  // failure is passed to ended when one is given.
  return std::thread([session, ended] {
    for (;;) {
      auto s = session->AcceptStream();
      if (!s) {
        if (ended) ended->set_value(s.error());
        return;
      }
      // No handle is kept here, and the object is kept alive by its own pending callbacks.
      std::make_shared<Echo>(std::move(*s))->Read();
    }
  });
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(KF_YAMUX_PEER_BIN).empty()) GTEST_SKIP() << "the Go yamux peer is not built (no go)";
  }

  // Runs a scenario: the peer dials nothing, the device dials the peer.
  void Play(std::vector<std::string> args, yamux::Config cfg = tunnel::SessionConfig()) {
    // Port blocks until the peer prints its listening line, so the peer is ready before the dial.
    auto peer = StartPeer(std::move(args));
    int port = peer->Port();
    ASSERT_GT(port, 0) << peer->Output();
    auto session = tunnel::Dial(tw::Context::Background(), "ws://127.0.0.1:" + std::to_string(port), "good", cfg);
    ASSERT_TRUE(session) << session.error().message();
    auto t = EchoAll(*session);
    // The peer's exit status is the scenario's verdict. Waiting for it first means every stream
    // has finished.
    int status = peer->Wait();
    (*session)->Close();
    t.join();
    EXPECT_EQ(status, 0) << peer->Output();
  }
};

// 1000 streams at once, each echoing 4000 bytes.
TEST_F(PeerTest, ManyConcurrentStreams) { Play({"-scenario", "echo", "-streams", "1000", "-size", "4000"}); }

TEST_F(PeerTest, LargeEchoesBothWaysWithASlowReader) {
  // 8 << 20 is 8 MiB per stream; the slow-reader run uses 1 MiB.
  Play({"-scenario", "echo", "-streams", "2", "-size", std::to_string(8 << 20)});
  Play({"-scenario", "echo", "-streams", "2", "-size", std::to_string(1 << 20), "-slow"});
}

TEST_F(PeerTest, PeerPingsAreAnswered) { Play({"-scenario", "ping"}); }

TEST_F(PeerTest, OurKeepAliveIsAnsweredByThePeer) {
  yamux::Config cfg = tunnel::SessionConfig();
  // A 20 ms interval during the 300 ms sleep below gives about fifteen pings.
  cfg.keepAliveInterval = 20ms;
  auto peer = StartPeer({"-scenario", "echo", "-streams", "1", "-size", "10"});
  int port = peer->Port();
  auto session = tunnel::Dial(tw::Context::Background(), "ws://127.0.0.1:" + std::to_string(port), "good", cfg);
  ASSERT_TRUE(session);
  std::this_thread::sleep_for(300ms);  // several keep-alive rounds
  EXPECT_FALSE((*session)->IsClosed());
  auto t = EchoAll(*session);
  EXPECT_EQ(peer->Wait(), 0) << peer->Output();
  (*session)->Close();
  t.join();
}

TEST_F(PeerTest, GoAwayFromThePeerKeepsTheSession) { Play({"-scenario", "goaway"}); }

TEST_F(PeerTest, StreamResetHereIsSeenByThePeer) { Play({"-scenario", "reset"}); }

TEST_F(PeerTest, PeerDroppingTheConnectionEndsTheSession) {
  auto peer = StartPeer({"-scenario", "close"});
  int port = peer->Port();
  auto session = tunnel::Dial(tw::Context::Background(), "ws://127.0.0.1:" + std::to_string(port), "good");
  ASSERT_TRUE(session);
  auto s = (*session)->AcceptStream();
  ASSERT_TRUE(s);
  std::string got;
  StreamError last = StreamError::None;
  while (last == StreamError::None) {
    // A fresh promise per read turns the callback into a blocking wait. buf and p are captured by
    // reference and outlive the callback, because get waits for it.
    std::promise<std::pair<StreamError, std::string>> p;
    std::string buf(64, '\0');
    (*s)->ReadSome(buf, [&](StreamError e, size_t n) { p.set_value({e, buf.substr(0, n)}); });
    auto [e, data] = p.get_future().get();
    got += data;
    last = e;
  }
  // The bytes sent before the drop are all delivered, and the read that follows ends with an
  // error.
  EXPECT_EQ(got, "hello");
  EXPECT_NE(last, StreamError::None);
  auto next = (*session)->Accept();
  EXPECT_FALSE(next);
  (*session)->Wait();
  EXPECT_EQ(peer->Wait(), 0) << peer->Output();
}

TEST_F(PeerTest, UnansweredKeepAliveEndsTheSession) {
  yamux::Config cfg = tunnel::SessionConfig();
  cfg.keepAliveInterval = 20ms;
  // The "mute" peer never answers pings, so a missing pong ends the session after the 100 ms write
  // timeout.
  cfg.connectionWriteTimeout = 100ms;
  auto peer = StartPeer({"-scenario", "mute"});
  int port = peer->Port();
  auto session = tunnel::Dial(tw::Context::Background(), "ws://127.0.0.1:" + std::to_string(port), "good", cfg);
  ASSERT_TRUE(session);
  (*session)->Wait();
  ASSERT_TRUE((*session)->Err());
  EXPECT_NE((*session)->Err()->message().find("keepalive timeout"), std::string::npos);
  EXPECT_EQ(peer->Wait(), 0) << peer->Output();
}

TEST_F(PeerTest, DialSendsTheHeadersOnTheEndpointPath) {
  auto peer = StartPeer({"-scenario", "echo", "-streams", "1", "-size", "1"});
  int port = peer->Port();
  // A trailing slash on the base path still gives a single slash before "v1/connect", as the
  // request line below shows.
  auto session = tunnel::Dial(tw::Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/base/", "good");
  ASSERT_TRUE(session) << session.error().message();
  auto t = EchoAll(*session);
  EXPECT_EQ(peer->Wait(), 0) << peer->Output();
  (*session)->Close();
  t.join();
  auto line = peer->WaitLine("request ");
  ASSERT_TRUE(line);
  // The peer logs the path and the user agent, which carries tunnel::Version().
  EXPECT_EQ(*line, "request GET /base/v1/connect agent=\"kelpford/" + std::string(tunnel::Version()) + "\"");
}

TEST_F(PeerTest, RejectedTokenIsErrRejected) {
  auto peer = StartPeer({"-scenario", "echo"});
  int port = peer->Port();
  auto session = tunnel::Dial(tw::Context::Background(), "ws://127.0.0.1:" + std::to_string(port), "wrong");
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().Is(tunnel::ErrRejected()));
  // Dial's rejection reads the same as the relay client's.
  EXPECT_EQ(session.error().message(), "relay rejected the device token");
}

TEST_F(PeerTest, DialFailuresAndCancelledDial) {
  // Nobody listens on this port of the test range.
  auto refused = tunnel::Dial(tw::Context::Background(), "ws://127.0.0.1:20999", "good");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("dialing ws://127.0.0.1:20999/v1/connect"), std::string::npos)
      << refused.error().message();
  auto [ctx, cancel] = tw::context::WithCancel(tw::Context::Background());
  // A context that is already cancelled fails the dial without waiting.
  cancel();
  EXPECT_FALSE(tunnel::Dial(ctx, "ws://127.0.0.1:20999", "good"));
  auto badURL = tunnel::Dial(tw::Context::Background(), "ftp://x", "good");
  ASSERT_FALSE(badURL);
  // Dial refuses bad schemes with the same message as BaseURL.
  EXPECT_EQ(badURL.error().message(), "invalid relay URL \"ftp://x\": scheme must be ws, wss, http or https");
}

TEST_F(PeerTest, WssRefusesACertificateNoOneTrusts) {
  auto peer = StartPeer({"-scenario", "echo", "-tls"});
  int port = peer->Port();
  ASSERT_GT(port, 0);
  auto session = tunnel::Dial(tw::Context::Background(), "wss://127.0.0.1:" + std::to_string(port), "good");
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().message().find("TLS handshake: certificate verify failed"), std::string::npos)
      << session.error().message();
  // The upgrade request (and with it the token) never went out.
  for (auto& l : peer->Lines()) EXPECT_NE(l.rfind("request ", 0), 0u) << l;
}

// A logger handler that keeps the lines.
struct Lines : tw::logger::Handler {
  std::mutex mu;
  std::vector<std::string> lines;
  // Every level is enabled, so the test sees every log line the client makes.
  bool Enabled(tw::logger::Level) const override { return true; }
  void Handle(tw::logger::Log log) override {
    std::lock_guard lk(mu);
    // Each line is stored as "LEVEL message", the form the assertions below compare against.
    lines.push_back(tw::logger::LevelName(log.level) + " " + log.message);
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

TEST_F(PeerTest, RunLogsTheRejectionAndCancellingTheWaitReturnsAtOnce) {
  auto peer = StartPeer({"-scenario", "reject"});
  int port = peer->Port();
  auto lines = std::make_shared<Lines>();
  tunnel::Client c;
  c.RelayURL = "ws://127.0.0.1:" + std::to_string(port);
  c.Token = "good";
  c.Logger = tw::logger::Logger(lines);
  // Never reached here, because every dial is rejected.
  c.Serve = [](tw::http::StreamListener&) { return tw::Ok(); };
  auto [ctx, cancel] = tw::context::WithCancel(tw::Context::Background());
  std::atomic<bool> returned = false;
  std::thread run([&, ctx = ctx] {
    c.Run(ctx);
    returned = true;
  });
  // Waits for the peer to log the single dial before looking at the log.
  ASSERT_TRUE(peer->WaitLine("request "));
  // The first round was refused; the loop now waits 15 to 30 s.
  for (int i = 0; i < 2000 && lines->Get().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lines->Get(), std::vector<std::string>{"ERROR relay rejected the device token; check KELPFORD_TOKEN"});
  cancel();
  // Run must return soon after the cancel, even though its wait before the next dial is 15 to 30
  // s.
  run.join();
  EXPECT_TRUE(returned);
  size_t dials = 0;
  for (auto& l : peer->Lines()) dials += l.rfind("request ", 0) == 0;
  // Exactly one dial shows the loop was waiting when it was cancelled, not redialling.
  EXPECT_EQ(dials, 1u);
}

TEST_F(PeerTest, RunReportsStatesAndReconnectsAfterABrokenSession) {
  // Two connections: each opens one stream and drops the connection.
  auto peer = StartPeer({"-scenario", "close", "-conns", "2"});
  int port = peer->Port();
  auto lines = std::make_shared<Lines>();
  tunnel::Client c;
  c.RelayURL = "ws://127.0.0.1:" + std::to_string(port);
  c.Token = "good";
  c.Logger = tw::logger::Logger(lines);
  std::mutex mu;
  std::vector<bool> states;
  c.OnState = [&](bool up) {
    std::lock_guard lk(mu);
    states.push_back(up);
  };
  std::atomic<int> served = 0;
  // Serve keeps accepting until the listener fails when the session breaks. It then returns that
  // error, so Run reports the drop and dials again.
  c.Serve = [&](tw::http::StreamListener& l) -> tw::Result<> {
    ++served;
    for (;;) {
      auto s = l.Accept();
      if (!s) return tw::Fail(s.error());
    }
  };
  auto [ctx, cancel] = tw::context::WithCancel(tw::Context::Background());
  std::thread run([&, ctx = ctx] { c.Run(ctx); });
  EXPECT_EQ(peer->Wait(), 0) << peer->Output();
  // Polls for up to 10 s for four state changes, since they may be reported after the peer exits.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(mu);
      if (states.size() >= 4) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  cancel();
  run.join();
  std::lock_guard lk(mu);
  ASSERT_GE(states.size(), 4u);
  // Each connection reports up and then down, in order: true, false, true, false.
  EXPECT_EQ(std::vector<bool>(states.begin(), states.begin() + 4), (std::vector<bool>{true, false, true, false}));
  auto got = lines->Get();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "INFO connected to relay");
  EXPECT_EQ(got[1], "WARN disconnected from relay");
  EXPECT_EQ(got[2], "INFO connected to relay");
}

TEST_F(PeerTest, TunnelServerServesStreamsWithTheMarkAndForwardedAddress) {
  // The local server whose handler and settings the tunnel server takes.
  tw::http::Server local;
  local.SetHandler([](tw::http::Request& r, tw::http::ResponseWriter& w) {
    std::string body;
    // A failed read of the body shows as "?".
    if (r.body) body = tw::http::ReadAll(r.body.get()).value_or("?");
    (void)w.Write(r.method + " " + r.target + " remote=" + r.remoteAddr + " tunnel=" +
                  (tunnel::viaTunnel(r) ? "yes" : "no") + " body=" + body);
  });
  tunnel::Server server(local);
  std::string requests =
      "GET /a HTTP/1.1\nHost: x\nX-Forwarded-For: 1.1.1.1, 2.2.2.2\n\n"
      "\n--\n"
      "POST /b HTTP/1.1\nHost: x\nX-Forwarded-For: nothing\nContent-Length: 5\n\nhello"
      "\n--\n"
      "GET /c HTTP/1.1\nHost: x\nX-Forwarded-For: 2001:db8::7\n\n";
  auto peer = StartPeer({"-scenario", "http", "-requests", requests});
  int port = peer->Port();
  tunnel::Client c;
  c.RelayURL = "ws://127.0.0.1:" + std::to_string(port);
  c.Token = "good";
  // ServeFunc hands each tunnel stream to local's handler, which reports whether the request came
  // through the tunnel.
  c.Serve = server.ServeFunc();
  auto [ctx, cancel] = tw::context::WithCancel(tw::Context::Background());
  std::thread run([&, ctx = ctx] { c.Run(ctx); });
  EXPECT_EQ(peer->Wait(), 0) << peer->Output();
  cancel();
  run.join();
  // The server is closed only after Run has returned, so no stream is still being served.
  server.Close();
  auto out = peer->Output();
  EXPECT_NE(out.find("response 0 200 GET /a remote=2.2.2.2:0 tunnel=yes body="), std::string::npos) << out;
  EXPECT_NE(out.find("response 1 200 POST /b remote=127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("tunnel=yes body=hello"), std::string::npos) << out;
  EXPECT_NE(out.find("response 2 200 GET /c remote=[2001:db8::7]:0 tunnel=yes"), std::string::npos) << out;
}

}  // namespace
