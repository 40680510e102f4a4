// The session's protocol work. Impl and Stream::State are guarded by one
// lock (`state`): the transport's event loop takes it for every event, and a
// stream's reads and writes take it on the caller's thread, so that a read
// of buffered bytes or a write that fits the window needs no hop to the
// loop. Only the loop touches the transport and the write timer; a write
// from another thread asks the loop to flush. Completion handlers run after
// the lock is released. Accept's queue has its own lock.
#include "kelpford/yamux/session.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "kelpford/yamux/frame.h"

namespace kelpford::yamux {

namespace net = boost::asio;
using tw::http::StreamError;

namespace {
// Payload bytes per data frame, and bytes per transport write.
constexpr size_t kMaxFrameData = 64 * 1024;
constexpr size_t kMaxWriteBatch = 256 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
// Frame bytes queued for the transport above which stream writes wait for
// the queue to drain instead of completing at once.
constexpr size_t kMaxQueued = 1024 * 1024;
}  // namespace

// A mutex that spins a little before sleeping: the session's critical
// sections are short, and a worker that finds the loop inside one would
// otherwise pay two futex calls to wait a microsecond.
class SpinningMutex {
 public:
  SpinningMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SpinningMutex() { pthread_mutex_destroy(&m_); }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

struct Stream::State {
  explicit State(uint32_t i, uint32_t window) : id(i), recvWindow(window) {}
  uint32_t id;
  uint32_t sendWindow = kInitialWindow;
  // Credit the peer still has for sending to us.
  uint32_t recvWindow;
  // Received bytes the reader has not taken yet (within the window).
  std::string recv;
  size_t recvOff = 0;
  bool localClosed = false;   // FIN sent, or closed by the user
  bool remoteClosed = false;  // FIN received
  bool done = false;          // removed from the session
  StreamError failure = StreamError::None;  // why reads and writes fail now

  std::span<char> readBuf;
  tw::http::Stream::Handler readDone;
  std::vector<std::span<const char>> writeBufs;
  tw::http::Stream::Handler writeDone;
  bool blocked = false;  // waits in the session's `blocked` list
  std::unique_ptr<net::steady_timer> closeTimer;

  size_t Buffered() const { return recv.size() - recvOff; }
};

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  Impl(std::unique_ptr<Transport> t, Config c)
      : transport(std::move(t)),
        cfg(std::move(c)),
        ioc(transport->Context()),
        keepAliveTimer(ioc),
        pingTimer(ioc),
        writeTimer(ioc),
        readBuf(kReadBuffer) {}

  std::unique_ptr<Transport> transport;
  Config cfg;
  net::io_context& ioc;

  std::unordered_map<uint32_t, std::shared_ptr<Stream::State>> streams;
  uint32_t highestId = 0;  // the highest stream id the peer opened
  bool localGoAway = false;
  bool remoteGoAway = false;

  // Frames waiting for the transport, and what to finish once written.
  struct Out {
    std::string bytes;
    std::shared_ptr<Stream::State> stream;  // a data frame of this stream's write
    size_t data = 0;
  };
  std::deque<Out> queue;
  std::string writing;
  std::vector<Out> inFlight;
  bool writeBusy = false;
  bool flushPosted = false;
  size_t queued = 0;  // frame bytes in `queue` and `writing`
  std::vector<std::shared_ptr<Stream::State>> blocked;  // writes waiting for `queued` to shrink

  // Guards everything above and the streams' state.
  SpinningMutex state;
  // Handlers completed under `state`, run by Locked once it is released.
  std::vector<std::move_only_function<void()>> ready;

  net::steady_timer keepAliveTimer;
  net::steady_timer pingTimer;
  // Bounds each transport write. Armed once and re-armed only while writes
  // go on, rather than set and cancelled around every write.
  net::steady_timer writeTimer;
  bool writeTimerArmed = false;
  std::chrono::steady_clock::time_point writeSince;
  uint32_t pingId = 0;
  bool pingOutstanding = false;

  std::vector<char> readBuf;
  FrameReader reader;
  std::shared_ptr<Stream::State> payloadTo;  // where the current data payload goes (null: dropped)

  // Shared with the threads that call Accept, Wait, Err.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<std::shared_ptr<Stream::State>> acceptQueue;
  bool closed = false;
  std::optional<tw::Error> err;
  bool ended = false;  // the loop's own copy of `closed`
  size_t openCount = 0;

  // Runs `fn` under the state lock, then the handlers it completed.
  template <class F>
  void Locked(F&& fn) {
    std::vector<std::move_only_function<void()>> run;
    {
      std::lock_guard lk(state);
      fn();
      run.swap(ready);
    }
    for (auto& f : run) f();
  }

  void Complete(tw::http::Stream::Handler h, StreamError e, size_t n) {
    ready.push_back([h = std::move(h), e, n]() mutable { h(e, n); });
  }

  bool OnLoop() const { return ioc.get_executor().running_in_this_thread(); }

  void Log(std::string msg, tw::logger::Attrs attrs = {}) const {
    if (cfg.logger) {
      cfg.logger->Debug(std::move(msg), std::move(attrs));
    } else {
      tw::logger::Default().Debug(std::move(msg), std::move(attrs));
    }
  }

  // ---- start and end ----

  void Start() {
    ReadMore();
    if (cfg.enableKeepAlive) ArmKeepAlive();
  }

  // Ends the session; `why` is absent when it was closed here.
  void Shutdown(std::optional<tw::Error> why, StreamError streamErr = StreamError::Closed) {
    if (ended) return;
    ended = true;
    // The transport goes first, so that whoever waits for the end finds it closed.
    transport->Close();
    {
      std::lock_guard lk(mu);
      closed = true;
      err = why;
      acceptQueue.clear();
      openCount = 0;
    }
    cv.notify_all();
    if (why) Log("yamux: session ended", {{"error", why->message()}});
    keepAliveTimer.cancel();
    pingTimer.cancel();
    writeTimer.cancel();
    auto all = std::move(streams);
    streams.clear();
    for (auto& [id, s] : all) FailStream(*s, streamErr);
    for (auto& o : inFlight) {
      if (o.stream) FailStream(*o.stream, streamErr);
    }
    for (auto& o : queue) {
      if (o.stream) FailStream(*o.stream, streamErr);
    }
    queue.clear();
    queued = 0;
    blocked.clear();
    payloadTo.reset();
  }

  void ProtocolError(std::string what) {
    // Tell the peer why, best effort: the transport closes right after.
    Log("yamux: protocol error", {{"error", what}});
    Shutdown(tw::Error("yamux: protocol error: " + what));
  }

  // Fails the stream's pending operations and forgets it.
  void FailStream(Stream::State& s, StreamError e) {
    s.done = true;
    if (s.failure == StreamError::None) s.failure = e;
    if (s.closeTimer) s.closeTimer->cancel();
    if (s.readDone) {
      auto h = std::move(s.readDone);
      s.readDone = nullptr;
      Complete(std::move(h), s.failure, 0);
    }
    if (s.writeDone) {
      auto h = std::move(s.writeDone);
      s.writeDone = nullptr;
      s.writeBufs.clear();
      Complete(std::move(h), s.failure, 0);
    }
  }

  void Remove(Stream::State& s) {
    if (s.closeTimer) s.closeTimer->cancel();
    s.done = true;
    streams.erase(s.id);
    std::lock_guard lk(mu);
    if (openCount > 0) --openCount;
  }

  // ---- writing ----

  // Queues a frame; a data frame's payload is gathered from `parts`.
  void Send(Header h, std::span<const std::span<const char>> parts = {}, std::shared_ptr<Stream::State> owner = nullptr) {
    Out o;
    o.bytes.reserve(kHeaderSize + (h.type == Type::Data ? h.length : 0));
    o.bytes.resize(kHeaderSize);
    EncodeHeader(h, o.bytes.data());
    if (h.type == Type::Data) {
      for (auto p : parts) {
        if (o.bytes.size() - kHeaderSize >= h.length) break;
        o.bytes.append(p.data(), std::min<size_t>(p.size(), h.length - (o.bytes.size() - kHeaderSize)));
      }
      o.data = o.bytes.size() - kHeaderSize;
    }
    o.stream = std::move(owner);
    queued += o.bytes.size();
    queue.push_back(std::move(o));
    Flush();
  }

  void Flush() {
    if (writeBusy || queue.empty() || IsClosedHere()) return;
    if (!OnLoop()) {
      if (!flushPosted) {
        flushPosted = true;
        net::post(ioc, [self = shared_from_this()] {
          self->Locked([&] {
            self->flushPosted = false;
            self->Flush();
          });
        });
      }
      return;
    }
    writing.clear();
    inFlight.clear();
    if (queue.size() == 1) {
      writing.swap(queue.front().bytes);  // the common case: one frame, no copy
      inFlight.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    while (!queue.empty() && (writing.empty() || writing.size() + queue.front().bytes.size() <= kMaxWriteBatch)) {
      writing += queue.front().bytes;
      queue.front().bytes.clear();
      inFlight.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    writeBusy = true;
    writeSince = std::chrono::steady_clock::now();
    if (!writeTimerArmed) ArmWriteTimer(cfg.connectionWriteTimeout);
    transport->Write(writing, [self = shared_from_this()](tw::Result<size_t> r) {
      self->Locked([&] { self->OnWritten(r); });
    });
  }

  void ArmWriteTimer(std::chrono::steady_clock::duration after) {
    writeTimerArmed = true;
    writeTimer.expires_after(after);
    writeTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->Locked([&] {
        self->writeTimerArmed = false;
        if (ec || !self->writeBusy || self->IsClosedHere()) return;
        auto taken = std::chrono::steady_clock::now() - self->writeSince;
        if (taken >= self->cfg.connectionWriteTimeout) {
          return self->Shutdown(tw::Error("yamux: connection write timeout"), StreamError::Timeout);
        }
        self->ArmWriteTimer(self->cfg.connectionWriteTimeout - taken);
      });
    });
  }

  void OnWritten(const tw::Result<size_t>& r) {
    writeBusy = false;
    if (IsClosedHere()) return;
    if (!r) return Shutdown(r.error().Wrap("yamux: writing"));
    queued -= std::min(queued, writing.size());
    inFlight.clear();
    // Writes that waited for room go on, oldest first.
    auto waiting = std::move(blocked);
    blocked.clear();
    for (auto& s : waiting) {
      s->blocked = false;
      TryWrite(s);
    }
    Flush();
  }

  bool IsClosedHere() const { return ended; }

  // ---- keep-alive ----

  void ArmKeepAlive() {
    keepAliveTimer.expires_after(cfg.keepAliveInterval);
    keepAliveTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->Locked([&] {
        if (self->IsClosedHere()) return;
        self->SendPing();
        self->ArmKeepAlive();
      });
    });
  }

  void SendPing() {
    if (pingOutstanding) return;  // the previous one is still timed
    pingOutstanding = true;
    ++pingId;
    Send({kVersion, Type::Ping, kSyn, 0, pingId});
    pingTimer.expires_after(cfg.connectionWriteTimeout);
    pingTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->Locked([&] {
        if (self->pingOutstanding) self->Shutdown(tw::Error("yamux: keepalive timeout"), StreamError::Timeout);
      });
    });
  }

  // ---- reading ----

  void ReadMore() {
    if (IsClosedHere()) return;
    transport->ReadSome(readBuf,
                        [self = shared_from_this()](tw::Result<size_t> r) { self->Locked([&] { self->OnRead(r); }); });
  }

  void OnRead(const tw::Result<size_t>& r) {
    if (IsClosedHere()) return;
    if (!r) return Shutdown(r.error().Wrap("yamux: reading"));
    std::span<const char> in(readBuf.data(), *r);
    for (;;) {
      auto ev = reader.Next(in);
      if (ev.kind == FrameReader::Event::NeedMore) break;
      if (ev.kind == FrameReader::Event::Invalid) return ProtocolError(ev.error);
      if (ev.kind == FrameReader::Event::Payload) {
        OnPayload(ev.payload, ev.last);
      } else {
        OnFrame(ev.header);
      }
      if (IsClosedHere()) return;
    }
    ReadMore();
  }

  void OnFrame(const Header& h) {
    switch (h.type) {
      case Type::Data:
      case Type::WindowUpdate:
        return OnStreamFrame(h);
      case Type::Ping:
        if (h.flags & kSyn) {
          Send({kVersion, Type::Ping, kAck, 0, h.length});
        } else if ((h.flags & kAck) && pingOutstanding && h.length == pingId) {
          pingOutstanding = false;
          pingTimer.cancel();
        }
        return;
      case Type::GoAway:
        remoteGoAway = true;
        if (h.length != uint32_t(GoAwayCode::Normal)) {
          Log("yamux: the peer is going away", {{"code", int64_t(h.length)}});
        }
        return;
    }
  }

  void OnStreamFrame(const Header& h) {
    payloadTo.reset();
    if (h.streamId == 0) return ProtocolError("stream frame on stream 0");
    std::shared_ptr<Stream::State> s;
    if (auto it = streams.find(h.streamId); it != streams.end()) s = it->second;
    if (h.flags & kSyn) {
      if (s) return ProtocolError(fmt::format("stream {} opened twice", h.streamId));
      s = Incoming(h.streamId);
      if (!s) return;  // refused; any payload is dropped
    } else if (!s) {
      // Frames in flight for a stream that ended here are dropped; a stream
      // the peer never opened is a fault.
      if (h.streamId > highestId) return ProtocolError(fmt::format("frame for unknown stream {}", h.streamId));
      return;
    }
    if (h.type == Type::Data && h.length > 0) {
      if (s->remoteClosed) return ProtocolError(fmt::format("data on stream {} after its end", h.streamId));
      if (h.length > s->recvWindow) {
        return ProtocolError(fmt::format("stream {} overran its receive window ({} > {})", h.streamId, h.length,
                                         s->recvWindow));
      }
      s->recvWindow -= h.length;
      payloadTo = s;
    }
    if (h.type == Type::WindowUpdate && h.length > 0) {
      uint64_t grown = uint64_t(s->sendWindow) + h.length;
      if (grown > UINT32_MAX) return ProtocolError(fmt::format("stream {} window grew past 4 GiB", h.streamId));
      s->sendWindow = uint32_t(grown);
      TryWrite(s);
    }
    if (h.flags & kRst) {
      Remove(*s);
      FailStream(*s, StreamError::Reset);
      payloadTo.reset();
      return;
    }
    if (h.flags & kFin) {
      if (!(h.type == Type::Data && h.length > 0)) {
        OnRemoteFin(s);
      } else {
        finAfterPayload_ = true;
      }
    }
  }

  bool finAfterPayload_ = false;

  void OnPayload(std::span<const char> bytes, bool last) {
    if (payloadTo && !payloadTo->done && !payloadTo->localClosed) {
      auto& s = *payloadTo;
      if (s.recvOff > 0 && s.recvOff >= s.recv.size() / 2) {
        s.recv.erase(0, s.recvOff);
        s.recvOff = 0;
      }
      s.recv.append(bytes.data(), bytes.size());
      if (last || s.readDone) DeliverRead(s);
    }
    if (last) {
      auto s = std::move(payloadTo);
      payloadTo.reset();
      if (finAfterPayload_) {
        finAfterPayload_ = false;
        if (s) OnRemoteFin(s);
      }
    }
  }

  void OnRemoteFin(const std::shared_ptr<Stream::State>& s) {
    if (s->remoteClosed || s->done) return;
    s->remoteClosed = true;
    if (s->localClosed) {
      Remove(*s);
      return;
    }
    DeliverRead(*s);
  }

  std::shared_ptr<Stream::State> Incoming(uint32_t id) {
    highestId = std::max(highestId, id);
    bool full = false;
    {
      std::lock_guard lk(mu);
      full = acceptQueue.size() >= cfg.acceptBacklog;
    }
    if (localGoAway || full) {
      if (full) Log("yamux: backlog exceeded, stream reset", {{"stream", int64_t(id)}});
      Send({kVersion, Type::WindowUpdate, kRst, id, 0});
      return nullptr;
    }
    auto s = std::make_shared<Stream::State>(id, kInitialWindow);
    streams.emplace(id, s);
    {
      std::lock_guard lk(mu);
      acceptQueue.push_back(s);
      ++openCount;
    }
    cv.notify_one();
    return s;
  }

  // ---- stream operations (on the loop) ----

  void OnAccepted(const std::shared_ptr<Stream::State>& s) {
    if (s->done || IsClosedHere()) return;
    // The peer learns here that its stream was taken; the window stays as
    // it started unless the configured maximum is larger.
    uint32_t delta = cfg.maxStreamWindowSize > kInitialWindow ? cfg.maxStreamWindowSize - kInitialWindow : 0;
    s->recvWindow += delta;
    Send({kVersion, Type::WindowUpdate, kAck, s->id, delta});
  }

  void DeliverRead(Stream::State& s) {
    if (!s.readDone) return;
    size_t have = s.Buffered();
    if (have == 0) {
      if (s.failure != StreamError::None || s.remoteClosed) {
        auto h = std::move(s.readDone);
        s.readDone = nullptr;
        Complete(std::move(h), s.failure != StreamError::None ? s.failure : StreamError::Eof, 0);
      }
      return;
    }
    size_t n = std::min(have, s.readBuf.size());
    std::memcpy(s.readBuf.data(), s.recv.data() + s.recvOff, n);
    s.recvOff += n;
    if (s.recvOff == s.recv.size()) {
      s.recv.clear();
      s.recvOff = 0;
    }
    auto h = std::move(s.readDone);
    s.readDone = nullptr;
    GiveWindow(s);
    Complete(std::move(h), StreamError::None, n);
  }

  // Gives consumed window back once half of it is used up.
  void GiveWindow(Stream::State& s) {
    if (s.done || s.remoteClosed) return;
    uint32_t max = std::max(cfg.maxStreamWindowSize, kInitialWindow);
    uint64_t used = uint64_t(s.recvWindow) + s.Buffered();
    if (used >= max) return;
    uint32_t delta = uint32_t(max - used);
    if (delta < max / 2) return;
    s.recvWindow += delta;
    Send({kVersion, Type::WindowUpdate, 0, s.id, delta});
  }

  void Read(const std::shared_ptr<Stream::State>& s, std::span<char> buf, tw::http::Stream::Handler done) {
    if (s->readDone) return Complete(std::move(done), StreamError::Closed, 0);  // one read at a time
    s->readBuf = buf;
    s->readDone = std::move(done);
    if (s->localClosed && s->failure == StreamError::None) {
      auto h = std::move(s->readDone);
      s->readDone = nullptr;
      return Complete(std::move(h), StreamError::Closed, 0);
    }
    DeliverRead(*s);
  }

  void Write(const std::shared_ptr<Stream::State>& s, std::span<const std::span<const char>> bufs,
             tw::http::Stream::Handler done) {
    if (s->writeDone) return Complete(std::move(done), StreamError::Closed, 0);  // one write at a time
    if (s->failure != StreamError::None || s->localClosed || s->done) {
      return Complete(std::move(done), s->failure != StreamError::None ? s->failure : StreamError::Closed, 0);
    }
    s->writeBufs.assign(bufs.begin(), bufs.end());
    s->writeDone = std::move(done);
    TryWrite(s);
  }

  // Copies what the window allows of the pending write into one data frame
  // and completes the write with that many bytes; the caller writes the
  // rest. With the window at zero the write waits for a window update, and
  // with the transport far behind, for the queue to drain.
  void TryWrite(const std::shared_ptr<Stream::State>& s) {
    if (!s->writeDone || s->sendWindow == 0 || s->done) return;
    if (queued >= kMaxQueued) {
      if (!s->blocked) {
        s->blocked = true;
        blocked.push_back(s);
      }
      return;
    }
    size_t total = 0;
    for (auto b : s->writeBufs) total += b.size();
    size_t n = std::min<size_t>({s->sendWindow, kMaxFrameData, total});
    auto h = std::move(s->writeDone);
    s->writeDone = nullptr;
    if (n > 0) {
      s->sendWindow -= uint32_t(n);
      Send({kVersion, Type::Data, 0, s->id, uint32_t(n)}, s->writeBufs, s);
    }
    s->writeBufs.clear();
    Complete(std::move(h), StreamError::None, n);
  }

  void CloseStream(const std::shared_ptr<Stream::State>& s) {
    if (s->localClosed || s->done) {
      s->localClosed = true;
      return;
    }
    s->localClosed = true;
    // What the user no longer reads or writes fails now.
    s->recv.clear();
    s->recvOff = 0;
    if (s->readDone) {
      auto h = std::move(s->readDone);
      s->readDone = nullptr;
      Complete(std::move(h), StreamError::Closed, 0);
    }
    if (s->writeDone) {
      auto h = std::move(s->writeDone);
      s->writeDone = nullptr;
      s->writeBufs.clear();
      Complete(std::move(h), StreamError::Closed, 0);
    }
    Send({kVersion, Type::WindowUpdate, kFin, s->id, 0});
    if (s->remoteClosed) {
      Remove(*s);
      return;
    }
    s->closeTimer = std::make_unique<net::steady_timer>(ioc, cfg.streamCloseTimeout);
    s->closeTimer->async_wait([self = shared_from_this(), s](boost::system::error_code ec) {
      if (ec) return;
      self->Locked([&] {
        if (s->done || self->IsClosedHere()) return;
        self->Send({kVersion, Type::WindowUpdate, kRst, s->id, 0});
        self->Remove(*s);
      });
    });
  }

  void ResetStream(const std::shared_ptr<Stream::State>& s) {
    if (s->done) return;
    Send({kVersion, Type::WindowUpdate, kRst, s->id, 0});
    Remove(*s);
    FailStream(*s, StreamError::Closed);
  }
};

// ---- Session ----

std::shared_ptr<Session> Session::Server(std::unique_ptr<Transport> transport, Config config) {
  std::shared_ptr<Session> s(new Session());
  s->remote_ = transport->RemoteAddr();
  s->impl_ = std::make_shared<Impl>(std::move(transport), std::move(config));
  net::post(s->impl_->ioc, [impl = s->impl_] { impl->Locked([&] { impl->Start(); }); });
  return s;
}

Session::~Session() { Close(); }

tw::Result<std::unique_ptr<Stream>> Session::AcceptStream() {
  std::shared_ptr<Stream::State> st;
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->closed || !impl_->acceptQueue.empty(); });
    if (impl_->closed) {
      if (impl_->err) return tw::Fail(tw::Error::Wrapped("yamux: session closed: " + impl_->err->message(), *impl_->err));
      return tw::Fail("yamux: session closed");
    }
    st = std::move(impl_->acceptQueue.front());
    impl_->acceptQueue.pop_front();
  }
  net::post(impl_->ioc, [impl = impl_, st] { impl->Locked([&] { impl->OnAccepted(st); }); });
  return std::make_unique<Stream>(shared_from_this(), std::move(st));
}

tw::Result<std::unique_ptr<tw::http::Stream>> Session::Accept() {
  auto s = AcceptStream();
  if (!s) return tw::Fail(s.error());
  return std::unique_ptr<tw::http::Stream>(std::move(*s));
}

void Session::Close() {
  if (!impl_) return;
  net::post(impl_->ioc, [impl = impl_] { impl->Locked([&] { impl->Shutdown(std::nullopt); }); });
}

void Session::GoAway() {
  net::post(impl_->ioc, [impl = impl_] {
    impl->Locked([&] {
      impl->localGoAway = true;
      impl->Send({kVersion, Type::GoAway, 0, 0, uint32_t(GoAwayCode::Normal)});
    });
  });
}

bool Session::IsClosed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

std::optional<tw::Error> Session::Err() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err;
}

void Session::Wait() const {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->closed; });
}

size_t Session::Backlog() const {
  std::lock_guard lk(impl_->mu);
  return impl_->acceptQueue.size();
}

size_t Session::NumStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->openCount;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> session, std::shared_ptr<State> state)
    : session_(std::move(session)), state_(std::move(state)) {}

Stream::~Stream() { Close(); }

void Stream::ReadSome(std::span<char> buf, Handler done) {
  auto& impl = *session_->impl_;
  impl.Locked([&] { impl.Read(state_, buf, std::move(done)); });
}

void Stream::WriteSome(std::span<const std::span<const char>> bufs, Handler done) {
  auto& impl = *session_->impl_;
  impl.Locked([&] { impl.Write(state_, bufs, std::move(done)); });
}

void Stream::Close() {
  auto& impl = *session_->impl_;
  impl.Locked([&] { impl.CloseStream(state_); });
}

void Stream::Reset() {
  auto& impl = *session_->impl_;
  impl.Locked([&] { impl.ResetStream(state_); });
}

uint32_t Stream::Id() const { return state_->id; }

std::string Stream::RemoteAddr() const { return session_->RemoteAddr(); }

}  // namespace kelpford::yamux
