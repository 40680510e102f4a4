// BatchHandler: a log handler that collects entries in memory and hands
// them in batches to a write function running on its own writer thread.
// Logging threads only append to a buffer under a short lock; a full buffer
// becomes a batch queued for the writer, which also writes whatever is
// buffered at every flush interval. A writer that finds several batches
// queued hands them over as one, so a busy log costs one write (one
// transaction) per burst rather than per batch. Stopping writes everything
// still pending before it returns. Entries that are dropped or fail to be
// written are counted and reported in one line per flush interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tw/tools/logger/logger.h"

namespace tw::logger {

struct BatchOptions {
  // The lowest level accepted.
  Level level = Level::Info;
  // Entries per batch (0: 100).
  size_t batchSize = 0;
  // Runs on the logging thread before an entry is buffered: may change it,
  // or return false to drop it.
  std::function<bool(Log&)> beforeAdd;
  // Writes one batch (required). Runs on the writer thread, or on the
  // caller of Flush while no writer runs. An error counts the whole batch
  // as failed (reported on standard error); the entries are not retried.
  std::function<Result<>(std::vector<Log>& batch)> writeFunc;
  // The most entries handed to one write when several batches are queued
  // (0: one batch per write).
  size_t maxWriteEntries = 0;
  // After a write, full batches wait this long for more to join them
  // before the next write (0: none). Flush and Stop do not wait.
  std::chrono::milliseconds minWriteGap{0};
  // How often the writer writes a partly filled buffer (0: only full
  // batches, Flush and Stop).
  std::chrono::milliseconds flushInterval{0};
  // The most entries buffered and queued at once (0: no limit). Entries
  // beyond it are dropped and counted, so a writer that cannot keep up
  // never makes the logging threads wait or memory grow without bound.
  size_t maxPending = 0;
  // Receives the entries while the writer is not running (before Start,
  // after Stop); none: they are dropped.
  HandlerPtr fallback;
};

class BatchHandler : public Handler {
 public:
  // Fails with "options.WriteFunc must be set" without a write function.
  static Result<std::shared_ptr<BatchHandler>> New(BatchOptions opts);
  // Stops (writing what is pending) if still running.
  ~BatchHandler() override;

  bool Enabled(Level l) const override { return int(l) >= level_.load(std::memory_order_relaxed); }
  void Handle(Log log) override;
  void SetLevel(Level l) { level_.store(int(l), std::memory_order_relaxed); }
  Level level() const { return Level(level_.load(std::memory_order_relaxed)); }

  // Starts the writer thread; entries are buffered from now on.
  void Start();
  // Stops taking entries and ends the writer after it has written every
  // pending entry. With `wait` false it returns at once and the writer
  // finishes on its own (joined by the next Start or the destructor).
  void Stop(bool wait = true);
  bool Running() const { return accepting_.load(std::memory_order_acquire); }

  // Hands the buffered entries to the writer without waiting.
  void WriteAll();
  // WriteAll, then waits until everything handed over so far is written
  // (writes on the calling thread while no writer runs).
  void Flush();
  // Removes and returns every entry not yet given to the write function.
  std::vector<Log> TakePending();

  // Entries dropped because maxPending was reached.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Entries the write function could not store (a whole failed batch, or
  // single entries it reports with NoteFailed).
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  // For write functions that store entries one by one: `n` of them were
  // lost, the last because of `error`.
  void NoteFailed(size_t n, std::string error);
  size_t batchSize() const { return batchSize_; }

 private:
  explicit BatchHandler(BatchOptions opts);
  void Run();
  void QueueBuffer();  // mu_ held
  void WriteBatch(std::vector<Log>& batch);
  // Takes up to maxWriteEntries of the queued entries as one batch (mu_ held).
  std::vector<Log> NextBatch();
  // One line each for the entries dropped and failed since the last
  // report, at most once per flush interval unless forced.
  void ReportLosses(bool force);
  void ToFallback(Log& log);

  BatchOptions opts_;
  size_t batchSize_;
  std::atomic<int> level_;
  std::atomic<bool> accepting_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> failed_{0};
  // What the loss reports have covered, guarded by failedMu_.
  std::mutex failedMu_;
  std::string lastFailure_;
  uint64_t droppedReported_ = 0;
  uint64_t failedReported_ = 0;
  std::chrono::steady_clock::time_point lastReport_;

  std::mutex mu_;
  std::condition_variable wake_;  // the writer waits on it
  std::condition_variable done_;  // Flush waits on it
  std::vector<Log> buffer_;
  std::deque<std::vector<Log>> queue_;
  std::vector<std::vector<Log>> spare_;  // emptied batches, kept for reuse
  size_t pending_ = 0;    // entries in buffer_ and queue_
  uint64_t handed_ = 0;   // entries moved from buffer_ to queue_, ever
  uint64_t written_ = 0;  // of those, entries given to the write function
  uint64_t flushTarget_ = 0;  // Flush waits for handed_ up to here: no write gap
  bool running_ = false;      // entries are taken
  bool stopping_ = false;     // the writer drains and ends
  bool writerAlive_ = false;  // the writer thread has not finished
  std::thread writer_;
};

}  // namespace tw::logger
