/*
 * Buffers log entries under mu_ and hands them in batches to the write function on a writer thread
 * that runs Run. Handle appends to buffer_. A full buffer, a flush tick, WriteAll, Flush or Stop
 * moves the buffer onto queue_ through QueueBuffer, and the writer takes merged batches with
 * NextBatch and writes them with the lock released. pending_ limits how much is held, handed_ and
 * written_ let Flush wait for its own entries, and dropped_ and failed_ feed the rate-limited loss
 * reports. Start must run before entries are buffered, and Stop drains the queue before the writer
 * ends.
 */
#include "tw/tools/logger/batch_handler.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include <fmt/format.h>

namespace tw::logger {

Result<std::shared_ptr<BatchHandler>> BatchHandler::New(BatchOptions opts) {
  if (!opts.writeFunc) return Fail("options.WriteFunc must be set");
  return std::shared_ptr<BatchHandler>(new BatchHandler(std::move(opts)));
}

BatchHandler::BatchHandler(BatchOptions opts)
    : opts_(std::move(opts)), batchSize_(opts_.batchSize ? opts_.batchSize : 100), level_(int(opts_.level)) {
  buffer_.reserve(batchSize_);
}

BatchHandler::~BatchHandler() {
  Stop(true);
  if (writer_.joinable()) writer_.join();
}

void BatchHandler::ToFallback(Log& log) {
  // With no fallback, or with one that refuses this level, the entry is dropped.
  if (opts_.fallback && opts_.fallback->Enabled(log.level)) opts_.fallback->Handle(std::move(log));
}

void BatchHandler::Handle(Log log) {
  // A lock-free check, so a stopped handler passes entries on without touching mu_.
  if (!accepting_.load(std::memory_order_acquire)) {
    ToFallback(log);
    return;
  }
  // beforeAdd runs before the lock is taken, so a slow hook does not hold up other logging
  // threads.
  if (opts_.beforeAdd && !opts_.beforeAdd(log)) return;

  bool wake = false, stopped = false;
  {
    std::lock_guard lk(mu_);
    if (!running_) {
      // Stopped since the check above: the writer may already be gone.
      stopped = true;
    } else if (opts_.maxPending && pending_ >= opts_.maxPending) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
      buffer_.push_back(std::move(log));
      ++pending_;
      if (buffer_.size() >= batchSize_) {
        QueueBuffer();
        wake = true;
      }
    }
  }
  // The notify comes after mu_ is released, so the woken writer does not block on it straight
  // away.
  if (wake) wake_.notify_one();
  // The fallback is another handler, so it runs outside the lock.
  if (stopped) ToFallback(log);
}

void BatchHandler::QueueBuffer() {
  if (buffer_.empty()) return;
  // handed_ counts entries as they leave the buffer, and Flush waits on that count.
  handed_ += buffer_.size();
  queue_.push_back(std::move(buffer_));
  // Reuses an emptied batch vector when one is available, so steady logging avoids fresh
  // allocations.
  if (!spare_.empty()) {
    buffer_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    buffer_ = {};
    buffer_.reserve(batchSize_);
  }
}

void BatchHandler::WriteBatch(std::vector<Log>& batch) {
  Result<> r;
  // An exception from the write function is treated like an error result: the whole batch counts
  // as failed and the writer thread keeps running.
  try {
    r = opts_.writeFunc(batch);
  } catch (const std::exception& e) {
    r = Fail(e.what());
  }
  if (!r) NoteFailed(batch.size(), r.error().message());
}

void BatchHandler::NoteFailed(size_t n, std::string error) {
  if (n == 0) return;
  {
    std::lock_guard lk(failedMu_);
    lastFailure_ = std::move(error);
  }
  failed_.fetch_add(n, std::memory_order_relaxed);
}

void BatchHandler::ReportLosses(bool force) {
  const auto now = std::chrono::steady_clock::now();
  const auto every = opts_.flushInterval.count() > 0 ? opts_.flushInterval : std::chrono::milliseconds(1000);
  uint64_t dropped = 0, failed = 0;
  std::string error;
  {
    std::lock_guard lk(failedMu_);
    // Reports at most once per flush interval, or once per second when no interval is set, unless
    // forced.
    if (!force && now - lastReport_ < every) return;
    const uint64_t d = dropped_.load(std::memory_order_relaxed);
    const uint64_t f = failed_.load(std::memory_order_relaxed);
    if (d == droppedReported_ && f == failedReported_) return;
    lastReport_ = now;
    // Only the change since the last report is logged. With dropped_ at 15 and 10 already
    // reported, the warning says 5.
    dropped = d - droppedReported_;
    failed = f - failedReported_;
    droppedReported_ = d;
    failedReported_ = f;
    if (failed) error = lastFailure_;
  }
  // The report lines are logged only after failedMu_ has been released.
  if (dropped) {
    Default().Warn("Dropped log entries: the log writer is behind",
                   {{"dropped", dropped}, {"maxPending", opts_.maxPending}});
  }
  if (failed) Default().Error("Failed to write log", {{"entries", failed}, {"error", error}});
}

std::vector<Log> BatchHandler::NextBatch() {
  auto batch = std::move(queue_.front());
  queue_.pop_front();
  // cap is never below the size of the first batch. With maxWriteEntries 0, only the first batch
  // is taken. With 250 and batches of 100, two batches merge into 200 entries, and a third would
  // exceed the cap.
  const size_t cap = std::max(opts_.maxWriteEntries, batch.size());
  while (!queue_.empty() && batch.size() + queue_.front().size() <= cap) {
    auto& next = queue_.front();
    batch.insert(batch.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    next.clear();
    // At most two emptied vectors are kept for reuse.
    if (spare_.size() < 2) spare_.push_back(std::move(next));
    queue_.pop_front();
  }
  return batch;
}

void BatchHandler::Start() {
  std::thread old;
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    // The old thread is joined without holding mu_, because its Run needs mu_ to finish.
    old = std::move(writer_);
  }
  // A writer left finishing by Stop(false) ends before a new one starts.
  if (old.joinable()) old.join();

  std::lock_guard lk(mu_);
  running_ = true;
  stopping_ = false;
  writerAlive_ = true;
  writer_ = std::thread([this] { Run(); });
  // accepting_ is set last, after the thread exists and running_ is true, so Handle buffers
  // entries only once a writer will take them.
  accepting_.store(true, std::memory_order_release);
}

void BatchHandler::Stop(bool wait) {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    // Cleared under mu_, so a Handle that already passed the lock-free check still sees running_
    // false and sends its entry to the fallback.
    accepting_.store(false, std::memory_order_release);
    if (running_) {
      running_ = false;
      stopping_ = true;
    }
    // Without `wait`, writer_ stays in place for the next Start or the destructor to join.
    if (wait) t = std::move(writer_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

void BatchHandler::Run() {
  pthread_setname_np(pthread_self(), "tw-log-writer");
  using clock = std::chrono::steady_clock;
  const auto interval = opts_.flushInterval;
  const auto gap = opts_.minWriteGap;
  // lastWrite starts one gap in the past, so the first full batch is written without delay.
  auto next = clock::now() + interval;
  auto lastWrite = clock::now() - gap;
  const auto reportEvery = interval.count() > 0 ? interval : std::chrono::milliseconds(1000);
  auto nextReport = clock::now() + reportEvery;

  std::unique_lock lk(mu_);
  for (;;) {
    auto now = clock::now();
    // A tick or a stop queues the partly filled buffer only once the queue has emptied.
    if (queue_.empty()) {
      const bool tick = interval.count() > 0 && now >= next;
      if (tick || stopping_) QueueBuffer();
      if (tick) next = now + interval;
    }
    // Full batches wait out the gap after the last write so that the ones
    // arriving meanwhile join them; a flush or stop goes ahead at once.
    const bool urgent = stopping_ || written_ < flushTarget_;
    const auto gapEnd = lastWrite + gap;
    if (!queue_.empty() && (urgent || now >= gapEnd)) {
      auto batch = NextBatch();
      // The write runs without mu_, so logging threads can keep buffering meanwhile.
      lk.unlock();
      WriteBatch(batch);
      ReportLosses(false);
      lastWrite = clock::now();
      const size_t n = batch.size();
      batch.clear();
      lk.lock();
      // pending_ drops only after the write, so entries still being written count toward
      // maxPending.
      pending_ -= n;
      written_ += n;
      // Merged batches much larger than batchSize are released instead of being kept as spares.
      if (spare_.size() < 2 && batch.capacity() <= 4 * batchSize_) spare_.push_back(std::move(batch));
      // Wakes Flush callers so they can compare written_ with their target.
      done_.notify_all();
      continue;
    }
    // Reached only with an empty queue, so a stop ends the loop after the buffer has been queued
    // and written.
    if (stopping_) break;
    if (now >= nextReport) {
      // Losses noted outside a write (NoteFailed) are reported too; the
      // state is looked at again after the lock was let go.
      lk.unlock();
      ReportLosses(false);
      lk.lock();
      nextReport = now + reportEvery;
      continue;
    }
    // A queued batch waits for the gap's end; the flush tick only matters
    // while nothing is queued.
    auto until = nextReport;
    if (!queue_.empty()) {
      until = std::min(until, gapEnd);
    } else if (interval.count() > 0) {
      until = std::min(until, next);
    }
    // Sleeps until the next report, the end of the gap or the next tick, or until Handle,
    // WriteAll, Flush or Stop signals wake_.
    wake_.wait_until(lk, until);
  }
  // Cleared before the final report, so that Flush stops waiting and writes anything left on its
  // own thread.
  writerAlive_ = false;
  lk.unlock();
  ReportLosses(true);
  lk.lock();
  done_.notify_all();
}

void BatchHandler::WriteAll() {
  {
    std::lock_guard lk(mu_);
    QueueBuffer();
  }
  wake_.notify_one();
}

void BatchHandler::Flush() {
  std::unique_lock lk(mu_);
  QueueBuffer();
  if (writerAlive_) {
    // The target covers every entry handed over so far, including the buffer just queued. Raising
    // flushTarget_ makes the writer skip the gap until that target is written.
    const uint64_t target = handed_;
    flushTarget_ = std::max(flushTarget_, target);
    lk.unlock();
    wake_.notify_one();
    lk.lock();
    // Also returns when the writer ends first, and the rest is then written here.
    done_.wait(lk, [&] { return written_ >= target || !writerAlive_; });
    if (written_ >= target) return;
  }
  // No writer: write here.
  while (!queue_.empty()) {
    auto batch = NextBatch();
    lk.unlock();
    WriteBatch(batch);
    lk.lock();
    pending_ -= batch.size();
    written_ += batch.size();
  }
  done_.notify_all();
  lk.unlock();
  ReportLosses(true);
}

std::vector<Log> BatchHandler::TakePending() {
  std::lock_guard lk(mu_);
  std::vector<Log> out;
  out.reserve(pending_);
  for (auto& batch : queue_) {
    // Queued entries count as written so that Flush callers waiting on them are released. Buffered
    // entries were never handed over, so they are not counted.
    written_ += batch.size();
    for (auto& l : batch) out.push_back(std::move(l));
  }
  queue_.clear();
  for (auto& l : buffer_) out.push_back(std::move(l));
  buffer_.clear();
  pending_ = 0;
  done_.notify_all();
  return out;
}

}  // namespace tw::logger
