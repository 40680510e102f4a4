#include "tw/tools/logger/batch_handler.h"

#include <pthread.h>

#include <exception>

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
  if (opts_.fallback && opts_.fallback->Enabled(log.level)) opts_.fallback->Handle(std::move(log));
}

void BatchHandler::Handle(Log log) {
  if (!accepting_.load(std::memory_order_acquire)) {
    ToFallback(log);
    return;
  }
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
  if (wake) wake_.notify_one();
  if (stopped) ToFallback(log);
}

void BatchHandler::QueueBuffer() {
  if (buffer_.empty()) return;
  handed_ += buffer_.size();
  queue_.push_back(std::move(buffer_));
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
  try {
    r = opts_.writeFunc(batch);
  } catch (const std::exception& e) {
    r = Fail(e.what());
  }
  if (!r) {
    Default().Error("Failed to write a batch of logs",
                    {{"entries", batch.size()}, {"error", r.error().message()}});
  }
}

void BatchHandler::ReportDropped() {
  const uint64_t n = dropped_.load(std::memory_order_relaxed);
  if (n == droppedReported_) return;
  Default().Warn("Dropped log entries: the log writer is behind",
                 {{"dropped", n - droppedReported_}, {"maxPending", opts_.maxPending}});
  droppedReported_ = n;
}

void BatchHandler::Start() {
  std::thread old;
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    old = std::move(writer_);
  }
  // A writer left finishing by Stop(false) ends before a new one starts.
  if (old.joinable()) old.join();

  std::lock_guard lk(mu_);
  running_ = true;
  stopping_ = false;
  writerAlive_ = true;
  writer_ = std::thread([this] { Run(); });
  accepting_.store(true, std::memory_order_release);
}

void BatchHandler::Stop(bool wait) {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    accepting_.store(false, std::memory_order_release);
    if (running_) {
      running_ = false;
      stopping_ = true;
    }
    if (wait) t = std::move(writer_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

void BatchHandler::Run() {
  pthread_setname_np(pthread_self(), "tw-log-writer");
  const auto interval = opts_.flushInterval;
  auto next = std::chrono::steady_clock::now() + interval;

  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      const bool tick = interval.count() > 0 && std::chrono::steady_clock::now() >= next;
      if (tick || stopping_) QueueBuffer();
      if (tick) next = std::chrono::steady_clock::now() + interval;
    }
    if (!queue_.empty()) {
      auto batch = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      WriteBatch(batch);
      ReportDropped();
      const size_t n = batch.size();
      batch.clear();
      lk.lock();
      pending_ -= n;
      written_ += n;
      if (spare_.size() < 2) spare_.push_back(std::move(batch));
      done_.notify_all();
      continue;
    }
    if (stopping_) break;
    if (interval.count() > 0) {
      wake_.wait_until(lk, next);
    } else {
      wake_.wait(lk);
    }
  }
  writerAlive_ = false;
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
    const uint64_t target = handed_;
    lk.unlock();
    wake_.notify_one();
    lk.lock();
    done_.wait(lk, [&] { return written_ >= target || !writerAlive_; });
    if (written_ >= target) return;
  }
  // No writer: write here.
  while (!queue_.empty()) {
    auto batch = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    WriteBatch(batch);
    lk.lock();
    pending_ -= batch.size();
    written_ += batch.size();
  }
  done_.notify_all();
}

std::vector<Log> BatchHandler::TakePending() {
  std::lock_guard lk(mu_);
  std::vector<Log> out;
  out.reserve(pending_);
  for (auto& batch : queue_) {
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
