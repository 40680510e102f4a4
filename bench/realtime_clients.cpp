// Holds N realtime streams of `kelpford serve` on 127.0.0.1 and measures
// record deliveries to them. One thread, epoll, no library: it opens the
// streams, reads each client id from the connect event and subscribes every
// client over a few keep-alive connections, then runs the commands it reads
// from standard input, one per line:
//
//   wait                 prints "ready N" (all streams are open and subscribed)
//   fanout TOKEN COLL    creates one record (title = send time) and waits
//                        until no more deliveries come; prints the receivers
//                        and the delivery latencies
//   rate TOKEN COLL R S  creates R records per second for S seconds; prints,
//                        per stream, how many of them arrived, and latencies
//   stats                prints streams still open
//
// The subscription of stream i is TOPIC, or, with --half, TOPIC with the
// options header x_group "a" for even and "b" for odd streams.
//
//   realtime_clients PORT N TOPIC [--half]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool SendRequest(int fd, const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n";
  if (!token.empty()) req += "Authorization: " + token + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return SendAll(fd, req);
}

// Reads one answer with a Content-Length body; its status.
int ReadResponse(int fd) {
  std::string buf;
  char tmp[8192];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      for (const char* key : {"Content-Length: ", "content-length: "}) {
        auto cl = buf.find(key);
        if (cl != std::string::npos && cl < end) len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      }
      if (buf.size() >= end + 4 + len) return std::atoi(buf.c_str() + 9);
    }
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return -1;
    buf.append(tmp, size_t(n));
  }
}

// One blocking request on a keep-alive connection; the status.
int Request(int fd, const std::string& method, const std::string& path, const std::string& token,
            const std::string& body) {
  if (!SendRequest(fd, method, path, token, body)) return -1;
  return ReadResponse(fd);
}

std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Stream {
  int fd = -1;
  std::string buf;
  std::string clientId;
  std::vector<int64_t> latencies;  // of the current measurement (sampled streams)
  size_t count = 0;                // deliveries in the current measurement
  bool sample = true;
  bool open = false;
};

std::vector<Stream> streams;
int ep = -1;

// Parses what arrived on a stream: "data:" lines with a client id (the
// connect event) or a record title "t<send time in ns>".
void Consume(Stream& s) {
  size_t pos = 0;
  for (;;) {
    auto nl = s.buf.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string_view line(s.buf.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.starts_with("data:")) continue;
    if (auto at = line.find("\"clientId\":\""); at != std::string::npos && s.clientId.empty()) {
      s.clientId = std::string(line.substr(at + 12, 40));
    }
    if (auto at = line.find("\"title\":\"t"); at != std::string::npos) {
      int64_t sent = std::strtoll(line.data() + at + 10, nullptr, 10);
      ++s.count;
      if (s.sample) s.latencies.push_back(NowNs() - sent);
    }
  }
  s.buf.erase(0, pos);
}

// Reads whatever is ready, for up to `ms` milliseconds of quiet.
void Pump(int ms) {
  epoll_event evs[256];
  char tmp[65536];
  int n = epoll_wait(ep, evs, 256, ms);
  for (int i = 0; i < n; ++i) {
    Stream& s = streams[evs[i].data.u32];
    for (;;) {
      ssize_t r = recv(s.fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (r > 0) {
        s.buf.append(tmp, size_t(r));
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        close(s.fd);
        s.open = false;
      }
      break;
    }
    Consume(s);
  }
}

void PrintLatencies(const char* label, std::vector<int64_t> all) {
  if (all.empty()) {
    std::printf("%s: none\n", label);
    return;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return double(all[std::min(all.size() - 1, size_t(p * double(all.size())))]) / 1e6; };
  std::printf("%s: n=%zu p50=%.1fms p90=%.1fms p99=%.1fms max=%.1fms\n", label, all.size(), pct(0.5), pct(0.9), pct(0.99),
              double(all.back()) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: realtime_clients PORT N TOPIC [--half]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int n = std::atoi(argv[2]);
  const std::string topic = argv[3];
  const bool half = argc > 4 && std::string(argv[4]) == "--half";
  ep = epoll_create1(0);
  streams.resize(size_t(n));

  // Open the streams in batches, reading the connect events as they come.
  for (int i = 0; i < n; ++i) {
    Stream& s = streams[size_t(i)];
    s.fd = Connect(port);
    if (s.fd < 0 || !SendAll(s.fd, "GET /api/realtime HTTP/1.1\r\nHost: bench\r\n\r\n")) {
      std::fprintf(stderr, "stream %d: connect failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    s.open = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    if (i % 200 == 199) Pump(0);
  }
  for (int tries = 0; tries < 3000; ++tries) {
    if (std::all_of(streams.begin(), streams.end(), [](const Stream& s) { return !s.clientId.empty(); })) break;
    Pump(10);
  }
  // Subscribe over a few keep-alive connections.
  int api = Connect(port);
  for (int i = 0; i < n; ++i) {
    Stream& s = streams[size_t(i)];
    if (s.clientId.empty()) {
      std::fprintf(stderr, "stream %d: no client id\n", i);
      return 1;
    }
    std::string sub = topic;
    if (half) sub += "?options=" + UrlEncode(std::string(R"({"headers":{"x_group":")") + (i % 2 ? "b" : "a") + "\"}}");
    std::string body = "{\"clientId\":\"" + s.clientId + "\",\"subscriptions\":[\"" + sub + "\"]}";
    int status = Request(api, "POST", "/api/realtime", "", body);
    if (status != 204) {
      std::fprintf(stderr, "stream %d: subscribe answered %d\n", i, status);
      return 1;
    }
    if (i % 100 == 99) Pump(0);
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, token, coll;
    in >> cmd >> token >> coll;
    if (cmd == "wait") {
      Pump(50);
      size_t open = size_t(std::count_if(streams.begin(), streams.end(), [](const Stream& s) { return s.open; }));
      std::printf("ready %zu\n", open);
    } else if (cmd == "fanout") {
      for (auto& s : streams) {
        s.latencies.clear();
        s.count = 0;
      }
      std::string body = "{\"title\":\"t" + std::to_string(NowNs()) + "\"}";
      int status = Request(api, "POST", "/api/collections/" + coll + "/records", token, body);
      if (status != 200) std::printf("create answered %d\n", status);
      // Until a second passes without a delivery.
      int64_t lastSeen = NowNs();
      size_t got = 0;
      while (NowNs() - lastSeen < 1000000000LL) {
        Pump(20);
        size_t now = 0;
        for (auto& s : streams) now += s.latencies.size();
        if (now != got) {
          got = now;
          lastSeen = NowNs();
        }
      }
      std::vector<int64_t> all;
      size_t even = 0, odd = 0, dup = 0;
      for (size_t i = 0; i < streams.size(); ++i) {
        auto& l = streams[i].latencies;
        if (l.size() > 1) ++dup;
        if (l.empty()) continue;
        (i % 2 ? odd : even) += 1;
        all.insert(all.end(), l.begin(), l.end());
      }
      std::printf("receivers %zu of %zu (even %zu, odd %zu, more than once %zu)\n", all.size(), streams.size(), even, odd,
                  dup);
      PrintLatencies("delivery", all);
    } else if (cmd == "rate") {
      int rate = 0, secs = 0;
      in >> rate >> secs;
      for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].latencies.clear();
        streams[i].count = 0;
        streams[i].sample = i % 10 == 0;
      }
      // Creates on a few connections (one outstanding on each), paced,
      // reading the streams in between.
      constexpr int kConns = 6;
      std::vector<int> conns;
      std::vector<bool> busy(kConns, false);
      for (int k = 0; k < kConns; ++k) conns.push_back(Connect(port));
      const int total = rate * secs;
      const int64_t start = NowNs();
      const int64_t step = 1000000000LL / rate;
      int failed = 0;
      for (int i = 0; i < total; ++i) {
        int64_t due = start + step * i;
        while (NowNs() < due) Pump(0);
        int k = i % kConns;
        if (busy[size_t(k)] && ReadResponse(conns[size_t(k)]) != 200) ++failed;
        std::string body = "{\"title\":\"t" + std::to_string(NowNs()) + "\"}";
        busy[size_t(k)] = SendRequest(conns[size_t(k)], "POST", "/api/collections/" + coll + "/records", token, body);
        if (!busy[size_t(k)]) ++failed;
        if (i % 4 == 0) Pump(0);
      }
      for (int k = 0; k < kConns; ++k) {
        if (busy[size_t(k)] && ReadResponse(conns[size_t(k)]) != 200) ++failed;
        close(conns[size_t(k)]);
      }
      const double took = double(NowNs() - start) / 1e9;
      int64_t lastSeen = NowNs();
      size_t got = 0;
      while (NowNs() - lastSeen < 2000000000LL) {
        Pump(20);
        size_t now = 0;
        for (auto& s : streams) now += s.count;
        if (now != got) {
          got = now;
          lastSeen = NowNs();
        }
      }
      size_t complete = 0, open = 0;
      std::vector<int64_t> all;
      for (auto& s : streams) {
        if (s.open) ++open;
        if (s.count == size_t(total)) ++complete;
        all.insert(all.end(), s.latencies.begin(), s.latencies.end());
      }
      std::printf("sent %d creates in %.1fs (%.0f/s, %d failed); streams open %zu, with all %d messages %zu\n", total,
                  took, double(total) / took, failed, open, total, complete);
      PrintLatencies("delivery", all);
    } else if (cmd == "stats") {
      size_t open = size_t(std::count_if(streams.begin(), streams.end(), [](const Stream& s) { return s.open; }));
      std::printf("open %zu\n", open);
    }
    std::fflush(stdout);
  }
  return 0;
}
