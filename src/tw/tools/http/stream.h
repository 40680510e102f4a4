// Stream and StreamListener: connections that do not come from a TCP
// listener (the streams of a multiplexed tunnel session). The server serves
// such a stream with the same connection code as a TCP socket; the stream's
// owner implements these two interfaces without seeing Asio.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tw/tools/errors/error.h"

namespace tw::http {

enum class StreamError {
  None,
  Eof,      // the peer closed its side; no more bytes will come
  Closed,   // closed locally, or the stream's session ended
  Reset,    // the peer reset the stream
  Timeout,  // the session gave up on the peer
};

// One bidirectional byte stream. At most one read and one write are
// outstanding at a time. Completion handlers may run on any thread (the
// stream's own); Close may be called from any thread and completes the
// outstanding operations with an error.
class Stream {
 public:
  using Handler = std::move_only_function<void(StreamError, size_t)>;

  virtual ~Stream() = default;
  // Reads at least one byte into `buf` (fewer than its size when that much
  // is there), or fails.
  virtual void ReadSome(std::span<char> buf, Handler done) = 0;
  // Writes a leading part of `bufs` (at least one byte), or fails. The
  // buffers stay valid until `done` runs.
  virtual void WriteSome(std::span<const std::span<const char>> bufs, Handler done) = 0;
  // Ends the stream in an orderly way (the peer reads the end of it).
  virtual void Close() = 0;
  // The remote end as "ip:port"; "" when unknown.
  virtual std::string RemoteAddr() const = 0;
};

// Where the streams come from: a tunnel session.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // Waits for the next stream. An error once the listener is closed or
  // broken: that ends Server::ServeStreams.
  virtual Result<std::unique_ptr<Stream>> Accept() = 0;
  // Makes a waiting and every later Accept fail. Any thread.
  virtual void Close() = 0;
};

}  // namespace tw::http
