// `kelpford serve DOMAIN --https` against a real certificate authority:
// Debian's pebble, with pebble-challtestsrv answering its DNS queries for
// the test hosts with 127.0.0.1. Certificates come through TLS-ALPN-01 and
// HTTP-01, are checked by curl against pebble's root, are reused from the
// cache after a restart, and are renewed when short-lived.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http_client.h"
#include "run.h"
#include "tw/tools/autocert/keys.h"

using namespace kf::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kHealth = R"({"message":"API is healthy.","code":200,"data":{}})";

bool Have(const char* path) { return access(path, X_OK) == 0; }

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A started helper program, stopped at the end.
struct Proc {
  pid_t pid = -1;
  Proc() = default;
  Proc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& log) {
    pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  Proc(Proc&& o) noexcept : pid(o.pid) { o.pid = -1; }
  Proc& operator=(Proc&& o) noexcept {
    Stop();
    pid = o.pid;
    o.pid = -1;
    return *this;
  }
  ~Proc() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
  }
};

struct Shell {
  int status = -1;
  std::string out;
};

// Runs a command line through the shell; its standard output and status.
Shell Sh(const std::string& cmd) {
  Shell r;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Whether a log entry `msg` whose attributes (the next line) hold `attr` was written.
bool Logged(const std::string& log, const std::string& msg, const std::string& attr) {
  for (size_t at = log.find(msg); at != std::string::npos; at = log.find(msg, at + 1)) {
    size_t start = log.find('\n', at);
    if (start == std::string::npos) return false;
    size_t end = log.find('\n', start + 1);
    if (log.substr(start, end - start).find(attr) != std::string::npos) return true;
  }
  return false;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// pebble and its DNS, fresh for each test (pebble keeps no state).
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Have("/usr/bin/pebble") && Have("/usr/bin/pebble-challtestsrv")) << "pebble is not installed (scripts/install-deps.sh)";
    dir = tmp.path;
    httpPort = FreePort();
    httpsPort = FreePort();
    acmePort = FreePort();
    mgmtPort = FreePort();
    dnsPort = FreePort();
    // pebble's own HTTPS certificate; kelpford trusts it through SSL_CERT_FILE.
    auto key = tw::autocert::EcKey::Generate();
    auto pem = tw::autocert::MakeSelfSigned(*key, {"localhost"}, std::chrono::hours(24));
    WriteFile(dir / "pebble.pem", *pem);
    WriteFile(dir / "pebble.key", key->PEM());
  }

  // Starts pebble; `tlsPort` is where it validates TLS-ALPN-01.
  void StartPebble(int tlsPort, int validitySeconds = 0) {
    std::string cfg = fmt::format(
        R"({{"pebble":{{"listenAddress":"127.0.0.1:{}","managementListenAddress":"127.0.0.1:{}",)"
        R"("certificate":"{}","privateKey":"{}","httpPort":{},"tlsPort":{},"ocspResponderURL":"",)"
        R"("externalAccountBindingRequired":false{}}}}})",
        acmePort, mgmtPort, (dir / "pebble.pem").string(), (dir / "pebble.key").string(), httpPort, tlsPort,
        validitySeconds ? fmt::format(R"(,"certificateValidityPeriod":{})", validitySeconds) : "");
    WriteFile(dir / "pebble.json", cfg);
    if (dns.pid <= 0) {
      dns = Proc({"/usr/bin/pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                  fmt::format("127.0.0.1:{}", dnsPort), "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                  fmt::format("127.0.0.1:{}", FreePort())},
                 {}, dir / "challtestsrv.log");
    }
    pebble = Proc({"/usr/bin/pebble", "-config", (dir / "pebble.json").string(), "-dnsserver",
                   fmt::format("127.0.0.1:{}", dnsPort)},
                  {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_AUTHZREUSE", "0"}}, dir / "pebble.log");
    ASSERT_TRUE(WaitListening(acmePort));
    ASSERT_TRUE(WaitFor([&] {
      return Sh(fmt::format("curl -sf --cacert {} -o {} https://localhost:{}/roots/0", (dir / "pebble.pem").string(),
                             (dir / "root.pem").string(), mgmtPort))
                 .status == 0;
    }));
  }

  std::map<std::string, std::string> Env() const {
    return {{"TW_ACME_DIRECTORY_URL", fmt::format("https://localhost:{}/dir", acmePort)},
            {"SSL_CERT_FILE", (dir / "pebble.pem").string()}};
  }

  std::unique_ptr<Running> StartServer(const std::vector<std::string>& hosts, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), hosts.begin(), hosts.end());
    args.push_back("--http");
    args.push_back(fmt::format("127.0.0.1:{}", httpPort));
    args.push_back("--https");
    args.push_back(fmt::format("127.0.0.1:{}", httpsPort));
    args.push_back("--dev");
    if (env.empty()) env = Env();
    auto r = std::make_unique<Running>(StartKelpford(args, dir / "app", env));
    EXPECT_TRUE(WaitListening(httpsPort)) << r->Err();
    return r;
  }

  // curl over HTTPS to `host` on the HTTPS port, trusting `ca`; status, body and exit code.
  Shell Curl(const std::string& host, const std::string& path, const std::string& extra = "", fs::path ca = {},
             const std::string& writeOut = "\\n%{http_code}") {
    if (ca.empty()) ca = dir / "root.pem";
    return Sh(fmt::format("curl -s --max-time 60 --cacert {} --resolve {}:{}:127.0.0.1 {} -w '{}' https://{}:{}{}",
                          ca.string(), host, httpsPort, extra, writeOut, host, httpsPort, path));
  }

  // The SHA-256 fingerprint of the certificate served for `host`.
  std::string Fingerprint(const std::string& host) {
    return Sh(fmt::format("openssl s_client -connect 127.0.0.1:{} -servername {} </dev/null 2>/dev/null | openssl x509 -noout "
                          "-fingerprint -sha256",
                          httpsPort, host))
        .out;
  }

  std::string CachedFile(const std::string& host) const {
    return Slurp(dir / "app" / ".kelpford" / "data" / ".autocert_cache" / host);
  }
  fs::path CacheDir() const { return dir / "app" / ".kelpford" / "data" / ".autocert_cache"; }

  TempFolder tmp;
  fs::path dir;
  int httpPort = 0, httpsPort = 0, acmePort = 0, mgmtPort = 0, dnsPort = 0;
  Proc dns, pebble;
};

// What the server printed: dev-mode log entries go to standard output.
std::string Log(const Running& r) { return r.Out() + r.Err(); }

unsigned Mode(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(Https, TlsAlpnIssuanceThenCacheReuseAfterRestart) {
  StartPebble(httpsPort);
  fs::create_directories(dir / "app");
  auto server = StartServer({"a.test"});

  // The first request waits for the certificate, validated through TLS.
  auto r = Curl("a.test", "/api/health");
  ASSERT_EQ(r.out, kHealth + "\n200") << r.out << Log(*server);
  EXPECT_EQ(Count(Log(*server), "autocert: ordering a certificate"), 1) << Log(*server);
  EXPECT_TRUE(Logged(Log(*server), "autocert: obtained a certificate", R"("challenge":"tls-alpn-01")")) << Log(*server);
  EXPECT_EQ(Curl("a.test", "/api/health").out, kHealth + "\n200");  // no second order
  EXPECT_EQ(Count(Log(*server), "autocert: ordering a certificate"), 1);

  // Cached privately: the key and the chain in one file.
  std::string cached = CachedFile("a.test");
  EXPECT_NE(cached.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(cached.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(Mode(CacheDir()), 0700u);
  EXPECT_EQ(Mode(CacheDir() / "a.test"), 0600u);
  EXPECT_EQ(Mode(CacheDir() / "acme_account+key"), 0600u);

  // "www." is on the host list (its own certificate) and redirected to the bare host.
  r = Curl("www.a.test", "/api/health?x=1", "-H 'Host: www.a.test' -o /dev/null", {}, "%{redirect_url} %{http_code}");
  EXPECT_EQ(r.out, "https://a.test/api/health?x=1 307") << r.out << Log(*server);

  // Hosts off the list get no certificate and no order.
  EXPECT_NE(Curl("evil.test", "/api/health").status, 0);
  EXPECT_EQ(Count(Log(*server), R"("host":"evil.test")"), 0) << Log(*server);
  EXPECT_NE(Log(*server).find("is not on the certificate list"), std::string::npos);

  // Plain HTTP: the TLS port says so; the HTTP port redirects to HTTPS.
  r = Sh(fmt::format("curl -s --max-time 10 http://127.0.0.1:{}/api/health -w '\\n%{{http_code}}'", httpsPort));
  EXPECT_EQ(r.out, "Client sent an HTTP request to an HTTPS server.\n\n400");
  r = Sh(fmt::format("curl -s --max-time 10 -H 'Host: a.test' -o /dev/null -w '%{{redirect_url}} %{{http_code}}' "
                      "'http://127.0.0.1:{}/api/health?x=1'",
                      httpPort));
  EXPECT_EQ(r.out, fmt::format("https://a.test:{}/api/health?x=1 302", httpsPort));

  // Still serving after all that.
  EXPECT_EQ(Curl("a.test", "/api/health").out, kHealth + "\n200");
  EXPECT_EQ(server->Interrupt(), 0) << Log(*server);
  EXPECT_EQ(Log(*server).find("BEGIN PRIVATE KEY"), std::string::npos);

  // A restart serves the cached certificate without a new order.
  auto again = StartServer({"a.test"});
  EXPECT_EQ(Curl("a.test", "/api/health").out, kHealth + "\n200") << Log(*again);
  EXPECT_EQ(Count(Log(*again), "autocert: ordering a certificate"), 0) << Log(*again);
  EXPECT_EQ(Count(Log(*again), "autocert: using the cached certificate"), 1) << Log(*again);
  EXPECT_EQ(CachedFile("a.test"), cached);
}

TEST_F(Https, Http01WhenTlsValidationFails) {
  // pebble validates TLS-ALPN-01 on a port where nothing listens, so only
  // the HTTP challenge (on the plain HTTP server) can succeed.
  StartPebble(FreePort());
  fs::create_directories(dir / "app");
  auto server = StartServer({"a.test"});
  auto r = Curl("a.test", "/api/health");
  ASSERT_EQ(r.out, kHealth + "\n200") << r.out << Log(*server);
  std::string err = Log(*server);
  EXPECT_NE(err.find("autocert: the order failed"), std::string::npos) << err;
  EXPECT_TRUE(Logged(err, "autocert: obtained a certificate", R"("challenge":"http-01")")) << err;
  EXPECT_TRUE(Logged(err, "autocert: the order failed", R"("challenge":"tls-alpn-01")")) << err;
}

TEST_F(Https, RenewsShortLivedCertificates) {
  StartPebble(httpsPort, 30);
  fs::create_directories(dir / "app");
  auto server = StartServer({"a.test"});
  ASSERT_EQ(Curl("a.test", "/api/health").out, kHealth + "\n200") << Log(*server);
  std::string first = Fingerprint("a.test");
  ASSERT_NE(first.find("Fingerprint"), std::string::npos) << first;
  std::string cached = CachedFile("a.test");
  // Renewed in the background a third of the lifetime before expiry.
  ASSERT_TRUE(WaitFor([&] { return Count(Log(*server), "autocert: obtained a certificate") >= 2; }, 60s)) << Log(*server);
  EXPECT_EQ(Curl("a.test", "/api/health").out, kHealth + "\n200");
  std::string second = Fingerprint("a.test");
  ASSERT_NE(second.find("Fingerprint"), std::string::npos) << second;
  EXPECT_NE(first, second);  // another certificate
  EXPECT_NE(CachedFile("a.test"), cached);
}

TEST_F(Https, AuthorityDownOtherHostsServedCorruptCacheReplaced) {
  // b.test has a cached certificate (self-signed: curl trusts it directly);
  // the cached file of a.test is corrupt; the authority is not there.
  fs::create_directories(CacheDir());
  auto key = tw::autocert::EcKey::Generate();
  auto pem = tw::autocert::MakeSelfSigned(*key, {"b.test"}, std::chrono::hours(24 * 60));
  WriteFile(CacheDir() / "b.test", key->PEM() + *pem);
  WriteFile(dir / "b.pem", *pem);
  WriteFile(CacheDir() / "a.test", "-----BEGIN CERTIFICATE-----\nbroken\n");

  auto server = StartServer({"a.test", "b.test"});
  EXPECT_NE(Curl("a.test", "/api/health", "", dir / "pebble.pem").status, 0);
  ASSERT_TRUE(WaitFor([&] { return Log(*server).find("autocert: obtaining a certificate failed") != std::string::npos; }))
      << Log(*server);
  EXPECT_NE(Log(*server).find("ignoring the cached certificate"), std::string::npos) << Log(*server);
  EXPECT_EQ(Curl("b.test", "/api/health", "", dir / "b.pem").out, kHealth + "\n200") << Log(*server);
  // Within the back-off no new attempt is made.
  EXPECT_NE(Curl("a.test", "/api/health", "", dir / "pebble.pem").status, 0);
  EXPECT_EQ(Count(Log(*server), "autocert: obtaining a certificate failed"), 1) << Log(*server);
  EXPECT_EQ(server->Interrupt(), 0);

  // With the authority up, the corrupt file is replaced by a good certificate.
  StartPebble(httpsPort);
  auto again = StartServer({"a.test", "b.test"});
  EXPECT_EQ(Curl("a.test", "/api/health").out, kHealth + "\n200") << Log(*again);
  EXPECT_NE(CachedFile("a.test").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(Curl("b.test", "/api/health", "", dir / "b.pem").out, kHealth + "\n200");
}
