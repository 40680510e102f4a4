// Listener: a bound, listening TCP socket that a Server serves. Made apart
// from the server so that the caller can report a listen failure (address
// in use, no permission) before serving, or supply a socket of its own.
#pragma once

#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::http {

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Listens on "host:port" ("[::1]:80", ":8090" for every interface; the
  // port may be a service name such as "http").
  static Result<Listener> Listen(std::string_view address);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int family() const { return family_; }
  // The bound address as "ip:port" (the real port when 0 was asked for).
  const std::string& Addr() const { return addr_; }
  // Hands the socket over; the listener no longer owns it.
  int Release();
  void Close();

 private:
  int fd_ = -1;
  int family_ = 0;
  std::string addr_;
};

// Splits "host:port" ("[v6]:port" too) into its parts; false when there is no port.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace tw::http
