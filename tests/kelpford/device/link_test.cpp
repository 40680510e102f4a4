// Linking a data folder to a backend: the relay to use, starting, reusing
// and checking pairings, saving the link, connecting with a code. Relay
// calls go to the Go test relay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "kelpford/device/link.h"
#include "kelpford/device/lock.h"
#include "kelpford/device/secrets.h"
#include "relay/test_relay.h"
#include "temp_dir.h"

using namespace kelpford::device;
using kelpford::device::testing::TempDir;
using kf::testrelay::TestRelay;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// A background context for calls that need one.
tw::Context Bg() { return tw::Context::Background(); }

// What a function printed, through a memory stream.
struct Captured {
  // open_memstream grows buf as text is written; buf and size are only current after a flush,
  // which Text does. The destructor closes the stream before it frees buf.
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  ~Captured() {
    if (f) std::fclose(f);
    std::free(buf);
  }
  std::string Text() {
    std::fflush(f);
    return std::string(buf, size);
  }
};

// String values compare as their raw text without JSON quotes; any other value is compared as its
// serialized JSON.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

}  // namespace

// An empty app leaves the URL unchanged. Otherwise the app name is lowercased and form-encoded
// ("My Notes" becomes "my+notes", '&' becomes %26, non-ASCII is UTF-8 percent-escaped). It is
// joined with '&' after an existing query or with '?' otherwise, placed before any fragment, and
// skipped when an app parameter is already present.
TEST(Link, ApproveURLForAnApp) {
  struct Case {
    const char* url;
    const char* app;
    const char* want;
  } cases[] = {
      {"https://site.test/pair?code=AB-12", "", "https://site.test/pair?code=AB-12"},
      {"https://site.test/pair?code=AB-12", "My Notes", "https://site.test/pair?code=AB-12&app=my+notes"},
      {"https://site.test/pair/AB-12", "Notes", "https://site.test/pair/AB-12?app=notes"},
      {"https://site.test/pair/AB-12#go", "Notes&Co", "https://site.test/pair/AB-12?app=notes%26co#go"},
      {"https://site.test/pair?code=AB-12&app=x", "Notes", "https://site.test/pair?code=AB-12&app=x"},
      {"https://site.test/pair?code=1", "Ünï/?", "https://site.test/pair?code=1&app=%C3%9Cn%C3%AF%2F%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApproveURLFor(c.url, c.app), c.want) << c.url << " " << c.app;
}

// The remaining time is rounded to whole minutes, with halves rounded away from zero: 14m30s gives
// "15m0s", 29s gives "0s", -90s gives "-2m0s". Zero prints as "0s" and an hour as "1h0m0s".
TEST(Link, RemainingValidityRoundsToMinutes) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::seconds left;
    const char* want;
  } cases[] = {
      {15min, "15m0s"}, {14min + 31s, "15m0s"}, {14min + 29s, "14m0s"}, {14min + 30s, "15m0s"},
      {1h, "1h0m0s"},   {29s, "0s"},            {-5s, "0s"},            {-90s, "-2m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemainingValidity(now + c.left, now), c.want) << c.left.count();
}

TEST(Link, RelayForAndPairedClient) {
  TempDir dir;
  auto r = RelayFor(dir.str(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string("which relay? pass --relay, e.g. --relay ") + kRelayExample);
  EXPECT_EQ(*RelayFor(dir.str(), "ws://flag.test"), "ws://flag.test");

  auto c = PairedClient(dir.str());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "this device isn't paired with an app yet; run `kelpford pair` first");

  State s;
  s.Relay = "wss://stored.test/r/";
  s.Token = "tok";
  ASSERT_TRUE(s.Save(dir.str()));
  EXPECT_EQ(*RelayFor(dir.str(), ""), "wss://stored.test/r/");
  EXPECT_EQ(*RelayFor(dir.str(), "ws://flag.test"), "ws://flag.test");
  c = PairedClient(dir.str());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BaseURLText(), "https://stored.test/r");

  // A device.json that cannot be read is reported with its name.
  std::FILE* f = std::fopen((dir.path / "device.json").c_str(), "w");
  // The corrupt file makes RelayFor fail with a "reading device.json: " prefix instead of acting
  // as if no relay were stored.
  std::fputs("{not json", f);
  std::fclose(f);
  r = RelayFor(dir.str(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("reading device.json: ")) << r.error().message();
}

// The first SaveLink creates a recovery code, prints it and keeps the Local of the state passed
// in. A second link keeps the same code, takes the new token and prints only the Connected line.
TEST(Link, SaveLinkCreatesTheRecoveryCodeOnce) {
  TempDir dir;
  Captured out;
  State s;
  s.Local = "http://127.0.0.1:8090";
  auto linked = SaveLink(dir.str(), "ws://r.test", "tok1", "notes", "https://notes.test", s, out.f);
  ASSERT_TRUE(linked);
  const std::string code = linked->RecoveryCode;
  EXPECT_EQ(out.Text(),
            "\n  Connected: this device serves notes at https://notes.test\n"
            "\n  Backup recovery code: " + code + "\n"
            "  Save it somewhere safe. You need it to restore backups on another device.\n"
            "  (Show it again with: kelpford backup recovery-code)\n\n");
  auto stored = LoadState(dir.str());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *linked);
  EXPECT_EQ(stored->Local, "http://127.0.0.1:8090");
  struct stat st{};
  ASSERT_EQ(stat((dir.path / "device.json").c_str(), &st), 0);
  // st_mode & 0777 keeps just the permission bits; 0600 means only the owner can read or write
  // device.json.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Captured again;
  auto relinked = SaveLink(dir.str(), "ws://r.test", "tok2", "blog", "https://blog.test", *stored, again.f);
  ASSERT_TRUE(relinked);
  EXPECT_EQ(relinked->RecoveryCode, code);
  EXPECT_EQ(relinked->Token, "tok2");
  EXPECT_EQ(again.Text(), "\n  Connected: this device serves blog at https://blog.test\n\n");
}

TEST(Link, PairingStartsOnceAndIsReusedPerRelay) {
  TestRelay a, b;
  REQUIRE_RELAY(a);
  REQUIRE_RELAY(b);
  TempDir dir;

  // Starting a pairing stores it as Pending, with a 43-character token, while the device is not
  // yet linked.
  auto first = StartPairing(Bg(), a.RelayURL(), dir.str(), "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Relay, a.RelayURL());
  EXPECT_EQ(first->Token.size(), 43u);
  auto stored = LoadState(dir.str());
  ASSERT_TRUE(stored && stored->Pending);
  EXPECT_EQ(*stored->Pending, *first);
  EXPECT_FALSE(stored->Linked());

  // Reused while valid; an app name shows in the copy only.
  auto again = StartPairing(Bg(), a.RelayURL(), dir.str(), "My App");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->ApproveURL, first->ApproveURL + "&app=my+app");
  EXPECT_EQ(LoadState(dir.str())->Pending->ApproveURL, first->ApproveURL);
  EXPECT_EQ(a.PairingCount(), 1u);

  // Another relay replaces it.
  auto other = StartPairing(Bg(), b.RelayURL(), dir.str(), "");
  ASSERT_TRUE(other);
  EXPECT_NE(other->Token, first->Token);
  EXPECT_EQ(LoadState(dir.str())->Pending->Relay, b.RelayURL());
  EXPECT_EQ(b.PairingCount(), 1u);

  // A pairing past its time is not reused.
  State s = *LoadState(dir.str());
  // Moving the stored expiry into the past makes the next start ask relay b again, so its count
  // rises to 2.
  s.Pending->Expires = std::chrono::system_clock::now() - 1s;
  ASSERT_TRUE(s.Save(dir.str()));
  auto fresh = StartPairing(Bg(), b.RelayURL(), dir.str(), "");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ID, other->ID);
  EXPECT_EQ(b.PairingCount(), 2u);

  // The relay saw the hash of the pairing's token, never the token.
  bool found = false;
  // The relay's record for the pairing holds HashToken of the token, which is compared here with
  // the token the device kept.
  const auto relayState = b.State();
  for (const auto& p : relayState.at("pairings").as_array()) {
    if (S(p.at("id")) == fresh->ID) {
      found = true;
      EXPECT_EQ(S(p.at("tokenHash")), kelpford::relayapi::HashToken(fresh->Token));
    }
  }
  EXPECT_TRUE(found);

  // A relay that answers with an error starts nothing and stores nothing.
  TempDir empty;
  // A 503 answer becomes an error built from the body's message field. The empty folder's state
  // still loads, with no Pending.
  a.Override("/v1/pairings", 503, R"({"message":"try later"})", "application/json");
  auto failed = StartPairing(Bg(), a.RelayURL(), empty.str(), "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "relay answered 503: try later");
  EXPECT_FALSE(LoadState(empty.str())->Pending);
}

TEST(Link, ApproveLinkWithAQueryLessURL) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  // With the approve style set to "path", the code sits in the URL path, so the app parameter is
  // added with '?'.
  relay.Control("POST", "/config", json::object{{"approveStyle", "path"}});
  TempDir dir;
  ASSERT_TRUE(StartPairing(Bg(), relay.RelayURL(), dir.str(), ""));
  auto named = StartPairing(Bg(), relay.RelayURL(), dir.str(), "Notes");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->ApproveURL.ends_with("/pair/" + named->Code + "?app=notes")) << named->ApproveURL;
}

TEST(Link, CheckPairingThroughItsStates) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempDir dir;
  Captured out;

  // With nothing pending and no link, CheckPairing is an error.
  auto none = CheckPairing(Bg(), dir.str(), out.f);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no pairing is waiting for approval");

  auto p = StartPairing(Bg(), relay.RelayURL(), dir.str(), "");
  ASSERT_TRUE(p);
  auto check = CheckPairing(Bg(), dir.str(), out.f);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->Status, "pending");
  EXPECT_TRUE(check->State.Pending);

  // Expired at the relay: the pairing is dropped.
  ASSERT_TRUE(relay.Expire(p->Code));
  check = CheckPairing(Bg(), dir.str(), out.f);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Status, "expired");
  EXPECT_FALSE(LoadState(dir.str())->Pending);

  // Still pending at the relay but past the local expiry: expired too.
  p = StartPairing(Bg(), relay.RelayURL(), dir.str(), "");
  // A pairing still pending at the relay is reported expired when its stored expiry has passed.
  State s = *LoadState(dir.str());
  s.Pending->Expires = std::chrono::system_clock::now() - 1s;
  ASSERT_TRUE(s.Save(dir.str()));
  check = CheckPairing(Bg(), dir.str(), out.f);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Status, "expired");

  // Approved: the pairing's token becomes the device token.
  p = StartPairing(Bg(), relay.RelayURL(), dir.str(), "");
  // On approval, Pending is cleared, the pairing's token becomes the device token, the app name
  // and URL are stored and the Connected line is printed.
  ASSERT_TRUE(relay.Approve(p->Code, "notes", "https://notes.test"));
  check = CheckPairing(Bg(), dir.str(), out.f);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->Status, "approved");
  auto linked = LoadState(dir.str());
  EXPECT_EQ(*linked, check->State);
  EXPECT_FALSE(linked->Pending);
  EXPECT_EQ(linked->Token, p->Token);
  EXPECT_EQ(linked->Relay, relay.RelayURL());
  EXPECT_EQ(linked->App, "notes");
  EXPECT_EQ(linked->AppURL, "https://notes.test");
  EXPECT_NE(out.Text().find("  Connected: this device serves notes at https://notes.test\n"), std::string::npos);

  // Linked and nothing pending: approved, without asking the relay.
  relay.Override("*", 500, "down");
  check = CheckPairing(Bg(), dir.str(), out.f);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Status, "approved");
}

TEST(Link, ConnectRedeemsACodeUnlessTheFolderIsServed) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempDir dir;
  Captured out;
  const std::string code = relay.ConnectCode("notes", "https://notes.test");

  {
    // The lock is held until the closing brace, so Connect sees the data folder as served,
    // refuses, and writes no device.json.
    auto held = LockDataDir(dir.str());
    ASSERT_TRUE(held);
    auto refused = Connect(Bg(), relay.RelayURL(), code, dir.str(), out.f);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the app is running; stop it first, connect, then start it again");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.json"));
  }

  auto linked = Connect(Bg(), relay.RelayURL(), code, dir.str(), out.f);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->App, "notes");
  EXPECT_EQ(linked->Token.size(), 43u);
  EXPECT_EQ(*LoadState(dir.str()), *linked);
  // The lock is free again.
  EXPECT_TRUE(LockDataDir(dir.str()));

  // A used code is refused and leaves the link as it is.
  auto reused = Connect(Bg(), relay.RelayURL(), code, dir.str(), out.f);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message(), "relay answered 404: This code is unknown or was used already.");
  EXPECT_EQ(*LoadState(dir.str()), *linked);
}
