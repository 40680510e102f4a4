// Key material, the cache folder and the manager's behaviour when the
// certificate authority cannot help (down, or answering nonsense): one
// order for many waiting handshakes, back-off, the host list, the cache.
// Issuance against a real authority is in the e2e tests (pebble).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "e2e/http_client.h"
#include "tw/tools/autocert/cache.h"
#include "tw/tools/autocert/keys.h"
#include "tw/tools/autocert/manager.h"
#include "tw/tools/http/server.h"
#include "tw/tools/security/base64.h"

using namespace tw;
using namespace tw::autocert;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kf-autocert-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

unsigned Mode(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string Sha256(std::string_view s) {
  unsigned char md[32];
  EVP_Digest(s.data(), s.size(), md, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// The hosts named by a certificate's or request's SAN extension.
std::vector<std::string> SanHosts(const STACK_OF(X509_EXTENSION) * exts, X509* x) {
  GENERAL_NAMES* names = x ? static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))
                           : static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// A fake certificate authority on a loopback port that counts the
// requests it gets and answers each with `answer`.
struct FakeAuthority {
  std::atomic<int> requests{0};
  std::string answer;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  int port = 0;
  explicit FakeAuthority(std::string a) : answer(std::move(a)) {
    http::ServerConfig cfg;
    cfg.threads = 1;
    server = std::make_unique<http::Server>(std::move(cfg));
    server->SetHandler([this](http::Request& req, http::ResponseWriter& w) {
      ++requests;
      std::this_thread::sleep_for(20ms);  // so that concurrent handshakes find the order running
      if (answer != "refuse") {
        (void)w.Write(answer);
        return;
      }
      // A directory whose account creation is refused with a problem document.
      std::string base = "http://127.0.0.1:" + std::to_string(port);
      if (req.path == "/dir") {
        (void)w.Write(R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base + R"(/account","newOrder":")" + base +
                      R"(/order"})");
      } else if (req.path == "/nonce") {
        w.Header().Set("Replay-Nonce", "n1");
      } else {
        w.Header().Set("Content-Type", "application/problem+json");
        w.WriteHeader(403);
        (void)w.Write(R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no accounts today"})");
      }
    });
    auto l = http::Listener::Listen("127.0.0.1:0");
    port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  }
  ~FakeAuthority() {
    server->Shutdown(1s);
    thread.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/dir"; }
};

struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](LogLevel, std::string_view msg, std::vector<std::pair<std::string, std::string>> attrs) {
      std::string line(msg);
      for (auto& [k, v] : attrs) line += " " + k + "=" + v;
      std::lock_guard lk(mu);
      lines.push_back(line);
    };
  }
  int Count(std::string_view part) {
    std::lock_guard lk(mu);
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string All() {
    std::lock_guard lk(mu);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
};

http::CertificateResult Get(Manager& m, const std::string& host, std::vector<std::string> protocols = {"http/1.1"}) {
  std::promise<http::CertificateResult> p;
  http::ClientHello h{host, std::move(protocols)};
  m.GetCertificate(h, [&](http::CertificateResult r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

}  // namespace

TEST(Keys, SignsJwsAndBuildsRequests) {
  auto key = EcKey::Generate();
  ASSERT_TRUE(key);
  // The JWS signature is r||s and verifies as ECDSA over SHA-256.
  auto sig = key->Sign("header.payload");
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key->Raw()));
  std::string_view data = "header.payload";
  EXPECT_EQ(EVP_DigestVerify(md, der, size_t(derLen), reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);

  // The JWK members are in the order the thumbprint needs; the thumbprint is their digest.
  std::string jwk = key->JWK();
  EXPECT_TRUE(jwk.starts_with(R"({"crv":"P-256","kty":"EC","x":")")) << jwk;
  EXPECT_EQ(key->Thumbprint(), security::Base64URLEncode(Sha256(jwk)));

  // The PEM form reads back as the same key; other keys and junk are refused.
  auto again = EcKey::FromPEM(key->PEM());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->JWK(), jwk);
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string rsaPem(p, size_t(n));
  BIO_free(bio);
  EVP_PKEY_free(rsa);
  EXPECT_FALSE(EcKey::FromPEM(rsaPem));
  EXPECT_FALSE(EcKey::FromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(EcKey::FromPEM(""));

  // The request names every host and is signed by the key.
  auto csr = MakeCSR(*key, {"a.test", "www.a.test"});
  ASSERT_TRUE(csr);
  const auto* in = reinterpret_cast<const unsigned char*>(csr->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &in, long(csr->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, static_cast<EVP_PKEY*>(key->Raw())), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  EXPECT_EQ(SanHosts(exts, nullptr), (std::vector<std::string>{"a.test", "www.a.test"}));
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(Keys, ValidationCertificateCarriesTheDigest) {
  auto key = EcKey::Generate();
  auto pem = MakeAlpnCertificate(*key, "a.test", "token.thumb");
  ASSERT_TRUE(pem);
  BIO* bio = BIO_new_mem_buf(pem->data(), int(pem->size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(SanHosts(nullptr, x), (std::vector<std::string>{"a.test"}));
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(x, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(x, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  // The value is a DER OCTET STRING of SHA-256 of the key authorisation.
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), size_t(ASN1_STRING_length(v)));
  EXPECT_EQ(value, std::string("\x04\x20", 2) + Sha256("token.thumb"));
  X509_free(x);

  auto c = http::Certificate::FromPEM(*pem, key->PEM(), true);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->AcmeChallenge());
  EXPECT_TRUE((*c)->Covers("a.test"));
  EXPECT_FALSE((*c)->Covers("b.test"));
}

TEST(DirCache, KeepsFilesPrivate) {
  TempDir t;
  DirCache cache(t.path / ".autocert_cache");
  auto missing = cache.Get("a.test");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(cache.Put("a.test", "one"));
  ASSERT_TRUE(cache.Put("a.test", "two"));  // replaced whole
  EXPECT_EQ(**cache.Get("a.test"), "two");
  EXPECT_EQ(Mode(t.path / ".autocert_cache"), 0700u);
  EXPECT_EQ(Mode(t.path / ".autocert_cache" / "a.test"), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path / ".autocert_cache"), fs::directory_iterator()), 1);
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_FALSE(cache.Put(bad, "x")) << bad;
    EXPECT_FALSE(cache.Get(bad)) << bad;
  }
  ASSERT_TRUE(cache.Delete("a.test"));
  EXPECT_FALSE(*cache.Get("a.test"));
}

TEST(Manager, FailingAuthorityOneOrderBackoffAndOtherHosts) {
  struct Case {
    const char* what;
    std::string answer;  // "" : nothing listens
    std::string error;   // a part of the error every handshake gets
  } cases[] = {
      {"down", "", "acme: reading the directory: GET \"http://127.0.0.1:9/dir\""},
      {"bad JSON", "{not json", "acme: the directory: the reply is not a JSON object"},
      {"not a directory", R"({"meta":{}})", "acme: the directory lacks newNonce"},
      {"refuses", "refuse", "403 urn:ietf:params:acme:error:unauthorized: no accounts today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::unique_ptr<FakeAuthority> ca;
    std::string url = "http://127.0.0.1:9/dir";  // discard port: refused
    if (!c.answer.empty()) {
      ca = std::make_unique<FakeAuthority>(c.answer);
      url = ca->URL();
    }
    // Another host's certificate sits in the cache.
    auto key = EcKey::Generate();
    auto pem = MakeSelfSigned(*key, {"b.test"}, std::chrono::hours(24 * 60));
    ASSERT_TRUE(DirCache(t.path).Put("b.test", key->PEM() + *pem));

    Logged log;
    ManagerConfig cfg;
    cfg.cacheDir = t.path;
    cfg.hosts = {"a.test", "b.test"};
    cfg.directoryURL = url;
    cfg.log = log.Func();
    auto m = Manager::New(cfg);

    // Many handshakes at once for one host: one attempt, one error for all.
    std::vector<std::future<http::CertificateResult>> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(std::async(std::launch::async, [&] { return Get(*m, "a.test"); }));
    for (auto& w : waits) {
      auto r = w.get();
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    // One attempt: one directory request (three for the refused account).
    int attempt = ca ? ca->requests.load() : 0;
    if (ca) {
      EXPECT_EQ(attempt, c.answer == "refuse" ? 3 : 1);
    }
    EXPECT_EQ(log.Count("autocert: obtaining a certificate failed host=a.test"), 1) << log.All();
    EXPECT_EQ(log.Count("retryIn=10s"), 1) << log.All();

    // Within the back-off the failure is answered without a new attempt.
    auto again = Get(*m, "a.test");
    EXPECT_FALSE(again);
    if (ca) {
      EXPECT_EQ(ca->requests.load(), attempt);
    }

    // The cached host is served all the while, without the authority.
    auto b = Get(*m, "b.test");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_TRUE((*b)->Covers("b.test"));
    if (ca) {
      EXPECT_EQ(ca->requests.load(), attempt);
    }

    // The account key was made and kept privately.
    auto accountKey = DirCache(t.path).Get(kAccountKeyName);
    ASSERT_TRUE(accountKey && *accountKey);
    EXPECT_TRUE(EcKey::FromPEM(**accountKey));
    EXPECT_EQ(Mode(t.path / std::string(kAccountKeyName)), 0600u);
    EXPECT_EQ(log.All().find("PRIVATE KEY"), std::string::npos);
    m->Stop();
  }
}

TEST(Manager, OnlyListedHostsAndNamedHandshakes) {
  TempDir t;
  FakeAuthority ca("{}");
  Logged log;
  ManagerConfig cfg;
  cfg.cacheDir = t.path;
  cfg.hosts = {"a.test"};
  cfg.directoryURL = ca.URL();
  cfg.log = log.Func();
  auto m = Manager::New(cfg);
  struct Case {
    std::string host;
    std::vector<std::string> protocols;
    std::string error;
  } cases[] = {
      {"evil.test", {"http/1.1"}, R"(autocert: host "evil.test" is not on the certificate list)"},
      {"", {"http/1.1"}, "autocert: missing server name"},
      {"a.test", {"acme-tls/1"}, R"(autocert: no validation certificate for "a.test")"},
  };
  for (const auto& c : cases) {
    auto r = Get(*m, c.host, c.protocols);
    ASSERT_FALSE(r) << c.host;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(ca.requests.load(), 0);
  EXPECT_FALSE(fs::exists(t.path / std::string(kAccountKeyName)));
}

TEST(Manager, CorruptCacheFilesAreIgnored) {
  TempDir t;
  FakeAuthority ca("{not json");
  ASSERT_TRUE(DirCache(t.path).Put("a.test", "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n"));
  ASSERT_TRUE(DirCache(t.path).Put(kAccountKeyName, "not a key"));
  // A valid certificate of another host, stored under this one's name.
  auto key = EcKey::Generate();
  auto pem = MakeSelfSigned(*key, {"other.test"}, std::chrono::hours(24));
  ASSERT_TRUE(DirCache(t.path).Put("b.test", key->PEM() + *pem));

  Logged log;
  ManagerConfig cfg;
  cfg.cacheDir = t.path;
  cfg.hosts = {"a.test", "b.test"};
  cfg.directoryURL = ca.URL();
  cfg.log = log.Func();
  auto m = Manager::New(cfg);
  EXPECT_FALSE(Get(*m, "a.test"));
  EXPECT_FALSE(Get(*m, "b.test"));
  EXPECT_EQ(log.Count("autocert: ignoring the cached certificate host=a.test"), 1) << log.All();
  EXPECT_EQ(log.Count("autocert: ignoring the cached certificate host=b.test error=the certificate does not name the host"), 1)
      << log.All();
  EXPECT_EQ(log.Count("autocert: ignoring the cached account key"), 1) << log.All();
  // The account key was replaced by a good one.
  EXPECT_TRUE(EcKey::FromPEM(**DirCache(t.path).Get(kAccountKeyName)));
}

TEST(Manager, ChallengeServerAnswersAndRedirects) {
  TempDir t;
  ManagerConfig cfg;
  cfg.cacheDir = t.path;
  cfg.hosts = {"a.test"};
  cfg.httpsPort = "8443";
  auto m = Manager::New(cfg);
  http::ServerConfig scfg;
  scfg.threads = 1;
  http::Server server(std::move(scfg));
  server.SetHandler(m->HTTPHandler());
  auto l = http::Listener::Listen("127.0.0.1:0");
  int port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
  std::thread th([&, l = std::move(*l)]() mutable { (void)server.Serve(std::move(l)); });

  struct Case {
    std::string request;
    int status;
    std::string location;
  } cases[] = {
      {"GET /api/health?x=1 HTTP/1.1\r\nHost: a.test:8080\r\n\r\n", 302, "https://a.test:8443/api/health?x=1"},
      {"HEAD / HTTP/1.1\r\nHost: a.test\r\n\r\n", 302, "https://a.test:8443/"},
      {"POST /api/x HTTP/1.1\r\nHost: a.test\r\nContent-Length: 0\r\n\r\n", 400, ""},
      {"GET /.well-known/acme-challenge/unknown HTTP/1.1\r\nHost: a.test\r\n\r\n", 404, ""},
  };
  for (const auto& c : cases) {
    kf::e2e::HttpConn conn(port);
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read(c.request.starts_with("HEAD"));
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->Header("location"), c.location) << c.request;
  }
  server.Shutdown(1s);
  th.join();
}
