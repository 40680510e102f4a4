// StreamSocket: a Stream (stream.h) seen as an Asio AsyncReadStream and
// AsyncWriteStream bound to a worker's event loop, so that Connection<>
// serves it like a TCP socket. The stream completes on its own thread; each
// completion is handed back to the executor of the waiting operation.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tw/tools/http/stream.h"

namespace tw::http {

// Owns the Stream. Both operations go through async_initiate, so any Asio completion token works
// with them. Because the gathered buffers live in a member, only one write may be outstanding at a
// time.
class StreamSocket {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  StreamSocket(boost::asio::io_context& ioc, std::unique_ptr<Stream> s) : ex_(ioc.get_executor()), s_(std::move(s)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Stream& stream() { return *s_; }
  void Close() { s_->Close(); }

  // Closed maps to operation_aborted, so a locally closed stream looks like a cancelled socket
  // operation. The return after the switch covers values outside the enum.
  static boost::system::error_code ErrorCode(StreamError e) {
    namespace err = boost::asio::error;
    switch (e) {
      case StreamError::None:
        return {};
      case StreamError::Eof:
        return err::eof;
      case StreamError::Closed:
        return err::operation_aborted;
      case StreamError::Reset:
        return err::connection_reset;
      case StreamError::Timeout:
        return err::timed_out;
    }
    return err::operation_aborted;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          // Stream::ReadSome takes a single span, so only the first non-empty buffer is read into.
          // For example, with buffers of sizes 0, 100 and 50, at most 100 bytes land in the second
          // buffer.
          std::span<char> first;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() > 0) {
              first = {static_cast<char*>(b.data()), b.size()};
              break;
            }
          }
          auto ex = boost::asio::get_associated_executor(handler, ex_);
          // With no room to read into, the operation completes with no error and 0 bytes. It is
          // posted, so the handler never runs inside the initiating call.
          if (first.empty()) {
            boost::asio::post(ex, [h = std::move(handler)]() mutable { h(boost::system::error_code{}, 0); });
            return;
          }
          // The stream completes on its own thread. The result is posted to the handler's
          // associated executor, which defaults to the worker's loop, so connection code keeps
          // running there.
          s_->ReadSome(first, [h = std::move(handler), ex](StreamError e, size_t n) mutable {
            boost::asio::post(ex, [h = std::move(h), e, n]() mutable { h(ErrorCode(e), n); });
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          // At most 16 non-empty buffers are offered and the rest are left for later calls. This
          // is allowed because a write may cover only a leading part.
          size_t count = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs) && count < parts_.size(); ++it) {
            boost::asio::const_buffer b = *it;
            if (b.size() > 0) parts_[count++] = {static_cast<const char*>(b.data()), b.size()};
          }
          auto ex = boost::asio::get_associated_executor(handler, ex_);
          if (count == 0) {
            boost::asio::post(ex, [h = std::move(handler)]() mutable { h(boost::system::error_code{}, 0); });
            return;
          }
          // WriteSome needs its buffers valid until done runs. A local array would be gone when
          // the initiation returns, so the spans sit in the member parts_.
          s_->WriteSome(std::span(parts_.data(), count), [h = std::move(handler), ex](StreamError e, size_t n) mutable {
            boost::asio::post(ex, [h = std::move(h), e, n]() mutable { h(ErrorCode(e), n); });
          });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::unique_ptr<Stream> s_;
  // The write in progress, gathered (one write at a time).
  std::array<std::span<const char>, 16> parts_{};
};

// The orderly close the connection template finds by argument lookup, like the TlsStream overload
// in tls_connection.cpp.
inline void CloseStream(StreamSocket& s) { s.Close(); }

}  // namespace tw::http
