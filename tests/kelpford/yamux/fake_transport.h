// A transport made of two byte queues, for driving a session frame by frame:
// the test feeds what "the peer" sends and reads what the session wrote.
#pragma once

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kelpford/yamux/frame.h"
#include "kelpford/yamux/transport.h"

namespace kf::yamuxtest {

namespace net = boost::asio;
using namespace kelpford::yamux;

// What both sides of the fake wire share.
struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;  // written by the session
  bool closed = false;
  bool stallWrites = false;  // writes then never complete (a peer that stopped reading)
};

class FakeTransport final : public Transport {
 public:
  FakeTransport(net::io_context& ioc, std::shared_ptr<Wire> wire) : ioc_(ioc), wire_(std::move(wire)) {}

  net::io_context& Context() override { return ioc_; }

  void ReadSome(std::span<char> buf, Handler done) override {
    buf_ = buf;
    pending_ = std::move(done);
    Pump();
  }
  void Write(std::span<const char> buf, Handler done) override {
    {
      std::lock_guard lk(wire_->mu);
      wire_->out.append(buf.data(), buf.size());
      if (wire_->stallWrites) {
        stalled_.push_back(std::move(done));
        done = nullptr;
      }
    }
    wire_->cv.notify_all();
    if (done) net::post(ioc_, [done = std::move(done), n = buf.size()]() mutable { done(n); });
  }
  void Close() override {
    stalled_.clear();  // they hold the session; a closed wire never completes them
    {
      std::lock_guard lk(wire_->mu);
      wire_->closed = true;
    }
    wire_->cv.notify_all();
    eof_ = true;
    Pump();
  }
  std::string RemoteAddr() const override { return "192.0.2.1:443"; }

  // On the loop: bytes from the peer.
  void Feed(std::string bytes) {
    in_ += bytes;
    Pump();
  }
  void FeedEof() {
    eof_ = true;
    Pump();
  }

 private:
  void Pump() {
    if (!pending_) return;
    if (!in_.empty()) {
      size_t n = std::min(in_.size(), buf_.size());
      std::memcpy(buf_.data(), in_.data(), n);
      in_.erase(0, n);
      auto h = std::move(pending_);
      pending_ = nullptr;
      net::post(ioc_, [h = std::move(h), n]() mutable { h(n); });
    } else if (eof_) {
      auto h = std::move(pending_);
      pending_ = nullptr;
      net::post(ioc_, [h = std::move(h)]() mutable { h(tw::Fail("fake: end of stream")); });
    }
  }

  net::io_context& ioc_;
  std::shared_ptr<Wire> wire_;
  std::string in_;
  bool eof_ = false;
  std::vector<Handler> stalled_;
  std::span<char> buf_;
  Handler pending_;
};

inline std::string Frame(Type t, uint16_t flags, uint32_t id, uint32_t length, std::string payload = {},
                         uint8_t version = kVersion) {
  Header h{version, t, flags, id, length};
  std::string s(kHeaderSize, '\0');
  EncodeHeader(h, s.data());
  return s + payload;
}

// The frames in `bytes` (payloads joined per frame).
struct Parsed {
  Header h;
  std::string payload;
};
inline std::vector<Parsed> ParseAll(const std::string& bytes) {
  std::vector<Parsed> frames;
  FrameReader r;
  std::span<const char> in(bytes.data(), bytes.size());
  for (;;) {
    auto ev = r.Next(in);
    if (ev.kind == FrameReader::Event::NeedMore || ev.kind == FrameReader::Event::Invalid) break;
    if (ev.kind == FrameReader::Event::Frame) {
      frames.push_back({ev.header, {}});
    } else {
      frames.back().payload.append(ev.payload.data(), ev.payload.size());
    }
  }
  return frames;
}

}  // namespace kf::yamuxtest
