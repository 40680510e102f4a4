/*
 * Opens a listening TCP socket from a "host:port" text: SplitHostPort separates the parts,
 * getaddrinfo resolves them, and the chosen address is bound, listened on, then read back with
 * getsockname to record the real address. A Listener owns its descriptor. Moves pass it on and
 * leave the source at -1, the destructor closes it, and Release hands it out so that neither Close
 * nor the destructor touches it again.
 */
#include "tw/tools/http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tw::http {

// The source is left at -1 so its destructor does not close the socket now owned here.
Listener::Listener(Listener&& other) noexcept
    : fd_(other.fd_), family_(other.family_), addr_(std::move(other.addr_)) {
  other.fd_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check a self-move would close the socket and then keep its stale descriptor.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    family_ = other.family_;
    addr_ = std::move(other.addr_);
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() { Close(); }

int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon is used, so "[::1]:80" splits before "80", and ":8090" yields an empty host.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return true;
}

namespace {

// Any family other than AF_INET6 is read as IPv4.
std::string FormatAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a->sin_port));
}

}  // namespace

Result<Listener> Listener::Listen(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Fail(fmt::format("listen tcp {}: missing port in address", address));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // A null host with AI_PASSIVE yields wildcard addresses; port "0" lets the kernel choose one,
  // which getsockname reports below.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &found);
      rc != 0) {
    return Fail(fmt::format("listen tcp {}: {}", address, gai_strerror(rc)));
  }
  // Without a host, prefer the IPv6 wildcard (it takes IPv4 too).
  addrinfo* pick = found;
  if (host.empty()) {
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        pick = ai;
        break;
      }
    }
  }
  Listener l;
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    freeaddrinfo(found);
    return Fail(fmt::format("listen tcp {}: socket: {}", address, std::strerror(err)));
  }
  // The socket is stored before binding so that every later failure return destroys l and closes
  // it.
  l.fd_ = fd;
  l.family_ = pick->ai_family;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Turning IPV6_V6ONLY off lets the IPv6 wildcard also accept IPv4 peers as mapped addresses.
  if (pick->ai_family == AF_INET6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    freeaddrinfo(found);
    return Fail(fmt::format("listen tcp {}: bind: {}", address, std::strerror(err)));
  }
  freeaddrinfo(found);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // If getsockname fails, Addr stays empty.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) l.addr_ = FormatAddr(ss);
  return l;
}

}  // namespace tw::http
