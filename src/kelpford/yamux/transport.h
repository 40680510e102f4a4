// Transport: the ordered byte stream a session runs over (a WebSocket
// connection, or a TCP socket in tests). The session calls it only on the
// transport's event loop, which exactly one thread runs, and the transport
// completes every operation there.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "tw/tools/errors/error.h"

namespace boost::asio {
class io_context;
}

namespace kelpford::yamux {

class Transport {
 public:
  // The byte count, or why the operation failed (the transport is then
  // unusable).
  using Handler = std::move_only_function<void(tw::Result<size_t>)>;

  virtual ~Transport() = default;
  // The event loop the transport completes on; the session runs on it too.
  virtual boost::asio::io_context& Context() = 0;
  // Reads some bytes (at least one) into `buf`.
  virtual void ReadSome(std::span<char> buf, Handler done) = 0;
  // Writes all of `buf`, which stays valid until `done` runs.
  virtual void Write(std::span<const char> buf, Handler done) = 0;
  // Closes at once; outstanding operations complete with an error.
  virtual void Close() = 0;
  // The remote end as "ip:port", or "".
  virtual std::string RemoteAddr() const = 0;
};

}  // namespace kelpford::yamux
