// Feeds arbitrary bytes to a yamux session as what the peer sends, in reads
// whose sizes the first byte picks, then accepts the streams it opened,
// reads from and writes to each, closes them and the session. Invariants:
// no crash, no hang, nothing leaked; a session that ended has an error.
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kelpford/yamux/frame.h"
#include "kelpford/yamux/session.h"

namespace {

namespace net = boost::asio;
using namespace kelpford::yamux;

class Feed final : public Transport {
 public:
  Feed(net::io_context& ioc, std::string data, size_t step) : ioc_(ioc), data_(std::move(data)), step_(step) {}
  net::io_context& Context() override { return ioc_; }
  void ReadSome(std::span<char> buf, Handler done) override {
    if (closed_) {
      net::post(ioc_, [done = std::move(done)]() mutable { done(tw::Fail("closed")); });
      return;
    }
    if (pos_ == data_.size()) {
      pending_ = std::move(done);  // the peer has said all it says; it stays connected
      return;
    }
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    net::post(ioc_, [done = std::move(done), n]() mutable { done(n); });
  }
  void Write(std::span<const char> buf, Handler done) override {
    written_ += buf.size();
    net::post(ioc_, [done = std::move(done), n = buf.size()]() mutable { done(n); });
  }
  void Close() override {
    closed_ = true;
    if (pending_) {
      net::post(ioc_, [done = std::move(pending_)]() mutable { done(tw::Fail("closed")); });
      pending_ = nullptr;
    }
  }
  std::string RemoteAddr() const override { return ""; }

 private:
  net::io_context& ioc_;
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
  Handler pending_;
};

struct Silent : tw::logger::Handler {
  bool Enabled(tw::logger::Level) const override { return false; }
  void Handle(tw::logger::Log) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = size_t(data[0] % 32) + 1;
  if (data[0] >= 224) step = 1 << 16;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The frame reader alone, in one piece: whatever it finds, it consumes.
  {
    FrameReader r;
    std::span<const char> in(bytes.data(), bytes.size());
    for (int guard = 0; guard < 1 << 20; ++guard) {
      auto before = in.size();
      auto ev = r.Next(in);
      if (ev.kind == FrameReader::Event::NeedMore || ev.kind == FrameReader::Event::Invalid) break;
      if (ev.kind == FrameReader::Event::Payload && ev.payload.empty()) __builtin_trap();
      if (in.size() > before) __builtin_trap();
    }
  }

  net::io_context ioc;
  Config cfg;
  cfg.enableKeepAlive = false;
  cfg.acceptBacklog = 8;
  cfg.logger = tw::logger::Logger(std::make_shared<Silent>());
  auto session = Session::Server(std::make_unique<Feed>(ioc, std::move(bytes), step), cfg);
  ioc.run();

  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::string> bufs;
  static const char reply[] = "HTTP/1.1 200 OK\r\n\r\n";
  std::span<const char> part(reply, sizeof reply - 1);
  while (!session->IsClosed() && session->Backlog() > 0) {
    auto s = session->AcceptStream();
    if (!s) break;
    streams.push_back(std::move(*s));
  }
  bufs.resize(streams.size(), std::string(4096, '\0'));
  for (size_t i = 0; i < streams.size(); ++i) {
    streams[i]->ReadSome(bufs[i], [](tw::http::StreamError, size_t) {});
    streams[i]->WriteSome(std::span(&part, 1), [](tw::http::StreamError, size_t) {});
  }
  ioc.restart();
  ioc.run();
  for (auto& s : streams) s->Close();
  if (step % 2) session->GoAway();
  session->Close();
  ioc.restart();
  ioc.run();
  if (!session->IsClosed()) __builtin_trap();
  streams.clear();
  session.reset();
  ioc.restart();
  ioc.run();
  return 0;
}
