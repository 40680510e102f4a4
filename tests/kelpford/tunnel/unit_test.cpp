// The tunnel's pure parts: the endpoint URL, the backoff and the request mark.
#include <gtest/gtest.h>

#include <random>

#include "kelpford/tunnel/client.h"
#include "kelpford/tunnel/connect_url.h"
#include "kelpford/tunnel/mark.h"

using namespace kelpford::tunnel;
using namespace std::chrono_literals;

namespace {

TEST(ConnectURL, KeepsSchemeAndAppendsTheEndpoint) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://relay.example/base/", "wss://relay.example/base/v1/connect"},
      {"wss://relay.example/base", "wss://relay.example/base/v1/connect"},
      {"http://127.0.0.1:20001", "http://127.0.0.1:20001/v1/connect"},
      {"https://relay.example/", "https://relay.example/v1/connect"},
      {"ws://[::1]:8080/a//", "ws://[::1]:8080/a//v1/connect"},
      {"wss://relay.example/p?x=1#frag", "wss://relay.example/p/v1/connect?x=1#frag"},
  };
  for (auto& c : cases) {
    auto got = connectURL(c.in);
    // ASSERT ends the case at the first failure, so *got is never read from an error result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The scheme is checked before the host: "relay.example" gets the scheme message. "https:relay"
// has a scheme but no "//" authority, so it counts as having no host.
TEST(ConnectURL, RefusesOtherSchemesAndMissingHosts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ftp://relay.example", "invalid relay URL \"ftp://relay.example\": scheme must be ws, wss, http or https"},
      {"relay.example", "invalid relay URL \"relay.example\": scheme must be ws, wss, http or https"},
      {"wss:///path", "invalid relay URL \"wss:///path\": missing host"},
      {"https:relay", "invalid relay URL \"https:relay\": missing host"},
  };
  for (auto& c : cases) {
    auto got = connectURL(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The space fails the parse itself, so only the fixed prefix is checked; rfind(prefix, 0)
  // returns 0 only when the message starts with it.
  auto bad = connectURL("ws://a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid relay URL: ", 0), 0u) << bad.error().message();
}

TEST(Backoff, FollowsTheOutcomeDoublesAndCaps) {
  // Failed dials in a row: 1, 2, 4, 8, 16, 30, 30 s.
  std::chrono::milliseconds b = 1s;
  std::vector<std::chrono::milliseconds> seen;
  for (int i = 0; i < 7; ++i) {
    // DialFailed hands the wait back unchanged, so the growth comes from NextBackoff doubling it:
    // 16 s doubles to 32 s, which is capped to 30 s and then stays there.
    b = Client::AdjustBackoff(Client::Outcome::DialFailed, b);
    seen.push_back(b);
    b = Client::NextBackoff(b);
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  // A rejection jumps straight to the 30 s cap, while a dropped connection that had been up starts
  // again at 1 s.
  EXPECT_EQ(Client::AdjustBackoff(Client::Outcome::Rejected, 2s), 30s);
  EXPECT_EQ(Client::AdjustBackoff(Client::Outcome::Disconnected, 16s), 1s);
}

TEST(Backoff, JitterStaysWithinHalfAndWholeBackoff) {
  // A fixed seed makes the 2000 draws the same on every run, so the coverage checks below cannot
  // fail by chance from run to run.
  std::mt19937_64 rng(7);
  for (auto b : {1000ms, 30000ms}) {
    auto lo = b, hi = 0ms;
    for (int i = 0; i < 2000; ++i) {
      auto w = Client::Jitter(b, rng);
      ASSERT_GE(w, b / 2);
      ASSERT_LE(w, b);
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
    // Beyond the bounds, some draw must fall within 5% of b of each end; for 1000 ms that is one
    // draw under 550 ms and one over 950 ms.
    EXPECT_LT(lo, b / 2 + b / 20);  // the draw covers the range
    EXPECT_GT(hi, b - b / 20);
  }
}

struct Seen {
  std::string remote;
  bool tunnelled = false;
};

Seen Through(tw::http::Handler h, std::vector<std::string> xff) {
  tw::http::Request req;
  req.remoteAddr = "10.9.8.7:5555";
  for (auto& v : xff) req.header.Add("X-Forwarded-For", v);
  Seen seen;
  struct Nop : tw::http::ResponseWriter {
    tw::http::Header h;
    tw::http::Header& Header() override { return h; }
    void WriteHeader(int) override {}
    tw::Result<> Write(std::string_view) override { return tw::Ok(); }
    tw::Result<> Flush() override { return tw::Ok(); }
  } w;
  h(req, w);
  return seen;
}

// The last entry of the last header wins, trimmed, with port 0. IPv6 is bracketed and an
// IPv4-mapped address is reduced to IPv4. When that last entry is not an address (even if an
// earlier one is), is empty after a trailing comma, or no header is present, the peer address
// stays. The request is marked in every case.
TEST(Mark, TakesTheLastForwardedAddressAndMarksTheRequest) {
  struct Case {
    std::vector<std::string> xff;
    const char* remote;
  } cases[] = {
      {{"1.1.1.1, 2.2.2.2"}, "2.2.2.2:0"},
      {{" 203.0.113.9 "}, "203.0.113.9:0"},
      {{"1.1.1.1,2001:db8::1"}, "[2001:db8::1]:0"},
      {{"::ffff:192.0.2.1"}, "192.0.2.1:0"},
      {{"1.1.1.1, not-an-ip"}, "10.9.8.7:5555"},
      {{"unknown"}, "10.9.8.7:5555"},
      {{}, "10.9.8.7:5555"},
      {{"2.2.2.2,"}, "10.9.8.7:5555"},
  };
  for (auto& c : cases) {
    Seen seen;
    // The inner handler records what markTunnel passed on into this test's own seen, captured by
    // reference.
    auto h = markTunnel([&](tw::http::Request& r, tw::http::ResponseWriter&) {
      seen.remote = r.remoteAddr;
      seen.tunnelled = viaTunnel(r);
    });
    Through(h, c.xff);
    EXPECT_EQ(seen.remote, c.remote) << (c.xff.empty() ? "" : c.xff[0]);
    EXPECT_TRUE(seen.tunnelled);
  }
}

// viaTunnel ignores headers, even one named X-Via-Tunnel; only markTunnel's own mark counts.
TEST(Mark, AnUnwrappedRequestIsNeverTunnelled) {
  tw::http::Request req;
  req.header.Add("X-Forwarded-For", "1.2.3.4");
  req.header.Add("X-Via-Tunnel", "true");
  EXPECT_FALSE(viaTunnel(req));
  // A value of another owner under its own key does not count either.
  static const char otherKey = 0;
  req.SetValue(&otherKey, true);
  EXPECT_FALSE(viaTunnel(req));
}

}  // namespace
