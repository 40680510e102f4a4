#include "kelpford/device/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace kelpford::device {

const tw::Error& ErrDataDirLocked() {
  static const tw::Error err(
      "the app is running with this data dir; stop it first (kelpford service stop, or Ctrl+C)");
  return err;
}

DataDirLock& DataDirLock::operator=(DataDirLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void DataDirLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

tw::Result<DataDirLock> LockDataDir(const std::string& dataDir) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) return tw::Fail(fmt::format("mkdir {}: {}", dataDir, ec.message()));
  std::string path = (std::filesystem::path(dataDir) / kLockFile).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tw::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // flock belongs to the open file, not to the process: a second open of
  // the file conflicts even within one process, and children started later
  // do not inherit the descriptor (O_CLOEXEC).
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return tw::Fail(ErrDataDirLocked());
    return tw::Fail(fmt::format("lock {}: {}", path, std::strerror(err)));
  }
  return DataDirLock(fd);
}

}  // namespace kelpford::device
