// The SMTP transport against a real SMTP server (aiosmtpd): plain,
// STARTTLS and implicit TLS, both AUTH mechanisms, and the failures a
// caller must see as errors (no TLS for credentials to another host,
// refused AUTH, a server that is down or stalls).
#include "tw/tools/mailer/smtp.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "smtp/smtp_peer.h"
#include "tw/tools/security/base64.h"

namespace tw::mailer {
namespace {

namespace fs = std::filesystem;

// The fixture shares a temp folder and one certificate across the whole suite, using static
// pointers created in SetUpTestSuite and freed in TearDownTestSuite. cert_ stays null when the
// peer is unavailable, and SetUp then skips each test.
class SmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("tw-smtp-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    // An empty optional here means certificate creation failed; SetUp turns that into a failed
    // assertion rather than a skip.
    if (kf::smtp::PeerAvailable()) cert_ = new std::optional(kf::smtp::MakeCertificate(*dir_));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete cert_;
  }
  void SetUp() override {
    if (!kf::smtp::PeerAvailable()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    ASSERT_TRUE(cert_ && *cert_) << "openssl could not make a certificate";
    // SSL_CERT_FILE points TLS verification at the test certificate so the client trusts the local
    // peer. TearDown unsets it after each test.
    setenv("SSL_CERT_FILE", (*cert_)->cert.c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // n_ grows with each call, so every peer gets its own folder, such as "plain1".
  fs::path PeerDir(const std::string& name) { return *dir_ / (name + std::to_string(++n_)); }

  // The sample covers non-ASCII names and header values, a subject holding CRLF, a Bcc recipient,
  // one regular attachment and one inline attachment.
  static Message Sample() {
    Message m;
    m.from = {"Support Team", "support@example.com"};
    m.to = {{"J\xc3\xbcrgen", "j@example.com"}};
    m.cc = {{"", "c@example.com"}};
    m.bcc = {{"", "secret@example.com"}};
    m.subject = "Gr\xc3\xbc\xc3\x9f" "e\r\nBcc: injected@evil.test";
    m.html = "<p>Hello <b>World</b></p><a href=\"https://x.test/p\">open</a>";
    m.headers = {{"X-Campaign", "spring \xe2\x98\x80"}};
    m.attachments = {{"report.pdf", "%PDF-1.4 body"}};
    m.inlineAttachments = {{"logo.png", std::string("\x89PNG\r\n\x1a\n\x00\x01", 10)}};
    return m;
  }

  static fs::path* dir_;
  static std::optional<kf::smtp::Certificate>* cert_;
  int n_ = 0;
};
fs::path* SmtpTest::dir_ = nullptr;
std::optional<kf::smtp::Certificate>* SmtpTest::cert_ = nullptr;

TEST_F(SmtpTest, PlainMessageIsWellFormed) {
  kf::smtp::Peer peer(PeerDir("plain"));
  ASSERT_TRUE(peer.Ready());
  // The CR and LF inside localName must be removed before it is sent in EHLO.
  SmtpClient client({.host = "127.0.0.1", .port = peer.Port(), .localName = "mail.kelp\r\n.test"});
  Message m = Sample();
  ASSERT_TRUE(client.Send(m));
  auto msg = peer.Next();
  ASSERT_TRUE(msg);
  const auto& o = *msg;
  EXPECT_TRUE(o.at("defects").as_array().empty()) << boost::json::serialize(o.at("defects"));
  EXPECT_EQ(o.at("ehlo").as_string(), "mail.kelp.test");
  EXPECT_FALSE(o.at("tls").as_bool());
  EXPECT_EQ(o.at("mailFrom").as_string(), "support@example.com");
  // Envelope recipients are To, then Cc, then Bcc. The Bcc address appears only in the envelope,
  // and its header is empty.
  EXPECT_EQ(boost::json::serialize(o.at("rcptTos")),
            R"(["j@example.com","c@example.com","secret@example.com"])");
  using kf::smtp::Header;
  // The peer reports decoded headers, so the Q-encoded subject comes back as UTF-8 with the CRLF
  // gone.
  EXPECT_EQ(Header(o, "Subject"), "Gr\xc3\xbc\xc3\x9f" "eBcc: injected@evil.test");
  EXPECT_EQ(Header(o, "From"), "Support Team <support@example.com>");
  EXPECT_EQ(Header(o, "To"), "J\xc3\xbcrgen <j@example.com>");
  EXPECT_EQ(Header(o, "Cc"), "c@example.com");
  EXPECT_EQ(Header(o, "Bcc"), "");
  EXPECT_EQ(Header(o, "X-Campaign"), "spring \xe2\x98\x80");
  EXPECT_TRUE(Header(o, "Message-ID").ends_with("@example.com>"));
  EXPECT_FALSE(Header(o, "Date").empty());
  EXPECT_EQ(Header(o, "MIME-Version"), "1.0");

  std::vector<std::string> types;
  for (const auto& p : o.at("parts").as_array()) types.emplace_back(p.at("type").as_string());
  // A mixed container wraps an alternative pair, the generated plain text followed by the HTML,
  // and then the attachments in order.
  EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "multipart/alternative", "text/plain", "text/html",
                                             "application/pdf", "image/png"}));
  const auto& parts = o.at("parts").as_array();
  EXPECT_EQ(parts[2].at("cte").as_string(), "quoted-printable");
  EXPECT_EQ(parts[2].at("charset").as_string(), "utf-8");
  // The plain part is the HTML run through the text conversion, with the link written as
  // [open](url).
  EXPECT_EQ(kf::smtp::Part(o, "text/plain"), "Hello World[open](https://x.test/p)");
  EXPECT_EQ(kf::smtp::Part(o, "text/html"), m.html);
  EXPECT_EQ(parts[4].at("disposition").as_string(), "attachment");
  EXPECT_EQ(parts[4].at("filename").as_string(), "report.pdf");
  EXPECT_EQ(security::Base64Decode(parts[4].at("base64").as_string()).value_or(""), "%PDF-1.4 body");
  EXPECT_EQ(parts[5].at("disposition").as_string(), "inline");
  EXPECT_EQ(parts[5].at("filename").as_string(), "logo.png");
  // An inline attachment gets a Content-ID made of its filename in angle brackets.
  EXPECT_EQ(parts[5].at("contentId").as_string(), "<logo.png>");
}

// The cases cover STARTTLS and implicit TLS, each authenticating as "mailer". An empty method
// leaves the choice of mechanism to the client.
TEST_F(SmtpTest, SecureConnectionsAndAuth) {
  struct Case {
    const char* name;
    bool starttls, implicitTls;
    const char* host;
    const char* method;
  } cases[] = {
      {"starttls-plain", true, false, "localhost", "PLAIN"},
      {"starttls-login", true, false, "localhost", ""},
      {"tls-login", false, true, "localhost", "LOGIN"},
      {"tls-plain-by-ip", false, true, "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    kf::smtp::PeerOptions opts;
    opts.auth = "mailer:s3cret";
    if (c.starttls) opts.starttls = **cert_;
    if (c.implicitTls) opts.tls = **cert_;
    kf::smtp::Peer peer(PeerDir(c.name), opts);
    ASSERT_TRUE(peer.Ready()) << c.name;
    SmtpClient client({.host = c.host,
                       .port = peer.Port(),
                       .username = "mailer",
                       .password = "s3cret",
                       .authMethod = std::string(c.method) == "LOGIN" ? "LOGIN" : c.method,
                       .tls = c.implicitTls});
    Message m = Sample();
    auto r = client.Send(m);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    auto msg = peer.Next();
    ASSERT_TRUE(msg) << c.name;
    // Every case must reach the peer over TLS and be logged in as "mailer".
    EXPECT_TRUE(msg->at("tls").as_bool()) << c.name;
    EXPECT_EQ(msg->at("login").as_string(), "mailer") << c.name;
  }
}

// A server on the loopback address accepts credentials over a plain connection, using either
// mechanism.
TEST_F(SmtpTest, LocalServerTakesCredentialsWithoutTls) {
  kf::smtp::Peer peer(PeerDir("local-auth"), {.auth = "u:p"});
  ASSERT_TRUE(peer.Ready());
  for (const char* method : {"PLAIN", "LOGIN"}) {
    SmtpClient client({.host = "127.0.0.1", .port = peer.Port(), .username = "u", .password = "p", .authMethod = method});
    Message m = Sample();
    auto r = client.Send(m);
    ASSERT_TRUE(r) << method << ": " << r.error().message();
    auto msg = peer.Next();
    ASSERT_TRUE(msg);
    EXPECT_FALSE(msg->at("tls").as_bool());
    EXPECT_EQ(msg->at("login").as_string(), "u");
  }
}

TEST_F(SmtpTest, Failures) {
  // A server that is not local and offers no TLS never sees credentials.
  kf::smtp::Peer remote(PeerDir("remote"), {.host = "127.0.0.2", .auth = "u:p"});
  ASSERT_TRUE(remote.Ready());
  kf::smtp::Peer refusing(PeerDir("refusing"), {.auth = "u:p", .refuseAuth = true});
  ASSERT_TRUE(refusing.Ready());
  // A peer that delays its DATA reply, paired with a 1500 ms client timeout, makes the stall fail
  // quickly. No peer is started on downPort, so connecting there fails.
  kf::smtp::Peer slow(PeerDir("slow"), {.delayData = 30});
  ASSERT_TRUE(slow.Ready());
  const int downPort = kf::smtp::PickPort();

  struct Case {
    const char* name;
    SmtpConfig config;
    const char* error;
  } cases[] = {
      {"no tls for remote credentials",
       {.host = "127.0.0.2", .port = remote.Port(), .username = "u", .password = "p"},
       "unencrypted connection"},
      {"auth refused", {.host = "127.0.0.1", .port = refusing.Port(), .username = "u", .password = "p"}, "smtp "},
      {"server down", {.host = "127.0.0.1", .port = downPort}, "smtp "},
      {"server stalls",
       {.host = "127.0.0.1", .port = slow.Port(), .timeout = std::chrono::milliseconds(1500)},
       "smtp "},
      {"tls to a plain server",
       {.host = "127.0.0.1", .port = refusing.Port(), .tls = true, .timeout = std::chrono::milliseconds(1500)},
       "smtp "},
  };
  for (const auto& c : cases) {
    SmtpClient client(c.config);
    Message m = Sample();
    auto r = client.Send(m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
  }
  // Neither the remote peer nor the refusing peer receives a message.
  EXPECT_EQ(remote.Count(), 0u);
  EXPECT_EQ(refusing.Count(), 0u);
}

TEST_F(SmtpTest, SendHookCanRewriteOrSuppress) {
  kf::smtp::Peer peer(PeerDir("hook"));
  ASSERT_TRUE(peer.Ready());
  SmtpClient client({.host = "127.0.0.1", .port = peer.Port()});
  // A handler that returns Ok() without calling e.Next() suppresses delivery and still reports
  // success. Changing the message and calling Next() sends the changed message.
  client.OnSend().BindFunc([](SendEvent& e) -> Result<> {
    if (e.message->subject == "drop") return Ok();
    e.message->subject = "rewritten";
    return e.Next();
  });
  Message drop = Sample();
  drop.subject = "drop";
  ASSERT_TRUE(client.Send(drop));
  Message keep = Sample();
  ASSERT_TRUE(client.Send(keep));
  auto msg = peer.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(kf::smtp::Header(*msg, "Subject"), "rewritten");
  // A count of one shows the dropped message never reached the peer.
  EXPECT_EQ(peer.Count(), 1u);
}

}  // namespace
}  // namespace tw::mailer
