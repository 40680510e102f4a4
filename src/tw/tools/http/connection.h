// Connection<Stream>: one HTTP/1.1 connection over any stream (a TCP socket
// now, a tunnelled stream later). Written once: the idle wait for the next
// request header is stackless; each request's handler, the reads of its
// body (on demand, through the request's BodyReader) and the response
// writes run on a pooled coroutine stack. Requests on one connection are
// served strictly in order, so pipelined requests are safe. A response
// handed over to a Feed (server-sent events) is written after its handler
// has returned, by a loop on the event loop that holds no stack.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "tw/tools/http/body.h"
#include "tw/tools/http/feed.h"
#include "tw/tools/http/server_core.h"
#include "tw/tools/http/waiter.h"

namespace tw::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Yield = net::basic_yield_context<net::io_context::executor_type>;

// Stream operations the connection needs beyond reading and writing.
inline void CloseStream(net::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// "Date" header text for now, cached per thread for the current second.
inline const std::string& HttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    cachedAt = now;
  }
  return text;
}

// How a handler on a coroutine waits: timers and the blocking pool.
class CoroutineWaiter final : public Waiter {
 public:
  CoroutineWaiter(Worker& w, Yield& y) : w_(w), y_(y) {}

  bool SleepFor(const Context& ctx, std::chrono::steady_clock::duration d) override {
    if (ctx.Done()) return false;
    auto timer = std::make_shared<net::steady_timer>(w_.ioc, d);
    auto ex = w_.ioc.get_executor();
    auto id = ctx.OnCancel([timer, ex] { net::post(ex, [timer] { timer->cancel(); }); });
    boost::system::error_code ec;
    timer->async_wait(y_[ec]);
    ctx.RemoveCallback(id);
    return !ctx.Done();
  }

  void RunBlocking(std::function<void()> fn) override {
    std::exception_ptr failure;
    auto ex = w_.ioc.get_executor();
    net::thread_pool& pool = *w_.core.blocking;
    net::async_initiate<Yield&, void()>(
        [&](auto handler) {
          net::post(pool, [fn = std::move(fn), handler = std::move(handler), ex, &failure]() mutable {
            LowerThreadPriority();
            try {
              fn();
            } catch (...) {  // a pool thread, not a coroutine: nothing to unwind here
              failure = std::current_exception();
            }
            net::post(ex, std::move(handler));
          });
        },
        y_);
    if (failure) std::rethrow_exception(failure);
  }

 private:
  Worker& w_;
  Yield& y_;
};

template <class Stream>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Worker& w, Stream stream, std::string remote, bool tls)
      : w_(w), stream_(std::move(stream)), timer_(w.ioc), remote_(std::move(remote)), tls_(tls) {}
  ~Connection() override { w_.conns.erase(this); }

  void Start() {
    w_.conns.insert(this);
    ReadHeader();
  }

  bool Idle() const override { return idle_; }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    CloseStream(stream_);
    CloseFeed(feedEnd_);
  }

  // Server shutdown: a handed-over stream finishes its body cleanly (after
  // the write in progress) and the connection closes.
  void EndFeed() override {
    if (!feed_ || closed_) return;
    feedEnd_ = Feed::EndReason::Shutdown;
    if (writing_) {
      ending_ = true;
    } else {
      FinishFeed();
    }
  }

 private:
  class Writer;
  class Body;

  // Unread body bytes that are read and dropped after the handler so that
  // the connection can serve the next request; beyond this it is closed.
  static constexpr size_t kDiscardBound = 256 * 1024;

  const ServerConfig& cfg() const { return w_.core.cfg; }

  // Closes the stream when `d` passes before the next Arm or Disarm.
  void Arm(std::chrono::milliseconds d) {
    unsigned gen = ++gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = this->shared_from_this(), gen](boost::system::error_code ec) {
      if (!ec && gen == self->gen_) self->Close();
    });
  }
  void Disarm() {
    ++gen_;
    timer_.cancel();
  }

  void ReadHeader() {
    idle_ = true;
    if (closed_ || w_.closing) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(cfg().maxHeaderBytes));
    if (cfg().maxBodyBytes) {
      parser_->body_limit(std::uint64_t(cfg().maxBodyBytes));
    } else {
      parser_->body_limit(boost::none);
    }
    Arm(cfg().readHeaderTimeout);
    started_ = std::chrono::steady_clock::now();
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(boost::system::error_code ec) {
    if (ec) return OnReadError(ec);
    idle_ = false;
    // The body is read by the handler, on demand.
    Dispatch();
  }

  // A request that cannot be read: answer the client when the fault is
  // theirs, then close.
  void OnReadError(boost::system::error_code ec) {
    Disarm();
    int status = 0;
    if (ec == bhttp::error::body_limit) {
      status = 413;
    } else if (ec == bhttp::error::header_limit) {
      status = 431;
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message) {
      status = 400;
    }
    if (status == 0 || closed_) return Close();
    idle_ = false;
    std::string body = fmt::format("{} {}", status, StatusText(status));
    reject_ = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          body, body.size(), body);
    Arm(cfg().writeTimeout);
    net::async_write(stream_, net::buffer(reject_),
                     [self = this->shared_from_this()](boost::system::error_code, size_t) { self->Close(); });
  }

  void Dispatch() {
    Disarm();
    w_.core.RequestStarted();
    auto self = this->shared_from_this();
    net::spawn(
        w_.ioc.get_executor(), std::allocator_arg, PooledStack{&w_.stacks},
        [self](Yield y) { self->Run(y); },
        [self](std::exception_ptr e) {
          if (e) {
            self->w_.core.Log("http: a request ended by an unexpected exception");
            self->keepAlive_ = false;
          }
          self->w_.core.RequestEnded();
          if (self->feed_) {
            if (e || self->closed_) {
              self->feedEnd_ = Feed::EndReason::WriteFailed;
              self->Close();
            } else {
              self->StartFeed();
            }
            return;
          }
          if (self->keepAlive_ && !self->closed_) {
            self->ReadHeader();
          } else {
            self->Close();
          }
        });
  }

  void Run(Yield& y) {
    auto& msg = parser_->get();
    Request req;
    req.method.assign(msg.method_string());
    req.target.assign(msg.target());
    SplitTarget(req.target, req.path, req.rawQuery);
    req.versionMajor = int(msg.version() / 10);
    req.versionMinor = int(msg.version() % 10);
    for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
    auto body = std::make_shared<Body>(*this, y, msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue"));
    if (!parser_->is_done()) {
      auto declared = parser_->content_length();
      req.contentLength = declared ? std::int64_t(*declared) : -1;
      req.body = body;
    }
    req.remoteAddr = remote_;
    req.tls = tls_;
    req.context = w_.core.requestContext;
    CoroutineWaiter waiter(w_, y);
    req.waiter = &waiter;

    Writer out(*this, y, msg.version(), req.method == "HEAD", msg.keep_alive());
    try {
      w_.core.handler(req, out);
    } catch (const std::exception& e) {
      w_.core.Log(fmt::format("http: panic serving {}: {}", req.remoteAddr, e.what()));
      out.Abort();
    }
    // What the handler left unread must go before the next request can be
    // parsed; too much of it (or a broken body) closes the connection.
    if (!body->Drain(kDiscardBound)) out.CloseAfter();
    body->Detach();
    if (feed_ && !out.HandedOver()) CloseFeed(Feed::EndReason::WriteFailed);
    out.Finish();
    parser_.reset();
    keepAlive_ = out.KeepAlive();
  }

  // ---- the handed-over stream (Feed); all on the event loop, no stack

  void StartFeed() {
    // What an idle stream keeps should be small: the read buffer goes.
    buf_.shrink_to_fit();
    feedStarted_ = lastSent_ = std::chrono::steady_clock::now();
    std::weak_ptr<Connection> weak = this->shared_from_this();
    auto ex = w_.ioc.get_executor();
    feed_->Attach([weak, ex](Feed::Signal signal) {
      net::post(ex, [weak, signal] {
        auto self = weak.lock();
        if (!self || !self->feed_) return;
        if (signal == Feed::Signal::Drop) {
          self->feedEnd_ = Feed::EndReason::Dropped;
          self->Close();
        } else {
          self->Pump();
        }
      });
    });
    ArmFeedTimer();
    WatchPeer();
    Pump();
  }

  // Nothing more is read from a fed stream but its end: a peer that goes
  // away ends the stream at once, not at the next write. Anything it
  // sends is dropped.
  void WatchPeer() {
    stream_.async_read_some(net::buffer(peek_), [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) {
        self->feedEnd_ = Feed::EndReason::WriteFailed;
        return self->Close();
      }
      self->WatchPeer();
    });
  }

  void Pump() {
    if (!feed_ || writing_ || closed_ || ending_) return;
    Feed::State state;
    try {
      state = feed_->Pull(out_);
    } catch (const std::exception& e) {
      w_.core.Log(fmt::format("http: a response feed failed: {}", e.what()));
      state = Feed::State::Drop;
    }
    if (state == Feed::State::Drop) {
      feedEnd_ = Feed::EndReason::Dropped;
      return Close();
    }
    if (state == Feed::State::End) {
      ending_ = true;
      feedEnd_ = Feed::EndReason::Finished;
    }
    if (out_.empty()) {
      if (ending_) FinishFeed();
      return;
    }
    writing_ = true;
    auto done = [self = this->shared_from_this()](boost::system::error_code ec, size_t) { self->OnFeedWritten(ec); };
    if (chunked_) {
      net::async_write(stream_, bhttp::make_chunk(net::buffer(out_)), std::move(done));
    } else {
      net::async_write(stream_, net::buffer(out_), std::move(done));
    }
  }

  void OnFeedWritten(boost::system::error_code ec) {
    writing_ = false;
    if (out_.capacity() > 4096) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    if (ec || closed_) {
      if (!closed_) feedEnd_ = Feed::EndReason::WriteFailed;
      return Close();
    }
    lastSent_ = std::chrono::steady_clock::now();
    if (ending_) return FinishFeed();
    Pump();
  }

  // Ends the feed and the body: the last chunk, then the end of the
  // connection (its read side belongs to WatchPeer until then).
  void FinishFeed() {
    ending_ = true;
    CloseFeed(feedEnd_);
    if (closed_) return;
    if (!chunked_) return Close();
    writing_ = true;
    Arm(cfg().writeTimeout);
    net::async_write(stream_, bhttp::make_chunk_last(),
                     [self = this->shared_from_this()](boost::system::error_code, size_t) {
                       self->writing_ = false;
                       self->Disarm();
                       self->Close();
                     });
  }

  void CloseFeed(Feed::EndReason reason) {
    if (!feed_) return;
    ++gen_;  // the feed timer, if armed, no longer counts
    auto f = std::move(feed_);
    f->Closed(reason);
  }

  // One timer for both limits: it fires at the nearer one and, when
  // writes moved the idle limit on meanwhile, waits again.
  void ArmFeedTimer() {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::time_point::max();
    if (feedTimeouts_.idle.count() > 0) deadline = lastSent_ + feedTimeouts_.idle;
    if (feedTimeouts_.max.count() > 0) deadline = std::min(deadline, feedStarted_ + feedTimeouts_.max);
    if (deadline == clock::time_point::max()) return;
    unsigned gen = ++gen_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = this->shared_from_this(), gen](boost::system::error_code ec) {
      if (!ec && gen == self->gen_) self->OnFeedTimer();
    });
  }

  void OnFeedTimer() {
    if (!feed_ || closed_ || ending_) return;
    auto now = std::chrono::steady_clock::now();
    if (feedTimeouts_.max.count() > 0 && now >= feedStarted_ + feedTimeouts_.max) {
      feedEnd_ = Feed::EndReason::MaxTimeout;
    } else if (feedTimeouts_.idle.count() > 0 && now >= lastSent_ + feedTimeouts_.idle) {
      feedEnd_ = Feed::EndReason::IdleTimeout;
    } else {
      return ArmFeedTimer();
    }
    // A write still in progress at the limit is stuck: drop the peer.
    if (writing_) return Close();
    FinishFeed();
  }

  Worker& w_;
  Stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  net::steady_timer timer_;
  unsigned gen_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::string remote_;
  std::string reject_;
  bool tls_ = false;
  bool idle_ = true;
  bool closed_ = false;
  bool keepAlive_ = false;
  // The handed-over stream.
  std::shared_ptr<Feed> feed_;
  FeedTimeouts feedTimeouts_;
  Feed::EndReason feedEnd_ = Feed::EndReason::WriteFailed;
  std::chrono::steady_clock::time_point feedStarted_, lastSent_;
  std::string out_;
  char peek_[16];
  bool chunked_ = false;
  bool writing_ = false;
  bool ending_ = false;
};

// The BodyReader of one request: reads the body straight from the stream on
// the handler's coroutine, within the read timeout counted from the start
// of the request. A "100 Continue" goes out before the first read when the
// client asked for it. Unusable once the handler has returned.
template <class Stream>
class Connection<Stream>::Body final : public BodyReader {
 public:
  Body(Connection& c, Yield& y, bool expectContinue) : c_(c), y_(y), expectContinue_(expectContinue) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (detached_) return tw::Fail("http: the request body is read after the request ended");
    if (failure_) return tw::Fail(*failure_);
    auto& p = *c_.parser_;
    if (p.is_done() || buf.empty()) return size_t(0);
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      c_.Arm(c_.cfg().writeTimeout);
      net::async_write(c_.stream_, net::buffer(kContinue.data(), kContinue.size()), y_[ec]);
      c_.Disarm();
      if (ec) return Failed("http: sending 100 Continue: connection closed");
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          c_.started_ + c_.cfg().readTimeout - std::chrono::steady_clock::now());
      if (left.count() <= 0 || c_.closed_) return Failed("http: reading the request body: timeout");
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      boost::system::error_code ec;
      c_.Arm(left);
      bhttp::async_read_some(c_.stream_, c_.buf_, p, y_[ec]);
      c_.Disarm();
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = buf.size() - p.get().body().size;
      if (ec) {
        if (c_.closed_) return Failed("http: reading the request body: timeout");
        if (ec == bhttp::error::body_limit) return Failed("http: request body too large");
        if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == net::error::eof) {
          return Failed("http: unexpected end of the request body");
        }
        return Failed(fmt::format("http: reading the request body: {}", ec.message()));
      }
      if (n > 0 || p.is_done()) return n;
    }
  }

  // Reads and drops the rest of the body, up to `bound` bytes; false when
  // the connection cannot serve another request after this one.
  bool Drain(size_t bound) {
    if (failure_ || detached_ || discarded_) return false;
    auto& p = *c_.parser_;
    if (p.is_done()) return true;
    // The client still waits for our "100 Continue" before sending it.
    if (expectContinue_ && !continueSent_) return false;
    if (auto left = p.content_length_remaining(); left && *left > bound) return false;
    char tmp[16 * 1024];
    size_t total = 0;
    for (;;) {
      auto n = Read(tmp);
      if (!n) return false;
      if (*n == 0) return true;
      total += *n;
      if (total > bound) return false;
    }
  }

  void Discard() override { discarded_ = true; }
  void Detach() { detached_ = true; }

 private:
  std::unexpected<Error> Failed(std::string message) {
    failure_ = std::move(message);
    return tw::Fail(*failure_);
  }

  Connection& c_;
  Yield& y_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool detached_ = false;
  bool discarded_ = false;
  std::optional<std::string> failure_;
};

// The ResponseWriter of one request: buffers the body and sends it whole at
// the end, or from the first Flush on as chunks (HTTP/1.1) or as raw bytes
// until the connection closes (HTTP/1.0). HEAD answers carry the headers and
// the length of the body the handler wrote, never the body.
template <class Stream>
class Connection<Stream>::Writer final : public ResponseWriter {
 public:
  Writer(Connection& c, Yield& y, unsigned version, bool head, bool keepAlive)
      : c_(c), y_(y), version_(version), head_(head), keepAlive_(keepAlive) {}

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  Result<> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return tw::Fail("http: connection closed");
    length_ += data.size();
    if (head_ || !BodyAllowed()) return Ok();
    body_.append(data);
    if (streaming_ && body_.size() >= 64 * 1024) return SendBody();
    return Ok();
  }

  Result<> Flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_) return tw::Fail("http: connection closed");
    if (!headerSent_) {
      streaming_ = true;
      if (!SendStreamingHeader()) return tw::Fail("http: connection closed");
    }
    return SendBody();
  }

  // After an exception in the handler: a 500 when nothing was sent yet,
  // otherwise the connection is dropped.
  void Abort() {
    if (headerSent_) {
      failed_ = true;
      keepAlive_ = false;
      return;
    }
    header_.clear();
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    body_ = "Internal Server Error";
    length_ = body_.size();
    status_ = 500;
    keepAlive_ = false;
  }

  Result<> HandOver(std::shared_ptr<Feed> feed, FeedTimeouts timeouts) override {
    if (handedOver_) return tw::Fail("http: the response was handed over already");
    if (head_ || (status_ != 0 && !BodyAllowed())) return tw::Fail("http: a response without a body cannot be handed over");
    if (headerSent_ && !streaming_) return tw::Fail("http: the response was sent already");
    if (auto r = Flush(); !r) return r;
    handedOver_ = true;
    c_.feed_ = std::move(feed);
    c_.feedTimeouts_ = timeouts;
    c_.chunked_ = version_ >= 11;
    return Ok();
  }
  bool HandedOver() const { return handedOver_ && !failed_; }

  // The connection is closed after this response.
  void CloseAfter() { keepAlive_ = false; }

  void Finish() {
    if (failed_ || handedOver_) return;
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      SendWhole();
      return;
    }
    if (!streaming_ || head_ || !BodyAllowed()) return;
    if (!body_.empty() && !SendBody()) return;
    if (version_ >= 11) {
      c_.Arm(c_.cfg().writeTimeout);
      boost::system::error_code ec;
      net::async_write(c_.stream_, bhttp::make_chunk_last(), y_[ec]);
      c_.Disarm();
      if (ec) failed_ = true;
    }
  }

  bool KeepAlive() const {
    return keepAlive_ && !failed_ && !(streaming_ && version_ < 11) &&
           !beast::iequals(header_.Get("Connection"), "close");
  }

 private:
  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  template <class Body>
  void FillHeader(bhttp::response<Body>& h) {
    h.version(version_);
    h.result(static_cast<unsigned>(status_));
    if (h.reason().empty()) h.reason(std::string(StatusText(status_)));
    for (const auto& [k, v] : header_.Fields()) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
          beast::iequals(k, "Connection")) {
        continue;
      }
      h.insert(k, v);
    }
    if (!header_.Has("Date")) h.set(bhttp::field::date, HttpDate());
    h.keep_alive(KeepAlive());
  }

  void SendWhole() {
    headerSent_ = true;
    boost::system::error_code ec;
    c_.Arm(c_.cfg().writeTimeout);
    if (head_ || !BodyAllowed()) {
      bhttp::response<bhttp::empty_body> res;
      FillHeader(res);
      if (BodyAllowed()) {
        auto declared = header_.Get("Content-Length");
        if (!declared.empty() && length_ == 0) {
          res.set(bhttp::field::content_length, declared);
        } else {
          res.content_length(length_);
        }
      }
      bhttp::response_serializer<bhttp::empty_body> sr(res);
      bhttp::async_write_header(c_.stream_, sr, y_[ec]);
    } else {
      bhttp::response<bhttp::string_body> res;
      FillHeader(res);
      res.body() = std::move(body_);
      res.content_length(res.body().size());
      bhttp::async_write(c_.stream_, res, y_[ec]);
    }
    c_.Disarm();
    if (ec) failed_ = true;
  }

  bool SendStreamingHeader() {
    headerSent_ = true;
    bhttp::response<bhttp::empty_body> res;
    FillHeader(res);
    if (!head_ && BodyAllowed() && version_ >= 11) res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    boost::system::error_code ec;
    c_.Arm(c_.cfg().writeTimeout);
    bhttp::async_write_header(c_.stream_, sr, y_[ec]);
    c_.Disarm();
    if (ec) failed_ = true;
    return !failed_;
  }

  Result<> SendBody() {
    if (body_.empty() || head_) return Ok();
    boost::system::error_code ec;
    c_.Arm(c_.cfg().writeTimeout);
    if (version_ >= 11) {
      net::async_write(c_.stream_, bhttp::make_chunk(net::buffer(body_)), y_[ec]);
    } else {
      net::async_write(c_.stream_, net::buffer(body_), y_[ec]);
    }
    c_.Disarm();
    body_.clear();
    if (ec) {
      failed_ = true;
      return tw::Fail("http: connection closed");
    }
    return Ok();
  }

  Connection& c_;
  Yield& y_;
  unsigned version_;
  bool head_;
  bool keepAlive_;
  http::Header header_;
  std::string body_;
  size_t length_ = 0;
  int status_ = 0;
  bool headerSent_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  bool handedOver_ = false;
};

}  // namespace tw::http
