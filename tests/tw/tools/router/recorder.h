// A ResponseWriter that keeps what a handler wrote, for router tests.
#pragma once

#include <string>

#include "tw/tools/http/response.h"

namespace tw::router::testing {

// Only the first status counts: WriteHeader after a status is set does nothing, and a Write before
// any header records 200.
struct Recorder : http::ResponseWriter {
  http::Header header;
  int status = 0;
  std::string body;
  int flushes = 0;

  http::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<> Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return Ok();
  }
  Result<> Flush() override {
    ++flushes;
    return Ok();
  }
};

// Splits the target into path and raw query and sets a fixed loopback remote address, giving a
// request shaped like a parsed one.
inline http::Request MakeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  http::SplitTarget(r.target, r.path, r.rawQuery);
  r.remoteAddr = "127.0.0.1:5555";
  return r;
}

}  // namespace tw::router::testing
