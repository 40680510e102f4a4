// Runs the built kelpford binary (KELPFORD_BIN) as a child process in a given
// working directory, with the KELPFORD_* variables of the test's own
// environment removed and the given ones added, and collects its output and
// exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kf::e2e {

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("kf-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct RunResult {
  int status = -1;  // the exit status, or minus the signal that ended the process
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A started kelpford process whose output goes to files in `io`.
struct Child {
  pid_t pid = -1;
  std::shared_ptr<TempFolder> io = std::make_shared<TempFolder>();
  std::filesystem::path Out() const { return io->path / "stdout"; }
  std::filesystem::path Err() const { return io->path / "stderr"; }
};

inline Child StartKelpford(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env = {}) {
  Child child;
  auto outPath = child.Out();
  auto errPath = child.Err();

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("KELPFORD_")) continue;
    // Variables given by the caller replace the inherited ones.
    if (env.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    envStrings.emplace_back(*e);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{KELPFORD_BIN};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  child.pid = pid;
  return child;
}

// Waits for the child to end (killing it after `limit`); the exit status,
// or minus the signal that ended it.
inline int WaitKelpford(Child& child, std::chrono::milliseconds limit) {
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (waitpid(child.pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  child.pid = -1;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
}

// Polls `pred` every 20 ms until it holds or `limit` has passed.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A started kelpford the test talks to while it runs; killed at the end
// unless the test ended it.
struct Running {
  Child child;
  Running() = default;
  explicit Running(Child c) : child(std::move(c)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (child.pid > 0) {
      kill(child.pid, SIGKILL);
      WaitKelpford(child, std::chrono::seconds(10));
    }
  }
  std::string Out() const { return Slurp(child.Out()); }
  std::string Err() const { return Slurp(child.Err()); }
  // Ctrl+C, then the exit status.
  int Interrupt(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    kill(child.pid, SIGINT);
    return WaitKelpford(child, limit);
  }
};

inline RunResult RunKelpford(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const std::map<std::string, std::string>& env = {},
                     std::chrono::seconds limit = std::chrono::seconds(120)) {
  Child child = StartKelpford(args, cwd, env);
  RunResult r;
  r.status = WaitKelpford(child, limit);
  r.out = Slurp(child.Out());
  r.err = Slurp(child.Err());
  return r;
}

}  // namespace kf::e2e
