/*
 * Creates the data folder's .gitignore once. An exclusive create leaves any existing file alone,
 * the loop writes the whole content across short and interrupted writes, and a failed write
 * removes the half-written file.
 */
#include "kelpford/device/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace kelpford::device {

tw::Result<> IgnoreInGit(const std::string& dataDir) {
  std::string path = (std::filesystem::path(dataDir) / ".gitignore").string();
  // O_EXCL: an existing file (the user's own, or a link) is never touched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A folder that already has one counts as done.
    if (errno == EEXIST) return tw::Ok();
    return tw::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  ::fchmod(fd, 0644);  // whatever the umask says
  size_t off = 0;
  while (off < kGitignoreContent.size()) {
    ssize_t n = ::write(fd, kGitignoreContent.data() + off, kGitignoreContent.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // The half-written file is unlinked, because leaving it in place would make the next call meet
    // EEXIST and report success for it.
    if (n <= 0) {
      std::string msg = fmt::format("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      ::unlink(path.c_str());
      return tw::Fail(std::move(msg));
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) return tw::Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return tw::Ok();
}

}  // namespace kelpford::device
