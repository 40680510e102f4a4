/*
 * Checks that an HTTP response can be handed over to a Feed, so the server keeps writing after the
 * handler returns. The server calls Attach with a notify callback, and Push or Drop call that
 * callback from the test thread. The server then calls Pull to collect pending text and the
 * current state, and finally Closed with the reason the stream ended. Running hosts a real server
 * on a loopback port, and Feeding builds the handler that writes a first piece and then hands
 * over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/http_client.h"
#include "tw/tools/http/feed.h"
#include "tw/tools/http/server.h"

using namespace tw;
using namespace tw::http;
using kf::e2e::HttpConn;
using namespace std::chrono_literals;

namespace {

// A feed the test drives: pieces to send, an end, a drop.
class TestFeed final : public Feed {
 public:
  void Attach(Notify n) override {
    std::lock_guard lk(mu_);
    notify_ = std::move(n);
    // A promise can be fulfilled only once, so each TestFeed serves a single response.
    attached_.set_value();
  }
  State Pull(std::string& out) override {
    std::lock_guard lk(mu_);
    // Pending text is appended to `out` and then cleared, so each pushed piece is delivered
    // exactly once.
    out += pending_;
    pending_.clear();
    ++pulls_;
    // The state set by the last Push is returned. Push("three", End) therefore makes the Pull that
    // collects "three" also report End.
    return state_;
  }
  void Closed(EndReason r) override { closed_.set_value(r); }

  // From the test's thread, like a broadcaster.
  void Push(std::string s, State then = State::Open) {
    // The notify callback is copied under the lock but called outside it, because the server may
    // react by calling Pull, which takes `mu_` again. Attach must have run first, which the tests
    // ensure with WaitAttached.
    Notify n;
    {
      std::lock_guard lk(mu_);
      pending_ += s;
      state_ = then;
      n = notify_;
    }
    n(Signal::Ready);
  }
  void Drop() {
    Notify n;
    {
      std::lock_guard lk(mu_);
      n = notify_;
    }
    n(Signal::Drop);
  }
  // A shared_future lets WaitAttached be called more than once.
  void WaitAttached() { attachedF_.wait(); }
  EndReason WaitClosed() {
    EXPECT_EQ(closedF_.wait_for(10s), std::future_status::ready);
    return closedF_.get();
  }

 private:
  std::mutex mu_;
  Notify notify_;
  std::string pending_;
  State state_ = State::Open;
  int pulls_ = 0;
  std::promise<void> attached_;
  std::shared_future<void> attachedF_ = attached_.get_future().share();
  std::promise<EndReason> closed_;
  std::future<EndReason> closedF_ = closed_.get_future();
};

struct Running {
  explicit Running(Handler h) {
    ServerConfig cfg;
    cfg.threads = 2;
    cfg.writeTimeout = 100ms;  // a fed stream must not be cut by it
    server = std::make_unique<Server>(std::move(cfg));
    server->SetHandler(std::move(h));
    // Port 0 lets the system pick a free port, which is read back from the text after the last ':'
    // of the address.
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  }
  ~Running() { Stop(); }
  void Stop() {
    // The joinable check lets Stop be called by a test and again by the destructor.
    if (!thread.joinable()) return;
    server->Shutdown(1s);
    thread.join();
  }
  std::unique_ptr<Server> server;
  std::thread thread;
  int port = 0;
};

// Serves every request with `feed` under `timeouts`, after a first piece
// written by the handler itself.
Handler Feeding(std::shared_ptr<TestFeed> feed, FeedTimeouts timeouts, std::atomic<bool>* handlerDone = nullptr) {
  return [feed, timeouts, handlerDone](Request& req, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("hello;");
    // HandOver comes after a normal Write, so "hello;" starts every body. For HEAD it must fail,
    // as the HEAD test checks.
    auto r = w.HandOver(feed, timeouts);
    if (req.method == "HEAD") {
      EXPECT_FALSE(r);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    if (handlerDone) *handlerDone = true;
  };
}

}  // namespace

TEST(Feed, WritesAfterTheHandlerReturnedUntilItEnds) {
  auto feed = std::make_shared<TestFeed>();
  std::atomic<bool> handlerDone{false};
  Running s(Feeding(feed, {}, &handlerDone));
  HttpConn c(s.port);
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  feed->WaitAttached();
  EXPECT_TRUE(handlerDone.load()) << "the handler (and its stack) is done before the feed starts";
  // Longer than the write timeout: the stream is not cut by it.
  std::this_thread::sleep_for(250ms);
  feed->Push("one;");
  feed->Push("two;");
  // Ending together with the last piece makes the body stop right after "three" and reports
  // Finished.
  feed->Push("three", Feed::State::End);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "text/event-stream");
  EXPECT_EQ(r->body, "hello;one;two;three");
  EXPECT_EQ(feed->WaitClosed(), Feed::EndReason::Finished);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(Feed, EndsOnTimeoutsDropsAndShutdown) {
  struct Case {
    const char* name;
    FeedTimeouts timeouts;
    std::function<void(TestFeed&, HttpConn&, Running&)> act;
    Feed::EndReason want;
    bool cleanEnd;  // the body ends with its last chunk
  };
  // FeedTimeouts holds the idle limit, then the maximum. cleanEnd is false for dropped streams,
  // which are cut off without a proper end, so reading the response fails.
  const Case cases[] = {
      {"idle timeout", {150ms, 0ms}, [](TestFeed&, HttpConn&, Running&) {}, Feed::EndReason::IdleTimeout, true},
      {"idle timeout moved by writes, then the max",
       {1000ms, 600ms},
       [](TestFeed& f, HttpConn&, Running&) {
         // Twenty pushes 50 ms apart span about 1 s. Each one resets the 1000 ms idle limit, so
         // the 600 ms maximum ends the stream first.
         for (int i = 0; i < 20; ++i) {
           f.Push("x");
           std::this_thread::sleep_for(50ms);
         }
       },
       Feed::EndReason::MaxTimeout, true},
      {"drop signal", {}, [](TestFeed& f, HttpConn&, Running&) { f.Drop(); }, Feed::EndReason::Dropped, false},
      {"drop state", {}, [](TestFeed& f, HttpConn&, Running&) { f.Push("gone", Feed::State::Drop); },
       Feed::EndReason::Dropped, false},
      {"peer goes away", {}, [](TestFeed&, HttpConn& c, Running&) { c.ShutdownWrite(); }, Feed::EndReason::WriteFailed,
       false},
      {"server shutdown", {}, [](TestFeed&, HttpConn&, Running& s) { s.Stop(); },
       Feed::EndReason::Shutdown, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto feed = std::make_shared<TestFeed>();
    auto s = std::make_unique<Running>(Feeding(feed, tc.timeouts));
    HttpConn c(s->port);
    ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    feed->WaitAttached();
    tc.act(*feed, c, *s);
    EXPECT_EQ(feed->WaitClosed(), tc.want);
    // Once the client shut down its side, the response is not read.
    if (tc.want != Feed::EndReason::WriteFailed) {
      auto r = c.Read();
      EXPECT_EQ(bool(r), tc.cleanEnd);
      if (r) {
        EXPECT_TRUE(r->body.starts_with("hello;")) << r->body;
      }
    }
    s->Stop();
  }
}

TEST(Feed, HeadAnswersCannotBeHandedOver) {
  auto feed = std::make_shared<TestFeed>();
  Running s(Feeding(feed, {}));
  HttpConn c(s.port);
  ASSERT_TRUE(c.Send("HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Read(true) reads only the head, since a HEAD answer has no body. The status is still 200 even
  // though HandOver was refused.
  auto r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}
