// Opens N keep-alive connections to a server on 127.0.0.1, sends one
// request on each and reads its answer, then keeps them all open and idle
// until its standard input ends. Prints "ready N" once every answer has
// arrived, so a script can measure the server while the connections idle.
//
//   idle_client PORT N [PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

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
  return fd;
}

// Reads until one whole answer with a Content-Length body has arrived.
bool ReadAnswer(int fd) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos) cl = buf.find("content-length: ");
      if (cl != std::string::npos && cl < end) len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + len) return buf.compare(0, 12, "HTTP/1.1 200") == 0;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return false;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: idle_client PORT N [PATH]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int n = std::atoi(argv[2]);
  std::string path = argc > 3 ? argv[3] : "/api/health";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  std::vector<int> fds;
  fds.reserve(size_t(n));
  // In batches: connect and send, then read the answers, so the server
  // never runs more than a batch of handlers at once.
  const int batch = 100;
  for (int done = 0; done < n; done += batch) {
    int upto = std::min(n, done + batch);
    for (int i = done; i < upto; ++i) {
      int fd = Connect(port);
      if (fd < 0) {
        std::fprintf(stderr, "idle_client: connection %d: %s\n", i, std::strerror(errno));
        return 1;
      }
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        std::fprintf(stderr, "idle_client: send %d failed\n", i);
        return 1;
      }
      fds.push_back(fd);
    }
    for (int i = done; i < upto; ++i) {
      if (!ReadAnswer(fds[size_t(i)])) {
        std::fprintf(stderr, "idle_client: no answer on connection %d\n", i);
        return 1;
      }
    }
  }
  std::printf("ready %d\n", n);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  // Every connection must still be open (none closed by the server).
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char b;
      if (recv(fd, &b, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    close(fd);
  }
  std::printf("closed by server %d\n", closed);
  return 0;
}
