// The TLS server against an OpenSSL client on a loopback port: certificates
// chosen by server name, ALPN, the minimum version, the answers to plain
// HTTP and to clients that give up, and the close_notify of a shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "tw/tools/autocert/keys.h"
#include "tw/tools/http/server.h"

using namespace tw;
using namespace tw::http;
using namespace std::chrono_literals;

namespace {

// Builds a certificate for the given hosts from a freshly generated EC key, self-signed and valid
// for 24 hours, and passes `acme` through to Certificate::FromPEM. A load failure is reported
// through EXPECT_TRUE with the error's message.
std::shared_ptr<const Certificate> SelfSigned(const std::vector<std::string>& hosts, bool acme = false) {
  auto key = autocert::EcKey::Generate();
  auto pem = autocert::MakeSelfSigned(*key, hosts, std::chrono::hours(24));
  auto c = Certificate::FromPEM(*pem, key->PEM(), acme);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// Certificates by host; answers from another thread after a short delay,
// as a certificate being obtained would.
class Source : public CertificateSource {
 public:
  // Keyed by the server name as ParseClientHello gives it (lower case, no trailing dot), and
  // looked up exactly. It is read from the detached threads without the lock, so tests fill it
  // before the server is built.
  std::map<std::string, std::shared_ptr<const Certificate>> certs;
  // When set, this is the answer to every hello that offers the ACME TLS protocol, ahead of any
  // entry in `certs`; when null, such hellos fall through to the lookup by name.
  std::shared_ptr<const Certificate> challenge;
  std::mutex mu;
  // Every hello received, in arrival order; guarded by `mu` because the server may ask from more
  // than one thread.
  std::vector<ClientHello> seen;

  // Records the hello, then answers later from a detached thread, so the server must accept a
  // certificate that arrives after GetCertificate has returned. The hello is captured by copy
  // because the reference need not outlive this call.
  void GetCertificate(const ClientHello& hello, std::function<void(CertificateResult)> done) override {
    {
      std::lock_guard lk(mu);
      seen.push_back(hello);
    }
    std::thread([this, hello, done = std::move(done)] {
      std::this_thread::sleep_for(5ms);
      // The ACME check comes first, so a validation hello for a name in `certs` still gets the
      // challenge certificate.
      if (hello.Offers(kAcmeTlsProtocol) && challenge) return done(challenge);
      auto it = certs.find(hello.serverName);
      // An unknown name, including the empty one of a hello without SNI, is answered with an
      // error, and the tests expect the handshake to be refused.
      if (it == certs.end()) return done(Fail("no certificate for " + hello.serverName));
      done(it->second);
    }).detach();
  }
};

// Runs a real Server with TLS and two threads on an ephemeral loopback port, serving from a
// background thread until Stop or destruction.
struct TlsServer {
  explicit TlsServer(std::shared_ptr<Source> src) : source(std::move(src)) {
    ServerConfig cfg;
    cfg.threads = 2;
    cfg.tls = std::make_shared<TlsConfig>();
    cfg.tls->certificates = source;
    server = std::make_unique<Server>(std::move(cfg));
    // The body tells whether the request came with TLS set, plus its method and path, so each test
    // can see both the transport and which request was served.
    server->SetHandler([](Request& req, ResponseWriter& w) {
      (void)w.Write(std::string(req.tls ? "tls " : "plain ") + req.method + " " + req.path);
    });
    auto l = Listener::Listen("127.0.0.1:0");
    port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
    // Serve blocks until Shutdown. The lambda is mutable so the captured Listener can be moved out
    // into Serve.
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  }
  ~TlsServer() { Stop(); }
  // Safe to call twice: after the first join the thread is no longer joinable, so the destructor
  // does nothing once a test has called Stop itself.
  void Stop() {
    if (!thread.joinable()) return;
    server->Shutdown(1s);
    thread.join();
  }
  std::shared_ptr<Source> source;
  std::unique_ptr<Server> server;
  std::thread thread;
  int port = 0;
};

// A blocking TCP socket to loopback with a 5-second receive timeout, so a server that never
// answers makes a read fail instead of hanging the test.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until EOF, an error or the receive timeout, whichever comes first.
std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// A blocking TLS client.
struct Client {
  // Each Client has its own context, so the version cap and security level set in Handshake affect
  // no other client.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  ~Client() {
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  // Handshakes with `sni` offering `alpn` (wire form); true on success.
  bool Handshake(int port, const std::string& sni, std::string_view alpn = std::string_view("\x08http/1.1", 9),
                 int maxVersion = 0) {
    // A maxVersion of 0 means no cap. Below TLS 1.2 the security level is lowered so the client
    // itself is still willing to offer the old version, and any refusal then comes from the
    // server.
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx, maxVersion);
    if (maxVersion && maxVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    fd = Connect(port);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    // The OpenSSL error queue is cleared on both outcomes so a refused handshake leaves nothing
    // behind for later checks on the same thread.
    bool ok = SSL_connect(ssl) == 1;
    ERR_clear_error();
    return ok;
  }
  // The ALPN protocol the server selected, or an empty string when none was.
  std::string Protocol() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // The common name from the server certificate's subject, or empty when there is no certificate.
  // The get1 call takes a reference, hence X509_free.
  std::string PeerName() const {
    X509* x = SSL_get1_peer_certificate(ssl);
    if (!x) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    X509_free(x);
    return buf;
  }
  // Sends one request and reads one response with a Content-Length body.
  std::string Get(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    SSL_write(ssl, req.data(), int(req.size()));
    std::string resp;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      resp.append(buf, size_t(n));
      auto end = resp.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = resp.find("Content-Length: ");
      size_t len = std::stoul(resp.substr(cl + 16));
      if (resp.size() >= end + 4 + len) return resp.substr(end + 4, len);
    }
    return "";
  }
};

}  // namespace

TEST(ClientHello, Parses) {
  // A real hello, as OpenSSL's client writes it.
  ::signal(SIGPIPE, SIG_IGN);  // the client's alert goes to a closed socket
  // Makes a real client hello: SSL_connect runs on one end of a socketpair while one read of up to
  // kMaxHelloRecord bytes takes what it wrote from the other end.
  auto capture = [](const std::string& sni, std::string_view alpn) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sv[0]);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
    if (!alpn.empty()) SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    std::thread t([&] { SSL_connect(ssl); });
    std::string bytes(kMaxHelloRecord, '\0');
    ssize_t n = read(sv[1], bytes.data(), bytes.size());
    bytes.resize(size_t(std::max<ssize_t>(n, 0)));
    // Shutting the peer end down gives the client EOF while it waits for a ServerHello, so
    // SSL_connect returns and the join below can finish.
    shutdown(sv[1], SHUT_RDWR);
    t.join();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(sv[0]);
    close(sv[1]);
    ERR_clear_error();
    return bytes;
  };

  // The SNI carries upper case and a trailing dot, which the parser must fold away. The ALPN list
  // is 20 bytes: each name follows its length byte, 1 + 10 for the first and 1 + 8 for the second.
  std::string hello = capture("Example.COM.", std::string_view("\x0a" "acme-tls/1" "\x08" "http/1.1", 20));
  ClientHello h;
  ASSERT_EQ(ParseClientHello(hello, h), HelloParse::Ok);
  EXPECT_EQ(h.serverName, "example.com");
  EXPECT_EQ(h.protocols, (std::vector<std::string>{"acme-tls/1", "http/1.1"}));
  EXPECT_TRUE(h.Offers(kAcmeTlsProtocol));

  // `h` still holds the first parse here, so the empty results show that a parse replaces earlier
  // fields rather than keeping them.
  ASSERT_EQ(ParseClientHello(capture("", ""), h), HelloParse::Ok);
  EXPECT_EQ(h.serverName, "");
  EXPECT_TRUE(h.protocols.empty());

  // A prefix of a valid hello must ask for more bytes (Incomplete), while bytes that cannot begin
  // a client hello record are refused as NotTls.
  struct Case {
    std::string bytes;
    HelloParse want;
  } cases[] = {
      {"", HelloParse::Incomplete},
      {hello.substr(0, 3), HelloParse::Incomplete},
      {hello.substr(0, hello.size() - 1), HelloParse::Incomplete},
      {"GET / HTTP/1.1\r\n\r\n", HelloParse::NotTls},
      {std::string("\x16\x03\x01\x00\x00", 5), HelloParse::NotTls},      // an empty record
      {std::string("\x16\x03\x01\xff\xff", 5), HelloParse::NotTls},      // longer than any record
      {std::string("\x16\x03\x01\x00\x02\x02\x00", 7), HelloParse::NotTls},  // a ServerHello
      {std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9), HelloParse::Ok},  // cut short: no fields
  };
  // `h` is reused and only the return value is checked; a failure prints the length of the input.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseClientHello(c.bytes, h), c.want) << c.bytes.size();
  }
}

TEST(TlsServer, ServesHttpOverTlsByServerName) {
  auto src = std::make_shared<Source>();
  src->certs["a.test"] = SelfSigned({"a.test"});
  src->certs["b.test"] = SelfSigned({"b.test"});
  TlsServer s(src);

  // A separate connection per host: the certificate's common name must match the SNI, and two
  // requests on one connection show it is kept alive.
  for (std::string host : {"a.test", "b.test"}) {
    Client c;
    ASSERT_TRUE(c.Handshake(s.port, host)) << host;
    EXPECT_EQ(c.PeerName(), host);
    EXPECT_EQ(c.Protocol(), "http/1.1");
    EXPECT_EQ(c.Get("/one"), "tls GET /one");
    EXPECT_EQ(c.Get("/two"), "tls GET /two");  // keep-alive
    EXPECT_GE(SSL_version(c.ssl), TLS1_2_VERSION);
  }

  // Each of these handshakes must fail: no certificate for the name, no name at all, or a client
  // capped at TLS 1.1.
  struct Refused {
    const char* what;
    std::string sni;
    int maxVersion;
  } refused[] = {
      {"a host without a certificate", "unknown.test", 0},
      {"no server name", "", 0},
      {"TLS 1.1", "a.test", TLS1_1_VERSION},
  };
  for (const auto& r : refused) {
    Client c;
    EXPECT_FALSE(c.Handshake(s.port, r.sni, std::string_view("\x08http/1.1", 9), r.maxVersion)) << r.what;
  }
  // Still serving.
  Client c;
  // A fresh handshake after the refusals shows that refused connections left the server working.
  ASSERT_TRUE(c.Handshake(s.port, "a.test"));
  EXPECT_EQ(c.Get("/again"), "tls GET /again");
}

TEST(TlsServer, ValidationHandshakeUsesAcmeProtocolOnly) {
  auto src = std::make_shared<Source>();
  src->certs["a.test"] = SelfSigned({"a.test"});
  src->challenge = SelfSigned({"a.test"}, true);
  TlsServer s(src);

  Client c;
  // The client offers only the ACME protocol: one length byte plus ten characters, 11 bytes.
  ASSERT_TRUE(c.Handshake(s.port, "a.test", std::string_view("\x0a" "acme-tls/1", 11)));
  EXPECT_EQ(c.Protocol(), "acme-tls/1");
  // The validation connection carries no HTTP: the server closes it.
  char buf[16];
  // A result of 0 or less means the server closed the connection without waiting for a request.
  EXPECT_LE(SSL_read(c.ssl, buf, sizeof buf), 0);
  ERR_clear_error();
}

TEST(TlsServer, PlainHttpAndAbandonedHandshakes) {
  auto src = std::make_shared<Source>();
  src->certs["a.test"] = SelfSigned({"a.test"});
  TlsServer s(src);

  int fd = Connect(s.port);
  std::string req = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
  // Reading to EOF works because the server sends this fixed HTTP/1.0 answer and then closes.
  EXPECT_EQ(ReadAllFd(fd), "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  close(fd);

  // A hello cut off in the middle, then gone; and a connection that says nothing.
  fd = Connect(s.port);
  ASSERT_EQ(write(fd, "\x16\x03\x01\x02\x00\x01", 6), 6);
  close(fd);
  // This connection stays open and silent through the next handshake, so a stalled client must not
  // hold up others.
  int silent = Connect(s.port);

  Client c;
  ASSERT_TRUE(c.Handshake(s.port, "a.test"));
  EXPECT_EQ(c.Get("/ok"), "tls GET /ok");
  close(silent);
}

TEST(TlsServer, ShutdownSendsCloseNotify) {
  auto src = std::make_shared<Source>();
  src->certs["a.test"] = SelfSigned({"a.test"});
  TlsServer s(src);
  Client c;
  ASSERT_TRUE(c.Handshake(s.port, "a.test"));
  EXPECT_EQ(c.Get("/x"), "tls GET /x");
  s.Stop();
  char buf[16];
  int n = SSL_read(c.ssl, buf, sizeof buf);
  // SSL_ERROR_ZERO_RETURN means the server sent a close_notify alert before closing; a bare TCP
  // close would show up as a different error.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(SSL_get_error(c.ssl, n), SSL_ERROR_ZERO_RETURN);  // an orderly close, not a cut
  ERR_clear_error();
}
