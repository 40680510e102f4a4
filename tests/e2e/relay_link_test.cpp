// Linking a data folder with the real binary against the Go test relay:
// `pair` (approval, reuse, another relay, expiry, Ctrl+C, rejection) and
// `connect <code>` (success, refusal while serving, the relay's failures),
// plus what a broken device.json does to both.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "e2e/http_client.h"
#include "e2e/run.h"
#include "kelpford/relayapi/client.h"
#include "relay/test_relay.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace kf::e2e;
using namespace std::chrono_literals;
using kf::testrelay::TestRelay;

namespace {

// Printed after the recovery code by both pair and connect, and compared verbatim.
const std::string kRecoveryNote =
    "  Save it somewhere safe. You need it to restore backups on another device.\n"
    "  (Show it again with: kelpford backup recovery-code)\n";

// The entry point's error line at the end of standard error.
const std::regex kErrorLine(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]+)\n$)");

// Matches only when standard error ends with a line shaped like "YYYY/MM/DD HH:MM:SS message", and
// returns the message part. Otherwise the returned marker text carries the whole of standard
// error, so a failed comparison shows it.
std::string LastError(const std::string& err) {
  std::smatch m;
  return std::regex_search(err, m, kErrorLine) ? m[2].str() : "(no error line in: " + err + ")";
}

// The tests pass no --dir, so the binary's data folder is taken to be .kelpford/data under the
// working directory.
fs::path DataDir(const fs::path& cwd) { return cwd / ".kelpford" / "data"; }

// A file that does not parse, or that holds no JSON object, yields an empty object. contains() is
// then false, while at() would throw.
json::object DeviceJSON(const fs::path& cwd) {
  boost::system::error_code ec;
  auto v = json::parse(Slurp(DataDir(cwd) / "device.json"), ec);
  return !ec && v.is_object() ? v.get_object() : json::object{};
}

// Strings come back without quotes. Any other JSON value is serialized, for example true as
// "true".
std::string S(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

// A running `kelpford pair`.
struct PairRun : Running {
  // -999 marks that neither Wait nor Interrupt has set the exit status yet.
  int status = -999;
  // The "pair" subcommand is put in front of the given flags. env adds variables such as
  // KELPFORD_RELAY.
  PairRun(const fs::path& cwd, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "pair");
    child = StartKelpford(args, cwd, env);
  }

  // The code of the n-th prompt (1-based), once it is shown.
  std::string Code(size_t n = 1) {
    // Rescans all standard output on each poll and keeps the n-th code line found. Code(2)
    // therefore waits for the prompt shown after an expiry. If WaitFor gives up first, the result
    // is empty.
    static const std::regex code(R"(  Code: ([A-Z0-9-]+) \(valid for )");
    std::string found;
    WaitFor([&] {
      std::string out = Out();
      size_t i = 0;
      for (std::sregex_iterator it(out.begin(), out.end(), code), end; it != end; ++it) {
        if (++i == n) found = (*it)[1];
      }
      return !found.empty();
    });
    return found;
  }
  int Wait(std::chrono::seconds limit = 30s) {
    status = WaitKelpford(child, limit);
    return status;
  }
  // The tests expect status 0 here, meaning that pair ends by itself on the interrupt.
  int Interrupt() {
    status = Running::Interrupt(15s);
    return status;
  }
};

// The exact standard output of one prompt, including its fixed "15m0s" validity.
std::string Prompt(const std::string& url, const std::string& code) {
  return "\n  To put this app online, open this link and sign in:\n\n    " + url + "\n\n  Code: " + code +
         " (valid for 15m0s)\n\n";
}

}  // namespace

// The pending pairing is written to device.json before approval, without a token. After approval
// the keys come in this exact order. The token is 43 base64url characters and the recovery code is
// eight groups of four base32 letters or digits. The file has mode 0600 with no .tmp left behind.
TEST(RelayLink, PairShowsALinkAndLinksOnceApproved) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempFolder cwd;
  PairRun pair(cwd.path, {"--relay", relay.RelayURL()});
  const std::string code = pair.Code();
  ASSERT_FALSE(code.empty()) << pair.Err();
  const std::string url = relay.APIURL() + "/app/pair?code=" + code;
  EXPECT_EQ(pair.Out(), Prompt(url, code));

  // Waiting for approval, the pairing is remembered.
  auto pending = DeviceJSON(cwd.path);
  ASSERT_TRUE(pending.contains("pending")) << json::serialize(pending);
  EXPECT_EQ(S(pending.at("pending").at("code")), code);
  EXPECT_FALSE(pending.contains("token"));

  ASSERT_TRUE(relay.Approve(code, "notes", "https://notes.test"));
  ASSERT_EQ(pair.Wait(), 0) << pair.Err();

  auto state = DeviceJSON(cwd.path);
  std::vector<std::string> keys;
  for (const auto& kv : state) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"relay", "app", "appURL", "token", "recoveryCode"}));
  EXPECT_EQ(S(state.at("relay")), relay.RelayURL());
  EXPECT_EQ(S(state.at("app")), "notes");
  EXPECT_EQ(S(state.at("appURL")), "https://notes.test");
  const std::string token = S(state.at("token"));
  const std::string recovery = S(state.at("recoveryCode"));
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
  EXPECT_TRUE(std::regex_match(recovery, std::regex("[A-Z2-7]{4}(-[A-Z2-7]{4}){7}"))) << recovery;
  struct stat st{};
  ASSERT_EQ(stat((DataDir(cwd.path) / "device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(DataDir(cwd.path) / "device.json.tmp"));

  EXPECT_EQ(pair.Out(), Prompt(url, code) + "\n  Connected: this device serves notes at https://notes.test\n" +
                            "\n  Backup recovery code: " + recovery + "\n" + kRecoveryNote + "\n");
  const std::string err = pair.Err();
  // regex_replace escapes each . and ? of the URL, so it matches literally in the log pattern. The
  // quotes around the URL are optional.
  EXPECT_TRUE(std::regex_search(err, std::regex("INFO waiting for the owner to approve this device code=" + code +
                                                " url=\"?" + std::regex_replace(url, std::regex(R"([.?])"), R"(\$&)"))))
      << err;
  EXPECT_NE(err.find("INFO connected app=notes url=https://notes.test"), std::string::npos) << err;
  // The secrets never reach the logs; the relay only ever saw the hash.
  EXPECT_EQ(err.find(token), std::string::npos);
  EXPECT_EQ(err.find(recovery), std::string::npos);
  EXPECT_EQ(S(relay.State().at("pairings").as_array().at(0).at("tokenHash")), kelpford::relayapi::HashToken(token));

  // Linked: the token works for the device endpoints.
  auto client = kelpford::relayapi::NewClient(relay.RelayURL(), token);
  EXPECT_TRUE(client->ListBackups(tw::Context::Background()));
}

// An interrupted pair exits 0. A second run finds the saved pending pairing and shows the same
// code. The relay still counts one pairing, and device.json is byte-for-byte unchanged.
TEST(RelayLink, PairAgainReusesThePendingPairingAndCtrlCStopsIt) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempFolder cwd;
  std::string code;
  {
    PairRun pair(cwd.path, {"--relay", relay.RelayURL()});
    code = pair.Code();
    ASSERT_FALSE(code.empty()) << pair.Err();
    EXPECT_EQ(pair.Interrupt(), 0) << pair.Err();  // ends by itself, not by the kill
  }
  const std::string before = Slurp(DataDir(cwd.path) / "device.json");

  // The data folder is free again, and the same link and code come back.
  PairRun again(cwd.path, {"--relay", relay.RelayURL()});
  EXPECT_EQ(again.Code(), code) << again.Err();
  EXPECT_EQ(again.Out(), Prompt(relay.APIURL() + "/app/pair?code=" + code, code));
  EXPECT_EQ(relay.PairingCount(), 1u);
  EXPECT_EQ(again.Interrupt(), 0);
  EXPECT_EQ(Slurp(DataDir(cwd.path) / "device.json"), before);
}

// With no --relay flag, the relay is taken from KELPFORD_RELAY. A different relay gets a new code,
// and the pending entry now names relay b.
TEST(RelayLink, PairAtAnotherRelayReplacesThePendingPairing) {
  TestRelay a, b;
  REQUIRE_RELAY(a);
  REQUIRE_RELAY(b);
  TempFolder cwd;
  std::string codeA;
  {
    PairRun pair(cwd.path, {"--relay", a.RelayURL()});
    codeA = pair.Code();
    ASSERT_FALSE(codeA.empty());
    pair.Interrupt();
  }
  // The relay comes from KELPFORD_RELAY this time.
  PairRun pair(cwd.path, {}, {{"KELPFORD_RELAY", b.RelayURL()}});
  std::string codeB = pair.Code();
  ASSERT_FALSE(codeB.empty()) << pair.Err();
  EXPECT_NE(codeB, codeA);
  EXPECT_EQ(b.PairingCount(), 1u);
  auto pending = DeviceJSON(cwd.path).at("pending");
  EXPECT_EQ(S(pending.at("relay")), b.RelayURL());
  EXPECT_EQ(S(pending.at("code")), codeB);
  pair.Interrupt();
}

// Once the relay expires the first code, the same process shows a second prompt, logs why and
// saves the new code as pending. Approving that code then completes the link.
TEST(RelayLink, AnExpiredCodeIsReplacedByANewOne) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempFolder cwd;
  PairRun pair(cwd.path, {"--relay", relay.RelayURL()});
  const std::string first = pair.Code();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(relay.Expire(first));
  const std::string second = pair.Code(2);
  ASSERT_FALSE(second.empty()) << pair.Out() << pair.Err();
  EXPECT_NE(second, first);
  EXPECT_NE(pair.Err().find("INFO the pairing code expired; showing a new one"), std::string::npos) << pair.Err();
  EXPECT_EQ(S(DeviceJSON(cwd.path).at("pending").at("code")), second);

  ASSERT_TRUE(relay.Approve(second, "notes", "https://notes.test"));
  EXPECT_EQ(pair.Wait(), 0) << pair.Err();
  EXPECT_EQ(S(DeviceJSON(cwd.path).at("app")), "notes");
}

// The 401 override applies to GET on paths under /v1/pairings/, and pair ends with status 1 on it.
TEST(RelayLink, PairEndsWhenTheRelayRejectsThePairingToken) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempFolder cwd;
  relay.Control("POST", "/override", json::object{{"method", "GET"}, {"path", "/v1/pairings/"}, {"status", 401}});
  PairRun pair(cwd.path, {"--relay", relay.RelayURL()});
  ASSERT_FALSE(pair.Code().empty());
  EXPECT_EQ(pair.Wait(), 1);
  EXPECT_EQ(LastError(pair.Err()), "relay rejected the device token");
}

// The 503 on /v1/pairings makes each start attempt fail. pair logs a WARN with the relay's message
// and keeps retrying, prints nothing on standard output, exits 0 when interrupted and leaves no
// pending entry.
TEST(RelayLink, PairRetriesWhileTheRelayFailsUntilInterrupted) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempFolder cwd;
  relay.Override("/v1/pairings", 503, R"({"message":"the relay is restarting"})", "application/json");
  PairRun pair(cwd.path, {"--relay", relay.RelayURL()});
  ASSERT_TRUE(WaitFor([&] { return pair.Err().find("could not start pairing") != std::string::npos; })) << pair.Err();
  EXPECT_NE(pair.Err().find("WARN could not start pairing; retrying relay=" + relay.RelayURL() +
                            " error=\"relay answered 503: the relay is restarting\""),
            std::string::npos)
      << pair.Err();
  EXPECT_EQ(pair.Out(), "");
  EXPECT_EQ(pair.Interrupt(), 0);
  EXPECT_FALSE(DeviceJSON(cwd.path).contains("pending"));
}

// The first connect prints the recovery code and saves a 43-character token that never appears in
// standard error.
TEST(RelayLink, ConnectWithAOneTimeCode) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempFolder cwd;
  auto r = RunKelpford({"connect", relay.ConnectCode("notes", "https://notes.test"), "--relay", relay.RelayURL()},
                       cwd.path);
  ASSERT_EQ(r.status, 0) << r.err;
  auto state = DeviceJSON(cwd.path);
  const std::string recovery = S(state.at("recoveryCode"));
  const std::string token = S(state.at("token"));
  EXPECT_EQ(r.out, "\n  Connected: this device serves notes at https://notes.test\n\n  Backup recovery code: " + recovery +
                       "\n" + kRecoveryNote + "\n  Start it with: kelpford serve\n");
  EXPECT_EQ(S(state.at("relay")), relay.RelayURL());
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(r.err.find(token), std::string::npos);

  // Connecting again replaces the token and keeps the recovery code, which
  // is not shown again; the relay drops the old token.
  r = RunKelpford({"connect", relay.ConnectCode("blog", "https://blog.test"), "--relay", relay.RelayURL()}, cwd.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n  Connected: this device serves blog at https://blog.test\n\n  Start it with: kelpford serve\n");
  state = DeviceJSON(cwd.path);
  EXPECT_EQ(S(state.at("recoveryCode")), recovery);
  EXPECT_NE(S(state.at("token")), token);
  EXPECT_EQ(S(state.at("app")), "blog");

  // Without --relay the linked relay is used.
  r = RunKelpford({"connect", relay.ConnectCode("notes", "https://notes.test")}, cwd.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(S(DeviceJSON(cwd.path).at("app")), "notes");
}

// serve runs from the same working directory, so it holds the same data folder. The test waits up
// to 60 s for its ready line before trying connect and pair.
TEST(RelayLink, ConnectWhileServingChangesNothing) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempFolder cwd;
  int port = FreePort();
  Child serve = StartKelpford({"serve", "--http", "127.0.0.1:" + std::to_string(port)}, cwd.path);
  ASSERT_TRUE(WaitFor([&] { return Slurp(serve.Out()).find("Serving on this device") != std::string::npos; }, 60s))
      << Slurp(serve.Err());
  const std::string before = Slurp(DataDir(cwd.path) / "device.json");

  // Both commands are refused with their own message. device.json must stay as it was, and the
  // relay must see no pairing.
  for (auto args : std::vector<std::vector<std::string>>{
           {"connect", relay.ConnectCode("notes", "https://notes.test"), "--relay", relay.RelayURL()},
           {"pair", "--relay", relay.RelayURL()}}) {
    auto r = RunKelpford(args, cwd.path);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(LastError(r.err), args[0] == "connect"
                                    ? "the app is running; stop it first, connect, then start it again"
                                    : "the app is running; stop it first (it pairs by itself when it has no app yet)");
  }
  EXPECT_EQ(Slurp(DataDir(cwd.path) / "device.json"), before);
  EXPECT_EQ(relay.PairingCount(), 0u);
  kill(serve.pid, SIGKILL);
  WaitKelpford(serve, 10s);
}

// closed comes from FreePort and is never listened on, for the unreachable-relay case below. In
// the case table, status 0 leaves the relay's own answer in place, which for the unknown code
// NOPE-NOPE is a 404. The 502 text body is trimmed in the error line.
TEST(RelayLink, ConnectFailuresOfTheRelay) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  const int closed = FreePort();
  struct Case {
    const char* name;
    int status;  // 0: no override
    std::string body;
    std::string contentType;
    std::string want;  // the error line
  } cases[] = {
      {"401", 401, R"({"message":"bad token"})", "application/json", "relay rejected the device token"},
      {"500 JSON", 500, R"({"message":"maintenance until noon"})", "application/json",
       "relay answered 500: maintenance until noon"},
      {"502 text", 502, "\n  upstream went away  \n", "text/plain", "relay answered 502: upstream went away"},
      {"unknown code", 0, "", "", "relay answered 404: This code is unknown or was used already."},
      {"not JSON", 200, "<html>welcome</html>", "text/html", "decoding the relay's answer: syntax error"},
  };
  // Each case gets a fresh folder and clears the previous override. No failed connect may print
  // anything on standard output or create device.json.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder cwd;
    relay.ClearOverrides();
    if (c.status) relay.Override("/v1/connect-codes/redeem", c.status, c.body, c.contentType);
    auto r = RunKelpford({"connect", "NOPE-NOPE", "--relay", relay.RelayURL()}, cwd.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastError(r.err), c.want);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(DataDir(cwd.path) / "device.json"));
  }

  TempFolder cwd;
  auto r = RunKelpford({"connect", "ABCD-EFGH", "--relay", "ws://127.0.0.1:" + std::to_string(closed)}, cwd.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(LastError(r.err).starts_with("POST \"http://127.0.0.1:" + std::to_string(closed) +
                                           "/v1/connect-codes/redeem\": "))
      << r.err;

  // A relay URL with an ftp scheme is rejected before anything is written.
  r = RunKelpford({"connect", "ABCD-EFGH", "--relay", "ftp://relay.test"}, cwd.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LastError(r.err), "invalid relay URL \"ftp://relay.test\": scheme must be ws, wss, http or https");
  EXPECT_FALSE(fs::exists(DataDir(cwd.path) / "device.json"));
}

// Without a relay, from either a flag or KELPFORD_RELAY, both commands stop with the same message.
// connect takes exactly one argument, and the error reports how many it received.
TEST(RelayLink, CommandLineMistakes) {
  TempFolder cwd;
  for (auto args : std::vector<std::vector<std::string>>{{"pair"}, {"connect", "ABCD-EFGH"}}) {
    auto r = RunKelpford(args, cwd.path);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(LastError(r.err), "which relay? pass --relay, e.g. --relay wss://relay.kelpford.app");
  }
  for (auto args : std::vector<std::vector<std::string>>{{"connect"}, {"connect", "A", "B"}}) {
    auto r = RunKelpford(args, cwd.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastError(r.err), "accepts 1 arg(s), received " + std::to_string(args.size() - 1));
  }
  auto help = RunKelpford({"pair", "--help"}, cwd.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Connect this device to an app through the relay. It shows a link and a code; open "
                                   "the link, sign in and approve. Pairing an existing app of yours moves it to this "
                                   "device.\n"))
      << help.out;
  help = RunKelpford({"connect", "--help"}, cwd.path);
  EXPECT_TRUE(help.out.starts_with("Connect this device to a backend you created in the web app, with the one-time "
                                   "code it shows (Connect a device). If the backend had another device, that one is "
                                   "disconnected.\n"))
      << help.out;
  help = RunKelpford({"--help"}, cwd.path);
  EXPECT_NE(help.out.find("Connect this device to an app: shows a link for you to approve"), std::string::npos);
  EXPECT_NE(help.out.find("Connect this device to a backend you created in the web app\n"), std::string::npos);
}

// A device.json that does not parse stops all three runs with status 1, with or without --relay.
// The file must keep its broken bytes, and the relay must get no pairing. Each run is allowed up
// to 60 s.
TEST(RelayLink, ABrokenDeviceJsonStopsPairAndConnect) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempFolder cwd;
  fs::create_directories(DataDir(cwd.path));
  const std::string broken = "{\"relay\": \"ws://x\", oops";
  std::ofstream(DataDir(cwd.path) / "device.json") << broken;

  for (auto args : std::vector<std::vector<std::string>>{
           {"pair"},
           {"pair", "--relay", relay.RelayURL()},
           {"connect", relay.ConnectCode("notes", "https://notes.test"), "--relay", relay.RelayURL()}}) {
    auto r = RunKelpford(args, cwd.path, {}, 60s);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_TRUE(LastError(r.err).starts_with("reading device.json: ")) << r.err;
  }
  EXPECT_EQ(Slurp(DataDir(cwd.path) / "device.json"), broken);
  EXPECT_EQ(relay.PairingCount(), 0u);
}
