// One HTTP exchange with the relay, driven by libcurl on the caller's thread
// and bounded only by the caller's context: cancelling the context wakes the
// transfer at once. The answer's body is read as a stream, so a large
// download never sits in memory whole. libcurl stays inside this library's
// sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tw/tools/context/context.h"
#include "tw/tools/errors/error.h"

namespace kelpford::relayapi {

// Fills up to `n` bytes of `buf` with the next part of a request body;
// 0 at its end.
using BodyReader = std::function<tw::Result<size_t>(char* buf, size_t n)>;

struct TransferRequest {
  std::string method;
  std::string url;
  std::string contentType;    // empty: no Content-Type header
  std::string token;          // empty: no "Authorization: Bearer" header
  std::string authorization;  // the Authorization header as is, when token is empty
  BodyReader body;            // empty: no body
  int64_t bodySize = -1;      // -1: unknown (sent chunked)
  // Keeps the connection open after a complete exchange, for a later
  // request that asks for it too (a small process-wide pool).
  bool reuseConnection = false;
};

// A started exchange whose status line and headers have arrived.
class Transfer {
 public:
  // Sends the request and waits for the answer's head. A transport failure
  // or the end of the context gives the error (the context's error is its
  // cause, so callers can test for cancellation).
  static tw::Result<std::unique_ptr<Transfer>> Start(const tw::Context& ctx, TransferRequest req);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  int Status() const;
  // Up to `n` bytes of the body; 0 at its end.
  tw::Result<size_t> Read(char* buf, size_t n);
  // Ends the exchange; later reads give 0.
  void Close();

  struct Impl;

 private:
  explicit Transfer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> p_;
};

}  // namespace kelpford::relayapi
