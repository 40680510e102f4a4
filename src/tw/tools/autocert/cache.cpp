/*
 * Stores the certificate manager's data as plain files in one folder, one file per name. PathOf is
 * the single step from a name to a path, and Get, Put and Delete each start with it. Put creates
 * the folder with owner-only access and replaces a file whole through a temporary file and a
 * rename, so a reader sees either the old content or the new.
 */
#include "tw/tools/autocert/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

namespace tw::autocert {

Result<std::filesystem::path> DirCache::PathOf(std::string_view name) const {
  // Names come from the manager (host names checked against the list), but
  // a path never leaves the folder.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name == "." || name == "..") {
    return Fail(fmt::format("autocert: invalid cache name {:?}", name));
  }
  return dir_ / std::string(name);
}

Result<std::optional<std::string>> DirCache::Get(std::string_view name) const {
  auto p = PathOf(name);
  if (!p) return Fail(p.error());
  std::ifstream in(*p, std::ios::binary);
  if (!in) {
    // A missing file gives an empty optional, not an error. The exists check backs up errno, which
    // a failed stream open is not required to set.
    if (errno == ENOENT || !std::filesystem::exists(*p)) return std::optional<std::string>();
    return Fail(fmt::format("autocert: reading {}: {}", p->string(), std::strerror(errno)));
  }
  std::string data((std::istreambuf_iterator<char>(in)), {});
  return std::optional<std::string>(std::move(data));
}

Result<> DirCache::Put(std::string_view name, std::string_view data) const {
  auto p = PathOf(name);
  if (!p) return Fail(p.error());
  // An existing folder is accepted; the chmod below then narrows its mode as well.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(fmt::format("autocert: creating {}: {}", dir_.string(), std::strerror(errno)));
  }
  ::chmod(dir_.c_str(), 0700);
  std::random_device rd;
  // A random suffix plus O_EXCL keeps concurrent writers of one name from sharing a temporary
  // file.
  std::filesystem::path tmp = dir_ / fmt::format(".{}.tmp{}", name, rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("autocert: writing {}: {}", p->string(), std::strerror(errno)));
  size_t off = 0;
  // Short writes continue from `off`, and EINTR retries the same write.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(fmt::format("autocert: writing {}: {}", p->string(), std::strerror(err)));
    }
    off += size_t(n);
  }
  ::fsync(fd);
  ::close(fd);
  // A rename within one folder replaces the target in one step. On failure the temporary file is
  // removed and the old file stays.
  if (::rename(tmp.c_str(), p->c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("autocert: writing {}: {}", p->string(), std::strerror(err)));
  }
  return Ok();
}

Result<> DirCache::Delete(std::string_view name) const {
  auto p = PathOf(name);
  if (!p) return Fail(p.error());
  // Deleting a missing file counts as success.
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) {
    return Fail(fmt::format("autocert: deleting {}: {}", p->string(), std::strerror(errno)));
  }
  return Ok();
}

}  // namespace tw::autocert
