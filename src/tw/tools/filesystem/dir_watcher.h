// DirWatcher: reports changes to the entries of one directory (not its
// subdirectories) through Linux inotify, calling back on its own thread,
// e.g. to reload hook scripts or settings files when they are edited.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tw/tools/errors/error.h"

namespace tw::filesystem {

enum class Op {
  Create,  // created, or moved into the directory
  Write,   // content changed
  Remove,  // deleted
  Rename,  // moved away or renamed (the new name arrives as Create)
  Chmod,   // attributes changed: mode, owner, times
};

std::string_view OpName(Op op);

struct WatchEvent {
  std::string name;  // base name of the entry
  Op op;
};

class DirWatcher {
 public:
  using EventFunc = std::function<void(const WatchEvent&)>;
  using ErrorFunc = std::function<void(const Error&)>;

  // Starts watching `dir`. Callbacks run on the watcher's thread, one at a
  // time; onError hears about a lost event queue, the directory itself
  // going away, and read failures.
  static Result<std::unique_ptr<DirWatcher>> Create(const std::filesystem::path& dir,
                                                    EventFunc onEvent, ErrorFunc onError = {});

  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Stops the watcher and waits for its thread (unless called from one of
  // its callbacks). No callback starts after Close returns. Safe to call
  // more than once.
  void Close();

  const std::filesystem::path& dir() const { return dir_; }

  struct State;

 private:
  DirWatcher(std::filesystem::path dir, std::shared_ptr<State> state);

  std::filesystem::path dir_;
  std::shared_ptr<State> state_;
  std::mutex joinMu_;
  std::thread thread_;
};

}  // namespace tw::filesystem
