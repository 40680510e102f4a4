// The data-folder lock: while a process serves a data folder it holds an
// exclusive lock on <dataDir>/.kelpford.lock, so that a second `serve` (or
// a command that changes device.json) refuses to run beside it. The lock
// goes away with the process.
#pragma once

#include <string>

#include "tw/tools/errors/error.h"

namespace kelpford::device {

inline constexpr const char* kLockFile = ".kelpford.lock";

// The error LockDataDir fails with when another process holds the lock
// (compare with Error::Is).
const tw::Error& ErrDataDirLocked();

// A held lock; releasing it (or destroying it) closes the lock file. The
// file itself stays.
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) : fd_(fd) {}
  ~DataDirLock() { Release(); }
  DataDirLock(DataDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& o) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

// Creates the data folder (mode 0755) and the lock file (mode 0600) when
// needed and takes the lock without waiting.
tw::Result<DataDirLock> LockDataDir(const std::string& dataDir);

}  // namespace kelpford::device
