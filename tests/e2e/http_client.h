// A minimal HTTP/1.1 client over one loopback TCP connection, for driving
// the real server: it writes raw request bytes and parses responses with a
// Content-Length or a chunked body.
#pragma once

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace kf::e2e {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A free loopback port (bound and released; the server binds it next).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class HttpConn {
 public:
  explicit HttpConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HttpConn() {
    if (fd_ >= 0) close(fd_);
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(const std::string& raw) {
    size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  // Ends the sending side (the server sees the end of the stream).
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response; `head` for the answer to a HEAD request (no body).
  std::optional<HttpResponse> Read(bool head = false) {
    HttpResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304) return r;
    if (r.Header("transfer-encoding") == "chunked") {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < n + 2) {
          if (!Fill()) return std::nullopt;
        }
        r.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
      return r;
    }
    size_t len = std::stoul(r.Header("content-length").empty() ? "0" : r.Header("content-length"));
    while (buf_.size() < len) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // True when the server closed the connection (within a few seconds).
  bool ClosedByPeer() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// An HTTP/1.1 request as raw text, with a bearer-less Authorization value
// and a JSON body when given; `extra` holds further header lines.
inline std::string RawRequest(const std::string& method, const std::string& path, const std::string& token,
                              const std::string& body = {}, const std::string& extra = {}) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: " + token + "\r\n";
  r += extra;
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// An answer with its body parsed as JSON (null when it is not JSON).
struct JsonReply {
  int status = 0;
  std::string body;
  boost::json::value json;
  // The value at a dot path of the body ("items.0.id"); "" when missing.
  std::string At(std::string_view path) const {
    const boost::json::value* v = &json;
    while (!path.empty() && v) {
      auto dot = path.find('.');
      std::string key(path.substr(0, dot));
      if (auto* o = v->if_object()) {
        v = o->if_contains(key);
      } else if (auto* a = v->if_array()) {
        size_t i = std::stoul(key);
        v = i < a->size() ? &(*a)[i] : nullptr;
      } else {
        v = nullptr;
      }
      path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    if (!v) return "";
    if (v->is_string()) return std::string(v->get_string());
    return boost::json::serialize(*v);
  }
  bool Has(std::string_view path) const { return At(path) != ""; }
  std::string Message() const {
    auto* o = json.if_object();
    auto* m = o ? o->if_contains("message") : nullptr;
    return m && m->is_string() ? std::string(m->get_string()) : "";
  }
};

// Sends `raw` on a new connection to `port` and reads one answer (status 0
// when the exchange failed).
inline JsonReply SendForJson(int port, const std::string& raw) {
  JsonReply out;
  HttpConn conn(port);
  if (!conn.ok() || !conn.Send(raw)) return out;
  auto r = conn.Read();
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  boost::system::error_code ec;
  out.json = boost::json::parse(r->body, ec);
  return out;
}

// Waits up to 30 s for a server to accept connections on `port`.
inline bool WaitListening(int port) {
  for (int i = 0; i < 600; ++i) {
    HttpConn probe(port);
    if (probe.ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kf::e2e
