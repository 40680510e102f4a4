// The sign-in and account routes through the real binary, with mail going
// to a real SMTP server (aiosmtpd): users sign in as a frontend would,
// reading codes and links from the mails the server received. Covers every
// route, MFA with two factors, the new-location alert, STARTTLS with AUTH,
// the sendmail transport, and the bad inputs (wrong credentials answered
// like unknown identities, forged and cross-collection tokens, OTP brute
// force, header injection, an SMTP server that is down).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <regex>
#include <thread>

#include "e2e/http_client.h"
#include "e2e/run.h"
#include "e2e/tokens.h"
#include "smtp/smtp_peer.h"
#include "tw/core/app.h"
#include "tw/core/field_text.h"
#include "tw/core/record.h"
#include "tw/migrations/register.h"

using namespace kf::e2e;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// The one password given to every fixture record; SignIn sends it by default.
constexpr const char* kPassword = "1234567890";

using Reply = JsonReply;

// What a test server needs: the data folder, the SMTP settings, extra
// environment.
struct ServerSetup {
  // The sendmail test turns this off and expects the message at the sendmail program on PATH.
  bool smtpEnabled = true;
  std::string smtpHost = "127.0.0.1";
  // Tests overwrite this with the port of their SMTP peer, or with a port nobody listens on.
  int smtpPort = 0;
  std::string username, password;
  // Empty by default; the STARTTLS test sets "LOGIN".
  std::string authMethod;
  // Passed to the child process, e.g. PATH for the fake sendmail and SSL_CERT_FILE for the test
  // certificate.
  std::map<std::string, std::string> env;
};

// Owns one running server process on its own data folder, seeded by Fixture before the process
// starts; tests talk to it over raw HTTP and read its databases directly.
class Server {
 public:
  // Order matters: the seed data is written into the folder first, then a port is picked, the
  // child is started on that folder, and the constructor waits until it listens.
  Server(const std::filesystem::path& root, const ServerSetup& setup) : data_(root / "data") {
    Fixture(setup);
    port_ = kf::smtp::PickPort();
    child_ = StartKelpford({"--dir", data_.string(), "serve", "--http", "127.0.0.1:" + std::to_string(port_)}, root,
                           setup.env);
    // A failed start is not fatal here; each test asserts Ready() itself.
    ready_ = WaitListening(port_);
  }
  ~Server() {
    // Only a started child is signalled, and the destructor waits up to 20 seconds for it to exit.
    if (child_.pid > 0) {
      kill(child_.pid, SIGTERM);
      WaitKelpford(child_, 20s);
    }
  }

  bool Ready() const { return ready_; }
  const std::filesystem::path& Data() const { return data_; }
  // std::map::at throws for a key that Fixture never added.
  std::string Id(const std::string& key) const { return ids_.at(key); }
  std::string Stdout() const { return Slurp(child_.Out()); }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", const std::string& userAgent = "e2e-agent") const {
    // The User-Agent is a parameter because the new-location test tells sign-ins apart by it.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + userAgent + "\r\n";
    // The token goes out as the whole Authorization value, with no scheme word in front.
    if (!token.empty()) req += "Authorization: " + token + "\r\n";
    // Only POST carries a JSON body, so only POST gets Content-Type and Content-Length.
    if (method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // The blank line ends the headers; the body follows directly.
    return SendForJson(port_, req + "\r\n" + body);
  }

  Reply Post(const std::string& collection, const std::string& action, const json::object& body,
             const std::string& token = "", const std::string& userAgent = "e2e-agent") const {
    // action can carry extra path segments, e.g. "impersonate/<id>".
    return Call("POST", "/api/collections/" + collection + "/" + action, json::serialize(body), token, userAgent);
  }

  std::vector<std::string> Column(const std::string& sql, const std::vector<std::string>& args = {}) const {
    // Reads the server's main database file directly, so tests can check rows the API does not
    // show.
    return QueryColumn(data_ / "data.db", sql, args);
  }
  // The last stored log entries (the log writer flushes every few seconds).
  std::string Logs() const {
    std::string out;
    for (const auto& l : QueryColumn(data_ / "auxiliary.db",
                                     "SELECT message || ' ' || data FROM _logs ORDER BY created DESC LIMIT 10")) {
      out += l + "\n";
    }
    return out;
  }

 private:
  // people: password (username, email) and OTP; mfa: password + OTP with
  // MFA; members: a second auth collection for cross-collection tokens.
  void Fixture(const ServerSetup& setup) {
    using namespace tw::core;
    // Migrations must be registered before Bootstrap so that the new data folder gets its tables.
    tw::migrations::Register();
    BaseAppConfig cfg;
    cfg.DataDir = data_.string();
    App app(cfg);
    ASSERT_TRUE(app.Bootstrap());
    // The failure message includes the app's own error text.
    auto save = [&](Model& m) {
      auto r = app.Save(m);
      ASSERT_TRUE(r) << r.error().message();
    };

    // The settings are edited on a clone and then saved like any model.
    auto settings = app.Settings().Clone();
    settings->meta.appName = "Kelp";
    // Mailed verification and reset links are expected to start with this URL.
    settings->meta.appURL = "http://app.test";
    // A sender name with non-ASCII bytes; the tests check it raw through the SMTP peer and encoded
    // in the sendmail copy.
    settings->meta.senderName = "\xc3\x89quipe Kelp";
    settings->meta.senderAddress = "team@app.test";
    settings->smtp.enabled = setup.smtpEnabled;
    settings->smtp.host = setup.smtpHost;
    settings->smtp.port = setup.smtpPort;
    settings->smtp.username = setup.username;
    settings->smtp.password = setup.password;
    settings->smtp.authMethod = setup.authMethod;
    // The HeaderInjection test expects this name as the EHLO greeting.
    settings->smtp.localName = "kelp.test";
    save(*settings);

    auto makeAuth = [&](const std::string& name, bool mfa) {
      auto c = NewAuthCollection(name);
      auto username = std::make_shared<TextField>();
      username->SetName("username");
      c->fields.Add(username);
      auto nick = std::make_shared<TextField>();
      nick->SetName("nick");
      c->fields.Add(nick);
      // The unique index uses NOCASE collation, so "CaRoL" in PasswordSignIn finds carol.
      c->AddIndex("idx_" + name + "_username", true, "username COLLATE NOCASE");
      // Only these two fields may be named as identityField; naming "nick" is a validation error.
      c->auth.passwordAuth.identityFields = {"username", "email"};
      c->auth.otp.enabled = true;
      // RequestCode callers assert that the mailed code has exactly 6 digits.
      c->auth.otp.length = 6;
      c->auth.mfa.enabled = mfa;
      // The subject embeds the record's nick, which is how eve's nick reaches a mail header.
      c->auth.otp.emailTemplate.subject = "OTP for {APP_NAME} {RECORD:nick}";
      save(*c);
      return c;
    };
    auto people = makeAuth("people", false);
    auto mfa = makeAuth("mfa", true);
    auto members = makeAuth("members", false);

    // The key doubles as the username, and as the nick when none is given; the new id is stored
    // under the key for Id().
    auto add = [&](const CollectionPtr& c, const std::string& key, const std::string& email, bool verified,
                   const std::string& nick = "") {
      auto r = Record::New(c);
      r->SetEmail(email);
      r->Set("username", key);
      r->Set("nick", nick.empty() ? key : nick);
      r->SetPassword(kPassword);
      r->SetVerified(verified);
      save(*r);
      ids_[key] = r->id;
    };
    add(people, "alice", "alice@example.com", true);
    // bob and erin start unverified; OneTimeCode and Verification rely on that.
    add(people, "bob", "bob@example.com", false);
    add(people, "carol", "carol@example.com", true);
    add(people, "dave", "dave@example.com", true);
    add(people, "erin", "erin@example.com", false);
    add(people, "frank", "frank@example.com", true);
    // The nick holds a CR LF followed by a header line, to check that it cannot start a new header
    // in the OTP subject.
    add(people, "eve", "eve@example.com", true, "Eve\r\nBcc: injected@evil.test");
    // mallory is the only user in the MFA-enabled collection.
    add(mfa, "mallory", "mallory@example.com", true);
    // mike's collection serves as the wrong target in the cross-collection checks.
    add(members, "mike", "mike@example.com", true);
    // This runs before the constructor starts the child on the same data folder.
    ASSERT_TRUE(app.ClearBootstrap());
  }

  std::filesystem::path data_;
  std::map<std::string, std::string> ids_;
  int port_ = 0;
  Child child_;
  bool ready_ = false;
};

// At returns "" when the member is missing, so an empty token means none was issued.
std::string Token(const Reply& r) { return r.At("token"); }

// The first match of group 1 of `pattern` in `text`.
std::string Find(const std::string& text, const std::string& pattern) {
  // The pattern is compiled on every call; "" stands for no match or no group.
  std::smatch m;
  if (std::regex_search(text, m, std::regex(pattern)) && m.size() > 1) return m[1];
  return "";
}

json::object Body(std::initializer_list<std::pair<json::string_view, json::value_ref>> kv) { return json::object(kv); }

// One server and one SMTP peer serve every test in the suite, so users changed by one test, such
// as carol after the password reset, keep those changes for later tests.
class AuthFlows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the peer nothing is created, and SetUp then skips every test.
    if (!kf::smtp::PeerAvailable()) return;
    folder_ = new TempFolder();
    peer_ = new kf::smtp::Peer(folder_->path / "smtp");
    ServerSetup setup;
    setup.smtpPort = peer_->Port();
    server_ = new Server(folder_->path, setup);
    // Minted from the data folder; used only as the caller of impersonate.
    superuser_ = SuperuserToken(server_->Data());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete peer_;
    delete folder_;
    // SetUp checks only server_, so server_ is the one pointer that is reset.
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    ASSERT_TRUE(peer_->Ready());
    ASSERT_TRUE(server_->Ready());
    // Each test first calls SkipArrived, so mail left on the shared peer by earlier tests is not
    // read as this test's.
    peer_->SkipArrived();
  }

  static Reply SignIn(const std::string& collection, const std::string& identity,
                      const std::string& password = kPassword, const std::string& ua = "e2e-agent") {
    return server_->Post(collection, "auth-with-password", Body({{"identity", identity}, {"password", password}}), "",
                         ua);
  }

  // Requests a code for `email` and reads it from the mail.
  static std::pair<std::string, std::string> RequestCode(const std::string& collection, const std::string& email) {
    // The returned otpId is kept even when no mail arrived, and the code is then "".
    auto r = server_->Post(collection, "request-otp", Body({{"email", email}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto mail = peer_->Next();
    EXPECT_TRUE(mail);
    if (!mail) return {r.At("otpId"), ""};
    // The code is taken from the digits inside <strong> in the HTML part.
    return {r.At("otpId"), Find(kf::smtp::Part(*mail, "text/html"), "<strong>([0-9]+)</strong>")};
  }

  // Created in SetUpTestSuite with new and deleted in TearDownTestSuite.
  static TempFolder* folder_;
  static kf::smtp::Peer* peer_;
  static Server* server_;
  static std::string superuser_;
};
TempFolder* AuthFlows::folder_ = nullptr;
kf::smtp::Peer* AuthFlows::peer_ = nullptr;
Server* AuthFlows::server_ = nullptr;
std::string AuthFlows::superuser_;

TEST_F(AuthFlows, AuthMethods) {
  auto r = server_->Call("GET", "/api/collections/people/auth-methods");
  ASSERT_EQ(r.status, 200) << r.body;
  // At returns objects as serialized text, so these comparisons also fix key order.
  EXPECT_EQ(r.At("password"), R"({"enabled":true,"identityFields":["username","email"]})");
  EXPECT_EQ(r.At("otp"), R"({"enabled":true,"duration":180})");
  EXPECT_EQ(r.At("mfa"), R"({"enabled":false,"duration":0})");
  EXPECT_EQ(r.At("oauth2.enabled"), "false");
  EXPECT_EQ(r.At("emailPassword"), "true");
  EXPECT_EQ(r.At("usernamePassword"), "true");
  // The MFA collection reports mfa enabled with a duration of 600, against 0 for people.
  EXPECT_EQ(server_->Call("GET", "/api/collections/mfa/auth-methods").At("mfa"), R"({"enabled":true,"duration":600})");
  auto missing = server_->Call("GET", "/api/collections/nope/auth-methods");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Message(), "Missing or invalid auth collection context.");
}

TEST_F(AuthFlows, PasswordSignIn) {
  struct Case {
    const char* name;
    json::object body;
    int status;
    const char* message;
  } cases[] = {
      {"email", Body({{"identity", "carol@example.com"}, {"password", kPassword}}), 200, ""},
      {"username, any case", Body({{"identity", "CaRoL"}, {"password", kPassword}}), 200, ""},
      {"chosen field", Body({{"identity", "carol"}, {"password", kPassword}, {"identityField", "username"}}), 200, ""},
      {"wrong field", Body({{"identity", "carol"}, {"password", kPassword}, {"identityField", "email"}}), 400,
       "Failed to authenticate."},
      {"wrong password", Body({{"identity", "carol@example.com"}, {"password", "nope-nope"}}), 400,
       "Failed to authenticate."},
      {"unknown identity", Body({{"identity", "nobody@example.com"}, {"password", kPassword}}), 400,
       "Failed to authenticate."},
      {"no identity", Body({{"password", kPassword}}), 400, "An error occurred while validating the submitted data."},
      {"not an identity field", Body({{"identity", "x"}, {"password", "y"}, {"identityField", "nick"}}), 400,
       "An error occurred while validating the submitted data."},
  };
  // Every successful case signs in carol, so the checks below use carol's data.
  for (const auto& c : cases) {
    auto r = server_->Post("people", "auth-with-password", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_FALSE(Token(r).empty()) << c.name;
      EXPECT_EQ(r.At("record.email"), "carol@example.com") << c.name;
      // The password hash and tokenKey must be absent from the returned record.
      EXPECT_EQ(r.At("record.password"), "") << c.name;
      EXPECT_EQ(r.At("record.tokenKey"), "") << c.name;
      // The token is a working credential.
      EXPECT_EQ(server_->Post("people", "auth-refresh", {}, Token(r)).At("record.id"), server_->Id("carol")) << c.name;
    } else {
      EXPECT_EQ(r.Message(), c.message) << c.name;
    }
  }
  // Wrong password and unknown identity are indistinguishable.
  auto wrong = server_->Post("people", "auth-with-password", cases[4].body);
  auto unknown = server_->Post("people", "auth-with-password", cases[5].body);
  EXPECT_EQ(wrong.body, unknown.body);
  auto disabled = server_->Post("nope", "auth-with-password", cases[0].body);
  EXPECT_EQ(disabled.status, 404);
}

TEST_F(AuthFlows, NewLocationAlert) {
  const std::string dave = server_->Id("dave");
  // Counts the stored sign-in origins for dave only.
  auto origins = [&] {
    return server_->Column("SELECT count(*) FROM _authOrigins WHERE recordRef = ?1", {dave}).at(0);
  };
  ASSERT_EQ(SignIn("people", "dave@example.com", kPassword, "browser-1").status, 200);
  EXPECT_EQ(origins(), "1");
  // A repeat sign-in from the same agent must not add an origin.
  ASSERT_EQ(SignIn("people", "dave@example.com", kPassword, "browser-1").status, 200);
  EXPECT_EQ(origins(), "1");
  EXPECT_EQ(peer_->Unseen(), 0u) << "no alert for the first location";

  // The markup in the agent checks escaping: HTML-escaped in the HTML part and unchanged in the
  // plain-text part.
  ASSERT_EQ(SignIn("people", "dave", kPassword, "browser-2 <script>").status, 200);
  auto mail = peer_->Next();
  ASSERT_TRUE(mail);
  EXPECT_EQ(kf::smtp::Header(*mail, "Subject"), "Login from a new location");
  EXPECT_EQ(kf::smtp::Header(*mail, "To"), "dave@example.com");
  EXPECT_EQ(kf::smtp::Header(*mail, "From"), "\xc3\x89quipe Kelp <team@app.test>");
  std::string html = kf::smtp::Part(*mail, "text/html");
  EXPECT_NE(html.find("127.0.0.1 browser-2 &lt;script&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("Kelp"), std::string::npos);
  EXPECT_NE(kf::smtp::Part(*mail, "text/plain").find("127.0.0.1 browser-2 <script>"), std::string::npos);
  EXPECT_EQ(origins(), "2");

  // Five more agents (3 to 7) would make seven origins; the count must stay at five.
  for (int i = 3; i <= 7; ++i) ASSERT_EQ(SignIn("people", "dave", kPassword, "browser-" + std::to_string(i)).status, 200);
  EXPECT_EQ(origins(), "5") << "at most five origins are kept";
}

TEST_F(AuthFlows, OneTimeCode) {
  // bob is unverified: signing in with a mailed code proves the address.
  auto [otpId, code] = RequestCode("people", "bob@example.com");
  ASSERT_EQ(code.size(), 6u);
  ASSERT_FALSE(otpId.empty());
  // The code row learns where it went once the send has returned.
  std::vector<std::string> sentTo;
  // Polls up to 200 times at 10 ms, about 2 seconds, while sentTo is still the empty string.
  for (int i = 0; i < 200; ++i) {
    sentTo = server_->Column("SELECT sentTo FROM _otps WHERE id = ?1", {otpId});
    if (sentTo != std::vector<std::string>{""}) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sentTo, std::vector<std::string>{"bob@example.com"});
  // "000000x" is not a valid code and must be refused.
  auto bad = server_->Post("people", "auth-with-otp", Body({{"otpId", otpId}, {"password", "000000x"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Message(), "Invalid or expired OTP.");
  auto ok = server_->Post("people", "auth-with-otp", Body({{"otpId", otpId}, {"password", code}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.At("record.verified"), "true");
  // The used code row is deleted, so the repeat below fails.
  EXPECT_EQ(server_->Column("SELECT count(*) FROM _otps WHERE id = ?1", {otpId}).at(0), "0") << "a code is used once";
  auto again = server_->Post("people", "auth-with-otp", Body({{"otpId", otpId}, {"password", code}}));
  EXPECT_EQ(again.status, 400);

  // An unknown address answers like a known one, with an id that never works.
  auto unknown = server_->Post("people", "request-otp", Body({{"email", "ghost@example.com"}}));
  EXPECT_EQ(unknown.status, 200);
  // The fake id for an unknown address still has 15 characters.
  EXPECT_EQ(unknown.At("otpId").size(), 15u);
  EXPECT_EQ(server_->Post("people", "auth-with-otp", Body({{"otpId", unknown.At("otpId")}, {"password", "123456"}}))
                .Message(),
            "Invalid or expired OTP.");
  // A code of one collection does not sign in to another.
  auto [otherId, otherCode] = RequestCode("people", "alice@example.com");
  // A code requested in people is sent to members.
  auto cross = server_->Post("members", "auth-with-otp", Body({{"otpId", otherId}, {"password", otherCode}}));
  EXPECT_EQ(cross.status, 400);
  EXPECT_EQ(server_->Post("people", "request-otp", Body({{"email", "not-an-address"}})).status, 400);
}

TEST_F(AuthFlows, OneTimeCodeBruteForceIsLimited) {
  auto [otpId, code] = RequestCode("people", "frank@example.com");
  ASSERT_FALSE(code.empty());
  // Five wrong tries, after which even the correct code gets 429.
  for (int i = 0; i < 5; ++i) {
    auto r = server_->Post("people", "auth-with-otp", Body({{"otpId", otpId}, {"password", "999999999"}}));
    EXPECT_EQ(r.status, 400) << i;
  }
  auto blocked = server_->Post("people", "auth-with-otp", Body({{"otpId", otpId}, {"password", code}}));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.Message(), "Too many attempts, please try again later with a new OTP.");
}

TEST_F(AuthFlows, MultiFactor) {
  auto first = SignIn("mfa", "mallory@example.com");
  // With MFA on, the first factor answers 401 with an mfaId and no token.
  ASSERT_EQ(first.status, 401) << first.body;
  const std::string mfaId = first.At("mfaId");
  ASSERT_FALSE(mfaId.empty());
  EXPECT_EQ(first.At("token"), "");

  // Repeating the password step against the same MFA session is refused.
  auto same = server_->Post("mfa", "auth-with-password",
                            Body({{"identity", "mallory@example.com"}, {"password", kPassword}, {"mfaId", mfaId}}));
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(same.Message(), "A different authentication method is required.");

  auto [otpId, code] = RequestCode("mfa", "mallory@example.com");
  // The MFA session goes in the query string; an unknown id is rejected.
  auto forged = server_->Call("POST", "/api/collections/mfa/auth-with-otp?mfaId=nope",
                              json::serialize(Body({{"otpId", otpId}, {"password", code}})));
  EXPECT_EQ(forged.Message(), "Invalid or expired MFA session.");
  // The final step uses a freshly requested code.
  auto [otpId2, code2] = RequestCode("mfa", "mallory@example.com");
  auto done = server_->Call("POST", "/api/collections/mfa/auth-with-otp?mfaId=" + mfaId,
                            json::serialize(Body({{"otpId", otpId2}, {"password", code2}})));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(Token(done).empty());
  // The MFA row is deleted once the second factor succeeds.
  EXPECT_EQ(server_->Column("SELECT count(*) FROM _mfas WHERE id = ?1", {mfaId}).at(0), "0");
}

TEST_F(AuthFlows, RefreshAndImpersonate) {
  auto signIn = SignIn("people", "alice@example.com");
  ASSERT_EQ(signIn.status, 200);
  std::this_thread::sleep_for(1100ms);  // a new token differs by its expiry second
  auto refreshed = server_->Post("people", "auth-refresh", {}, Token(signIn));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_NE(Token(refreshed), Token(signIn));
  EXPECT_EQ(refreshed.At("record.id"), server_->Id("alice"));
  EXPECT_EQ(server_->Post("people", "auth-refresh", {}).status, 401);
  // A people token sent to the members route gets 403, not 401.
  auto other = server_->Post("members", "auth-refresh", {}, Token(signIn));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.Message(), "The request requires auth record from people collection.");

  const std::string path = "impersonate/" + server_->Id("alice");
  // Only a superuser token may impersonate; 100 is the requested duration.
  auto imp = server_->Post("people", path, Body({{"duration", 100}}), superuser_);
  ASSERT_EQ(imp.status, 200) << imp.body;
  // Refreshing the impersonation token must return that same token.
  EXPECT_EQ(server_->Post("people", "auth-refresh", {}, Token(imp)).At("token"), Token(imp));
  EXPECT_EQ(server_->Post("people", path, {}, Token(signIn)).Message(), "You are not allowed to perform this request.");
  EXPECT_EQ(server_->Post("people", "impersonate/missing", {}, superuser_).status, 404);
  // A negative duration fails validation.
  EXPECT_EQ(server_->Post("people", path, Body({{"duration", -1}}), superuser_).status, 400);
}

TEST_F(AuthFlows, Verification) {
  auto r = server_->Post("people", "request-verification", Body({{"email", "erin@example.com"}}));
  EXPECT_EQ(r.status, 204);
  auto mail = peer_->Next();
  ASSERT_TRUE(mail);
  EXPECT_EQ(kf::smtp::Header(*mail, "Subject"), "Verify your Kelp email");
  std::string text = kf::smtp::Part(*mail, "text/plain");
  // The token is taken from the link under appURL in the plain-text part.
  std::string token = Find(text, R"(http://app\.test/_/#/auth/confirm-verification/([A-Za-z0-9_\-\.]+))");
  ASSERT_FALSE(token.empty()) << text;

  // Unknown addresses and repeats answer alike and send nothing.
  EXPECT_EQ(server_->Post("people", "request-verification", Body({{"email", "ghost@example.com"}})).status, 204);
  EXPECT_EQ(server_->Post("people", "request-verification", Body({{"email", "erin@example.com"}})).status, 204);

  std::string tampered = token;
  // Swaps the last character for 'B' if it is 'A', else for 'A', so the token always changes.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string collection, token, code;
  } cases[] = {
      {"forged signature", "people", tampered, "validation_invalid_token"},
      {"auth token", "people", MintAuthToken(server_->Data(), "people", server_->Id("erin")),
       "validation_invalid_token_claims"},
      {"other collection", "members", token, "validation_token_collection_mismatch"},
      {"garbage", "people", "abc.def.ghi", "validation_invalid_token_claims"},
  };
  // Each failure is reported as a validation code under data.token.code.
  for (const auto& c : cases) {
    auto bad = server_->Post(c.collection, "confirm-verification", Body({{"token", c.token}}));
    EXPECT_EQ(bad.status, 400) << c.name << ": " << bad.body;
    EXPECT_EQ(bad.At("data.token.code"), c.code) << c.name << ": " << bad.body;
  }
  auto ok = server_->Post("people", "confirm-verification", Body({{"token", token}}));
  EXPECT_EQ(ok.status, 204) << ok.body;
  // SQLite stores the flag as 1.
  EXPECT_EQ(server_->Column("SELECT verified FROM people WHERE id = ?1", {server_->Id("erin")}).at(0), "1");
  EXPECT_EQ(peer_->Unseen(), 0u);
  EXPECT_EQ(server_->Post("_superusers", "request-verification", Body({{"email", "su@example.com"}})).Message(),
            "All superusers are verified by default.");
}

TEST_F(AuthFlows, PasswordReset) {
  auto r = server_->Post("people", "request-password-reset", Body({{"email", "carol@example.com"}}));
  EXPECT_EQ(r.status, 204);
  auto mail = peer_->Next();
  ASSERT_TRUE(mail);
  EXPECT_EQ(kf::smtp::Header(*mail, "Subject"), "Reset your Kelp password");
  std::string token = Find(kf::smtp::Part(*mail, "text/html"), R"(confirm-password-reset/([A-Za-z0-9_\-\.]+))");
  ASSERT_FALSE(token.empty());
  // A second request within two minutes sends nothing; unknown addresses answer alike.
  EXPECT_EQ(server_->Post("people", "request-password-reset", Body({{"email", "carol@example.com"}})).status, 204);
  EXPECT_EQ(server_->Post("people", "request-password-reset", Body({{"email", "nobody@example.com"}})).status, 204);

  // A session opened before the reset must stop working after it.
  auto oldSession = SignIn("people", "carol@example.com");
  auto mismatch = server_->Post("people", "confirm-password-reset",
                                Body({{"token", token}, {"password", "new-pass-1"}, {"passwordConfirm", "other"}}));
  EXPECT_EQ(mismatch.At("data.passwordConfirm.code"), "validation_values_mismatch");
  auto ok = server_->Post("people", "confirm-password-reset",
                          Body({{"token", token}, {"password", "new-pass-1"}, {"passwordConfirm", "new-pass-1"}}));
  EXPECT_EQ(ok.status, 204) << ok.body;
  // The old password fails and the new one works.
  EXPECT_EQ(SignIn("people", "carol@example.com").status, 400);
  EXPECT_EQ(SignIn("people", "carol@example.com", "new-pass-1").status, 200);
  // The used link and the sessions from before the change stop working.
  auto reused = server_->Post("people", "confirm-password-reset",
                              Body({{"token", token}, {"password", "new-pass-2"}, {"passwordConfirm", "new-pass-2"}}));
  EXPECT_EQ(reused.At("data.token.code"), "validation_invalid_token");
  EXPECT_EQ(server_->Post("people", "auth-refresh", {}, Token(oldSession)).status, 401);
  EXPECT_EQ(peer_->Unseen(), 0u);
}

TEST_F(AuthFlows, EmailChange) {
  auto session = SignIn("people", "alice@example.com");
  ASSERT_EQ(session.status, 200);
  // bob's address is taken, so this is rejected under newEmail.
  auto taken = server_->Post("people", "request-email-change", Body({{"newEmail", "bob@example.com"}}), Token(session));
  EXPECT_EQ(taken.At("data.newEmail.code"), "validation_invalid_new_email");
  EXPECT_EQ(server_->Post("people", "request-email-change", Body({{"newEmail", "a@x.test"}})).status, 401);

  auto r = server_->Post("people", "request-email-change", Body({{"newEmail", "alice.new@example.com"}}), Token(session));
  ASSERT_EQ(r.status, 204) << r.body;
  auto mail = peer_->Next();
  ASSERT_TRUE(mail);
  EXPECT_EQ(kf::smtp::Header(*mail, "To"), "alice.new@example.com");
  // The mail goes only to the new address.
  EXPECT_EQ(mail->at("rcptTos").as_array().size(), 1u);
  std::string token = Find(kf::smtp::Part(*mail, "text/plain"), R"(confirm-email-change/([A-Za-z0-9_\-\.]+))");
  ASSERT_FALSE(token.empty());

  auto wrong = server_->Post("people", "confirm-email-change", Body({{"token", token}, {"password", "nope"}}));
  EXPECT_EQ(wrong.At("data.password.code"), "validation_invalid_password");
  auto ok = server_->Post("people", "confirm-email-change", Body({{"token", token}, {"password", kPassword}}));
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(SignIn("people", "alice.new@example.com").status, 200);
  // Changing the email ends the session opened before the change.
  EXPECT_EQ(server_->Post("people", "auth-refresh", {}, Token(session)).status, 401);
}

TEST_F(AuthFlows, HeaderInjectionIsRemoved) {
  auto r = server_->Post("people", "request-otp", Body({{"email", "eve@example.com"}}));
  ASSERT_EQ(r.status, 200);
  auto mail = peer_->Next();
  ASSERT_TRUE(mail);
  // The CR LF is gone, so the would-be header stays in the subject as text.
  EXPECT_EQ(kf::smtp::Header(*mail, "Subject"), "OTP for Kelp EveBcc: injected@evil.test");
  EXPECT_EQ(kf::smtp::Header(*mail, "Bcc"), "");
  // The only SMTP recipient is eve herself.
  EXPECT_EQ(json::serialize(mail->at("rcptTos")), R"(["eve@example.com"])");
  // The peer found no defects in the message.
  EXPECT_TRUE(mail->at("defects").as_array().empty());
  EXPECT_EQ(mail->at("ehlo").as_string(), "kelp.test");
}

// STARTTLS with AUTH LOGIN: the mail arrives over TLS from the signed-in
// sender; a server that refuses the login leaves the answer unchanged.
TEST(AuthFlowsTls, OneTimeCodeOverStartTlsWithAuth) {
  if (!kf::smtp::PeerAvailable()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  TempFolder folder;
  auto cert = kf::smtp::MakeCertificate(folder.path);
  ASSERT_TRUE(cert);
  // The peer takes STARTTLS with the generated certificate and accepts the same credentials the
  // server is given below.
  kf::smtp::Peer peer(folder.path / "smtp", {.starttls = *cert, .auth = "kelp:mail-pass"});
  ASSERT_TRUE(peer.Ready());
  ServerSetup setup;
  setup.smtpHost = "localhost";
  setup.smtpPort = peer.Port();
  setup.username = "kelp";
  setup.password = "mail-pass";
  setup.authMethod = "LOGIN";
  // SSL_CERT_FILE makes the child trust the generated certificate.
  setup.env = {{"SSL_CERT_FILE", cert->cert.string()}};
  Server server(folder.path, setup);
  ASSERT_TRUE(server.Ready());
  auto r = server.Post("people", "request-otp", Body({{"email", "alice@example.com"}}));
  ASSERT_EQ(r.status, 200);
  auto mail = peer.Next();
  // On failure the stored logs are printed to show why the send failed.
  ASSERT_TRUE(mail) << server.Logs();
  EXPECT_TRUE(mail->at("tls").as_bool());
  EXPECT_EQ(mail->at("login").as_string(), "kelp");
  std::string code = Find(kf::smtp::Part(*mail, "text/html"), "<strong>([0-9]+)</strong>");
  auto ok = server.Post("people", "auth-with-otp", Body({{"otpId", r.At("otpId")}, {"password", code}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// Mail that cannot go out: the answers stay what they would be, nothing
// hangs, the failure is logged and a code that was never mailed is gone.
TEST(AuthFlowsSmtpDown, AnswersStayTheSame) {
  if (!kf::smtp::PeerAvailable()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  TempFolder folder;
  kf::smtp::Peer refusing(folder.path / "smtp", {.auth = "u:p", .refuseAuth = true});
  ASSERT_TRUE(refusing.Ready());
  // Each mode uses a fresh folder and server: mode 0 points SMTP at a picked port with no
  // listener, mode 1 at the peer that refuses AUTH.
  for (int mode = 0; mode < 2; ++mode) {
    TempFolder root;
    ServerSetup setup;
    setup.smtpPort = mode == 0 ? kf::smtp::PickPort() : refusing.Port();  // down, then refusing AUTH
    setup.username = "u";
    setup.password = "p";
    Server server(root.path, setup);
    ASSERT_TRUE(server.Ready());
    auto otp = server.Post("people", "request-otp", Body({{"email", "alice@example.com"}}));
    EXPECT_EQ(otp.status, 200) << mode;
    // The password reset must still answer 204 even though the mail fails.
    EXPECT_EQ(server.Post("people", "request-password-reset", Body({{"email", "alice@example.com"}})).status, 204);
    auto session = server.Post("people", "auth-with-password",
                               Body({{"identity", "alice@example.com"}, {"password", kPassword}}));
    ASSERT_EQ(session.status, 200);
    auto change = server.Post("people", "request-email-change", Body({{"newEmail", "z@example.com"}}), Token(session));
    // Unlike the OTP and reset requests, the email-change request reports the failed send as a
    // 400.
    EXPECT_EQ(change.status, 400) << mode;
    EXPECT_EQ(change.Message(), "Failed to request email change.");
    // The background send fails and takes its code row with it.
    bool gone = false;
    // Polls up to 200 times at 50 ms, about 10 seconds, for the OTP row to disappear.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = server.Column("SELECT count(*) FROM _otps WHERE id = ?1", {otp.At("otpId")}).at(0) == "0";
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << mode;
  }
  // The refusing peer never accepted a message.
  EXPECT_EQ(refusing.Count(), 0u);
}

// smtp.enabled off: the sendmail program on the PATH gets the message.
TEST(AuthFlowsSendmail, PasswordResetThroughSendmail) {
  // The test is skipped when a system sendmail exists, since the server might call it instead of
  // the fake one.
  if (access("/usr/sbin/sendmail", X_OK) == 0 || access("/usr/bin/sendmail", X_OK) == 0) {
    GTEST_SKIP() << "a system sendmail would be used";
  }
  TempFolder folder;
  auto bin = folder.path / "bin";
  std::filesystem::create_directories(bin);
  auto captured = folder.path / "captured.eml";
  // The fake sendmail writes its arguments to one file and its input to a temporary file, then
  // moves that into place, so the polling below never reads half a message.
  std::ofstream(bin / "sendmail") << "#!/bin/sh\necho \"$@\" > '" << (folder.path / "args").string()
                                  << "'\n/bin/cat > '" << captured.string() << ".tmp' && /bin/mv '"
                                  << captured.string() << ".tmp' '" << captured.string() << "'\n";
  // Makes the script executable for its owner.
  std::filesystem::permissions(bin / "sendmail", std::filesystem::perms::owner_all);
  ServerSetup setup;
  setup.smtpEnabled = false;
  // The fake's folder comes first in PATH.
  setup.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
  Server server(folder.path, setup);
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(server.Post("people", "request-password-reset", Body({{"email", "alice@example.com"}})).status, 204);
  // Waits up to about 10 seconds for the captured message.
  for (int i = 0; i < 200 && !std::filesystem::exists(captured); ++i) std::this_thread::sleep_for(50ms);
  std::string msg = Slurp(captured);
  // The server must call sendmail with "-i -t".
  EXPECT_EQ(Slurp(folder.path / "args"), "-i -t\n");
  EXPECT_NE(msg.find("Subject: Reset your Kelp password\r\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("To: alice@example.com\r\n"), std::string::npos);
  // The non-ASCII sender name must appear as an RFC 2047 Q-encoded word.
  EXPECT_NE(msg.find("From: =?UTF-8?q?=C3=89quipe_Kelp?= <team@app.test>\r\n"), std::string::npos);
  std::string token = Find(msg, R"(confirm-password-reset/([A-Za-z0-9_\-\.]+))");
  ASSERT_FALSE(token.empty());
  auto ok = server.Post("people", "confirm-password-reset",
                        Body({{"token", token}, {"password", "via-sendmail"}, {"passwordConfirm", "via-sendmail"}}));
  EXPECT_EQ(ok.status, 204) << ok.body;
}

}  // namespace
