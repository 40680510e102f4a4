// Starts the aiosmtpd test server (smtp_peer.py, run with Debian's python3,
// which sees the python3-aiosmtpd package) on a loopback port and reads
// what it received: one JSON document per message, parsed by Python's email
// package. Also makes a self-signed certificate for its TLS modes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef KF_SMTP_PEER
#error "KF_SMTP_PEER must name smtp_peer.py"
#endif

namespace kf::smtp {

inline constexpr const char* kPython = "/usr/bin/python3";

// Whether Debian's python3 can import aiosmtpd.
inline bool PeerAvailable() {
  return std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

// A free loopback port in 23000-23999 (bound once and released).
inline int PickPort() {
  std::random_device rd;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = 23000 + static_cast<int>(rd() % 1000);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return port;
  }
  return 0;
}

struct Certificate {
  std::filesystem::path cert, key;
};

// A self-signed certificate for "localhost" and 127.0.0.1 in `dir`.
inline std::optional<Certificate> MakeCertificate(const std::filesystem::path& dir) {
  Certificate c{dir / "cert.pem", dir / "key.pem"};
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                    c.key.string() + "' -out '" + c.cert.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return c;
}

struct PeerOptions {
  std::string host = "127.0.0.1";
  std::optional<Certificate> starttls;  // offer STARTTLS with this certificate
  std::optional<Certificate> tls;       // TLS from the first byte
  std::string auth;                     // "user:pass": AUTH required
  bool refuseAuth = false;              // AUTH offered, every attempt refused
  double delayData = 0;                 // seconds before DATA is answered
};

class Peer {
 public:
  Peer(const std::filesystem::path& dir, PeerOptions opts = {}) : dir_(dir), host_(opts.host) {
    std::filesystem::create_directories(dir_);
    port_ = PickPort();
    std::vector<std::string> args{kPython, KF_SMTP_PEER, "--host", opts.host, "--port", std::to_string(port_),
                                  "--dir", dir_.string()};
    if (opts.starttls) args.insert(args.end(), {"--starttls", opts.starttls->cert, opts.starttls->key});
    if (opts.tls) args.insert(args.end(), {"--tls", opts.tls->cert, opts.tls->key});
    if (!opts.auth.empty()) args.insert(args.end(), {"--auth", opts.auth});
    if (opts.refuseAuth) args.push_back("--refuse-auth");
    if (opts.delayData > 0) args.insert(args.end(), {"--delay-data", std::to_string(opts.delayData)});
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      auto log = dir_ / "peer.log";
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) dup2(fileno(f), 2);
      execv(kPython, argv.data());
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir_ / "ready") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  bool Ready() const { return std::filesystem::exists(dir_ / "ready"); }
  int Port() const { return port_; }
  const std::string& Host() const { return host_; }

  size_t Count() const {
    size_t n = 0;
    while (std::filesystem::exists(dir_ / ("msg-" + std::to_string(n + 1) + ".json"))) ++n;
    return n;
  }

  // Message `n` (1-based) once it has arrived, waiting up to `limit`.
  std::optional<boost::json::object> Message(size_t n,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    auto file = dir_ / ("msg-" + std::to_string(n) + ".json");
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
  }

  // The next message after those seen so far.
  std::optional<boost::json::object> Next(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto m = Message(seen_ + 1, limit);
    if (m) ++seen_;
    return m;
  }
  // Messages that arrived after those seen.
  size_t Unseen() const { return Count() - seen_; }
  // Marks every message that has arrived as seen.
  void SkipArrived() { seen_ = Count(); }

 private:
  std::filesystem::path dir_;
  std::string host_;
  int port_ = 0;
  pid_t pid_ = -1;
  size_t seen_ = 0;
};

// Helpers over a message document.
inline std::string Header(const boost::json::object& msg, std::string_view name) {
  for (const auto& h : msg.at("headers").as_array()) {
    const auto& pair = h.as_array();
    std::string_view n = pair[0].as_string();
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return std::string(pair[1].as_string());
    }
  }
  return "";
}

// The decoded content of the first part of `type` ("" when none).
inline std::string Part(const boost::json::object& msg, std::string_view type) {
  for (const auto& p : msg.at("parts").as_array()) {
    const auto& o = p.as_object();
    if (o.at("type").as_string() == type && o.contains("content")) return std::string(o.at("content").as_string());
  }
  return "";
}

}  // namespace kf::smtp
