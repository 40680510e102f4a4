// The relay client: URL normalisation, the token hash, how answers map to
// values and errors, streaming bodies and cancellation, against the Go test
// relay.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelpford/relayapi/client.h"
#include "relay/test_relay.h"

using namespace kelpford::relayapi;
using kf::testrelay::TestRelay;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Skips the test when the Go relay binary was not built (its path macro is empty), and otherwise
// fails with the relay's log if the relay did not start. It expands to two statements, so it must
// not be the body of an unbraced if.
#define REQUIRE_RELAY(relay)                                           \
  if (std::string(KF_TEST_RELAY_BIN).empty()) GTEST_SKIP() << "no go"; \
  ASSERT_TRUE((relay).ok()) << (relay).Log()

tw::Context Bg() { return tw::Context::Background(); }

// A JSON value as text: strings without quotes.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

// A body of `size` bytes whose byte i is i % 251, handed out in pieces.
BodyReader Pattern(size_t size) {
  // The lambda is not mutable, so its captures are const. Keeping the offset behind a shared_ptr
  // lets it advance anyway, and every copy of the reader shares it.
  auto pos = std::make_shared<size_t>(0);
  return [size, pos](char* buf, size_t n) -> tw::Result<size_t> {
    // k drops to 0 once size bytes have been handed out, which marks the end of the body. For
    // example, size 1000 with n 4096 gives 1000 and then 0.
    size_t k = std::min(n, size - *pos);
    // The byte depends on its offset in the whole body, not in this piece, so a reader can check
    // order across pieces. With *pos at 4096, the first byte written is 4096 % 251 = 80.
    for (size_t i = 0; i < k; ++i) buf[i] = char((*pos + i) % 251);
    *pos += k;
    return k;
  };
}

}  // namespace

// ws becomes http and wss becomes https, without regard to case. Query and fragment are dropped,
// and one trailing slash is trimmed, so "a//" keeps one. User info, IPv6 literals and percent
// escapes pass through unchanged.
TEST(BaseURL, NormalisesTheFourSchemes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://relay.example.com/base/", "https://relay.example.com/base"},
      {"ws://localhost:8080", "http://localhost:8080"},
      {"ws://localhost:8080/", "http://localhost:8080"},
      {"https://relay.example.com/x/?token=1#top", "https://relay.example.com/x"},
      {"http://relay.example.com/a//", "http://relay.example.com/a/"},
      {"WSS://relay.example.com", "https://relay.example.com"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"wss://user@relay.example.com/p%20q/", "https://user@relay.example.com/p%20q"},
  };
  for (const auto& c : cases) {
    auto got = BaseURL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The scheme is checked before the host. A bare host therefore fails on its scheme, while
// "https:relay" has a scheme but no authority and fails as missing host.
TEST(BaseURL, RefusesOtherSchemesAndMissingHosts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ftp://relay.example.com", "invalid relay URL \"ftp://relay.example.com\": scheme must be ws, wss, http or https"},
      {"relay.example.com", "invalid relay URL \"relay.example.com\": scheme must be ws, wss, http or https"},
      {"", "invalid relay URL \"\": scheme must be ws, wss, http or https"},
      {"wss:///base", "invalid relay URL \"wss:///base\": missing host"},
      {"wss://", "invalid relay URL \"wss://\": missing host"},
      {"https:relay", "invalid relay URL \"https:relay\": missing host"},
  };
  for (const auto& c : cases) {
    auto got = BaseURL(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A space in the host fails earlier, in URL parsing, with a different message that does not
  // quote the input, so only its prefix is pinned.
  auto bad = BaseURL("ws://relay example.com");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid relay URL: ")) << bad.error().message();
  // NewClient fails on the same URLs as BaseURL.
  EXPECT_FALSE(NewClient("ftp://x", "t"));
}

// Two fixed digests pin the exact output format: 64 lower-case hex characters with no prefix or
// separators.
TEST(HashToken, IsTheLowerCaseHexSha256) {
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Unreserved characters and "$&+=:@" are kept. "/ ? # space % , ;" become upper-case %XX escapes,
// so any value stays a single path segment.
TEST(PathEscape, KeepsOnlySegmentCharacters) {
  EXPECT_EQ(PathEscape("abc-_.~AZ09"), "abc-_.~AZ09");
  EXPECT_EQ(PathEscape("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(PathEscape("$&+=:@,;"), "$&+=:@%2C%3B");
}

// A 401 always becomes ErrRejected with a fixed message, whatever its body, and carries no Error.
// Any other status becomes an Error that holds the status. Its text is the non-empty JSON
// "message" field, or otherwise the raw body trimmed of whitespace and cut to 4096 bytes, as in
// the 503, 418 and 502 cases.
TEST(RelayClient, MapsErrorAnswers) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  auto client = NewClient(relay.RelayURL(), "");
  ASSERT_TRUE(client);

  std::string big(10000, 'x');
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string want;  // empty: ErrRejected
  } cases[] = {
      {401, R"({"message":"no such device"})", "application/json", ""},
      {401, "", "", ""},
      {401, "<html>nope</html>", "text/html", ""},
      {500, R"({"message":"the database is down"})", "application/json", "relay answered 500: the database is down"},
      {502, "  bad gateway \n", "text/plain", "relay answered 502: bad gateway"},
      {404, "", "", "relay answered 404: "},
      {503, R"({"message":""})", "application/json", R"(relay answered 503: {"message":""})"},
      {418, R"({"error":"teapot"})", "application/json", R"(relay answered 418: {"error":"teapot"})"},
      {302, "", "", "relay answered 302: "},
      {500, big, "text/plain", "relay answered 500: " + big.substr(0, 4096)},
  };
  for (const auto& c : cases) {
    // Each case starts with no overrides, so only its own status and body answer /v1/info.
    relay.ClearOverrides();
    relay.Override("/v1/info", c.status, c.body, c.contentType);
    auto r = client->Info(Bg());
    ASSERT_FALSE(r) << c.status;
    if (c.want.empty()) {
      EXPECT_TRUE(r.error().Is(ErrRejected())) << r.error().message();
      EXPECT_EQ(r.error().message(), "relay rejected the device token");
      // A rejection has no Error to unwrap, so code that wants the status must test for
      // ErrRejected first.
      EXPECT_EQ(AsError(r.error()), nullptr);
      continue;
    }
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(r.error().Is(ErrRejected()));
    const Error* e = AsError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
  }

  // A success whose body is not JSON gives the decoder's error.
  relay.ClearOverrides();
  // A 200 with a body that is not JSON is not a relay Error. The decoder's message is passed on
  // under a fixed prefix.
  relay.Override("/v1/info", 200, "<html>hello</html>", "text/html");
  auto r = client->Info(Bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()), nullptr);
  EXPECT_TRUE(r.error().message().starts_with("decoding the relay's answer: ")) << r.error().message();
}

TEST(RelayClient, PairingAndConnectCodeCalls) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  const std::string token = "pairing-token";
  // The trailing slash is accepted because BaseURL trims it.
  auto client = NewClient(relay.RelayURL() + "/", token);
  ASSERT_TRUE(client);

  auto p = client->StartPairing(Bg(), {HashToken(token), "box", ""});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->ID.empty());
  // The approval link is built on APIURL, not on the RelayURL the client was given.
  EXPECT_EQ(p->ApproveURL, relay.APIURL() + "/app/pair?code=" + p->Code);
  // Expires is checked as a window, between 14 and 15 minutes ahead, to allow for the time the
  // call itself took.
  auto left = p->Expires - std::chrono::system_clock::now();
  EXPECT_GT(left, 14min);
  EXPECT_LE(left, 15min);

  auto st = client->PairingStatus(Bg(), p->ID);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Status, "pending");
  EXPECT_EQ(st->App, "");

  ASSERT_TRUE(relay.Approve(p->Code, "notes", "https://notes.test"));
  st = client->PairingStatus(Bg(), p->ID);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "approved");
  EXPECT_EQ(st->App, "notes");
  EXPECT_EQ(st->AppURL, "https://notes.test");

  // The id is one path segment whatever it holds.
  auto missing = client->PairingStatus(Bg(), "a/b?c");
  ASSERT_FALSE(missing);
  // The text after the status is the relay's JSON message field.
  EXPECT_EQ(missing.error().message(), "relay answered 404: pairing not found");

  // Another token cannot read the pairing.
  auto other = NewClient(relay.RelayURL(), "someone-else");
  auto rejected = other->PairingStatus(Bg(), p->ID);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().Is(ErrRejected()));

  auto code = relay.ConnectCode("blog", "https://blog.test");
  auto fresh = NewClient(relay.RelayURL(), "fresh-token");
  auto linked = fresh->RedeemConnectCode(Bg(), {code, HashToken("fresh-token"), "box"});
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->App, "blog");
  EXPECT_EQ(linked->AppURL, "https://blog.test");

  // The requests carried only the headers the relay reads (and the client's
  // own user agent and framing headers).
  auto seen = relay.Control("GET", "/requests").at("items").as_array();
  ASSERT_FALSE(seen.empty());
  for (const auto& item : seen) {
    const auto& o = item.as_object();
    std::string method(o.at("method").as_string());
    std::vector<std::string> headers;
    for (const auto& h : o.at("headers").as_array()) headers.emplace_back(h.as_string());
    // GET requests carry no body headers. POST requests add the length and type of their JSON
    // body. The vectors are compared in order.
    std::vector<std::string> want = {"Authorization"};
    if (method == "POST") want = {"Authorization", "Content-Length", "Content-Type"};
    want.push_back("User-Agent");
    EXPECT_EQ(headers, want) << S(o.at("path"));
    if (method == "POST") {
      EXPECT_EQ(S(o.at("contentType")), "application/json");
    }
  }
  EXPECT_EQ(S(seen[0].at("tokenHash")), HashToken(token));
}

TEST(RelayClient, DeviceCallsMetricsAndStreamedBackups) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  // Registers the token "dev" with the relay as linked to the app "notes", so the device endpoints
  // accept it.
  relay.Control("POST", "/devices", json::object{{"token", "dev"}, {"app", "notes"}});
  auto client = NewClient(relay.RelayURL(), "dev");

  Metrics m;
  // The disk sizes are above 2^32, so they check that 64-bit counts survive the trip through JSON.
  m.DiskFree = 5'000'000'000'000ULL;
  m.DiskTotal = 9'000'000'000'000ULL;
  m.Charging = false;
  m.OS = "linux/amd64";
  m.Version = "abc1234";
  ASSERT_TRUE(client->SendMetrics(Bg(), m));
  auto last = relay.Control("GET", "/metrics").at("last").as_object();
  // to_number<double> accepts whichever numeric kind the relay's JSON produced.
  EXPECT_EQ(last.at("diskFree").to_number<double>(), 5e12);
  EXPECT_EQ(S(last.at("charging")), "false");  // known false is sent
  EXPECT_FALSE(last.contains("battery"));  // unknown is left out
  EXPECT_FALSE(last.contains("onPower"));
  EXPECT_EQ(S(last.at("os")), "linux/amd64");

  auto empty = client->ListBackups(Bg());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Two uploads of unknown length (sent chunked), the second larger than
  // any buffer on the way.
  const size_t sizes[] = {1000, 24u << 20};
  std::vector<Backup> made;
  for (size_t size : sizes) {
    // UploadBackup is given only a reader, so the client cannot know the length in advance.
    auto b = client->UploadBackup(Bg(), Pattern(size));
    ASSERT_TRUE(b) << b.error().message();
    // The reported Size must match the bytes the reader produced, e.g. 1000 for the first upload.
    EXPECT_EQ(b->Size, int64_t(size));
    made.push_back(*b);
  }
  auto list = client->ListBackups(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, made[1].ID);  // newest first
  EXPECT_EQ((*list)[1].ID, made[0].ID);

  auto body = client->DownloadBackup(Bg(), made[1].ID);
  ASSERT_TRUE(body) << body.error().message();
  size_t total = 0;
  bool same = true;
  char buf[7001];  // an odd size, so reads straddle the transfer's pieces
  for (;;) {
    auto n = (*body)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    // Each byte is checked against its offset in the whole body, total + i, so a lost, repeated or
    // reordered piece is caught.
    for (size_t i = 0; i < *n; ++i) same = same && buf[i] == char((total + i) % 251);
    total += *n;
  }
  // The whole 24 MiB must come back, ending with a read of 0 and no error.
  EXPECT_EQ(total, sizes[1]);
  EXPECT_TRUE(same);

  auto gone = client->DownloadBackup(Bg(), "nope");
  ASSERT_FALSE(gone);
  // An unknown backup id is a relay Error with status 404, not ErrRejected.
  EXPECT_EQ(gone.error().message(), "relay answered 404: backup not found");

  auto info = client->Info(Bg());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->SiteURL, relay.APIURL() + "/app");

  // An unlinked token is rejected on every device endpoint.
  auto stranger = NewClient(relay.RelayURL(), "stranger");
  EXPECT_TRUE(stranger->ListBackups(Bg()).error().Is(ErrRejected()));
  EXPECT_TRUE(stranger->SendMetrics(Bg(), m).error().Is(ErrRejected()));
  EXPECT_TRUE(stranger->UploadBackup(Bg(), Pattern(10)).error().Is(ErrRejected()));
  // made[0].ID exists, so this rejection comes from the token and not from a missing backup.
  EXPECT_TRUE(stranger->DownloadBackup(Bg(), made[0].ID).error().Is(ErrRejected()));
}

TEST(RelayClient, ContextEndsAWaitingRequest) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  auto client = NewClient(relay.RelayURL(), "");
  // The relay would answer after a minute; each case ends much sooner or
  // fails on the status it would then give.
  relay.Override("/v1/info", 500, "late", "", 0, 60000);

  auto [ctx, cancel] = tw::context::WithCancel(Bg());
  // Cancels after 200 ms, while the request is still waiting for the relay's delayed answer.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r = client->Info(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(tw::context::Canceled())) << r.error().message();
  // The error names the method and the quoted URL, then the cause.
  EXPECT_EQ(r.error().message(), "GET \"" + relay.APIURL() + "/v1/info\": context canceled");

  // stop is called right after the call, which ends the timeout context.
  auto [timed, stop] = tw::context::WithTimeout(Bg(), 300ms);
  r = client->Info(timed);
  stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(tw::context::DeadlineExceeded())) << r.error().message();

  // Cancelled before it starts: no request is sent. The relay records the
  // two requests ended above once it notices their connections closed,
  // which may come after they returned here; wait for that first.
  for (int i = 0; i < 500 && relay.Control("GET", "/requests").at("items").as_array().size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto [done, cancelNow] = tw::context::WithCancel(Bg());
  cancelNow();
  // Clearing the record here means the check below shows that the pre-cancelled call sent nothing.
  relay.Control("DELETE", "/requests");
  EXPECT_TRUE(client->Info(done).error().Is(tw::context::Canceled()));
  EXPECT_TRUE(relay.Control("GET", "/requests").at("items").as_array().empty());

  // A cancelled download stops in the middle of the body.
  relay.ClearOverrides();
  relay.Control("POST", "/devices", json::object{{"token", "dev"}, {"app", "notes"}});
  auto dev = NewClient(relay.RelayURL(), "dev");
  // An 8 MiB body, so the cancel lands while most of it has not yet been read.
  auto b = dev->UploadBackup(Bg(), Pattern(8u << 20), 8 << 20);
  ASSERT_TRUE(b) << b.error().message();
  auto [dctx, dcancel] = tw::context::WithCancel(Bg());
  auto body = dev->DownloadBackup(dctx, b->ID);
  ASSERT_TRUE(body);
  char buf[1024];
  // The first read must succeed before the cancel, so the cancel falls in the middle of the body.
  ASSERT_TRUE((*body)->Read(buf, sizeof buf));
  dcancel();
  // n starts at 1 so that the loop below reads at least once.
  tw::Result<size_t> n = size_t(1);
  while (n && *n > 0) n = (*body)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);  // buffered bytes may come first, never the end
  EXPECT_TRUE(n.error().Is(tw::context::Canceled()));
}

TEST(RelayClient, TransportErrorsNameTheRequest) {
  int port = kf::e2e::FreePort();  // nothing listens there
  auto client = NewClient("ws://127.0.0.1:" + std::to_string(port), "secret-token-value");
  auto r = client->Info(Bg());
  ASSERT_FALSE(r);
  // The message keeps the http form of the ws URL and the endpoint path, followed by a non-empty
  // cause.
  std::string prefix = "GET \"http://127.0.0.1:" + std::to_string(port) + "/v1/info\": ";
  EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  EXPECT_GT(r.error().message().size(), prefix.size());
  // The bearer token must not appear in the error text.
  EXPECT_EQ(r.error().message().find("secret-token-value"), std::string::npos);
}
