// The Go yamux peer as a child process: its stdout lines are collected, and
// the test waits for lines and for its exit status.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kf::tunneltest {

// mu_ guards lines_ and eof_, and cv_ wakes waiters on each new line and once output ends. status_
// caches the exit status, so waitpid runs at most once.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) {
    int fds[2];
    // If the pipe cannot be made, no child or reader starts, and Port then gives 0 after its 30 s
    // wait.
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // Child side: stdout goes into the pipe and both original descriptors are closed. Exit code
    // 127 means execv failed.
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      // data() gives a writable pointer into the child's own copy of args, which stays valid until
      // execv replaces the process.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The reader owns the read end and turns it into lines until end of file. End of file comes
    // once the child and every holder of its stdout have exited.
    reader_ = std::thread([this, fd = fds[0]] {
      std::FILE* f = ::fdopen(fd, "r");
      char line[4096];
      while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        std::lock_guard lk(mu_);
        lines_.push_back(std::move(s));
        cv_.notify_all();
      }
      std::fclose(f);
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~PeerProcess() {
    // A child that was never waited for is killed and reaped, so no process outlives the test.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    // The reader is joined after the kill, because only then does the pipe reach end of file.
    if (reader_.joinable()) reader_.join();
  }

  // The first line starting with `prefix` (waits up to 30 s for it).
  std::optional<std::string> WaitLine(const std::string& prefix) {
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      for (auto& l : lines_) {
        // rfind with position 0 is a starts-with test, and lines are searched from the oldest.
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      // The wait also ends at end of output, and found then stays empty.
      return eof_;
    });
    return found;
  }
  int Port() {
    auto l = WaitLine("listening ");
    // "listening " is 10 characters, so "listening 41235" gives 41235. No such line gives 0.
    return l ? std::stoi(l->substr(10)) : 0;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Output() {
    std::string all;
    for (auto& l : Lines()) all += l + "\n";
    return all;
  }
  // Exit status (waits for the process).
  int Wait() {
    if (status_) return *status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // A normal exit gives its code; death by a signal gives 128 plus the signal, e.g. SIGKILL (9)
    // gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace kf::tunneltest
