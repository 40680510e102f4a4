// BatchHandler: batches of the configured size, nothing lost on stop, the
// level and the before-add hook, the pending limit, and many threads at
// once. No test depends on the flush interval: writes are forced with
// Flush or Stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tw/tools/logger/batch_handler.h"

namespace tw::logger {
namespace {

// Records the batches it is given; can be held closed to stall the writer.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  bool closed = false;
  int waiting = 0;  // writes held at the closed sink

  std::function<Result<>(std::vector<Log>&)> Func() {
    return [this](std::vector<Log>& batch) -> Result<> {
      std::unique_lock lk(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lk, [&] { return !closed; });
      --waiting;
      std::vector<std::string> msgs;
      for (auto& l : batch) msgs.push_back(l.message);
      batches.push_back(std::move(msgs));
      return Ok();
    };
  }
  void Close() {
    std::lock_guard lk(mu);
    closed = true;
  }
  void WaitForWriter() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return waiting > 0; });
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      closed = false;
    }
    cv.notify_all();
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lk(mu);
    std::vector<size_t> out;
    for (auto& b : batches) out.push_back(b.size());
    return out;
  }
  size_t Total() {
    size_t n = 0;
    for (auto s : Sizes()) n += s;
    return n;
  }
};

class Fallback : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  void Handle(Log log) override {
    std::lock_guard lk(mu);
    messages.push_back(log.message);
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

std::shared_ptr<BatchHandler> NewHandler(Sink& sink, BatchOptions o = {}) {
  o.writeFunc = sink.Func();
  auto h = BatchHandler::New(std::move(o));
  EXPECT_TRUE(h);
  return *h;
}

void LogN(Logger& log, int n, const std::string& prefix = "m") {
  for (int i = 0; i < n; ++i) log.Info(prefix + std::to_string(i));
}

TEST(BatchHandlerTest, RequiresAWriteFunction) {
  auto h = BatchHandler::New({});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "options.WriteFunc must be set");
}

TEST(BatchHandlerTest, DefaultBatchSize) {
  Sink sink;
  EXPECT_EQ(NewHandler(sink)->batchSize(), 100u);
  EXPECT_EQ(NewHandler(sink, {.batchSize = 200})->batchSize(), 200u);
}

// 250 entries: a full batch of 200 goes to the writer at once, the other
// 50 with the next flush, in order.
TEST(BatchHandlerTest, FullBatchesAndTheRest) {
  Sink sink;
  auto h = NewHandler(sink, {.batchSize = 200});
  h->Start();
  Logger log(h);
  LogN(log, 250);
  h->Flush();
  EXPECT_EQ(sink.Sizes(), (std::vector<size_t>{200, 50}));
  EXPECT_EQ(sink.batches[0].front(), "m0");
  EXPECT_EQ(sink.batches[1].back(), "m249");
  h->Stop();
}

// Stop writes what is buffered and queued, even while the writer is busy,
// and later entries go to the fallback handler, as do entries before Start.
TEST(BatchHandlerTest, StopLosesNothing) {
  Sink sink;
  auto fallback = std::make_shared<Fallback>();
  auto h = NewHandler(sink, {.batchSize = 10, .fallback = fallback});
  Logger log(h);
  log.Info("before start");
  h->Start();
  sink.Close();  // the writer stalls on the first batch
  LogN(log, 35);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sink.Open();
  });
  h->Stop();
  opener.join();
  EXPECT_EQ(sink.Total(), 35u);
  log.Info("after stop");
  EXPECT_EQ(fallback->messages, (std::vector<std::string>{"before start", "after stop"}));
  EXPECT_FALSE(h->Running());
}

// A stopped handler can be started again (the app does so on every
// bootstrap).
TEST(BatchHandlerTest, RestartAfterStop) {
  Sink sink;
  auto h = NewHandler(sink, {.batchSize = 10});
  Logger log(h);
  for (int round = 0; round < 3; ++round) {
    h->Start();
    LogN(log, 15);
    h->Stop();
  }
  EXPECT_EQ(sink.Total(), 45u);
}

TEST(BatchHandlerTest, LevelAndBeforeAdd) {
  Sink sink;
  BatchOptions o;
  o.level = Level::Warn;
  o.beforeAdd = [](Log& l) {
    if (l.message == "veto") return false;
    l.message += "!";
    return true;
  };
  auto h = NewHandler(sink, std::move(o));
  h->Start();
  Logger log(h);
  log.Info("below");
  log.Warn("veto");
  log.Warn("kept");
  h->SetLevel(Level::Info);
  log.Info("now");
  h->Flush();
  ASSERT_EQ(sink.batches.size(), 1u);
  EXPECT_EQ(sink.batches[0], (std::vector<std::string>{"kept!", "now!"}));
  h->Stop();
}

// Children (attributes, groups) feed the root's buffer.
TEST(BatchHandlerTest, ChildrenShareTheBuffer) {
  Sink sink;
  auto h = NewHandler(sink, {.batchSize = 4});
  h->Start();
  Logger root(h);
  Logger a = root.With({{"k", 1}});
  Logger b = root.WithGroup("g");
  root.Info("r");
  a.Info("a");
  b.Info("b");
  a.WithGroup("x").Info("ax");
  h->Flush();
  EXPECT_EQ(sink.Sizes(), (std::vector<size_t>{4}));
  h->Stop();
}

// With the writer stalled, entries past maxPending are dropped and counted
// instead of piling up; the logging thread never waits.
TEST(BatchHandlerTest, PendingLimitDropsAndCounts) {
  Sink sink;
  auto h = NewHandler(sink, {.batchSize = 2, .maxPending = 4});
  h->Start();
  sink.Close();
  Logger log(h);
  LogN(log, 7);
  EXPECT_EQ(h->Dropped(), 3u);
  sink.Open();
  h->Flush();
  EXPECT_EQ(sink.Total(), 4u);
  LogN(log, 2, "again");  // room again once written
  h->Flush();
  EXPECT_EQ(sink.Total(), 6u);
  h->Stop();
}

// TakePending takes what the write function has not been given yet; the
// batch being written stays with the writer.
TEST(BatchHandlerTest, TakePendingLeavesTheBatchBeingWritten) {
  Sink sink;
  auto h = NewHandler(sink, {.batchSize = 3});
  h->Start();
  sink.Close();
  Logger log(h);
  LogN(log, 3);
  sink.WaitForWriter();
  LogN(log, 5, "later");  // a queued batch of 3 and 2 buffered
  auto rest = h->TakePending();
  EXPECT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.front().message, "later0");
  sink.Open();
  h->Stop();
  EXPECT_EQ(sink.Total(), 3u);
}

TEST(BatchHandlerTest, ManyThreads) {
  Sink sink;
  auto h = NewHandler(sink, {.batchSize = 50, .flushInterval = std::chrono::milliseconds(1)});
  h->Start();
  Logger log(h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] { LogN(log, 2500, "t" + std::to_string(t) + "-"); });
  }
  for (auto& t : threads) t.join();
  h->Stop();
  std::set<std::string> seen;
  for (auto& b : sink.batches) {
    EXPECT_LE(b.size(), 50u);
    seen.insert(b.begin(), b.end());
  }
  EXPECT_EQ(sink.Total(), 10000u);
  EXPECT_EQ(seen.size(), 10000u);
}

// Batches that queue up while a write runs (or during the gap after it)
// reach the write function together, up to maxWriteEntries; a flush does
// not wait out the gap.
TEST(BatchHandlerTest, QueuedBatchesAreWrittenTogether) {
  Sink sink;
  auto h = NewHandler(sink, {.batchSize = 2, .maxWriteEntries = 5, .minWriteGap = std::chrono::hours(1)});
  h->Start();
  sink.Close();
  Logger log(h);
  LogN(log, 2);
  sink.WaitForWriter();
  LogN(log, 9, "later");  // four full batches queued, one entry buffered (queued by Flush)
  sink.Open();
  h->Flush();
  EXPECT_EQ(sink.Sizes(), (std::vector<size_t>{2, 4, 5}));
  h->Stop();
}

// Captures what the process-wide default logger is given.
class Capture : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  void Handle(Log log) override {
    std::lock_guard lk(mu);
    logs.push_back(std::move(log));
  }
  std::mutex mu;
  std::vector<Log> logs;
};

// Lost entries are counted, and reported in one line per flush interval
// (plus one at stop), never one line per entry.
TEST(BatchHandlerTest, LossesAreReportedOncePerInterval) {
  auto capture = std::make_shared<Capture>();
  const Logger saved = Default();
  Default() = Logger(capture);

  BatchOptions o;
  o.batchSize = 1;
  o.flushInterval = std::chrono::hours(1);
  o.writeFunc = [](std::vector<Log>&) -> Result<> { return Fail("disk full"); };
  auto h = *BatchHandler::New(std::move(o));
  h->Start();
  Logger log(h);
  LogN(log, 50);
  h->Flush();
  h->NoteFailed(3, "database is locked");
  h->Stop();
  Default() = saved;

  EXPECT_EQ(h->Failed(), 53u);
  int64_t reported = 0;
  for (const auto& l : capture->logs) {
    ASSERT_EQ(l.message, "Failed to write log");
    reported += std::get<int64_t>(l.data.at(0).value);
  }
  EXPECT_EQ(reported, 53);
  EXPECT_LE(capture->logs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(capture->logs.back().data.at(1).value), "database is locked");
}

TEST(BatchHandlerTest, WriteFailuresDoNotStopTheWriter) {
  int calls = 0;
  BatchOptions o;
  o.batchSize = 1;
  o.writeFunc = [&calls](std::vector<Log>&) -> Result<> {
    if (++calls == 1) return Fail("disk full");
    return Ok();
  };
  auto h = *BatchHandler::New(std::move(o));
  h->Start();
  Logger log(h);
  log.Info("a");
  log.Info("b");
  h->Flush();
  EXPECT_EQ(calls, 2);
  h->Stop();
}

}  // namespace
}  // namespace tw::logger
