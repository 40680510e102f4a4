// BodyReader: how a handler reads a request body, on demand. The server's
// reader waits for the client without holding the thread (the handler's
// coroutine yields) and decodes chunked bodies; wrappers (a size limit, a
// rereadable copy) stack on top of it.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "tw/tools/errors/error.h"

namespace tw::http {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the next bytes of the body into `buf` (at most buf.size()); 0
  // means the body has ended. An error is final for this reader.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Starts over at the first byte, when the reader keeps what it served
  // (a rereadable body); does nothing otherwise.
  virtual void Reread() {}
  // Says the rest of the body is not wanted (it went over a limit): the
  // server then closes the connection after the response instead of
  // reading the rest to reach the next request.
  virtual void Discard() {}
  // Releases what the reader holds; reading afterwards fails.
  virtual Result<> Close() { return Ok(); }
};

// A body held in memory (tests, internal requests).
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads `r` to its end; fails once more than `max` bytes arrive. A null
// reader is an empty body.
Result<std::string> ReadAll(BodyReader* r, size_t max = std::numeric_limits<size_t>::max());

}  // namespace tw::http
