/*
 * Runs a directory watcher against a real temporary folder and checks what it reports. Watch
 * routes the watcher's event and error callbacks into a Log, which stores each event as an "OP
 * name" line with the id of the calling thread. The Log's mutex and condition variable let the
 * test thread block until a given line or error arrives. The cases cover the order of reported
 * changes, Create failing on bad paths, a quick and repeatable Close, callbacks that close or
 * destroy their own watcher, and removal of the watched folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tw/tools/filesystem/dir_watcher.h"
#include "tw/tools/filesystem/temp_dir.h"

using namespace std::chrono_literals;
using namespace tw::filesystem;
namespace fs = std::filesystem;

namespace {

// Collects what a watcher reports, for waiting on from the test thread.
class Log {
 public:
  void Add(const WatchEvent& ev) {
    std::lock_guard lk(mu_);
    // A create of a.txt becomes "CREATE a.txt", which is the form WaitFor and InOrder compare
    // against.
    lines_.push_back(std::string(OpName(ev.op)) + " " + ev.name);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  void AddError(const tw::Error& e) {
    std::lock_guard lk(mu_);
    errors_.push_back(e.message());
    cv_.notify_all();
  }
  // Waits (generously) until `line` was reported.
  bool WaitFor(const std::string& line) {
    std::unique_lock lk(mu_);
    // The predicate is checked again after every wakeup, so this returns false only when 10 s pass
    // without the line arriving.
    return cv_.wait_for(lk, 10s, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  bool WaitForError() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return !errors_.empty(); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
  std::vector<std::string> errors_;
};

std::unique_ptr<DirWatcher> Watch(const fs::path& dir, Log& log) {
  // Both callbacks hold `log` by reference. Each test therefore declares its Log before the
  // watcher, so the watcher is destroyed first and cannot report into a dead Log.
  auto w = DirWatcher::Create(dir, [&](const WatchEvent& ev) { log.Add(ev); },
                              [&](const tw::Error& e) { log.AddError(e); });
  // ADD_FAILURE records the failure without aborting. The null return then lets the caller's
  // ASSERT_TRUE(w) stop the test.
  if (!w) ADD_FAILURE() << w.error().message();
  return w ? std::move(*w) : nullptr;
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Whether `want` appears in `got` in order (other lines may come between).
bool InOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // `i` counts how many entries of `want` have matched so far, and matching is greedy. Example:
  // got {A, X, B} and want {A, B}: A makes i=1, X is skipped, B makes i=2, which equals the size,
  // so the result is true.
  size_t i = 0;
  for (const auto& line : got) {
    if (i < want.size() && line == want[i]) ++i;
  }
  return i == want.size();
}

}  // namespace

TEST(DirWatcher, ReportsEachKindOfChangeOnItsOwnThread) {
  TempDir dir;
  Log log;
  auto w = Watch(dir.path(), log);
  ASSERT_TRUE(w);

  WriteFile(dir / "a.txt", "one");
  fs::permissions(dir / "a.txt", fs::perms::owner_read);
  fs::rename(dir / "a.txt", dir / "b.txt");
  fs::create_directory(dir / "sub");
  WriteFile(dir / "sub" / "inner.txt", "not watched");
  fs::remove(dir / "b.txt");
  // The removal is the last change made, so waiting for it waits for the whole sequence; the order
  // is checked next.
  ASSERT_TRUE(log.WaitFor("REMOVE b.txt")) << testing::PrintToString(log.lines());

  auto lines = log.lines();
  // A rename shows up as RENAME under the old name followed by CREATE under the new one.
  EXPECT_TRUE(InOrder(lines, {"CREATE a.txt", "WRITE a.txt", "CHMOD a.txt", "RENAME a.txt",
                              "CREATE b.txt", "CREATE sub", "REMOVE b.txt"}))
      << testing::PrintToString(lines);
  // inner.txt was written inside "sub" and must never be reported, so only direct children are
  // watched.
  for (const auto& l : lines) EXPECT_EQ(l.find("inner.txt"), std::string::npos) << l;
  for (auto id : log.threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(log.errors().empty());
}

TEST(DirWatcher, CreateFailsForMissingDirOrFile) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  for (auto p : {dir / "missing", dir / "file"}) {
    auto w = DirWatcher::Create(p, [](const WatchEvent&) {});
    ASSERT_FALSE(w) << p;
    EXPECT_NE(w.error().message().find(p.string()), std::string::npos) << w.error().message();
  }
}

TEST(DirWatcher, CloseIsPromptIdempotentAndFinal) {
  TempDir dir;
  Log log;
  auto w = Watch(dir.path(), log);
  ASSERT_TRUE(w);
  WriteFile(dir / "before", "x");
  ASSERT_TRUE(log.WaitFor("CREATE before"));

  auto start = std::chrono::steady_clock::now();
  w->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  w->Close();

  auto count = log.lines().size();
  WriteFile(dir / "after", "x");
  // This gives a late event 100 ms to arrive; none may arrive after Close.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.lines().size(), count);
  w.reset();
}

TEST(DirWatcher, CallbacksMayCloseOrDestroyTheWatcher) {
  TempDir dir;
  {
    std::atomic<DirWatcher*> self{nullptr};
    std::atomic<int> calls{0};
    auto w = DirWatcher::Create(dir.path(), [&](const WatchEvent&) {
      calls++;
      self.load()->Close();
    });
    ASSERT_TRUE(w);
    // `self` is stored before the folder first changes at the next line. The callback, which fires
    // only on a change, therefore always finds it set.
    self = w->get();
    WriteFile(dir / "one", "some content");  // CREATE and WRITE: only the first is delivered
    for (int i = 0; i < 1000 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
    (*w)->Close();
  }
  {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_ptr<DirWatcher> w;
    bool destroyed = false;
    auto r = DirWatcher::Create(dir.path(), [&](const WatchEvent&) {
      std::lock_guard lk(mu);
      w.reset();
      destroyed = true;
      cv.notify_all();
    });
    ASSERT_TRUE(r);
    // The lock is taken before `w` is assigned and the file is written. The callback cannot reset
    // `w` until wait_for below releases `mu`.
    std::unique_lock lk(mu);
    w = std::move(*r);
    WriteFile(dir / "two", "x");
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return destroyed; }));
  }
}

TEST(DirWatcher, ReportsRemovalOfTheWatchedDirectory) {
  TempDir parent;
  fs::create_directory(parent / "watched");
  Log log;
  auto w = Watch(parent / "watched", log);
  ASSERT_TRUE(w);
  fs::remove(parent / "watched");
  ASSERT_TRUE(log.WaitForError());
  EXPECT_NE(log.errors()[0].find("removed"), std::string::npos) << log.errors()[0];
}
