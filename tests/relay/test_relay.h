// Starts the Go test relay (KF_TEST_RELAY_BIN) on free loopback ports for a
// C++ test and talks to its control interface. The relay ends with the
// object, and also when the test process dies (its standard input closes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "e2e/http_client.h"

namespace kf::testrelay {

// Holds the child's pid, the write end of its stdin, a log path and the three addresses read from
// the child's first output line.
class TestRelay {
 public:
  // On any startup failure the constructor returns early with apiPort_ 0, so ok() reports false.
  explicit TestRelay(std::vector<std::string> extraArgs = {}) {
    std::random_device rd;
    // A random file name keeps the logs of concurrent tests apart.
    errPath_ = std::filesystem::temp_directory_path() / ("kf-relay-" + std::to_string(rd()) + ".log");
    int in[2], out[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd relay; dup2 gives fds 0 and 1 their own
    // copies without that flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{KF_TEST_RELAY_BIN, "-exit-on-stdin-eof", "-quiet"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = fork();
    if (pid_ == 0) {
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (err >= 0) dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // _exit skips the parent's exit handlers and destructors inside the forked child when execv
      // fails.
      _exit(127);
    }
    // Closing the parent's copy of out[1] lets read return 0 if the child dies without writing.
    // Keeping in[1] open holds the child's stdin until the destructor.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // The first line names the addresses.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Each poll waits up to 30 s for more output; a closed or failed read ends the loop.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
      char buf[512];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    close(out[0]);
    boost::system::error_code ec;
    // A failed parse or a non-object returns with ports 0. A missing key makes at throw.
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.get_object();
    api_ = std::string(o.at("api").as_string());
    relay_ = std::string(o.at("relay").as_string());
    front_ = std::string(o.at("front").as_string());
    apiPort_ = PortOf(api_);
    frontPort_ = PortOf(front_);
  }

  ~TestRelay() {
    // Closing stdin and sending SIGTERM both ask the child to end; waitpid then reaps it.
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove(errPath_, ec);
  }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  bool ok() const { return apiPort_ > 0; }
  // "ws://127.0.0.1:P": what --relay takes.
  const std::string& RelayURL() const { return relay_; }
  // "http://127.0.0.1:P"
  const std::string& APIURL() const { return api_; }
  int APIPort() const { return apiPort_; }
  int FrontPort() const { return frontPort_; }
  std::string Log() const {
    std::ifstream in(errPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A request to the relay's API port (control or /v1/).
  e2e::HttpResponse Call(const std::string& method, const std::string& path, const std::string& jsonBody = "") const {
    // Each call uses a new connection with Connection: close. Content-Length is sent only with a
    // body, and any failure gives an empty HttpResponse.
    e2e::HttpConn c(apiPort_);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n";
    if (!jsonBody.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(jsonBody.size()) + "\r\n";
    }
    req += "\r\n" + jsonBody;
    if (!c.ok() || !c.Send(req)) return {};
    return c.Read().value_or(e2e::HttpResponse{});
  }

  // A control call whose answer is JSON (null when it is not).
  boost::json::value Control(const std::string& method, const std::string& path,
                             const boost::json::value& body = nullptr) const {
    // A null body sends nothing, and a reply that is not JSON gives null.
    auto r = Call(method, "/control" + path, body.is_null() ? "" : boost::json::serialize(body));
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    return ec ? boost::json::value(nullptr) : v;
  }

  boost::json::object State() const {
    auto v = Control("GET", "/state");
    return v.is_object() ? v.get_object() : boost::json::object{};
  }

  // Makes matching /v1/ requests answer `status` with `body` (times 0: until
  // ClearOverrides).
  void Override(const std::string& path, int status, const std::string& body, const std::string& contentType = "",
                int times = 0, int delayMs = 0) const {
    // The reply is ignored. With times 0 the override lasts until ClearOverrides.
    Control("POST", "/override",
            boost::json::object{{"path", path}, {"status", status}, {"body", body}, {"contentType", contentType},
                                {"times", times}, {"delayMs", delayMs}});
  }
  void ClearOverrides() const { Control("DELETE", "/override"); }

  // A one-time connect code for `app`.
  std::string ConnectCode(const std::string& app, const std::string& appURL) const {
    auto v = Control("POST", "/connect-codes", boost::json::object{{"app", app}, {"appURL", appURL}});
    // Gives an empty string when the reply is not an object; a reply without "code" makes at
    // throw.
    return v.is_object() ? std::string(v.at("code").as_string()) : "";
  }

  bool Approve(const std::string& code, const std::string& app, const std::string& appURL) const {
    auto v = Control("POST", "/pairings/approve", boost::json::object{{"code", code}, {"app", app}, {"appURL", appURL}});
    // Only a status of "approved" counts. Expire, below, accepts any status.
    return v.is_object() && v.get_object().contains("status") && v.at("status") == "approved";
  }

  bool Expire(const std::string& code) const {
    auto v = Control("POST", "/pairings/expire", boost::json::object{{"code", code}});
    return v.is_object() && v.get_object().contains("status");
  }

  size_t PairingCount() const {
    auto s = State();
    return s.contains("pairings") ? s.at("pairings").as_array().size() : 0;
  }

 private:
  static int PortOf(const std::string& url) {
    auto colon = url.rfind(':');
    // The port is the text after the last colon; with no colon it is 0, and a non-number there
    // makes stoi throw.
    return colon == std::string::npos ? 0 : std::stoi(url.substr(colon + 1));
  }

  // A pid and fd of -1 tell the destructor there is nothing to close or reap.
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::filesystem::path errPath_;
  std::string api_, relay_, front_;
  int apiPort_ = 0, frontPort_ = 0;
};

}  // namespace kf::testrelay

// Skips the test when the relay was not built (no Go), and fails it when the
// relay did not start.
#define REQUIRE_RELAY(relay)                                           \
  if (std::string(KF_TEST_RELAY_BIN).empty()) GTEST_SKIP() << "no go"; \
  ASSERT_TRUE((relay).ok()) << (relay).Log()
