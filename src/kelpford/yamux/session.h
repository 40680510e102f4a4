// Session: the accepting side of a yamux session over a Transport. The peer
// opens streams; Accept hands them out one by one, each usable as an HTTP
// connection (tw::http::Stream). Flow control works both ways: nothing is
// sent beyond the peer's window, the window is given back as the reader
// consumes data, and a peer that overruns its window ends the session.
// All protocol work runs on the transport's event loop; no thread is held
// per stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelpford/yamux/transport.h"
#include "tw/tools/errors/error.h"
#include "tw/tools/http/stream.h"
#include "tw/tools/logger/logger.h"

namespace kelpford::yamux {

using namespace std::chrono_literals;

struct Config {
  // Streams opened by the peer but not yet accepted; more are reset.
  size_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  std::chrono::milliseconds keepAliveInterval = 15s;
  // A write to the transport (and a keep-alive answer) must finish within
  // this time, or the session ends.
  std::chrono::milliseconds connectionWriteTimeout = 10s;
  uint32_t maxStreamWindowSize = kMaxWindow;
  // How long a stream this side opens may wait for the peer's answer; the
  // accepting side opens none, so it is kept only to describe the session.
  std::chrono::milliseconds streamOpenTimeout = 30s;
  // After this side closed a stream, how long the peer has to close its
  // side before the stream is reset.
  std::chrono::milliseconds streamCloseTimeout = 5min;
  // Where the session's own lines go (debug level); none: the default logger.
  std::optional<tw::logger::Logger> logger;

  static constexpr uint32_t kMaxWindow = 256 * 1024;
};

class Session;

// One stream of a session. Destroying it closes it.
class Stream final : public tw::http::Stream {
 public:
  struct State;
  Stream(std::shared_ptr<Session> session, std::shared_ptr<State> state);
  ~Stream() override;

  void ReadSome(std::span<char> buf, Handler done) override;
  void WriteSome(std::span<const std::span<const char>> bufs, Handler done) override;
  void Close() override;
  std::string RemoteAddr() const override;

  // Ends the stream at once for both sides.
  void Reset();
  uint32_t Id() const;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<State> state_;
};

class Session final : public tw::http::StreamListener, public std::enable_shared_from_this<Session> {
 public:
  // Starts the accepting side over `transport`.
  static std::shared_ptr<Session> Server(std::unique_ptr<Transport> transport, Config config = {});
  ~Session() override;

  // Waits for the next stream the peer opens. Fails once the session has
  // ended (closed here, by the peer, a broken transport or a protocol error).
  tw::Result<std::unique_ptr<tw::http::Stream>> Accept() override;
  tw::Result<std::unique_ptr<Stream>> AcceptStream();
  // Ends the session: every stream fails, the transport is closed. Any thread.
  void Close() override;
  // Tells the peer that no more streams are accepted (streams it opens
  // later are reset); open streams go on.
  void GoAway();

  bool IsClosed() const;
  // Why the session ended; nothing while it runs or when it was closed here.
  std::optional<tw::Error> Err() const;
  // Blocks until the session has ended.
  void Wait() const;
  // Streams open now (for tests and diagnostics).
  size_t NumStreams() const;
  // Streams opened by the peer and waiting for Accept.
  size_t Backlog() const;
  const std::string& RemoteAddr() const { return remote_; }

  struct Impl;

 private:
  friend class Stream;
  Session() = default;
  std::shared_ptr<Impl> impl_;
  std::string remote_;
};

}  // namespace kelpford::yamux
