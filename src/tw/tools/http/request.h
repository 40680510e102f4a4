// Request: one HTTP request as handlers see it: the header, a body reader
// (the body is read on demand, chunked bodies decoded), and the values the
// router found in its path.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/tools/context/context.h"
#include "tw/tools/http/body.h"
#include "tw/tools/http/header.h"

namespace tw::http {

class Waiter;

struct Request {
  std::string method;
  std::string target;    // the request target as received: path and query
  std::string path;      // the path part of target, still percent-encoded
  std::string rawQuery;  // after "?", without it
  int versionMajor = 1;
  int versionMinor = 1;
  Header header;
  // The body, read on demand; null when there is none. Middlewares may
  // wrap it (a size limit, a rereadable copy).
  std::shared_ptr<BodyReader> body;
  // The declared body length: -1 when unknown (chunked), 0 without a body.
  int64_t contentLength = 0;
  std::string remoteAddr;  // the peer: "ip:port", "[ip6]:port"
  bool tls = false;
  // Cancelled when the server shuts down.
  Context context = Context::Background();
  // How a handler waits without holding its thread; null outside a server.
  Waiter* waiter = nullptr;

  std::string_view Host() const { return header.Get("Host"); }
  // The value the matched route pattern gave the wildcard `name`, or "".
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // Gives the request a body held in memory (tests, internal requests).
  void SetBody(std::string data);
  const std::vector<std::pair<std::string, std::string>>& PathValues() const { return pathValues_; }

  // Values that a wrapper of the handler attaches to the request. The key
  // is the address of an object private to the code that owns the value,
  // so no other code can set (or forge) it.
  void SetValue(const void* key, std::any value);
  // The value under `key`, or null.
  const std::any* Value(const void* key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::vector<std::pair<const void*, std::any>> values_;
};

// Splits a request target into its path and query parts.
void SplitTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace tw::http
