// The session driven frame by frame through a fake transport: malformed
// input ends it, flow control holds both ways, and the stream life cycle
// (FIN, RST, close timeout, backlog) follows the protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kelpford/yamux/session.h"
#include "yamux/fake_transport.h"

using namespace kf::yamuxtest;
using namespace std::chrono_literals;
using tw::http::StreamError;

namespace {

struct Harness {
  // Keepalive is off by default so the session's own pings do not mix into the frames the tests
  // inspect.
  explicit Harness(Config cfg = Quiet()) : guard(ioc.get_executor()) {
    auto tr = std::make_unique<FakeTransport>(ioc, wire);
    // Ownership of the transport passes to Session::Server; the raw pointer is only used on the
    // loop while the session is alive.
    transport = tr.get();
    session = Session::Server(std::move(tr), std::move(cfg));
    // The work guard keeps ioc.run() from returning while the loop is idle, so this thread lives
    // until the destructor.
    thread = std::thread([this] { ioc.run(); });
  }
  // The order matters: close the session so pending handlers finish, drop the reference, release
  // the guard so run() can return once no work is left, then join.
  ~Harness() {
    session->Close();
    session.reset();
    guard.reset();
    thread.join();
  }
  static Config Quiet() {
    Config c;
    c.enableKeepAlive = false;
    return c;
  }

  // The fake's input buffer and pending read are touched only on the loop thread, so feeding is
  // posted there rather than called from the test thread.
  void Feed(std::string bytes) {
    net::post(ioc, [t = transport, b = std::move(bytes)] { t->Feed(b); });
  }
  void FeedEof() {
    net::post(ioc, [t = transport] { t->FeedEof(); });
  }

  // Waits until the frames written so far satisfy `pred` (false after 20 s).
  template <class Pred>
  bool WaitFrames(Pred pred) {
    // Write notifies this condition variable after each append. pred re-parses the whole output on
    // every wake and once more when the 20 s run out.
    std::unique_lock lk(wire->mu);
    return wire->cv.wait_for(lk, 20s, [&] { return pred(ParseAll(wire->out)); });
  }
  std::vector<Parsed> Frames() {
    std::lock_guard lk(wire->mu);
    return ParseAll(wire->out);
  }

  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  FakeTransport* transport = nullptr;
  std::shared_ptr<Session> session;
  std::thread thread;
};

// Blocks the test thread until the session's callback fires; buf and p live on this stack, which
// holds because get() waits for that callback. One call returns at most max bytes.
std::pair<StreamError, std::string> ReadOnce(tw::http::Stream& s, size_t max = 1 << 20) {
  std::promise<std::pair<StreamError, std::string>> p;
  std::string buf(max, '\0');
  s.ReadSome(buf, [&](StreamError e, size_t n) { p.set_value({e, buf.substr(0, n)}); });
  return p.get_future().get();
}

// WriteSome may take fewer bytes than offered, so the rest is resubmitted until all is taken or
// the first error is returned.
StreamError WriteAll(tw::http::Stream& s, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    std::promise<std::pair<StreamError, size_t>> p;
    std::span<const char> part(data.data() + off, data.size() - off);
    s.WriteSome(std::span(&part, 1), [&](StreamError e, size_t n) { p.set_value({e, n}); });
    auto [e, n] = p.get_future().get();
    if (e != StreamError::None) return e;
    off += n;
  }
  return StreamError::None;
}

size_t DataBytes(const std::vector<Parsed>& frames, uint32_t id) {
  size_t n = 0;
  for (auto& f : frames) {
    if (f.h.type == Type::Data && f.h.streamId == id) n += f.payload.size();
  }
  return n;
}

// All bits of flag must be set, so a flag of 0 matches any flags on that type and stream.
bool Has(const std::vector<Parsed>& frames, Type t, uint16_t flag, uint32_t id) {
  for (auto& f : frames) {
    if (f.h.type == t && (f.h.flags & flag) == flag && f.h.streamId == id) return true;
  }
  return false;
}

// Encoding and then decoding must give back each field, and the expected bytes pin the header's
// byte layout.
TEST(Frame, HeaderRoundTripsInNetworkOrder) {
  Header h{0, Type::WindowUpdate, kSyn | kFin, 0x01020304, 0xA0B0C0D0};
  char buf[kHeaderSize];
  EncodeHeader(h, buf);
  EXPECT_EQ(std::string(buf, kHeaderSize), std::string("\x00\x01\x00\x05\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 12));
  Header back = DecodeHeader(buf);
  EXPECT_EQ(back.type, Type::WindowUpdate);
  EXPECT_EQ(back.flags, kSyn | kFin);
  EXPECT_EQ(back.streamId, 0x01020304u);
  EXPECT_EQ(back.length, 0xA0B0C0D0u);
}

// Chunks of 1, 5, 13 bytes and the whole input cut headers and payloads at every kind of boundary.
// The Ping's length of 7 comes with no payload bytes, and the reader must not take the next
// frame's bytes as a payload.
TEST(Frame, ReaderCutsFramesAcrossArbitraryChunks) {
  std::string bytes = Frame(Type::Data, kSyn, 1, 5, "hello") + Frame(Type::Ping, kSyn, 0, 7) +
                      Frame(Type::Data, 0, 1, 3, "abc");
  for (size_t chunk : {size_t(1), size_t(5), size_t(13), bytes.size()}) {
    FrameReader r;
    std::vector<Parsed> got;
    for (size_t off = 0; off < bytes.size(); off += chunk) {
      std::span<const char> in(bytes.data() + off, std::min(chunk, bytes.size() - off));
      // Next consumes from in; the inner loop drains each chunk until NeedMore.
      for (;;) {
        auto ev = r.Next(in);
        ASSERT_NE(ev.kind, FrameReader::Event::Invalid);
        if (ev.kind == FrameReader::Event::NeedMore) break;
        if (ev.kind == FrameReader::Event::Frame) got.push_back({ev.header, {}});
        if (ev.kind == FrameReader::Event::Payload) got.back().payload.append(ev.payload.data(), ev.payload.size());
      }
    }
    ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(got[0].payload, "hello");
    EXPECT_EQ(got[1].h.type, Type::Ping);
    EXPECT_EQ(got[1].h.length, 7u);
    EXPECT_EQ(got[2].payload, "abc");
  }
}

// Once Invalid, the reader stays so: even a well-formed ping after the bad frame is refused.
TEST(Frame, ReaderRefusesBadVersionAndTypeForGood) {
  for (auto bad : {Frame(Type::Data, 0, 1, 0, {}, 1), Frame(Type(4), 0, 1, 0)}) {
    FrameReader r;
    std::span<const char> in(bad.data(), bad.size());
    auto ev = r.Next(in);
    EXPECT_EQ(ev.kind, FrameReader::Event::Invalid);
    EXPECT_FALSE(ev.error.empty());
    std::string more = Frame(Type::Ping, 0, 0, 1);
    std::span<const char> next(more.data(), more.size());
    EXPECT_EQ(r.Next(next).kind, FrameReader::Event::Invalid);
  }
}

// Each case gets a fresh harness. The session must end on its own, give an error containing the
// reason, fail Accept and close the transport.
TEST(Session, MalformedInputEndsTheSessionWithTheReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // One byte more than the initial window, so a single data frame overruns it.
  std::string window(kInitialWindow + 1, 'x');
  std::vector<Case> cases = {
      {"bad version", Frame(Type::Ping, kSyn, 0, 1, {}, 2), "unsupported protocol version 2"},
      {"unknown type", Frame(Type(9), 0, 0, 0), "unknown frame type 9"},
      {"window overrun", Frame(Type::Data, kSyn, 1, uint32_t(window.size()), window), "overran its receive window"},
      {"unknown stream", Frame(Type::Data, 0, 5, 2, "hi"), "frame for unknown stream 5"},
      {"reused id", Frame(Type::WindowUpdate, kSyn, 3, 0) + Frame(Type::WindowUpdate, kSyn, 3, 0), "stream 3 opened twice"},
      {"data after end", Frame(Type::Data, kSyn | kFin, 1, 1, "a") + Frame(Type::Data, 0, 1, 1, "b"),
       "data on stream 1 after its end"},
      {"stream zero", Frame(Type::Data, 0, 0, 0), "stream frame on stream 0"},
      {"window past 4 GiB",
       Frame(Type::WindowUpdate, kSyn, 1, 0) + Frame(Type::WindowUpdate, 0, 1, 0xFFFFFFF0u),
       "window grew past 4 GiB"},
  };
  for (auto& c : cases) {
    Harness h;
    h.Feed(c.bytes);
    h.session->Wait();
    auto err = h.session->Err();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err->message().find(c.error), std::string::npos) << c.name << ": " << err->message();
    auto accepted = h.session->Accept();
    EXPECT_FALSE(accepted) << c.name;
    // closed is written under the wire mutex from the loop thread.
    std::unique_lock lk(h.wire->mu);
    EXPECT_TRUE(h.wire->closed) << c.name;
  }
}

// Unlike the unknown-stream case above, data for a stream reset here must be dropped without
// ending the session. The ping answer proves the session read past it.
TEST(Session, FramesForAStreamThatEndedHereAreDropped) {
  Harness h;
  h.Feed(Frame(Type::WindowUpdate, kSyn, 1, 0));
  auto s = h.session->AcceptStream();
  ASSERT_TRUE(s);
  (*s)->Reset();
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::WindowUpdate, kRst, 1); }));
  // Still in flight from the peer when the reset crossed it.
  h.Feed(Frame(Type::Data, 0, 1, 3, "old") + Frame(Type::Ping, kSyn, 0, 42));
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::Ping, kAck, 0); }));
  EXPECT_FALSE(h.session->IsClosed());
}

// A SYN with data is answered by a WindowUpdate ACK. A FIN with data first delivers the bytes and
// then Eof. Close sends FIN, and the stream is removed once both sides have ended.
TEST(Session, AcceptAnswersWithAckAndDataFlowsBothWays) {
  Harness h;
  h.Feed(Frame(Type::Data, kSyn, 1, 5, "hello"));
  auto s = h.session->AcceptStream();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Id(), 1u);
  EXPECT_EQ((*s)->RemoteAddr(), "192.0.2.1:443");
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::WindowUpdate, kAck, 1); }));
  auto [e, got] = ReadOnce(**s);
  EXPECT_EQ(e, StreamError::None);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(WriteAll(**s, "world"), StreamError::None);
  ASSERT_TRUE(h.WaitFrames([](auto f) { return DataBytes(f, 1) == 5; }));
  // FIN after data: the rest, then the end.
  h.Feed(Frame(Type::Data, kFin, 1, 3, "bye"));
  auto [e2, got2] = ReadOnce(**s);
  EXPECT_EQ(got2, "bye");
  EXPECT_EQ(ReadOnce(**s).first, StreamError::Eof);
  (*s)->Close();
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::WindowUpdate, kFin, 1); }));
  // The predicate ignores the frames. It is re-checked after each write and once more when the 20
  // s run out.
  ASSERT_TRUE(h.WaitFrames([&](auto) { return h.session->NumStreams() == 0; }));
}

TEST(Session, WritesStopAtThePeersWindowUntilItGrows) {
  Harness h;
  h.Feed(Frame(Type::WindowUpdate, kSyn, 1, 0));
  auto s = h.session->AcceptStream();
  ASSERT_TRUE(s);
  std::string big(kInitialWindow * 3, 'z');
  // WriteAll blocks while the peer's window is used up, so it runs on its own thread.
  auto writer = std::async(std::launch::async, [&] { return WriteAll(**s, big); });
  ASSERT_TRUE(h.WaitFrames([](auto f) { return DataBytes(f, 1) == kInitialWindow; }));
  // A ping answered after that shows the session went on without sending more.
  h.Feed(Frame(Type::Ping, kSyn, 0, 9));
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::Ping, kAck, 0); }));
  // Exactly one window went out; each later update of kInitialWindow frees one more window's
  // worth.
  EXPECT_EQ(DataBytes(h.Frames(), 1), kInitialWindow);
  h.Feed(Frame(Type::WindowUpdate, 0, 1, kInitialWindow));
  ASSERT_TRUE(h.WaitFrames([](auto f) { return DataBytes(f, 1) == 2 * kInitialWindow; }));
  h.Feed(Frame(Type::WindowUpdate, 0, 1, kInitialWindow));
  EXPECT_EQ(writer.get(), StreamError::None);
  // A completed write is queued for the transport; the last frame follows.
  EXPECT_TRUE(h.WaitFrames([&](auto f) { return DataBytes(f, 1) == big.size(); }));
}

// After 200 KiB are read, all of it is given back in one update. The peer can then send the final
// 256 KiB frame, which this test takes to be a full window, without closing the session for
// overrun.
TEST(Session, ConsumedWindowIsGivenBackOnceHalfIsUsed) {
  Harness h;
  std::string chunk(100 * 1024, 'a');
  h.Feed(Frame(Type::Data, kSyn, 1, uint32_t(chunk.size()), chunk));
  auto s = h.session->AcceptStream();
  ASSERT_TRUE(s);
  size_t got = 0;
  while (got < chunk.size()) got += ReadOnce(**s).second.size();
  // 100 KiB used: less than half the window, nothing given back yet.
  h.Feed(Frame(Type::Ping, kSyn, 0, 1));
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::Ping, kAck, 0); }));
  for (auto& f : h.Frames()) {
    if (f.h.type == Type::WindowUpdate && f.h.streamId == 1) {
      // Every update so far on stream 1, such as the ACK, carries zero credit.
      EXPECT_EQ(f.h.length, 0u);
    }
  }
  h.Feed(Frame(Type::Data, 0, 1, uint32_t(chunk.size()), chunk));
  while (got < 2 * chunk.size()) got += ReadOnce(**s).second.size();
  ASSERT_TRUE(h.WaitFrames([](auto f) {
    for (auto& fr : f) {
      // The credit is 200 KiB, so both chunks are returned together and not only the second.
      if (fr.h.type == Type::WindowUpdate && fr.h.streamId == 1 && fr.h.length == 200 * 1024) return true;
    }
    return false;
  }));
  // With the window given back the peer may send a full window again.
  std::string more(200 * 1024 + 56 * 1024, 'b');
  h.Feed(Frame(Type::Data, 0, 1, uint32_t(more.size()), more));
  size_t later = 0;
  while (later < more.size()) later += ReadOnce(**s).second.size();
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(Session, PeerResetFailsTheStreamAndOthersGoOn) {
  Harness h;
  h.Feed(Frame(Type::WindowUpdate, kSyn, 1, 0) + Frame(Type::WindowUpdate, kSyn, 3, 0));
  auto a = h.session->AcceptStream();
  auto b = h.session->AcceptStream();
  ASSERT_TRUE(a && b);
  // The read starts before the RST arrives, so the RST must fail a read that is already waiting.
  auto pending = std::async(std::launch::async, [&] { return ReadOnce(**a).first; });
  h.Feed(Frame(Type::WindowUpdate, kRst, 1, 0));
  EXPECT_EQ(pending.get(), StreamError::Reset);
  EXPECT_EQ(WriteAll(**a, "x"), StreamError::Reset);
  h.Feed(Frame(Type::Data, 0, 3, 2, "ok"));
  EXPECT_EQ(ReadOnce(**b).second, "ok");
}

// With a backlog of 2, streams 1 and 3 wait to be accepted; stream 5 gets an RST, its data is
// dropped and it is not counted.
TEST(Session, StreamsBeyondTheBacklogAreReset) {
  Config c = Harness::Quiet();
  c.acceptBacklog = 2;
  Harness h(c);
  h.Feed(Frame(Type::WindowUpdate, kSyn, 1, 0) + Frame(Type::WindowUpdate, kSyn, 3, 0) +
         Frame(Type::Data, kSyn, 5, 4, "lost"));
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::WindowUpdate, kRst, 5); }));
  EXPECT_TRUE(h.session->AcceptStream());
  EXPECT_TRUE(h.session->AcceptStream());
  EXPECT_EQ(h.session->NumStreams(), 2u);
}

// Close sends FIN. The peer never sends its own, so once streamCloseTimeout passes the session
// sends RST and forgets the stream.
TEST(Session, PeerThatNeverClosesItsSideIsResetAfterTheCloseTimeout) {
  Config c = Harness::Quiet();
  c.streamCloseTimeout = 20ms;
  Harness h(c);
  h.Feed(Frame(Type::WindowUpdate, kSyn, 1, 0));
  auto s = h.session->AcceptStream();
  ASSERT_TRUE(s);
  (*s)->Close();
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::WindowUpdate, kFin, 1) && Has(f, Type::WindowUpdate, kRst, 1); }));
  // The reset goes out just before the stream is forgotten.
  for (int i = 0; i < 500 && h.session->NumStreams() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(h.session->NumStreams(), 0u);
}

TEST(Session, KeepAlivePingsAndEndsWhenUnanswered) {
  // The full Config is used here, so keepalive stays on.
  Config c;
  c.keepAliveInterval = 10ms;
  c.connectionWriteTimeout = 30ms;
  {
    // Answered pings keep it up.
    Harness h(c);
    for (uint32_t id = 1; id <= 3; ++id) {
      ASSERT_TRUE(h.WaitFrames([id](auto f) {
        for (auto& fr : f) {
          // The session's ping ids run 1, 2, 3 in the length field, and each is answered with an
          // ACK.
          if (fr.h.type == Type::Ping && (fr.h.flags & kSyn) && fr.h.length == id) return true;
        }
        return false;
      }));
      h.Feed(Frame(Type::Ping, kAck, 0, id));
    }
    EXPECT_FALSE(h.session->Err()) << h.session->Err()->message();
  }
  // This harness never answers, so the session must end by itself.
  Harness h(c);
  h.session->Wait();
  ASSERT_TRUE(h.session->Err());
  EXPECT_NE(h.session->Err()->message().find("keepalive timeout"), std::string::npos);
}

TEST(Session, AWriteThatNeverCompletesEndsTheSession) {
  Config c = Harness::Quiet();
  c.connectionWriteTimeout = 50ms;
  Harness h(c);
  // Writes that each complete in time keep it up, however long they go on.
  for (uint32_t id = 1; id <= 20; ++id) {
    h.Feed(Frame(Type::Ping, kSyn, 0, id));
    // f.back() must carry this id, so this ping's ACK is the newest frame and not an earlier one.
    ASSERT_TRUE(h.WaitFrames([id](auto f) { return Has(f, Type::Ping, kAck, 0) && f.back().h.length == id; }));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(h.session->Err());
  {
    std::lock_guard lk(h.wire->mu);
    // Set under the wire mutex because Write reads it under the same lock on the loop thread.
    h.wire->stallWrites = true;
  }
  h.Feed(Frame(Type::Ping, kSyn, 0, 99));
  h.session->Wait();
  ASSERT_TRUE(h.session->Err());
  EXPECT_NE(h.session->Err()->message().find("connection write timeout"), std::string::npos);
}

// The transport's end fails a waiting read with Closed, unlike Eof, which follows the peer's FIN.
// Accept then fails with "session closed".
TEST(Session, TransportEndFailsStreamsAndAccept) {
  Harness h;
  h.Feed(Frame(Type::WindowUpdate, kSyn, 1, 0));
  auto s = h.session->AcceptStream();
  ASSERT_TRUE(s);
  auto pending = std::async(std::launch::async, [&] { return ReadOnce(**s).first; });
  h.FeedEof();
  EXPECT_EQ(pending.get(), StreamError::Closed);
  auto next = h.session->Accept();
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().message().find("session closed"), std::string::npos);
}

// GoAway sends its frame on stream 0; a later SYN is answered with RST while the session stays
// open.
TEST(Session, GoAwayResetsLaterStreams) {
  Harness h;
  h.session->GoAway();
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::GoAway, 0, 0); }));
  h.Feed(Frame(Type::WindowUpdate, kSyn, 1, 0));
  ASSERT_TRUE(h.WaitFrames([](auto f) { return Has(f, Type::WindowUpdate, kRst, 1); }));
  EXPECT_FALSE(h.session->IsClosed());
}

}  // namespace
